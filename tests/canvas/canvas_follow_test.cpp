// Viewport changes with their animation and hold-offs, and the playback highlight and follow.
#include "scene_fixture.h"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;

class FollowTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        scene->updateSize({1200, 800});
    }
    // Lets any running animation finish.
    void settle() { clock->advance(1); }
};

TEST_F(FollowTest, RevealCentresTheCardWithoutZoomingIn) {
    scene->reveal({1000, 2000, 360, 160});
    EXPECT_TRUE(scene->isAnimating());
    settle();
    EXPECT_FALSE(scene->isAnimating());
    EXPECT_EQ(scene->viewport().scale, 1);
    EXPECT_EQ(scene->viewport().offset, QPointF(600 - 1180, 376 - 2080));

    // Too tall even at 0.25: its top goes to y = 40.
    scene->reveal({0, 1000, 100, 10000});
    settle();
    EXPECT_EQ(scene->viewport().scale, 0.25);
    EXPECT_DOUBLE_EQ(scene->viewport().offset.y(), 40 - 1000 * 0.25);

    // A view no larger than the margins has nothing to reveal into.
    const CanvasViewport before = scene->viewport();
    scene->updateSize({90, 800});
    scene->reveal({0, 0, 100, 100});
    EXPECT_FALSE(scene->isAnimating());
    EXPECT_EQ(scene->viewport(), before);
}

TEST_F(FollowTest, AnimationEasesAndEndsExactlyOnTheTarget) {
    const CanvasViewport start = scene->viewport();
    scene->reveal({1000, 2000, 360, 160});
    clock->advance(0.145); // the ninth 16 ms step ran at 0.144 s
    const double t = 0.144 / 0.28;
    const double eased = (scene->viewport().offset.x() - start.offset.x()) / (-580 - start.offset.x());
    EXPECT_NEAR(eased, t * t * (3 - 2 * t), 1e-3);
    settle();
    EXPECT_EQ(scene->viewport().offset, QPointF(-580, -1704));
    EXPECT_EQ(clock->pending(), 0);
}

TEST_F(FollowTest, ReducedMotionJumps) {
    clock->setReduceMotion(true);
    scene->reveal({1000, 2000, 360, 160});
    EXPECT_FALSE(scene->isAnimating());
    EXPECT_EQ(scene->viewport().offset, QPointF(-580, -1704));
    scene->update(canvasOf({card(0), placed(card(1), 5000, 5000)}), {});
    scene->fitAll(true);
    EXPECT_FALSE(scene->isAnimating());
    EXPECT_EQ(scene->viewport(), CanvasViewport::fitting(scene->contentBounds(), {1200, 800}));
    EXPECT_EQ(clock->pending(), 0);
}

TEST_F(FollowTest, ZoomClampsAndCountsAsUserActivityEvenWhenIgnored) {
    scene->zoom(100, {0, 0});
    EXPECT_EQ(scene->viewport().scale, 3);
    scene->zoom(0.001, {0, 0});
    EXPECT_EQ(scene->viewport().scale, 0.25);
    clock->advance(5);
    const CanvasViewport before = scene->viewport();
    scene->zoom(std::nan(""), {0, 0});
    EXPECT_EQ(scene->viewport(), before);
    EXPECT_EQ(scene->newCardFollow().resumeAt, clock->uptime() + 10);
    EXPECT_EQ(scene->follow().resumeAt, clock->uptime() + 3);
    EXPECT_FALSE(scene->needsInitialFit());
}

TEST_F(FollowTest, EmptyLessonFitsToScaleOneAt48) {
    scene->fitAll(false);
    EXPECT_EQ(scene->viewport(), CanvasViewport());
}

TEST_F(FollowTest, VisibilityHasTwentyPointsOfSlack) {
    // At scale 1, offset (48, 48) the view's right edge is canvas x 1152.
    NoteCard near = placed(card(0), 1152 + 15, 0);
    NoteCard far = placed(card(1), 1152 + 25, 0);
    scene->pan({0, 0}); // the user has moved the view: no initial fit
    scene->update(canvasOf({near, far}), {});
    ASSERT_EQ(scene->viewport(), CanvasViewport());
    EXPECT_EQ(scene->visibleIDs(), (std::vector<QUuid>{near.id}));
}

