#pragma once
// Text from the transcript, the language model, a file or the user is shown exactly as it is. Qt's
// default for labels and tool tips guesses rich text from the content: "<p>" would vanish and
// "<img src=…>" would load a local file while painting. Every such label is made through these.
#include <QString>

class QLabel;
class QMessageBox;
class QWidget;

namespace pelmor {

// A label that never interprets its text as markup.
QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr);
// Makes an existing label plain; returns it.
QLabel* makePlain(QLabel* label);
// A message box whose texts are shown literally.
void makePlain(QMessageBox* box);
// A tool tip that shows `text` literally (tool tips have no text-format switch of their own).
QString plainToolTip(const QString& text);

} // namespace pelmor
