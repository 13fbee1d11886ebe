// Slide decks from strangers through the real window. Each PDF made to stop whatever parses it (a page
// tree that contains itself, a page that inflates past a worker's memory, a page of millions of
// drawing operations, more pages than a deck may have) is imported again and again with "导入 PDF"
// (the file dialog, its path, then nothing touched): every import ends with the alert "无法导入讲义"
// saying why, the window answers all the while, and nothing is left of it. A refusal still reaches
// the window when the tab that started the import is gone (its window closed, another lesson opened),
// and an alert stays until it is answered.
//
// The window's answering is measured as the main thread's longest task in CPU time, and the imports'
// wall time is bounded only by a watchdog, so that both hold in the sanitizer build and on a loaded
// machine.
#include "journey_fixture.h"

#include "../canvas_screen/deck_fixtures.h"
#include "main_thread_tasks.h"

#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "canvas/page_worker_client.h"
#include "session/lesson_model.h"

#include <QDir>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QToolButton>
#include <QtTest/QTest>

#include <algorithm>
#include <chrono>
#include <functional>

#include <signal.h>
#include <unistd.h>

using namespace pelmor;
using namespace journey;

namespace {

// The longest the main thread may work at once while a deck is refused: a page parsed on it takes
// seconds; the alert that says why takes a few tens of ms; the window's own one-second timer took
// 40–130 ms here at times, on a loaded machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kLongestTaskMs = 500;
#else
constexpr double kLongestTaskMs = 250;
#endif

const QString kAlertTitle = QStringLiteral("无法导入讲义");

int importWorkerMiB() {
    return PageWorkerClient::workerAddressSpaceMiB(PageWorkerClient::importBudgetMiB,
                                                   PageWorkerClient::importSetup().processes);
}

// Whether the alert says `expected`. Under AddressSanitizer the workers have no address-space limit (its
// shadow memory reserves terabytes): a page that takes all memory is stopped by its time limit instead,
// so only what comes before the limit is compared.
bool says(const QString& text, const QString& expected) {
#if defined(__SANITIZE_ADDRESS__)
    if (expected.contains(QStringLiteral("内存上限")))
        return text.startsWith(expected.left(expected.indexOf(QStringLiteral("超出了")) + 3));
#endif
    return text == expected;
}

// What the alert says when a worker's time to open the file runs out: its CPU time (10 s), or its real
// time (120 s) on a machine too busy to give it those 10 s meanwhile (less than a twelfth of a core).
// Which comes first depends on the machine's load, not on the program.
QStringList openingTimeTexts() {
    return {QStringLiteral("无法读取 PDF：读取这个文件超出了时间上限：10 秒 CPU 时间，文件可能已损坏。未导入。"),
            QStringLiteral("无法读取 PDF：读取这个文件超出了时间上限：120 秒内没有完成，文件可能已损坏。未导入。")};
}

class HostileDeck : public JourneyTest {
protected:
    // A stored lesson with one sentence, opened from the history panel.
    void openLesson(const QString& name) {
        storeLesson(lesson(name), {sentence(1, "Deflate finds repeated strings.")});
        launch();
        openFromHistory(name);
        ASSERT_TRUE(canvas());
    }
    // Chooses `file` in the import dialog that the deck button of this window's canvas opens.
    void chooseDeck(const QString& file) {
        auto* deckButton = canvas()->findChild<QToolButton*>(QStringLiteral("canvas-deck"));
        ASSERT_TRUE(deckButton);
        ASSERT_EQ(deckButton->text(), QStringLiteral("导入 PDF"));
        ASSERT_TRUE(choosePdf(deckButton, file));
    }
    // Clicks the menu of this title in the window's menu bar.
    static void clickMenu(QMainWindow* in, const QString& title) {
        QMenuBar* bar = in->menuBar();
        for (QAction* action : bar->actions())
            if (action->text() == title) return QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(action).center());
        ADD_FAILURE() << "no menu " << title.toStdString();
    }
    // The import's alert once it shows; the wait is bounded by the test's watchdog only.
    QMessageBox* awaitAlert() {
        QMessageBox* alert = nullptr;
        waitUntil([&] { return (alert = shown<QMessageBox>()) != nullptr; }, 3'600'000);
        return alert;
    }
    // Answers the alert and checks that the refused import left nothing: no deck, nothing in the
    // lesson folder, no worker process.
    void answerAndCheckNothingLeft(QMessageBox* alert, const QString& name) {
        click(alert->buttons().value(0));
        EXPECT_TRUE(waitUntil([&] { return !shown<QMessageBox>(); }));
        EXPECT_FALSE(model().canvas().deck);
        EXPECT_TRUE(QDir(lesson(name)).entryList({QStringLiteral(".deck-import-*"), QStringLiteral("deck*")},
                                                 QDir::AllEntries | QDir::Hidden | QDir::System)
                        .isEmpty());
        EXPECT_TRUE(waitUntil([] {
            const QDir tasks(QStringLiteral("/proc/self/task"));
            for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile children(tasks.filePath(task + QStringLiteral("/children")));
                if (children.open(QIODevice::ReadOnly) && !children.readAll().trimmed().isEmpty()) return false;
            }
            return true;
        }, 10000)) << "a page worker lives on";
    }
};

