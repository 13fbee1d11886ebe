// Switching lessons while one is still being read: the last click in the history panel wins, a click
// back to the lesson on screen included, and a session started meanwhile neither waits for the read
// nor gets the read's lesson put in its place. The reads are held on their thread, so they are still
// in flight whatever the machine's speed. Between a large lesson and a small one, each lesson's canvas
// typesets only that lesson.
#include "journey_fixture.h"
#include "lesson_open.h"

#include "app/windows/recording_consent_sheet.h"
#include "canvas/canvas_card_drawing.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "library/history_panel.h"
#include "records/lesson_store.h"
#include "records/serial_queue.h"
#include "session/lesson_model.h"
#include "window/main_view.h"

#include <QFile>
#include <QFileInfo>
#include <QListView>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace pelmor;
using namespace journey;

namespace {

const QString kAlgebra = QStringLiteral("2026-04-01 0900 Algebra");
const QString kBiology = QStringLiteral("2026-04-02 0900 Biology");
const QString kChemistry = QStringLiteral("2026-04-03 0900 Chemistry");

void storeThree(const QString& root) {
    for (const QString& name : {kAlgebra, kBiology, kChemistry})
        storeLesson(root + QLatin1Char('/') + name,
                    {sentence(1, name.section(QLatin1Char(' '), 2) + QStringLiteral(" begins.")),
                     sentence(6, QStringLiteral("And goes on."))});
}

// The row of a lesson in the panel's list; -1 when it is not listed.
int rowOf(HistoryPanel* panel, const QString& name) {
    QAbstractItemModel* rows = panel->lessonList()->model();
    for (int i = 0; i < rows->rowCount(); ++i)
        if (rows->index(i, 0).data(Qt::UserRole + 1).toString() == name) return i; // the row's folder name
    return -1;
}

// Every read asked for has ended and its answer, if any, has reached the window thread.
bool readsSettled(LessonModel& model) {
    if (!waitUntil([&] { return !model.opening(); })) return false;
    LessonModel::openingQueue().sync([] {});
    bool turned = false;
    QMetaObject::invokeMethod(qApp, [&] { turned = true; }, Qt::QueuedConnection);
    return waitUntil([&] { return turned; });
}

class LessonSwitch : public JourneyTest {
protected:
    // The folder of every lesson put on screen after Algebra.
    std::vector<QString> shown;

    void SetUp() override {
        storeThree(root());
        launch();
        openFromHistory(kAlgebra);
        QObject::connect(&model(), &LessonModel::storeChanged, [this] {
            if (model().store()) shown.push_back(model().store()->folder());
        });
    }

    // With Algebra on screen and the reads held, clicks these rows in turn, then lets the reads go.
    void clickWhileHeld(std::initializer_list<QString> names) {
        HistoryPanel* panel = openHistory();
        ASSERT_TRUE(panel);
        {
            testsupport::HeldReader reader;
            for (const QString& name : names) {
                ASSERT_TRUE(workspace()->historyPanel()) << "the panel went before " << name.toStdString();
                const int row = rowOf(panel, name);
                ASSERT_GE(row, 0) << name.toStdString() << " is not listed";
                clickRow(panel->lessonList(), row);
            }
        }
        ASSERT_TRUE(readsSettled(model()));
    }
};

} // namespace

TEST_F(LessonSwitch, AClickBackToTheLessonOnScreenWinsOverTheReadInFlight) {
    clickWhileHeld({kBiology, kAlgebra});
    EXPECT_EQ(openFolder(), lesson(kAlgebra));
    EXPECT_TRUE(shown.empty()) << "Biology was put on screen after the click back to Algebra";
    EXPECT_FALSE(model().opening());
    EXPECT_FALSE(model().status().contains(kBiology)) << model().status().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !workspace()->historyPanel(); })) << "the click back closes the panel";
    // The abandoned read kept nothing of Biology: the folder is free for another window.
    EXPECT_TRUE(LessonStore(lesson(kBiology)).holdsLock());
}

