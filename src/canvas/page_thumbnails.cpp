#include "canvas/page_thumbnails.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPdfDocument>

#include <cmath>

namespace pelmor::PageThumbnails {

QSize fittedSize(const QSizeF& size) {
    if (!(size.width() > 0) || !(size.height() > 0) || !std::isfinite(size.width()) || !std::isfinite(size.height()))
        return {};
    const double scale = std::min(maxSide / size.width(), maxSide / size.height());
    const int w = std::clamp(int(std::lround(size.width() * scale)), 1, maxSide);
    const int h = std::clamp(int(std::lround(size.height() * scale)), 1, maxSide);
    return {w, h};
}

QImage render(QPdfDocument& document, int index) {
    if (index < 0 || index >= document.pageCount()) return {};
    const QSize size = fittedSize(document.pagePointSize(index));
    if (size.isEmpty()) return {};
    return document.render(index, size);
}

std::optional<QByteArray> encode(const QImage& rendered) {
    if (rendered.isNull()) return std::nullopt;
    QImage page(rendered.size(), QImage::Format_RGB32);
    page.fill(Qt::white);
    {
        QPainter p(&page);
        p.drawImage(0, 0, rendered);
    }
    QByteArray png;
    QBuffer buffer(&png);
    // The fastest zlib levels: deflate dominates a deck's import, and a thumbnail a few per cent larger
    // costs nothing that matters.
    constexpr int fastQuality = 80;
    if (!buffer.open(QIODevice::WriteOnly) || !page.save(&buffer, "PNG", fastQuality) || png.isEmpty())
        return std::nullopt;
    return png;
}

std::optional<QByteArray> pngData(QPdfDocument& document, int index) { return encode(render(document, index)); }

} // namespace pelmor::PageThumbnails
