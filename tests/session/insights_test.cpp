// The after-class insights runner against the fake Claude server, over a lesson of the test's own
// with a real store: records written once, the up-to-date shortcut, the rule-only outcome, waiting for
// organising, content that changes during the call, another lesson opened meanwhile, the one-time todo
// reminder; and the lesson model's use of it.
#include "lesson_open.h"
#include "live_fixture.h"
#include "open_fixture.h"

#include "assistant/organizer.h"
#include "session/insights_runner.h"
#include "session/lesson_names.h"

#include <QJsonArray>
#include <QPointer>

using namespace pelmor;
using namespace pelmor::livetest;
namespace claude = pelmor::testing;
using claude::FakeReply;
using claude::SeenRequest;
using testsupport::waitUntil;

namespace {

// Runs the event loop for a while (no condition to wait for: nothing may happen).
void spin(int ms) { testsupport::waitUntil([] { return false; }, ms); }

// The outcome expected when the fake answer holds empty "summary" and "quiz" lists, hence both
// counts are 0. The run must put the same text in its state's message and in the lesson's status.
const QString kOutcome = QStringLiteral("课后洞察：总结 0 条，复习题 0 道（依据不足，不补题）");

// An open lesson as the runner sees it: its records go to a real store in `folder`.
class InsightsLesson final : public InsightsRunner::Lesson {
public:
    // Stands for opening another lesson: the new store replaces the old one, the records in memory
    // go, and the generation moves on, so a run begun under the old number can be told apart.
    // Sentences, cards and key stay as they were.
    void open(const QString& folder) {
        store = std::make_unique<LessonStore>(folder);
        insightMap.clear();
        ++generation;
    }
    // No store means no open lesson. The number differs after each open, even of the same folder.
    std::optional<quint64> openGeneration() const override {
        return store ? std::optional<quint64>(generation) : std::nullopt;
    }
    bool writable() const override { return !readOnly; }
    bool sessionRunning() const override { return running; }
    // A paused session is not idle, although sessionRunning() looks at `running` alone.
    bool sessionIdle() const override { return !running && !paused; }
    bool organizing() const override { return organizingCards > 0; }
    const std::vector<Chunk>& chunks() const override { return sentences; }
    const std::vector<NoteCard>& cards() const override { return cardList; }
    const std::map<InsightRecord::Kind, InsightRecord>& insights() const override { return insightMap; }
    QString apiKey() const override { return key; }
    // Needs an open lesson, as the store is used unchecked. The log grows by a line each time
    // while the map keeps the latest record of a kind, so a second run adds lines but replaces
    // entries.
    void recordInsight(const InsightRecord& record) override {
        store->appendLog(record, lesson_names::kInsights);
        insightMap[record.kind] = record;
    }
    void showStatus(const StatusMessage& message) override { status = message.text(); }

    std::unique_ptr<LessonStore> store;
    quint64 generation = 0;
    bool readOnly = false;
    bool running = false;
    bool paused = false;
    int organizingCards = 0;
    std::vector<Chunk> sentences;
    std::vector<NoteCard> cardList;
    std::map<InsightRecord::Kind, InsightRecord> insightMap;
    QString key;
    QString status = QStringLiteral("就绪");
};

class InsightsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    InsightsLesson lesson;
    // Declared after the lesson it refers to, so it is destroyed first; the lesson's store in turn
    // goes before the temporary folder.
    InsightsRunner runner{lesson, 10};
    // Shared because the fake server's handlers take their own copy and may still be waiting on
    // it.
    std::shared_ptr<AnswerGate> gate = std::make_shared<AnswerGate>();

    void SetUp() override {
        useFakeClaude();
        claude::fakeClaude().reset(
            [](const SeenRequest&) { return claude::textReply(QStringLiteral(R"({"todos":[],"summary":[],"quiz":[]})")); });
        lesson.open(lessonFolder());
        lesson.key = QString::fromLatin1(kKey);
        lesson.sentences = {sentence(0, 3, QStringLiteral("Graphs are everywhere.")),
                            sentence(3, 6, QStringLiteral("Please read chapter 2 by Monday."))};
        lesson.cardList = {*Organizer::rawCard(lesson.sentences, 1)};
    }
    // The gate opens first: reset() waits for an answer in progress, and a handler still held by
    // the gate would never give one.
    void TearDown() override {
        gate->open();
        claude::fakeClaude().reset(nullptr);
    }
    QString lessonFolder() const { return dir.path() + QStringLiteral("/lesson"); }
    // Looks the state up anew at each call, since opening another lesson replaces it. Do not keep
    // the reference across an open().
    LessonInsightState& state() { return *runner.state(); }
    // The assertion leaves only this helper, so a test goes on after a timeout. A run that is
    // already over passes at once.
    void finishRun() { ASSERT_TRUE(waitUntil([&] { return !state().generating(); }, 10000)); }
    QList<QByteArray> insightLines() { return logLines(lessonFolder() + QStringLiteral("/insights.jsonl")); }
};

