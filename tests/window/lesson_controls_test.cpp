// The lesson controls, the "听课" menu, the mark buttons and the status bar in offscreen windows over
// a real lesson model: a fresh window, the consent sheet of the first start, a session from a file
// paused and resumed from the keyboard, marks with their feedback, and two windows that each keep
// their own shortcuts.
#include "presentation_fixture.h"

#include "records/lesson_store.h"
#include "session/live_line.h"
#include "session/transcript_pipeline.h"
#include "window/confirmation_sheets.h"
#include "window/lesson_control_views.h"
#include "window/lesson_mark_controls.h"
#include "window/lesson_menu.h"
#include "window/lesson_status_bar.h"

#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QProgressBar>
#include <QTest>
#include <QVBoxLayout>

#include <climits>

using namespace pelmor;
using namespace pelmor::presentationtest;
using Sheet = LessonPresentation::Sheet;
using State = LessonModel::SessionState;

namespace {

// One main window's lesson pieces, put together the way the main window does.
struct TestWindow {
    // Owns the widgets below through Qt parents: the menu directly, the others through the central
    // widget. The raw pointers are for access and must not be deleted.
    QMainWindow window;
    LessonPresentation presentation{nullptr};
    LessonCommandsMenu* menu = nullptr;
    CompactLessonControls* controls = nullptr;
    LessonMarkControls* marks = nullptr;
    LessonStatusBar* bar = nullptr;
    // Counts calls of the callback given to the status bar, which the version button triggers.
    int updateChecks = 0;

    // The status bar's callback captures this object, so a TestWindow must stay at its address
    // once built; the fixture holds it through a pointer for its whole life.
    TestWindow(LessonModel& model, Translator& translator, WhisperEngine& whisper) {
        menu = new LessonCommandsMenu(model, presentation, &window);
        window.menuBar()->addMenu(menu);
        auto* central = new QWidget(&window);
        auto* column = new QVBoxLayout(central);
        controls = new CompactLessonControls(model, presentation, central);
        // The two flags are large and compact, so this is the compact variant.
        marks = new LessonMarkControls(model, false, true, central);
        bar = new LessonStatusBar(model, presentation, translator, whisper, [this] { ++updateChecks; }, central);
        column->addWidget(controls);
        column->addWidget(marks);
        column->addStretch(1);
        column->addWidget(bar);
        window.setCentralWidget(central);
        window.resize(1100, 720);
    }

    // Shortcuts reach the active window, and isVisible() is true just for widgets in a shown
    // window, so tests call this before checking either. A failed ASSERT here leaves this function
    // but not the calling test.
    void activate() {
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // Sends the key with Ctrl unless told otherwise, then runs pending events so that updates
    // queued by the command are done before the caller checks them.
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        QTest::keyClick(&window, Qt::Key(key), modifiers);
        QCoreApplication::processEvents();
    }
};

// Adds one lesson window to the presentation fixture, over the model, translator and recogniser
// that the base class provides.
class LessonControlsTest : public PresentationTest {
protected:
    std::unique_ptr<TestWindow> main;

    void SetUp() override {
        PresentationTest::SetUp();
        // Must follow the base SetUp, which prepares the model the widgets refer to.
        main = std::make_unique<TestWindow>(*model, translator, whisper);
    }
    // Ends a running session first, then removes the window, then lets the base class take down
    // what both used. Turning this order round would leave widgets or a session working on objects
    // that are gone.
    void TearDown() override {
        if (model->running()) {
            // The flag is shared with the callback because the wait can time out; a late callback
            // then still writes to live memory.
            auto done = std::make_shared<bool>(false);
            model->finishSession([done] { *done = true; });
            waitUntil([done] { return *done; }, 20000);
        }
        main.reset();
        PresentationTest::TearDown();
    }

    // A listening session from a short tone, started through the model itself.
    void listenToFile() {
        // Needs the sox program on the path. It writes 120 seconds of a 440 Hz tone as 16 kHz,
        // mono, 16-bit audio, long enough that the session does not run out of input during the
        // checks.
        const QString tone = dir.path() + QStringLiteral("/tone.wav");
        QProcess sox;
        sox.start(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"),
                                          QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                          QStringLiteral("16"), tone, QStringLiteral("synth"), QStringLiteral("120"),
                                          QStringLiteral("sine"), QStringLiteral("440"), QStringLiteral("vol"),
                                          QStringLiteral("0.3")});
        ASSERT_TRUE(sox.waitForFinished(60000) && sox.exitCode() == 0);
        auto done = std::make_shared<bool>(false);
        model->startFile(tone, lesson(QStringLiteral("file lesson")), 1, [done] { *done = true; });
        // The callback says that the start has finished, not that it succeeded; the state check
        // after it decides that and prints the model's status on failure.
        ASSERT_TRUE(waitUntil([done] { return *done; }, 20000));
        ASSERT_EQ(model->sessionState(), State::listening) << model->status().toStdString();
    }

