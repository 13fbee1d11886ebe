// The red bar of content not saved, on a disk that fills while a lesson is open: a card moved on the
// canvas while "canvas.json" cannot be written brings the bar; once the disk takes the snapshot again
// the moved card is saved without another touch and the bar goes, and a card moved after the disk is
// freed ends the bar as soon as its save lands. (A folder in the snapshot's place stands in for the
// full disk: the replacement of the file fails the same way.)
#include "journey_fixture.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "session/lesson_model.h"
#include "window/main_view.h"

#include <QDir>
#include <QLabel>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;

namespace {

using UnsavedWarning = JourneyTest;

TEST_F(UnsavedWarning, AMovedCardStandsOnTheBarUntilItsSnapshotLandsAndIsSavedOnceTheDiskTakesIt) {
    const QString name = QStringLiteral("2026-03-12 1000 Ecology");
    const Chunk food = sentence(1, "Energy flows along the food chain.");
    const Chunk decay = sentence(6, "Decomposers return nutrients to the soil.");
    const NoteCard chain = card(0, 0, "Food chain", "Energy flows along it", {food});
    const NoteCard soil = card(420, 0, "Decomposers", "Nutrients go back", {decay});
    storeLesson(lesson(name), {food, decay}, {chain, soil});
    launch();
    openFromHistory(name);
    ASSERT_TRUE(canvas());
    CanvasScene& scene = canvas()->content()->scene();
    auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
    ASSERT_TRUE(input);
    ASSERT_TRUE(waitUntil([&] { return scene.frames().contains(chain.id) && scene.frames().contains(soil.id) && !scene.isAnimating(); }));
    input->setFocus();
    QTest::keyClick(input, Qt::Key_L);
    ASSERT_TRUE(scene.layoutMode());
    QLabel* bar = window->mainView()->unsavedBar();
    const QString snapshot = lesson(name) + QStringLiteral("/canvas.json");

    // A card dragged 90 points right, as the student moves it; where it was left.
    const auto drag = [&](const QUuid& id) {
        const QRectF frame = scene.frames().value(id).toQRectF();
        const QPoint from = scene.viewport().toView(frame.topLeft() + QPointF(frame.width() / 2, 12)).toPoint();
        QTest::mousePress(input, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 6; ++step) QTest::mouseMove(input, from + QPoint(15 * step, 0));
        QTest::mouseRelease(input, Qt::LeftButton, {}, from + QPoint(90, 0));
        for (const NoteCard& c : model().canvas().cards)
            if (c.id == id) return c.x;
        return std::optional<double>();
    };
    const auto savedX = [&](const QUuid& id) {
        for (const NoteCard& c : storedCards(lesson(name)))
            if (c.id == id) return c.x;
        return std::optional<double>();
    };
    const auto fill = [&] {
        QFile::remove(snapshot);
        ASSERT_TRUE(QDir().mkpath(snapshot + QStringLiteral("/full")));
    };
    const auto free = [&] { ASSERT_TRUE(QDir(snapshot).removeRecursively()); };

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

} // namespace
