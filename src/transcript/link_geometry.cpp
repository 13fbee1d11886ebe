/*
 * Turns a sentence and the note cards into link geometry with functions that keep no state.
 * points() sorts the linked points into two sets; revealTarget() uses them to pick one rectangle,
 * and segments() takes such sets to pick the anchors that get a curve. Rectangles change
 * coordinates on the way: card-relative to canvas to view in pointAnchors(), then view to overlay
 * in segments().
 */
#include "transcript/link_geometry.h"

#include "records/transcript_links.h"

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace LessonLinkSelection {

Points points(const QUuid& chunkID, double at, std::span<const NoteCard> cards) {
    Points out;
    // The exact set has to be filled first, since the second loop drops whatever it already holds:
    // a point matched both ways counts as exact alone.
    for (const QUuid& id : TranscriptLinks::pointIDs(chunkID, cards)) out.exact.insert(id);
    for (const QUuid& id : TranscriptLinks::approxPointIDs(at, cards))
        if (!out.exact.contains(id)) out.approximate.insert(id);
    return out;
}

std::optional<QRectF> revealTarget(const Chunk& chunk, std::span<const NoteCard> cards, const CardGeometry& geometry) {
    const Points linked = points(chunk.id, chunk.startSec, cards);
    const auto hasIn = [](const NoteCard& card, const QSet<QUuid>& ids) {
        return std::any_of(card.points.begin(), card.points.end(), [&](const NotePoint& p) { return ids.contains(p.id); });
    };
    const NoteCard* target = nullptr;
    // An exact link wins over card order: if the first card is linked approximately and the third
    // exactly, the third is taken.
    for (const NoteCard& card : cards)
        if (hasIn(card, linked.exact)) {
            target = &card;
            break;
        }
    if (!target)
        for (const NoteCard& card : cards)
            if (hasIn(card, linked.approximate)) {
                target = &card;
                break;
            }
    if (!target) return std::nullopt;

    const std::optional<QRectF> frame = geometry.frame ? geometry.frame(target->id) : std::nullopt;
    if (!frame) return std::nullopt;

    std::optional<QUuid> point;
    for (const QSet<QUuid>* ids : {&linked.exact, &linked.approximate}) {
        for (const NotePoint& p : target->points)
            if (ids->contains(p.id)) {
                point = p.id;
                break;
            }
        if (point) break;
    }
    // The point's rectangle is shifted by the card's corner: a card at (100, 50) with a point at
    // (10, 20) gives (110, 70).
    if (point && geometry.pointFrame)
        if (const std::optional<QRectF> r = geometry.pointFrame(target->id, *point))
            return r->translated(frame->topLeft());
    return frame;
}

} // namespace LessonLinkSelection

namespace LinkCurves {

namespace {

// The non-empty intersection, or none (a rectangle merely touching gives none).
std::optional<QRectF> meet(const QRectF& a, const QRectF& b) {
    const QRectF r = a.normalized() & b.normalized();
    if (r.isNull() || r.isEmpty()) return std::nullopt;
    return r;
}

// Rejects NaN and infinite values, which a bad scale or frame could spread into the curve
// arithmetic.
bool finite(const QRectF& r) {
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height());
}

} // namespace

std::vector<std::pair<QUuid, QRectF>> pointAnchors(
    std::span<const QUuid> visibleCards, const std::function<std::optional<QRectF>(const QUuid&)>& frame,
    const std::function<std::vector<std::pair<QUuid, QRectF>>(const QUuid&)>& pointFrames, const Viewport& viewport) {
    std::vector<std::pair<QUuid, QRectF>> out;
    const QRectF bounds(QPointF(0, 0), viewport.viewSize);
    for (const QUuid& card : visibleCards) {
        const std::optional<QRectF> f = frame(card);
        if (!f) continue;
        for (const auto& [pointID, rect] : pointFrames(card)) {
            const QRectF canvasRect = rect.translated(f->topLeft());
            // With offset (10, 0) and scale 2, a canvas rectangle at (110, 70) sized 40 × 20
            // becomes (230, 140) sized 80 × 40. It is stored unclipped; segments() does the
            // clipping.
            const QRectF view(viewport.offset + canvasRect.topLeft() * viewport.scale, canvasRect.size() * viewport.scale);
            if (finite(view) && meet(view, bounds)) out.emplace_back(pointID, view);
        }
    }
    return out;
}

std::vector<Segment> segments(std::span<const std::pair<QUuid, QRectF>> anchors, const QPointF& canvasOrigin,
                              const QRectF& row, const QRectF& transcript, const QRectF& canvas,
                              const QSet<QUuid>& exact, const QSet<QUuid>& approximate) {
    std::vector<Segment> out;
    const std::optional<QRectF> visibleRow = meet(row, transcript);
    if (!visibleRow) return out;
    const QPointF to(visibleRow->left(), visibleRow->center().y());
    for (const auto& [id, rect] : anchors) {
        const bool isExact = exact.contains(id);
        if (!isExact && !approximate.contains(id)) continue;
        // Clipping comes before the start point is taken, so a point cut off by the canvas edge
        // starts its curve at that edge.
        const std::optional<QRectF> visible = meet(rect.translated(canvasOrigin), canvas);
        if (!visible) continue;
        out.push_back({id, QPointF(visible->right(), visible->center().y()), to, !isExact});
    }
    return out;
}

std::pair<QPointF, QPointF> controlPoints(const QPointF& from, const QPointF& to) {
    // Ends 200 apart give 90; 40 apart would give 18 and is raised to 24, so near or vertically
    // stacked ends still get a bend.
    const double d = std::max(std::abs(to.x() - from.x()) * 0.45, 24.0);
    return {QPointF(from.x() + d, from.y()), QPointF(to.x() - d, to.y())};
}

} // namespace LinkCurves

} // namespace pelmor
