// After class, through the canvas's insight strip: the summary (whose point leads to its card), the
// todos with their deadline, the review questions and their quiz sheet, where an answer opens and
// "重新生成" asks the stand-in Claude server for new questions, which the lesson keeps.
#include "journey_fixture.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "records/ids.h"
#include "records/insight_record.h"
#include "records/lesson_store.h"
#include "session/lesson_model.h"
#include "window/insight_sheets.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;

namespace {

using Insights = JourneyTest;

// The bare folder name. The store takes it through lesson(), while openFromHistory() compares it
// as it stands with the names in the history rows, so both must come from this one constant.
const QString kInsightsLesson = QStringLiteral("2026-03-11 1100 Mechanics");

// A label with exactly this text among the visible children.
bool showsText(QWidget* root, const QString& text) {
    // Searches descendants only, so a text that root itself carries does not count. Hidden widgets
    // are passed over, which lets a wait on this function tell an opened answer from a closed one.
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisible() && l->text() == text) return true;
    // Buttons match on a part of their text, unlike labels, so a prefix or a count around the
    // wanted words does no harm.
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
        if (b->isVisible() && b->text().contains(text)) return true;
    return false;
}

} // namespace

// Stores one insight of each kind, walks through the strip, then regenerates. The stored quiz has
// one question and the server's reply has two, so the count on the strip and the log on disk both
// show whether the replacement took place.
TEST_F(Insights, SummaryTodosAndQuestionsLeadToTheQuizSheetWhichRegenerates) {
    const std::vector<Chunk> chunks = {sentence(1, "A force accelerates a mass."), sentence(6, "Read chapter three before Monday."),
                                       sentence(11, "Momentum is mass times velocity."),
                                       sentence(16, "Energy is conserved in a closed system.")};
    const NoteCard force = card(0, 0, "Force", "Force accelerates mass", {chunks[0]});
    // Lies far from Force at the origin, so centring the view on one card is not easily mistaken
    // for centring it on the other.
    const NoteCard momentum = card(2400, 1400, "Momentum", "Mass times velocity", {chunks[2], chunks[3]});
    storeLesson(lesson(kInsightsLesson), chunks, {force, momentum});
    {
        // The block closes this store before the program is launched, so the records are complete
        // on disk when the lesson is opened.
        LessonStore store(lesson(kInsightsLesson));
        InsightRecord summary = earlierInsight(InsightRecord::Kind::summary);
        // The card id is what the point leads to; the scroll check further down looks for this
        // same card.
        summary.summary = std::vector<SummaryPoint>{{QStringLiteral("动量等于质量乘速度"), QStringLiteral("Momentum"), {momentum.id}}};
        InsightRecord todos = earlierInsight(InsightRecord::Kind::todos);
        todos.todos = std::vector<TodoItem>{{newUuid(), TodoItem::Kind::reading, QStringLiteral("读第三章"),
                                             QStringLiteral("Monday"), QStringLiteral("Read chapter three"),
                                             {AudioSpan{6, 10, chunks[1].id, AudioSpan::Precision::sentence}}}};
        InsightRecord quiz = earlierInsight(InsightRecord::Kind::quiz);
        quiz.quiz = std::vector<QuizItem>{{newUuid(), QStringLiteral("What does a force do to a mass?"),
                                           QStringLiteral("It accelerates it."), QStringLiteral("A force accelerates a mass"),
                                           {AudioSpan{1, 5, chunks[0].id, AudioSpan::Precision::sentence}}}};
        for (const InsightRecord& r : {todos, summary, quiz}) store.appendLog(r, QStringLiteral("insights.jsonl"));
    }
    // The same reply answers whatever is asked and carries the three kinds at once. Its src
    // numbers count sentences from 1, so src 3 means chunks[2], which the last checks rely on.
    claude::fakeClaude().reset([](const claude::SeenRequest&) {
        return claude::textReply(QStringLiteral(
            R"({"todos":[{"kind":"reading","text":"读第三章","due":"Monday","quote":"Read chapter three before Monday.","src":2}],)"
            R"("summary":[{"en":"Force and momentum","zh":"力与动量","cardIndex":[1,2]}],)"
            R"("quiz":[{"question":"What is momentum?","answer":"Mass times velocity.","quote":"Momentum is mass times velocity.","src":3},)"
            R"({"question":"What is conserved in a closed system?","answer":"Energy.","quote":"Energy is conserved","src":4}]})"));
    });
    launch();
    model().setApiKey(QString::fromLatin1(kKey));
    openFromHistory(kInsightsLesson);
    ASSERT_TRUE(canvas());
    // Looks the button up afresh on each call, so no pointer is held across a rebuild of the
    // strip.
    const auto entry = [&](const char* name) { return visibleChild<QToolButton>(canvas(), QString::fromLatin1(name)); };
    const auto panel = [] { return shown<QWidget>(QStringLiteral("canvas-insight-panel")); };
    // Must hold before the next lines, which use the returned buttons without a null check.
    ASSERT_TRUE(waitUntil([&] { return entry("canvas-insight-summary") && entry("canvas-insight-todos") && entry("canvas-insight-quiz"); }));
    EXPECT_TRUE(waitUntil([&] { return entry("canvas-insight-todos")->text() == QStringLiteral("待办 1"); }))
        << entry("canvas-insight-todos")->text().toStdString();
    EXPECT_EQ(entry("canvas-insight-quiz")->text(), QStringLiteral("复习题 1"));

    // The summary: its point scrolls the canvas to the card it came from.
    click(entry("canvas-insight-summary"));
    ASSERT_TRUE(waitUntil([&] { return panel() != nullptr; }));
    // The object name counts from 0 and the shown text from 1: canvas-summary-0 reads "1. …".
    auto* point = visibleChild<QPushButton>(panel(), QStringLiteral("canvas-summary-0"));
    ASSERT_TRUE(point);
    EXPECT_TRUE(showsText(point, QStringLiteral("1. 动量等于质量乘速度")));
    click(point);
    EXPECT_TRUE(waitUntil([&] { return !panel(); }));
    CanvasScene& scene = canvas()->content()->scene();
    // Polled because the view may take time to get there. Only the horizontal position is checked:
    // in a scene 1000 wide the card's centre must come to lie between 400 and 600.
    EXPECT_TRUE(waitUntil([&] {
        const QPointF at = scene.viewport().toView(scene.frames().value(momentum.id).toQRectF().center());
        return std::abs(at.x() - scene.size().width() / 2) < 0.1 * scene.size().width();
    }, 10000)) << "the summary point did not lead to its card";

    // The todos: the task and its deadline.
    click(entry("canvas-insight-todos"));
    ASSERT_TRUE(waitUntil([&] { return panel() != nullptr; }));
    EXPECT_TRUE(showsText(panel(), QStringLiteral("读第三章")));
    EXPECT_TRUE(showsText(panel(), QStringLiteral("截止：Monday")));

    // The questions: "开始自测" opens the quiz sheet.
    click(entry("canvas-insight-quiz"));
    ASSERT_TRUE(waitUntil([&] { return panel() && visibleChild<QPushButton>(panel(), QStringLiteral("canvas-quiz-start")); }));
    click(visibleChild<QPushButton>(panel(), QStringLiteral("canvas-quiz-start")));
    QuizSheet* sheet = nullptr;
    // The assignment inside the condition keeps the sheet found by the successful poll.
    ASSERT_TRUE(waitUntil([&] { return (sheet = shown<QuizSheet>()); })) << "no quiz sheet";
    EXPECT_TRUE(showsText(sheet, QStringLiteral("1. What does a force do to a mass?")));
    auto* toggle = visibleChild<QToolButton>(sheet, QStringLiteral("answerToggle"));
    ASSERT_TRUE(toggle);
    click(toggle);
    EXPECT_TRUE(waitUntil([&] { return showsText(sheet, QStringLiteral("It accelerates it.")); })) << "the answer stays closed";

    // New questions from the stand-in server replace the old ones, in the sheet and in the lesson.
    click(sheet->findChild<QPushButton*>(QStringLiteral("regenerate")));
    ASSERT_TRUE(waitUntil([&] { return showsText(sheet, QStringLiteral("1. What is momentum?")); }, 20000))
        << "the regenerated questions never showed";
    EXPECT_TRUE(showsText(sheet, QStringLiteral("2. What is conserved in a closed system?")));
    EXPECT_FALSE(claude::fakeClaude().requests().empty());
    // A QPointer turns null when its object is destroyed, so the wait below asks for the sheet's
    // deletion and not merely for its hiding.
    QPointer<QuizSheet> closing(sheet);
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !closing; }));
    EXPECT_TRUE(waitUntil([&] { return entry("canvas-insight-quiz")->text() == QStringLiteral("复习题 2"); }));

    // Ends the program before the log is read, so what follows rests on the file and not on
    // anything held in memory.
    app.reset();
    LessonStore store(lesson(kInsightsLesson));
    const InsightRecord::Latest latest = InsightRecord::latest(store.loadLog<InsightRecord>(QStringLiteral("insights.jsonl")));
    // Checks the entry and its optional list first, since the next line dereferences both.
    ASSERT_TRUE(latest.count(InsightRecord::Kind::quiz) && latest.at(InsightRecord::Kind::quiz).quiz);
    const std::vector<QuizItem>& kept = *latest.at(InsightRecord::Kind::quiz).quiz;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].question, QStringLiteral("What is momentum?"));
    ASSERT_EQ(kept[0].spans.size(), 1u);
    // The reply's src 3 has become the id of the third stored sentence.
    EXPECT_EQ(kept[0].spans[0].chunkID, std::optional(chunks[2].id));
    // earlierInsight() signs its records with this name, so a different one shows that the latest
    // quiz is not the stored one.
    EXPECT_NE(latest.at(InsightRecord::Kind::quiz).by, QStringLiteral("claude-earlier-run"));
}
