// The library pieces as a window hosts them: opening from the history panel and the vocabulary book,
// a vanished lesson's status, and one word lookup per window.
#include "app/windows/lesson_presentation.h"
#include "app/windows/library_panels.h"
#include "app/windows/main_workspace.h"
#include "vocab_book_clicks.h"
#include "windows_fixture.h"

#include "library/library_store.h"
#include "main_thread_tasks.h"
#include "synthetic_library.h"
#include "records/lesson_store.h"
#include "transcript/lesson_workspace.h"
#include "transcript/link_canvas.h"
#include "read_accounting.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include <iostream>

using namespace pelmor;

namespace {

// What the main thread may spend at once while the history loads, in CPU time (a layout, a list reset,
// 80 rows made: 3–10 ms at a load of 60, once 91 ms with cold caches; both loads done on the main thread
// take 160 ms at once).
constexpr double kLongestTaskMs = 120;
// What the main thread may read while the history loads: the lessons' files are 5 MB.
constexpr qint64 kMainThreadReadBytes = 512 << 10;
// What Qt's pooled threads may spend per frame while the history loads, against what they spent per frame
// on the same fills before it (the panel's own fills: up to 2.5 times, 3.4 under AddressSanitizer beside
// busy loops, never above 0.7 of the bound with the slack; loaders on that pool spend 600 ms there, 5 s
// under AddressSanitizer).
constexpr double kPoolPerFrameRatio = 4;
constexpr double kPoolSlackMs = 250;
// How long the test waits for each refresh. The loaders run at a lowered priority, so beside a busy loop
// on every core they get a fraction of a core: under AddressSanitizer both refreshes took up to 210 s there.
constexpr int kLoadWaitMs = 280000;

class LibraryPanelsTest : public windowtest::WindowTest {
protected:
    LessonPresentation presentation{windowLibrary(dir.path() + "/Pelmora")};
    std::vector<std::pair<QString, std::optional<QUuid>>> opened;
    LibraryPanels::OpenLesson open = [this](const QString& f, const std::optional<QUuid>& c) {
        opened.emplace_back(f, c);
        return true;
    };
};

// Paints over the whole window on every frame, as a moving canvas does, and keeps the longest time
// its fill spent blocked. The fill is blended: the raster engine splits a large blended fill into jobs
// on a thread pool and waits for them, so a pool busy with other work holds the frame up.
class FrameMeter : public QWidget {
public:
    explicit FrameMeter(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
    qint64 longestGapMs = 0;
    double longestBlockedMs = 0;
    int frames = 0;
    void restart() {
        longestGapMs = 0;
        longestBlockedMs = 0;
        frames = 0;
        clock_.invalidate();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (clock_.isValid()) longestGapMs = std::max(longestGapMs, clock_.restart());
        else clock_.start();
        ++frames;
        const testsupport::ThreadClock fill;
        QPainter(this).fillRect(rect(), QColor(0, 0, 255, 8));
        longestBlockedMs = std::max(longestBlockedMs, fill.blockedMs());
        update(); // the next frame
    }

private:
    QElapsedTimer clock_;
};

// The CPU time of Qt's pooled threads so far (the pool painting splits its large fills onto), in ms.
double pooledCpuMs() {
    double total = 0;
    const QString tasks = QStringLiteral("/proc/self/task/");
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks + tid + QStringLiteral("/comm"));
        if (!name.open(QIODevice::ReadOnly) || !name.readAll().startsWith("Thread (pooled)")) continue;
        QFile stats(tasks + tid + QStringLiteral("/schedstat"));
        if (stats.open(QIODevice::ReadOnly)) total += stats.readAll().split(' ').value(0).toDouble() / 1e6;
    }
    return total;
}

} // namespace

