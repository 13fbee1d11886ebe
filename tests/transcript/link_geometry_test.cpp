// Linked points, the reveal target and the curve geometry.
#include "transcript/link_geometry.h"

#include <gtest/gtest.h>

#include <map>

namespace pelmor {
namespace {

AudioSpan sentenceSpan(const QUuid& chunkID, double from, double to) {
    AudioSpan s;
    s.precision = AudioSpan::Precision::sentence;
    s.chunkID = chunkID;
    s.startSec = from;
    s.endSec = to;
    return s;
}

AudioSpan rangeSpan(double from, double to) {
    AudioSpan s;
    s.precision = AudioSpan::Precision::cardRange;
    s.startSec = from;
    s.endSec = to;
    return s;
}

NotePoint point(std::vector<AudioSpan> spans) {
    NotePoint p;
    p.id = QUuid::createUuid();
    p.spans = std::move(spans);
    return p;
}

NoteCard card(std::vector<NotePoint> points) {
    NoteCard c;
    c.id = QUuid::createUuid();
    c.points = std::move(points);
    return c;
}

struct Fixture {
    Chunk sentence;
    std::vector<NoteCard> cards;
    std::map<QUuid, QRectF> frames;
    std::map<std::pair<QUuid, QUuid>, QRectF> pointFrames;

    LessonLinkSelection::CardGeometry geometry() const {
        return {[this](const QUuid& id) -> std::optional<QRectF> {
                    const auto it = frames.find(id);
                    return it == frames.end() ? std::nullopt : std::optional(it->second);
                },
                [this](const QUuid& c, const QUuid& p) -> std::optional<QRectF> {
                    const auto it = pointFrames.find({c, p});
                    return it == pointFrames.end() ? std::nullopt : std::optional(it->second);
                }};
    }
};

TEST(LinkSelection, ExactAndApproximatePoints) {
    const QUuid s = QUuid::createUuid();
    const NoteCard a = card({point({sentenceSpan(s, 10, 12)}), point({rangeSpan(0, 60)}),
                             point({sentenceSpan(s, 10, 12), rangeSpan(0, 60)}), point({rangeSpan(70, 80)})});
    const LessonLinkSelection::Points p = LessonLinkSelection::points(s, 30, std::vector{a});
    EXPECT_EQ(p.exact, (QSet<QUuid>{a.points[0].id, a.points[2].id}));
    EXPECT_EQ(p.approximate, QSet<QUuid>{a.points[1].id}); // a cited point is never also approximate
    // Both ends of a card range count.
    EXPECT_EQ(LessonLinkSelection::points(s, 80, std::vector{a}).approximate, QSet<QUuid>{a.points[3].id});
}

TEST(LinkSelection, RevealPrefersAnExactlyLinkedCard) {
    Fixture f;
    f.sentence.id = QUuid::createUuid();
    f.sentence.startSec = 30;
    const NoteCard approxOnly = card({point({rangeSpan(0, 60)})});
    const NoteCard exact = card({point({}), point({rangeSpan(0, 60)}), point({sentenceSpan(f.sentence.id, 30, 32)})});
    f.cards = {approxOnly, exact};
    f.frames[approxOnly.id] = QRectF(0, 0, 300, 200);
    f.frames[exact.id] = QRectF(400, 100, 300, 200);
    f.pointFrames[{exact.id, exact.points[2].id}] = QRectF(10, 50, 280, 20);
    f.pointFrames[{exact.id, exact.points[1].id}] = QRectF(10, 20, 280, 20);

    // The exact point, moved by the card's origin.
    EXPECT_EQ(LessonLinkSelection::revealTarget(f.sentence, f.cards, f.geometry()), QRectF(410, 150, 280, 20));
    // Its drawing has no rectangle for the point: the whole card.
    f.pointFrames.erase({exact.id, exact.points[2].id});
    EXPECT_EQ(LessonLinkSelection::revealTarget(f.sentence, f.cards, f.geometry()), QRectF(400, 100, 300, 200));
    // Not laid out yet: nothing moves.
    f.frames.erase(exact.id);
    EXPECT_EQ(LessonLinkSelection::revealTarget(f.sentence, f.cards, f.geometry()), std::nullopt);
}

TEST(LinkSelection, RevealOfApproximateLinksUsesTheSentenceStart) {
    Fixture f;
    f.sentence.id = QUuid::createUuid();
    f.sentence.startSec = 65;
    const NoteCard early = card({point({rangeSpan(0, 60)})});
    const NoteCard late = card({point({}), point({rangeSpan(60, 120)})});
    f.cards = {early, late};
    f.frames[early.id] = QRectF(0, 0, 100, 100);
    f.frames[late.id] = QRectF(0, 200, 100, 100);
    f.pointFrames[{late.id, late.points[1].id}] = QRectF(5, 40, 90, 10);
    EXPECT_EQ(LessonLinkSelection::revealTarget(f.sentence, f.cards, f.geometry()), QRectF(5, 240, 90, 10));

    f.sentence.startSec = 200; // no point cites it, no card range covers it
    EXPECT_EQ(LessonLinkSelection::revealTarget(f.sentence, f.cards, f.geometry()), std::nullopt);
}

TEST(LinkCurves, PointAnchorsAreInTheCanvasWidgetsCoordinates) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), gone = QUuid::createUuid();
    const QUuid p1 = QUuid::createUuid(), p2 = QUuid::createUuid(), p3 = QUuid::createUuid();
    const std::vector<QUuid> visible{a, b, gone};
    const auto frame = [&](const QUuid& id) -> std::optional<QRectF> {
        if (id == a) return QRectF(100, 100, 200, 100);
        if (id == b) return QRectF(2000, 0, 200, 100);
        return std::nullopt;
    };
    const auto pointFrames = [&](const QUuid& id) {
        std::vector<std::pair<QUuid, QRectF>> out;
        if (id == a) out = {{p1, QRectF(10, 10, 50, 20)}};
        if (id == b) out = {{p2, QRectF(0, 0, 10, 10)}};
        if (id == gone) out = {{p3, QRectF(0, 0, 10, 10)}};
        return out;
    };
    const LinkCurves::Viewport viewport{QPointF(-50, 20), 0.5, QSizeF(800, 600)};
    const auto anchors = LinkCurves::pointAnchors(visible, frame, pointFrames, viewport);
    ASSERT_EQ(anchors.size(), 1u); // b lies right of the view, `gone` has no frame
    EXPECT_EQ(anchors[0].first, p1);
    EXPECT_EQ(anchors[0].second, QRectF(-50 + 110 * 0.5, 20 + 110 * 0.5, 25, 10));
}

