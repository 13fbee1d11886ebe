#include "canvas/page_thumbnails.h"

#include <QImage>
#include <QPdfDocument>

#include <cmath>
#include <csetjmp>
#include <vector>

#include <png.h>

namespace pelmor::PageThumbnails {

namespace {

void appendToBuffer(png_structp png, png_bytep data, png_size_t size) {
    static_cast<QByteArray*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), qsizetype(size));
}
void noFlush(png_structp) {}

// One colour channel of a straight-alpha pixel composited onto white, rounded.
inline png_byte onWhite(int channel, int alpha) {
    const int x = channel * alpha + 255 * (255 - alpha) + 128;
    return png_byte((x + (x >> 8)) >> 8);
}

// Writes `page` (straight alpha) composited onto white as an 8-bit RGB PNG. One fixed row filter and
// the fastest deflate level: libpng's adaptive filtering tries every filter on every row and doubles
// the encoding time, while "up" alone gives files as small on slides (flat areas, text, photos).
bool writePng(const QImage& page, QByteArray& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> row(size_t(page.width()) * 3);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, appendToBuffer, noFlush);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_IHDR(png, info, png_uint_32(page.width()), png_uint_32(page.height()), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < page.height(); ++y) {
        const auto* pixels = reinterpret_cast<const QRgb*>(page.constScanLine(y));
        png_byte* to = row.data();
        for (int x = 0, width = page.width(); x < width; ++x) {
            const QRgb p = pixels[x];
            const int a = qAlpha(p);
            *to++ = onWhite(qRed(p), a);
            *to++ = onWhite(qGreen(p), a);
            *to++ = onWhite(qBlue(p), a);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

QSize fittedSize(const QSizeF& size, QSize box) {
    if (!(size.width() > 0) || !(size.height() > 0) || !std::isfinite(size.width()) || !std::isfinite(size.height()) ||
        box.isEmpty())
        return {};
    const double scale = std::min(box.width() / size.width(), box.height() / size.height());
    const int w = std::clamp(int(std::lround(size.width() * scale)), 1, box.width());
    const int h = std::clamp(int(std::lround(size.height() * scale)), 1, box.height());
    return {w, h};
}

QImage render(QPdfDocument& document, int index, QSize box) {
    if (index < 0 || index >= document.pageCount()) return {};
    const QSize size = fittedSize(document.pagePointSize(index), box);
    if (size.isEmpty()) return {};
    return document.render(index, size);
}

std::optional<QByteArray> encode(const QImage& rendered) {
    if (rendered.isNull()) return std::nullopt;
    const QImage page = rendered.format() == QImage::Format_ARGB32 ? rendered : rendered.convertToFormat(QImage::Format_ARGB32);
    QByteArray png;
    png.reserve(qsizetype(page.width()) * page.height()); // a third of the raw pixels: most pages need less
    if (page.isNull() || !writePng(page, png) || png.isEmpty()) return std::nullopt;
    return png;
}

std::optional<QByteArray> pngData(QPdfDocument& document, int index, QSize box) {
    return encode(render(document, index, box));
}

} // namespace pelmor::PageThumbnails