TEST_F(LibraryPanelsTest, TwoRefreshesOverALibraryWithoutCacheNeverHoldUpAFrame) {
    // A small laptop: two threads in Qt's shared pool, the pool painting splits its fills onto.
    QThreadPool* shared = QThreadPool::globalInstance();
    const int sharedThreads = shared->maxThreadCount();
    shared->setMaxThreadCount(2);
    const auto restore = qScopeGuard([&] { shared->setMaxThreadCount(sharedThreads); });

    constexpr int lessons = 80;
    libtest::SyntheticLibraryShape shape;
    shape.lessons = lessons;
    shape.sentences = 500;
    shape.seed = 5;
    libtest::writeSyntheticLibrary(dir.path() + "/Pelmora", shape);

    std::unique_ptr<QWidget> container(makeMainWorkspace(*model, presentation, nullptr).widget);
    auto* workspace = qobject_cast<LessonWorkspace*>(container.get());
    ASSERT_TRUE(workspace);
    container->resize(1600, 1000);
    auto* meter = new FrameMeter(container.get());
    meter->setGeometry(container->rect());
    container->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(container.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return meter->frames > 5; }, 10000)) << "the window paints";
    // What the pool spends on the window's frames alone.
    meter->restart();
    const double poolBefore = pooledCpuMs();
    QTest::qWait(1000);
    const double poolPerFrame = (pooledCpuMs() - poolBefore) / std::max(1, meter->frames);

    presentation.setShowHistory(true);
    auto* panel = qobject_cast<HistoryPanel*>(workspace->historyPanel());
    ASSERT_TRUE(panel);
    meter->raise();
    meter->restart();
    testsupport::MainThreadTasks tasks;
    const qint64 readBefore = testsupport::bytesReadHere();
    const double poolAtStart = pooledCpuMs();
    QElapsedTimer loading;
    loading.start();
    const auto first = panel->loadBatch();
    ASSERT_TRUE(first);
    QSignalSpy listed(panel, &HistoryPanel::listed);
    QSignalSpy refreshed(panel, &HistoryPanel::refreshed);
    ASSERT_TRUE(listed.wait(kLoadWaitMs));
    ASSERT_TRUE(panel->loading()) << "the fixture needs the first refresh still running";
    QTest::mouseClick(panel->findChild<QToolButton*>("history-refresh"), Qt::LeftButton);
    ASSERT_NE(panel->loadBatch(), first);
    // Polled by waitUntil, which the task counter leaves out: its checks and sleeps are the test's own.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !panel->loading(); }, kLoadWaitMs));
    const qint64 loadingMs = loading.elapsed();

    const qint64 mainThreadRead = testsupport::bytesReadHere() - readBefore;
    const double poolWhileLoading = pooledCpuMs() - poolAtStart;

    // A frame waits behind the longest task of the main thread, and behind a fill whose pool is busy.
    // Loading on the main thread reads the lessons there; loaders on the pool the painter splits its fills
    // onto spend seconds of the pool's CPU. Both are counted in the threads' own accounting, which neither
    // the machine's load nor the sanitizer changes.
    EXPECT_LT(mainThreadRead, kMainThreadReadBytes) << "bytes the main thread read while the history loaded";
    EXPECT_LE(poolWhileLoading, kPoolPerFrameRatio * poolPerFrame * meter->frames + kPoolSlackMs)
        << "the pool's CPU over " << meter->frames << " frames, " << poolPerFrame << " ms a frame before the load";
    // The main thread's longest task in its own CPU time. Under AddressSanitizer beside a loaded machine that
    // time is mostly the kernel's and the sanitizer allocator's, whatever the task does: a paint took 240–670 ms
    // of CPU (70–160 ms of it in user code), spent in page faults and in TLB shootdowns waiting on busy cores
    // while the loaders allocate. There the two counts above stand in for it.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(tasks.longestMs(), kLongestTaskMs)
        << "after " << tasks.longestEvent().toStdString() << ", over " << tasks.tasks() << " tasks in " << loadingMs << " ms";
#endif
    std::cout << "main thread: longest task " << tasks.longestMs() << " ms CPU (" << tasks.longestEvent().toStdString()
              << "), " << mainThreadRead << " bytes read; pool: " << poolWhileLoading << " ms CPU over " << meter->frames
              << " frames (" << poolPerFrame << " ms a frame before); longest blocked fill " << meter->longestBlockedMs
              << " ms, longest frame gap " << meter->longestGapMs << " ms; " << loadingMs << " ms of loading\n";
    EXPECT_GT(meter->frames, 10);
    EXPECT_TRUE(first->cancelled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return first->finished(); }, 10000));
    EXPECT_LT(first->lessonsLoaded(), lessons) << "the older refresh stopped, not only its result dropped";
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(panel->lessons().size(), lessons);
    EXPECT_EQ(panel->lessonList()->model()->rowCount(), lessons);
}

TEST_F(LibraryPanelsTest, TheVocabularyBookOpensStoredLessonsOnly) {
    const QString lesson = dir.path() + "/Pelmora/2025-03-04 0910 A";
    QDir().mkpath(lesson);
    LibraryStore& store = presentation.library();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.vocabularyLoaded(); }, 10000)) << "a window's store reads the book first";
    const Chunk chunk{QUuid::createUuid(), 0, 1, "A bank.", "", std::nullopt};
    store.addVocabulary(WordLookupResult{"bank", "bank", std::nullopt, "银行", "translation"}, "2025-03-04 0910 A", chunk);
    store.addVocabulary(WordLookupResult{"gone", "gone", std::nullopt, "去", "translation"}, "2025-01-01 0000 Gone", chunk);

    QString status;
    std::unique_ptr<VocabBookView> book(LibraryPanels::vocabularyBook(store, open, [&](const QString& s) { status = s; }, nullptr));
    book->show();
    for (const VocabEntry& e : store.vocab()) EXPECT_TRUE(vocabbook::clickRow(*book, "vocab-open-" + uuidText(e.id)));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, lesson);
    EXPECT_EQ(opened[0].second, chunk.id);
    EXPECT_EQ(status, "课程已被移动或删除，无法返回原句");
}