    // The same button serves for pause and resume, so tests tell the two roles apart by its object
    // name and text.
    QPushButton* pauseButton() const { return main->controls->pauseButton(); }
};

TEST_F(LessonControlsTest, AFreshWindowShowsTheNotStartedState) {
    // The window has to be on screen first, otherwise each isVisible() below would be false
    // whatever the state.
    main->activate();
    EXPECT_EQ(main->bar->sessionStatus()->text(), QStringLiteral("未开始 · 有效听课 00:00"));
    EXPECT_FALSE(main->bar->sessionStatus()->ticking()) << "nothing to count: the line wakes nobody";
    EXPECT_EQ(main->bar->counts()->text(), QStringLiteral("· 0 句 / 0 卡"));
    EXPECT_TRUE(main->bar->missingKeyNote()->isVisible());
    EXPECT_EQ(main->bar->missingKeyNote()->text(), QStringLiteral("· 未填 API Key，卡片不整理"));
    // With no cards there are no raw ones to organise, so the button stays away.
    EXPECT_FALSE(main->bar->organizeAllButton()->isVisible());
    EXPECT_FALSE(main->bar->recordingIndicator()->isVisible());
    EXPECT_FALSE(main->controls->continueButton()->isVisible());
    EXPECT_TRUE(main->controls->startButton()->isVisible());
    EXPECT_TRUE(main->controls->startButton()->isEnabled());
    EXPECT_TRUE(main->controls->sourcePicker()->isEnabled());
    EXPECT_FALSE(main->controls->pauseButton()->isVisible());
    EXPECT_FALSE(main->controls->busyIndicator()->isVisible());
    EXPECT_EQ(main->controls->audioToggle()->text(), QStringLiteral("原声：不保存"));
    EXPECT_TRUE(main->controls->audioToggle()->isEnabled());
    EXPECT_FALSE(main->marks->confusedButton()->isEnabled());
    EXPECT_EQ(main->marks->feedbackLabel()->text(), QStringLiteral("开始听课后可标记"));
    EXPECT_EQ(main->menu->pauseAction()->text(), QStringLiteral("暂停听课"));
    EXPECT_FALSE(main->menu->pauseAction()->isEnabled());
    // The transcript can be opened without a session, unlike pause, which needs one.
    EXPECT_TRUE(main->menu->transcriptAction()->isEnabled());

    // The key note follows the key at once; the version button checks for updates.
    model->setApiKey(QString::fromLatin1(kKey));
    // No events are processed in between, so the note must react directly to the model's change.
    EXPECT_FALSE(main->bar->missingKeyNote()->isVisible());
    main->bar->versionButton()->click();
    EXPECT_EQ(main->updateChecks, 1);
}

