// A live lesson from the first start to its end, recorded from the private PulseAudio daemon of the
// tests: "开始新课", the recording consent ("保存原声并开始"), two marks, pause, resume, "结束". The
// lesson's folder then holds the sentences as raw cards, both marks and a recording with audio.
// The recogniser is a stand-in that commits the sentences the test gives it.
#include "journey_fixture.h"

#include "app/windows/recording_consent_sheet.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "records/codec.h"
#include "records/lesson_store.h"
#include "records/timeline.h"
#include "session/lesson_model.h"
#include "window/lesson_mark_controls.h"
#include "window/main_view.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QtTest/QTest>

#include <functional>
#include <optional>

using namespace pelmor;
using namespace journey;

namespace {

using LiveLesson = LiveJourney;

// The canvas tab's scene shows the lesson as opening a lesson shows it, settled at the size of the tab's
// canvas: the whole lesson where its cards read at that size, else the newest card, which the student
// reads without zooming: its top and its whole width in view, its text (a card's point text is 14
// points) no smaller than the smallest text of the subtitle strip (13 points); and no hint of other
// cards to pan to where there are none.
bool readsWithoutZooming(CanvasView* tab) {
    if (!tab) return false;
    CanvasScene& scene = tab->content()->scene();
    auto* input = tab->findChild<QWidget*>(QStringLiteral("canvas-input"));
    if (!input || QSizeF(input->size()) != scene.size() || scene.isAnimating() || scene.cards().empty()) return false;
    if (!(scene.viewport() == scene.settledView())) return false;
    const CanvasRect newest = scene.frames()[scene.cards().back().id];
    const CanvasRect view = scene.viewport().visibleRect(scene.size());
    return scene.viewport().scale * 14 >= 13 - 1e-9 && view.contains(QPointF(newest.minX(), newest.minY())) &&
           view.contains(QPointF(newest.maxX(), newest.minY())) && !tab->content()->zoomHint()->isVisible();
}

std::string viewOf(CanvasView* tab) {
    if (!tab) return "no canvas";
    CanvasScene& scene = tab->content()->scene();
    const CanvasViewport fit = CanvasViewport::fitting(scene.contentBounds(), scene.size());
    return "scale " + std::to_string(scene.viewport().scale) + " where the whole lesson fits at " + std::to_string(fit.scale) +
           " in " + std::to_string(int(scene.size().width())) + "×" + std::to_string(int(scene.size().height())) +
           (tab->content()->zoomHint()->isVisible() ? ", with the hint to pan" : "");
}

} // namespace

