// The red bar of content not saved, on a disk that fills while a lesson is open: a card moved on the
// canvas while "canvas.json" cannot be written brings the bar; once the disk takes the snapshot again
// the moved card is saved without another touch and the bar goes, and a card moved after the disk is
// freed ends the bar as soon as its save lands. Quitting over such a move (Ctrl+Q, closing the last
// window, SIGTERM) tries the save once more and asks, naming what would be lost, before it is lost.
// (A folder in the snapshot's place stands in for the full disk: the replacement of the file fails the
// same way.)
#include "journey_fixture.h"

#include "app/quit_guard.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "session/lesson_cards.h"
#include "session/lesson_document.h"
#include "session/lesson_model.h"
#include "test_support.h"
#include "window/main_view.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QtTest/QTest>

#include <csignal>

using namespace pelmor;
using namespace journey;

namespace {

class UnsavedWarning : public JourneyTest {
protected:
    const QString name = QStringLiteral("2026-03-12 1000 Ecology");
    const Chunk food = sentence(1, "Energy flows along the food chain.");
    const Chunk decay = sentence(6, "Decomposers return nutrients to the soil.");
    const NoteCard chain = card(0, 0, "Food chain", "Energy flows along it", {food});
    const NoteCard soil = card(420, 0, "Decomposers", "Nutrients go back", {decay});
    CanvasScene* scene = nullptr;
    QWidget* input = nullptr;
    QLabel* bar = nullptr;

    QString snapshot() const { return lesson(name) + QStringLiteral("/canvas.json"); }

    // The lesson of two cards, opened from the history panel, its canvas in layout mode.
    void openLesson() {
        storeLesson(lesson(name), {food, decay}, {chain, soil});
        launch();
        openFromHistory(name);
        ASSERT_TRUE(canvas());
        scene = &canvas()->content()->scene();
        input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
        ASSERT_TRUE(input);
        ASSERT_TRUE(waitUntil([&] { return scene->frames().contains(chain.id) && scene->frames().contains(soil.id) && !scene->isAnimating(); }));
        input->setFocus();
        QTest::keyClick(input, Qt::Key_L);
        ASSERT_TRUE(scene->layoutMode());
        bar = window->mainView()->unsavedBar();
    }
    // A card dragged 90 points right, as the student moves it; where it was left.
    std::optional<double> drag(const QUuid& id) {
        const QRectF frame = scene->frames().value(id).toQRectF();
        const QPoint from = scene->viewport().toView(frame.topLeft() + QPointF(frame.width() / 2, 12)).toPoint();
        QTest::mousePress(input, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 6; ++step) QTest::mouseMove(input, from + QPoint(15 * step, 0));
        QTest::mouseRelease(input, Qt::LeftButton, {}, from + QPoint(90, 0));
        for (const NoteCard& c : model().canvas().cards)
            if (c.id == id) return c.x;
        return std::nullopt;
    }
    std::optional<double> savedX(const QUuid& id) const {
        for (const NoteCard& c : storedCards(lesson(name)))
            if (c.id == id) return c.x;
        return std::nullopt;
    }
    void fill() {
        QFile::remove(snapshot());
        ASSERT_TRUE(QDir().mkpath(snapshot() + QStringLiteral("/full")));
    }
    void free() { ASSERT_TRUE(QDir(snapshot()).removeRecursively()); }
    // The chain card moved on a full disk, its failed save on the bar; the save's own tries again wait
    // ten minutes, so that only a quit tries it in the test's time.
    std::optional<double> moveOnAFullDisk() {
        model().document().cards().setRetryTiming({600000, 600000});
        fill();
        if (::testing::Test::HasFatalFailure()) return std::nullopt;
        const std::optional<double> moved = drag(chain.id);
        EXPECT_TRUE(moved && *moved != chain.x.value_or(0)) << "the drag moved no card";
        EXPECT_TRUE(waitUntil([&] { return bar->isVisible(); })) << "the failed save was not shown";
        EXPECT_TRUE(bar->text().contains(QStringLiteral("画布写不进去"))) << bar->text().toStdString();
        return moved;
    }
};

TEST_F(UnsavedWarning, AMovedCardStandsOnTheBarUntilItsSnapshotLandsAndIsSavedOnceTheDiskTakesIt) {
    openLesson();
    if (HasFatalFailure()) return;

    // Left alone once the disk is free: what waited is saved, and the bar goes.
    fill();
    const std::optional<double> movedChain = drag(chain.id);
    ASSERT_TRUE(movedChain && *movedChain != chain.x.value_or(0)) << "the drag moved no card";
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); })) << "the failed save was not shown";
    EXPECT_TRUE(bar->text().contains(QStringLiteral("画布写不进去"))) << bar->text().toStdString();
    free();
    ASSERT_TRUE(waitUntil([&] { return !bar->isVisible(); }, 20000)) << "the bar stays over a saved file: " << bar->text().toStdString();
    EXPECT_EQ(savedX(chain.id), movedChain) << "the moved card was not saved";

    // Moved again once the disk is free: the bar goes as soon as that save lands.
    fill();
    const std::optional<double> movedSoil = drag(soil.id);
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); }));
    free();
    const std::optional<double> movedAgain = drag(chain.id);
    ASSERT_TRUE(waitUntil([&] { return !bar->isVisible(); }, 5000)) << bar->text().toStdString();
    EXPECT_EQ(savedX(soil.id), movedSoil);
    EXPECT_EQ(savedX(chain.id), movedAgain);
    EXPECT_FALSE(model().unsavedWarning());
}

