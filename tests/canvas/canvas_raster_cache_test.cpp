// Card bitmaps: buckets, sizes, the size cap, invalidation, limits, and a paint after one card
// changed painting only that card's bitmap again with the same pixels as a cold paint.
#include "canvas/canvas_raster_cache.h"

#include "scene_fixture.h"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;

CanvasRasterCache::DrawingPtr drawingOf(const NoteCard& card) {
    return std::make_shared<const CanvasCardDrawing>(card, std::vector<LessonMark>{}, BoardStyle{}, QHash<QUuid, BoardStyle>{},
                                                     std::vector<BoardTextAnnotation>{});
}

TEST(RasterCache, BucketsKeysAndSizes) {
    const std::pair<double, int> cases[] = {{0.1, 1}, {0.5, 1}, {0.51, 2}, {1.0, 2}, {1.01, 4}, {2.0, 4}, {2.01, 6}, {8, 6}};
    // Zoom at a device pixel ratio of 2.
    for (auto [scale, expected] : cases) EXPECT_EQ(CanvasRasterCache::bucket(scale * 2), expected) << scale;

    const QUuid id = QUuid::createUuid();
    const QString key = CanvasRasterCache::key(id, 2);
    EXPECT_EQ(key.size(), 38);
    EXPECT_EQ(key, id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(":2"));

    const auto empty = drawingOf(card(0));
    ASSERT_EQ(empty->height, 156);
    EXPECT_EQ(CanvasRasterCache::pixelSize(*empty, 6), QSize(2352, 1128));
    CanvasRasterCache cache;
    const QImage image = cache.image(empty, 6);
    EXPECT_EQ(image.size(), QSize(2352, 1128));
    EXPECT_EQ(cache.cost(), image.bytesPerLine() * 1128);
}

TEST(RasterCache, RepaintsOnlyForANewDrawingOrAfterInvalidation) {
    CanvasRasterCache cache;
    NoteCard c = card(0, 0, {point(QStringLiteral("中文"), QStringLiteral("english"))});
    const auto first = drawingOf(c);
    cache.image(first, 2);
    cache.image(first, 2);
    EXPECT_EQ(cache.renderCount(), 1);
    cache.image(first, 4); // another bucket is another bitmap
    EXPECT_EQ(cache.renderCount(), 2);
    EXPECT_EQ(cache.count(), 2);

    c.titleZh = QStringLiteral("改过的标题");
    const auto second = drawingOf(c);
    cache.image(second, 2);
    EXPECT_EQ(cache.renderCount(), 3);
    EXPECT_EQ(cache.count(), 2); // the stale bitmap of bucket 2 was replaced

    cache.invalidate(c.id);
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(cache.cost(), 0);
    cache.invalidate(QUuid::createUuid()); // nothing to drop
    cache.image(second, 2);
    EXPECT_EQ(cache.renderCount(), 4);
}

