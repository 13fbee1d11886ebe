#pragma once
// Pieces the canvas screen's sheets share: plain-text labels, the outlined text area, the button row,
// the text of a refused commit and the alerts.
#include <QColor>
#include <QFont>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

class QBoxLayout;
class QDialog;
class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace pelmor::SheetParts {

// A word-wrapped plain-text label (never rich text: texts come from the transcript and the model).
QLabel* label(const QString& text, const QFont& font, std::optional<QColor> color = std::nullopt);

// A multi-line plain-text editor on a white rounded field outlined in 12 % black, with its inner
// margin; its accessible name is `accessibleName`.
QWidget* outlinedEditor(QPlainTextEdit*& editor, const QString& text, const QString& accessibleName, int margin);

// Flexible space, "取消" (not a default button), then the default confirm button.
void addButtonRow(QBoxLayout* layout, QDialog* dialog, QPushButton*& cancel, QPushButton*& confirm,
                  const QString& confirmText);

// Paints a push button's face flat in a tint, deepened where white text would not read on it, with
// white text (the sheets' confirm buttons).
void tint(QPushButton* button, const QColor& color);

// Runs a commit; returns the text of the error it threw, or nothing when it succeeded.
std::optional<QString> refusal(const std::function<void()>& commit);

// An alert over `parent`'s window: `title`, the plain `text` and one button "好"; window-modal, deleted
// once answered, opened so that it takes only keys pressed while it shows (window/fresh_keys.h).
QMessageBox* openAlert(const QString& title, const QString& text, QWidget* parent);

} // namespace pelmor::SheetParts
