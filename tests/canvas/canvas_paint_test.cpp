// The whole paint pass: background and dot grid, the layers in their order, the per-frame overlays,
// bitmaps chosen by zoom and screen density, and a cache that keeps a large view warm yet bounded.
#include "canvas/canvas_dot_grid.h"
#include "canvas/canvas_raster_cache.h"

#include "scene_fixture.h"
#include "test_support.h"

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

TEST_F(PaintTest, TheBoardLayerShowsWhatDrawingTheBoardDirectlyShowsAndFollowsItsChanges) {
    const NoteCard a = placed(card(0), 0, 0);
    scene->updateSize({600, 500});
    scene->update(canvasOf({a}), {});
    look(0.8, {30, 30});
    BoardShape arrow;
    arrow.id = QUuid::createUuid();
    arrow.kind = BoardShape::Kind::arrow;
    arrow.color = BoardColor::red;
    arrow.lineWidth = 3;
    arrow.fromRef = BoardRef{BoardRef::Kind::card, a.id};
    arrow.to = {600, 400};
    BoardShape marker = arrow;
    marker.id = QUuid::createUuid();
    marker.kind = BoardShape::Kind::highlighter;
    marker.fromRef.reset();
    marker.from = {20, 60};
    marker.to = {300, 60};
    marker.lineWidth = 14;
    BoardNote note;
    note.id = QUuid::createUuid();
    note.text = QStringLiteral("记得复习");
    note.x = 420;
    note.y = 20;
    note.width = 160;
    LessonBoard board;
    board.shapes = {arrow, marker};
    board.notes = {note};
    scene->updateBoard(board);

    // A painter the layer cannot serve (scaled by a hair) draws the board directly.
    auto direct = [&] {
        QImage image(600, 500, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter p(&image);
        p.scale(1.0000001, 1.0000001);
        scene->draw(p);
        return image;
    };
    // Pixels off the card (whose bitmap such a painter draws resampled) that differ.
    auto near = [&](const QImage& x, const QImage& y) {
        const QRectF card = scene->viewport().toView(scene->frames()[a.id].grownBy(20)).toQRectF();
        int off = 0;
        for (int j = 0; j < x.height(); ++j)
            for (int i = 0; i < x.width(); ++i) {
                if (card.contains(i, j)) continue;
                const QRgb p = x.pixel(i, j), q = y.pixel(i, j);
                off += std::abs(qRed(p) - qRed(q)) > 3 || std::abs(qGreen(p) - qGreen(q)) > 3 || std::abs(qBlue(p) - qBlue(q)) > 3;
            }
        return off;
    };
    // Until the layer, made off this thread, arrives, the board is drawn directly, and looks the same.
    const QImage first = paint();
    EXPECT_TRUE(scene->boardLayer().isNull());
    EXPECT_EQ(near(first, direct()), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !scene->boardLayer().isNull(); }));
    paint(); // the card's bitmap is resampled to the zoom once it rests
    const QImage layered = paint();
    EXPECT_EQ(near(layered, direct()), 0);
    EXPECT_EQ(paint(), layered) << "a repaint with nothing changed copies the layer";

    // A moved card takes its arrow along; a moved note shows where it went.
    scene->previewMove(a.id, {60, 120});
    note.x = 300;
    board.notes = {note};
    scene->updateBoard(board);
    const QImage moved = paint();
    EXPECT_NE(moved, layered);
    EXPECT_EQ(near(moved, direct()), 0);
}

TEST_F(PaintTest, ACardOffViewKeepsItsBitmapWhileThereIsRoom) {
    const NoteCard a = placed(card(0), 0, 0), b = placed(card(1), 3000, 0);
    scene->updateSize({500, 400});
    scene->update(canvasOf({a, b}), {});
    look(1, {20, 20});
    paint();
    ASSERT_TRUE(scene->rasterCache().contains(a.id, 1));
    look(1, {-2980, 20}); // only b on view now
    paint();
    clock->advance(600);
    paint();
    EXPECT_TRUE(scene->rasterCache().contains(a.id, 1)) << "idle, but the cache has room";
    look(1, {20, 20}); // dragged back: drawn from the bitmap kept, not made again
    paint();
    EXPECT_EQ(scene->rasterCache().renderCount(), 2);
    EXPECT_EQ(clock->pending(), 0) << "no timer left armed for nothing";
}