TEST_F(LiveLesson, ConsentMarksPauseResumeAndEndLeaveTheLessonOnDisk) {
    MainView* view = window->mainView();
    auto* start = visibleChild<QPushButton>(view, QStringLiteral("lesson-start"));
    ASSERT_TRUE(start);
    click(start);
    auto* consent = qobject_cast<RecordingConsentSheet*>(window->shownSheet());
    ASSERT_TRUE(consent) << "the first start asks about the recording";
    click(consent->findChild<QPushButton*>(QStringLiteral("consent-save")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::listening; }, 20000))
        << model().status().toStdString();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(model().store());
    const QString folder = model().store()->folder();
    EXPECT_TRUE(folder.startsWith(root()));
    EXPECT_TRUE(soundArrives()) << "no sound reaches the recogniser";

    const Chunk first = heard(QStringLiteral("Today we start with thermodynamics."));
    engine->say(first);
    ASSERT_TRUE(waitUntil([&] { return model().chunks().size() == 1; }));

    // Two marks, one of each kind, from the mark strip.
    LessonMarkControls* marks = view->markControls();
    ASSERT_TRUE(marks);
    click(marks->confusedButton());
    click(marks->emphasisButton());
    EXPECT_TRUE(waitUntil([&] { return model().marks().size() == 2; })) << marks->feedbackLabel()->text().toStdString();

    // Pause and resume with the same button.
    auto* pause = visibleChild<QPushButton>(view, QStringLiteral("lesson-pause"));
    ASSERT_TRUE(pause);
    click(pause);
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::paused; }, 10000));
    auto* resume = visibleChild<QPushButton>(view, QStringLiteral("lesson-resume"));
    ASSERT_TRUE(resume);
    click(resume);
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::listening; }, 20000));
    EXPECT_TRUE(soundArrives()) << "no sound after resuming";
    const Chunk second = heard(QStringLiteral("The first law is about energy."));
    engine->say(second);
    ASSERT_TRUE(waitUntil([&] { return model().chunks().size() == 2; }));

    auto* end = visibleChild<QPushButton>(view, QStringLiteral("lesson-end"));
    ASSERT_TRUE(end);
    click(end);
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::idle; }, 30000))
        << model().status().toStdString();
    app.reset();

    LessonStore store(folder);
    const std::vector<Chunk> chunks = store.loadChunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].en, first.en);
    EXPECT_EQ(chunks[1].en, second.en);

    // Without a key nothing organises the sentences: they wait on the canvas as raw cards, one for the
    // part before the pause and one for the part after it.
    const std::optional<LessonCanvas> canvas = store.loadCanvas();
    ASSERT_TRUE(canvas);
    ASSERT_EQ(canvas->cards.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(canvas->cards[i].isRaw);
        QString text;
        for (const NotePoint& p : canvas->cards[i].points) text += p.en;
        EXPECT_TRUE(text.contains(i == 0 ? first.en : second.en)) << text.toStdString();
    }

    const std::vector<LessonMark> saved = store.loadMarks();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].kind, LessonMark::Kind::confused);
    EXPECT_EQ(saved[1].kind, LessonMark::Kind::emphasis);

    // The recording: its segments (one before the pause, one after) and their audio.
    const std::vector<RecordingSegment> segments = store.loadRecording();
    ASSERT_EQ(segments.size(), 2u);
    for (const RecordingSegment& s : segments) {
        const std::optional<QString> file = LessonStore::segmentFile(folder, s);
        ASSERT_TRUE(file);
        EXPECT_GT(QFileInfo(*file).size(), 1000) << file->toStdString();
    }
}

// Cards come in while listening, each shown in the small canvas below the subtitles. Once the lesson
// pauses, and once it ends, the canvas shows the lesson as opening it from history does, not the zoom
// at which the last card was shown beside the subtitles: a lesson without a key is one raw card of
// lecture sentences for each part, too tall to read whole, so the newest card shows at a readable size
// from its top. The tests' CMakeLists run it on a desktop screen and on a laptop's at 150 %.
TEST_F(LiveLesson, PausedEndedOrOpenedTheCanvasOfRawCardsReadsWithoutZooming) {
    // The window at its default size as far as the screen holds it (on a laptop at 150 %, the screen).
    const auto holdOnScreen = [&] {
        const QSize size = window->size().boundedTo(window->screen()->availableGeometry().size());
        window->resize(size);
        ASSERT_TRUE(waitUntil([&] { return window->size() == size; }));
    };
    holdOnScreen();
    MainView* view = window->mainView();
    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-start")));
    auto* consent = qobject_cast<RecordingConsentSheet*>(window->shownSheet());
    ASSERT_TRUE(consent);
    click(consent->findChild<QPushButton*>(QStringLiteral("consent-skip")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::listening; }, 20000))
        << model().status().toStdString();
    ASSERT_TRUE(engine);
    const QString folder = model().store()->folder();
    const std::vector<Chunk> lecture = photosynthesisLesson();
    const auto hear = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const double now = clock ? clock() : 0;
            engine->say(spoken(std::max(0.0, now - 6), lecture[i].en, QString()));
            ASSERT_TRUE(waitUntil([&] { return model().chunks().size() == i + 1; }));
        }
    };

    hear(0, 7);
    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-pause")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::paused; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return model().canvas().cards.size() == 1; })) << "the pause made no card";
    EXPECT_TRUE(waitUntil([&] { return readsWithoutZooming(canvas()); }, 5000)) << "paused: " << viewOf(canvas());

    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-resume")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::listening; }, 20000));
    hear(7, 12);
    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-end")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::idle; }, 30000))
        << model().status().toStdString();
    ASSERT_TRUE(waitUntil([&] { return model().canvas().cards.size() == 2 && canvasShowsLesson(); }));
    EXPECT_TRUE(waitUntil([&] { return readsWithoutZooming(canvas()); }, 5000)) << "ended: " << viewOf(canvas());
    const CanvasViewport ended = canvas()->content()->scene().viewport();
    const QSizeF endedSize = canvas()->content()->scene().size();

    // The same lesson opened from history in a window of the same size.
    app.reset();
    launch();
    holdOnScreen();
    openFromHistory(QDir(folder).dirName());
    ASSERT_TRUE(waitUntil([&] { return readsWithoutZooming(canvas()); }, 5000)) << "opened: " << viewOf(canvas());
    ASSERT_EQ(canvas()->content()->scene().size(), endedSize);
    EXPECT_DOUBLE_EQ(canvas()->content()->scene().viewport().scale, ended.scale);
    EXPECT_LT((canvas()->content()->scene().viewport().offset - ended.offset).manhattanLength(), 0.5);
}

