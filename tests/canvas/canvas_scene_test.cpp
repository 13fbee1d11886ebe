// The scene's state and change notification, and how a lesson update brings cards, deck and marks in.
#include "scene_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace pelmor {
namespace {

using namespace test;

TEST_F(SceneTest, NewSceneStartsAtScaleOneWithTheStoredInkAndWidth) {
    EXPECT_EQ(scene->viewport(), CanvasViewport());
    EXPECT_EQ(scene->viewport().offset, QPointF(48, 48));
    EXPECT_TRUE(scene->needsInitialFit());
    EXPECT_TRUE(scene->showLectureChain());
    EXPECT_EQ(scene->continuousPlayHint(), QStringLiteral("这节课没保存原声"));
    EXPECT_EQ(scene->inkColor(), BoardColor::yellow);
    EXPECT_EQ(scene->strokeWidth(), CanvasStrokeWidth::medium);

    scene->setInkColor(BoardColor::blue);
    scene->setStrokeWidth(CanvasStrokeWidth::thick);
    EXPECT_EQ(settings->string(QStringLiteral("canvasInkColor")), QStringLiteral("blue"));
    EXPECT_EQ(settings->string(QStringLiteral("canvasStrokeWidth")), QStringLiteral("thick"));
    auto second = makeScene();
    EXPECT_EQ(second->inkColor(), BoardColor::blue);
    EXPECT_EQ(second->strokeWidth(), CanvasStrokeWidth::thick);

    // Names that are no colour or width read as the defaults.
    settings->setValue(QStringLiteral("canvasInkColor"), QStringLiteral("Blue"));
    settings->setValue(QStringLiteral("canvasStrokeWidth"), QStringLiteral("huge"));
    auto third = makeScene();
    EXPECT_EQ(third->inkColor(), BoardColor::yellow);
    EXPECT_EQ(third->strokeWidth(), CanvasStrokeWidth::medium);
}

// A lesson's cards are typeset ahead over turns, a card of many points over several of them, each turn
// going on where the last one stopped; a card changed in the list meanwhile is still shown as it now is
// once the scene takes the lesson in, and every card has its drawing.
TEST_F(SceneTest, CardsAreTypesetAheadOverTurnsEvenWithinOneCard) {
    NoteCard big = card(1, 10);
    for (int i = 0; i < 40; ++i)
        big.points.push_back(point(QStringLiteral("第 %1 点").arg(i), QStringLiteral("Point %1 of a long card.").arg(i)));
    std::vector<NoteCard> cards = {card(0, 0, {point(QStringLiteral("甲"), QStringLiteral("a"))}), big, card(2, 20), card(3, 30)};
    const LessonBoard board;
    int turns = 1;
    while (!scene->prepareDrawings(cards, {}, board, {0.2, std::numeric_limits<int>::max()})) {
        if (++turns == 3) cards[0].titleEn = QStringLiteral("Changed after it was typeset");
        ASSERT_LT(turns, 100000);
    }
    EXPECT_GE(turns, 3);

    scene->update(canvasOf(cards), {});
    for (const NoteCard& c : cards) {
        ASSERT_TRUE(scene->drawings().contains(c.id));
        EXPECT_EQ(scene->drawings().value(c.id)->card, c);
    }
    EXPECT_EQ(scene->drawings().value(big.id)->height, CanvasCardDrawing(big, {}, {}, {}, {}).height);
}

// A scene on its way out lets go of its drawings a step a call: a card of thousands of points is taken
// apart over many calls, and its drawing is freed only at the last of them.
TEST_F(SceneTest, ADrawingOfThousandsOfPointsIsLetGoOfOverManyCalls) {
    NoteCard big = card(1, 10);
    for (int i = 0; i < 3000; ++i)
        big.points.push_back(point(QStringLiteral("第 %1 点").arg(i), QStringLiteral("Point %1 of a raw card.").arg(i)));
    const std::vector<NoteCard> cards = {card(0, 0, {point(QStringLiteral("甲"), QStringLiteral("a"))}), big};
    scene->update(canvasOf(cards), {});
    ASSERT_EQ(scene->drawings().size(), 2u);
    std::weak_ptr<const CanvasCardDrawing> drawing = scene->drawings().value(big.id);
    ASSERT_GT(drawing.lock()->texts.size(), 3000u);

    // With no time to spend, each call takes one step only; yet every call goes on where the last one stopped.
    const CanvasScene::TypesetBudget none{0, std::numeric_limits<int>::max()};
    int calls = 1;
    while (!scene->releaseDrawings(none)) {
        if (scene->drawings().isEmpty() && calls > 2) EXPECT_FALSE(drawing.expired()) << "call " << calls;
        ASSERT_LT(++calls, 100000);
    }
    EXPECT_TRUE(scene->drawings().isEmpty());
    EXPECT_TRUE(drawing.expired());
    EXPECT_GT(calls, 6) << "the big drawing was freed in one piece";
    EXPECT_TRUE(scene->releaseDrawings(none));
}

// A card changed only in what its drawing does not show (where it sits, its page, when it was made or
// edited) keeps its drawing, which then holds the card as it is; a change to anything shown lays it out
// again. Each case starts from the card as first taken in.
TEST_F(SceneTest, ACardChangedOnlyInWhatItsDrawingDoesNotShowKeepsItsDrawing) {
    const NoteCard first = card(0, 30, {point(QStringLiteral("甲"), QStringLiteral("a")), point(QStringLiteral("乙"), QStringLiteral("b"))});
    const QUuid page = newUuid();
    struct Case {
        const char* what;
        std::function<void(NoteCard&)> change;
        bool keeps;
    };
    const std::vector<Case> cases = {
        {"moved", [](NoteCard& c) { c.x = 400; c.y = -20; }, true},
        {"linked to a page", [&](NoteCard& c) { c.deckPageID = page; }, true},
        {"made at another time", [](NoteCard& c) { c.createdAt = c.createdAt.addSecs(5); }, true},
        {"marked as edited", [](NoteCard& c) { c.userEdited = true; c.editedAt = baseTime().addSecs(90); }, true},
        {"another start", [](NoteCard& c) { c.startSec = 31; }, false},
        {"another end", [](NoteCard& c) { c.endSec = 200; }, false},
        {"raw", [](NoteCard& c) { c.isRaw = true; }, false},
        {"another Chinese title", [](NoteCard& c) { c.titleZh = QStringLiteral("新标题"); }, false},
        {"another English title", [](NoteCard& c) { c.titleEn = QStringLiteral("New title"); }, false},
        {"a point's text", [](NoteCard& c) { c.points[1].en = QStringLiteral("changed"); }, false},
        {"a point more", [](NoteCard& c) { c.points.push_back(point(QStringLiteral("丙"), QStringLiteral("c"))); }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        scene = makeScene();
        scene->update(canvasOf({first}), {});
        const CanvasScene::DrawingPtr before = scene->drawings().value(first.id);
        NoteCard changed = first;
        k.change(changed);
        scene->update(canvasOf({changed}), {});
        const CanvasScene::DrawingPtr after = scene->drawings().value(first.id);
        EXPECT_EQ(after == before, k.keeps);
        EXPECT_EQ(after->card, changed);
        EXPECT_EQ(after->height, CanvasCardDrawing(changed, {}, {}, {}, {}).height);
    }
}

// A card taken away (deleted, the lesson's only card too) and brought back unchanged (undone) takes its
// drawing back instead of being laid out again, also when it comes back through the drawings typeset
// ahead; one brought back changed, under another style or with a mark that reaches it is laid out again.
TEST_F(SceneTest, ACardTakenAwayAndBroughtBackUnchangedTakesItsDrawingBack) {
    NoteCard big = card(1, 10);
    big.isRaw = true;
    for (int i = 0; i < 50; ++i)
        big.points.push_back(point(QStringLiteral("第 %1 句").arg(i), QStringLiteral("Sentence %1.").arg(i),
                                   NoteSource::teacher, {span(10.0 + i, 11.0 + i)}));
    const NoteCard other = card(2, 500);
    struct Case {
        const char* what;
        std::vector<NoteCard> left; // the cards the deletion leaves
        std::function<void(NoteCard&, LessonBoard&, std::vector<LessonMark>&)> meanwhile;
        bool typesetAhead;
        bool takesItBack;
    };
    const auto none = [](NoteCard&, LessonBoard&, std::vector<LessonMark>&) {};
    const std::vector<Case> cases = {
        {"beside another card", {other}, none, false, true},
        {"the only card", {}, none, false, true},
        {"typeset ahead", {other}, none, true, true},
        {"the only card, typeset ahead", {}, none, true, true},
        {"moved back", {other}, [](NoteCard& c, LessonBoard&, std::vector<LessonMark>&) { c.x = 90; }, true, true},
        {"a mark elsewhere", {other},
         [](NoteCard&, LessonBoard&, std::vector<LessonMark>& m) {
             m.push_back(LessonMark::make(LessonMark::Kind::confused, 5000, 10, baseTime()));
         },
         true, true},
        {"a point changed", {other}, [](NoteCard& c, LessonBoard&, std::vector<LessonMark>&) { c.points[3].zh = QStringLiteral("改"); }, true, false},
        {"a style given", {other},
         [](NoteCard& c, LessonBoard& b, std::vector<LessonMark>&) {
             b.styles[StyleTarget::point(c.points[2].id)] = BoardStyle{BoardColor::red, {}, {}};
         },
         false, false},
        {"a mark reaching it", {other},
         [](NoteCard&, LessonBoard&, std::vector<LessonMark>& m) {
             m.push_back(LessonMark::make(LessonMark::Kind::confused, 25, 3, baseTime()));
         },
         true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        scene = makeScene();
        std::vector<NoteCard> all = k.left;
        all.insert(all.begin(), big);
        scene->update(canvasOf(all), {});
        const CanvasScene::DrawingPtr shown = scene->drawings().value(big.id);
        scene->update(canvasOf(k.left), {});
        ASSERT_FALSE(scene->drawings().contains(big.id));

        NoteCard back = big;
        LessonBoard board;
        std::vector<LessonMark> marks;
        k.meanwhile(back, board, marks);
        scene->updateBoard(board);
        all[0] = back;
        if (k.typesetAhead)
            while (!scene->prepareDrawings(all, marks, board, {0.2, std::numeric_limits<int>::max()})) {}
        scene->update(canvasOf(all), marks);
        const CanvasScene::DrawingPtr now = scene->drawings().value(big.id);
        ASSERT_TRUE(now);
        EXPECT_EQ(now == shown, k.takesItBack);
        EXPECT_EQ(now->card, back);
        EXPECT_EQ(now->height, CanvasCardDrawing(back, marks, {}, {}, {}).height);
    }
}

// A style or a highlight given to a point of a card of many points is typeset ahead over turns like any
// change of the card: the board's update then takes the drawing made ahead and typesets nothing itself,
// where it laid the whole card out in one turn.
TEST_F(SceneTest, ACardRestyledIsTypesetAheadAndTheBoardsUpdateTypesetsNothing) {
    NoteCard big = card(1, 10);
    for (int i = 0; i < 700; ++i)
        big.points.push_back(point(QStringLiteral("第 %1 点").arg(i), QStringLiteral("Point %1 of a raw card.").arg(i)));
    const NoteCard small = card(2, 100, {point(QStringLiteral("甲"), QStringLiteral("a"))});
    const std::vector<NoteCard> cards = {big, small};
    scene->update(canvasOf(cards), {});

    struct Case {
        const char* what;
        std::function<void(LessonBoard&)> give;
    };
    const std::vector<Case> cases = {
        {"a point's colour", [&](LessonBoard& b) { b.styles[StyleTarget::point(big.points[350].id)] = BoardStyle{BoardColor::red, {}, {}}; }},
        {"the card's background", [&](LessonBoard& b) { b.styles[StyleTarget::card(big.id)] = BoardStyle{{}, BoardColor::yellow, {}}; }},
        {"a highlight", [&](LessonBoard& b) {
             const NotePoint& p = big.points[12];
             b.textAnnotations.push_back({QUuid::createUuid(), BoardTextAnchor{big.id, p.id, BoardTextAnchor::Field::en, 0, 5, p.en},
                                          BoardStyle{{}, {}, BoardColor::green}, 14, baseTime()});
         }},
    };
    LessonBoard board;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        k.give(board);
        const CanvasScene::DrawingPtr smallBefore = scene->drawings().value(small.id);
        int turns = 1;
        while (!scene->prepareDrawings(cards, {}, board, {1, std::numeric_limits<int>::max()})) ASSERT_LT(++turns, 100000);
        EXPECT_GT(turns, 1) << "the card was not typeset ahead";
        const auto typesetBefore = CanvasTypeset::typesetCount();
        scene->updateBoard(board);
        EXPECT_EQ(CanvasTypeset::typesetCount(), typesetBefore) << "the board's update typeset the card";
        const CanvasScene::DrawingPtr now = scene->drawings().value(big.id);
        const CanvasCardDrawing whole(big, {}, now->style, now->pointStyles, board.textAnnotations);
        EXPECT_EQ(now->height, whole.height);
        EXPECT_EQ(now->styleBackgrounds, whole.styleBackgrounds);
        EXPECT_EQ(now->annotations, whole.annotations);
        EXPECT_EQ(scene->drawings().value(small.id), smallBefore) << "a card the board leaves alone was laid out again";
    }
    EXPECT_EQ(scene->drawings().value(big.id)->pointStyles.size(), 1);
    EXPECT_EQ(scene->drawings().value(big.id)->annotations.size(), 1u);
}

// What the scene no longer shows goes: the drawings of a lesson replaced by another, and a drawing kept
// for an undo once another deletion comes. A drawing of thousands of texts is taken apart over the turns
// that follow, never freed whole in the update that lets it go.
TEST_F(SceneTest, DrawingsTakenAwayAreLetGoOfAndABigOneOverTurns) {
    NoteCard big = card(1, 10);
    for (int i = 0; i < 3000; ++i)
        big.points.push_back(point(QStringLiteral("第 %1 点").arg(i), QStringLiteral("Point %1 of a raw card.").arg(i)));
    const NoteCard a = card(2, 100), b = card(3, 200);
    scene->update(canvasOf({big, a, b}), {});
    std::weak_ptr<const CanvasCardDrawing> bigDrawing = scene->drawings().value(big.id);
    std::weak_ptr<const CanvasCardDrawing> aDrawing = scene->drawings().value(a.id);
    scene->update(canvasOf({a, b}), {});
    EXPECT_FALSE(bigDrawing.expired()) << "kept for an undo";

    // Another deletion: the big drawing is let go of, taken apart a slice a turn.
    scene->update(canvasOf({b}), {});
    ASSERT_FALSE(bigDrawing.expired()) << "freed whole in the update";
    int turns = 0;
    while (!bigDrawing.expired() && turns < 10000) {
        clock->advance(0.001);
        ++turns;
    }
    EXPECT_TRUE(bigDrawing.expired());
    EXPECT_GE(turns, 1);
    EXPECT_FALSE(aDrawing.expired()) << "kept for an undo";

    // Another lesson in place of this one: nothing of this one is kept.
    scene->update(canvasOf({card(4, 0)}), {});
    clock->advance(0.001);
    EXPECT_TRUE(aDrawing.expired());
}

TEST_F(SceneTest, OnChangeFieldsNotifyOnlyOnChangeAndLayoutModeAlwaysResets) {
    scene->setTool(CanvasTool::select);
    EXPECT_EQ(takeChanges(), 0);
    scene->setTool(CanvasTool::arrow);
    EXPECT_EQ(takeChanges(), 1);
    scene->setShowLectureChain(true);
    scene->setHasRecording(false);
    scene->setHoveredPointID(std::nullopt);
    EXPECT_EQ(takeChanges(), 0);
    scene->setSnapTarget(std::nullopt); // an "always" field
    EXPECT_EQ(takeChanges(), 1);

    NoteCard c = card(0);
    scene->update(canvasOf({c}), {});
    scene->select(BoardRef{BoardRef::Kind::card, c.id}, false);
    scene->setSelectedShapeIDs({QUuid::createUuid()});
    takeChanges();
    scene->setLayoutMode(false); // unchanged, yet it notifies and resets
    EXPECT_GE(takeChanges(), 1);
    EXPECT_EQ(scene->tool(), CanvasTool::select);
    EXPECT_TRUE(scene->selection().isEmpty());
    EXPECT_TRUE(scene->selectedShapeIDs().isEmpty());
}

TEST_F(SceneTest, SelectionTogglesWhenExtendingAndClearsPageAndGroup) {
    NoteCard a = card(0), b = card(1);
    scene->update(canvasOf({a, b}), {});
    const BoardRef ra{BoardRef::Kind::card, a.id}, rb{BoardRef::Kind::card, b.id};
    scene->select(ra, false);
    scene->select(rb, true);
    EXPECT_EQ(scene->selection(), (QSet<BoardRef>{ra, rb}));
    scene->select(ra, true);
    EXPECT_EQ(scene->selection(), (QSet<BoardRef>{rb}));
    scene->setSelectedGroupID(QUuid::createUuid());
    scene->select(std::nullopt, true); // keeps the cards, drops the group
    EXPECT_EQ(scene->selection(), (QSet<BoardRef>{rb}));
    EXPECT_FALSE(scene->selectedGroupID());
    scene->select(std::nullopt, false);
    EXPECT_TRUE(scene->selection().isEmpty());
}

TEST_F(SceneTest, RepeatedUpdatesAreFreeAndTitleChangesAreIgnored) {
    LessonCanvas canvas = canvasOf({card(0), card(1)});
    scene->update(canvas, {});
    EXPECT_EQ(takeChanges(), 1);
    scene->update(canvas, {});
    canvas.lessonTitle = QStringLiteral("另一个标题");
    scene->update(canvas, {});
    EXPECT_EQ(takeChanges(), 0);
}

TEST_F(SceneTest, AutomaticPlacementUsesMeasuredWholeHeights) {
    // Cards of different lengths, created out of array order.
    std::vector<NoteCard> cards;
    for (int i = 0; i < 6; ++i) {
        std::vector<NotePoint> points;
        for (int p = 0; p < i; ++p)
            points.push_back(point(QStringLiteral("第%1点的中文说明，足够长以便换行换行换行换行换行").arg(p),
                                   QStringLiteral("English line %1 that is long enough to wrap across the row").arg(p)));
        cards.push_back(card(5 - i, i * 60.0, points));
    }
    scene->update(canvasOf(cards), {});
    // Creation order is the reverse of the array.
    std::vector<const NoteCard*> created;
    for (auto it = cards.rbegin(); it != cards.rend(); ++it) created.push_back(&*it);
    double rowY = 0;
    for (size_t start = 0; start < created.size(); start += 4) {
        double tallest = 0;
        for (size_t k = start; k < std::min(created.size(), start + 4); ++k) {
            const NoteCard& c = *created[k];
            const double h = scene->drawings()[c.id]->height;
            EXPECT_EQ(h, std::floor(h));
            EXPECT_GE(h, 156);
            EXPECT_EQ(scene->frames()[c.id], CanvasRect(double(k - start) * 400, rowY, 360, h));
            tallest = std::max(tallest, h);
        }
        rowY += tallest + 40;
    }
    // Longer cards are taller.
    EXPECT_GT(scene->drawings()[cards[5].id]->height, scene->drawings()[cards[1].id]->height);
}

TEST_F(SceneTest, AddingACardRebuildsOnlyItsDrawingAndQueuesItForReveal) {
    std::vector<NoteCard> cards{card(0), card(1)};
    scene->updateSize({1200, 800});
    scene->update(canvasOf(cards), {});
    const auto first = scene->drawings()[cards[0].id];
    const CanvasViewport fitted = scene->viewport();
    EXPECT_FALSE(scene->needsInitialFit());

    scene->pan({10, 0}); // the user is looking around: the new card waits
    const CanvasViewport panned = scene->viewport();
    cards.push_back(card(2, 500));
    cards.push_back(card(3, 10)); // later in the list, earlier in the lecture
    scene->update(canvasOf(cards), {});
    EXPECT_EQ(scene->drawings()[cards[0].id], first);
    EXPECT_EQ(scene->drawings().size(), 4);
    EXPECT_EQ(scene->pendingRevealID(), cards[3].id);
    EXPECT_EQ(scene->viewport(), panned);
    EXPECT_NE(scene->viewport(), fitted);
    EXPECT_EQ(scene->lectureOrder(), (std::vector<QUuid>{cards[0].id, cards[1].id, cards[3].id, cards[2].id}));

    // Changing only a mark reveals nothing and keeps the lecture order.
    LessonMark mark = LessonMark::make(LessonMark::Kind::confused, 30, 30, baseTime());
    scene->update(canvasOf(cards), {mark});
    EXPECT_EQ(scene->pendingRevealID(), cards[3].id);
    EXPECT_EQ(scene->lectureOrder(), (std::vector<QUuid>{cards[0].id, cards[1].id, cards[3].id, cards[2].id}));
}

TEST_F(SceneTest, AMarkRestylesOnlyTheCardsWhoseSpansItReaches) {
    std::vector<NoteCard> cards;
    for (int i = 0; i < 4; ++i)
        cards.push_back(card(i, 100.0 * i, {point(QStringLiteral("中文 %1").arg(i), QStringLiteral("english %1").arg(i),
                                                  NoteSource::teacher, {span(100.0 * i, 100.0 * i + 20)})}));
    scene->updateSize({1600, 1000});
    scene->update(canvasOf(cards), {});
    auto drawingsNow = [&] {
        std::vector<CanvasScene::DrawingPtr> out;
        for (const NoteCard& c : cards) out.push_back(scene->drawings()[c.id]);
        return out;
    };
    auto rebuilt = [&](const std::vector<CanvasScene::DrawingPtr>& before) {
        std::vector<int> out;
        const auto after = drawingsNow();
        for (size_t i = 0; i < before.size(); ++i)
            if (after[i] != before[i]) out.push_back(int(i));
        return out;
    };
    auto badgeOf = [&](int i) {
        QString all;
        for (const auto& run : scene->drawings()[cards[size_t(i)].id]->texts) all += run.text;
        return all;
    };

    // A mark at 215 s reaching back 10 s meets only card 2's span (200–220 s).
    auto before = drawingsNow();
    LessonMark confused = LessonMark::make(LessonMark::Kind::confused, 215, 10, baseTime());
    scene->update(canvasOf(cards), {confused});
    EXPECT_EQ(rebuilt(before), std::vector<int>{2});
    EXPECT_TRUE(badgeOf(2).contains(QStringLiteral("没听懂")));
    EXPECT_FALSE(badgeOf(1).contains(QStringLiteral("没听懂")));

    // Moving the mark restyles the card it left and the one it reaches; deleting it, the one it was on.
    before = drawingsNow();
    LessonMark moved = confused;
    moved.atSec = 310;
    scene->update(canvasOf(cards), {moved});
    EXPECT_EQ(rebuilt(before), (std::vector<int>{2, 3}));
    EXPECT_FALSE(badgeOf(2).contains(QStringLiteral("没听懂")));
    before = drawingsNow();
    LessonMark deleted = moved;
    deleted.deleted = true;
    scene->update(canvasOf(cards), {moved, deleted}); // the last record of an id counts
    EXPECT_EQ(rebuilt(before), std::vector<int>{3});
    EXPECT_FALSE(badgeOf(3).contains(QStringLiteral("没听懂")));

    // A mark reaching no card's spans rebuilds nothing.
    before = drawingsNow();
    scene->update(canvasOf(cards), {moved, deleted, LessonMark::make(LessonMark::Kind::emphasis, 5000, 30, baseTime())});
    EXPECT_TRUE(rebuilt(before).empty());
}

TEST_F(SceneTest, EqualStartTimesKeepCardOrderInTheLecture) {
    NoteCard a = card(1, 30), b = card(0, 30), c = card(2, 0);
    scene->update(canvasOf({a, b, c}), {});
    EXPECT_EQ(scene->lectureOrder(), (std::vector<QUuid>{c.id, a.id, b.id}));
}

TEST_F(SceneTest, AnotherLessonIsFittedUnlessTheUserIsScrolling) {
    scene->updateSize({1200, 800});
    scene->update(canvasOf({card(0), card(1)}), {});
    scene->zoom(2, {0, 0});
    clock->advance(11);
    // A lesson sharing no id is fitted anew once the hold-off has passed.
    std::vector<NoteCard> other{card(0), card(1), card(2)};
    scene->update(canvasOf(other), {});
    EXPECT_EQ(scene->viewport(), CanvasViewport::fitting(scene->contentBounds(), {1200, 800}));
    EXPECT_FALSE(scene->pendingRevealID());

    // While a scroll runs, the last card of the next lesson waits for reveal instead.
    scene->beginInteraction(CanvasInteraction::scroll);
    const CanvasViewport before = scene->viewport();
    std::vector<NoteCard> third{card(0), card(1)};
    scene->update(canvasOf(third), {});
    EXPECT_EQ(scene->viewport(), before);
    EXPECT_EQ(scene->pendingRevealID(), third.back().id);

    // An emptied lesson is "replaced" too; nothing to fit leaves the view and keeps the fit due.
    scene->endInteraction(CanvasInteraction::scroll);
    clock->advance(20);
    scene->update(canvasOf({}), {});
    EXPECT_TRUE(scene->needsInitialFit());
    EXPECT_TRUE(scene->contentBounds().isNull());
}

TEST_F(SceneTest, UpdatesPruneSelectionsAndKeepADraggedCardUnderThePointer) {
    NoteCard a = card(0), b = card(1);
    a.points = {point(QStringLiteral("中文"), QStringLiteral("english words"))};
    LessonDeck deck = deckOf({page(0)});
    scene->update(canvasOf({a, b}, deck), {});

    scene->previewMove(a.id, {900, 900}); // selects a
    const BoardRef note{BoardRef::Kind::note, QUuid::createUuid()};
    scene->setSelection({BoardRef{BoardRef::Kind::card, b.id}, note});
    BoardTextAnchor inEnglish{a.id, a.points[0].id, BoardTextAnchor::Field::en, 0, 7, a.points[0].en};
    BoardTextAnchor inTitle{a.id, std::nullopt, BoardTextAnchor::Field::titleZh, 0, 2, a.titleZh};
    scene->setTextSelection({inEnglish, inTitle});

    // b goes away, a's English text changes, the deck is replaced.
    a.points[0].en = QStringLiteral("other words");
    scene->update(canvasOf({a}, deckOf({page(0)})), {});
    EXPECT_EQ(scene->selection(), (QSet<BoardRef>{note}));
    ASSERT_EQ(scene->textSelection().size(), 1u);
    EXPECT_EQ(scene->textSelection()[0], inTitle);
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(900, 900));
    ASSERT_TRUE(scene->movePreview());

    // Cancelling puts the card back where the layout wants it.
    scene->cancelInteractions();
    EXPECT_FALSE(scene->movePreview());
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0));

    // A dragged card the update deletes ends the preview; a removed selected page is deselected.
    scene->previewMove(a.id, {10, 10});
    scene->setSelectedPageID(scene->deck()->pages[0].id);
    scene->update(canvasOf({b}, deckOf({page(0)})), {});
    EXPECT_FALSE(scene->movePreview());
    EXPECT_FALSE(scene->selectedPageID());
}

