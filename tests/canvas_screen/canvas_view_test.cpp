// The canvas tab over a real lesson model: what a writable, a read-only and a missing lesson offer,
// layout saves, board operations checked against the model's board, dropped text highlights told
// once, the review questions, another lesson opened while the tab lives, and a deck imported through
// the tab.
#include "lesson_open.h"
#include "open_fixture.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_insight_cards.h"
#include "canvas_screen/canvas_view.h"
#include "deck_fixtures.h"

#include <QCoreApplication>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QToolButton>

#include <limits>

using namespace pelmor;
using namespace pelmor::opentest;

namespace {

class CanvasTab : public OpenTest {
protected:
    NoteCard first = makeCard(QStringLiteral("特征值"));
    NoteCard second = makeCard(QStringLiteral("对角化"));

    void SetUp() override {
        OpenTest::SetUp();
        LessonFiles files(lesson());
        files.snapshot({first, second}, std::nullopt);
    }
    std::unique_ptr<CanvasView> makeTab() {
        auto tab = std::make_unique<CanvasView>(*model, [] { return CanvasView::Host{}; });
        tab->resize(1100, 700);
        tab->show();
        // The lesson comes in on the turns after the tab is made.
        EXPECT_TRUE(testsupport::waitUntil([&] { return tab->evaluations() > 0; }));
        return tab;
    }
    static void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    BoardTextAnnotation highlightOn(const NoteCard& card, const QString& snapshot) const {
        BoardTextAnnotation a;
        a.id = QUuid::createUuid();
        a.anchor.cardID = card.id;
        a.anchor.field = BoardTextAnchor::Field::titleZh;
        a.anchor.location = 0;
        a.anchor.length = 1;
        a.anchor.snapshot = snapshot;
        a.style.highlight = BoardColor::yellow;
        a.lineWidth = 14;
        a.createdAt = kAt;
        return a;
    }
    BoardOp annotate(const BoardTextAnnotation& a) const {
        return {newUuid(), kAt, BoardOp::Kind::annotateText, std::nullopt, BoardItem::textAnnotation(a), std::nullopt,
                std::nullopt};
    }
};

} // namespace

TEST_F(CanvasTab, AWritableLessonOffersEveryChange) {
    testsupport::openLessonAndWait(*model, lesson());
    ASSERT_FALSE(model->readOnly());
    auto tab = makeTab();
    const auto& cb = tab->content()->callbacks();
    EXPECT_TRUE(cb.onImportPDF && cb.onUndoLast && cb.onDeleteCards && cb.onBoardOp);
    EXPECT_NE(tab->content()->toolPalette(), nullptr);
    EXPECT_TRUE(tab->content()->inputs().showsInsights);
    EXPECT_EQ(tab->content()->inputs().deckFolder, lesson());
    EXPECT_EQ(tab->content()->inputs().noteAtSec, std::nullopt) << "no listening session";
    EXPECT_EQ(tab->content()->scene().cards().size(), 2u);

    // A moved card goes to canvas.json through the lesson writer, keeping its journal cursor, and to the model.
    const QString cursor = savedCursor();
    tab->content()->moveCard(first.id, QPointF(700, 40));
    settle();
    EXPECT_EQ(tab->content()->editError(), std::nullopt);
    EXPECT_EQ(model->canvas().cards[0].x, 700);
    model->awaitCanvasWrites(); // the layout's save is the lesson writer's, off this thread
    EXPECT_EQ(savedCursor(), cursor);
    const QJsonArray saved = jsonFile(lessonFile(QStringLiteral("canvas.json"))).value(QStringLiteral("cards")).toArray();
    EXPECT_EQ(saved[0].toObject().value(QStringLiteral("x")).toDouble(), 700);

    // Deleting through the tab moves the card to the trash as one board step.
    cb.onDeleteCards({second.id});
    EXPECT_EQ(model->canvas().cards.size(), 1u);
    EXPECT_TRUE(model->canUndoLast());
}

