/*
 * Asks for a folder name in a small window-modal sheet and hands the result to two callbacks. The
 * field's text decides whether the save button is enabled, and accept() reads that state back, so
 * the rule that a blank name cannot be saved lives in one place. Neither accept() nor reject()
 * calls QDialog's own version, so the sheet stays open until the owner of the callbacks takes it
 * away.
 */
#include "library/history_folder_editor.h"

#include "records/error.h"
#include "records/text.h"
#include "window/window_style.h"
#include "window/plain_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelmor {

HistoryFolderEditor::HistoryFolderEditor(const QString& name, bool isNew, std::function<void(const QString&)> onSave,
                                         std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), onSave_(std::move(onSave)), onCancel_(std::move(onCancel)) {
    setObjectName(QStringLiteral("history-folder-editor"));
    setWindowModality(Qt::WindowModal);
    const QString titleText = isNew ? QStringLiteral("新建文件夹") : QStringLiteral("文件夹改名");
    setWindowTitle(titleText);
    setFixedWidth(sheetWidth);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    QLabel* title = plainLabel(titleText, this);
    title->setFont(WindowStyle::headline(font()));
    layout->addWidget(title);

    field_ = new QLineEdit(name, this);
    field_->setObjectName(QStringLiteral("history-folder-name"));
    field_->setPlaceholderText(QStringLiteral("文件夹名称"));
    layout->addWidget(field_);

    error_ = plainLabel(QString(), this);
    error_->setObjectName(QStringLiteral("history-folder-error"));
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setFont(WindowStyle::caption(font()));
    WindowStyle::setTextColor(error_, WindowStyle::red());
    error_->hide();
    layout->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    // Push buttons in a dialog are auto-default, so a focused cancel button would take Return;
    // without that, Return goes to the default button, which saves.
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("保存"), this);
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    layout->addLayout(buttons);

    auto updateSave = [this] { save_->setEnabled(!trimWhitespace(field_->text()).isEmpty()); };
    connect(field_, &QLineEdit::textChanged, this, updateSave);
    // textChanged does not fire for the text given to the constructor, so the state is set once by
    // hand: an empty name starts with saving disabled.
    updateSave();
    connect(cancel_, &QPushButton::clicked, this, &HistoryFolderEditor::reject);
    connect(save_, &QPushButton::clicked, this, &HistoryFolderEditor::accept);
}

void HistoryFolderEditor::accept() {
    if (!save_->isEnabled() || !onSave_) return;
    try {
        onSave_(field_->text());
    } catch (const Error& e) {
        error_->setText(e.description());
        error_->show();
    }
}

void HistoryFolderEditor::reject() {
    if (onCancel_) onCancel_();
}

void HistoryFolderEditor::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    field_->setFocus(Qt::OtherFocusReason);
}

} // namespace pelmor
