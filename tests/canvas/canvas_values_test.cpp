// Rectangle rules, the viewport mapping with its zoom and fit, and the named tool and width values.
#include "canvas/canvas_rect.h"
#include "canvas/canvas_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelmor {
namespace {

// Pins down the plain value types beneath the canvas with exact numbers. CanvasRect supplies the
// union, hit and inset rules; CanvasViewport maps a canvas point to the view as point * scale +
// offset, and its fitting and reading functions derive that scale and offset from a rectangle and
// a view size. The last tests check the tool and stroke width names with their widths, and
// equality of playback highlights. No state is shared, so the tests can run alone and in any
// order.
TEST(CanvasRect, NullIsIgnoredByUnionButAnEmptyPlacedRectangleCounts) {
    const CanvasRect null = CanvasRect::null();
    EXPECT_TRUE(null.isNull());
    EXPECT_TRUE(null.isEmpty());
    EXPECT_EQ(null.united({1, 2, 3, 4}), CanvasRect(1, 2, 3, 4));
    EXPECT_EQ(CanvasRect(1, 2, 3, 4).united(null), CanvasRect(1, 2, 3, 4));
    // A zero-size rectangle at (100, 100) is not null: it stretches the union (QRectF would drop it).
    EXPECT_EQ(CanvasRect(0, 0, 10, 10).united({100, 100, 0, 0}), CanvasRect(0, 0, 100, 100));
    EXPECT_TRUE(null.united(null).isNull());
}

TEST(CanvasRect, IntersectionNeedsPositiveAreaAndContainmentLeavesOutTheMaxEdges) {
    const CanvasRect a{0, 0, 100, 100};
    // The overlap runs from 99 to 100 on both axes; an area of 1 by 1 is enough.
    EXPECT_TRUE(a.intersects({99, 99, 10, 10}));
    EXPECT_FALSE(a.intersects({100, 0, 10, 10})); // shares an edge only
    EXPECT_FALSE(a.intersects({50, 50, 0, 10}));  // no area
    EXPECT_FALSE(a.intersects(CanvasRect::null()));
    EXPECT_TRUE(a.contains({0, 0}));
    EXPECT_FALSE(a.contains({100, 50}));
    EXPECT_FALSE(a.contains({50, 100}));
    EXPECT_TRUE(a.contains({99.999, 99.999}));
}

TEST(CanvasRect, InsetGrowsOrShrinksAndTurnsNullWhenInsideOut) {
    // Growing moves the origin out by 20 and adds 40 to each side, 10 + 40 = 50. The inset below
    // goes the other way per axis: 10 - 4 = 6 wide, 10 - 6 = 4 high.
    EXPECT_EQ(CanvasRect(0, 0, 10, 10).grownBy(20), CanvasRect(-20, -20, 50, 50));
    EXPECT_EQ(CanvasRect(0, 0, 10, 10).insetBy(2, 3), CanvasRect(2, 3, 6, 4));
    // Taking 6 off both ends of a width of 10 leaves -2, which gives null and not a flipped
    // rectangle.
    EXPECT_TRUE(CanvasRect(0, 0, 10, 10).insetBy(6, 0).isNull());
    // The negative sides cover 6 to 10 and 4 to 10, so the origin moves to the low corner.
    EXPECT_EQ(CanvasRect(10, 10, -4, -6).standardized(), CanvasRect(6, 4, 4, 6));
}

TEST(CanvasViewport, MapsBothWays) {
    CanvasViewport v;
    v.scale = 2;
    v.offset = {10, 20};
    // 5 * 2 + 10 = 20 and 5 * 2 + 20 = 30; toCanvas is the inverse, (20 - 10) / 2 = 5.
    EXPECT_EQ(v.toView(QPointF(5, 5)), QPointF(20, 30));
    EXPECT_EQ(v.toCanvas(QPointF(20, 30)), QPointF(5, 5));
    // The view's corner maps back to (0 - 10) / 2 = -5 and (0 - 20) / 2 = -10, and its sides are
    // halved by the scale.
    EXPECT_EQ(v.visibleRect({200, 100}), CanvasRect(-5, -10, 100, 50));
}

TEST(CanvasViewport, ZoomKeepsTheAnchorAndClampsTheScale) {
    CanvasViewport v;
    v.offset = {0, 0};
    v.zoom(2, {100, 100});
    EXPECT_DOUBLE_EQ(v.scale, 2);
    // The anchor stays put only if 100 * 2 + offset = 100, hence -100.
    EXPECT_EQ(v.offset, QPointF(-100, -100));
    EXPECT_EQ(v.toView(QPointF(100, 100)), QPointF(100, 100));

    v.scale = 2.5;
    v.zoom(2, {0, 0});
    // 2.5 * 2 = 5 stops at the upper limit of 3; below, 0.3 * 0.5 = 0.15 stops at the lower limit
    // of 0.25.
    EXPECT_DOUBLE_EQ(v.scale, 3);
    v.scale = 0.3;
    v.zoom(0.5, {0, 0});
    EXPECT_DOUBLE_EQ(v.scale, 0.25);

    // A factor that is zero, negative, infinite or not a number must leave both scale and offset
    // as they were.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        CanvasViewport w;
        w.zoom(bad, {10, 10});
        EXPECT_EQ(w, CanvasViewport()) << bad;
    }
}

