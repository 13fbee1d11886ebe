// The slide reader through the real window: a double click on a page card opens the page, made by a
// page worker at the size the sheet draws it; a "deck.pdf" that is a FIFO, whose page tree contains
// itself or whose page inflates past a worker's memory shows the unreadable note (naming the limit
// that stopped its worker) while the window keeps answering, and the program quits cleanly, also when
// the session ends with a page still being made.
#include "journey_fixture.h"

#include "../canvas_screen/deck_fixtures.h"
#include "main_thread_tasks.h"

#include "canvas/canvas_deck_reader.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "canvas_screen/deck_importer.h"
#include "records/ids.h"
#include "records/migration.h"
#include "session/lesson_model.h"

#include <vector>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace pelmor;
using namespace journey;

namespace {

// The longest the main thread may work at once while a page is made: a page parsed on it takes
// seconds, the note that replaces the placeholder about 5 ms. The program's own timers alone take up to
// 27 ms at rest here, once 73 ms on a loaded machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kLongestReaderTaskMs = 250;
#else
constexpr double kLongestReaderTaskMs = 100;
#endif

// The reader on screen (a plain dialog: found as a widget).
CanvasDeckReader* openReader() {
    return dynamic_cast<CanvasDeckReader*>(shown<QWidget>(QStringLiteral("canvas-page-reader")));
}

class SlideReader : public JourneyTest {
protected:
    // A stored lesson whose canvas holds a deck of `pages` pages without stored page images; its
    // "deck.pdf" is for the test to make.
    LessonDeck storeLessonWithDeck(const QString& name, int pages) {
        storeLesson(lesson(name), {sentence(1, "Packets are routed hop by hop.")});
        LessonCanvas canvasOnDisk = LessonCanvas::fresh(name);
        LessonDeck deck;
        deck.fileName = QStringLiteral("deck.pdf");
        deck.pageCount = pages;
        for (int i = 0; i < pages; ++i) deck.pages.push_back({newUuid(), i, std::nullopt, std::nullopt});
        canvasOnDisk.deck = deck;
        Migration::writeCanvas(canvasOnDisk, lesson(name));
        return deck;
    }

    // Double-clicks the page's card on the canvas; the reader it opens.
    CanvasDeckReader* doubleClickPage(const QUuid& page) {
        CanvasScene& scene = canvas()->content()->scene();
        if (!waitUntil([&] { return scene.pageFrames().contains(page); }, 20000)) {
            ADD_FAILURE() << "the page has no card";
            return nullptr;
        }
        scene.reveal(scene.pageFrames().value(page));
        auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
        if (!input) {
            ADD_FAILURE() << "no canvas input";
            return nullptr;
        }
        QTest::qWait(200);
        const QPointF centre = scene.viewport().toView(scene.pageFrames().value(page).toQRectF().center());
        QTest::mouseDClick(input, Qt::LeftButton, {}, input->mapFrom(canvas()->content()->canvasArea(), centre.toPoint()));
        CanvasDeckReader* reader = nullptr;
        if (!waitUntil([&] { return (reader = openReader()); }, 20000))
            ADD_FAILURE() << "a double click on the page opens no reader";
        return reader;
    }

    // Ctrl+Q (the application's quit keys) in the main window; true when the program quit by itself.
    bool quitWithKeys() {
        QApplication::setActiveWindow(window);
        if (!QTest::qWaitForWindowActive(window)) return false;
        return quitBy([this] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    }
    bool quitBy(const std::function<void()>& ask) {
        QTimer::singleShot(0, window, ask);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(60000);
        return QCoreApplication::exec() == 0;
    }
};

// The child processes of this program (page workers).
bool hasChildren() {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (children.open(QIODevice::ReadOnly) && !children.readAll().trimmed().isEmpty()) return true;
    }
    return false;
}

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
}

} // namespace

