/*
 * Gives cards and deck pages without a usable stored origin a place on the canvas, and predicts
 * the frame of the next such card. storedOrigin decides which way an item goes in all three
 * layouts. The card rows and the prediction share creationOrder and pushBelow, so both count
 * columns and avoid obstacles alike; the prediction expects frames that are already laid out.
 * Pages are handled apart, in slots left of x 0. Nothing is kept between calls, and y grows
 * downwards.
 */
#include "canvas/canvas_layout.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pelmor::CanvasLayout {

std::optional<QPointF> storedOrigin(const std::optional<double>& x, const std::optional<double>& y) {
    // NaN and infinity count as missing, so such a coordinate sends the item to automatic
    // placement instead of into the overlap tests.
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
    return QPointF(*x, *y);
}

namespace {

double heightOf(const Heights& heights, const QUuid& id) { return heights.value(id, defaultCardHeight); }

// Indexes of the cards sorted by creation time; equal times keep their array order.
std::vector<size_t> creationOrder(const std::vector<NoteCard>& cards) {
    std::vector<size_t> order(cards.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return cards[a].createdAt < cards[b].createdAt; });
    return order;
}

// Moves y down until no occupied rectangle, grown by margin, meets the candidate; each pass goes
// strictly down, so it ends after at most one pass per rectangle.
double pushBelow(double y, double x, double width, double height, const std::vector<CanvasRect>& occupied,
                 double margin) {
    for (;;) {
        const CanvasRect candidate{x, y, width, height};
        bool any = false;
        double bottom = -std::numeric_limits<double>::infinity();
        for (const CanvasRect& r : occupied)
            if (r.grownBy(margin).intersects(candidate)) {
                any = true;
                bottom = std::max(bottom, r.maxY() + rowGap);
            }
        // bottom is the lowest edge of everything met in this pass plus rowGap, so one pass can
        // skip several rectangles. With y 0, height 160 and a rectangle from 100 to 300 in the
        // way, y becomes 340. The loop also ends when a pass would not move y down.
        if (!any || !(y < bottom)) return y;
        y = bottom;
    }
}

} // namespace

Frames frames(const std::vector<NoteCard>& cards, const Heights& heights, const std::vector<CanvasRect>& obstacles) {
    Frames result;
    result.reserve(qsizetype(cards.size()));
    std::vector<CanvasRect> occupied;
    std::vector<const NoteCard*> unplaced;
    for (size_t i : creationOrder(cards)) {
        const NoteCard& card = cards[i];
        if (auto origin = storedOrigin(card.x, card.y)) {
            const CanvasRect frame{origin->x(), origin->y(), cardWidth, heightOf(heights, card.id)};
            result.insert(card.id, frame);
            occupied.push_back(frame);
        } else {
            unplaced.push_back(&card);
        }
    }
    // Finished automatic rows are not added to occupied: y only grows past them, so a later row
    // cannot meet an earlier one.
    occupied.insert(occupied.end(), obstacles.begin(), obstacles.end());

    double y = 0;
    for (size_t start = 0; start < unplaced.size(); start += cardsPerRow) {
        const size_t n = std::min(unplaced.size() - start, size_t(cardsPerRow));
        double rowHeight = 0;
        for (size_t k = 0; k < n; ++k) rowHeight = std::max(rowHeight, heightOf(heights, unplaced[start + k]->id));
        // The row is tested as one rectangle, so its cards keep a common top edge. Three cards
        // span 3 * 400 - 40 = 1160, from the first left edge to the last right edge.
        y = pushBelow(y, 0, double(n) * columnPitch - rowGap, rowHeight, occupied, rowObstacleMargin);
        for (size_t k = 0; k < n; ++k) {
            const NoteCard& card = *unplaced[start + k];
            result.insert(card.id, CanvasRect{double(k) * columnPitch, y, cardWidth, heightOf(heights, card.id)});
        }
        y += rowHeight + rowGap;
    }
    return result;
}

Frames pageFrames(const std::vector<DeckPage>& pages, const std::vector<NoteCard>& cards, const Heights& heights) {
    Frames result;
    std::vector<CanvasRect> made; // page frames so far, in the order they were made
    for (const DeckPage& page : pages)
        if (auto origin = storedOrigin(page.x, page.y)) {
            const CanvasRect frame{origin->x(), origin->y(), pageWidth, pageHeight};
            result.insert(page.id, frame);
            made.push_back(frame);
        }
    std::vector<CanvasRect> cardRects;
    for (const NoteCard& card : cards)
        if (auto origin = storedOrigin(card.x, card.y))
            cardRects.push_back({origin->x(), origin->y(), cardWidth, heightOf(heights, card.id)});

    std::vector<const DeckPage*> sorted;
    for (const DeckPage& page : pages) sorted.push_back(&page);
    std::stable_sort(sorted.begin(), sorted.end(), [](const DeckPage* a, const DeckPage* b) { return a->index < b->index; });

    // j runs on from page to page: made only grows, so a slot found busy once stays busy.
    long long j = 0;
    for (const DeckPage* page : sorted) {
        if (result.contains(page->id)) continue;
        for (;; ++j) {
            // Even j gives x -800, odd j gives -400; j 3 is x -400, y 540. Automatic cards start
            // at x 0, right of both columns, so only stored cards need testing.
            const CanvasRect slot{double((j % 2) - 2) * 400, double(j / 2) * pageRowPitch, pageWidth, pageHeight};
            bool busy = false;
            for (const CanvasRect& r : made)
                if (r.grownBy(pageClearance).intersects(slot)) busy = true;
            for (const CanvasRect& r : cardRects)
                if (r.grownBy(pageClearance).intersects(slot)) busy = true;
            if (busy) continue;
            result.insert(page->id, slot);
            made.push_back(slot);
            ++j;
            break;
        }
    }
    return result;
}

CanvasRect nextAutomaticFrame(const std::vector<NoteCard>& cards, const Frames& frames,
                              const std::vector<CanvasRect>& obstacles, double height) {
    std::vector<CanvasRect> automatic;
    for (size_t i : creationOrder(cards)) {
        const NoteCard& card = cards[i];
        if (storedOrigin(card.x, card.y)) continue;
        auto it = frames.constFind(card.id);
        if (it != frames.constEnd()) automatic.push_back(*it);
    }
    const size_t h = automatic.size();
    double x = 0;
    double y = 0;
    // A started row goes on: with 6 automatic cards the next one gets column 2, x 800, level with
    // the sixth.
    if (h % cardsPerRow != 0) {
        y = automatic.back().minY();
        x = double(h % cardsPerRow) * columnPitch;
    } else if (h > 0) {
        // The last row is full, so the next begins under its lowest card, which need not be the
        // last one.
        y = -std::numeric_limits<double>::infinity();
        for (size_t k = h - std::min(h, size_t(cardsPerRow)); k < h; ++k) y = std::max(y, automatic[k].maxY());
        y += rowGap;
    }
    std::vector<CanvasRect> occupied;
    occupied.reserve(size_t(frames.size()) + obstacles.size());
    for (const CanvasRect& r : frames) occupied.push_back(r);
    occupied.insert(occupied.end(), obstacles.begin(), obstacles.end());
    // frames holds stored and automatic cards alike, so the new card is kept clear of both.
    y = pushBelow(y, x, cardWidth, height, occupied, ghostObstacleMargin);
    return {x, y, cardWidth, height};
}

} // namespace pelmor::CanvasLayout