// Draws frames of `cards` (indexes into a list of drawings) and checks the bound after each: the
// bitmaps beyond the current frame's own stay within the limits.
TEST(RasterCacheFrames, TheLimitsBindEverythingButTheCurrentFramesBitmaps) {
    std::vector<CanvasRasterCache::DrawingPtr> cards;
    for (int i = 0; i < 12; ++i)
        cards.push_back(std::make_shared<const CanvasCardDrawing>(card(i), std::vector<LessonMark>{}, BoardStyle{},
                                                                  QHash<QUuid, BoardStyle>{},
                                                                  std::vector<BoardTextAnnotation>{}));
    const std::int64_t one = CanvasRasterCache::pixelSize(*cards[0], 2).width() *
                             std::int64_t(CanvasRasterCache::pixelSize(*cards[0], 2).height()) * 4;
    CanvasRasterCache cache({3 * one, 80, 1});
    QImage image(800, 600, QImage::Format_ARGB32_Premultiplied);
    auto frame = [&](int from, int to) {
        cache.beginFrame();
        QPainter p(&image);
        p.scale(2, 2); // one bitmap pixel per device pixel
        for (int i = from; i < to; ++i) cache.touch(cards[size_t(i)], 2);
        for (int i = from; i < to; ++i) EXPECT_TRUE(cache.prepare(cards[size_t(i)], 2));
        for (int i = from; i < to; ++i) cache.drawCard(p, cards[size_t(i)], {0, 0}, 2);
        EXPECT_FALSE(cache.endFrame()) << "frames without a clock make everything";
        EXPECT_LE(cache.cost() - cache.frameCost(), 3 * one);
        EXPECT_LE(cache.cost(), std::max(3 * one, cache.frameCost()));
    };
    frame(0, 6); // six on view: more than the limit, all kept while drawn
    EXPECT_EQ(cache.count(), 6);
    frame(0, 6);
    EXPECT_EQ(cache.renderCount(), 6); // warm
    frame(2, 8); // a scroll: two new; of the two that left the view none fits beside six
    EXPECT_EQ(cache.renderCount(), 8);
    EXPECT_EQ(cache.count(), 6);
    EXPECT_FALSE(cache.contains(cards[0]->card.id, 2));
    frame(5, 7); // two on view: one more of the recently drawn fits
    EXPECT_EQ(cache.count(), 3);
    EXPECT_EQ(cache.renderCount(), 8);
    frame(0, 12); // a view of twelve is drawn whole
    EXPECT_EQ(cache.count(), 12);
    frame(11, 12);
    EXPECT_EQ(cache.count(), 3);

    // Kept no longer: everything goes, and cards are drawn without bitmaps.
    cache.setKeepsBitmaps(false);
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(cache.cost(), 0);
    const int renders = cache.renderCount();
    QImage shown(500, 300, QImage::Format_ARGB32_Premultiplied), direct = shown;
    shown.fill(Qt::white);
    direct.fill(Qt::white);
    {
        QPainter p(&shown);
        cache.beginFrame();
        cache.drawCard(p, cards[0], {20, 20}, 1);
        EXPECT_FALSE(cache.endFrame());
        QPainter q(&direct);
        cards[0]->draw(q, {20, 20}, false);
    }
    EXPECT_EQ(shown, direct);
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(cache.renderCount(), renders);
    cache.setKeepsBitmaps(true);
    cache.image(cards[0], 2);
    EXPECT_EQ(cache.count(), 1);
}