namespace {

const QString kLarge = QStringLiteral("2026-04-04 0900 Large");

// A lesson of `count` cards, each citing a sentence of its own, every title different.
std::vector<NoteCard> storeLarge(const QString& folder, int count) {
    std::vector<Chunk> chunks;
    std::vector<NoteCard> cards;
    QByteArray transcript;
    for (int i = 0; i < count; ++i) {
        Chunk said = sentence(i * 4.0, QStringLiteral("Sentence %1 of the large lesson.").arg(i));
        transcript += encodeTranscriptLine(said) + '\n';
        cards.push_back(card(400.0 * (i % 40), 300.0 * (i / 40), QStringLiteral("大课第 %1 张卡").arg(i),
                             QStringLiteral("Point of card %1").arg(i), {said}));
    }
    storeLesson(folder, {}, cards);
    QFile file(folder + QStringLiteral("/transcript.jsonl"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(transcript) == transcript.size());
    return cards;
}

// Once a turn of the event loop, for every canvas tab of the window: the lesson open when it was first
// seen (the one it was made for) and every card it has held a drawing of; and for the tab on view,
// whether it showed the empty canvas's hint while the open lesson has cards, and whether it did not
// show all of the open lesson's cards yet.
class TabWatch {
public:
    struct Seen {
        QString folder;
        QSet<QUuid> drawn;
        int behind = 0; // turns on view without all of the open lesson's cards
    };

    TabWatch(QWidget* window, LessonModel& model) : window_(window), model_(model) { turn(); }
    ~TabWatch() { *alive_ = false; }

    const std::vector<Seen>& seen() const { return seen_; }
    int emptyHintsShown() const { return emptyHints_; }

private:
    void turn() {
        const QString open = model_.store() ? model_.store()->folder() : QString();
        for (CanvasView* tab : window_->findChildren<CanvasView*>()) {
            bool known = false;
            const int index = tab->property("watched").toInt(&known);
            if (!known) {
                tab->setProperty("watched", int(seen_.size()));
                seen_.push_back({open, {}});
            }
            Seen& seen = seen_[size_t(known ? index : int(seen_.size()) - 1)];
            const CanvasScene& scene = tab->content()->scene();
            for (auto it = scene.drawings().constBegin(); it != scene.drawings().constEnd(); ++it) seen.drawn.insert(it.key());
            if (!tab->isVisible()) continue;
            const std::size_t cards = model_.canvas().cards.size();
            if (cards > 0 && tab->content()->emptyStateShown()) ++emptyHints_;
            if (std::size_t(scene.frames().size()) != cards) ++seen.behind;
        }
        QMetaObject::invokeMethod(
            qApp, [this, alive = alive_] {
                if (*alive) turn();
            },
            Qt::QueuedConnection);
    }

    QWidget* window_;
    LessonModel& model_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Seen> seen_;
    int emptyHints_ = 0;
};

} // namespace

// From a lesson of 2,000 cards to a small one and back, through the history panel. The canvas made for
// each lesson is made while the model still holds the lesson left: it typesets and lays out only its
// own lesson's cards, the lesson left is not typeset again on the way out, a large lesson comes in on
// the turns after the one that opened it, and no turn shows the empty canvas's hint for a lesson with cards. The canvas left goes
// once it has let go of its cards.
TEST_F(LessonSwitch, EachLessonsCanvasTypesetsOnlyThatLessonBothWays) {
    constexpr int many = 2000;
    const std::vector<NoteCard> large = storeLarge(lesson(kLarge), many);
    QSet<QUuid> largeIDs;
    for (const NoteCard& c : large) largeIDs.insert(c.id);
    const auto showsWhole = [&] {
        CanvasView* tab = canvas();
        return tab && tab->isVisible() && std::size_t(tab->content()->scene().frames().size()) == model().canvas().cards.size();
    };
    openFromHistory(kLarge);
    ASSERT_TRUE(waitUntil(showsWhole, 120000));
    ASSERT_EQ(model().canvas().cards.size(), std::size_t(many));

    TabWatch watch(window, model());
    const auto onlyTab = [&] { return window->findChildren<CanvasView*>().size() == 1; };

    // Leaving the large lesson: what is typeset is the small lesson's few texts, not the large one's again
    // (each of its cards has a title of its own).
    const std::uint64_t typesetBefore = CanvasTypeset::typesetCount();
    openFromHistory(kBiology);
    ASSERT_TRUE(waitUntil(showsWhole, 120000));
    ASSERT_TRUE(waitUntil(onlyTab, 60000)) << "the large lesson's canvas stays";
    const std::uint64_t typesetLeaving = CanvasTypeset::typesetCount() - typesetBefore;
    const std::vector<NoteCard> small = model().canvas().cards;
    ASSERT_FALSE(small.empty());
    QSet<QUuid> smallIDs;
    for (const NoteCard& c : small) smallIDs.insert(c.id);

    openFromHistory(kLarge);
    ASSERT_TRUE(waitUntil(showsWhole, 120000));
    ASSERT_TRUE(waitUntil(onlyTab, 60000)) << "the small lesson's canvas stays";
    bool turned = false; // the watch has seen the tab as it is now
    QMetaObject::invokeMethod(qApp, [&] { turned = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(waitUntil([&] { return turned; }));

    EXPECT_LT(typesetLeaving, std::uint64_t(many / 10)) << "texts typeset while leaving the large lesson";
    const std::map<QString, const QSet<QUuid>*> cardsOf{{lesson(kLarge), &largeIDs}, {lesson(kBiology), &smallIDs}};
    int tabs = 0;
    for (const TabWatch::Seen& seen : watch.seen()) {
        const auto own = cardsOf.find(seen.folder);
        ASSERT_NE(own, cardsOf.end()) << seen.folder.toStdString();
        ++tabs;
        const QSet<QUuid> foreign = seen.drawn - *own->second;
        EXPECT_TRUE(foreign.isEmpty()) << "the canvas made for " << QFileInfo(seen.folder).fileName().toStdString()
                                       << " typeset " << foreign.size() << " cards of the lesson left";
        EXPECT_EQ(seen.drawn.size(), own->second->size()) << QFileInfo(seen.folder).fileName().toStdString();
    }
    EXPECT_EQ(tabs, 3) << "the large lesson's, the small lesson's and the large lesson's again";
    EXPECT_EQ(watch.emptyHintsShown(), 0) << "turns that showed the empty canvas's hint for a lesson with cards";
    // Typeset in turns after the one that opened it (how many depends on the machine's speed: the card
    // budget's test counts them).
    ASSERT_FALSE(watch.seen().empty());
    EXPECT_GE(watch.seen().back().behind, 1) << "the large lesson was laid out in the task that opened it";
}

TEST_F(LessonSwitch, TheLastOfTwoClickedLessonsIsTheOneShown) {
    clickWhileHeld({kBiology, kChemistry});
    EXPECT_EQ(openFolder(), lesson(kChemistry));
    EXPECT_EQ(shown, std::vector{lesson(kChemistry)}) << "Biology was put on screen on the way";
    EXPECT_EQ(model().status(), QStringLiteral("已打开：") + kChemistry + QStringLiteral("（2 句，1 张卡）"));
    EXPECT_TRUE(waitUntil([&] { return !workspace()->historyPanel(); }));
    EXPECT_TRUE(LessonStore(lesson(kBiology)).holdsLock());
}

namespace {

// Notes the longest time the window thread went without turning its event loop, and, from a thread
// of its own, lets the held reads go once the window thread has stood still for `stuck`: a window
// thread that waits for a held read is freed, and that it had to be is remembered.
class MainThreadWatch {
public:
    MainThreadWatch(testsupport::HeldReader& reader, std::chrono::seconds stuck) : reader_(reader) {
        clock_.start();
        tick_.setInterval(5);
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
            std::lock_guard lock(mutex_);
            beat_ = now;
        });
        tick_.start();
        watcher_ = std::thread([this, stuck] {
            std::unique_lock lock(mutex_);
            while (!done_) {
                const qint64 seen = beat_;
                if (changed_.wait_for(lock, stuck, [&] { return done_ || beat_ != seen; })) continue;
                freed_ = true;
                lock.unlock();
                reader_.release();
                return;
            }
        });
    }
    ~MainThreadWatch() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        watcher_.join();
    }
    // The longest gap between two turns of the window thread so far, in milliseconds.
    qint64 longestMs() const { return longest_; }
    bool hadToFreeTheWindowThread() {
        std::lock_guard lock(mutex_);
        return freed_;
    }

private:
    testsupport::HeldReader& reader_;
    QElapsedTimer clock_;
    QTimer tick_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    qint64 beat_ = 0;
    bool done_ = false;
    bool freed_ = false;
    std::thread watcher_;
};

using LiveLessonSwitch = LiveJourney;

} // namespace