TEST_F(CanvasTab, AReadOnlyLessonCanBeViewedButNotChanged) {
    const auto holder = std::make_unique<LessonStore>(lesson());
    testsupport::openLessonAndWait(*model, lesson());
    ASSERT_TRUE(model->readOnly());
    auto tab = makeTab();
    const auto& cb = tab->content()->callbacks();
    EXPECT_FALSE(cb.onImportPDF || cb.onUndoLast || cb.onDeleteCards || cb.onBoardOp);
    EXPECT_TRUE(cb.onPlay && cb.onPlayFrom && cb.onPlayChunk) << "playback stays";
    EXPECT_EQ(tab->content()->toolPalette(), nullptr);
    ASSERT_NE(tab->content()->deckButton(), nullptr);
    EXPECT_FALSE(tab->content()->deckButton()->isVisible()) << "no import";

    const auto x = model->canvas().cards[0].x;
    tab->content()->moveCard(first.id, QPointF(700, 40));
    // Why, in the words of an edit refused (not a slide deck's import).
    EXPECT_EQ(tab->content()->editError(), QStringLiteral("这节课以只读方式打开（") + model->readOnlyReason() + QStringLiteral("），不能编辑"));
    EXPECT_EQ(model->canvas().cards[0].x, x) << "the card stays where it was";
}

TEST_F(CanvasTab, WithoutALessonNothingIsWritableAndNoInsightsShow) {
    auto tab = makeTab();
    EXPECT_FALSE(tab->writable());
    EXPECT_FALSE(tab->content()->inputs().showsInsights);
    EXPECT_EQ(tab->content()->insightCards(), nullptr);
    EXPECT_FALSE(tab->content()->callbacks().onBoardOp);
    EXPECT_TRUE(tab->content()->emptyStateShown());
}

TEST_F(CanvasTab, ABoardOperationBuiltOnAnOlderBoardIsRefusedBeforeAnythingIsWritten) {
    testsupport::openLessonAndWait(*model, lesson());
    auto tab = makeTab();
    BoardNote note;
    note.id = newUuid();
    note.text = QStringLiteral("旧");
    note.createdAt = kAt;
    const auto cb = tab->content()->callbacks();
    cb.onBoardOp({newUuid(), kAt, BoardOp::Kind::add, std::nullopt, BoardItem::note(note), std::nullopt, std::nullopt});
    ASSERT_EQ(model->board().notes.size(), 1u);
    const auto opsBefore = model->boardOps().size();

    BoardNote older = note;
    older.text = QStringLiteral("更早的文字");
    BoardNote changed = note;
    changed.text = QStringLiteral("新");
    try {
        cb.onBoardOp({newUuid(), kAt, BoardOp::Kind::update, BoardItem::note(older), BoardItem::note(changed), std::nullopt,
                      std::nullopt});
        ADD_FAILURE() << "a stale operation was applied";
    } catch (const Error& e) {
        EXPECT_EQ(e.description(), QStringLiteral("卡片已在后台更新。请取消后重新打开编辑，避免覆盖新内容。"));
    }
    EXPECT_EQ(model->boardOps().size(), opsBefore);
}

