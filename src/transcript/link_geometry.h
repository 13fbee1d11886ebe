#pragma once
// Transcript-to-canvas links without drawing: which note points belong to a sentence, where the canvas
// scrolls to show them, and the curves from those points to the sentence's row. Every rectangle here
// is in widget coordinates (the canvas widget's, then the overlay's), never in screen coordinates,
// which not every windowing system reports.
#include "records/chunk.h"
#include "records/note_card.h"

#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QUuid>

#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pelmor {

namespace LessonLinkSelection {

struct Points {
    QSet<QUuid> exact;       // points with a span citing the sentence
    QSet<QUuid> approximate; // points with a card-range span covering the second, not in `exact`
    bool operator==(const Points&) const = default;
};

Points points(const QUuid& chunkID, double at, std::span<const NoteCard> cards);

// Where the canvas has laid a card out and where a point sits inside its card.
struct CardGeometry {
    std::function<std::optional<QRectF>(const QUuid& cardID)> frame; // canvas coordinates
    std::function<std::optional<QRectF>(const QUuid& cardID, const QUuid& pointID)> pointFrame; // card-relative
};

// The canvas rectangle to reveal for the sentence: the first card with an exactly linked point (else
// the first linked card), at its first exact (else approximate) point when the card's drawing places
// it, else the whole card. None when no card is linked or the card has no frame.
std::optional<QRectF> revealTarget(const Chunk& chunk, std::span<const NoteCard> cards, const CardGeometry& geometry);

} // namespace LessonLinkSelection

namespace LinkCurves {

// One curve from a point's right edge to the row's left edge.
struct Segment {
    QUuid pointID;
    QPointF from;
    QPointF to;
    bool approximate = false;
    bool operator==(const Segment&) const = default;
};

// The canvas viewport: view coordinate = offset + scale × canvas coordinate.
struct Viewport {
    QPointF offset;
    double scale = 1;
    QSizeF viewSize;
};

// The point rectangles of the given cards in the canvas widget's coordinates, kept only where they
// meet the view. `pointFrames` gives each card's point rectangles relative to its top-left corner.
std::vector<std::pair<QUuid, QRectF>> pointAnchors(
    std::span<const QUuid> visibleCards, const std::function<std::optional<QRectF>(const QUuid&)>& frame,
    const std::function<std::vector<std::pair<QUuid, QRectF>>(const QUuid&)>& pointFrames, const Viewport& viewport);

// The curves: `anchors` in the canvas widget's coordinates, `canvasOrigin` that widget's top-left in the
// overlay; `row`, `transcript` and `canvas` in the overlay's coordinates. A point is linked when it is
// in `exact` or `approximate`; the curve leaves the middle of its visible part (clipped to `canvas`)
// and enters the middle of the row's visible part (clipped to `transcript`). Nothing when the row is
// scrolled out of view.
std::vector<Segment> segments(std::span<const std::pair<QUuid, QRectF>> anchors, const QPointF& canvasOrigin,
                              const QRectF& row, const QRectF& transcript, const QRectF& canvas,
                              const QSet<QUuid>& exact, const QSet<QUuid>& approximate);

// The control points of a segment's cubic curve: d = max(|Δx| × 0.45, 24) to the right of `from` and
// to the left of `to`, so the curve leaves and enters horizontally.
std::pair<QPointF, QPointF> controlPoints(const QPointF& from, const QPointF& to);

} // namespace LinkCurves

} // namespace pelmor