TEST_F(SlideReader, ADoubleClickedPageShowsThatPageAtTheSizeOfTheSheet) {
    const QString name = QStringLiteral("2026-03-12 0900 Routing");
    const LessonDeck deck = storeLessonWithDeck(name, 3);
    const QColor colours[] = {QColor(200, 40, 30), QColor(30, 160, 60), QColor(20, 60, 200)};
    ASSERT_TRUE(decktest::writePdf(lesson(name) + QStringLiteral("/deck.pdf"), {{960, 540}, {960, 540}, {960, 540}},
                                   [&](QPainter& p, int i, QSizeF s) { p.fillRect(QRectF(QPointF(), s), colours[i]); }));

    Watchdog watchdog("reading a page of a deck", std::chrono::seconds(150));
    launch();
    openFromHistory(name);
    ASSERT_TRUE(canvas());
    CanvasDeckReader* reader = doubleClickPage(deck.pages[1].id);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->titleLabel()->text(), QStringLiteral("讲义 · 第 2 页"));
    QWidget* view = reader->pageView();
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitUntil([&] { return !reader->pageImage().isNull() || !reader->readable(); }, 60000));
    ASSERT_TRUE(reader->readable()) << "the page was not made";

    // The second page's colour, drawn one image pixel to one screen pixel, fitted to the sheet.
    const QImage drawn = view->grab().toImage();
    const QColor middle = drawn.pixelColor(drawn.rect().center());
    EXPECT_TRUE(near(middle, colours[1])) << middle.name().toStdString();
    EXPECT_FALSE(near(middle, CanvasDeckReader::placeholderColour));
    const double ratio = view->devicePixelRatioF();
    const QSize box(int(view->width() * ratio), int(view->height() * ratio));
    EXPECT_EQ(reader->requestedPixels(), box);
    const QImage& page = reader->pageImage();
    EXPECT_EQ(page.width(), box.width()) << "a wide page fills the sheet's width";
    EXPECT_NEAR(page.height(), box.width() * 540.0 / 960.0, 1.5);

    // A larger sheet gets the page again at its new size once the resize rests.
    reader->resize(reader->width() + 300, reader->height() + 100);
    ASSERT_TRUE(waitUntil([&] {
        return reader->requestedPixels().width() == int(view->width() * ratio) && !reader->rendering() &&
               reader->pageImage().width() == reader->requestedPixels().width();
    }, 60000)) << "the page was not made again at the new size";
    const QImage larger = view->grab().toImage();
    EXPECT_TRUE(near(larger.pixelColor(larger.rect().center()), colours[1]));

    click(reader->closeButton());
    EXPECT_TRUE(waitUntil([&] { return !openReader(); }));
    EXPECT_EQ(canvas()->content()->openedPage(), std::nullopt);
}

namespace {

struct HostileReaderDeck {
    const char* what;
    std::function<bool(const QString& path)> make; // makes "deck.pdf" at the path
    QString limitLine;                              // none: no limit stopped the worker
};

void PrintTo(const HostileReaderDeck& c, std::ostream* out) { *out << c.what; }

class HostileSlideReader : public SlideReader, public ::testing::WithParamInterface<HostileReaderDeck> {};

} // namespace