TEST(CanvasViewport, FittingCentresAndNeverEnlarges) {
    struct Case {
        CanvasRect content;
        QSizeF view;
        double scale;
        QPointF offset;
    };
    // A fit keeps 32 free on every side plus the 32 strip at the bottom: 800 - 64 = 736 and 600 -
    // 32 - 64 = 504. A view 64 wide or 96 high therefore has no room left, as in the last two
    // cases.
    const Case cases[] = {
        // min(736 / 1000, 504 / 500) = 0.736; y = (600 - 32 - 368) / 2.
        {{0, 0, 1000, 500}, {800, 600}, 0.736, {32, 100}},
        // A small card stays at scale 1, centred above the 32-point bottom strip.
        {{0, 0, 100, 100}, {800, 600}, 1, {350, 234}},
        // Content far from the origin is shifted back into view.
        {{1000, 2000, 100, 100}, {800, 600}, 1, {350 - 1000, 234 - 2000}},
        // Huge content stops at 0.25 and starts 32 from the left and top.
        {{0, 0, 100000, 100000}, {800, 600}, 0.25, {32, 32}},
        // Nothing to fit, or a view too small: scale 1 at (48, 48).
        {CanvasRect::null(), {800, 600}, 1, {48, 48}},
        {{0, 0, 0, 100}, {800, 600}, 1, {48, 48}},
        {{0, 0, 100, 100}, {64, 1000}, 1, {48, 48}},
        {{0, 0, 100, 100}, {1000, 96}, 1, {48, 48}},
    };
    for (const Case& c : cases) {
        const CanvasViewport v = CanvasViewport::fitting(c.content, c.view);
        EXPECT_NEAR(v.scale, c.scale, 1e-9) << c.content.x << "," << c.content.width;
        EXPECT_NEAR(v.offset.x(), c.offset.x(), 1e-9);
        EXPECT_NEAR(v.offset.y(), c.offset.y(), 1e-9);
    }
}

TEST(CanvasViewport, ACardIsReadAtItsOwnSizeWhereItFitsAcrossAndFromItsTopWhenTall) {
    struct Case {
        const char* what;
        CanvasRect card;
        QSizeF view;
        double scale;
        QPointF offset;
    };
    const double floor = CanvasViewport::readableScale;
    // The width keeps the same 32 margins: 400 - 64 = 336 for a card of 360. At 300 only 236 is
    // left, about 0.656 of the card, so the floor takes over.
    const Case cases[] = {
        {"a tall card: scale 1, centred across, its top 40 from the view's", {100, 500, 360, 2000}, {800, 600}, 1, {220 - 100, 40 - 500}},
        {"a short card: in the middle as a reveal puts it", {0, 0, 360, 160}, {800, 600}, 1, {220, (600 - 48 - 160) / 2.0}},
        {"a view narrower than the card: as wide as the view allows", {0, 0, 360, 2000}, {400, 600}, 336.0 / 360, {32, 40}},
        {"narrower still: never below the readable scale, from the left", {0, 0, 360, 2000}, {300, 600}, floor, {32, 40}},
        {"no room: scale 1 at (48, 48)", {0, 0, 360, 2000}, {64, 600}, 1, {48, 48}},
    };
    for (const Case& c : cases) {
        const CanvasViewport v = CanvasViewport::reading(c.card, c.view);
        EXPECT_NEAR(v.scale, c.scale, 1e-9) << c.what;
        EXPECT_NEAR(v.offset.x(), c.offset.x(), 1e-9) << c.what;
        EXPECT_NEAR(v.offset.y(), c.offset.y(), 1e-9) << c.what;
    }
}

TEST(CanvasValues, ToolAndStrokeWidthNamesAreExact) {
    EXPECT_EQ(canvasToolName(CanvasTool::highlighter), QStringLiteral("highlighter"));
    EXPECT_EQ(canvasToolNamed(QStringLiteral("arrow")), CanvasTool::arrow);
    EXPECT_FALSE(canvasToolNamed(QStringLiteral("pen")));
    EXPECT_EQ(shapeKind(CanvasTool::ellipse), BoardShape::Kind::ellipse);
    EXPECT_FALSE(shapeKind(CanvasTool::select));
    EXPECT_EQ(strokeWidthNamed(QStringLiteral("extraThick")), CanvasStrokeWidth::extraThick);
    EXPECT_FALSE(strokeWidthNamed(QStringLiteral("Medium")));
    // Both tables are indexed by the enum's integer value, so the widths must stay numbered 0 to 3
    // in this order.
    const double lines[] = {1, 2, 4, 8};
    const double highlighters[] = {8, 14, 22, 32};
    for (CanvasStrokeWidth w : allCanvasStrokeWidths) {
        EXPECT_EQ(lineWidth(w), lines[int(w)]);
        EXPECT_EQ(highlighterWidth(w), highlighters[int(w)]);
        EXPECT_EQ(strokeWidthNamed(strokeWidthName(w)), w);
    }
}

TEST(CanvasValues, HighlightsDifferByFollowing) {
    CanvasPlaybackHighlight a{{QUuid::createUuid()}, {}, true};
    // The copy shares the random id, which leaves the flag as the only difference.
    CanvasPlaybackHighlight b = a;
    b.following = false;
    EXPECT_NE(a, b);
}

} // namespace
} // namespace pelmor
