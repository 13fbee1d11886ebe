// Switching lessons while one is still being read: the last click in the history panel wins, a click
// back to the lesson on screen included, and a session started meanwhile neither waits for the read
// nor gets the read's lesson put in its place. The reads are held on their thread, so they are still
// in flight whatever the machine's speed.
#include "journey_fixture.h"
#include "lesson_open.h"

#include "app/windows/recording_consent_sheet.h"
#include "library/history_panel.h"
#include "records/lesson_store.h"
#include "records/serial_queue.h"
#include "session/lesson_model.h"
#include "window/main_view.h"

#include <QListView>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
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
