// Slide decks from strangers through the real window: a lesson whose "deck.pdf" is a FIFO opens its
// page reader with a double click without waiting for a writer, and a PDF whose page takes more memory
// than a page worker may have is refused with an alert that says so and stays until it is answered.
#include "journey_fixture.h"

#include "../canvas_screen/deck_fixtures.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "canvas_screen/deck_importer.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "session/lesson_model.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QToolButton>
#include <QtTest/QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

using namespace pelmor;
using namespace journey;

namespace {

using HostileDeck = JourneyTest;

// Ends the whole test program when the main thread has not come back within `limit`: a window that
// waits for ever fails at once instead of stalling the run.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit)
        : thread_([this, what, limit] {
              const auto until = std::chrono::steady_clock::now() + limit;
              while (!done_ && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              if (done_) return;
              std::fprintf(stderr, "HANG: \"%s\" did not finish within %llds\n", what, (long long)limit.count());
              std::fflush(stderr);
              std::_Exit(3);
          }) {}
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace

TEST_F(HostileDeck, APageOfADeckThatIsAFifoOpensTheReaderSayingTheCopyIsUnreadable) {
    const QString name = QStringLiteral("2026-03-10 0900 Networks");
    storeLesson(lesson(name), {sentence(1, "Packets are routed hop by hop.")});
    LessonCanvas canvasOnDisk = LessonCanvas::fresh(name);
    LessonDeck deck;
    deck.fileName = QStringLiteral("deck.pdf");
    deck.pageCount = 1;
    deck.pages.push_back({newUuid(), 0, std::nullopt, std::nullopt});
    canvasOnDisk.deck = deck;
    Migration::writeCanvas(canvasOnDisk, lesson(name));
    ASSERT_EQ(::mkfifo(QFile::encodeName(lesson(name) + QStringLiteral("/deck.pdf")).constData(), 0644), 0);

    Watchdog watchdog("opening the page of a FIFO deck", std::chrono::seconds(240));
    launch();
    openFromHistory(name);
    ASSERT_TRUE(canvas());
    EXPECT_TRUE(model().readOnly());
    CanvasScene& scene = canvas()->content()->scene();
    const QUuid page = deck.pages[0].id;
    ASSERT_TRUE(waitUntil([&] { return scene.pageFrames().contains(page); }, 20000));
    scene.reveal(scene.pageFrames().value(page));
    auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
    ASSERT_TRUE(input);
    QTest::qWait(200);
    const QPointF centre = scene.viewport().toView(scene.pageFrames().value(page).toQRectF().center());
    QTest::mouseDClick(input, Qt::LeftButton, {}, input->mapFrom(canvas()->content()->canvasArea(), centre.toPoint()));
    QWidget* reader = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (reader = shown<QWidget>(QStringLiteral("canvas-page-reader"))); }, 20000))
        << "a double click on the page opens no reader";
    EXPECT_TRUE(waitUntil([&] { return visibleChild<QLabel>(reader, QStringLiteral("canvas-reader-unreadable")) != nullptr; }));
}

TEST_F(HostileDeck, AnImportStoppedAtTheMemoryLimitShowsItsAlertUntilItIsAnswered) {
    const QString name = QStringLiteral("2026-03-11 0900 Compression");
    storeLesson(lesson(name), {sentence(1, "Deflate finds repeated strings.")});
    const QString bomb = QDir::cleanPath(root() + QStringLiteral("/../inflating.pdf"));
    ASSERT_TRUE(decktest::writeBytes(bomb, decktest::inflatingPage(quint64(1) << 30)));

    Watchdog watchdog("importing a page that inflates past the memory limit", std::chrono::seconds(280));
    launch();
    openFromHistory(name);
    ASSERT_TRUE(canvas());
    auto* deckButton = canvas()->findChild<QToolButton*>(QStringLiteral("canvas-deck"));
    ASSERT_TRUE(deckButton);
    click(deckButton);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = shown<QFileDialog>(QStringLiteral("canvas-pdf-chooser"))); }));
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(field);
    QGuiApplication::clipboard()->setText(bomb);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Return);

    QPointer<QMessageBox> alert;
    ASSERT_TRUE(waitUntil([&] { return (alert = shown<QMessageBox>()); }, 240000)) << "the refused import shows no alert";
    const int workerMiB =
        DeckImporter::workerAddressSpaceMiB(DeckImporter::importBudgetMiB, DeckImporter::defaultRendering().parallel);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory leaves the workers without an address-space limit: the page is
    // stopped by its time limit instead.
    (void)workerMiB;
    EXPECT_TRUE(alert->text().startsWith(QStringLiteral("讲义第 1 页无法生成缩略图（超出了"))) << alert->text().toStdString();
#else
    EXPECT_EQ(alert->text(), QStringLiteral("讲义第 1 页无法生成缩略图（超出了内存上限：%1 MiB），未导入。").arg(workerMiB));
#endif
    // Unanswered, it stays.
    QTest::qWait(3000);
    ASSERT_TRUE(alert) << "the alert was deleted unanswered";
    EXPECT_TRUE(alert->isVisible());
    click(alert->buttons().value(0));
    EXPECT_TRUE(waitUntil([&] { return !shown<QMessageBox>(); }));
    EXPECT_FALSE(model().canvas().deck);
    EXPECT_FALSE(QFileInfo::exists(lesson(name) + QStringLiteral("/deck.pdf")));
}