TEST_F(CanvasTab, DroppedTextHighlightsAreToldOnceEach) {
    testsupport::openLessonAndWait(*model, lesson());
    model->applyBoardOp(annotate(highlightOn(first, first.titleZh)));
    model->applyBoardOp(annotate(highlightOn(second, second.titleZh)));
    auto tab = makeTab();
    EXPECT_TRUE(tab->discardedAnnotations().isEmpty());

    // An edit that changes the text under one of them.
    NoteCard after = model->canvas().cards[0];
    after.titleZh = QStringLiteral("本征值");
    model->commitEdit(edit(model->canvas().cards[0], after));
    settle();
    EXPECT_EQ(model->status(), QStringLiteral("原文已改变，已丢弃 1 处不匹配的文字标注（Ctrl+Z 撤销编辑可恢复）"));
    EXPECT_EQ(tab->discardedAnnotations().size(), 1);

    // Told once: a later evaluation says nothing more.
    static_cast<PlaybackEntries&>(*model).setStatus(QStringLiteral("就绪"));
    tab->evaluate();
    settle();
    EXPECT_EQ(model->status(), QStringLiteral("就绪"));

    // A later edit that breaks one more reports only that one.
    NoteCard other = model->canvas().cards[1];
    other.titleZh = QStringLiteral("相似对角化");
    model->commitEdit(edit(model->canvas().cards[1], other));
    settle();
    EXPECT_EQ(model->status(), QStringLiteral("原文已改变，已丢弃 1 处不匹配的文字标注（Ctrl+Z 撤销编辑可恢复）"));
    EXPECT_EQ(tab->discardedAnnotations().size(), 2);
}

TEST_F(CanvasTab, AnotherLessonClosesTheReviewQuestions) {
    testsupport::openLessonAndWait(*model, lesson());
    auto tab = makeTab();
    tab->openQuiz();
    ASSERT_TRUE(tab->showingQuiz());
    const QString other = dir.filePath(QStringLiteral("other"));
    {
        LessonFiles files(other);
        files.snapshot({makeCard(QStringLiteral("别的课"))}, std::nullopt);
    }
    testsupport::openLessonAndWait(*model, other);
    settle();
    EXPECT_FALSE(tab->showingQuiz());
}

TEST_F(CanvasTab, ADeckImportedThroughTheTabShowsInItsHeader) {
    const QString pdf = dir.filePath(QStringLiteral("slides.pdf"));
    ASSERT_TRUE(decktest::writePdf(pdf, {{960, 540}, {960, 540}, {595, 842}}));
    testsupport::openLessonAndWait(*model, lesson());
    auto tab = makeTab();
    ASSERT_EQ(tab->content()->deckButton()->text(), QStringLiteral("导入 PDF"));
    tab->content()->importPDF(pdf);
    EXPECT_TRUE(tab->content()->importing());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !tab->content()->importing(); }, 20000));
    settle();
    ASSERT_TRUE(model->canvas().deck);
    EXPECT_EQ(tab->content()->importError(), std::nullopt);
    EXPECT_EQ(tab->content()->deckButton()->text(), QStringLiteral("讲义 3 页"));
    EXPECT_EQ(tab->content()->scene().pageFrames().size(), 3);
    EXPECT_FALSE(tab->content()->canImport()) << "one deck per lesson";
}

TEST_F(CanvasTab, TheInsightsStripShowsTheLatestRecordsAndItsQuizStartsTheAfterClassRun) {
    testsupport::openLessonAndWait(*model, lesson());
    const auto record = [](InsightRecord::Kind kind) {
        InsightRecord r;
        r.id = newUuid();
        r.kind = kind;
        r.at = kAt;
        r.by = QStringLiteral("rule");
        return r;
    };
    InsightRecord oldSummary = record(InsightRecord::Kind::summary);
    oldSummary.summary = std::vector<SummaryPoint>{{QStringLiteral("旧的"), QString(), {}}};
    InsightRecord summary = record(InsightRecord::Kind::summary);
    summary.summary = std::vector<SummaryPoint>{{QStringLiteral("特征值"), QString(), {first.id}},
                                                {QStringLiteral("对角化"), QString(), {second.id}}};
    InsightRecord todos = record(InsightRecord::Kind::todos);
    TodoItem todo;
    todo.id = newUuid();
    todo.text = QStringLiteral("练习 3–7");
    todo.spans = {AudioSpan{310, 318, std::nullopt, AudioSpan::Precision::sentence}};
    todos.todos = std::vector<TodoItem>{todo};
    InsightRecord quiz = record(InsightRecord::Kind::quiz);
    quiz.quiz = std::vector<QuizItem>(2);
    for (const InsightRecord& r : {oldSummary, summary, todos, quiz}) model->recordInsight(r);

    auto tab = makeTab();
    settle();
    const CanvasContentView::Inputs& in = tab->content()->inputs();
    ASSERT_EQ(in.summaries.size(), 2u) << "the latest summary record";
    EXPECT_EQ(in.summaries[0].zh, QStringLiteral("特征值"));
    ASSERT_EQ(in.todos.size(), 1u);
    EXPECT_EQ(in.quizCount, 2);
    CanvasInsightCards* strip = tab->content()->insightCards();
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->title(CanvasInsightCards::Entry::quiz), QStringLiteral("复习题 2"));

    // "开始自测" opens the review questions; their "重新生成" starts the after-class run.
    strip->toggle(CanvasInsightCards::Entry::quiz);
    auto* start = strip->panel()->findChild<QPushButton*>(QStringLiteral("canvas-quiz-start"));
    ASSERT_NE(start, nullptr);
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(tab->showingQuiz());
    tab->quizSheet()->regenerate();
    settle();
    EXPECT_EQ(tab->content()->inputs().insightsMessage, QStringLiteral("本节课没有原文，未生成课后洞察"));
}