// The sound server is slow to answer (here it answers nothing until the test lets it go) when 开始新课
// and later 恢复 start the microphone: the window goes on answering meanwhile and shows the work under
// way, offering no pause or end, and listens once the server answers. The session then ends with no
// capture of ours left on the server.
TEST_F(LiveLesson, TheWindowAnswersWhileTheMicrophoneWaitsForTheSoundServer) {
    MainView* view = window->mainView();
    const auto listening = [&] { return model().sessionState() == LessonModel::SessionState::listening; };
    const auto button = [&](const char* name) { return visibleChild<QPushButton>(view, QString::fromLatin1(name)); };
    Watchdog watchdog("starting while the sound server is slow", std::chrono::seconds(120));
    ASSERT_TRUE(captureStreams().filter(QStringLiteral("Pelmor microphone")).isEmpty());

    struct Step {
        const char* what;
        const char* button;
        std::function<void()> after; // the questions the click brings up, answered
    };
    const Step steps[] = {
        {"开始新课", "lesson-start",
         [&] {
             auto* consent = qobject_cast<RecordingConsentSheet*>(window->shownSheet());
             ASSERT_TRUE(consent) << "the first start asks about the recording";
             click(consent->findChild<QPushButton*>(QStringLiteral("consent-save")));
         }},
        {"恢复", "lesson-resume", [] {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::optional<HeldPulseServer> server(std::in_place);
        ASSERT_TRUE(server->held()) << "the test daemon's pid is unknown";
        const std::shared_ptr<StandInRecognizer> earlier = engine;
        QPushButton* start = button(step.button);
        ASSERT_TRUE(start && start->isEnabled());
        click(start);
        ASSERT_NO_FATAL_FAILURE(step.after());
        // The recogniser is made just before the audio starts.
        ASSERT_TRUE(waitUntil([&] { return (engine && engine != earlier) || server->windowWaited(); }, 20000));
        EXPECT_FALSE(waitUntil(listening, 1000)) << "listening while the server answers nothing";
        EXPECT_FALSE(server->windowWaited()) << "the window's thread waited for the sound server";
        EXPECT_TRUE(visibleChild<QProgressBar>(view, QStringLiteral("lesson-busy"))) << "the window shows no work under way";
        for (const char* other : {"lesson-pause", "lesson-resume", "lesson-end"})
            if (QPushButton* b = button(other)) EXPECT_FALSE(b->isEnabled()) << other;
        EXPECT_FALSE(view->historyButton()->isEnabled()) << "another lesson could be opened meanwhile";

        server->release();
        ASSERT_TRUE(waitUntil(listening, 20000)) << model().status().toStdString();
        EXPECT_TRUE(soundArrives()) << "no sound reaches the recogniser";
        server.reset();
        if (&step == &steps[0]) {
            click(button("lesson-pause"));
            ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::paused; }, 10000));
        }
    }
    ASSERT_TRUE(model().store());
    const QString folder = model().store()->folder();
    click(button("lesson-end"));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::idle; }, 30000))
        << model().status().toStdString();
    EXPECT_TRUE(waitUntil([&] { return captureStreams().filter(QStringLiteral("Pelmor microphone")).isEmpty(); }, 5000))
        << captureStreams().join(QLatin1Char(',')).toStdString();
    app.reset();
    std::vector<SessionEvent::Kind> kinds;
    for (const QByteArray& line : lines(folder + QStringLiteral("/sessions.jsonl")))
        if (auto e = decodeLine<SessionEvent>(line)) kinds.push_back(e->kind);
    EXPECT_EQ(kinds, (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::pause, SessionEvent::Kind::resume,
                                  SessionEvent::Kind::end}));
}