// One request yields three records. The log's line count tells what each later step wrote: 3 after
// the first run, still 3 after the unchanged one, 4 with the reminder's marker, 7 after the forced
// run.
TEST_F(InsightsTest, RecordsAreWrittenOnceAndAnUnchangedLessonIsAlreadyCurrent) {
    runner.start(false, true);
    EXPECT_TRUE(state().generating());
    EXPECT_EQ(state().message(), QStringLiteral("正在生成课后洞察…"));
    finishRun();
    EXPECT_EQ(claude::fakeClaude().requests().size(), 1u);
    const auto lines = insightLines();
    ASSERT_EQ(lines.size(), 3);
    for (const char* kind : {"todos", "summary", "quiz"}) {
        // Searches by kind, so a missing record is reported by its name; the order is checked
        // separately below.
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const QByteArray& l) {
            return l.contains(QByteArray(QByteArray(R"("kind":")") + kind + '"'));
        });
        ASSERT_NE(found, lines.end()) << kind;
        EXPECT_TRUE(found->contains(R"("by":"claude-sonnet-4-6")"));
    }
    EXPECT_TRUE(lines[0].contains(R"("kind":"todos")")) << "todos, summary, quiz in this order";
    EXPECT_TRUE(lines[2].contains(R"("kind":"quiz")"));
    EXPECT_EQ(state().message(), kOutcome);
    EXPECT_EQ(lesson.status, kOutcome);
    EXPECT_TRUE(state().reminderArmed());

    // Unchanged content: nothing asked, nothing written, the status line untouched.
    lesson.status = QStringLiteral("就绪");
    runner.start(false, true);
    finishRun();
    EXPECT_EQ(state().message(), QStringLiteral("课后洞察已是最新"));
    EXPECT_EQ(claude::fakeClaude().requests().size(), 1u);
    EXPECT_EQ(insightLines().size(), 3);
    EXPECT_EQ(lesson.status, QStringLiteral("就绪"));

    // The reminder shows once: the marker line keeps it off.
    EXPECT_TRUE(runner.shouldShowTodoReminder());
    runner.markTodoReminderShown();
    EXPECT_FALSE(runner.shouldShowTodoReminder());
    EXPECT_FALSE(state().reminderArmed());
    ASSERT_EQ(insightLines().size(), 4);
    EXPECT_TRUE(insightLines()[3].contains(R"("kind":"todoReminderShown")"));
    // With the reminder no longer due, a repeated call must not add a second marker.
    runner.markTodoReminderShown();
    EXPECT_EQ(insightLines().size(), 4);

    // A forced run asks again.
    runner.start(true, false);
    finishRun();
    EXPECT_EQ(claude::fakeClaude().requests().size(), 2u);
    // 3 first records + 1 marker + 3 new records: a forced run appends and leaves the earlier
    // lines in place.
    EXPECT_EQ(insightLines().size(), 7);
    EXPECT_FALSE(state().reminderArmed());
}

TEST_F(InsightsTest, WithoutAKeyOnlyRuleRecordsAreKeptAndCountAsCurrent) {
    lesson.key.clear();
    runner.start(false, true);
    finishRun();
    EXPECT_TRUE(claude::fakeClaude().requests().empty());
    const auto lines = insightLines();
    ASSERT_EQ(lines.size(), 3);
    for (const QByteArray& line : lines) EXPECT_TRUE(line.contains(R"("by":"rule")"));
    // Only the fixed beginning is compared; the reason after the colon is left open.
    EXPECT_TRUE(lesson.status.startsWith(QStringLiteral("仅保留规则待办；总结和复习题未生成：")));
    EXPECT_TRUE(runner.shouldShowTodoReminder()) << "the rule found a reading";

    // Rule records made without a key count as current too, but the message differs from the usual
    // one and points to a way to get the rest.
    runner.start(false, true);
    finishRun();
    EXPECT_EQ(state().message(), QStringLiteral("仅保留规则待办；可配置 Key / 恢复网络后重新生成"));
    EXPECT_EQ(insightLines().size(), 3);
}

TEST_F(InsightsTest, TheRunWaitsForOrganisingAndDropsAResultOfChangedContent) {
    // Holding the answer on the server keeps the call in flight while the test changes the lesson.
    // A waiting count of 1 shows that the request has arrived.
    claude::fakeClaude().reset([g = gate](const SeenRequest&) {
        g->wait();
        return claude::textReply(QStringLiteral(R"({"todos":[],"summary":[],"quiz":[]})"));
    });
    lesson.organizingCards = 1;
    runner.start(false, true);
    spin(100); // several polls
    EXPECT_TRUE(claude::fakeClaude().requests().empty());
    EXPECT_EQ(state().message(), QStringLiteral("正在生成课后洞察…"));
    lesson.organizingCards = 0;
    ASSERT_TRUE(waitUntil([&] { return gate->waiting() == 1; }));

    // A second start while one runs changes nothing; then the user edits a card.
    runner.start(true, false);
    // The edit comes after the request went out, so the answer belongs to content that no longer
    // exists. It is dropped whole: no record and no armed reminder.
    lesson.cardList[0].titleZh = QStringLiteral("我改的标题");
    gate->open();
    finishRun();
    EXPECT_EQ(state().message(), QStringLiteral("课程内容已变化，未保存旧洞察，请重新生成"));
    // Still one request, so the second start was ignored although it was forced.
    EXPECT_EQ(claude::fakeClaude().requests().size(), 1u);
    EXPECT_TRUE(insightLines().isEmpty());
    EXPECT_FALSE(state().reminderArmed());
}