TEST_F(LessonControlsTest, CtrlROpensTheConsentSheetOnTheFirstStartOnly) {
    main->activate();
    main->key(Qt::Key_R);
    EXPECT_EQ(main->presentation.sheet(), Sheet::consent);
    // The microphone is not asked for until the user has agreed to the consent sheet.
    EXPECT_EQ(microphoneQuestions, 0);
    main->key(Qt::Key_R); // a sheet is shown: ignored
    EXPECT_EQ(main->presentation.sheet(), Sheet::consent);
    main->presentation.acceptConsent(false, *model, false);
    // Between the consent and the microphone answer the presentation is busy, and the controls
    // that could begin or alter a start are locked.
    EXPECT_TRUE(main->controls->busyIndicator()->isVisible());
    EXPECT_FALSE(main->controls->startButton()->isEnabled());
    EXPECT_FALSE(main->controls->audioToggle()->isEnabled());
    EXPECT_FALSE(main->controls->sourcePicker()->isEnabled());
    // Refusing the microphone ends this start without a session, and the controls must come back.
    answerMicrophone(false);
    ASSERT_TRUE(waitUntil([&] { return !main->presentation.busy(); }));
    EXPECT_FALSE(main->controls->busyIndicator()->isVisible());
    EXPECT_TRUE(main->controls->startButton()->isEnabled());

    // Asked once: the next Ctrl+R starts at once, from the chosen source.
    main->controls->sourcePicker()->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt reserves for a choice by the user, so the
    // test emits it to have the choice stored.
    Q_EMIT main->controls->sourcePicker()->activated(1);
    EXPECT_TRUE(WindowSettings::useSystemAudio(model->settings()));
    const QString root = LessonStore::root(model->settings());
    // Hidden entries are included so that a leftover dot file or folder would also show up in the
    // comparison.
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden;
    // Taken before the failing start and compared with the same listing after it.
    const QStringList lessons = QDir(root).entryList(all);
    main->key(Qt::Key_R);
    EXPECT_FALSE(main->presentation.sheet());
    EXPECT_TRUE(main->presentation.busy());
    ASSERT_TRUE(waitUntil([&] { return !main->presentation.busy(); }, 20000));
    // The count is still the one from the first, refused start.
    EXPECT_EQ(microphoneQuestions, 1) << "the computer's sound needs no microphone permission";
    EXPECT_EQ(model->audioWarningSettingsURL(), std::optional(LessonModel::systemAudioSettingsURL()))
        << "the start listened to the computer's sound (and found no sound server here)";
    // The failed start says why and leaves no empty lesson behind for the History: the lesson writer
    // removes the folder it made, after whatever it was given for it.
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("启动失败：")))
        << model->status().toStdString();
    // Lets pending writes finish first; otherwise the listing could be read while the folder is
    // still being changed.
    model->awaitCanvasWrites();
    EXPECT_EQ(QDir(root).entryList(all), lessons);
    // These settings are shared beyond this window, so the choice is put back for the tests that
    // follow.
    WindowSettings::shared().setUseSystemAudio(model->settings(), false);
}

TEST_F(LessonControlsTest, TheSaveAudioToggleHoldsTheChoiceForTheNextSessionInEveryWindow) {
    // A second window with its own presentation over the same model: whatever both windows show
    // alike must come from the model.
    TestWindow other(*model, translator, whisper);
    model->setSaveAudio(true);
    EXPECT_EQ(main->controls->audioToggle()->text(), QStringLiteral("原声：保存"));
    // The click changes the choice for the next session, while the stored default set above
    // remains true.
    main->controls->audioToggle()->click();
    EXPECT_EQ(main->controls->audioToggle()->text(), QStringLiteral("原声：不保存"));
    EXPECT_EQ(other.controls->audioToggle()->text(), QStringLiteral("原声：不保存"));
    EXPECT_TRUE(model->saveAudio()) << "the Settings default stays";
}

TEST_F(LessonControlsTest, ContinueButtonExplainsWhyItCannotContinue) {
    model->document().open(lesson(QStringLiteral("2026-03-04 0930 Graphs")));
    QPushButton* cont = main->controls->continueButton();
    main->activate();
    EXPECT_TRUE(cont->isVisible());
    EXPECT_TRUE(cont->isEnabled());
    // The compact button can cut its title, so the tooltip carries the full title on the first
    // line and the explanation after it.
    EXPECT_TRUE(cont->toolTip().startsWith(LessonPresentation::continuationTitle(*model) + QLatin1Char('\n')));
    EXPECT_TRUE(cont->toolTip().endsWith(QStringLiteral("接着这节课继续听，保留原文、画布和录音")));
    // Being read-only blocks continuing this lesson, but starting a new one stays possible.
    model->document().setReadOnly(true, model->readOnlyReason());
    EXPECT_FALSE(cont->isEnabled());
    EXPECT_TRUE(cont->toolTip().endsWith(QStringLiteral("只读课程不能继续听课")));
    EXPECT_TRUE(main->controls->startButton()->isEnabled());
    model->document().setReadOnly(false, model->readOnlyReason());
    // The lesson is made writable just to record a segment that marks it as an external recording.
    // Once it is read-only again both reasons apply, and the tooltip must give the more specific
    // one.
    model->document().recordSegment({QStringLiteral("/x/talk.m4a"), 0, 60, true});
    model->document().setReadOnly(true, model->readOnlyReason());
    EXPECT_TRUE(cont->toolTip().endsWith(QStringLiteral("外部录音课程不能继续听课")));

    model->document().open(lesson(QStringLiteral("2026-03-04 0930 Trees"))); // writable, nothing recorded
    // Continuing goes through its own sheet, so the click alone starts no session.
    cont->click();
    EXPECT_EQ(main->presentation.sheet(), Sheet::continuation);
    EXPECT_EQ(main->bar->sessionStatus()->text(), QStringLiteral("已结束 · 有效听课 00:00"));
}

