// The whole paint pass: background and dot grid, the layers in their order, the per-frame overlays,
// bitmaps chosen by zoom and screen density, and a cache that keeps a large view warm yet bounded.
#include "canvas/canvas_dot_grid.h"
#include "canvas/canvas_raster_cache.h"

#include "scene_fixture.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;

const QRgb backgroundPixel = qRgb(245, 247, 250);

bool isBlue(QRgb c) { return qBlue(c) > 200 && qRed(c) < 120; }

class PaintTest : public SceneTest {
protected:
    QImage paint(double ratio = 1) {
        const QSizeF size = scene->size();
        QImage image(int(size.width() * ratio), int(size.height() * ratio), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::black);
        QPainter p(&image);
        scene->draw(p);
        return image;
    }
    // Puts the viewport at this scale and offset.
    void look(double scale, QPointF offset) {
        scene->zoom(scale / scene->viewport().scale, {0, 0});
        const QPointF by = offset - scene->viewport().offset;
        scene->pan({by.x(), by.y()});
    }
    QPoint view(QPointF canvas) const { return scene->viewport().toView(canvas).toPoint(); }
    // A band of canvas below `from` (canvas units) holds some pixel that satisfies `test`.
    template <typename Test>
    bool anyIn(const QImage& image, QRectF canvas, Test test) const {
        const QRect r(view(canvas.topLeft()), view(canvas.bottomRight()));
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (image.rect().contains(x, y) && test(image.pixel(x, y))) return true;
        return false;
    }
};

TEST_F(PaintTest, DotGridMovesWithTheCanvasAndKeepsSixteenPointsApartWhenZoomedOut) {
    scene->updateSize({200, 150});
    scene->pan({-98, -118}); // offset (-50, -70): columns from x = -18, rows from y = -6
    ASSERT_EQ(scene->viewport().offset, QPointF(-50, -70));
    QImage image = paint();
    EXPECT_EQ(image.pixel(100, 100), backgroundPixel);
    // Dots at x = 14, 46, … and y = 26, 58, …; nothing between them.
    for (QPoint dot : {QPoint(14, 26), QPoint(46, 26), QPoint(14, 58), QPoint(174, 122)})
        EXPECT_LT(qRed(image.pixel(dot)), 240) << dot.x() << "," << dot.y();
    for (QPoint gap : {QPoint(30, 26), QPoint(14, 42), QPoint(0, 0)}) EXPECT_EQ(image.pixel(gap), backgroundPixel);

    // Scrolling up or down reuses the row of dots; a horizontal move or a zoom makes a new one.
    CanvasDotGrid grid;
    CanvasViewport v;
    v.offset = {-50, -70};
    QImage target(200, 150, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&target);
    grid.draw(p, {200, 150}, v);
    v.offset = {-50, -10};
    grid.draw(p, {200, 150}, v);
    EXPECT_EQ(grid.renderCount(), 1);
    v.offset = {-49, -10};
    grid.draw(p, {200, 150}, v);
    EXPECT_EQ(grid.renderCount(), 2);
    p.end();

    EXPECT_EQ(CanvasDotGrid::spacing(0.25), 16);
    EXPECT_EQ(CanvasDotGrid::spacing(1), 32);
    EXPECT_EQ(CanvasDotGrid::spacing(2), 64);
    scene->zoom(0.25, {0, 0});
    const QPointF o = scene->viewport().offset;
    image = paint();
    const double x0 = std::fmod(o.x(), 16.0), y0 = std::fmod(o.y(), 16.0);
    auto first = [](double start) { return int(std::round(start < 0 ? start + 16 : start)); };
    EXPECT_LT(qRed(image.pixel(first(x0), first(y0))), 240);
    EXPECT_LT(qRed(image.pixel(first(x0) + 16, first(y0) + 16)), 240);
    EXPECT_EQ(image.pixel(first(x0) + 8, first(y0)), backgroundPixel);
}

