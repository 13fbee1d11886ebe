// The measurer of painted text on a push button whose face the style shades from top to bottom: the
// text is the glyphs' colour, read against a colour of the face (never the glyphs taken for the
// background because, the face's colour changing from row to row, theirs is the commonest).
#include "painted_text.h"

#include "window/window_style.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>

using pelmor::WindowStyle::contrast;

// In the desktop's palette, as the main window's toolbar shows its buttons.
TEST(PaintedText, AButtonWithAShadedFaceIsReadAgainstTheFaceBehindItsText) {
    QWidget sheet;
    auto* row = new QHBoxLayout(&sheet);
    auto* button = new QPushButton(QStringLiteral("取消"), &sheet);
    row->addWidget(button);
    sheet.resize(sheet.sizeHint());
    sheet.show();
    // Three device pixels to a point, where a glyph's stroke shows its whole colour.
    QImage picture(sheet.size() * 3, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(3);
    picture.fill(sheet.palette().color(QPalette::Window));
    sheet.render(&picture);

    const std::vector<journey::PaintedText> texts = journey::widgetTexts(&sheet, picture);
    ASSERT_EQ(texts.size(), 1u);
    const journey::PaintedText& t = texts.front();
    // The face away from the text: the column just inside the button's frame, over the text's height.
    const QPoint origin = button->mapTo(&sheet, QPoint(0, 0));
    const int middle = (origin.y() + button->height() / 2) * 3, reach = button->fontMetrics().height() * 3 / 2;
    QColor darkest = Qt::white, lightest = Qt::black;
    for (int y = middle - reach; y <= middle + reach; ++y) {
        const QColor face(picture.pixel((origin.x() + 4) * 3, y));
        if (face.lightness() < darkest.lightness()) darkest = face;
        if (face.lightness() > lightest.lightness()) lightest = face;
    }
    EXPECT_LT(t.text.lightness(), 60) << t.text.name().toStdString() << " taken for the text";
    EXPECT_GE(t.background.lightness(), darkest.lightness() - 2) << t.background.name().toStdString() << " taken for the background";
    EXPECT_LE(t.background.lightness(), lightest.lightness() + 2) << t.background.name().toStdString() << " taken for the background";
}