TEST_F(CanvasTab, PlayerTicksThatChangeNothingShownDoNotReEvaluateTheTab) {
    auto tab = makeTab();
    settle();
    const int evaluations = tab->evaluations();
    // The player publishes ten times a second while it plays; here nothing the tab shows moves.
    for (int tick = 0; tick < 20; ++tick) {
        Q_EMIT model->playback().changed();
        settle();
    }
    EXPECT_EQ(tab->evaluations(), evaluations);
    // A change of the lesson still reaches it.
    Q_EMIT model->canvasChanged();
    settle();
    EXPECT_EQ(tab->evaluations(), evaluations + 1);
}

// A lesson of many cards is typeset over several turns of the event loop, within the tab's budget a
// turn: a card restyled meanwhile shows its new style, the whole lesson shows, and a tab closed
// meanwhile leaves nothing running.
TEST_F(CanvasTab, ALessonOfManyCardsComesInOverSeveralTurnsAndShowsWhole) {
    testsupport::openLessonAndWait(*model, lesson());
    auto tab = makeTab();
    // A budget in cards, so that the turns do not depend on the machine's speed.
    constexpr int perTurn = 100;
    tab->setTypesetBudget({std::numeric_limits<double>::infinity(), perTurn});
    const QString big = dir.filePath(QStringLiteral("big"));
    constexpr std::size_t many = 2000;
    std::vector<NoteCard> cards;
    for (std::size_t i = 0; i < many; ++i) {
        NoteCard card = makeCard(QStringLiteral("第%1张卡：特征值与特征向量的几何意义").arg(qulonglong(i)));
        card.startSec = double(i) * 30;
        cards.push_back(std::move(card));
    }
    {
        LessonFiles files(big);
        files.snapshot(cards, std::nullopt);
    }
    // Once a turn of the event loop (a posted call that posts itself again runs once per pass over the
    // posted events, as each slice does): whether the model holds the large lesson while the tab does not
    // show it yet: at least as many turns as the budget needs for the whole lesson, less the one that
    // shows it.
    int turnsBehind = 0;
    auto watching = std::make_shared<bool>(true);
    std::function<void()> watchTurn = [&, watching] {
        if (!*watching) return;
        if (model->canvas().cards.size() == many && tab->content()->scene().cards().size() != many) ++turnsBehind;
        QMetaObject::invokeMethod(QCoreApplication::instance(), watchTurn, Qt::QueuedConnection);
    };
    const auto stopWatching = qScopeGuard([&] { *watching = false; });
    watchTurn();
    testsupport::openLessonAndWait(*model, big);
    ASSERT_EQ(model->canvas().cards.size(), many);

    const QUuid restyled = cards[450].id;
    BoardStyle red;
    red.background = BoardColor::red;
    model->applyBoardOp({newUuid(), kAt, BoardOp::Kind::add, std::nullopt,
                         BoardItem::style(StyleTarget::card(restyled), red), std::nullopt, std::nullopt});

    const CanvasScene& scene = tab->content()->scene();
    QTRY_VERIFY_WITH_TIMEOUT(scene.drawings().contains(restyled) &&
                                 scene.drawings().value(restyled)->style.background == BoardColor::red,
                             60000);
    EXPECT_EQ(scene.cards().size(), many);
    EXPECT_EQ(scene.frames().size(), many);
    EXPECT_EQ(scene.drawings().size(), many);
    EXPECT_EQ(scene.drawings().value(cards[3].id)->style.background, std::nullopt);
    *watching = false;
    EXPECT_GE(turnsBehind, int(many) / perTurn - 1) << "the lesson came in in fewer turns than its budget allows";

    // A tab closed while a lesson is still coming in leaves nothing behind that runs later.
    testsupport::openLessonAndWait(*model, lesson());
    QTRY_COMPARE_WITH_TIMEOUT(tab->content()->scene().cards().size(), 2u, 60000);
    testsupport::openLessonAndWait(*model, big);
    QCoreApplication::processEvents();
    tab.reset();
    settle();
}