TEST_P(HostileSlideReader, ShowsTheUnreadableNoteWhileTheWindowAnswersAndThenQuits) {
    const HostileReaderDeck& c = GetParam();
    const QString name = QStringLiteral("2026-03-10 0900 Networks");
    const LessonDeck deck = storeLessonWithDeck(name, 1);
    ASSERT_TRUE(c.make(lesson(name) + QStringLiteral("/deck.pdf")));

    Watchdog watchdog(c.what, std::chrono::seconds(170));
    launch();
    openFromHistory(name);
    ASSERT_TRUE(canvas());
    testsupport::MainThreadTasks tasks;
    CanvasDeckReader* reader = doubleClickPage(deck.pages[0].id);
    ASSERT_TRUE(reader);
    // From the sheet on screen to the note, while the page is made (or refused) elsewhere.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(reader));
    QTest::qWait(100);
    tasks.restart();
    QLabel* note = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (note = visibleChild<QLabel>(reader, QStringLiteral("canvas-reader-unreadable"))); },
                          120000)) << "the reader never said the copy is unreadable";
    QTest::qWait(200);
    EXPECT_LE(tasks.longestMs(), kLongestReaderTaskMs)
        << "after " << tasks.longestEvent().toStdString() << ", over " << tasks.tasks() << " tasks";
    std::printf("longest main-thread task %.1f ms CPU over %d tasks, after %s\n", tasks.longestMs(), tasks.tasks(),
                tasks.longestEvent().toUtf8().constData());
    EXPECT_EQ(note->text(), QStringLiteral("讲义副本不可读"));
    EXPECT_TRUE(reader->pageImage().isNull());
    if (c.limitLine.isEmpty()) {
        EXPECT_EQ(reader->limitLabel(), nullptr);
    } else {
        ASSERT_TRUE(reader->limitLabel());
        EXPECT_TRUE(reader->limitLabel()->isVisible());
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer build names the limit that stopped the worker by its kind alone (see the table).
        EXPECT_TRUE(reader->limitLabel()->text().startsWith(QStringLiteral("渲染这一页时超出了")))
            << reader->limitLabel()->text().toStdString();
#else
        EXPECT_EQ(reader->limitLabel()->text(), c.limitLine);
#endif
    }
    // "关闭" still works, and the program quits with nothing left running.
    click(reader->closeButton());
    ASSERT_TRUE(waitUntil([&] { return !openReader(); }));
    EXPECT_TRUE(quitWithKeys()) << "the program did not quit";
    app.reset();
    EXPECT_TRUE(waitUntil([] { return !hasChildren(); }, 5000)) << "a page worker outlived the program's window";
}

std::vector<HostileReaderDeck> hostileReaderDecks() {
    std::vector<HostileReaderDeck> decks{
        HostileReaderDeck{"a deck that is a FIFO",
                          [](const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0; },
                          QString()},
        HostileReaderDeck{"a page tree that contains itself",
                          [](const QString& path) { return decktest::writeBytes(path, decktest::selfContainingPageTree()); },
                          QStringLiteral("渲染这一页时超出了时间上限：10 秒 CPU 时间。")},
    };
#if !defined(__SANITIZE_ADDRESS__)
    // More than the one worker of the reader may hold. Not under AddressSanitizer: there the worker has no
    // address-space limit, and on a machine with the memory to spare the page is simply made.
    decks.push_back(HostileReaderDeck{"a page inflating to 3 GiB",
                                      [](const QString& path) {
                                          return decktest::writeBytes(path, decktest::inflatingPage(quint64(3) << 30));
                                      },
                                      QStringLiteral("渲染这一页时超出了内存上限：%1 MiB。").arg(PageWorkerClient::readerBudgetMiB)});
#endif
    return decks;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileSlideReader, ::testing::ValuesIn(hostileReaderDecks()),
    [](const ::testing::TestParamInfo<HostileReaderDeck>& info) { return std::to_string(info.index); });

TEST_F(SlideReader, QuittingWhileAPageIsMadeKillsItsWorker) {
    const QString name = QStringLiteral("2026-03-13 0900 Loops");
    const LessonDeck deck = storeLessonWithDeck(name, 1);
    // Its worker runs until its time limit: the page is still being made when the program quits.
    ASSERT_TRUE(decktest::writeBytes(lesson(name) + QStringLiteral("/deck.pdf"), decktest::selfContainingPageTree()));

    Watchdog watchdog("quitting while a page is made", std::chrono::seconds(120));
    launch();
    openFromHistory(name);
    ASSERT_TRUE(canvas());
    CanvasDeckReader* reader = doubleClickPage(deck.pages[0].id);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(waitUntil([&] { return hasChildren(); }, 20000)) << "no page worker started";
    ASSERT_TRUE(reader->rendering());
    // The session ends (the system asks the program to terminate) with the sheet open.
    EXPECT_TRUE(quitBy([] { ::kill(::getpid(), SIGTERM); })) << "the program did not quit";
    app.reset();
    EXPECT_TRUE(waitUntil([] { return !hasChildren(); }, 5000)) << "the page worker outlived the program's window";
}