// Ctrl+Q and the close of the last window over a move the disk refused: each asks first, naming the
// canvas and why, and "留下" keeps the program and its window. Once the disk is free, Ctrl+Q tries the
// save once more: it lands, and the program quits without a question.
TEST_F(UnsavedWarning, QuittingOverAMoveTheDiskRefusedAsksFirstAndQuitsOnceItsSaveLands) {
    openLesson();
    if (HasFatalFailure()) return;
    const std::optional<double> moved = moveOnAFullDisk();
    if (HasFailure()) return;

    const std::pair<QKeySequence, const char*> ways[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_Q), "有内容没保存，仍然退出？"},
        {QKeySequence(QKeySequence::Close), "有内容没保存，仍然关闭窗口？"}, // "关闭窗口", the platform's keys
    };
    for (const auto& [keys, question] : ways) {
        SCOPED_TRACE(keys.toString().toStdString());
        const QuitRun stay = quitAnswering(keys, {LessonQuitGuard::stayButtonName}, 4000);
        EXPECT_EQ(stay.exitCode, 99) << "the program quit";
        ASSERT_EQ(stay.questions.size(), 1) << "nothing was asked";
        EXPECT_TRUE(stay.questions[0].startsWith(QString::fromUtf8(question) + u'\n')) << stay.questions[0].toStdString();
        EXPECT_TRUE(stay.questions[0].contains(QStringLiteral("· 画布上最近的改动：画布写不进去（"))) << stay.questions[0].toStdString();
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(QFileInfo(snapshot()).isDir()) << "the snapshot was written over a full disk";
        EXPECT_TRUE(bar->isVisible());
    }

    free();
    const QuitRun quit = quitAnswering(QKeySequence(Qt::CTRL | Qt::Key_Q), {LessonQuitGuard::stayButtonName}, 30000);
    EXPECT_EQ(quit.exitCode, 0) << "the program did not quit";
    EXPECT_FALSE(quit.asked) << quit.questions.join(u'\n').toStdString();
    EXPECT_EQ(savedX(chain.id), moved) << "the move was not saved on the quit";
}

// "退出，丢掉这些内容" (after Ctrl+Q) and "关闭，丢掉这些内容" (after closing the last window) end the program
// over the move, which never reaches the disk.
TEST_F(UnsavedWarning, QuittingAndLosingAMoveTheDiskRefusedEndsTheProgram) {
    const std::pair<QKeySequence, const char*> ways[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_Q), "退出，丢掉这些内容"},
        {QKeySequence(QKeySequence::Close), "关闭，丢掉这些内容"},
    };
    for (const auto& [keys, lose] : ways) {
        SCOPED_TRACE(keys.toString().toStdString());
        if (app) {
            // A new launch over the same library, the lesson as stored again.
            app.reset();
            ASSERT_TRUE(QDir(lesson(name)).removeRecursively());
        }
        openLesson();
        if (HasFatalFailure()) return;
        moveOnAFullDisk();
        if (HasFailure()) return;
        const QuitRun quit = quitAnswering(keys, {LessonQuitGuard::loseButtonName}, 30000);
        EXPECT_EQ(quit.exitCode, 0) << "the program did not quit";
        ASSERT_EQ(quit.questions.size(), 1) << "nothing was asked";
        EXPECT_EQ(quit.clicked, QStringList{QString::fromUtf8(lose)});
        EXPECT_TRUE(quit.questions[0].contains(QStringLiteral("· 画布上最近的改动：画布写不进去（"))) << quit.questions[0].toStdString();
        EXPECT_TRUE(QFileInfo(snapshot()).isDir()) << "something was written over a full disk";
    }
}

// SIGTERM over a move the disk refused asks nobody: the save is tried once more, standard error says what
// was lost, and the program ends.
TEST_F(UnsavedWarning, ASigtermOverAMoveTheDiskRefusedSaysWhatWasLost) {
    openLesson();
    if (HasFatalFailure()) return;
    moveOnAFullDisk();
    if (HasFailure()) return;
    testsupport::StderrCapture capture;
    QTimer::singleShot(0, window, [] { ::kill(::getpid(), SIGTERM); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(30000);
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the program did not quit";
    const QString err = QString::fromUtf8(capture.finish());
    EXPECT_TRUE(err.contains(QStringLiteral("[app] 退出时又存了一次，还是没存进去，丢了：画布上最近的改动：画布写不进去（")))
        << err.toStdString();
    EXPECT_TRUE(QFileInfo(snapshot()).isDir());
}

} // namespace
