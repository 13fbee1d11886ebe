// The drawing layer repaints once per change of the scene, after the change is stored; observers
// see the new state; the playback sync feeds the scene unless the model's highlight is used.
#include "canvas_screen/canvas_drawing.h"

#include "audio/playback.h"
#include "audio/player_output.h"
#include "canvas/canvas_raster_cache.h"
#include "open_fixture.h"
#include "screen_scene_fixture.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>

using namespace pelmor;
using namespace pelmor::screentest;

using CanvasDrawingLayer = ScreenSceneTest;

TEST_F(CanvasDrawingLayer, EveryChangeRaisesTheTickOnceOnALaterTurn) {
    CanvasDrawing drawing(*scene);
    scene->setTool(CanvasTool::line);
    scene->setLayoutMode(true);
    scene->zoom(1.2, QPointF(10, 10));
    const int sent = takeChanges();
    ASSERT_GE(sent, 3);
    EXPECT_EQ(drawing.tick(), 0) << "never inside the notification";
    QCoreApplication::processEvents();
    EXPECT_EQ(drawing.tick(), sent);
}

TEST_F(CanvasDrawingLayer, ThePaintAfterAChangeShowsTheChangedState) {
    CanvasDrawing drawing(*scene);
    drawing.resize(900, 600);
    drawing.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&drawing));
    QImage before = drawing.grab().toImage();
    scene->zoom(2, QPointF(0, 0)); // announced, then stored in the same turn
    QCoreApplication::processEvents();
    QImage after = drawing.grab().toImage();
    QImage expected(drawing.size(), QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&expected);
        CanvasDrawing::paintScene(*scene, p);
    }
    EXPECT_NE(before, after);
    EXPECT_EQ(after.convertToFormat(QImage::Format_ARGB32_Premultiplied), expected);
}

TEST_F(CanvasDrawingLayer, KeepsCardBitmapsOnlyWhileSomeoneCanSeeIt) {
    QWidget window;
    window.resize(900, 600);
    auto* drawing = new CanvasDrawing(*scene, &window);
    drawing->resize(900, 600);
    const CanvasRasterCache& cache = scene->rasterCache();
    // Frames until every card is drawn from its bitmap (a frame makes bitmaps only within its slice).
    auto paint = [&] {
        QImage image(900, 600, QImage::Format_ARGB32_Premultiplied);
        for (int n = 0; n == 0 || (cache.standIns() > 0 && n < 100); ++n) {
            QPainter p(&image);
            CanvasDrawing::paintScene(*scene, p);
        }
    };

    // This platform has no screen: the shown window's cards are painted, from no bitmap.
    ASSERT_FALSE(drawing->onScreen());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    paint();
    EXPECT_FALSE(cache.keepsBitmaps());
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(cache.renderCount(), 0);

    drawing->setOnScreen(true); // as on a desktop
    paint();
    EXPECT_TRUE(cache.keepsBitmaps());
    EXPECT_EQ(cache.count(), 3);

    struct Step {
        const char* what;
        std::function<void()> act;
        bool keeps;
    };
    const Step steps[] = {
        {"minimised", [&] { window.showMinimized(); }, false},
        {"restored", [&] { window.showNormal(); }, true},
        {"the drawing hidden", [&] { drawing->hide(); }, false},
        {"shown again", [&] { drawing->show(); }, true},
        {"the window hidden", [&] { window.hide(); }, false},
        {"the window shown", [&] { window.show(); }, true},
    };
    for (const Step& step : steps) {
        step.act();
        QCoreApplication::processEvents();
        EXPECT_EQ(cache.keepsBitmaps(), step.keeps) << step.what;
        if (!step.keeps) EXPECT_EQ(cache.count(), 0) << step.what;
        paint();
        EXPECT_EQ(cache.count(), step.keeps ? 3 : 0) << step.what;
    }
}

