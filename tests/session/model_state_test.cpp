// The lesson model as built: its initial state, preferences, status observer, collaborator hooks,
// API key, and the canvas autosave with its flushes.
#include "session_fixture.h"

#include "app/core/keychain.h"
#include "session/session_recorder.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTimer>

using namespace pelmor;
using namespace pelmor::sessiontest;
using testsupport::StderrCapture;
using testsupport::waitUntil;

namespace {

TEST_F(ModelTest, AFreshModelIsIdleWithAnEmptySchema3Canvas) {
    EXPECT_EQ(model->status(), QStringLiteral("就绪"));
    EXPECT_EQ(model->engineName(), QString());
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::idle);
    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->canvas().schemaVersion, 3);
    EXPECT_TRUE(model->canvas().lessonTitle.isEmpty());
    EXPECT_TRUE(model->canvas().cards.empty());
    EXPECT_FALSE(model->canvas().deck.has_value());
    EXPECT_EQ(model->store(), nullptr);
    EXPECT_FALSE(model->canUndoLast());
    EXPECT_FALSE(model->canvasSavePending());
    EXPECT_FALSE(model->audioRelay().hasEngine()) << "no recogniser hears the input yet";
    EXPECT_EQ(model->audioRelay().stamps(), AudioRelay::Stamps{});
    EXPECT_EQ(model->clock().seconds(), 0);
    EXPECT_FALSE(model->clock().running());
    EXPECT_EQ(model->translator(), &translator);
    // Published state is readable through the meta-object as well.
    EXPECT_EQ(model->property("status").toString(), QStringLiteral("就绪"));
    EXPECT_EQ(model->property("sessionState").value<LessonModel::SessionState>(), LessonModel::SessionState::idle);
}

TEST_F(ModelTest, PreferencesReadAsBooleansWithFalseForAbsentKeys) {
    EXPECT_FALSE(model->saveAudio());
    EXPECT_FALSE(model->saveAudioAsked());
    EXPECT_FALSE(model->recordFileAudio());

    settings.setValue(QStringLiteral("saveAudio"), true);
    settings.setValue(QStringLiteral("saveAudioAsked"), QStringLiteral("true"));
    settings.setValue(QStringLiteral("recordFileAudio"), QStringLiteral("yes"));
    LessonModel other(&translator, &whisper, settings);
    EXPECT_TRUE(other.saveAudio());
    EXPECT_TRUE(other.saveAudioAsked());
    EXPECT_TRUE(other.recordFileAudio());
}

