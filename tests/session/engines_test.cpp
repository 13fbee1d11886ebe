// Recogniser engines of the lesson model: the preference, preparing before a session, engine ids that
// drop the reports of a drained engine, the Whisper fall-back and switching while listening.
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

TEST_F(LiveTest, ADrainedEngineKeepsItsLastSentencesAndLaterReportsAreDropped) {
    makeQuiet();
    open();
    listen();
    model->translationChain().abandon(); // no translator in this test
    LivePathProbe::beginRecognizer(*model);
    ASSERT_EQ(engines.size(), 1u);
    ScriptedEngine& old = engine();
    EXPECT_TRUE(old.started);
    EXPECT_EQ(model->engineName(), QStringLiteral("系统识别"));
    EXPECT_EQ(model->recognizerInfo(), QStringLiteral("en-US 本地（脚本）"));

    // An unchanged partial text changes neither the text nor its time.
    say({RecognizerEvent::partial(QStringLiteral("sorting is"))});
    const QDateTime first = LivePathProbe::lastPartialWall(*model);
    QThread::msleep(5);
    say({RecognizerEvent::partial(QStringLiteral("sorting is"))});
    EXPECT_EQ(LivePathProbe::lastPartialWall(*model), first);

    const Chunk a = sentence(0, 2, QStringLiteral("Sorting is next."));
    const Chunk b = sentence(2, 4, QStringLiteral("It was still being said."));
    say({RecognizerEvent::committed(a)});
    old.tail = {RecognizerEvent::committed(b)};
    bool drained = false;
    LivePathProbe::drainRecognizer(*model, [&] { drained = true; });
    EXPECT_FALSE(LivePathProbe::hasEngine(*model));
    ASSERT_TRUE(waitUntil([&] { return drained; }));
    ASSERT_EQ(model->chunks().size(), 2u) << "the sentence delivered while stopping is kept";
    EXPECT_EQ(model->chunks()[1].id, b.id);

    // Anything the old engine still sends, a failure included, is ignored.
    const QString status = model->status();
    old.say(RecognizerEvent::committed(sentence(4, 5, QStringLiteral("Too late."))));
    old.say(RecognizerEvent::failed(QStringLiteral("gone")));
    old.say(RecognizerEvent::partial(QStringLiteral("too")));
    settle(*model);
    EXPECT_EQ(model->chunks().size(), 2u);
    EXPECT_EQ(model->status(), status);
    EXPECT_EQ(model->partial(), QStringLiteral("sorting is"));
    EXPECT_FALSE(LivePathProbe::whisperDisabled(*model));
}

// The model may go while its engine still drains (the program quits mid-stop): the end report then
// reaches no one, and the engine is let go by the thread that made it.
TEST_F(LiveTest, AnEngineStillDrainingWhenTheModelGoesIsLetGoByItsEndReport) {
    makeQuiet();
    open();
    listen();
    model->translationChain().abandon();
    LivePathProbe::beginRecognizer(*model);
    AnswerGate end;
    engine().beforeEnd = [&end] { end.wait(); };
    bool drained = false;
    LivePathProbe::drainRecognizer(*model, [&] { drained = true; });
    ASSERT_TRUE(waitUntil([&] { return end.waiting() == 1; }));

    std::weak_ptr<ScriptedEngine> stopping = engines.back();
    model.reset();
    engines.clear();
    ASSERT_FALSE(stopping.expired()) << "held by its drain";
    end.open();
    ASSERT_TRUE(waitUntil([&] { return stopping.expired(); }));
    EXPECT_FALSE(drained);
}

TEST_F(LiveTest, AStartWaitsForALoadingWhisperModelAndThenUsesIt) {
    makeQuiet();
    LivePathProbe::setWhisperPassMs(*model, 10); // the passes, not their length, are the rule
    whisper.prepare();
    ASSERT_TRUE(waitUntil([&] { return whisper.state().kind == WhisperEngine::State::Kind::loading; }));

    std::optional<bool> answer;
    LivePathProbe::prepareEngines(*model, [&](bool ok) { answer = ok; });
    settle(*model);
    EXPECT_FALSE(answer) << "still loading";
    runtime->release();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    EXPECT_EQ(authorizationRequests, 0) << "a ready Whisper needs no speech permission";

    listen();
    LivePathProbe::beginRecognizer(*model);
    EXPECT_EQ(engine().kind, LessonModel::EngineKind::whisper);
    EXPECT_EQ(model->engineName(), QStringLiteral("Whisper"));
    EXPECT_EQ(model->recognizerInfo(), QStringLiteral("Whisper large-v3-turbo 本地"));
}