TEST_F(LessonControlsTest, ListeningPausesAndResumesFromTheKeyboardAndMarksTheLastThirtySeconds) {
    listenToFile();
    main->activate();
    EXPECT_EQ(pauseButton()->objectName(), QStringLiteral("lesson-pause"));
    EXPECT_EQ(pauseButton()->text(), QStringLiteral("暂停"));
    EXPECT_FALSE(main->controls->startButton()->isVisible());
    EXPECT_TRUE(main->controls->endButton()->isVisible());
    EXPECT_EQ(main->menu->pauseAction()->text(), QStringLiteral("暂停听课"));
    EXPECT_TRUE(main->menu->pauseAction()->isEnabled());
    EXPECT_EQ(main->marks->feedbackLabel()->text(), QStringLiteral("往回标记 30 秒 · 不打断字幕"));
    // Listening, the time goes on in the status line by itself.
    ASSERT_TRUE(main->bar->sessionStatus()->ticking());
    // Compares the line with its own earlier text instead of a fixed time, since the session has
    // already run for an unknown moment.
    const QString before = main->bar->sessionStatus()->text();
    EXPECT_TRUE(waitUntil([&] { return main->bar->sessionStatus()->text() != before; }, 5000)) << before.toStdString();

    // Ctrl+1: one confused mark reaching 30 s back, confirmed until its clear runs.
    std::vector<std::function<void()>> clears;
    // Replaces the timer that clears the feedback. The callbacks are collected and run by hand, so
    // the test decides their order and does not wait 2.5 seconds for each.
    main->marks->setDelay([&](int ms, QObject*, std::function<void()> then) {
        EXPECT_EQ(ms, 2500);
        clears.push_back(std::move(then));
    });
    main->key(Qt::Key_1);
    ASSERT_EQ(model->marks().size(), 1u);
    EXPECT_EQ(model->marks()[0].kind, LessonMark::Kind::confused);
    EXPECT_EQ(model->marks()[0].backSec, 30);
    // Reads the log back from disk to show that the mark was stored, not merely held in memory.
    // value(0) gives an empty line if the file has none, and the checks then fail without an
    // out-of-range access.
    const QByteArray line = LessonStore::completeLines(*LessonStore::readIfExists(model->store()->folder() + "/marks.jsonl")).value(0);
    EXPECT_TRUE(line.contains("\"kind\":\"confused\"")) << line.toStdString();
    EXPECT_TRUE(line.contains("\"backSec\":30")) << line.toStdString();
    EXPECT_EQ(main->marks->feedbackLabel()->text(), QStringLiteral("已标记 · 往回 30 秒"));
    // A second press (Ctrl+2) restarts the 2.5 s: the first clear finds a newer press.
    main->key(Qt::Key_2);
    ASSERT_EQ(model->marks().size(), 2u);
    EXPECT_EQ(model->marks()[1].kind, LessonMark::Kind::emphasis);
    ASSERT_EQ(clears.size(), 2u);
    // Runs the clear of the first press after the second press was made. It must leave the text
    // alone, because otherwise the second confirmation would vanish too early.
    clears[0]();
    EXPECT_EQ(main->marks->feedbackLabel()->text(), QStringLiteral("已标记 · 往回 30 秒"));
    // This clear belongs to the latest press, so it brings back the standing hint.
    clears[1]();
    EXPECT_EQ(main->marks->feedbackLabel()->text(), QStringLiteral("往回标记 30 秒 · 不打断字幕"));

    // Ctrl+Shift+P pauses: the button turns into resume and the listening time stands still.
    main->key(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    // Waits for the state and for the busy flag: the pause command is disabled while its window is
    // busy, so the later Ctrl+Shift+P could otherwise be lost.
    ASSERT_TRUE(waitUntil([&] { return model->sessionState() == State::paused && !main->presentation.busy(); }, 10000));
    EXPECT_EQ(pauseButton()->objectName(), QStringLiteral("lesson-resume"));
    EXPECT_EQ(pauseButton()->text(), QStringLiteral("恢复"));
    EXPECT_EQ(main->menu->pauseAction()->text(), QStringLiteral("恢复"));
    EXPECT_FALSE(main->bar->sessionStatus()->ticking());
    // The line no longer ticks, so it is refreshed by hand; a frozen text would prove little if
    // nothing had recalculated it.
    main->bar->sessionStatus()->refresh();
    const QString frozen = main->bar->sessionStatus()->text();
    EXPECT_TRUE(frozen.startsWith(QStringLiteral("已暂停 · 有效听课 "))) << frozen.toStdString();
    const double at = model->clock().seconds();
    // Longer than one second, so a clock that still ran would change the seconds in the line.
    QTest::qWait(1100);
    main->bar->sessionStatus()->refresh();
    EXPECT_EQ(main->bar->sessionStatus()->text(), frozen);
    EXPECT_EQ(model->clock().seconds(), at);
    // Paused: the compact marks still mark.
    main->key(Qt::Key_1);
    EXPECT_EQ(model->marks().size(), 3u);

    main->key(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return model->sessionState() == State::listening && !main->presentation.busy(); }, 10000));
    EXPECT_EQ(pauseButton()->objectName(), QStringLiteral("lesson-pause"));
    // Compares with the time read during the pause: the clock must move on from that value and not
    // begin again at zero.
    EXPECT_TRUE(waitUntil([&] { return model->clock().seconds() > at; }, 3000)) << "the time goes on from where it stood";
    EXPECT_TRUE(main->bar->sessionStatus()->ticking());
}