TEST_F(PaintTest, LayersStackGroupsChainPagesCardsShapesNotesThenSelection) {
    DeckPage pg = page(0, -420, 0);
    NoteCard a = placed(card(0, 0, {point(QStringLiteral("供给"), QStringLiteral("supply"), NoteSource::ai, {span(1, 2)})}), 0, 0);
    a.deckPageID = pg.id;
    NoteCard b = placed(card(1, 60), 600, 0);
    scene->updateSize({1500, 800});
    scene->updateDeckFolder(dir.path());
    scene->update(canvasOf({a, b}, deckOf({pg})), {});
    look(1, {450, 60});
    ASSERT_EQ(scene->viewport().scale, 1);
    const CanvasRect fa = scene->frames()[a.id], fb = scene->frames()[b.id];

    BoardGroup group;
    group.id = QUuid::createUuid();
    group.title = QStringLiteral("市场");
    group.color = BoardColor::green;
    group.members = {BoardRef{BoardRef::Kind::card, b.id}};
    BoardShape line;
    line.id = QUuid::createUuid();
    line.kind = BoardShape::Kind::line;
    line.color = BoardColor::red;
    line.lineWidth = 6;
    line.from = {fb.minX() - 20, fb.midY()};
    line.to = {fb.maxX() + 20, fb.midY()};
    BoardNote note;
    note.id = QUuid::createUuid();
    note.x = fb.minX() + 100;
    note.y = fb.minY() + 20;
    note.width = 150;
    note.color = BoardColor::blue;
    LessonBoard board;
    board.groups = {group};
    board.shapes = {line};
    board.notes = {note};
    scene->updateBoard(board);

    QImage image = paint();
    // Group: green outline 18 left of the card; its faint fill does not hide the background dots.
    EXPECT_TRUE(anyIn(image, QRectF(fb.minX() - 19, fb.minY() + 10, 2, 0), [](QRgb c) { return qGreen(c) > qRed(c) + 30; }));
    // Page left of the cards, its image missing: white card with the unreadable text.
    EXPECT_EQ(image.pixel(view({-400, 300})), qRgb(255, 255, 255));
    // Card a painted from its bitmap, its page badge below it in blue.
    EXPECT_EQ(image.pixel(view({fa.minX() + 200, fa.minY() + 5})), qRgb(255, 255, 255));
    EXPECT_TRUE(anyIn(image, QRectF(fa.minX() + 8, fa.maxY() + 6, 110, 14), isBlue));
    // The line crosses card b; the note covers the line; the note is tinted paper.
    const QRgb lineOnCard = image.pixel(view({fb.minX() + 50, fb.midY()}));
    EXPECT_LT(qGreen(lineOnCard), 120);
    const QRgb paper = image.pixel(view({note.x + 140, note.y + 100}));
    EXPECT_EQ(qBlue(paper), 255);
    EXPECT_LT(qRed(paper), 200);
    // The play button is grey without a recording, blue with one.
    const CanvasRect play = scene->drawings()[a.id]->playFrames[a.points[0].id];
    const QPoint button = view(fa.origin() + QPointF(play.midX() + 1, play.midY()));
    EXPECT_FALSE(isBlue(image.pixel(button)));
    scene->setHasRecording(true);
    EXPECT_TRUE(isBlue(paint().pixel(button)));

    // The chain: a grey arrow in the gap between the two cards (b starts a minute later), gone when
    // the chain is hidden.
    scene->setShowLectureChain(false);
    const QImage unchained = paint();
    scene->setShowLectureChain(true);
    int chainPixels = 0;
    for (int y = view({0, fa.minY()}).y(); y <= view({0, fa.maxY()}).y(); ++y) {
        const QPoint at(view({fa.maxX() + 100, 0}).x(), y);
        chainPixels += image.pixel(at) != unchained.pixel(at);
    }
    EXPECT_GE(chainPixels, 1);
    EXPECT_LE(chainPixels, 3);

    // The selection outline and the snap target ring are drawn last, above everything.
    scene->select(BoardRef{BoardRef::Kind::note, note.id}, false);
    scene->setSnapTarget(BoardRef{BoardRef::Kind::card, a.id});
    image = paint();
    EXPECT_TRUE(isBlue(image.pixel(view({note.x + 75, note.y}))));
    EXPECT_TRUE(isBlue(image.pixel(view({fa.midX(), fa.minY() - 3}))));
}

