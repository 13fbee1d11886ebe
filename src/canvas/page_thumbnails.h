#pragma once
// The one renderer of slide-deck page images: a PDF page fitted into 1200 × 1200 pixels (aspect kept),
// composited onto white (the PDF renderer leaves the page background transparent) and encoded as PNG.
// Safe on any thread; the document must belong to the calling thread.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QSizeF>

#include <optional>

class QPdfDocument;

namespace pelmor::PageThumbnails {

inline constexpr int maxSide = 1200;

// The pixel size a page of this point size is rendered at: the largest that fits `box` (maxSide ×
// maxSide unless given) with the page's aspect ratio, at least one pixel each way. Empty for an empty or
// invalid size or box.
QSize fittedSize(const QSizeF& pagePointSize, QSize box = QSize(maxSide, maxSide));

// The PNG image of page `index` of an open document; none when the page does not exist or any
// rendering or encoding step fails. The same as encode(render(document, index)).
std::optional<QByteArray> pngData(QPdfDocument& document, int index, QSize box = QSize(maxSide, maxSide));

// The two halves, for callers that render pages one at a time and encode them on several threads:
// render() touches the document (PDF rendering is serialised process-wide anyway); encode() composites
// the rendered page onto white and makes the PNG, on any thread. A null image or a failed encoding
// gives none.
QImage render(QPdfDocument& document, int index, QSize box = QSize(maxSide, maxSide));
std::optional<QByteArray> encode(const QImage& rendered);

} // namespace pelmor::PageThumbnails
