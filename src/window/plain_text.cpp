#include "window/plain_text.h"

#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

namespace pelmor {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    makePlain(label);
    label->setText(text);
    return label;
}

QLabel* makePlain(QLabel* label) {
    if (!label) return label;
    label->setTextFormat(Qt::PlainText);
    // Plain text has no links, and none may open by a click.
    label->setOpenExternalLinks(false);
    return label;
}

void makePlain(QMessageBox* box) {
    if (box) box->setTextFormat(Qt::PlainText);
}

QString plainToolTip(const QString& text) {
    // Text that does not look like markup shows as it is; the rest is escaped into a paragraph.
    if (!Qt::mightBeRichText(text)) return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace pelmor
