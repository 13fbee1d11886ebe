/*
 * Builds and styles the small widgets a sheet is put together from, and turns a thrown error into
 * text a sheet can show. The functions keep no state between calls, so they can be used in any
 * order; what ties them together is Qt ownership. The label and the outlined field come back
 * without a parent and belong to the caller until placed in a layout or under a widget, while the
 * row's buttons belong to the dialog from the start.
 */
#include "canvas_screen/sheet_parts.h"

#include "records/error.h"
#include "window/fresh_keys.h"
#include "window/window_style.h"

#include <QBoxLayout>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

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
    // The selector names this one frame because a style sheet also reaches child widgets:
    // QPlainTextEdit is itself a QFrame, and a bare QFrame rule would draw a second border around
    // it.
    field->setStyleSheet(QStringLiteral("QFrame#outlinedField { background: white; border: 1px solid rgba(0, 0, 0, 31);"
                                        " border-radius: 8px; }"));
    auto* inner = new QVBoxLayout(field);
    // One pixel on each side keeps the editor off the border the frame paints.
    inner->setContentsMargins(1, 1, 1, 1);
    editor = new QPlainTextEdit(text);
    editor->setFrameShape(QFrame::NoFrame);
    editor->setAccessibleName(accessibleName);
    // Tab moves on to the next widget instead of typing a tab, so the keyboard can leave the
    // field.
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
    // Buttons in a dialog are auto-default otherwise, and this one would take over Enter on
    // getting the focus.
    cancel->setAutoDefault(false);
    confirm = new QPushButton(confirmText, dialog);
    confirm->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(confirm);
    layout->addLayout(row);
}

void tint(QPushButton* button, const QColor& color) {
    // A flat face: the style's gradient would lighten the tint behind the white text. The face is the
    // tint deepened until white reads on it at 4.5:1, and deeper still when hovered and pressed.
    const QColor face = WindowStyle::readable(color, Qt::white);
    QColor faded = color;
    faded.setAlphaF(0.4f);
    const auto rgba = [](const QColor& c) {
        return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
    };
    // Rules of equal weight are settled by order, the later one winning: pressed must follow
    // hover, since a pressed button is usually hovered too. Disabled uses the undeepened tint at
    // alpha 102 (0.4 of 255).
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: 1px solid %1;"
                                         " border-radius: 6px; padding: 4px 14px; }"
                                         "QPushButton:hover { background: %2; border-color: %2; }"
                                         "QPushButton:pressed { background: %3; border-color: %3; }"
                                         "QPushButton:focus { border: 2px solid %4; }"
                                         "QPushButton:disabled { background: %5; border-color: transparent;"
                                         " color: rgba(255, 255, 255, 200); }")
                              .arg(face.name(), face.darker(112).name(), face.darker(125).name(),
                                   face.darker(200).name(), rgba(faded)));
    QPalette p = button->palette();
    p.setColor(QPalette::Button, face);
    p.setColor(QPalette::ButtonText, Qt::white);
    button->setPalette(p);
}

// Success is the missing value, not an empty text. A thrown object that is neither kind caught
// here passes through to the caller.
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

QMessageBox* openAlert(const QString& title, const QString& text, QWidget* parent) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    box->addButton(QStringLiteral("好"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Modality has to be set before the box is visible to take effect. The returned pointer
    // dangles once the box has closed.
    openForFreshKeys(box);
    return box;
}

} // namespace pelmor::SheetParts