TEST_F(FollowTest, SpansLightPointsFromThreeSecondsBeforeTheirStart) {
    NotePoint exact = point(QStringLiteral("甲"), QStringLiteral("a"), NoteSource::teacher, {span(10, 20)});
    NotePoint early = point(QStringLiteral("乙"), QStringLiteral("b"), NoteSource::ai, {span(2, 5)});
    NotePoint rough = point(QStringLiteral("丙"), QStringLiteral("c"), NoteSource::ai,
                            {span(10, 20), span(0, 180, AudioSpan::Precision::cardRange)});
    scene->update(canvasOf({card(0, 0, {exact, early, rough})}), {});
    const std::vector<AudioSpan> playing{span(10, 20), span(2, 5)};
    struct Step {
        double position;
        QSet<QUuid> active;
    };
    const Step steps[] = {
        {0, {early.id}},
        {6.99, {}},
        {7, {exact.id, rough.id}},
        {19.99, {exact.id, rough.id}},
        {20, {}},
    };
    for (const Step& s : steps) {
        scene->updatePlayback(s.position, playing);
        EXPECT_EQ(scene->activePointIDs(), s.active) << s.position;
    }
    scene->updatePlayback(12, playing);
    EXPECT_EQ(scene->approximatePointIDs(), (QSet<QUuid>{rough.id}));
    takeChanges();
    scene->updatePlayback(13, playing); // same lit set: no redraw
    EXPECT_EQ(takeChanges(), 0);
    scene->updatePlayback(std::nullopt, playing);
    EXPECT_TRUE(scene->activePointIDs().isEmpty());
}

TEST_F(FollowTest, LessonHighlightWinsAndExactBeatsApproximate) {
    NotePoint a = point(QStringLiteral("甲"), QStringLiteral("a"));
    NotePoint b = point(QStringLiteral("乙"), QStringLiteral("b"));
    scene->update(canvasOf({card(0, 0, {a, b})}), {});
    scene->updateHighlights({{a.id}, {a.id, b.id, QUuid::createUuid()}, false});
    EXPECT_EQ(scene->activePointIDs(), (QSet<QUuid>{a.id, b.id}));
    EXPECT_EQ(scene->approximatePointIDs(), (QSet<QUuid>{b.id}));
    // Later player spans only re-apply the lesson's highlight.
    scene->updatePlayback(0, {span(0, 100)});
    EXPECT_EQ(scene->activePointIDs(), (QSet<QUuid>{a.id, b.id}));
}

TEST_F(FollowTest, FollowRevealsTheFirstExactCardInLectureOrderAfterThreeQuietSeconds) {
    NotePoint roughEarly = point(QStringLiteral("甲"), QStringLiteral("a"));
    NotePoint exactLate = point(QStringLiteral("乙"), QStringLiteral("b"));
    NotePoint exactLater = point(QStringLiteral("丙"), QStringLiteral("c"));
    NoteCard early = placed(card(0, 0, {roughEarly}), 0, 0);
    NoteCard late = placed(card(1, 100, {exactLate}), 20000, 0);
    NoteCard later = placed(card(2, 200, {exactLater}), 40000, 0);
    scene->update(canvasOf({later, late, early}), {});
    scene->fitAll(false);
    settle();

    const double panAt = clock->uptime();
    scene->pan({5, 5});
    const CanvasViewport panned = scene->viewport();
    scene->updateHighlights({{exactLate.id, exactLater.id}, {roughEarly.id}, true});
    EXPECT_EQ(scene->viewport(), panned);
    EXPECT_TRUE(scene->hasFollowTimer());
    clock->advance(2.9);
    EXPECT_EQ(scene->viewport(), panned);
    EXPECT_FALSE(scene->isAnimating());
    clock->advance(0.2); // past panAt + 3
    EXPECT_GE(clock->uptime(), panAt + 3);
    settle();
    const CanvasRect visible = scene->viewport().visibleRect(scene->size());
    EXPECT_TRUE(visible.intersects(scene->frames()[late.id]));
    EXPECT_NEAR(visible.midX(), scene->frames()[late.id].midX(), 1e-6);

    // Already partly visible: no view change.
    const CanvasViewport shown = scene->viewport();
    scene->followPlayback(clock->uptime());
    EXPECT_FALSE(scene->isAnimating());
    EXPECT_EQ(scene->viewport(), shown);

    // With no exact point left, the first card in lecture order with an approximate one is shown.
    scene->updateHighlights({{}, {roughEarly.id}, true});
    settle();
    EXPECT_NEAR(scene->viewport().visibleRect(scene->size()).midX(), scene->frames()[early.id].midX(), 1e-6);
}