TEST_F(LiveTest, WithoutSpeechPermissionThePlatformRecogniserCannotStart) {
    makeQuiet();
    settings.setValue(QStringLiteral("preferWhisper"), false);
    authorized = false;
    std::optional<bool> answer;
    LivePathProbe::prepareEngines(*model, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(model->status(), QStringLiteral("未获得语音识别权限（本机语音识别不可用）"));
    EXPECT_EQ(whisper.state().kind, WhisperEngine::State::Kind::idle) << "a platform start does not prepare Whisper";
}

TEST_F(LiveTest, AModelReadyWhileListeningReplacesThePlatformRecogniser) {
    makeQuiet();
    // Never checked: preparing begins, nothing is waited for, the platform recogniser starts.
    std::optional<bool> answer;
    LivePathProbe::prepareEngines(*model, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    EXPECT_EQ(authorizationRequests, 1);
    EXPECT_TRUE(whisper.isPreparing());
    open();
    listen();
    LivePathProbe::beginRecognizer(*model);
    ASSERT_EQ(engine().kind, LessonModel::EngineKind::platform);

    // No switch while a start is between its steps, or while paused.
    auto held = LivePathProbe::holdOperation(*model);
    LivePathProbe::switchEngine(*model, QStringLiteral("x"));
    held.reset();
    LivePathProbe::setSession(*model, true, LessonModel::SessionState::paused);
    LivePathProbe::switchEngine(*model, QStringLiteral("x"));
    EXPECT_FALSE(LivePathProbe::switching(*model));
    EXPECT_EQ(engines.size(), 1u);
    listen();

    StderrCapture err;
    runtime->release();
    ASSERT_TRUE(waitUntil([&] { return engines.size() == 2 && !LivePathProbe::switching(*model); }));
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_TRUE(engines[0]->stopped);
    EXPECT_EQ(engine().kind, LessonModel::EngineKind::whisper);
    EXPECT_TRUE(engine().started);
    EXPECT_EQ(model->status(), QStringLiteral("已切换：Whisper 模型就绪 → Whisper"));
    EXPECT_TRUE(log.contains(QStringLiteral("[engine] Whisper 模型就绪 → Whisper large-v3-turbo 本地\n")));

    // The reports of the replaced engine no longer count.
    engines[0]->say(RecognizerEvent::committed(sentence(0, 1, QStringLiteral("Old engine."))));
    settle(*model);
    EXPECT_TRUE(model->chunks().empty());
}

TEST_F(LiveTest, AWhisperFailureFallsBackToThePlatformRecogniserForTheLesson) {
    makeQuiet();
    whisper.prepare();
    runtime->release();
    ASSERT_TRUE(waitUntil([&] { return whisper.state().kind == WhisperEngine::State::Kind::ready; }));
    settle(*model); // the ready callback finds no session
    open();
    listen();
    LivePathProbe::beginRecognizer(*model);
    ASSERT_EQ(engine().kind, LessonModel::EngineKind::whisper);

    QStringList statuses;
    QObject::connect(model.get(), &LessonModel::statusChanged, [&] { statuses << model->status(); });
    StderrCapture err;
    engine().say(RecognizerEvent::failed(QStringLiteral("模型崩溃")));
    ASSERT_TRUE(waitUntil([&] { return engines.size() == 2 && !LivePathProbe::switching(*model); }));
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("Whisper 不可用（模型崩溃），退回系统识别"),
                                     QStringLiteral("已切换：模型崩溃 → 系统识别")}));
    EXPECT_EQ(engine().kind, LessonModel::EngineKind::platform);
    EXPECT_EQ(model->engineName(), QStringLiteral("系统识别"));
    EXPECT_TRUE(LivePathProbe::whisperDisabled(*model));

    // Whisper stays off for the lesson: its ready callback rebuilds the platform recogniser.
    statuses.clear();
    whisper.onReady();
    ASSERT_TRUE(waitUntil([&] { return engines.size() == 3 && !LivePathProbe::switching(*model); }));
    EXPECT_EQ(engine().kind, LessonModel::EngineKind::platform);
    EXPECT_EQ(statuses, QStringList{QStringLiteral("已切换：Whisper 模型就绪 → 系统识别")});
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(linesStarting(log, QStringLiteral("[engine]")),
              (QStringList{QStringLiteral("[engine] whisper failed: 模型崩溃"),
                           QStringLiteral("[engine] 模型崩溃 → en-US 本地（脚本）"),
                           QStringLiteral("[engine] Whisper 模型就绪 → en-US 本地（脚本）")}));
}

TEST_F(LiveTest, AWhisperFailureWithoutSpeechPermissionKeepsTheFailedEngine) {
    makeQuiet();
    whisper.prepare();
    runtime->release();
    ASSERT_TRUE(waitUntil([&] { return whisper.state().kind == WhisperEngine::State::Kind::ready; }));
    open();
    listen();
    LivePathProbe::beginRecognizer(*model);
    authorized = false;
    engine().say(RecognizerEvent::failed(QStringLiteral("模型崩溃")));
    ASSERT_TRUE(waitUntil([&] { return model->status() == QStringLiteral("Whisper 不可用，且没有系统识别权限"); }));
    EXPECT_EQ(engines.size(), 1u);
    EXPECT_TRUE(LivePathProbe::hasEngine(*model));
    EXPECT_FALSE(engine().stopped);
    EXPECT_TRUE(LivePathProbe::whisperDisabled(*model));
}

} // namespace
