#include "canvas_screen/sheet_parts.h"

#include "records/error.h"
#include "window/window_style.h"

#include <QBoxLayout>
#include <QDialog>
#include <QFrame>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QWindow>

namespace pelmor::SheetParts {

QLabel* label(const QString& text, const QFont& font, std::optional<QColor> color) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setFont(font);
    if (color) WindowStyle::setTextColor(l, *color);
    return l;
}

QWidget* outlinedEditor(QPlainTextEdit*& editor, const QString& text, const QString& accessibleName, int margin) {
    auto* field = new QFrame;
    field->setObjectName(QStringLiteral("outlinedField"));
    field->setStyleSheet(QStringLiteral("QFrame#outlinedField { background: white; border: 1px solid rgba(0, 0, 0, 31);"
                                        " border-radius: 8px; }"));
    auto* inner = new QVBoxLayout(field);
    inner->setContentsMargins(1, 1, 1, 1);
    editor = new QPlainTextEdit(text);
    editor->setFrameShape(QFrame::NoFrame);
    editor->setAccessibleName(accessibleName);
    editor->setTabChangesFocus(true);
    editor->document()->setDocumentMargin(margin);
    // The field paints the white background; the editor's own stays transparent.
    QPalette p = editor->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    editor->setPalette(p);
    editor->viewport()->setAutoFillBackground(false);
    inner->addWidget(editor);
    return field;
}

void addButtonRow(QBoxLayout* layout, QDialog* dialog, QPushButton*& cancel, QPushButton*& confirm,
                  const QString& confirmText) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    cancel = new QPushButton(QStringLiteral("取消"), dialog);
    cancel->setAutoDefault(false);
    confirm = new QPushButton(confirmText, dialog);
    confirm->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(confirm);
    layout->addLayout(row);
}

void tint(QPushButton* button, const QColor& color) {
    QPalette p = button->palette();
    p.setColor(QPalette::Button, color);
    p.setColor(QPalette::ButtonText, Qt::white);
    QColor faded = color;
    faded.setAlphaF(0.4f);
    p.setColor(QPalette::Disabled, QPalette::Button, faded);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 200));
    button->setPalette(p);
}

std::optional<QString> refusal(const std::function<void()>& commit) {
    try {
        commit();
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

namespace {

// Sits on the dialog's window, where every key the platform delivers arrives before the widget with
// the focus gets it. A key counts once it was pressed afresh there; the presses of a key held down
// from before are repeats: flagged so, or (where the flag is missed, the release of a repeat being
// read before its press arrived) pressed at the very time of its last release, as the X server
// repeats a key.
class FreshKeys : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        const auto* key = static_cast<const QKeyEvent*>(event);
        const int id = key->nativeScanCode() ? int(key->nativeScanCode()) : key->key();
        if (event->type() == QEvent::KeyRelease) {
            released_.insert(id, key->timestamp());
        } else if (!key->isAutoRepeat() && released_.value(id, ~quint64(0)) != key->timestamp()) {
            fresh_.insert(id);
        }
        return !fresh_.contains(id);
    }

private:
    QSet<int> fresh_;
    QHash<int, quint64> released_; // the time of each key's last release
};

} // namespace

void openForFreshKeys(QDialog* dialog) {
    dialog->open();
    // The window exists once the dialog shows; no key reaches it before the next event-loop turn.
    if (QWindow* window = dialog->windowHandle()) window->installEventFilter(new FreshKeys(dialog));
}

QMessageBox* openAlert(const QString& title, const QString& text, QWidget* parent) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    box->addButton(QStringLiteral("好"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    openForFreshKeys(box);
    return box;
}

} // namespace pelmor::SheetParts