TEST_F(FollowTest, GesturesHoldFollowBackAndSwitchingFollowOffStopsIt) {
    NotePoint p = point(QStringLiteral("甲"), QStringLiteral("a"));
    NoteCard far = placed(card(0, 0, {p}), 20000, 20000);
    scene->update(canvasOf({card(1), far}), {});
    scene->fitAll(false); // the far card out of view
    clock->advance(20);

    scene->beginInteraction(CanvasInteraction::pointer);
    scene->updateHighlights({{p.id}, {}, true});
    clock->advance(10);
    EXPECT_FALSE(scene->isAnimating()); // held while the pointer is down
    scene->beginInteraction(CanvasInteraction::scroll);
    scene->endInteraction(CanvasInteraction::scroll);
    EXPECT_FALSE(scene->hasFollowTimer()); // the pointer is still down
    EXPECT_EQ(scene->follow().resumeAt, clock->uptime() + 3);
    scene->endInteraction(CanvasInteraction::pointer);
    EXPECT_TRUE(scene->hasFollowTimer());
    clock->advance(3.05);
    EXPECT_TRUE(scene->isAnimating());
    scene->updateHighlights({{p.id}, {}, false});
    EXPECT_FALSE(scene->isAnimating());
    EXPECT_FALSE(scene->hasFollowTimer());
}

TEST_F(FollowTest, NewCardsWaitTenSecondsAfterTheLastPan) {
    std::vector<NoteCard> cards{card(0)};
    scene->update(canvasOf(cards), {});
    scene->pan({1, 1});
    const double panAt = clock->uptime();
    cards.push_back(placed(card(1), 30000, 30000));
    scene->update(canvasOf(cards), {});
    EXPECT_EQ(scene->pendingRevealID(), cards[1].id);
    EXPECT_TRUE(scene->hasNewCardTimer());
    clock->advance(9.9);
    EXPECT_FALSE(scene->isAnimating());
    clock->advance(0.2);
    EXPECT_GE(clock->uptime(), panAt + 10);
    EXPECT_FALSE(scene->pendingRevealID());
    settle();
    EXPECT_TRUE(scene->viewport().visibleRect(scene->size()).intersects(scene->frames()[cards[1].id]));

    // A card arriving while the pointer is down is revealed at the release (the hold-off is over).
    scene->beginInteraction(CanvasInteraction::pointer);
    cards.push_back(placed(card(2), -30000, -30000));
    scene->update(canvasOf(cards), {});
    clock->advance(30);
    EXPECT_EQ(scene->pendingRevealID(), cards[2].id);
    scene->endInteraction(CanvasInteraction::pointer);
    EXPECT_FALSE(scene->pendingRevealID());
    EXPECT_TRUE(scene->isAnimating());
}

TEST_F(FollowTest, CancelClearsHighlightsPendingRevealAndTimers) {
    NotePoint p = point(QStringLiteral("甲"), QStringLiteral("a"));
    std::vector<NoteCard> cards{card(0, 0, {p})};
    scene->update(canvasOf(cards), {});
    scene->pan({1, 1});
    cards.push_back(card(1));
    scene->update(canvasOf(cards), {});
    scene->updateHighlights({{p.id}, {}, true});
    scene->beginInteraction(CanvasInteraction::magnify);
    scene->cancelInteractions();
    EXPECT_TRUE(scene->interactions().isEmpty());
    EXPECT_TRUE(scene->activePointIDs().isEmpty());
    EXPECT_FALSE(scene->pendingRevealID());
    EXPECT_FALSE(scene->hasFollowTimer());
    EXPECT_FALSE(scene->hasNewCardTimer());
    EXPECT_EQ(scene->newCardFollow().resumeAt, 0);
    // Without the lesson highlight the player's spans count again.
    scene->updatePlayback(0, {});
    EXPECT_TRUE(scene->activePointIDs().isEmpty());
}

// A raw card of lecture sentences, as a live lesson makes one: tall, one point per sentence.
NoteCard lectureCard(int order, double startSec, int sentences) {
    std::vector<NotePoint> points;
    for (int i = 0; i < sentences; ++i)
        points.push_back(point(QStringLiteral("这个过程发生在叶绿体里，叶绿体是每片叶子细胞中那些小小的绿色结构，第 %1 句。").arg(i),
                               QStringLiteral("The whole process takes place inside the chloroplasts, which are small green "
                                              "structures in the cells of every leaf, sentence %1.")
                                   .arg(i),
                               NoteSource::teacher, {span(startSec + 8 * i, startSec + 8 * i + 7)}));
    NoteCard c = card(order, startSec, std::move(points));
    c.isRaw = true;
    return c;
}