struct HostileImport {
    const char* what;
    std::function<QByteArray()> bytes;
    QStringList texts; // what the alert may say (which limit stops a page first depends on the cores)
    int runs;
};

void PrintTo(const HostileImport& c, std::ostream* out) { *out << c.what; }

// The names the test cases run under (ctest runs each on its own).
constexpr const char* kCaseNames[] = {"PageTreeLoop", "FlateBomb", "ManyOperations", "MillionPages"};

// Opening a million pages takes a worker about 2 s of CPU, twice that under AddressSanitizer (most of it
// in the allocator): beside a loaded machine that build's worker may use up its time to open the file
// before it has counted the pages. Either way the deck is refused with its reason.
QStringList millionPagesTexts() {
    QStringList texts{QStringLiteral("讲义有 1000000 页，超过了能导入的 2000 页上限，未导入。")};
#if defined(__SANITIZE_ADDRESS__)
    texts << openingTimeTexts();
#endif
    return texts;
}

class HostileDeckImports : public HostileDeck, public ::testing::WithParamInterface<HostileImport> {};

} // namespace

TEST_P(HostileDeckImports, EveryImportEndsWithItsAlertWhileTheWindowAnswers) {
    const HostileImport& c = GetParam();
    const QString name = QStringLiteral("2026-03-11 0900 Compression");
    const QString file = QDir::cleanPath(root() + QStringLiteral("/../hostile.pdf"));
    ASSERT_TRUE(decktest::writeBytes(file, c.bytes()));

    Watchdog watchdog(c.what, std::chrono::seconds(120 * c.runs));
    openLesson(name);
    testsupport::MainThreadTasks tasks;
    for (int run = 1; run <= c.runs; ++run) {
        SCOPED_TRACE(::testing::Message() << "import " << run << " of " << c.runs);
        chooseDeck(file);
        tasks.restart();
        QMessageBox* alert = awaitAlert();
        ASSERT_TRUE(alert) << "the refused import shows no alert";
        EXPECT_LE(tasks.longestMs(), kLongestTaskMs)
            << "after " << tasks.longestEvent().toStdString() << ", over " << tasks.tasks() << " tasks";
        std::printf("import %d: longest main-thread task %.1f ms CPU over %d tasks, after %s\n", run, tasks.longestMs(),
                    tasks.tasks(), tasks.longestEvent().toUtf8().constData());
        EXPECT_EQ(alert->windowTitle(), kAlertTitle);
        EXPECT_TRUE(std::any_of(c.texts.begin(), c.texts.end(), [&](const QString& t) { return says(alert->text(), t); }))
            << alert->text().toStdString();
        answerAndCheckNothingLeft(alert, name);
        ASSERT_TRUE(canvas()->content()->canImport()) << "no second import is offered";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pdf, HostileDeckImports,
    ::testing::Values(
        // The PDF library never finishes opening it (it reads nothing more and calls nothing of ours while it
        // spins): a time limit stops each import.
        HostileImport{"a page tree containing itself", &decktest::selfContainingPageTree, openingTimeTexts(), 6},
        // Its memory limit, whatever a worker's share: reached well within the page's CPU time (figures below).
        HostileImport{"a page inflating to 1 GiB", [] { return decktest::inflatingPage(quint64(1) << 30); },
                      {QStringLiteral("讲义第 1 页无法生成缩略图（超出了内存上限：%1 MiB），未导入。").arg(importWorkerMiB())},
                      6},
        // Its objects outgrow a worker's share of memory on a machine of many cores, else its time.
        HostileImport{"a page of 2 M operations filling it", [] { return decktest::manyOperationsPage(2'000'000); },
                      {QStringLiteral("讲义第 1 页无法生成缩略图（超出了时间上限：10 秒 CPU 时间），未导入。"),
                       QStringLiteral("讲义第 1 页无法生成缩略图（超出了内存上限：%1 MiB），未导入。").arg(importWorkerMiB())},
                      6},
        HostileImport{"a million pages", [] { return decktest::tinyPages(1'000'000); }, millionPagesTexts(), 3}),
    [](const ::testing::TestParamInfo<HostileImport>& info) { return std::string(kCaseNames[info.index]); });

// The window that started the import is closed while it runs: its refusal shows in the other window
// over the lesson. Another lesson opened meanwhile: the import stops, and says so in that lesson's tab.
TEST_F(HostileDeck, ARefusalReachesTheWindowShowingTheLessonWhenTheTabThatStartedItIsGone) {
    const QString name = QStringLiteral("2026-03-11 0900 Compression");
    const QString other = QStringLiteral("2026-03-12 1000 Entropy");
    storeLesson(lesson(other), {sentence(2, "Entropy bounds the code length.")});
    const QString file = QDir::cleanPath(root() + QStringLiteral("/../hostile.pdf"));
    ASSERT_TRUE(decktest::writeBytes(file, decktest::selfContainingPageTree()));
    Watchdog watchdog("refusals after the importing tab went", std::chrono::seconds(600));
    openLesson(name);

    // A second window over the lesson ("文件" → "新建窗口"), then the first one closed ("文件" → "关闭窗口")
    // while the import runs.
    chooseDeck(file);
    ASSERT_FALSE(canvas()->content()->canImport());
    QPointer<MainWindow> first(window);
    ASSERT_TRUE(chooseFromMenu([&] { clickMenu(first, QStringLiteral("文件")); }, QStringLiteral("新建窗口")));
    ASSERT_TRUE(waitUntil([&] { return app->mainWindows().size() == 2; }));
    MainWindow* second = app->mainWindows().value(1);
    ASSERT_TRUE(second && second != first);
    // Asked of the platform, after the new window's own activation: setting the application's active
    // window alone is undone when that arrives.
    first->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(first));
    ASSERT_TRUE(chooseFromMenu([&] { clickMenu(first, QStringLiteral("文件")); }, QStringLiteral("关闭窗口")));
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); })) << "the first window did not close";
    window = second;
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(canvas());
    EXPECT_FALSE(canvas()->content()->canImport()) << "the window that follows shows no import running";
    QMessageBox* alert = awaitAlert();
    ASSERT_TRUE(alert) << "the refusal was lost with the window that started the import";
    EXPECT_EQ(alert->parentWidget() ? alert->parentWidget()->window() : nullptr, second);
    EXPECT_TRUE(openingTimeTexts().contains(alert->text())) << alert->text().toStdString();
    answerAndCheckNothingLeft(alert, name);
    EXPECT_TRUE(canvas()->content()->canImport());

    // Another lesson opened from the history while the import runs.
    chooseDeck(file);
    openFromHistory(other);
    ASSERT_EQ(openFolder(), lesson(other));
    alert = awaitAlert();
    ASSERT_TRUE(alert) << "the refusal was lost with the tab of the lesson it was for";
    EXPECT_EQ(alert->text(), QStringLiteral("课程已切换或变为只读，未导入讲义。"));
    answerAndCheckNothingLeft(alert, name);
}

