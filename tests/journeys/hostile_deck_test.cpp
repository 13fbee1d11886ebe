// Slide decks from strangers through the real window: a PDF whose page takes more memory than a page
// worker may have is refused with an alert that says so and stays until it is answered. (The page
// reader's hostile decks are in slide_reader_test.cpp.)
#include "journey_fixture.h"

#include "../canvas_screen/deck_fixtures.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "canvas_screen/deck_importer.h"
#include "canvas/page_worker_client.h"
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

} // namespace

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
        PageWorkerClient::workerAddressSpaceMiB(PageWorkerClient::importBudgetMiB,
                                          PageWorkerClient::importSetup().processes);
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
