// Automatic placement of cards and deck pages, the next-card prediction and the border geometry of
// anchored arrows.
#include "canvas/canvas_board_drawing.h"
#include "canvas/canvas_layout.h"

#include "canvas_fixtures.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelmor {
namespace {

using namespace test;
using CanvasLayout::Heights;

Heights heightsOf(const std::vector<NoteCard>& cards, double h) {
    Heights heights;
    for (const NoteCard& c : cards) heights.insert(c.id, h);
    return heights;
}

TEST(CanvasLayout, AutomaticCardsFillRowsOfFourInCreationOrder) {
    // Array order differs from creation order: placement follows createdAt.
    std::vector<NoteCard> cards{card(4), card(2), card(0), card(3), card(1)};
    Heights heights;
    const double h[] = {200, 170, 160, 230, 156};
    for (size_t i = 0; i < cards.size(); ++i) heights.insert(cards[i].id, h[i]);
    const auto frames = CanvasLayout::frames(cards, heights, {});
    ASSERT_EQ(frames.size(), 5);
    // Creation order: cards[2] (160), cards[4] (156), cards[1] (170), cards[3] (230) | cards[0] (200).
    EXPECT_EQ(frames[cards[2].id], CanvasRect(0, 0, 360, 160));
    EXPECT_EQ(frames[cards[4].id], CanvasRect(400, 0, 360, 156));
    EXPECT_EQ(frames[cards[1].id], CanvasRect(800, 0, 360, 170));
    EXPECT_EQ(frames[cards[3].id], CanvasRect(1200, 0, 360, 230));
    // The next row starts below the tallest card of the row plus 40.
    EXPECT_EQ(frames[cards[0].id], CanvasRect(0, 270, 360, 200));
}

TEST(CanvasLayout, EqualCreationTimesKeepArrayOrderAndMissingHeightsAre160) {
    NoteCard a = card(0), b = card(0);
    const auto frames = CanvasLayout::frames({a, b}, {}, {});
    EXPECT_EQ(frames[a.id], CanvasRect(0, 0, 360, 160));
    EXPECT_EQ(frames[b.id], CanvasRect(400, 0, 360, 160));
}

TEST(CanvasLayout, StoredPositionsNeedBothFiniteCoordinates) {
    NoteCard xOnly = card(0);
    xOnly.x = 500;
    NoteCard infinite = placed(card(1), std::numeric_limits<double>::infinity(), 10);
    NoteCard nan = placed(card(2), 10, std::nan(""));
    NoteCard stored = placed(card(3), 3000, 3000);
    const auto frames = CanvasLayout::frames({xOnly, infinite, nan, stored}, {}, {});
    EXPECT_EQ(frames[xOnly.id], CanvasRect(0, 0, 360, 160));
    EXPECT_EQ(frames[infinite.id], CanvasRect(400, 0, 360, 160));
    EXPECT_EQ(frames[nan.id], CanvasRect(800, 0, 360, 160));
    EXPECT_EQ(frames[stored.id], CanvasRect(3000, 3000, 360, 160));
}

TEST(CanvasLayout, RowsMoveBelowStoredCardsAndObstacles) {
    // A card stored at (0, 100): grown by 40 it spans y 60 ... 300 and meets the first row.
    NoteCard stored = placed(card(0), 0, 100);
    std::vector<NoteCard> cards{stored, card(1), card(2), card(3), card(4)};
    auto frames = CanvasLayout::frames(cards, {}, {});
    for (size_t k = 1; k < 5; ++k) EXPECT_EQ(frames[cards[k].id], CanvasRect(double(k - 1) * 400, 300, 360, 160));

    // An obstacle right of a short row does not move it (the row spans only its own cards).
    frames = CanvasLayout::frames({cards[1]}, {}, {CanvasRect{420, 0, 100, 100}});
    EXPECT_EQ(frames[cards[1].id].y, 0);
    // Two obstacles stacked: the row walks below both.
    frames = CanvasLayout::frames({cards[1]}, {}, {CanvasRect{0, 0, 10, 100}, CanvasRect{0, 150, 10, 100}});
    EXPECT_EQ(frames[cards[1].id].y, 290);
}

TEST(CanvasLayout, PagesTakeFreeSlotsLeftOfTheCardsInPageOrder) {
    std::vector<DeckPage> pages{page(2), page(0), page(1)};
    auto frames = CanvasLayout::pageFrames(pages, {}, {});
    EXPECT_EQ(frames[pages[1].id], CanvasRect(-800, 0, 360, 500));
    EXPECT_EQ(frames[pages[2].id], CanvasRect(-400, 0, 360, 500));
    EXPECT_EQ(frames[pages[0].id], CanvasRect(-800, 540, 360, 500));

    // A card stored in the first slot pushes the pages on; a stored page keeps its place.
    NoteCard blocker = placed(card(0), -800, 0);
    DeckPage storedPage = page(5, -400, 540);
    std::vector<DeckPage> more{page(0), page(1), storedPage};
    frames = CanvasLayout::pageFrames(more, {blocker}, {});
    EXPECT_EQ(frames[more[0].id], CanvasRect(-400, 0, 360, 500));
    EXPECT_EQ(frames[more[1].id], CanvasRect(-800, 540, 360, 500));
    EXPECT_EQ(frames[storedPage.id], CanvasRect(-400, 540, 360, 500));
}

TEST(CanvasLayout, NextAutomaticFrameFollowsTheLastRow) {
    EXPECT_EQ(CanvasLayout::nextAutomaticFrame({}, {}, {}, 156), CanvasRect(0, 0, 360, 156));

    std::vector<NoteCard> cards{card(0), card(1), card(2), card(3), card(4)};
    const Heights heights = heightsOf(cards, 200);
    auto frames = CanvasLayout::frames(cards, heights, {});
    EXPECT_EQ(frames[cards[4].id], CanvasRect(0, 240, 360, 200));
    EXPECT_EQ(CanvasLayout::nextAutomaticFrame(cards, frames, {}, 156), CanvasRect(400, 240, 360, 156));

    // A full row: the next card opens a row below the tallest of the last four.
    cards.pop_back();
    frames = CanvasLayout::frames(cards, heights, {});
    EXPECT_EQ(CanvasLayout::nextAutomaticFrame(cards, frames, {}, 156), CanvasRect(0, 240, 360, 156));

    // Something in the way (grown by 20) pushes it down to its bottom + 40.
    EXPECT_EQ(CanvasLayout::nextAutomaticFrame({}, {}, {CanvasRect{100, 150, 50, 50}}, 156), CanvasRect(0, 240, 360, 156));
    // Automatic pages end at x = -40 and never reach it.
    EXPECT_EQ(CanvasLayout::nextAutomaticFrame({}, {}, {CanvasRect{-400, 0, 360, 500}}, 156), CanvasRect(0, 0, 360, 156));
}

TEST(CanvasBoardDrawing, AnchoredArrowsRunBetweenTheBordersOfTheirFrames) {
    EXPECT_EQ(CanvasBoardDrawing::edge({0, 0, 100, 50}, {50, 25}), QPointF(100, 25));
    EXPECT_EQ(CanvasBoardDrawing::edge({0, 0, 100, 50}, {500, 25}), QPointF(100, 25));
    EXPECT_EQ(CanvasBoardDrawing::edge({0, 0, 100, 50}, {50, -500}), QPointF(50, 0));

    const BoardRef a{BoardRef::Kind::card, QUuid::createUuid()};
    const BoardRef b{BoardRef::Kind::note, QUuid::createUuid()};
    SelectableFrames frames{{a, CanvasRect{0, 0, 100, 100}}, {b, CanvasRect{300, 0, 100, 100}}};
    BoardShape arrow;
    arrow.kind = BoardShape::Kind::arrow;
    arrow.from = {1, 2};
    arrow.to = {3, 4};
    arrow.fromRef = a;
    arrow.toRef = b;
    auto [s, e] = CanvasBoardDrawing::endpoints(arrow, frames);
    EXPECT_EQ(s, QPointF(100, 50));
    EXPECT_EQ(e, QPointF(300, 50));
    // A reference without a frame falls back to the stored point; other kinds ignore references.
    frames.remove(b);
    std::tie(s, e) = CanvasBoardDrawing::endpoints(arrow, frames);
    EXPECT_EQ(e, QPointF(3, 4));
    arrow.kind = BoardShape::Kind::line;
    std::tie(s, e) = CanvasBoardDrawing::endpoints(arrow, frames);
    EXPECT_EQ(s, QPointF(1, 2));

    BoardShape stroke;
    stroke.kind = BoardShape::Kind::highlighter;
    stroke.lineWidth = 10;
    stroke.path = std::vector<BoardPoint>{{0, 0}, {100, 50}};
    const CanvasRect b2 = CanvasBoardDrawing::bounds(stroke, {});
    EXPECT_NEAR(b2.x, -5, 1e-9);
    EXPECT_NEAR(b2.width, 110.01, 1e-9);
}

} // namespace
} // namespace pelmor