TEST_F(HostileDeck, AnImportStoppedAtTheMemoryLimitShowsItsAlertUntilItIsAnswered) {
    const QString name = QStringLiteral("2026-03-11 0900 Compression");
    const QString bomb = QDir::cleanPath(root() + QStringLiteral("/../inflating.pdf"));
#if defined(__SANITIZE_ADDRESS__)
    // No memory limit under AddressSanitizer (see says()), where a page inflating to 1 GiB may render whole:
    // a page tree without end stands in, stopped by its time limit.
    ASSERT_TRUE(decktest::writeBytes(bomb, decktest::selfContainingPageTree()));
    const QStringList expected = openingTimeTexts();
#else
    // Its worker reaches the memory limit after 5.5–8.6 s of CPU time of the 11 s its page may take, on 2, 4
    // or 8 cores (a share of 2048, 1024 or 512 MiB), idle or beside busy loops on the same cores.
    ASSERT_TRUE(decktest::writeBytes(bomb, decktest::inflatingPage(quint64(1) << 30)));
    const QStringList expected{
        QStringLiteral("讲义第 1 页无法生成缩略图（超出了内存上限：%1 MiB），未导入。").arg(importWorkerMiB())};
#endif

    Watchdog watchdog("importing a page that inflates past the memory limit", std::chrono::seconds(280));
    openLesson(name);
    chooseDeck(bomb);
    testsupport::MainThreadTasks tasks;
    QPointer<QMessageBox> alert = awaitAlert();
    ASSERT_TRUE(alert) << "the refused import shows no alert";
    EXPECT_LE(tasks.longestMs(), kLongestTaskMs)
        << "after " << tasks.longestEvent().toStdString() << ", over " << tasks.tasks() << " tasks";
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const QString& t) { return says(alert->text(), t); }))
        << alert->text().toStdString();
    // Unanswered, it stays.
    QTest::qWait(3000);
    ASSERT_TRUE(alert) << "the alert was deleted unanswered";
    EXPECT_TRUE(alert->isVisible());
    answerAndCheckNothingLeft(alert, name);
}

