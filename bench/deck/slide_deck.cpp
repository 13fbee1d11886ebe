/*
 * Draws a synthetic lecture deck straight into a PDF, one slide per pass of a loop. Every picture
 * is computed from the page number, so a deck comes out with the same drawing each time while its
 * pages differ from one another. Two helpers supply the artwork: one returns a generated image
 * that the slide scales into place, the other paints a chart with the caller's painter and hands
 * it back with its state restored. All positions are fixed numbers for a page of 960 by 540 units,
 * so page size, resolution and margins have to be set before painting starts.
 */
#include "deck/slide_deck.h"

#include <QFont>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace benchdeck {

namespace {

// A photo-like image, different on every page, at a camera's resolution cut down for a slide: smooth
// shapes and gradients under grain, which compresses like a real photograph rather than flat colour.
QImage photo(int page, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    // Mixing the page into the seed gives each page its own grain, even where the centre below
    // repeats.
    quint32 seed = 2166136261u ^ quint32(page * 7919);
    const double cx = size.width() * (0.3 + 0.05 * (page % 7)), cy = size.height() * (0.4 + 0.04 * (page % 5));
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the grain runs from -8 to 7.
            const int grain = int(seed >> 28) - 8;
            // Distance is measured in image widths, so the rings keep their proportions at either
            // size the slides ask for.
            const double d = std::hypot(x - cx, y - cy) / size.width();
            const int sky = int(200 - 120.0 * y / size.height());
            const int shade = int(90 * std::cos(d * 9 + page));
            // The sums can leave the byte range: red reaches 100 + 90 + 7 + 60 = 257, which qRgb
            // would cut to 1 and show as a dark speck.
            line[x] = qRgb(std::clamp(sky / 2 + shade + grain + 60, 0, 255), std::clamp(sky + shade / 2 + grain, 0, 255),
                           std::clamp(255 - sky / 3 - shade + grain, 0, 255));
        }
    }
    return image;
}

// A line chart with axes, grid, labels and a legend, and a bar chart beside it.
void drawCharts(QPainter& p, const QRectF& area, int page, const QFont& label) {
    p.save();
    p.setFont(label);
    // Leaves 50 units on the left for the scale and 40 below for the legend: an area of 450 by 185
    // gives a plot of 390 by 135.
    const QRectF plot = area.adjusted(50, 10, -10, -40);
    p.setPen(QPen(QColor(210, 210, 210), 1));
    for (int g = 0; g <= 5; ++g) {
        const double y = plot.bottom() - plot.height() * g / 5;
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        p.setPen(Qt::black);
        p.drawText(QRectF(area.left(), y - 10, 45, 20), Qt::AlignRight | Qt::AlignVCenter, QString::number(g * 20));
        // Back to grey for the next grid line, after black for the number.
        p.setPen(QPen(QColor(210, 210, 210), 1));
    }
    const QColor colours[] = {QColor(31, 119, 180), QColor(255, 127, 14), QColor(44, 160, 44)};
    for (int series = 0; series < 3; ++series) {
        QPolygonF line;
        // The sine keeps each curve between 15 % and 85 % of the plot height; series and page only
        // shift its phase.
        for (int i = 0; i <= 40; ++i)
            line << QPointF(plot.left() + plot.width() * i / 40,
                            plot.bottom() - plot.height() * (0.5 + 0.35 * std::sin(i * 0.3 + series + page * 0.7)));
        p.setPen(QPen(colours[series], 2.5));
        p.drawPolyline(line);
        // Drawn while the pen still has the curve's colour, which is what ties the label to its
        // line.
        p.drawText(QPointF(plot.left() + 10 + series * 90, area.bottom() - 8), QStringLiteral("系列 %1").arg(series + 1));
    }
    p.setPen(QPen(Qt::black, 1.5));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.bottomLeft(), plot.topLeft());
    p.restore();
}

} // namespace

// Slides as a lecturer's deck has them: a coloured title bar, bilingual bullet points (Chinese text
// embeds a CJK font), a photo and a chart; every third slide is a full-bleed photo with a caption.
QString writeDeck(const QString& path, int pages) {
    QPdfWriter writer(path);
    // At 72 dots per inch one painter unit is one point, so the coordinates below match the page
    // directly.
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(QSizeF(960, 540), QPageSize::Point));
    QPainter p(&writer);
    QFont title(QStringLiteral("WenQuanYi Micro Hei"));
    title.setPixelSize(36);
    QFont body = title;
    body.setPixelSize(20);
    QFont small = title;
    small.setPixelSize(12);
    for (int i = 0; i < pages; ++i) {
        // The writer starts with a page already open; asking for a new one only from the second
        // slide on avoids a blank page.
        if (i > 0) writer.newPage();
        if (i % 3 == 2) {
            p.drawImage(QRectF(0, 0, 960, 540), photo(i, {1600, 900}));
            // Painted over the photo and under the text, so the white caption stays readable on
            // bright parts.
            p.fillRect(QRectF(0, 470, 960, 70), QColor(0, 0, 0, 150));
            p.setPen(Qt::white);
            p.setFont(body);
            p.drawText(QRectF(40, 480, 880, 50), Qt::AlignVCenter,
                       QStringLiteral("图 %1：实验装置的照片，显示了测量仪器和样品台 (photo of the set-up)").arg(i + 1));
            continue;
        }
        p.fillRect(QRectF(0, 0, 960, 80), QColor(30, 60, 120));
        p.setPen(Qt::white);
        p.setFont(title);
        p.drawText(QRectF(40, 14, 880, 56), QStringLiteral("第 %1 讲 · 特征值与特征向量 Eigenvalues").arg(i + 1));
        p.setPen(Qt::black);
        p.setFont(body);
        for (int line = 0; line < 6; ++line)
            p.drawText(QRectF(40, 100 + line * 36, 420, 34),
                       QStringLiteral("• 要点 %1.%2：矩阵把特征向量按 λ 缩放 (scales by λ)").arg(i + 1).arg(line + 1));
        p.setFont(small);
        p.drawText(QRectF(40, 330, 420, 180), Qt::TextWordWrap,
                   QStringLiteral("设 A 为 n 阶方阵，若存在数 λ 和非零向量 x 使 Ax = λx，则称 λ 为 A 的特征值，x 为对应的特征向量。"
                                  "特征多项式 det(A − λI) = 0 的根即为全部特征值；对称矩阵的特征向量两两正交，可以对角化。"));
        // The 430 by 242 frame keeps the image's 16:9 shape and ends at y = 338, just above the
        // chart at 345.
        p.drawImage(QRectF(490, 96, 430, 242), photo(i, {960, 540}));
        drawCharts(p, QRectF(480, 345, 450, 185), i, small);
    }
    return path;
}

} // namespace benchdeck
