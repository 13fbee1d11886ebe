/*
 * Builds a window-modal question with a title, a text, an optional note and two buttons, and
 * passes the answer to the callbacks it was given. The base class lays everything out; the
 * subclasses supply the wording and the confirm button's object name. Neither button closes the
 * sheet, so it stays open until its host closes it. The height is fixed from the layout, so a
 * change to the note goes through setNoteShown(), which measures again.
 */
#include "window/confirmation_sheets.h"

#include "records/text.h"
#include "window/window_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelmor {

ConfirmationSheet::ConfirmationSheet(const QString& title, const QString& text, const QString& note,
                                     const QString& confirmTitle, const QString& confirmID,
                                     std::function<void()> onConfirm, std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), onConfirm_(std::move(onConfirm)), onCancel_(std::move(onCancel)) {
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    auto label = [this](const QString& s) {
        auto* l = new QLabel(keepWordsWhole(s), this); // lines broken only between words
        // Plain text, so that characters such as < are shown as they stand instead of being read
        // as markup.
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        return l;
    };
    auto* heading = label(title);
    heading->setObjectName(QStringLiteral("sheet-title"));
    heading->setFont(WindowStyle::title2(font()));
    layout->addWidget(heading);
    layout->addWidget(label(text));
    note_ = label(note);
    note_->setObjectName(QStringLiteral("sheet-note"));
    // Orange as the other limiting conditions say it, deepened until it reads on the sheet.
    WindowStyle::setAccentText(note_, WindowStyle::orange());
    // Must come before the height is measured below: a hidden label takes no room in the layout.
    note_->setVisible(!note.isEmpty());
    layout->addWidget(note_);
    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    cancel_->setAutoDefault(false);
    confirm_ = new QPushButton(confirmTitle, this);
    confirm_->setObjectName(confirmID);
    confirm_->setAutoDefault(false); // no key of its own: Return confirms nothing here
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(confirm_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, [this] { if (onCancel_) onCancel_(); });
    connect(confirm_, &QPushButton::clicked, this, [this] { if (onConfirm_) onConfirm_(); });
    setFixedWidth(sheetWidth);
    // The labels wrap, so the height depends on the width and is asked for at sheetWidth.
    setFixedHeight(layout->totalHeightForWidth(sheetWidth));
}

void ConfirmationSheet::setNoteShown(bool shown) {
    note_->setVisible(shown);
    // Makes the layout take in the note's new visibility before its height is read.
    layout()->activate();
    setFixedHeight(layout()->totalHeightForWidth(sheetWidth));
}

// QDialog::reject() is not called, so the dialog stays visible after Escape; without a cancel
// callback nothing happens at all.
void ConfirmationSheet::reject() {
    if (onCancel_) onCancel_();
}

ContinuationSheet::ContinuationSheet(const QString& label, std::function<void()> onConfirm,
                                     std::function<void()> onCancel, QWidget* parent)
    : ConfirmationSheet(label,
                        QStringLiteral("新录音会接在这节旧课后面，不会新建课程。要录另一节课，请取消后点「开始新课」。"),
                        QString(), QStringLiteral("确认接着录"), QStringLiteral("confirm-continue"), std::move(onConfirm),
                        std::move(onCancel), parent) {
    setObjectName(QStringLiteral("continuation-sheet"));
}

BulkOrganizeSheet::BulkOrganizeSheet(long long count, bool hasKey, std::function<void()> onConfirm,
                                     std::function<void()> onCancel, QWidget* parent)
    : ConfirmationSheet(QStringLiteral("整理全部原文卡 · %1 张").arg(count),
                        QStringLiteral("将把这些卡的英文字幕和中文翻译发给 Anthropic，可能产生 API 费用。已编辑要点和你的批注会保留；"
                                       "过程中再修改的卡会跳过。每张整理结果可撤销，失败时其余卡保留原文。"),
                        QStringLiteral("请先到设置填写 Key。"),
                        QStringLiteral("确认整理 %1 张").arg(count), QStringLiteral("confirm-bulk-organize"),
                        std::move(onConfirm), std::move(onCancel), parent) {
    setObjectName(QStringLiteral("bulk-organize-sheet"));
    // The base has left the note visible because its text is not empty; this brings note and
    // button to the real key state, by the same path as a later change.
    setHasKey(hasKey);
}

void BulkOrganizeSheet::setHasKey(bool hasKey) {
    setNoteShown(!hasKey);
    confirmButton()->setEnabled(hasKey);
}

} // namespace pelmor