namespace {

// The processes `pid` started (this process's own, for 0), as /proc lists them.
QList<int> childrenOf(int pid) {
    QList<int> out;
    const QString base = pid == 0 ? QStringLiteral("/proc/self/task") : QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(base + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& child : children.readAll().split(' '))
            if (!child.trimmed().isEmpty()) out << child.trimmed().toInt();
    }
    return out;
}

// The CPU seconds `pid` has used so far (0 once it is gone).
double cpuSeconds(int pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? (fields[11].toDouble() + fields[12].toDouble()) / double(::sysconf(_SC_CLK_TCK)) : 0;
}

} // namespace

// The system ends the page worker while it draws a page (as when memory runs out): the alert says so,
// not just that the page could not be made.
TEST_F(HostileDeck, AWorkerKilledFromElsewhereShowsWhyInItsAlert) {
    const QString name = QStringLiteral("2026-03-11 0900 Compression");
    const QString file = QDir::cleanPath(root() + QStringLiteral("/../operations.pdf"));
    // A page that takes a worker its whole 10 s of CPU time.
    ASSERT_TRUE(decktest::writeBytes(file, decktest::manyOperationsPage(200'000)));
    Watchdog watchdog("a worker killed while it draws a page", std::chrono::seconds(180));
    openLesson(name);
    chooseDeck(file);
    // Killed once its page is being drawn: the workers together have used a second of CPU time, far more
    // than opening a one-page PDF takes. Its other processes end with it.
    QList<int> workers;
    ASSERT_TRUE(waitUntil([&] {
        workers = childrenOf(0);
        double used = 0;
        for (const int pid : workers) {
            used += cpuSeconds(pid);
            for (const int channel : childrenOf(pid)) used += cpuSeconds(channel);
        }
        return !workers.isEmpty() && used > 1.0;
    }, 120000)) << "no page worker drew the page";
    for (const int pid : workers) ::kill(pid, SIGKILL);
    QMessageBox* alert = awaitAlert();
    ASSERT_TRUE(alert) << "the refused import shows no alert";
    EXPECT_EQ(alert->windowTitle(), kAlertTitle);
    EXPECT_EQ(alert->text(), QStringLiteral("讲义第 1 页无法生成缩略图（生成页面的进程被系统或别的程序强行结束），未导入。"));
    answerAndCheckNothingLeft(alert, name);
}