TEST(RasterCache, TooLargeCardsAreDrawnFromALevelThatFitsAndTheCountIsBounded) {
    CanvasRasterCache cache;
    std::vector<NotePoint> points;
    for (int i = 0; i < 60; ++i)
        points.push_back(point(QStringLiteral("很长的一条笔记 %1").arg(i), QStringLiteral("a long note %1").arg(i)));
    const auto tall = drawingOf(card(0, 0, std::move(points)));
    ASSERT_GT(std::int64_t(CanvasRasterCache::pixelSize(*tall, 6).width()) * CanvasRasterCache::pixelSize(*tall, 6).height(),
              CanvasRasterCache::maxPixels);
    EXPECT_TRUE(cache.image(tall, 6).isNull());
    EXPECT_EQ(cache.count(), 0);

    // In a frame it is drawn from a level under the cap, and looks like the card drawn directly.
    const auto frame = [](const std::function<void(QPainter&)>& paint) {
        QImage image(1200, 900, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter p(&image);
        p.scale(6, 6);
        paint(p);
        return image;
    };
    const QImage cached = frame([&](QPainter& p) {
        cache.beginFrame();
        EXPECT_TRUE(cache.prepare(tall, 6));
        cache.drawCard(p, tall, {20, 20}, 6);
        EXPECT_FALSE(cache.endFrame());
    });
    EXPECT_FALSE(cache.contains(tall->card.id, 6));
    std::vector<double> made;
    for (double level : {4.0, 2.0, 1.0, 0.5, 0.25})
        if (cache.contains(tall->card.id, level)) made.push_back(level);
    ASSERT_EQ(made.size(), 1u);
    const double fits = made[0];
    const auto pixels = [&](double level) {
        const QSize size = CanvasRasterCache::pixelSize(*tall, level);
        return std::int64_t(size.width()) * size.height();
    };
    EXPECT_LE(pixels(fits), CanvasRasterCache::maxPixels);
    if (fits < 4) {
        EXPECT_GT(pixels(fits * 2), CanvasRasterCache::maxPixels) << "not the largest level that fits";
    }

    // Compared at the level's own resolution, where it holds every detail of the direct drawing: the
    // mean difference per channel over the part of the card in view.
    const auto difference = [&](const QImage& a, const QImage& b) {
        const QSize seen = a.size() * (fits / 6);
        const QImage x = a.scaled(seen, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
        const QImage y = b.scaled(seen, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
        double sum = 0;
        for (int row = 0; row < x.height(); ++row) {
            const auto* u = reinterpret_cast<const QRgb*>(x.constScanLine(row));
            const auto* v = reinterpret_cast<const QRgb*>(y.constScanLine(row));
            for (int col = 0; col < x.width(); ++col)
                sum += std::abs(qRed(u[col]) - qRed(v[col])) + std::abs(qGreen(u[col]) - qGreen(v[col])) +
                       std::abs(qBlue(u[col]) - qBlue(v[col]));
        }
        return sum / (3.0 * x.width() * x.height());
    };
    const QImage direct = frame([&](QPainter& p) { tall->draw(p, {20, 20}, false); });
    const QImage blank = frame([](QPainter&) {});
    const QImage shifted = frame([&](QPainter& p) { tall->draw(p, {21, 21}, false); });
    const QImage lower = CanvasRasterCache().image(tall, fits / 2);
    ASSERT_FALSE(lower.isNull());
    const QImage wrongLevel = frame([&](QPainter& p) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const double pad = CanvasRasterCache::padding;
        p.drawImage(QRectF(20 - pad, 20 - pad, CanvasCardDrawing::width + 2 * pad, tall->height + 2 * pad), lower);
    });
    // Measured against the card's own ink (a blank image differs by all of it): a fraction the drawing
    // from the fitting level stays well under, and a blank, shifted or lower-level image does not.
    const double ink = difference(blank, direct);
    ASSERT_GT(ink, 0);
    const double tolerance = 0.5;
    const double close = difference(cached, direct) / ink;
    EXPECT_LT(close, tolerance);
    const std::pair<const char*, const QImage*> wrong[] = {{"blank", &blank}, {"shifted", &shifted}, {"a lower level", &wrongLevel}};
    for (const auto& [what, image] : wrong)
        EXPECT_GT(difference(*image, direct) / ink, tolerance) << what << " (the cached drawing: " << close << ")";
    cache.clear();

    std::vector<CanvasRasterCache::DrawingPtr> keep;
    for (int i = 0; i < CanvasRasterCache::countLimit + 5; ++i) {
        keep.push_back(drawingOf(card(i)));
        cache.image(keep.back(), 1);
    }
    EXPECT_EQ(cache.count(), CanvasRasterCache::countLimit);
    EXPECT_LE(cache.cost(), CanvasRasterCache::costLimit);
    cache.image(keep.back(), 1); // the newest stays
    EXPECT_EQ(cache.renderCount(), CanvasRasterCache::countLimit + 6);
    cache.image(keep.front(), 1); // the oldest was evicted
    EXPECT_EQ(cache.renderCount(), CanvasRasterCache::countLimit + 7);
}

class CardLayer : public SceneTest {
protected:
    QImage paint(CanvasScene& s) {
        QImage image(900, 700, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter p(&image);
        p.translate(s.viewport().offset);
        p.scale(s.viewport().scale, s.viewport().scale);
        s.drawCards(p);
        return image;
    }
};

TEST_F(CardLayer, AChangedCardIsTheOnlyBitmapPaintedAgainAndPixelsMatchAColdPaint) {
    std::vector<NoteCard> cards{placed(card(0, 0, {point(QStringLiteral("供给"), QStringLiteral("supply"))}), 0, 0),
                                placed(card(1), 380, 0), placed(card(2), 0, 300), placed(card(3), 380, 300)};
    scene->updateSize({900, 700});
    scene->update(canvasOf(cards), {});
    const QImage before = paint(*scene);
    EXPECT_EQ(scene->rasterCache().renderCount(), 4);
    paint(*scene);
    EXPECT_EQ(scene->rasterCache().renderCount(), 4); // warm: nothing painted again

    cards[2].titleZh = QStringLiteral("需求曲线");
    scene->update(canvasOf(cards), {});
    const QImage after = paint(*scene);
    EXPECT_EQ(scene->rasterCache().renderCount(), 5);
    EXPECT_NE(after, before);

    auto cold = makeScene();
    cold->updateSize({900, 700});
    cold->update(canvasOf(cards), {});
    EXPECT_EQ(paint(*cold), after);

    // A style from the board repaints only the styled card, too.
    LessonBoard board;
    board.styles[StyleTarget::point(cards[0].points[0].id)] = BoardStyle{{}, {}, BoardColor::yellow};
    const int bitmaps = scene->rasterCache().count();
    scene->updateBoard(board);
    EXPECT_EQ(scene->rasterCache().count(), bitmaps - 1); // the restyled card's bitmap is dropped at once
    cold->updateBoard(board);
    const QImage styled = paint(*scene);
    EXPECT_EQ(scene->rasterCache().renderCount(), 6);
    EXPECT_EQ(paint(*cold), styled);
}

// A card far taller than any view, zoomed in on a screen of device pixel ratio 2: its part on view is
// drawn from the bitmap level of the zoom, like a short card's, and matches the card drawn directly;
// what the frame draws of it stays under the pixel cap.
TEST_F(CardLayer, ATallCardIsDrawnAsSharpAsAShortOneWhenZoomedIn) {
    std::vector<NotePoint> points;
    for (int i = 0; i < 100; ++i)
        points.push_back(point(QStringLiteral("很长的一条笔记 %1").arg(i), QStringLiteral("a long note %1").arg(i)));
    const NoteCard tall = placed(card(0, 0, std::move(points)), 0, 0);
    scene->updateSize({900, 700});
    scene->update(canvasOf({tall}), {});
    const auto& drawing = scene->drawings().value(tall.id);
    ASSERT_TRUE(drawing);
    const QSize whole = CanvasRasterCache::pixelSize(*drawing, 4);
    ASSERT_GT(std::int64_t(whole.width()) * whole.height(), CanvasRasterCache::maxPixels) << "not taller than the cap";

    const auto paintAt = [&](double ratio, const std::function<void(QPainter&)>& draw) {
        QImage image(QSize(900, 700) * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::white);
        QPainter p(&image);
        p.translate(scene->viewport().offset);
        p.scale(scene->viewport().scale, scene->viewport().scale);
        draw(p);
        return image;
    };
    // Mean difference per channel against the direct drawing, as a share of the card's own ink there.
    const auto difference = [](const QImage& a, const QImage& b) {
        double sum = 0;
        for (int row = 0; row < a.height(); ++row) {
            const auto* u = reinterpret_cast<const QRgb*>(a.constScanLine(row));
            const auto* v = reinterpret_cast<const QRgb*>(b.constScanLine(row));
            for (int col = 0; col < a.width(); ++col)
                sum += std::abs(qRed(u[col]) - qRed(v[col])) + std::abs(qGreen(u[col]) - qGreen(v[col])) +
                       std::abs(qBlue(u[col]) - qBlue(v[col]));
        }
        return sum / (3.0 * a.width() * a.height());
    };
    // Zoom 2 and 3 at ratio 2: densities 4 and 6.
    for (const double zoom : {2.0, 3.0}) {
        const QPointF middle = scene->viewport().toView(QPointF(180, drawing->height / 2));
        scene->zoom(zoom / scene->viewport().scale, middle);
        const double level = CanvasRasterCache::level(zoom * 2);
        const QImage cached = paintAt(2, [&](QPainter& p) { scene->drawCards(p); });
        EXPECT_TRUE(scene->rasterCache().contains(tall.id, level)) << "zoom " << zoom;
        EXPECT_LE(scene->rasterCache().frameCost(), 4 * CanvasRasterCache::maxPixels) << "zoom " << zoom;

        const QImage direct = paintAt(2, [&](QPainter& p) { drawing->draw(p, {0, 0}, false); });
        const QImage blank = paintAt(2, [](QPainter&) {});
        const double ink = difference(blank, direct);
        ASSERT_GT(ink, 0);
        EXPECT_LT(difference(cached, direct) / ink, 0.1) << "zoom " << zoom;
    }
}

TEST_F(CardLayer, SelectedCardsArePaintedAboveTheOthers) {
    // b overlaps a and comes later; selecting a puts it on top.
    NoteCard a = placed(card(0), 0, 0), b = placed(card(1), 40, 40);
    scene->updateSize({900, 700});
    scene->update(canvasOf({a, b}), {});
    const QImage unselected = paint(*scene);
    scene->select(BoardRef{BoardRef::Kind::card, a.id}, false);
    const QImage selected = paint(*scene);
    EXPECT_NE(selected, unselected);

    auto swapped = makeScene();
    swapped->updateSize({900, 700});
    swapped->update(canvasOf({b, a}), {});
    EXPECT_EQ(paint(*swapped), selected); // a drawn last either way
}

} // namespace
} // namespace pelmor

namespace pelmor {
namespace {

using namespace test;

TEST_F(CardLayer, PagesShowTheLinkCandidateOnlyWhileACardIsDraggedNearIt) {
    NoteCard a = placed(card(0), 1000, 0);
    DeckPage p = page(0, 0, 0);
    scene->updateSize({900, 700});
    scene->updateDeckFolder(dir.path());
    scene->update(canvasOf({a}, deckOf({p})), {});
    scene->fitAll(false); // the page and the card in view
    auto paintPages = [&] {
        QImage image(900, 700, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.translate(scene->viewport().offset);
        painter.scale(scene->viewport().scale, scene->viewport().scale);
        scene->drawPages(painter);
        return image;
    };
    const QImage idle = paintPages();
    const QPointF leftEdge = scene->viewport().toView(scene->pageFrames()[p.id].origin() + QPointF(0, 250));
    EXPECT_LT(QColor(idle.pixel(leftEdge.toPoint())).blue(), 230); // grey border

    scene->previewMove(a.id, {380, 0}); // within the drop distance of the page
    ASSERT_EQ(scene->nearbyPage(scene->frames()[a.id]), p.id);
    const QImage dragging = paintPages();
    const QColor edge(dragging.pixel(leftEdge.toPoint()));
    EXPECT_GT(edge.blue(), 200);
    EXPECT_LT(edge.red(), 60);

    scene->finishMove(true);
    EXPECT_EQ(paintPages(), idle);
}

} // namespace
} // namespace pelmor