// A tab whose lesson has left follows the model no more, lets go of its cards within its budget a turn
// (none in the task that retires it, which is opening the next lesson) and then goes.
TEST_F(CanvasTab, ARetiredTabLetsGoOfItsCardsOverTurnsAndGoes) {
    constexpr std::size_t many = 300;
    constexpr int perTurn = 50;
    std::vector<NoteCard> cards;
    for (std::size_t i = 0; i < many; ++i) cards.push_back(makeCard(QStringLiteral("第%1张卡").arg(qulonglong(i))));
    const QString big = dir.filePath(QStringLiteral("big"));
    {
        LessonFiles files(big);
        files.snapshot(cards, std::nullopt);
    }
    testsupport::openLessonAndWait(*model, big);
    std::unique_ptr<CanvasView> made = makeTab();
    made->setTypesetBudget({std::numeric_limits<double>::infinity(), perTurn});
    const CanvasScene& scene = made->content()->scene();
    ASSERT_TRUE(testsupport::waitUntil([&] { return scene.drawings().size() == many; }));
    settle();
    const int evaluations = made->evaluations();

    QPointer<CanvasView> tab(made.release()); // it deletes itself
    tab->retire();
    EXPECT_FALSE(tab->isVisible());
    EXPECT_EQ(scene.drawings().size(), many);

    // Once a turn until it is gone, while the model opens another lesson: the drawings it still held,
    // and how often it filled its content view.
    std::vector<int> held;
    int evaluated = evaluations;
    auto watching = std::make_shared<bool>(true);
    std::function<void()> watchTurn = [&, watching] {
        if (!*watching || !tab) return;
        held.push_back(int(tab->content()->scene().drawings().size()));
        evaluated = tab->evaluations();
        QMetaObject::invokeMethod(QCoreApplication::instance(), watchTurn, Qt::QueuedConnection);
    };
    const auto stopWatching = qScopeGuard([&] { *watching = false; });
    watchTurn();
    testsupport::openLessonAndWait(*model, lesson());
    ASSERT_TRUE(testsupport::waitUntil([&] { return tab.isNull(); }));
    ASSERT_GE(held.size(), many / perTurn) << "it let go of its cards in fewer turns than its budget allows";
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_GE(held[i - 1] - held[i], 0) << "turn " << i;
        EXPECT_LE(held[i - 1] - held[i], perTurn) << "turn " << i;
    }
    EXPECT_EQ(held.back(), 0);
    EXPECT_EQ(evaluated, evaluations) << "the retired tab followed the model to the next lesson";
}