TEST(LinkCurves, SegmentsClipToTheCanvasAndTheVisibleRow) {
    const QUuid exact = QUuid::createUuid(), approx = QUuid::createUuid(), both = QUuid::createUuid(),
                outside = QUuid::createUuid(), unlinked = QUuid::createUuid();
    const QPointF canvasOrigin(0, 50); // the canvas widget sits 50 below the overlay's top
    const QRectF canvas(0, 50, 600, 500), transcript(640, 80, 360, 400);
    const std::vector<std::pair<QUuid, QRectF>> anchors = {
        {exact, QRectF(100, 100, 200, 20)},    // overlay: (100,150)–(300,170)
        {approx, QRectF(500, 200, 200, 40)},   // sticks out right of the canvas: visible up to x 600
        {both, QRectF(10, 10, 10, 10)},
        {outside, QRectF(700, 0, 10, 10)},     // wholly right of the canvas
        {unlinked, QRectF(10, 300, 10, 10)},
    };
    const QSet<QUuid> exactSet{exact, both}, approxSet{approx, both, outside};

    const QRectF row(650, 60, 340, 40); // its top is scrolled above the panel's visible area
    const auto segs = LinkCurves::segments(anchors, canvasOrigin, row, transcript, canvas, exactSet, approxSet);
    ASSERT_EQ(segs.size(), 3u);
    const QPointF to(650, 90); // middle of the visible part (80–100)
    EXPECT_EQ(segs[0], (LinkCurves::Segment{exact, QPointF(300, 160), to, false}));
    EXPECT_EQ(segs[1], (LinkCurves::Segment{approx, QPointF(600, 270), to, true}));
    EXPECT_EQ(segs[2], (LinkCurves::Segment{both, QPointF(20, 65), to, false})); // one solid curve

    // The row scrolled wholly out of the panel: no curves at all.
    EXPECT_TRUE(LinkCurves::segments(anchors, canvasOrigin, QRectF(650, 500, 340, 40), transcript, canvas, exactSet,
                                     approxSet)
                    .empty());
}

TEST(LinkCurves, ControlPointsKeepTheirDistance) {
    struct Case {
        QPointF from, to;
        double d;
    };
    const Case cases[] = {
        {{0, 0}, {40, 10}, 24},      // 0.45 × 40 = 18 is too short
        {{0, 0}, {160.0 / 3, 0}, 24},
        {{0, 0}, {100, 50}, 45},
        {{300, 0}, {200, 0}, 45},    // the point lies right of the row: the absolute distance
    };
    for (const Case& c : cases) {
        const auto [c1, c2] = LinkCurves::controlPoints(c.from, c.to);
        EXPECT_DOUBLE_EQ(c1.x(), c.from.x() + c.d);
        EXPECT_DOUBLE_EQ(c1.y(), c.from.y());
        EXPECT_DOUBLE_EQ(c2.x(), c.to.x() - c.d);
        EXPECT_DOUBLE_EQ(c2.y(), c.to.y());
    }
}

} // namespace
} // namespace pelmor
