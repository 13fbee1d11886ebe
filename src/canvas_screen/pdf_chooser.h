#pragma once
// The file chooser of "导入 PDF", in the documents folder, placed over the window it was opened from.
// Where it is Qt's own dialog (no desktop's dialog stands in), its list's columns hold their texts
// whole and name each file's type in Chinese.
#include <QString>

class QFileDialog;
class QWidget;

namespace pelmor::PdfChooser {

// The type of a PDF, as the chooser's filter and list name it.
inline const QString pdfType = QStringLiteral("PDF 文档");

// A chooser of one existing file, not yet shown, deleted when closed.
QFileDialog* make(QWidget* parent);

} // namespace pelmor::PdfChooser