TEST_F(SceneTest, FinishedMoveReportsTheOriginAndTheNearbyPage) {
    NoteCard a = card(0);
    DeckPage p = page(0);
    scene->update(canvasOf({a}, deckOf({p})), {});
    // The page sits at (-800, 0, 360, 500); a card dropped 80 to its right still links to it.
    scene->previewMove(a.id, {-360, 100});
    auto move = scene->finishMove(false);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->origin, QPointF(-360, 100));
    EXPECT_EQ(scene->finishedDropPageID(), p.id);
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(-360, 100));
    EXPECT_EQ(scene->nearbyPage({-360, 100, 360, 160}), p.id);    // gap 80
    EXPECT_FALSE(scene->nearbyPage({-359.5, 100, 360, 160}));     // gap 80.5
    EXPECT_FALSE(scene->finishMove(false)); // nothing dragged any more
}

TEST_F(SceneTest, NearbyPagePrefersTheCloserThenTheEarlierPage) {
    DeckPage first = page(0, 0, 0), second = page(1, 800, 0);
    scene->update(canvasOf({}, deckOf({first, second})), {});
    // Exactly between the two pages (gap 40 to each): the earlier page wins.
    EXPECT_EQ(scene->nearbyPage({400, 0, 360, 100}), first.id);
    EXPECT_EQ(scene->nearbyPage({410, 0, 360, 100}), second.id);
    EXPECT_EQ(scene->nearbyPage({100, 100, 10, 10}), first.id); // overlapping: distance 0
}

TEST_F(SceneTest, PendingSentencesShowAGhostWhereTheNextCardGoes) {
    scene->updatePending(std::pair{2, 10.0});
    scene->updatePending(std::pair{2, 12.0});
    EXPECT_EQ(takeChanges(), 1);
    ASSERT_TRUE(scene->ghost());
    EXPECT_EQ(scene->ghost()->text, QStringLiteral("正在听… 已记 2 句"));
    EXPECT_EQ(scene->ghostFrame(), CanvasRect(0, 0, 360, 156));

    std::vector<NoteCard> cards{card(0), card(1)};
    scene->update(canvasOf(cards), {});
    EXPECT_EQ(scene->ghostFrame(), CanvasRect(800, 0, 360, 156));
    EXPECT_EQ(scene->contentBounds(), scene->frames()[cards[0].id].united(*scene->ghostFrame()));

    scene->updatePending(std::pair{-3, 0.0});
    EXPECT_FALSE(scene->ghost());
    EXPECT_FALSE(scene->ghostFrame());
    scene->updatePending(std::pair{1, 0.0});
    scene->updatePending(std::nullopt);
    EXPECT_FALSE(scene->ghost());
}

} // namespace
} // namespace pelmor