// A card too tall for bitmaps even at the lowest level, wholly on view: so far out that its lines are
// specks, it is drawn as its placeholder instead of shaping every line; drawn without bitmaps (a canvas
// not on screen), only the lines on view are drawn.
TEST(RasterCacheFrames, ACardTooTallForBitmapsIsItsPlaceholderOnViewAndOnlyItsLinesOnViewWithoutBitmaps) {
    std::vector<NotePoint> points;
    for (int i = 0; i < 6000; ++i)
        points.push_back(point(QStringLiteral("第 %1 句的中文").arg(i), QStringLiteral("Sentence %1 in English.").arg(i)));
    const auto tall = std::make_shared<const CanvasCardDrawing>(card(1, 0, std::move(points)), std::vector<LessonMark>{},
                                                                BoardStyle{}, QHash<QUuid, BoardStyle>{},
                                                                std::vector<BoardTextAnnotation>{});
    const double scale = 600 / tall->height; // the whole card in a 600-pixel view
    const QRectF whole(0, 0, CanvasCardDrawing::width, tall->height);
    ASSERT_GT(CanvasRasterCache::pixelSize(*tall, 0.25).width() * std::int64_t(CanvasRasterCache::pixelSize(*tall, 0.25).height()),
              CanvasRasterCache::maxPixels);
    QImage shown(200, 600, QImage::Format_ARGB32_Premultiplied), placeholder = shown;
    shown.fill(Qt::white);
    placeholder.fill(Qt::white);
    CanvasRasterCache cache;
    {
        QPainter p(&shown);
        p.scale(scale, scale);
        cache.beginFrame();
        cache.drawCard(p, tall, {0, 0}, scale, whole);
        cache.endFrame();
        QPainter q(&placeholder);
        q.scale(scale, scale);
        tall->drawPlaceholder(q, {0, 0});
    }
    EXPECT_EQ(shown, placeholder);
    EXPECT_EQ(cache.count(), 0);

    // Without bitmaps, at full size: a view of the first lines draws what the whole card draws there.
    cache.setKeepsBitmaps(false);
    QImage part(400, 300, QImage::Format_ARGB32_Premultiplied), full = part;
    part.fill(Qt::white);
    full.fill(Qt::white);
    {
        QPainter p(&part);
        cache.drawCard(p, tall, {0, 0}, 1, QRectF(0, 0, 400, 300));
        QPainter q(&full);
        tall->draw(q, {0, 0}, false);
    }
    EXPECT_EQ(part, full);
}

// A clock that moves 4 ms each time it is read, as if each bitmap took that long to make.
class SlowClock : public ManualCanvasClock {
public:
    double uptime() const override { return ManualCanvasClock::uptime() + 0.004 * double(++reads_); }

private:
    mutable int reads_ = 0;
};

class BudgetTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        clock = slow;
        scene = makeScene();
    }
    QImage paint(CanvasScene& s, double ratio = 1) {
        QImage image(int(s.size().width() * ratio), int(s.size().height() * ratio), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::black);
        QPainter p(&image);
        s.draw(p);
        return image;
    }
    std::shared_ptr<SlowClock> slow = std::make_shared<SlowClock>();
};

TEST_F(BudgetTest, AFrameDrawsPlaceholdersForMissingBitmapsAndAsksForMoreFramesUntilAllAreMade) {
    std::vector<NoteCard> cards;
    for (int i = 0; i < 8; ++i)
        cards.push_back(placed(card(i, 0, {point(QStringLiteral("供给 %1").arg(i), QStringLiteral("supply %1").arg(i))}),
                               (i % 4) * 400, (i / 4) * 400));
    scene->updateSize({1600, 800});
    scene->update(canvasOf(cards), {});
    scene->zoom(1 / scene->viewport().scale, {0, 0});
    scene->pan({-scene->viewport().offset.x(), -scene->viewport().offset.y()});
    ASSERT_EQ(scene->visibleIDs().size(), 8u);
    takeChanges();

    paint(*scene);
    const int first = scene->rasterCache().renderCount();
    EXPECT_GE(first, 1);
    EXPECT_LT(first, 8) << "the slice ends the making";
    EXPECT_EQ(scene->rasterCache().standIns(), 8 - first);
    EXPECT_TRUE(scene->hasFillTimer());
    EXPECT_EQ(takeChanges(), 0);
    clock->advance(0);
    EXPECT_FALSE(scene->hasFillTimer());
    EXPECT_EQ(takeChanges(), 1) << "another frame is asked for";

    QImage last;
    int frames = 1;
    while (scene->rasterCache().standIns() > 0 && frames < 20) {
        last = paint(*scene);
        ++frames;
        clock->advance(0);
    }
    EXPECT_EQ(scene->rasterCache().renderCount(), 8);
    EXPECT_GT(frames, 2);
    last = paint(*scene);
    EXPECT_EQ(scene->rasterCache().standIns(), 0);
    EXPECT_FALSE(scene->hasFillTimer()) << "nothing left to make: no frame is asked for";

    // The same pixels as a frame that made everything at once.
    auto clockAtRest = std::make_shared<ManualCanvasClock>();
    CanvasScene whole(*settings, clockAtRest);
    whole.updateSize({1600, 800});
    whole.update(canvasOf(cards), {});
    whole.zoom(1 / whole.viewport().scale, {0, 0});
    whole.pan({-whole.viewport().offset.x(), -whole.viewport().offset.y()});
    EXPECT_EQ(paint(whole), last);
}