TEST_F(LiveLessonSwitch, ANewSessionStartedWhileALessonIsReadNeitherWaitsForItNorShowsIt) {
    storeThree(root());
    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    const int row = rowOf(panel, kBiology);
    ASSERT_GE(row, 0);
    bool biologyShown = false;
    QObject::connect(&model(), &LessonModel::storeChanged, [&] {
        if (model().store() && model().store()->folder() == lesson(kBiology)) biologyShown = true;
    });

    testsupport::HeldReader reader;
    MainThreadWatch watch(reader, std::chrono::seconds(15));
    clickRow(panel->lessonList(), row);
    ASSERT_TRUE(model().opening());

    // The start button at once, with Biology's read held.
    auto* start = visibleChild<QPushButton>(window->mainView(), QStringLiteral("lesson-start"));
    ASSERT_TRUE(start);
    click(start);
    auto* consent = qobject_cast<RecordingConsentSheet*>(window->shownSheet());
    ASSERT_TRUE(consent) << "the first start asks about the recording";
    click(consent->findChild<QPushButton*>(QStringLiteral("consent-save")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::listening; }, 60000))
        << model().status().toStdString();
    EXPECT_FALSE(watch.hadToFreeTheWindowThread()) << "the session's start waited on the window thread for the read";
    const QString folder = openFolder();
    EXPECT_TRUE(folder.startsWith(root()));
    EXPECT_NE(folder, lesson(kBiology));
    EXPECT_FALSE(model().opening());
    RecordProperty("longest_window_thread_task_ms", int(watch.longestMs()));
    std::printf("[ figure ] longest window-thread task while starting: %lld ms\n", (long long)watch.longestMs());

    // The read, let go now, ends into nothing: the session's lesson stays.
    reader.release();
    ASSERT_TRUE(readsSettled(model()));
    EXPECT_EQ(openFolder(), folder);
    EXPECT_FALSE(biologyShown) << "the read's lesson was put in place of the session's";
    EXPECT_EQ(model().sessionState(), LessonModel::SessionState::listening);
    EXPECT_TRUE(LessonStore(lesson(kBiology)).holdsLock());
    EXPECT_TRUE(soundArrives()) << "no sound reaches the recogniser";

    auto* end = visibleChild<QPushButton>(window->mainView(), QStringLiteral("lesson-end"));
    ASSERT_TRUE(end);
    click(end);
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::idle; }, 30000))
        << model().status().toStdString();
}
