// Recogniser engines through the lesson model: the preference, the model going while its engine drains,
// and the Whisper fall-back for the rest of the lesson (the model's ready callback included). The
// pipeline's own rules are in transcript_pipeline_test.cpp.
#include "live_fixture.h"

using namespace pelmor;
using namespace pelmor::livetest;
using testsupport::StderrCapture;
using testsupport::waitUntil;

namespace {

// Runs the event loop until everything queued so far on the main thread has been handled.
void settle(LessonModel& model) {
    bool reached = false;
    QMetaObject::invokeMethod(&model, [&] { reached = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(waitUntil([&] { return reached; }));
}

TEST_F(LiveTest, PreferWhisperIsTheOverrideElseABooleanSettingElseTrue) {
    makeQuiet();
    struct Case {
        std::optional<QString> stored;
        std::optional<bool> override_;
        bool preferred;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {QStringLiteral("false"), std::nullopt, false},
        {QStringLiteral("true"), std::nullopt, true},
        {QStringLiteral("someday"), std::nullopt, true}, // not a Boolean
        {QStringLiteral("false"), true, true},
        {std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or(QStringLiteral("(absent)")).toStdString());
        if (c.stored)
            settings.setValue(QStringLiteral("preferWhisper"), *c.stored);
        else
            settings.remove(QStringLiteral("preferWhisper"));
        model->engineOverride = c.override_;
        EXPECT_EQ(model->preferWhisper(), c.preferred);
    }
}

// The model may go while its engine still drains (the program quits mid-stop): the end report then
// reaches no one, and the engine is let go by the thread that made it.
TEST_F(LiveTest, AnEngineStillDrainingWhenTheModelGoesIsLetGoByItsEndReport) {
    makeQuiet();
    open();
    listen();
    model->translationChain().abandon();
    model->transcriptPipeline().begin(1);
    AnswerGate end;
    engine().beforeEnd = [&end] { end.wait(); };
    bool drained = false;
    model->transcriptPipeline().drain([&] { drained = true; });
    ASSERT_TRUE(waitUntil([&] { return end.waiting() == 1; }));

    std::weak_ptr<ScriptedEngine> stopping = engines.back();
    model.reset();
    engines.clear();
    ASSERT_FALSE(stopping.expired()) << "held by its drain";
    end.open();
    ASSERT_TRUE(waitUntil([&] { return stopping.expired(); }));
    EXPECT_FALSE(drained);
}

TEST_F(LiveTest, AWhisperFailureFallsBackToThePlatformRecogniserForTheLesson) {
    makeQuiet();
    whisper.prepare();
    runtime->release();
    ASSERT_TRUE(waitUntil([&] { return whisper.state().kind == WhisperEngine::State::Kind::ready; }));
    settle(*model); // the ready callback finds no session
    open();
    listen();
    model->transcriptPipeline().begin(1);
    ASSERT_EQ(engine().kind, LessonModel::EngineKind::whisper);

    QStringList statuses;
    QObject::connect(model.get(), &LessonModel::statusChanged, [&] { statuses << model->status(); });
    StderrCapture err;
    engine().say(RecognizerEvent::failed(QStringLiteral("模型崩溃")));
    ASSERT_TRUE(waitUntil([&] { return engines.size() == 2 && !model->transcriptPipeline().switching(); }));
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("Whisper 不可用（模型崩溃），退回系统识别"),
                                     QStringLiteral("已切换：模型崩溃 → 系统识别")}));
    EXPECT_EQ(engine().kind, LessonModel::EngineKind::platform);
    EXPECT_EQ(model->engineName(), QStringLiteral("系统识别"));
    EXPECT_TRUE(model->transcriptPipeline().whisperDisabled());

    // Whisper stays off for the lesson: its ready callback rebuilds the platform recogniser.
    statuses.clear();
    whisper.onReady();
    ASSERT_TRUE(waitUntil([&] { return engines.size() == 3 && !model->transcriptPipeline().switching(); }));
    EXPECT_EQ(engine().kind, LessonModel::EngineKind::platform);
    EXPECT_EQ(statuses, QStringList{QStringLiteral("已切换：Whisper 模型就绪 → 系统识别")});
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(linesStarting(log, QStringLiteral("[engine]")),
              (QStringList{QStringLiteral("[engine] whisper failed: 模型崩溃"),
                           QStringLiteral("[engine] 模型崩溃 → en-US 本地（脚本）"),
                           QStringLiteral("[engine] Whisper 模型就绪 → en-US 本地（脚本）")}));
}

} // namespace
