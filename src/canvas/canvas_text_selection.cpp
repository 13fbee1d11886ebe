// Selecting text inside a card by dragging, drawing the selection, and turning it into text highlights.
#include "canvas/canvas_scene.h"

#include "records/ids.h"
#include "records/text.h"

#include <QDateTime>
#include <QPainter>

#include <algorithm>
#include <limits>

namespace pelmor {

// Turns a point in view coordinates into a caret position. Without a cardID the card under the
// point is used. With nearest, a card that has at least one anchored run gives a position for
// ordinary coordinates, however far off the point lies; otherwise the point must be on a line of
// text. Runs without an anchor are never chosen.
std::optional<CanvasTextPosition> CanvasScene::textHit(QPointF point, std::optional<QUuid> cardID,
                                                       bool nearest) const {
    const std::optional<QUuid> id = cardID ? cardID : hitTest(point);
    if (!id) return std::nullopt;
    auto frame = frames_.constFind(*id);
    auto drawing = drawings_.constFind(*id);
    if (frame == frames_.constEnd() || drawing == drawings_.constEnd() || !*drawing) return std::nullopt;
    const std::vector<CanvasCardDrawing::TextRun>& runs = (*drawing)->texts;
    // Run rectangles are relative to the card's origin, so the point goes from view to canvas and
    // then to card coordinates.
    const QPointF local = viewport_.toCanvas(point) - frame->origin();

    std::optional<int> winner;
    if (nearest) {
        // Vertical distance dominates; horizontal distance only separates runs on one level.
        double best = std::numeric_limits<double>::infinity();
        for (int i = 0; i < int(runs.size()); ++i) {
            if (!runs[size_t(i)].anchor) continue;
            const CanvasRect& r = runs[size_t(i)].rect;
            // Zero while the point is between the run's top and bottom, else the gap to the closer
            // edge; dx works the same way sideways.
            const double dy = std::max({r.minY() - local.y(), local.y() - r.maxY(), 0.0});
            const double dx = std::max({r.minX() - local.x(), local.x() - r.maxX(), 0.0});
            // One unit of height weighs as much as 1000 sideways: a run 2 below the point scores
            // 2000 and loses to one level with it but 500 to the side. On a tie the earlier run
            // stays.
            const double distance = 1000 * dy + dx;
            if (distance < best) {
                best = distance;
                winner = i;
            }
        }
    } else {
        for (int i = 0; i < int(runs.size()) && !winner; ++i) {
            const CanvasCardDrawing::TextRun& run = runs[size_t(i)];
            if (!run.anchor || !run.rect.contains(local)) continue;
            // The run's rectangle alone is not enough, since a short line can leave part of it
            // empty. Each line is widened by 2 for easier aiming, though the point must still be
            // inside the run's own rectangle.
            for (const CanvasRect& line : run.rectangles(0, run.text.size()))
                if (line.grownBy(2).contains(local)) {
                    winner = i;
                    break;
                }
        }
    }
    if (!winner) return std::nullopt;
    return CanvasTextPosition{*id, *winner, std::int64_t(runs[size_t(*winner)].insertion(local))};
}

// Stores one anchor for each selected run. Positions on two different cards, or on a card without
// a drawing, still reach setTextSelection with an empty list, which replaces the earlier
// selection.
void CanvasScene::selectText(const CanvasTextPosition& from, const CanvasTextPosition& to) {
    std::vector<BoardTextAnchor> selected;
    auto drawing = drawings_.constFind(from.cardID);
    if (from.cardID == to.cardID && drawing != drawings_.constEnd() && *drawing) {
        // A drag may go backwards, so the ends are ordered by run first and by offset within the
        // same run.
        const bool inOrder = from.run < to.run || (from.run == to.run && from.offset <= to.offset);
        const CanvasTextPosition& start = inOrder ? from : to;
        const CanvasTextPosition& end = inOrder ? to : from;
        const std::vector<CanvasCardDrawing::TextRun>& runs = (*drawing)->texts;
        // Run indexes are limited to the present drawing. With no runs last is -1 and the loop
        // does not start.
        const int last = std::min(end.run, int(runs.size()) - 1);
        for (int i = std::max(start.run, 0); i <= last; ++i) {
            const std::optional<BoardTextAnchor>& anchor = runs[size_t(i)].anchor;
            if (!anchor) continue;
            const std::int64_t n = anchor->snapshot.size();
            // Only the first and last run are cut. From run 1 offset 4 to run 3 offset 2, run 1 is
            // taken from 4 to its end, run 2 whole, and run 3 from 0 to 2.
            const std::int64_t lower = i == start.run ? std::clamp<std::int64_t>(start.offset, 0, n) : 0;
            const std::int64_t upper = i == end.run ? std::clamp<std::int64_t>(end.offset, 0, n) : n;
            if (lower >= upper) continue;
            // Location and length are both taken from the result, as the composed range may differ
            // from lower and upper at either end.
            const TextRange whole = composedRange(anchor->snapshot, TextRange{qsizetype(lower), qsizetype(upper - lower)});
            BoardTextAnchor part = *anchor;
            part.location = whole.location;
            part.length = whole.length;
            selected.push_back(std::move(part));
        }
    }
    setTextSelection(std::move(selected));
}

// Expects a painter that works in canvas coordinates, because the rectangles are moved by the
// card's frame but not by the viewport.
void CanvasScene::drawTextSelection(QPainter& painter) const {
    QColor fill(0, 122, 255);
    fill.setAlphaF(0.24f);
    painter.setBrush(fill);
    for (const BoardTextAnchor& anchor : textSelection_) {
        auto frame = frames_.constFind(anchor.cardID);
        auto drawing = drawings_.constFind(anchor.cardID);
        if (frame == frames_.constEnd() || drawing == drawings_.constEnd() || !*drawing) continue;
        // An anchor that no longer matches the card is skipped, so its old offsets are not painted
        // over different text.
        if (!anchor.matches((*drawing)->card)) continue;
        for (const CanvasCardDrawing::TextRun& run : (*drawing)->texts) {
            if (!run.anchor || run.anchor->field != anchor.field || run.anchor->pointID != anchor.pointID) continue;
            // Anchor locations count within the field, while rectangles takes offsets in the run's
            // text. With a contentOffset of 2, a range at 5 is looked up at 7.
            for (const CanvasRect& r : run.rectangles(anchor.location + run.contentOffset, anchor.length))
                painter.fillRect(r.offsetBy(frame->x, frame->y).toQRectF(), fill);
        }
    }
}

// Makes at most one annotateText operation per selected anchor, all in one batch, and changes
// nothing itself. Anchors whose card is gone or no longer matches are passed over.
std::vector<BoardOp> CanvasScene::textStyleOperations(const CanvasStyleAction& action) const {
    const QUuid batch = newUuid();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<BoardOp> ops;
    for (const BoardTextAnchor& anchor : textSelection_) {
        auto card = std::find_if(cards_.begin(), cards_.end(), [&](const NoteCard& c) { return c.id == anchor.cardID; });
        if (card == cards_.end() || !anchor.matches(*card)) continue;

        // Only a highlight over exactly this range is restyled; overlapping ones are separate.
        const BoardTextAnnotation* existing = nullptr;
        for (const BoardTextAnnotation& a : board_.textAnnotations)
            if (a.anchor == anchor) existing = &a;
        const BoardStyle old = existing ? existing->style : BoardStyle{};
        const BoardStyle next = action.applied(old);
        // Only the styles are compared, so a different stroke width alone gives no operation.
        if (next == old) continue;

        BoardTextAnnotation annotation;
        // A restyled highlight keeps its id and creation time, so it stays the same annotation;
        // its line width is taken from the current stroke width.
        annotation.id = existing ? existing->id : newUuid();
        annotation.anchor = anchor;
        annotation.style = next;
        annotation.lineWidth = highlighterWidth(strokeWidth_);
        annotation.createdAt = existing ? existing->createdAt : now;

        BoardOp op;
        op.id = newUuid();
        op.at = now;
        op.kind = BoardOp::Kind::annotateText;
        if (existing) op.before = BoardItem::textAnnotation(*existing);
        // When no colour remains, after stays empty and only before is set, which is how a removal
        // is expressed under this one kind.
        if (!hasNoColour(next)) op.after = BoardItem::textAnnotation(std::move(annotation));
        op.batch = batch;
        ops.push_back(std::move(op));
    }
    return ops;
}

} // namespace pelmor
