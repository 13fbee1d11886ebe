// After-class insights of the lesson model against the fake Claude server: records written once,
// the up-to-date shortcut, the rule-only outcome, waiting for organising, content that changes
// during the call, and the one-time todo reminder.
#include "live_fixture.h"

#include "assistant/organizer.h"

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

const QString kOutcome = QStringLiteral("课后洞察：总结 0 条，复习题 0 道（依据不足，不补题）");

class InsightsTest : public LiveTest {
protected:
    std::shared_ptr<AnswerGate> gate = std::make_shared<AnswerGate>();

    void SetUp() override {
        useFakeClaude();
        claude::fakeClaude().reset(
            [](const SeenRequest&) { return claude::textReply(QStringLiteral(R"({"todos":[],"summary":[],"quiz":[]})")); });
        makeQuiet();
        LivePathProbe::setInsightPollMs(*model, 10);
        open();
        model->setApiKey(QString::fromLatin1(kKey));
        LivePathProbe::setChunks(*model, {sentence(0, 3, QStringLiteral("Graphs are everywhere.")),
                                          sentence(3, 6, QStringLiteral("Please read chapter 2 by Monday."))});
        LessonCanvas canvas = model->canvas();
        canvas.cards = {*Organizer::rawCard(model->chunks(), 1)};
        model->setCanvas(canvas);
    }
    void TearDown() override {
        gate->open();
        claude::fakeClaude().reset(nullptr);
    }
    LessonInsightState& state() { return *model->insightState(); }
    void finishRun() { ASSERT_TRUE(waitUntil([&] { return !state().generating(); }, 10000)); }
    QList<QByteArray> insightLines() { return logLines(lessonFile(QStringLiteral("insights.jsonl"))); }
};

TEST_F(InsightsTest, RecordsAreWrittenOnceAndAnUnchangedLessonIsAlreadyCurrent) {
    model->startInsights(false, true);
    EXPECT_TRUE(state().generating());
    EXPECT_EQ(state().message(), QStringLiteral("正在生成课后洞察…"));
    finishRun();
    EXPECT_EQ(claude::fakeClaude().requests().size(), 1u);
    const auto lines = insightLines();
    ASSERT_EQ(lines.size(), 3);
    for (const char* kind : {"todos", "summary", "quiz"}) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const QByteArray& l) {
            return l.contains(QByteArray(QByteArray(R"("kind":")") + kind + '"'));
        });
        ASSERT_NE(found, lines.end()) << kind;
        EXPECT_TRUE(found->contains(R"("by":"claude-sonnet-4-6")"));
    }
    EXPECT_TRUE(lines[0].contains(R"("kind":"todos")")) << "todos, summary, quiz in this order";
    EXPECT_TRUE(lines[2].contains(R"("kind":"quiz")"));
    EXPECT_EQ(state().message(), kOutcome);
    EXPECT_EQ(model->status(), kOutcome);
    EXPECT_TRUE(state().reminderArmed());

    // Unchanged content: nothing asked, nothing written, the status line untouched.
    LessonModelProbe::setStatus(*model, QStringLiteral("就绪"));
    model->startInsights(false, true);
    finishRun();
    EXPECT_EQ(state().message(), QStringLiteral("课后洞察已是最新"));
    EXPECT_EQ(claude::fakeClaude().requests().size(), 1u);
    EXPECT_EQ(insightLines().size(), 3);
    EXPECT_EQ(model->status(), QStringLiteral("就绪"));

    // The reminder shows once: the marker line keeps it off.
    EXPECT_TRUE(model->shouldShowTodoReminder());
    model->markTodoReminderShown();
    EXPECT_FALSE(model->shouldShowTodoReminder());
    EXPECT_FALSE(state().reminderArmed());
    ASSERT_EQ(insightLines().size(), 4);
    EXPECT_TRUE(insightLines()[3].contains(R"("kind":"todoReminderShown")"));
    model->markTodoReminderShown();
    EXPECT_EQ(insightLines().size(), 4);

    // A forced run asks again.
    model->startInsights(true, false);
    finishRun();
    EXPECT_EQ(claude::fakeClaude().requests().size(), 2u);
    EXPECT_EQ(insightLines().size(), 7);
    EXPECT_FALSE(state().reminderArmed());
}