// Whether the student reads a card without zooming: its top and its whole width in view, its text no
// smaller than the smallest text of the subtitle strip (a card's point text is 14 points, the strip's
// smallest 13).
bool readsFromItsTop(const CanvasScene& scene, const NoteCard& card) {
    const CanvasRect frame = scene.frames()[card.id];
    const CanvasRect view = scene.viewport().visibleRect(scene.size());
    return scene.viewport().scale * 14 >= 13 - 1e-9 && view.contains(QPointF(frame.minX(), frame.minY())) &&
           view.contains(QPointF(frame.maxX(), frame.minY()));
}

TEST_F(FollowTest, WhenListeningStopsAViewTheProgramPlacedShowsTheLessonReadablyAndFollowsIt) {
    // Listening: the canvas is the strip below the subtitles, and each card is shown as it comes.
    scene->updateSize({1200, 300});
    scene->setListening(true);
    std::vector<NoteCard> cards{lectureCard(0, 0, 8)};
    scene->update(canvasOf(cards), {});
    scene->updatePending(std::make_pair(3, 64.0));
    settle();

    // Paused: the canvas grows as the subtitles make way. The lesson does not read whole at either size:
    // its card of lecture sentences shows at a readable size from its top.
    scene->setListening(false);
    EXPECT_TRUE(scene->showingAll());
    EXPECT_LT(CanvasViewport::fitting(scene->contentBounds(), {1200, 300}).scale, CanvasViewport::readableScale);
    EXPECT_TRUE(readsFromItsTop(*scene, cards.back())) << scene->viewport().scale;
    scene->updateSize({1200, 700});
    EXPECT_TRUE(readsFromItsTop(*scene, cards.back())) << scene->viewport().scale;
    // The last sentences become a card and the placeholder goes: that newest card, at once, no reveal.
    cards.push_back(lectureCard(1, 64, 3));
    scene->update(canvasOf(cards), {});
    scene->updatePending(std::nullopt);
    EXPECT_FALSE(scene->pendingRevealID());
    EXPECT_FALSE(scene->isAnimating());
    EXPECT_TRUE(readsFromItsTop(*scene, cards.back())) << scene->viewport().scale;
    const auto showsWhole = [&](const CanvasRect& r) {
        const CanvasRect view = scene->viewport().visibleRect(scene->size()).grownBy(1);
        return view.contains(QPointF(r.minX(), r.minY())) && view.contains(QPointF(r.maxX(), r.maxY()));
    };
    // A view large enough to read the whole lesson shows it whole.
    scene->updateSize({2400, 1700});
    EXPECT_EQ(scene->viewport(), CanvasViewport::fitting(scene->contentBounds(), {2400, 1700}));
    EXPECT_TRUE(showsWhole(scene->contentBounds()));
    EXPECT_GE(scene->viewport().scale, CanvasViewport::readableScale);
    scene->updateSize({1200, 700});
    // Once the student works on the canvas (a press on a card), a card that changes leaves the view.
    scene->beginInteraction(CanvasInteraction::pointer);
    scene->endInteraction(CanvasInteraction::pointer);
    const CanvasViewport touched = scene->viewport();
    cards[1].points.pop_back();
    scene->update(canvasOf(cards), {});
    EXPECT_EQ(scene->viewport(), touched);

    // Listening again: a new card is revealed as before, not fitted.
    scene->setListening(true);
    EXPECT_FALSE(scene->showingAll());
    cards.push_back(placed(lectureCard(2, 100, 2), 30000, 30000));
    scene->update(canvasOf(cards), {});
    settle();
    EXPECT_TRUE(scene->viewport().visibleRect(scene->size()).intersects(scene->frames()[cards[2].id]));
    EXPECT_FALSE(showsWhole(scene->contentBounds()));
}

TEST_F(FollowTest, ALessonsFirstCardMadeWhenListeningStopsIsShownReadablyAtTheSizeTheCanvasTakes) {
    scene->updateSize({1200, 300});
    scene->setListening(true);
    scene->updatePending(std::make_pair(6, 0.0));
    // A pause makes the first card of the sentences heard so far, as the canvas grows.
    scene->setListening(false);
    scene->update(canvasOf({lectureCard(0, 0, 6)}), {});
    scene->updatePending(std::nullopt);
    scene->updateSize({1200, 700});
    EXPECT_FALSE(scene->isAnimating());
    EXPECT_TRUE(readsFromItsTop(*scene, scene->cards().back())) << scene->viewport().scale;
}