TEST_F(LessonControlsTest, AFailedMarkShowsWhyInRedAndNeverAnOlderStatus) {
    model->document().open(lesson());
    // Sets the state directly, without audio or a recogniser, which is enough to enable the mark
    // buttons.
    model->sessionMachine().assume(State::listening);
    std::vector<std::function<void()>> clears;
    // Again collects the clears, so the failure text stays until the test runs the matching one.
    main->marks->setDelay([&](int, QObject*, std::function<void()> then) { clears.push_back(std::move(then)); });

    // The log cannot be written: the model's own failure text.
    ASSERT_TRUE(QDir().mkpath(lesson() + QStringLiteral("/marks.jsonl/x")));
    main->marks->confusedButton()->click();
    EXPECT_TRUE(main->marks->failed());
    EXPECT_TRUE(main->marks->feedbackLabel()->text().startsWith(QStringLiteral("标记未能写入："))) << main->marks->feedbackLabel()->text().toStdString();
    ASSERT_EQ(clears.size(), 1u);
    // Kept to compare with the text after the second failure, which must be the same.
    const QString why = main->marks->feedbackLabel()->text();
    clears[0]();
    EXPECT_FALSE(main->marks->failed());
    EXPECT_EQ(main->marks->feedbackLabel()->text(), QStringLiteral("往回标记 30 秒 · 不打断字幕"));

    // The same failure again leaves the status line as it was (no change is announced): the press
    // still says that and why it failed.
    main->marks->confusedButton()->click();
    EXPECT_TRUE(main->marks->failed());
    EXPECT_EQ(main->marks->feedbackLabel()->text(), why);
    ASSERT_EQ(clears.size(), 2u);
    clears[1]();

    // No mark and no word from the model about it: a fixed failure text, not the old status line.
    static_cast<PlaybackEntries&>(*model).setStatus(QStringLiteral("已整理卡片：图"));
    // With the lesson closed there is nowhere to put a mark, and the model leaves its status as
    // set above. The controls must not take that old line for the reason.
    model->document().close();
    main->marks->emphasisButton()->click();
    EXPECT_TRUE(main->marks->failed());
    EXPECT_EQ(main->marks->feedbackLabel()->text(), QStringLiteral("标记未能写入"));
    // Returns to idle because no real session was started that the teardown could finish.
    model->sessionMachine().assume(State::idle);
}