TEST_F(InsightsTest, NothingStartsWithoutSentencesDuringASessionOrForAnotherLessonsResult) {
    lesson.sentences.clear();
    runner.start(false, true);
    EXPECT_EQ(state().message(), QStringLiteral("本节课没有原文，未生成课后洞察"));
    EXPECT_FALSE(state().generating());

    lesson.sentences = {sentence(0, 3, QStringLiteral("Graphs are everywhere."))};
    // Both flags are set, so the lesson is running and not idle; forcing the run does not get past
    // that.
    lesson.running = lesson.paused = true;
    runner.start(true, true);
    EXPECT_FALSE(state().generating());
    lesson.running = lesson.paused = false;

    // Another lesson opened during the call: the old state goes, nothing is stored anywhere.
    claude::fakeClaude().reset([g = gate](const SeenRequest&) {
        g->wait();
        return claude::textReply(QStringLiteral(R"({"todos":[],"summary":[],"quiz":[]})"));
    });
    runner.start(false, true);
    ASSERT_TRUE(waitUntil([&] { return gate->waiting() == 1; }));
    // A QPointer turns null when its object is deleted, which shows that the old state is really
    // gone and not merely replaced.
    QPointer<LessonInsightState> old(runner.state());
    const QString other = dir.path() + QStringLiteral("/other");
    lesson.open(other);
    EXPECT_NE(runner.state(), old.data());
    EXPECT_TRUE(old.isNull());
    EXPECT_FALSE(runner.state()->generating());
    gate->open();
    claude::fakeClaude().reset(nullptr); // waits for the answer to go out
    // The answer has left the server, but the client handles it in the event loop. Without this
    // time the checks below could pass before a late result had a chance to be stored.
    spin(50);
    EXPECT_TRUE(insightLines().isEmpty());
    EXPECT_FALSE(QFile::exists(other + QStringLiteral("/insights.jsonl")));
}

TEST_F(InsightsTest, AnEmptyTodoListNeverShowsTheReminder) {
    lesson.sentences = {sentence(0, 3, QStringLiteral("Graphs are everywhere."))};
    lesson.key.clear();
    runner.start(false, true);
    finishRun();
    EXPECT_TRUE(state().reminderArmed());
    EXPECT_FALSE(runner.shouldShowTodoReminder());
    runner.markTodoReminderShown();
    EXPECT_EQ(insightLines().size(), 3);
}

// The model runs the insights of the lesson it has open, shows their outcome and re-announces the state.
TEST(InsightsModelTest, TheModelRunsTheInsightsOfItsOpenLessonAndAnnouncesThem) {
    using namespace opentest;
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/lesson");
    {
        // The inner block ends the writer's life before the model opens the same folder.
        LessonFiles files(folder);
        files.add(opentest::sentence(0, 3, QStringLiteral("Graphs are everywhere.")));
        files.add(opentest::sentence(3, 6, QStringLiteral("Please read chapter 2 by Monday.")));
    }
    Settings settings{dir.path() + QStringLiteral("/settings.ini")};
    Translator translator{std::make_shared<sessiontest::QuietTranslationService>()};
    // Declared after the settings and the translator, which it uses by reference and pointer, so
    // that it is destroyed before them.
    LessonModel model(&translator, nullptr, settings);
    model.setApiKey(QString());
    EXPECT_EQ(model.insightState(), nullptr) << "no lesson open";
    int announced = 0;
    QObject::connect(&model, &LessonModel::insightStateChanged, [&] { ++announced; });

    testsupport::openLessonAndWait(model, folder);
    ASSERT_EQ(model.chunks().size(), 2u);
    model.startInsights(false, true);
    ASSERT_TRUE(waitUntil([&] { return !model.insightState()->generating(); }, 10000));
    // A lower bound, as further announcements would do no harm; fewer than three would mean that a
    // listener missed a step.
    EXPECT_GE(announced, 3) << "made, generating, done";
    EXPECT_TRUE(model.status().startsWith(QStringLiteral("仅保留规则待办；总结和复习题未生成：")));
    EXPECT_EQ(model.insights().count(InsightRecord::Kind::todos), 1u);
    EXPECT_EQ(logLines(folder + QStringLiteral("/insights.jsonl")).size(), 3);
    EXPECT_TRUE(model.shouldShowTodoReminder());
    model.markTodoReminderShown();
    EXPECT_FALSE(model.shouldShowTodoReminder());

    // Another lesson: a state of its own.
    QPointer<LessonInsightState> old(model.insightState());
    // Opening the second lesson must delete the first one's state, so anything holding that
    // pointer has to fetch it again.
    testsupport::openLessonAndWait(model, dir.path() + QStringLiteral("/other"));
    EXPECT_NE(model.insightState(), nullptr);
    EXPECT_TRUE(old.isNull());
}

} // namespace