TEST_F(ModelTest, TheCommandLineEngineWinsOverTheStoredPreferenceWhichDefaultsToWhisper) {
    const QString key = QStringLiteral("preferWhisper");
    struct Case {
        std::optional<QVariant> stored;
        std::optional<bool> override;
        bool expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {QVariant(false), std::nullopt, false},
        {QVariant(true), std::nullopt, true},
        {QVariant(QStringLiteral("not a boolean")), std::nullopt, true},
        {QVariant(false), true, true},
        {QVariant(true), false, false},
        {std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        if (c.stored)
            settings.setValue(key, *c.stored);
        else
            settings.remove(key);
        model->engineOverride = c.override;
        EXPECT_EQ(model->preferWhisper(), c.expected)
            << "stored " << (c.stored ? qPrintable(c.stored->toString()) : "absent") << ", override "
            << (c.override ? (*c.override ? "whisper" : "system") : "none");
    }
}

// A property signal fires only when its value changed; the canvas, without equality, on every assignment
// (its autosave sees each one).
TEST_F(ModelTest, PropertySignalsFireOnlyWhenTheValueChanged) {
    std::map<QString, int> fired;
    testsupport::countSignals(model.get(), fired,
                              {{"focusMode", &LessonModel::focusModeChanged},
                               {"title", &LessonModel::titleChanged},
                               {"apiKey", &LessonModel::apiKeyChanged},
                               {"status", &LessonModel::statusChanged},
                               {"canvas", &LessonModel::canvasChanged}});
    for (int i = 0; i < 2; ++i) {
        model->setFocusMode(true);
        model->setTitle(QStringLiteral("Lecture 3"));
        model->setApiKey(QStringLiteral("k"));
        model->notices().showStatus(QStringLiteral("已打开"));
        model->setCanvas(model->canvas());
    }
    model->setFocusMode(false);
    EXPECT_EQ(fired, (std::map<QString, int>{{QStringLiteral("apiKey"), 1},
                                             {QStringLiteral("canvas"), 2},
                                             {QStringLiteral("focusMode"), 2},
                                             {QStringLiteral("status"), 1},
                                             {QStringLiteral("title"), 1}}));
}

// The live line and the recording flag belong to their parts; the model announces their changes as its
// own, each once per change, and reads them back (through the meta-object too).
TEST_F(ModelTest, LiveStateIsTheTranscriptPipelinesAndTheRecordersAnnouncedOnlyWhenChanged) {
    std::map<QString, int> fired;
    testsupport::countSignals(model.get(), fired,
                              {{"partial", &LessonModel::partialChanged},
                               {"lastEn", &LessonModel::lastEnChanged},
                               {"lastZh", &LessonModel::lastZhChanged},
                               {"engineName", &LessonModel::engineNameChanged},
                               {"recognizerInfo", &LessonModel::recognizerInfoChanged},
                               {"isRecording", &LessonModel::isRecordingChanged}});

    LiveLine& live = model->transcriptPipeline().liveLine();
    for (int i = 0; i < 2; ++i) {
        live.setPartial(QStringLiteral("so the"));
        live.setLastEn(QStringLiteral("Demand falls."));
        live.setLastZh(QStringLiteral("需求下降。"));
        live.setEngine(QStringLiteral("系统识别"), QStringLiteral("en-US 本地"));
        live.clearEngine();
    }
    ASSERT_TRUE(model->sessionRecorder().start(dir.path()));
    model->sessionRecorder().stop();
    model->sessionRecorder().stop();

    EXPECT_EQ(fired, (std::map<QString, int>{{QStringLiteral("engineName"), 4},
                                             {QStringLiteral("isRecording"), 2},
                                             {QStringLiteral("lastEn"), 1},
                                             {QStringLiteral("lastZh"), 1},
                                             {QStringLiteral("partial"), 1},
                                             {QStringLiteral("recognizerInfo"), 1}}));
    EXPECT_EQ(model->partial(), QStringLiteral("so the"));
    EXPECT_EQ(model->lastEn(), QStringLiteral("Demand falls."));
    EXPECT_EQ(model->lastZh(), QStringLiteral("需求下降。"));
    EXPECT_EQ(model->engineName(), QString()) << "no engine runs";
    EXPECT_EQ(model->recognizerInfo(), QStringLiteral("en-US 本地")) << "the last one's description stays";
    EXPECT_FALSE(model->isRecording());
    EXPECT_EQ(model->property("partial").toString(), QStringLiteral("so the"));
    EXPECT_EQ(model->property("lastZh").toString(), QStringLiteral("需求下降。"));
}

TEST_F(ModelTest, NoSentenceIsCurrentWhileNothingPlays) {
    EXPECT_FALSE(model->currentChunkID().has_value());
}

TEST_F(ModelTest, SavingAudioPreferencesWritesTheSettingEveryTime) {
    int notified = 0;
    QObject::connect(model.get(), &LessonModel::saveAudioChanged, [&] { ++notified; });
    model->setSaveAudio(true);
    EXPECT_TRUE(settings.boolean(QStringLiteral("saveAudio"), false));
    // An unchanged value is still written, but not announced again.
    settings.remove(QStringLiteral("saveAudio"));
    model->setSaveAudio(true);
    EXPECT_TRUE(settings.contains(QStringLiteral("saveAudio")));
    EXPECT_EQ(notified, 1);

    model->setSaveAudioAsked(false);
    EXPECT_TRUE(settings.contains(QStringLiteral("saveAudioAsked")));
    EXPECT_FALSE(settings.boolean(QStringLiteral("saveAudioAsked"), true));
    settings.sync();
    QSettings stored(dir.path() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
    EXPECT_EQ(stored.value(QStringLiteral("saveAudio")).toString(), QStringLiteral("true"));
}

TEST_F(ModelTest, TheModelReplacesEarlierCollaboratorCallbacksAndHoldsItselfWeakly) {
    int earlierReady = 0;
    WhisperEngine engine;
    engine.onReady = [&] { ++earlierReady; };
    auto built = std::make_unique<LessonModel>(&translator, &engine, settings);
    ASSERT_TRUE(engine.onReady);
    ASSERT_TRUE(built->audio().onInterruption);
    engine.onReady();
    built->audio().onInterruption(QStringLiteral("默认输入设备变了"));
    QCoreApplication::processEvents();
    EXPECT_EQ(earlierReady, 0);

    // The callback outlives the model and then does nothing.
    auto callback = engine.onReady;
    engine.onReady(); // queued for the model
    built.reset();
    callback();
    QCoreApplication::processEvents();
    SUCCEED();
}

TEST_F(ModelTest, TheStoredApiKeyIsLoadedTrimmedAtConstruction) {
    ASSERT_TRUE(Keychain::save(QStringLiteral("sk-ant-test-model\n"), Keychain::file()).ok());
    QFile f(Keychain::file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("  sk-ant-test-model\n"); // edited by hand
    f.close();
    StderrCapture err;
    LessonModel withKey(&translator, &whisper, settings);
    EXPECT_EQ(withKey.apiKey(), QStringLiteral("sk-ant-test-model"));
    withKey.setApiKey(QString());
    EXPECT_TRUE(withKey.apiKey().isEmpty());
    EXPECT_FALSE(err.finish().contains(testsupport::secretMarker));
    ASSERT_TRUE(Keychain::save(QString(), Keychain::file()).ok());
}

// ---- canvas autosave

TEST_F(ModelTest, ThreeQuickCanvasChangesAreWrittenOnceWithTheLastValue) {
    EXPECT_FALSE(model->canvasSavePending()) << "the initial canvas is never saved";
    open();
    model->awaitCanvasWrites(); // the opened lesson's own canvas
    for (const char* title : {"one", "two", "three"}) {
        LessonCanvas c = model->canvas();
        c.lessonTitle = QString::fromLatin1(title);
        model->setCanvas(std::move(c));
    }
    EXPECT_TRUE(model->canvasSavePending());
    EXPECT_EQ(jsonFile(lessonFile(QStringLiteral("canvas.json"))).value(QStringLiteral("lessonTitle")).toString(),
              QString())
        << "nothing before 0.5 s of quiet";

    ASSERT_TRUE(waitUntil([&] { return !model->canvasSavePending(); }));
    EXPECT_EQ(jsonFile(lessonFile(QStringLiteral("canvas.json"))).value(QStringLiteral("lessonTitle")).toString(),
              QStringLiteral("three"));
    EXPECT_FALSE(model->canvasSavePending()) << "one write, nothing further scheduled";
}

TEST_F(ModelTest, AWaitingCanvasSaveGoesToItsOwnLessonBeforeTheStoreChanges) {
    open();
    setCards({makeCard(QStringLiteral("moved"))});
    const QString second = dir.path() + QStringLiteral("/second");
    model->document().open(second);
    LessonWriter::shared().awaitFolder(lesson());
    const QJsonObject saved = jsonFile(lessonFile(QStringLiteral("canvas.json")));
    ASSERT_EQ(saved.value(QStringLiteral("cards")).toArray().size(), 1);
    EXPECT_FALSE(QFile::exists(second + QStringLiteral("/canvas.json")));
    model->awaitCanvasWrites(); // the second lesson's own canvas, without the first one's card
    EXPECT_TRUE(jsonFile(second + QStringLiteral("/canvas.json")).value(QStringLiteral("cards")).toArray().isEmpty());

    // Closing the lesson does the same.
    setCards({makeCard(QStringLiteral("closing"))});
    model->document().close();
    LessonWriter::shared().drain();
    EXPECT_EQ(jsonFile(second + QStringLiteral("/canvas.json")).value(QStringLiteral("cards")).toArray().size(), 1);
}

TEST_F(ModelTest, AWaitingCanvasSaveIsWrittenWhenTheModelGoesAway) {
    open();
    setCards({makeCard(QStringLiteral("last move"))});
    model.reset();
    EXPECT_EQ(jsonFile(lessonFile(QStringLiteral("canvas.json"))).value(QStringLiteral("cards")).toArray().size(), 1);
}

TEST_F(ModelTest, AWaitingCanvasSaveIsWrittenWhenTheApplicationQuits) {
    open();
    setCards({makeCard(QStringLiteral("before quit"))});
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    QCoreApplication::exec(); // returns after aboutToQuit
    LessonWriter::shared().drain(); // given to the writer then, which drains before the application goes
    EXPECT_EQ(jsonFile(lessonFile(QStringLiteral("canvas.json"))).value(QStringLiteral("cards")).toArray().size(), 1);
}

TEST_F(ModelTest, AutosaveFailuresAreReportedAndReadOnlyRefusalsAreSilent) {
    {
        auto holder = openReadOnly();
        ASSERT_TRUE(model->readOnly());
        StderrCapture err;
        setCards({makeCard(QStringLiteral("a"))});
        model->awaitCanvasWrites();
        EXPECT_TRUE(err.finish().isEmpty());
        EXPECT_FALSE(model->unsavedWarning().has_value());
    }
    model->document().close();
    open();
    block(QStringLiteral("canvas.json"));
    StderrCapture err;
    setCards({makeCard(QStringLiteral("b"))});
    model->awaitCanvasWrites();
    const QByteArray lines = err.finish();
    EXPECT_TRUE(lines.contains("[store] canvas.json 写入失败：")) << lines.constData();
    ASSERT_TRUE(model->unsavedWarning().has_value());
    EXPECT_TRUE(model->unsavedWarning()->startsWith(QStringLiteral("⚠ 有内容没保存：画布写不进去（")));
    EXPECT_TRUE(lines.contains("[unsaved] 画布写不进去（"));
}

} // namespace