TEST_F(BudgetTest, ACardMissingItsLevelIsDrawnFromAnotherLevelOrAsAPlaceholder) {
    // Tall enough that its bitmap takes more than the one band a frame always paints.
    std::vector<NotePoint> points;
    for (int i = 0; i < 10; ++i) points.push_back(point(QStringLiteral("供给 %1").arg(i), QStringLiteral("supply %1").arg(i)));
    const NoteCard c = placed(card(0, 0, std::move(points)), 0, 0);
    scene->updateSize({500, 400});
    scene->update(canvasOf({c}), {});
    scene->zoom(1 / scene->viewport().scale, {0, 0});
    scene->pan({20 - scene->viewport().offset.x(), 20 - scene->viewport().offset.y()});
    QImage sharp = paint(*scene);
    for (int n = 0; n < 20 && scene->rasterCache().standIns() > 0; ++n) sharp = paint(*scene);
    ASSERT_EQ(scene->rasterCache().standIns(), 0);
    ASSERT_TRUE(scene->rasterCache().contains(c.id, 1));

    // At twice the density with no time left in the frame (one band): the level-1 bitmap stands in
    // for the bands below the first.
    CanvasRasterCache::Limits none;
    none.slice = 0;
    scene->rasterCache().setLimits(none);
    scene->rasterCache().image(scene->drawings()[c.id], 1);
    const QImage standIn = paint(*scene, 2);
    EXPECT_EQ(scene->rasterCache().standIns(), 1);
    EXPECT_EQ(scene->rasterCache().renderCount(), 1) << "level 2 is begun, not complete";
    EXPECT_TRUE(scene->hasFillTimer());
    // Title text shows (dark pixels in the title's band), as in the sharp frame.
    auto darkIn = [](const QImage& image, QRect r) {
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (qGray(image.pixel(x, y)) < 100) return true;
        return false;
    };
    ASSERT_TRUE(darkIn(sharp, QRect(45, 60, 200, 30)));
    EXPECT_TRUE(darkIn(standIn, QRect(90, 120, 400, 60)));
    const QRect below(90, 420, 600, 240); // device rows of the level-2 bitmap's second and third bands
    EXPECT_TRUE(darkIn(standIn, below));

    // With no bitmap at all, the one band painted shows and the rest is a placeholder: the white card
    // face with grey bars and no text.
    scene->rasterCache().clear();
    const QImage placeholder = paint(*scene, 2);
    EXPECT_EQ(scene->rasterCache().standIns(), 1);
    EXPECT_TRUE(darkIn(placeholder, QRect(90, 120, 400, 60)));
    EXPECT_FALSE(darkIn(placeholder, below));
    EXPECT_EQ(QColor(placeholder.pixel(600, 440)), QColor(Qt::white));
}

// Pixels of two images that differ by more than a rounding step in some channel.
int differing(const QImage& x, const QImage& y) {
    int off = 0;
    for (int j = 0; j < x.height(); ++j)
        for (int i = 0; i < x.width(); ++i) {
            const QRgb p = x.pixel(i, j), q = y.pixel(i, j);
            off += std::abs(qRed(p) - qRed(q)) > 3 || std::abs(qGreen(p) - qGreen(q)) > 3 || std::abs(qBlue(p) - qBlue(q)) > 3;
        }
    return off;
}