TEST_F(CanvasDrawingLayer, BelowOtherWidgetsInItsWindowItDrawsWhatItDrawsOnItsOwn) {
    // Cards from their bitmaps, and shapes and a sticky note from the board's layer, over the first card.
    const CanvasRect first = scene->frames()[cards[0].id];
    BoardShape line;
    line.id = QUuid::createUuid();
    line.kind = BoardShape::Kind::line;
    line.color = BoardColor::red;
    line.lineWidth = 6;
    line.from = {first.minX() - 20, first.midY()};
    line.to = {first.maxX() + 20, first.midY()};
    BoardNote note;
    note.id = QUuid::createUuid();
    note.x = first.minX() + 100;
    note.y = first.minY() + 20;
    note.width = 150;
    note.text = QStringLiteral("便利贴");
    LessonBoard board;
    board.shapes = {line};
    board.notes = {note};
    scene->updateBoard(board);

    // The drawing sits 103 points down its window, as the canvas does below the main window's bars.
    QWidget window;
    window.resize(900, 703);
    auto* drawing = new CanvasDrawing(*scene, &window);
    drawing->setGeometry(0, 103, 900, 600);
    drawing->setOnScreen(true); // as on a desktop, where bitmaps are kept
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QImage shown;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        shown = window.grab().toImage().copy(drawing->geometry());
        return scene->rasterCache().count() == 3 && scene->rasterCache().standIns() == 0;
    }, 5000));

    QImage alone(drawing->size(), QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&alone);
        CanvasDrawing::paintScene(*scene, p);
    }
    EXPECT_EQ(scene->rasterCache().standIns(), 0);
    // Cards, line and note in the same places, within the half pixel a bitmap is moved onto whole
    // device pixels (text edges may be smoothed differently on the two devices).
    const auto extent = [](const QImage& image, bool (*kind)(QRgb)) {
        QRect r;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (kind(image.pixel(x, y))) r |= QRect(x, y, 1, 1);
        return r;
    };
    const std::pair<const char*, bool (*)(QRgb)> kinds[] = {
        {"the cards' white faces", [](QRgb p) { return qRed(p) == 255 && qGreen(p) == 255 && qBlue(p) == 255; }},
        {"the red line", [](QRgb p) { return qRed(p) > 200 && qGreen(p) < 110 && qBlue(p) < 110; }},
        {"the yellow note", [](QRgb p) { return qRed(p) > 220 && qGreen(p) > 200 && qBlue(p) < 200 && qRed(p) - qBlue(p) > 40; }},
    };
    for (const auto& [what, kind] : kinds) {
        const QRect expected = extent(alone, kind);
        EXPECT_FALSE(expected.isEmpty()) << what;
        const QRect found = extent(shown, kind);
        EXPECT_LE(std::max({std::abs(found.left() - expected.left()), std::abs(found.top() - expected.top()),
                            std::abs(found.right() - expected.right()), std::abs(found.bottom() - expected.bottom())}),
                  1)
            << what << " drawn at " << found.x() << "," << found.y() << ", alone at " << expected.x() << "," << expected.y();
    }
}

TEST_F(CanvasDrawingLayer, AFrameWithoutEveryBitmapIsFollowedByFramesUntilEachCardHasOne) {
    CanvasDrawing drawing(*scene);
    drawing.resize(900, 600);
    drawing.setOnScreen(true); // as on a desktop, where bitmaps are kept
    CanvasRasterCache::Limits oneBand;
    oneBand.slice = 0; // each frame paints one band: one small card's bitmap
    scene->rasterCache().setLimits(oneBand);
    drawing.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&drawing));
    const CanvasRasterCache& cache = scene->rasterCache();
    ASSERT_EQ(scene->visibleIDs().size(), 3u);
    // Nothing but the event loop: each frame asks for the next until every card is drawn from a bitmap.
    EXPECT_TRUE(QTest::qWaitFor([&] { return cache.renderCount() == 3 && !scene->hasFillTimer(); }, 5000));
    EXPECT_EQ(cache.standIns(), 0);
    EXPECT_EQ(cache.count(), 3);
}

TEST_F(CanvasDrawingLayer, TheDrawingTakesNoMouseInput) {
    CanvasDrawing drawing(*scene);
    EXPECT_TRUE(drawing.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(drawing.focusPolicy(), Qt::NoFocus);
}

TEST_F(CanvasDrawingLayer, AnObserverReadsTheSceneAfterTheChangeOncePerBurst) {
    std::vector<CanvasTool> seen;
    CanvasSceneObserver observer(*scene, [&](CanvasScene& s) { seen.push_back(s.tool()); });
    ASSERT_EQ(seen.size(), 1u) << "evaluated at once";
    scene->setTool(CanvasTool::arrow);
    scene->setTool(CanvasTool::ellipse);
    EXPECT_EQ(seen.size(), 1u);
    QCoreApplication::processEvents();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), CanvasTool::ellipse);
}

namespace {

// A scene whose one card holds a point citing 10 … 20 s, and a player over a 60 s recording that
// plays through the device-free output.
class PlaybackSyncTest : public ScreenSceneTest {
protected:
    void SetUp() override {
        ScreenSceneTest::SetUp();
        cited = test::point(QStringLiteral("引用"), QStringLiteral("cited"), NoteSource::teacher, {test::span(10, 20)});
        scene->update(test::canvasOf({test::card(9, 0, {cited})}), {});
        ASSERT_TRUE(pelmor::opentest::makeTone(dir.filePath(QStringLiteral("rec-0000.caf")), 60));
        playback.replaceOutput(std::make_unique<ManualPlayerOutput>());
        takeChanges();
    }
    void play() {
        const std::vector<AudioSpan> spans{test::span(10, 20)};
        const std::vector<RecordingSegment> segments{{QStringLiteral("rec-0000.caf"), 0, 60, false}};
        playback.play(spans, segments, dir.path());
    }

    NotePoint cited;
    Playback playback{std::make_unique<ManualPlayerOutput>()};
};

} // namespace

TEST_F(PlaybackSyncTest, ThePlayersPositionLightsThePointsUnderIt) {
    play();
    ASSERT_TRUE(playback.positionSec());
    CanvasPlaybackSync sync(playback, *scene, false);
    EXPECT_TRUE(scene->activePointIDs().contains(cited.id)) << "pushed when put in place";
    EXPECT_EQ(takeChanges(), 1);

    playback.stop();
    EXPECT_TRUE(scene->activePointIDs().isEmpty()) << "a stopped player lights nothing";
}

TEST_F(PlaybackSyncTest, TheModelsHighlightLeavesThePlayersValuesAlone) {
    CanvasPlaybackSync sync(playback, *scene, true);
    play();
    EXPECT_TRUE(scene->activePointIDs().isEmpty());
    EXPECT_EQ(takeChanges(), 0);
}