// The view an opened lesson settles on, where the lesson does not read whole: the newest card at a
// readable size and the card before it not cut at the canvas's edge wherever the canvas is wide enough
// for both at a readable size; no other card is cut in their stead. Centring the newest alone cut the
// one before (30 of 360 points in the canvas of a window of 1100×720) with as much room empty beside it.
TEST_F(FollowTest, AnOpenedLessonShowsTheCardBeforeTheNewestWhereBothFit) {
    struct Case {
        const char* what;
        QSizeF view;
        int cards;     // placed in rows of four
        int sentences; // of each card
        bool bothFit;
        bool rightToLeft = false; // placed by hand, each card left of the one before
    };
    const Case cases[] = {
        {"the canvas of a window of 1440×900 at 150 %", {956, 459}, 4, 1, true},
        {"the canvas of a window of 1100×720", {1100, 583}, 4, 1, true},
        {"a window of 1100×720, three cards", {1100, 583}, 3, 1, true},
        {"room for both only below scale 1", {786, 583}, 4, 1, true},
        {"cards taller than the canvas", {1100, 583}, 4, 8, true},
        {"no room for both", {700, 583}, 4, 1, false},
        {"the newest first in its row, the one before at the far end of the row above", {1100, 583}, 5, 1, false},
        {"the card before right of the newest", {1100, 583}, 4, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto opened = makeScene();
        opened->updateSize(c.view);
        std::vector<NoteCard> cards;
        for (int i = 0; i < c.cards; ++i) {
            cards.push_back(lectureCard(i, 60.0 * i, c.sentences));
            if (c.rightToLeft) cards.back() = placed(cards.back(), 400.0 * (c.cards - i), 0);
        }
        opened->update(canvasOf(cards), {});
        const CanvasViewport v = opened->viewport();
        ASSERT_EQ(v, opened->settledView());
        ASSERT_LT(CanvasViewport::fitting(opened->contentBounds(), c.view).scale, CanvasViewport::readableScale) << "the lesson reads whole";
        // How much of a card lies past the canvas's left or right edge, in points, when some of it shows.
        const auto cut = [&](const NoteCard& card) {
            const CanvasRect r = v.toView(opened->frames()[card.id]);
            if (r.maxX() <= 0 || r.minX() >= c.view.width() || r.maxY() <= 0 || r.minY() >= c.view.height()) return 0.0;
            return std::max(0.0, -r.minX()) + std::max(0.0, r.maxX() - c.view.width());
        };
        EXPECT_GE(v.scale, CanvasViewport::readableScale);
        const CanvasRect newest = v.toView(opened->frames()[cards.back().id]);
        EXPECT_EQ(cut(cards.back()), 0);
        EXPECT_GE(newest.minY(), 0) << "the newest card's top is cut";
        if (newest.height <= c.view.height() - 120) EXPECT_LE(newest.maxY(), c.view.height()) << "the newest card is cut";
        if (!c.bothFit) continue;
        EXPECT_EQ(cut(cards[cards.size() - 2]), 0) << "the card before the newest is cut";
        EXPECT_GE(v.toView(opened->frames()[cards[cards.size() - 2].id]).minY(), 0) << "the top of the card before is cut";
        for (const NoteCard& card : cards) EXPECT_EQ(cut(card), 0) << card.titleEn.toStdString() << " is cut";
    }
}

TEST_F(FollowTest, WhenListeningStopsAViewTheStudentPlacedStays) {
    const std::vector<std::pair<std::string, std::function<void(CanvasScene&)>>> hands = {
        {"zoomed", [](CanvasScene& s) { s.zoom(1.5, {300, 100}); }},
        {"panned", [](CanvasScene& s) { s.pan({-120, 40}); }},
        {"revealed a card", [](CanvasScene& s) { s.reveal(s.frames().begin().value()); }},
    };
    for (const auto& [what, hand] : hands) {
        SCOPED_TRACE(what);
        scene = makeScene();
        scene->updateSize({1200, 300});
        scene->setListening(true);
        scene->update(canvasOf({lectureCard(0, 0, 8)}), {});
        settle();
        hand(*scene);
        settle();
        const CanvasViewport placed = scene->viewport();
        scene->setListening(false);
        EXPECT_FALSE(scene->showingAll());
        EXPECT_EQ(scene->viewport(), placed);
        scene->updateSize({1200, 700});
        EXPECT_EQ(scene->viewport(), placed);
    }
}

} // namespace
} // namespace pelmor