TEST_F(PaintTest, PlayingPointsAreOutlinedDashedWhenApproximateAndShapePreviewsReplaceTheirShape) {
    NotePoint exact = point(QStringLiteral("一"), QStringLiteral("one"), NoteSource::ai, {span(10, 20)});
    NotePoint near = point(QStringLiteral("二"), QStringLiteral("two"), NoteSource::ai,
                           {span(0, 60, AudioSpan::Precision::cardRange)});
    NoteCard c = placed(card(0, 0, {exact, near}), 0, 0);
    scene->updateSize({600, 600});
    scene->update(canvasOf({c}), {});
    look(1, {40, 40});
    CanvasPlaybackHighlight highlight;
    highlight.exact = {exact.id};
    highlight.approximate = {near.id};
    scene->updateHighlights(highlight);
    ASSERT_TRUE(scene->activePointIDs().contains(near.id));
    ASSERT_TRUE(scene->approximatePointIDs().contains(near.id));
    const QImage image = paint();
    const auto& drawing = *scene->drawings()[c.id];
    auto edgeRun = [&](const QUuid& id) {
        const CanvasRect r = drawing.pointFrames[id];
        int blue = 0, total = 0;
        for (double x = r.minX() + 10; x < r.maxX() - 10; ++x, ++total)
            blue += isBlue(image.pixel(view({x, r.minY() + 1})));
        return std::pair{blue, total};
    };
    const auto [solidBlue, solidTotal] = edgeRun(exact.id);
    EXPECT_EQ(solidBlue, solidTotal);
    const auto [dashedBlue, dashedTotal] = edgeRun(near.id);
    EXPECT_GT(dashedBlue, dashedTotal / 2);
    EXPECT_LT(dashedBlue, dashedTotal * 3 / 4); // 6 on, 4 off

    // An edited shape is drawn once, where its preview is.
    BoardShape line;
    line.id = QUuid::createUuid();
    line.kind = BoardShape::Kind::line;
    line.lineWidth = 4;
    line.from = {0, 450};
    line.to = {300, 450};
    LessonBoard board;
    board.shapes = {line};
    scene->updateBoard(board);
    BoardShape moved = line;
    moved.from.y = moved.to.y = 500;
    scene->setShapePreview(moved);
    const QImage edited = paint();
    EXPECT_EQ(edited.pixel(view({150, 450})), paint().pixel(view({150, 450}))); // stable
    EXPECT_LT(qGreen(edited.pixel(view({150, 500}))), 120);
    EXPECT_GT(qGreen(edited.pixel(view({150, 450}))), 200);
}