TEST_F(BudgetTest, AtAHighDensityATallCardCostsWhatTheViewShowsOfItAndLooksAsIfDrawnDirectly) {
    std::vector<NotePoint> points;
    for (int i = 0; i < 9; ++i) points.push_back(point(QStringLiteral("供给 %1").arg(i), QStringLiteral("supply %1").arg(i)));
    const NoteCard c = placed(card(0, 0, std::move(points)), 0, 0);
    scene->updateSize({500, 400});
    scene->update(canvasOf({c}), {});
    const auto drawing = scene->drawings()[c.id];
    const QSize whole = CanvasRasterCache::pixelSize(*drawing, 4);
    ASSERT_LE(std::int64_t(whole.width()) * whole.height(), CanvasRasterCache::maxPixels) << "drawn at level 4";
    ASSERT_GT(drawing->height, 3 * 200) << "the card is several views tall at zoom 2";
    // A bound that a whole bitmap of the card exceeds and the bands of a view (its rows and a band
    // above and below) fit.
    const std::int64_t wholeBytes = std::int64_t(whole.width()) * whole.height() * 4;
    CanvasRasterCache::Limits limits;
    limits.cost = wholeBytes / 2;
    scene->rasterCache().setLimits(limits);

    auto direct = [&] {
        auto s = makeScene();
        s->updateSize({500, 400});
        s->update(canvasOf({c}), {});
        s->rasterCache().setKeepsBitmaps(false);
        s->zoom(scene->viewport().scale / s->viewport().scale, {0, 0});
        s->pan({scene->viewport().offset.x() - s->viewport().offset.x(), scene->viewport().offset.y() - s->viewport().offset.y()});
        return paint(*s, 2);
    };
    // Zoom 2 on a screen of pixel ratio 2: the card is drawn from level 4, band for band.
    scene->zoom(2 / scene->viewport().scale, {0, 0});
    scene->pan({-40 - scene->viewport().offset.x(), -400 - scene->viewport().offset.y()});
    std::int64_t most = 0;
    QImage shown;
    // Down the card a third of a view a step; each step is drawn until no band is missing.
    for (int step = 0; step < 8; ++step) {
        int frames = 0;
        do {
            shown = paint(*scene, 2);
            most = std::max(most, scene->rasterCache().cost());
            clock->advance(0);
        } while (scene->rasterCache().standIns() > 0 && ++frames < 50);
        ASSERT_EQ(scene->rasterCache().standIns(), 0) << step;
        EXPECT_EQ(differing(shown, direct()), 0) << "step " << step;
        scene->pan({0, -130});
    }
    EXPECT_LE(most, limits.cost) << "the bound holds after every frame, with the bitmaps on view";
    EXPECT_TRUE(scene->rasterCache().contains(c.id, 4));
}

TEST_F(PaintTest, PaintingNeverTypesetsAndOnlyRecentCardsHoldTheirTypesetting) {
    // More unique texts than the shared typesetting cache keeps.
    std::vector<NoteCard> cards;
    const int n = CanvasScene::typesetCards + int(CanvasScene::releasesPerTurn) + 60;
    for (int i = 0; i < n; ++i)
        cards.push_back(card(i, 0, {point(QStringLiteral("第 %1 条笔记").arg(i), QStringLiteral("note number %1").arg(i)),
                                    point(QStringLiteral("另一条 %1").arg(i), QStringLiteral("another %1").arg(i))}));
    ASSERT_GT(size_t(n) * 8, CanvasTypeset::kept);
    scene->updateSize({1600, 1000});
    scene->update(canvasOf(cards), {});
    look(1, {0, 0});
    const std::uint64_t typeset = CanvasTypeset::typesetCount();
    paint();
    EXPECT_EQ(CanvasTypeset::typesetCount(), typeset) << "the first frame typesets nothing";
    for (const QUuid& id : scene->visibleIDs()) EXPECT_TRUE(scene->drawings()[id]->holdsTypeset());

    // Only the cards on view and the most recently drawn others keep theirs, let go of a few at a time
    // so that the frame is not held up.
    int holding = 0;
    for (const NoteCard& c : cards) holding += scene->drawings()[c.id]->holdsTypeset();
    EXPECT_EQ(holding, n - int(CanvasScene::releasesPerTurn));
    for (int turn = 0; turn < 10 && clock->pending() > 0; ++turn) clock->advance(0);
    holding = 0;
    for (const NoteCard& c : cards) holding += scene->drawings()[c.id]->holdsTypeset();
    EXPECT_LE(holding, int(scene->visibleIDs().size()) + CanvasScene::typesetCards);
    EXPECT_GT(holding, CanvasScene::typesetCards / 2);
}

} // namespace
} // namespace pelmor