TEST_F(LessonControlsTest, OrganiseAllFollowsTheRawCardsAndTheWindowsState) {
    model->document().open(lesson());
    main->activate();
    // Two sentences with a gap of a second between them, each of which becomes a raw card of its
    // own.
    const Chunk a = sentence(0, 3, QStringLiteral("a")), b = sentence(4, 7, QStringLiteral("b"));
    commit({a, b});
    setCards({*Organizer::rawCard({a}, 1), *Organizer::rawCard({b}, 2)});
    QPushButton* all = main->bar->organizeAllButton();
    EXPECT_TRUE(all->isVisible());
    EXPECT_TRUE(all->isEnabled());
    EXPECT_EQ(main->bar->counts()->text(), QStringLiteral("· 2 句 / 2 卡"));
    // A single card being organised is enough to disable the button for all of them, so the same
    // card cannot be sent twice.
    setOrganizing(*model, {a.id});
    EXPECT_FALSE(all->isEnabled());
    setOrganizing(*model, {});
    // A read-only lesson keeps its raw cards, so the button stays visible but cannot be pressed.
    model->document().setReadOnly(true, model->readOnlyReason());
    EXPECT_FALSE(all->isEnabled());
    model->document().setReadOnly(false, model->readOnlyReason());

    // The click asks for confirmation first and organises nothing by itself.
    all->click();
    EXPECT_EQ(main->presentation.sheet(), Sheet::bulkOrganize);
    // The confirmation without a key: the note, and a confirm that cannot be pressed.
    BulkOrganizeSheet sheet(2, false, [] {}, [] {});
    // The count passed to the sheet appears in the button; the false after it says that there is
    // no key.
    EXPECT_EQ(sheet.confirmButton()->text(), QStringLiteral("确认整理 2 张"));
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());

    // Works on a copy and sets it back through the fixture, so the window hears about the change.
    // With no raw card left, the button disappears and is not just disabled.
    std::vector<NoteCard> cards = model->canvas().cards;
    for (NoteCard& c : cards) c.isRaw = false;
    setCards(cards);
    EXPECT_FALSE(all->isVisible());
}