TEST_F(LibraryPanelsTest, OneWordLookupPerWindowAndAHistoryPanelOnItsStore) {
    const Chunk chunk{QUuid::createUuid(), 0, 1, "A bank.", "", std::nullopt};
    std::unique_ptr<WordLookupPopover> first(
        LibraryPanels::wordPopover(presentation, &translator, "bank", chunk, "L", nullptr));
    WordLookup* lookup = presentation.lookup();
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->translator(), &translator);
    std::unique_ptr<WordLookupPopover> second(
        LibraryPanels::wordPopover(presentation, &translator, "bank", chunk, "L", nullptr));
    EXPECT_EQ(presentation.lookup(), lookup);

    int closed = 0;
    std::unique_ptr<HistoryPanel> panel(LibraryPanels::historyPanel(presentation.library(), open, [&] { ++closed; }, nullptr));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->loading(); }, 10000));
    QTest::keyClick(panel.get(), Qt::Key_Escape);
    EXPECT_EQ(closed, 1);
}

TEST_F(LibraryPanelsTest, OpeningAStoredLessonReportsWhyItCannot) {
    const QString lesson = dir.path() + "/Pelmora/2025-03-04 0910 A";
    QDir().mkpath(lesson);
    EXPECT_FALSE(LibraryPanels::openInWindow(*model, presentation, dir.path() + "/Pelmora/gone", std::nullopt));
    EXPECT_EQ(model->status(), "课程已被移动或删除，无法返回原句");

    model->sessionMachine().assume(LessonModel::SessionState::listening);
    EXPECT_FALSE(LibraryPanels::openInWindow(*model, presentation, lesson, std::nullopt));
    EXPECT_EQ(model->status(), "请先结束听课，再切换课程");
    model->sessionMachine().assume(LessonModel::SessionState::idle);

    // Read off the GUI thread: the missing sentence is told once the lesson is open.
    bool shown = false;
    EXPECT_TRUE(LibraryPanels::openInWindow(*model, presentation, lesson, QUuid::createUuid(), [&] { shown = true; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->opening(); }, 60000));
    EXPECT_FALSE(shown);
    EXPECT_EQ(model->status(), "已打开课程，但原句已不存在");
    ASSERT_TRUE(model->store());
    EXPECT_EQ(QFileInfo(model->store()->folder()).fileName(), "2025-03-04 0910 A") << "the lesson stays open";
    EXPECT_TRUE(LibraryPanels::openInWindow(*model, presentation, lesson, std::nullopt));
}

TEST_F(LibraryPanelsTest, TheMainWorkspaceHostsTheLibrarysHistoryPanel) {
    std::unique_ptr<QWidget> container(makeMainWorkspace(*model, presentation, nullptr).widget);
    auto* workspace = qobject_cast<LessonWorkspace*>(container.get());
    ASSERT_TRUE(workspace);
    presentation.setShowHistory(true);
    auto* panel = qobject_cast<HistoryPanel*>(workspace->historyPanel());
    ASSERT_TRUE(panel);
    panel->findChild<QToolButton*>("history-close")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !workspace->showHistory(); }, 5000));
    EXPECT_FALSE(workspace->historyPanel());
    EXPECT_FALSE(presentation.showHistory()) << "the panel's close button reaches the window's coordinator";
}

namespace {

TEST_F(LibraryPanelsTest, TheWorkspaceFollowsTheCoordinatorsPanes) {
    std::unique_ptr<QWidget> container(makeMainWorkspace(*model, presentation, nullptr).widget);
    auto* workspace = qobject_cast<LessonWorkspace*>(container.get());
    ASSERT_TRUE(workspace);
    EXPECT_FALSE(workspace->showTranscript()) << "the window's coordinator starts with the pane hidden";
    EXPECT_FALSE(workspace->showHistory());
    presentation.setShowHistory(true);
    EXPECT_TRUE(workspace->showHistory());
    EXPECT_TRUE(qobject_cast<HistoryPanel*>(workspace->historyPanel()));
    presentation.setShowHistory(false);
    EXPECT_FALSE(workspace->showHistory());
    presentation.setShowTranscript(true);
    EXPECT_TRUE(workspace->showTranscript());
    presentation.setShowTranscript(false);
    EXPECT_FALSE(workspace->showTranscript());
    workspace->setShowTranscript(true); // the panel's own changes reach the coordinator
    EXPECT_TRUE(presentation.showTranscript());
}

} // namespace
