// The read of a lesson folder in flight: the last request wins, an abandoned read's result never
// arrives and its folder's lock is let go, and the owner never waits for a read unless it is about to
// open that very folder. The reads run on a queue of the test's own, held at a gate, so each is still
// in flight when the test says so, whatever the machine's speed.
#include "session/lesson_opening.h"

#include "records/lesson_store.h"
#include "records/serial_queue.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace pelmor;
using testsupport::waitUntil;

namespace {

// Holds every read after it took its folder's lock, until opened.
class Gate {
public:
    ~Gate() { open(); }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Waits until `n` reads reached the gate.
    bool entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int entered_ = 0;
};

class LessonOpeningTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    SerialQueue queue{"test.open"};
    Gate gate;
    std::vector<QString> started, dropped, read, cancelled;
    std::vector<bool> loaded;
    int activeChanges = 0;
    std::unique_ptr<LessonOpening> opening;

    void SetUp() override {
        for (const char* name : {"a", "b", "c"}) QDir(dir.path()).mkpath(QString::fromLatin1(name));
        LessonOpening::Hooks hooks;
        hooks.starting = [this](const QString& f) { started.push_back(name(f)); };
        hooks.dropped = [this](const QString& f) { dropped.push_back(name(f)); };
        hooks.read = [this](LessonOpening::Result& r) {
            read.push_back(name(r.folder));
            loaded.push_back(r.loaded && r.loaded->store && r.loaded->store->holdsLock());
        };
        hooks.activeChanged = [this] { ++activeChanges; };
        auto reader = [this](const QString& folder, const CancelToken& cancel) {
            LessonDocument::Loaded out;
            out.store = std::make_unique<LessonStore>(folder);
            gate.pass();
            if (cancel.isCancelled()) {
                std::lock_guard lock(mutex);
                cancelled.push_back(name(folder));
            }
            return out;
        };
        auto post = [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); };
        opening = std::make_unique<LessonOpening>(queue, reader, post, std::move(hooks));
    }
    void TearDown() override {
        opening.reset();
        gate.open();
        queue.sync([] {});
    }

    QString folder(const char* name) const { return dir.path() + QLatin1Char('/') + QString::fromLatin1(name); }
    QString name(const QString& folder) const { return folder.section(QLatin1Char('/'), -1); }
    // No other store holds the folder's lock.
    bool free(const char* name) const { return LessonStore(folder(name)).holdsLock(); }
    // Every read queued so far has ended and what it posted back has been delivered.
    void settle() {
        queue.sync([] {});
        bool turned = false;
        QMetaObject::invokeMethod(qApp, [&] { turned = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(waitUntil([&] { return turned; }));
    }
    std::vector<QString> cancelledReads() {
        std::lock_guard lock(mutex);
        return cancelled;
    }

    std::mutex mutex;
};

using Names = std::vector<QString>;

} // namespace

TEST_F(LessonOpeningTest, ANewerRequestSupersedesTheOlderOnesAndOnlyItIsRead) {
    opening->request(folder("a"));
    ASSERT_TRUE(gate.entered(1));
    opening->request(folder("b"));
    opening->request(folder("c"));
    EXPECT_TRUE(opening->active());
    EXPECT_EQ(opening->target(), folder("c"));
    EXPECT_EQ(dropped, (Names{"a", "b"})) << "each superseded request ends at once";
    EXPECT_EQ(started, (Names{"a", "b", "c"}));
    EXPECT_EQ(activeChanges, 1);

    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !opening->active(); }));
    settle();
    EXPECT_EQ(read, (Names{"c"}));
    EXPECT_EQ(loaded, (std::vector<bool>{true}));
    EXPECT_EQ(activeChanges, 2);
    EXPECT_EQ(cancelledReads(), (Names{"a"})) << "the read under way was told to stop; b never began";
    EXPECT_TRUE(free("a"));
    EXPECT_TRUE(free("b"));
}

TEST_F(LessonOpeningTest, ARequestForTheShownLessonEndsThePendingReadAndReadsNothing) {
    opening->request(folder("b"));
    ASSERT_TRUE(gate.entered(1));
    opening->request(folder("a"), true);
    EXPECT_FALSE(opening->active());
    EXPECT_EQ(dropped, (Names{"b"}));
    EXPECT_EQ(started, (Names{"b"})) << "the shown lesson is not read again";
    EXPECT_EQ(activeChanges, 2);

    gate.open();
    settle();
    EXPECT_TRUE(read.empty()) << "the pending read came through after the click back";
    EXPECT_TRUE(free("b"));

    // With nothing in flight it changes nothing.
    opening->request(folder("a"), true);
    EXPECT_EQ(dropped, (Names{"b"}));
    EXPECT_EQ(activeChanges, 2);
}

TEST_F(LessonOpeningTest, AnAbandonedReadsResultIsDroppedWhetherStillReadingOrAlreadyOnItsWay) {
    // Still reading: its store goes on the queue when the read ends.
    opening->request(folder("a"));
    ASSERT_TRUE(gate.entered(1));
    opening->abandon();
    EXPECT_FALSE(opening->active());
    EXPECT_EQ(dropped, (Names{"a"}));
    gate.open();
    settle();
    EXPECT_TRUE(read.empty());
    EXPECT_TRUE(free("a"));

    // Read, its result posted but not yet delivered: the lock goes with the abandon, on the queue, before
    // any later read there asks for it; nothing of it is freed on the owner's thread.
    opening->request(folder("b"));
    queue.sync([] {});
    EXPECT_FALSE(free("b")) << "the result on its way holds the folder";
    std::promise<void> busy;
    queue.async([held = busy.get_future().share()] { held.wait(); });
    opening->abandon();
    EXPECT_FALSE(free("b")) << "the result was let go on the owner's thread";
    busy.set_value();
    queue.sync([] {});
    EXPECT_TRUE(free("b"));
    settle();
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(dropped, (Names{"a", "b"}));
    EXPECT_EQ(activeChanges, 4);
}

TEST_F(LessonOpeningTest, TakingAFolderWaitsOnlyForAReadOfThatFolder) {
    // Another folder: nothing waits, though the read is held.
    opening->request(folder("a"));
    ASSERT_TRUE(gate.entered(1));
    opening->take(folder("b"));
    EXPECT_FALSE(opening->active());
    EXPECT_EQ(dropped, (Names{"a"}));

    gate.open();
    queue.sync([] {});
    gate.close();

    // The very folder being read: its lock is free once take() returns. The gate opens from another
    // thread a little later, so a take() that did not wait would find the reader holding the lock.
    opening->request(folder("b"));
    ASSERT_TRUE(gate.entered(2));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.open();
    });
    opening->take(dir.path() + QStringLiteral("/c/../b"));
    EXPECT_TRUE(free("b"));
    opener.join();
    settle();
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(dropped, (Names{"a", "b"}));
}

TEST_F(LessonOpeningTest, GoingAwayWhileAReadIsInFlightNeitherWaitsNorCrashes) {
    opening->request(folder("a"));
    ASSERT_TRUE(gate.entered(1));
    // Would never return if it waited for the read, which the closed gate holds.
    opening.reset();
    EXPECT_TRUE(dropped.empty()) << "nothing is announced from the destructor";
    gate.open();
    settle();
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(cancelledReads(), (Names{"a"}));
    EXPECT_TRUE(free("a"));
}