TEST_F(InsightsTest, WithoutAKeyOnlyRuleRecordsAreKeptAndCountAsCurrent) {
    model->setApiKey(QString());
    model->startInsights(false, true);
    finishRun();
    EXPECT_TRUE(claude::fakeClaude().requests().empty());
    const auto lines = insightLines();
    ASSERT_EQ(lines.size(), 3);
    for (const QByteArray& line : lines) EXPECT_TRUE(line.contains(R"("by":"rule")"));
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("仅保留规则待办；总结和复习题未生成：")));
    EXPECT_TRUE(model->shouldShowTodoReminder()) << "the rule found a reading";

    model->startInsights(false, true);
    finishRun();
    EXPECT_EQ(state().message(), QStringLiteral("仅保留规则待办；可配置 Key / 恢复网络后重新生成"));
    EXPECT_EQ(insightLines().size(), 3);
}

TEST_F(InsightsTest, TheRunWaitsForOrganisingAndDropsAResultOfChangedContent) {
    claude::fakeClaude().reset([g = gate](const SeenRequest&) {
        g->wait();
        return claude::textReply(QStringLiteral(R"({"todos":[],"summary":[],"quiz":[]})"));
    });
    LivePathProbe::setOrganizing(*model, {newUuid()});
    model->startInsights(false, true);
    spin(100); // several polls
    EXPECT_TRUE(claude::fakeClaude().requests().empty());
    EXPECT_EQ(state().message(), QStringLiteral("正在生成课后洞察…"));
    LivePathProbe::setOrganizing(*model, {});
    ASSERT_TRUE(waitUntil([&] { return gate->waiting() == 1; }));

    // A second start while one runs changes nothing; then the user edits a card.
    model->startInsights(true, false);
    LessonCanvas canvas = model->canvas();
    canvas.cards[0].titleZh = QStringLiteral("我改的标题");
    model->setCanvas(canvas);
    gate->open();
    finishRun();
    EXPECT_EQ(state().message(), QStringLiteral("课程内容已变化，未保存旧洞察，请重新生成"));
    EXPECT_EQ(claude::fakeClaude().requests().size(), 1u);
    EXPECT_TRUE(insightLines().isEmpty());
    EXPECT_FALSE(state().reminderArmed());
}

TEST_F(InsightsTest, NothingStartsWithoutSentencesDuringASessionOrForAnotherLessonsResult) {
    LivePathProbe::setChunks(*model, {});
    model->startInsights(false, true);
    EXPECT_EQ(state().message(), QStringLiteral("本节课没有原文，未生成课后洞察"));
    EXPECT_FALSE(state().generating());

    LivePathProbe::setChunks(*model, {sentence(0, 3, QStringLiteral("Graphs are everywhere."))});
    LivePathProbe::setSession(*model, true, LessonModel::SessionState::paused);
    model->startInsights(true, true);
    EXPECT_FALSE(state().generating());
    LivePathProbe::setSession(*model, false, LessonModel::SessionState::idle);

    // Another lesson opened during the call: the old state goes, nothing is stored anywhere.
    claude::fakeClaude().reset([g = gate](const SeenRequest&) {
        g->wait();
        return claude::textReply(QStringLiteral(R"({"todos":[],"summary":[],"quiz":[]})"));
    });
    model->startInsights(false, true);
    ASSERT_TRUE(waitUntil([&] { return gate->waiting() == 1; }));
    QPointer<LessonInsightState> old(model->insightState());
    const QString other = dir.path() + QStringLiteral("/other");
    LessonModelProbe::open(*model, other);
    EXPECT_NE(model->insightState(), old.data());
    EXPECT_TRUE(old.isNull());
    EXPECT_FALSE(model->insightState()->generating());
    gate->open();
    claude::fakeClaude().reset(nullptr); // waits for the answer to go out
    spin(50);
    EXPECT_TRUE(insightLines().isEmpty());
    EXPECT_FALSE(QFile::exists(other + QStringLiteral("/insights.jsonl")));
}

TEST_F(InsightsTest, AnEmptyTodoListNeverShowsTheReminder) {
    LivePathProbe::setChunks(*model, {sentence(0, 3, QStringLiteral("Graphs are everywhere."))});
    model->setApiKey(QString());
    model->startInsights(false, true);
    finishRun();
    EXPECT_TRUE(state().reminderArmed());
    EXPECT_FALSE(model->shouldShowTodoReminder());
    model->markTodoReminderShown();
    EXPECT_EQ(insightLines().size(), 3);
}

} // namespace