TEST_F(PaintTest, BitmapsFollowZoomTimesScreenDensityAndDenseScreensStaySharp) {
    // The bucket table at a pixel ratio of 2 (1, 2, 4, 6 for zoom up to 0.5, 1, 2 and above), and at 1.
    const std::tuple<double, double, int> cases[] = {{0.5, 2, 1}, {0.51, 2, 2}, {1, 2, 2},   {1.01, 2, 4}, {2, 2, 4},
                                                     {2.01, 2, 6}, {1, 1, 1},   {1.5, 1, 2}, {2, 1, 2},    {3, 1, 4},
                                                     {3, 2, 6},    {0.25, 1, 1}};
    for (auto [scale, ratio, expected] : cases) EXPECT_EQ(CanvasRasterCache::bucket(scale * ratio), expected) << scale << " " << ratio;

    NoteCard c = placed(card(0, 0, {point(QStringLiteral("供给"), QStringLiteral("supply"))}), 0, 0);
    scene->updateSize({500, 400});
    scene->update(canvasOf({c}), {});
    look(1, {20, 20});
    ASSERT_EQ(scene->viewport().scale, 1);
    const QImage normal = paint(1);
    EXPECT_TRUE(scene->rasterCache().contains(c.id, 1));
    EXPECT_FALSE(scene->rasterCache().contains(c.id, 2));
    const QImage dense = paint(2);
    EXPECT_TRUE(scene->rasterCache().contains(c.id, 2));
    EXPECT_EQ(dense.size(), QSize(1000, 800));

    // Each bitmap is copied pixel for pixel: painting the card straight into the same device gives
    // the same pixels as the bitmap did.
    for (const QImage* shown : {&normal, &dense}) {
        const double ratio = shown->devicePixelRatio();
        QImage direct(shown->size(), QImage::Format_ARGB32_Premultiplied);
        direct.setDevicePixelRatio(ratio);
        direct.fill(Qt::transparent);
        QPainter p(&direct);
        p.translate(scene->viewport().offset);
        scene->drawings()[c.id]->draw(p, {0, 0}, false);
        p.end();
        const QRect title(QPoint(int(60 * ratio), int(50 * ratio)), QSize(int(200 * ratio), int(30 * ratio)));
        int differ = 0;
        for (int y = title.top(); y <= title.bottom(); ++y)
            for (int x = title.left(); x <= title.right(); ++x) differ += direct.pixel(x, y) != shown->pixel(x, y);
        EXPECT_EQ(differ, 0) << ratio;
    }
}

TEST_F(PaintTest, ACardOffViewLosesItsBitmapAfterTheIdleTimeEvenWithoutAnotherPaint) {
    const NoteCard a = placed(card(0), 0, 0), b = placed(card(1), 3000, 0);
    scene->updateSize({500, 400});
    scene->update(canvasOf({a, b}), {});
    look(1, {20, 20});
    paint();
    ASSERT_TRUE(scene->rasterCache().contains(a.id, 1));
    clock->advance(2);
    look(1, {-2980, 20}); // only b on view now; nothing is painted after this one
    paint();
    ASSERT_TRUE(scene->rasterCache().contains(b.id, 1));

    clock->advance(7.9);
    EXPECT_TRUE(scene->rasterCache().contains(a.id, 1)) << "off view for less than the idle time";
    clock->advance(0.2);
    EXPECT_FALSE(scene->rasterCache().contains(a.id, 1));
    EXPECT_TRUE(scene->rasterCache().contains(b.id, 1)) << "still on view";
    clock->advance(600);
    EXPECT_TRUE(scene->rasterCache().contains(b.id, 1));
    EXPECT_EQ(clock->pending(), 0) << "no timer left armed for nothing";
}