TEST_F(LessonControlsTest, EveryMenuCommandActsOnTheFocusedWindowOnly) {
    // Both windows share one model, but each has its own presentation, and the sheet and
    // transcript flags live there.
    TestWindow other(*model, translator, whisper);
    // Shown before the main window is activated, so that the focus ends up in the main one.
    other.window.show();
    main->activate();

    // From the menu items.
    main->menu->transcriptAction()->trigger();
    EXPECT_TRUE(main->presentation.showTranscript());
    EXPECT_FALSE(other.presentation.showTranscript());
    main->menu->vocabularyAction()->trigger();
    EXPECT_EQ(main->presentation.sheet(), Sheet::vocabulary);
    main->presentation.dismissSheet();

    // From the shortcuts, in the window that has the focus.
    main->key(Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    // The command toggles: the menu item opened the transcript above, and the shortcut closes it
    // again.
    EXPECT_FALSE(main->presentation.showTranscript());
    EXPECT_FALSE(other.presentation.showTranscript());
    // Moves the focus and waits for it, since the shortcuts are resolved by the active window.
    QApplication::setActiveWindow(&other.window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other.window));
    QTest::keyClick(&other.window, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(&other.window, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(other.presentation.showTranscript());
    EXPECT_EQ(other.presentation.sheet(), Sheet::vocabulary);
    EXPECT_FALSE(main->presentation.showTranscript());
    EXPECT_FALSE(main->presentation.sheet());

    // Pause and resume act through the focused window's coordinator, whose busy flag is its own.
    model->document().open(lesson());
    // Assumes the paused state without a session, since just the menu's text and availability are
    // checked here.
    model->sessionMachine().assume(State::paused);
    EXPECT_EQ(other.menu->pauseAction()->text(), QStringLiteral("恢复"));
    EXPECT_TRUE(other.menu->pauseAction()->isEnabled());
    std::function<void()> done;
    // perform() marks this window as busy until the callback it hands out is called. Keeping that
    // callback lets the test look at the menus in the middle of an operation.
    other.presentation.perform([&](std::function<void()> d) { done = std::move(d); });
    EXPECT_FALSE(other.menu->pauseAction()->isEnabled());
    // The model is shared but the busy flag is not, so an operation in one window leaves the
    // command usable in the other.
    EXPECT_TRUE(main->menu->pauseAction()->isEnabled());
    done();
    EXPECT_TRUE(other.menu->pauseAction()->isEnabled());
    model->sessionMachine().assume(State::idle);

    // A menu without a window to act on.
    LessonCommandsMenu orphan([] { return std::optional<LessonCommandActions>(); });
    // Without a window there is no state to choose between pause and resume, so the item names
    // both and all three commands are disabled.
    EXPECT_EQ(orphan.pauseAction()->text(), QStringLiteral("暂停/恢复听课"));
    EXPECT_FALSE(orphan.pauseAction()->isEnabled() || orphan.transcriptAction()->isEnabled() ||
                 orphan.vocabularyAction()->isEnabled());
}

TEST_F(LessonControlsTest, EngineBadgeAndServiceBanner) {
    // The badge shows a recogniser's name during listening, so the state is assumed before the
    // engine is set further down.
    model->sessionMachine().assume(State::listening);
    EngineBadgeView* badge = main->bar->engineBadge();
    ClaudeServiceStatus service;
    // The banner follows the service status it is given: an empty message hides it, any text shows
    // it.
    ClaudeWarningBanner banner(service, {});
    EXPECT_FALSE(banner.isVisibleTo(&banner) && !banner.isHidden());
    EXPECT_TRUE(banner.isHidden());
    service.setMessage(QStringLiteral("没联网，先保留原文卡，联网后可一键整理"));
    // Lets a change delivered through the event loop reach the banner before it is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(banner.isHidden());
    EXPECT_EQ(banner.messageLabel()->text(), QStringLiteral("没联网，先保留原文卡，联网后可一键整理"));
    service.setMessage(QString());
    QCoreApplication::processEvents();
    EXPECT_TRUE(banner.isHidden());
    // While listening the recogniser's name sits on its capsule, orange for the platform's.
    model->transcriptPipeline().liveLine().setEngine(QStringLiteral("系统识别"), QStringLiteral("PocketSphinx en-US"));
    main->activate();
    QCoreApplication::processEvents();
    ASSERT_TRUE(badge->capsuleShown());
    EXPECT_EQ(badge->nameLabel()->text(), QStringLiteral("系统识别"));
    {
        // Checks the drawn pixels, because the capsule is painted and its colour cannot be read
        // from a property of the label.
        const QImage shot = badge->grab().toImage();
        // A point three pixels in from the left edge of the name, at half its height.
        const QPoint inside = badge->nameLabel()->geometry().topLeft() + QPoint(3, badge->nameLabel()->height() / 2);
        // The grabbed image is in device pixels while the point is in logical ones: at a ratio of
        // 2, the point (10, 8) is pixel (20, 16).
        const QColor fill = shot.pixelColor(inside * shot.devicePixelRatio());
        const QColor background = badge->palette().color(QPalette::Window);
        EXPECT_NE(fill.rgb(), background.rgb()) << "the capsule is drawn";
        // Comparing red with blue recognises an orange without fixing its exact shade.
        EXPECT_GT(fill.red(), fill.blue()) << "orange";
    }
    // While paused no recogniser runs and the name is empty: no capsule, nothing in its place.
    model->transcriptPipeline().liveLine().clearEngine();
    // The name was cleared just before, so both conditions for an empty badge hold.
    model->sessionMachine().assume(State::paused);
    QCoreApplication::processEvents();
    EXPECT_FALSE(badge->capsuleShown());
    EXPECT_FALSE(badge->nameLabel()->isVisibleTo(badge));
    {
        const QImage shot = badge->grab().toImage();
        const QColor background = badge->palette().color(QPalette::Window);
        // Looks at each pixel, so a leftover border or dot is found too. ASSERT stops at the first
        // difference, where EXPECT would report thousands.
        for (int x = 0; x < shot.width(); ++x)
            for (int y = 0; y < shot.height(); ++y)
                ASSERT_EQ(shot.pixelColor(x, y).rgb(), background.rgb()) << "something drawn at " << x << "," << y;
    }
    model->sessionMachine().assume(State::idle);
    EXPECT_FALSE(badge->nameLabel()->isVisibleTo(badge));
}

} // namespace

namespace {

TEST_F(LessonControlsTest, TheFullRowNamesItsButtonsInFullAndDropsThePickerDuringASession) {
    // Shares the main window's presentation, so the full row and the compact one can be compared
    // in the same state.
    LessonControls full(*model, main->presentation, LessonControls::Size::full);
    full.show();
    // The title is long on purpose: the full row must show it whole, while the compact button is
    // limited to 170 pixels.
    model->document().open(lesson(QStringLiteral("2026-03-04 0930 A rather long lesson title for the row")));
    EXPECT_TRUE(full.sourcePicker()->isVisible());
    EXPECT_EQ(full.sourcePicker()->width(), 146);
    EXPECT_EQ(full.continueButton()->text(), LessonPresentation::continuationTitle(*model)) << "never cut";
    // The full button already carries the whole title, so its tooltip holds the explanation alone,
    // without the extra first line of the compact one.
    EXPECT_EQ(full.continueButton()->toolTip(), QStringLiteral("接着这节课继续听，保留原文、画布和录音"));
    EXPECT_EQ(main->controls->sourcePicker()->width(), 138);
    EXPECT_LE(main->controls->continueButton()->maximumWidth(), 170);

    model->sessionMachine().assume(State::listening);
    EXPECT_FALSE(full.sourcePicker()->isVisible());
    // The compact row keeps the picker in place but disabled. isVisibleTo is used because the main
    // window is not shown in this test.
    EXPECT_TRUE(main->controls->sourcePicker()->isVisibleTo(main->controls));
    EXPECT_FALSE(main->controls->sourcePicker()->isEnabled());
    EXPECT_EQ(full.pauseButton()->text(), QStringLiteral("暂停听课"));
    EXPECT_EQ(full.endButton()->text(), QStringLiteral("结束听课"));
    EXPECT_EQ(main->controls->endButton()->text(), QStringLiteral("结束"));
    EXPECT_FALSE(full.continueButton()->isVisible());
    // Making the lesson read-only during a session must not trap the user in it, so ending stays
    // possible.
    model->document().setReadOnly(true, model->readOnlyReason());
    EXPECT_FALSE(full.pauseButton()->isEnabled()) << "a read-only lesson pauses nothing";
    EXPECT_TRUE(full.endButton()->isEnabled()) << "but can be ended";
    model->document().setReadOnly(false, model->readOnlyReason());
    model->sessionMachine().assume(State::idle);
}

TEST_F(LessonControlsTest, TheFullRowKeepsItsButtonsAtTheirNaturalWidthInAWideFocusView) {
    QWidget focus;
    auto* column = new QVBoxLayout(&focus);
    auto* full = new LessonControls(*model, main->presentation, LessonControls::Size::full, &focus);
    column->addWidget(full);
    // Much wider than the buttons need, so a layout that stretched them would be noticed.
    focus.resize(1400, 300);
    focus.show();
    // Sizes are final only after the window has been shown and laid out, so the geometry is read
    // after this.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&focus));
    for (State state : {State::idle, State::listening}) {
        model->sessionMachine().assume(state);
        QCoreApplication::processEvents();
        // The starting values lie outside the row, so the first visible button replaces both.
        int left = INT_MAX, right = 0;
        for (QPushButton* b : {full->startButton(), full->pauseButton(), full->endButton()}) {
            // Each state shows a different set of buttons; hidden ones keep geometry that means
            // nothing here.
            if (!b->isVisible()) continue;
            EXPECT_EQ(b->width(), b->sizeHint().width()) << b->text().toStdString() << " stretched";
            left = std::min(left, b->geometry().left());
            right = std::max(right, b->geometry().right());
        }
        // Fails if no button was visible, because left would still be INT_MAX and right 0.
        ASSERT_LT(left, right);
        // Natural widths alone do not prove that the buttons stand together, so the span from the
        // first to the last is limited as well.
        EXPECT_LT(right - left, full->width() / 2) << "the row is not spread across the view";
    }
    model->sessionMachine().assume(State::idle);
}

TEST_F(LessonControlsTest, MarkButtonsComeInThreeSizes) {
    const struct {
        bool large, compact;
        QSize minimum;
        // Each row gives the large and compact flags, the smallest button size and the gap;
        // neither flag means the middle size.
        int spacing;
    } variants[] = {{true, false, {210, 58}, 24}, {false, true, {100, 20}, 12}, {false, false, {155, 36}, 12}};
    for (const auto& v : variants) {
        LessonMarkControls marks(*model, v.large, v.compact);
        marks.show();
        // Lets the layout run, so that the widths and positions below are real.
        QCoreApplication::processEvents();
        EXPECT_GE(marks.confusedButton()->width(), v.minimum.width());
        EXPECT_GE(marks.confusedButton()->height(), v.minimum.height());
        // QRect::right() is the last column inside the button, one less than x plus width. For a
        // button at 0 with width 155 it is 154, so a neighbour at 167 gives 167 - 154 - 1 = 12.
        const int gap = marks.emphasisButton()->x() - marks.confusedButton()->geometry().right() - 1;
        EXPECT_EQ(gap, v.spacing);
        EXPECT_EQ(marks.confusedButton()->toolTip(), QStringLiteral("没听懂：标记刚才 30 秒（仅应用内快捷键）"));
        EXPECT_EQ(marks.emphasisButton()->accessibleName(), QStringLiteral("老师强调"));
        // Without a session both are disabled and their shortcuts do nothing.
        EXPECT_FALSE(marks.confusedButton()->isEnabled());
    }
}

} // namespace