TEST(RasterCacheFrames, ALargeViewStaysWarmAndWhatLeftTheViewIsBoundedByTheSoftLimits) {
    std::vector<CanvasRasterCache::DrawingPtr> cards;
    for (int i = 0; i < 12; ++i)
        cards.push_back(std::make_shared<const CanvasCardDrawing>(card(i), std::vector<LessonMark>{}, BoardStyle{},
                                                                  QHash<QUuid, BoardStyle>{},
                                                                  std::vector<BoardTextAnnotation>{}));
    const std::int64_t one = CanvasRasterCache::pixelSize(*cards[0], 2).width() *
                             std::int64_t(CanvasRasterCache::pixelSize(*cards[0], 2).height()) * 4;
    // Soft limits of three bitmaps, a hard limit of eight.
    CanvasRasterCache cache({3 * one, 80, 8 * one});
    auto frame = [&](int from, int to) {
        cache.beginFrame(0);
        for (int i = from; i < to; ++i) cache.image(cards[size_t(i)], 2);
    };
    frame(0, 6); // six visible: more than the soft limit, all kept
    EXPECT_EQ(cache.count(), 6);
    frame(0, 6);
    EXPECT_EQ(cache.renderCount(), 6); // warm
    frame(2, 8); // a scroll: two new, two left the view
    EXPECT_EQ(cache.renderCount(), 8);
    EXPECT_EQ(cache.count(), 8);
    frame(2, 8);
    frame(6, 12); // far away: what was seen two frames ago goes first, down to the soft limit
    EXPECT_EQ(cache.renderCount(), 12);
    EXPECT_LE(cache.cost(), 8 * one);
    EXPECT_FALSE(cache.contains(cards[0]->card.id, 2));
    frame(6, 12);
    frame(6, 12);
    EXPECT_EQ(cache.renderCount(), 12);
    EXPECT_EQ(cache.count(), 6);

    // A view needing more than the hard limit is still drawn, within the limit (it cannot stay warm).
    frame(0, 12);
    EXPECT_LE(cache.cost(), 8 * one);
    EXPECT_EQ(cache.count(), 8);
}

TEST(RasterCacheFrames, BitmapsLeftUndrawnForTheIdleTimeGoUnlessTheLastFrameDrewThem) {
    std::vector<CanvasRasterCache::DrawingPtr> cards;
    for (int i = 0; i < 3; ++i)
        cards.push_back(std::make_shared<const CanvasCardDrawing>(card(i), std::vector<LessonMark>{}, BoardStyle{},
                                                                  QHash<QUuid, BoardStyle>{},
                                                                  std::vector<BoardTextAnnotation>{}));
    CanvasRasterCache cache; // idle time 10 s
    auto frame = [&](double at, std::initializer_list<int> drawn) {
        cache.beginFrame(at);
        for (int i : drawn) cache.image(cards[size_t(i)], 2);
    };
    auto kept = [&](int i) { return cache.contains(cards[size_t(i)]->card.id, 2); };

    frame(100, {0, 1, 2});
    frame(101, {1, 2}); // card 0 left the view at 100
    frame(102, {2});    // card 1 at 101
    EXPECT_TRUE(kept(0) && kept(1) && kept(2));
    EXPECT_EQ(cache.expire(105), std::optional<double>(110)) << "card 0 goes first";
    frame(109.9, {2});
    EXPECT_TRUE(kept(0));
    frame(110, {2});
    EXPECT_FALSE(kept(0));
    EXPECT_TRUE(kept(1));
    frame(110.5, {1, 2}); // card 1 drawn again in time: its idle time starts over
    frame(120, {2});
    EXPECT_EQ(cache.expire(120.4), std::optional<double>(120.5));
    EXPECT_TRUE(kept(1));
    EXPECT_EQ(cache.expire(120.5), std::nullopt) << "card 1 went; card 2 is in the last frame";
    EXPECT_FALSE(kept(1));

    // The last frame keeps its bitmaps however long no frame comes (a still view).
    EXPECT_EQ(cache.expire(10'000), std::nullopt);
    EXPECT_TRUE(kept(2));
    EXPECT_EQ(cache.renderCount(), 3);

    // Kept no longer: everything goes, and cards are drawn without bitmaps.
    cache.setKeepsBitmaps(false);
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(cache.cost(), 0);
    QImage image(500, 300, QImage::Format_ARGB32_Premultiplied), direct = image;
    image.fill(Qt::white);
    direct.fill(Qt::white);
    {
        QPainter p(&image);
        cache.beginFrame(10'001);
        cache.drawCard(p, cards[0], {20, 20}, 1);
        QPainter q(&direct);
        cards[0]->draw(q, {20, 20}, false);
    }
    EXPECT_EQ(image, direct);
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(cache.renderCount(), 3);
    cache.setKeepsBitmaps(true);
    cache.image(cards[0], 2);
    EXPECT_EQ(cache.count(), 1);
}

} // namespace
} // namespace pelmor
