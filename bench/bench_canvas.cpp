// Canvas scene: bringing a lesson of 500 cards with a board of 2,000 operations into the scene,
// typesetting its cards, and painting frames of it.
#include "board/lesson_board.h"
#include "canvas/canvas_chain_drawing.h"
#include "canvas/canvas_scene.h"
#include "records/ids.h"
#include "records/settings.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using namespace pelmor;

namespace {

// Text layout needs a GUI application; one is made on first use, offscreen.
void ensureApplication() {
    static QGuiApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "pelmor_bench";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    (void)app;
}

// The board's shapes and notes are drawn from a view-sized layer that a worker makes and the event loop
// hands over; until it has arrived every frame draws the board directly. Turns the loop, painting with
// `frame`, until the layer is in and filled (at most 10 s); false when it never came.
template <typename Frame>
bool settleBoardLayer(CanvasScene& scene, Frame&& frame) {
    if (scene.board().shapes.empty() && scene.board().notes.empty()) return true;
    QElapsedTimer waited;
    waited.start();
    frame(); // orders the layer
    while (scene.boardLayer().isNull() && waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        frame();
    }
    frame(); // fills it for this view
    return !scene.boardLayer().isNull();
}

QDateTime t0() { return QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC); }

// Lecture-like words, picked per card so that no two cards share a text (as in a real lesson, where
// every card's sentences are its own).
const QStringList& englishWords() {
    static const QStringList words = QStringLiteral(
        "price demand supply market curve shifts elasticity consumer producer surplus equilibrium tax "
        "quantity buyers sellers income goods substitute complement marginal cost revenue profit firm "
        "competition monopoly policy government subsidy shortage excess welfare efficient outcome the a "
        "when rises falls because grows faster than slower while every each lecture example shows")
                                         .split(QLatin1Char(' '));
    return words;
}
const QStringList& chineseWords() {
    static const QStringList words = QStringLiteral(
        "价格 需求 供给 市场 曲线 移动 弹性 消费者 生产者 剩余 均衡 税收 数量 买方 卖方 收入 商品 替代品 "
        "互补品 边际 成本 收益 利润 企业 竞争 垄断 政策 政府 补贴 短缺 过剩 福利 效率 结果 上涨 下降 因为 "
        "增长 快于 慢于 每个 例子 说明 老师 强调 课堂")
                                         .split(QLatin1Char(' '));
    return words;
}
QString sentence(std::mt19937& rng, const QStringList& words, int count, const QString& joint) {
    QStringList out;
    for (int k = 0; k < count; ++k) out << words[int(rng() % unsigned(words.size()))];
    return out.join(joint);
}

NoteCard makeCard(int i) {
    std::mt19937 rng(unsigned(1000 + i));
    NoteCard c;
    c.id = newUuid();
    c.createdAt = t0().addSecs(i);
    c.startSec = i * 60;
    c.endSec = i * 60 + 55;
    c.titleEn = sentence(rng, englishWords(), 4 + int(rng() % 4), QStringLiteral(" ")) + QStringLiteral(" (%1)").arg(i);
    c.titleZh = sentence(rng, chineseWords(), 3 + int(rng() % 3), QString()) + QStringLiteral("（%1）").arg(i);
    c.isRaw = i % 5 == 0;
    for (int p = 0; p < 3; ++p)
        c.points.push_back(NotePoint(
            newUuid(), sentence(rng, englishWords(), 10 + int(rng() % 14), QStringLiteral(" ")) + QLatin1Char('.'),
            sentence(rng, chineseWords(), 8 + int(rng() % 10), QString()) + QStringLiteral("。"), p == 0,
            NoteSource(p % 3), {AudioSpan{double(i * 60 + p * 10), double(i * 60 + p * 10 + 8), std::nullopt,
                                          AudioSpan::Precision::sentence}},
            false));
    return c;
}

// Card and point colours, text highlights, shapes and sticky notes, as one lesson might collect them.
std::vector<BoardOp> makeLog(const std::vector<NoteCard>& cards, int count) {
    std::mt19937 rng(7);
    std::vector<BoardOp> log;
    while (int(log.size()) < count) {
        const NoteCard& card = cards[rng() % cards.size()];
        const NotePoint& point = card.points[rng() % card.points.size()];
        BoardOp op{newUuid(), t0().addSecs(qint64(log.size())), BoardOp::Kind::add, std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt};
        switch (rng() % 4) {
        case 0:
            op.after = BoardItem::style(StyleTarget::card(card.id), BoardStyle{allBoardColors[rng() % 12], {}, {}});
            break;
        case 1:
            op.after = BoardItem::style(StyleTarget::point(point.id), BoardStyle{{}, allBoardColors[rng() % 12], {}});
            break;
        case 2: {
            BoardTextAnnotation a{newUuid(),
                                  BoardTextAnchor{card.id, point.id, BoardTextAnchor::Field::en, 4, 5, point.en},
                                  BoardStyle{{}, {}, BoardColor::yellow}, 14, t0()};
            op.kind = BoardOp::Kind::annotateText;
            op.after = BoardItem::textAnnotation(a);
            break;
        }
        default:
            op.after = BoardItem::shape(BoardShape{newUuid(), BoardShape::Kind::arrow,
                                                   {double(rng() % 4000), double(rng() % 4000)},
                                                   {double(rng() % 4000), double(rng() % 4000)},
                                                   BoardRef{BoardRef::Kind::card, card.id}, std::nullopt,
                                                   BoardColor::red, 2, t0(), std::nullopt});
        }
        log.push_back(std::move(op));
    }
    return log;
}

struct Lesson {
    LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("Economics"));
    LessonBoard board;
    Lesson() {
        for (int i = 0; i < 500; ++i) canvas.cards.push_back(makeCard(i));
        board = LessonBoard::replay(makeLog(canvas.cards, 2000), canvas.cards).board;
    }
};

const Lesson& lesson() {
    static const Lesson l;
    return l;
}

// A running lesson: the model pushes its canvas again with one new card at the end.
void BM_SceneUpdateNewCard(benchmark::State& state) {
    ensureApplication();
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("s.ini")));
    CanvasScene scene(settings);
    scene.updateSize({1400, 900});
    scene.updateBoard(lesson().board);
    LessonCanvas canvas = lesson().canvas;
    scene.update(canvas, {});
    int n = 500;
    for (auto _ : state) {
        canvas.cards.push_back(makeCard(n++));
        scene.update(canvas, {});
        state.PauseTiming();
        canvas.cards.pop_back();
        scene.update(canvas, {});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SceneUpdateNewCard)->Unit(benchmark::kMillisecond);

// An edit: one card's text changes.
void BM_SceneUpdateEditedCard(benchmark::State& state) {
    ensureApplication();
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("s.ini")));
    CanvasScene scene(settings);
    scene.updateSize({1400, 900});
    scene.updateBoard(lesson().board);
    LessonCanvas canvas = lesson().canvas;
    scene.update(canvas, {});
    int i = 0;
    for (auto _ : state) {
        canvas.cards[250].points[1].zh = QStringLiteral("改过的中文 %1").arg(i++);
        scene.update(canvas, {});
    }
}
BENCHMARK(BM_SceneUpdateEditedCard)->Unit(benchmark::kMillisecond);

// Opening the lesson: every card is typeset and laid out once.
void BM_SceneFirstUpdate(benchmark::State& state) {
    ensureApplication();
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("s.ini")));
    for (auto _ : state) {
        CanvasScene scene(settings);
        scene.updateSize({1400, 900});
        scene.updateBoard(lesson().board);
        scene.update(lesson().canvas, {});
        benchmark::DoNotOptimize(scene.frames().size());
    }
}
BENCHMARK(BM_SceneFirstUpdate)->Unit(benchmark::kMillisecond);

// Typesetting alone: one drawing per card, styles and highlights from the board.
void BM_TypesetCards(benchmark::State& state) {
    ensureApplication();
    const LessonBoard& board = lesson().board;
    for (auto _ : state) {
        for (const NoteCard& card : lesson().canvas.cards) {
            QHash<QUuid, BoardStyle> pointStyles;
            for (const NotePoint& p : card.points)
                if (auto it = board.styles.find(StyleTarget::point(p.id)); it != board.styles.end())
                    pointStyles.insert(p.id, it->second);
            BoardStyle style;
            if (auto it = board.styles.find(StyleTarget::card(card.id)); it != board.styles.end()) style = it->second;
            std::vector<BoardTextAnnotation> highlights;
            for (const BoardTextAnnotation& a : board.textAnnotations)
                if (a.anchor.cardID == card.id) highlights.push_back(a);
            CanvasCardDrawing drawing(card, {}, style, pointStyles, highlights);
            benchmark::DoNotOptimize(drawing.height);
        }
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_TypesetCards)->Unit(benchmark::kMillisecond);

} // namespace

// A whole frame (background, grid, board, pages, cards, overlays) of a view that shows the first 60
// cards of the lesson (15 rows of four), at zoom state.range(0) / 100 on a screen of pixel ratio 1,
// with the lesson's board (state.range(1) = 1: about 500 arrows from cards to random points, most
// of them crossing this view) or without one (0).
// Warm: the previous frame painted the same view. Cold: the card bitmaps are dropped before each frame.
void paintFrame(benchmark::State& state, bool warm) {
    ensureApplication();
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("s.ini")));
    CanvasScene scene(settings);
    const double scale = state.range(0) / 100.0;
    scene.updateSize({1400, 900});
    if (state.range(1)) scene.updateBoard(lesson().board);
    scene.update(lesson().canvas, {});
    CanvasRect shown = CanvasRect::null();
    for (int i = 0; i < 60; ++i) shown = shown.united(scene.frames().value(lesson().canvas.cards[size_t(i)].id));
    scene.updateSize({std::ceil(shown.width * scale), std::ceil(shown.height * scale)});
    scene.zoom(scale / scene.viewport().scale, {0, 0});
    const QPointF to = -shown.origin() * scale;
    scene.pan({to.x() - scene.viewport().offset.x(), to.y() - scene.viewport().offset.y()});
    QImage image(int(scene.size().width()), int(scene.size().height()), QImage::Format_ARGB32_Premultiplied);
    auto frame = [&] {
        QPainter p(&image);
        scene.draw(p);
    };
    frame();
    for (int n = 0; n < 1000 && scene.rasterCache().standIns() > 0; ++n) frame();
    if (!settleBoardLayer(scene, frame)) state.SkipWithError("the board layer never arrived");
    const int rendersBefore = scene.rasterCache().renderCount();
    for (auto _ : state) {
        if (!warm) {
            state.PauseTiming();
            scene.rasterCache().clear();
            state.ResumeTiming();
        }
        frame();
    }
    state.counters["visible"] = double(scene.visibleIDs().size());
    state.counters["bitmaps"] = scene.rasterCache().count();
    state.counters["cacheMiB"] = double(scene.rasterCache().cost()) / (1024 * 1024);
    state.counters["Mpx"] = image.width() * double(image.height()) / 1e6;
    // Card bitmaps painted per frame: 0 when the frame was really warm.
    state.counters["renders"] = double(scene.rasterCache().renderCount() - rendersBefore) / double(state.iterations());
}
void BM_PaintFrame60Warm(benchmark::State& state) { paintFrame(state, true); }
void BM_PaintFrame60Cold(benchmark::State& state) { paintFrame(state, false); }
BENCHMARK(BM_PaintFrame60Warm)
    ->Args({25, 0})->Args({100, 0})->Args({200, 0})->Args({25, 1})->Args({100, 1})->Args({200, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintFrame60Cold)->Args({100, 0})->Args({100, 1})->Unit(benchmark::kMillisecond);

namespace {

constexpr int viewWidth = 1600;
constexpr int viewHeight = 1000;

// CPU time of the calling thread, in milliseconds.
double threadMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Per-frame CPU times of a scripted session, reported as median, p99 and max counters.
struct FrameTimes {
    std::vector<double> ms;
    int standIns = 0;

    void report(benchmark::State& state, const std::string& prefix = "frame") const {
        if (ms.empty()) return;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size() - 1) + 0.5))]; };
        state.counters[prefix + "_median_ms"] = at(0.5);
        state.counters[prefix + "_p99_ms"] = at(0.99);
        state.counters[prefix + "_max_ms"] = sorted.back();
        state.counters[prefix + "s"] = double(sorted.size());
    }
};

// A 1600 × 1000 window (pixel ratio 1) over a scene of the lesson; each frame is timed on the main thread.
struct Window {
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("s.ini"))};
    CanvasScene scene{settings};
    QImage image{viewWidth, viewHeight, QImage::Format_ARGB32_Premultiplied};

    explicit Window(bool board) {
        scene.updateSize({double(viewWidth), double(viewHeight)});
        if (board) scene.updateBoard(lesson().board);
        scene.update(lesson().canvas, {});
    }
    // Shows the canvas point `at` in the view's centre at `scale`.
    void look(double scale, QPointF at) {
        scene.zoom(scale / scene.viewport().scale, {0, 0});
        const QPointF to = QPointF(viewWidth / 2.0, viewHeight / 2.0) - at * scale;
        scene.pan({to.x() - scene.viewport().offset.x(), to.y() - scene.viewport().offset.y()});
    }
    QPointF centreOf(int card) const { return scene.frames().value(lesson().canvas.cards[size_t(card)].id).center(); }
    double frame() {
        const double start = threadMs();
        {
            QPainter p(&image);
            scene.draw(p);
        }
        return threadMs() - start;
    }
    // Frames until every visible card is drawn from its bitmap; how many it took.
    int settle() {
        int n = 0;
        do {
            frame();
            ++n;
        } while (scene.rasterCache().standIns() > 0 && n < 1000);
        return n;
    }
};

} // namespace

// A warm frame (every visible card's bitmap made, the board's layer in) of a 1600 × 1000 window over the
// middle of the lesson at zoom state.range(0) / 100, without the board (state.range(1) = 0) or with it (1).
void BM_PaintWindowWarm(benchmark::State& state) {
    ensureApplication();
    Window w(state.range(1) != 0);
    w.look(state.range(0) / 100.0, w.centreOf(240));
    w.settle();
    if (!settleBoardLayer(w.scene, [&] { w.frame(); })) state.SkipWithError("the board layer never arrived");
    const int rendersBefore = w.scene.rasterCache().renderCount();
    for (auto _ : state) w.frame();
    state.counters["visible"] = double(w.scene.visibleIDs().size());
    state.counters["cacheMiB"] = double(w.scene.rasterCache().cost()) / (1024 * 1024);
    state.counters["renders"] = double(w.scene.rasterCache().renderCount() - rendersBefore);
}
BENCHMARK(BM_PaintWindowWarm)
    ->ArgsProduct({{25, 50, 100, 150, 200, 300}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The same warm frame with the board, before its layer has arrived (the event loop never turns): the
// board's shapes and notes are drawn directly, as in the frames right after the view was resized.
void BM_PaintWindowBoardDirect(benchmark::State& state) {
    ensureApplication();
    Window w(true);
    w.look(state.range(0) / 100.0, w.centreOf(240));
    w.settle();
    for (auto _ : state) w.frame();
    if (!w.scene.boardLayer().isNull()) state.SkipWithError("the board layer arrived: the frames drew from it");
    state.counters["visible"] = double(w.scene.visibleIDs().size());
}
BENCHMARK(BM_PaintWindowBoardDirect)->Arg(25)->Arg(50)->Arg(100)->Arg(150)->Arg(200)->Arg(300)->Unit(benchmark::kMillisecond);

// Opening the lesson: the first frame after the scene took the lesson (cards may be placeholders), and
// the frames that fill the view in after it.
void BM_CanvasFirstFrame(benchmark::State& state) {
    ensureApplication();
    FrameTimes first, after;
    for (auto _ : state) {
        Window w(state.range(0) != 0);
        first.ms.push_back(w.frame());
        for (int n = 0; n < 200 && w.scene.rasterCache().standIns() > 0; ++n) after.ms.push_back(w.frame());
    }
    first.report(state, "first");
    after.report(state, "fill");
}
BENCHMARK(BM_CanvasFirstFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Panning down the whole lesson at zoom state.range(0) / 100 and back up, 24 view points a frame,
// from a scene that has made no bitmap yet: most frames meet cards for the first time. Zooms just above
// a resolution level (0.26, 1.02, 2.04, 4.1) draw from bitmaps of up to four times the view's pixels.
// cacheMaxMiB is the most the card bitmaps held after any frame.
void BM_CanvasPan(benchmark::State& state) {
    ensureApplication();
    const double scale = state.range(0) / 100.0;
    FrameTimes times;
    double most = 0;
    for (auto _ : state) {
        Window w(false);
        const double top = w.centreOf(0).y(), bottom = w.centreOf(499).y();
        w.look(scale, {780, top});
        const int steps = int((bottom - top) * scale / 24);
        auto step = [&](double dy) {
            w.scene.pan({0, dy});
            times.ms.push_back(w.frame());
            most = std::max(most, double(w.scene.rasterCache().cost()) / (1024 * 1024));
        };
        for (int i = 0; i < std::min(steps, 600); ++i) step(-24);
        for (int i = 0; i < std::min(steps, 600); ++i) step(24);
        state.counters["cacheMiB"] = double(w.scene.rasterCache().cost()) / (1024 * 1024);
    }
    state.counters["cacheMaxMiB"] = most;
    times.report(state);
}
BENCHMARK(BM_CanvasPan)
    ->Arg(25)
    ->Arg(26)
    ->Arg(100)
    ->Arg(102)
    ->Arg(200)
    ->Arg(204)
    ->Arg(390)
    ->Arg(410)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A zoom sweep from 0.25 to 3 and back over the middle of the lesson, 90 frames each way, from a
// scene that has made no bitmap yet.
void BM_CanvasZoomSweep(benchmark::State& state) {
    ensureApplication();
    FrameTimes times;
    for (auto _ : state) {
        Window w(state.range(0) != 0);
        w.look(0.25, w.centreOf(240));
        const double step = std::pow(3 / 0.25, 1.0 / 90);
        const QPointF centre(viewWidth / 2.0, viewHeight / 2.0);
        times.ms.push_back(w.frame());
        for (double factor : {step, 1 / step})
            for (int i = 0; i < 90; ++i) {
                w.scene.zoom(factor, centre);
                times.ms.push_back(w.frame());
            }
    }
    times.report(state);
}
BENCHMARK(BM_CanvasZoomSweep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Dragging one card across the view at zoom 0.5 (a dozen cards on view, bitmaps made), 20 canvas
// points right and 6 down a frame.
void BM_CanvasDragCard(benchmark::State& state) {
    ensureApplication();
    FrameTimes times;
    for (auto _ : state) {
        Window w(state.range(0) != 0);
        w.look(0.5, w.centreOf(240));
        w.settle();
        const QUuid id = lesson().canvas.cards[240].id;
        const QPointF start = w.scene.frames().value(id).origin();
        w.scene.select(BoardRef{BoardRef::Kind::card, id}, false);
        for (int i = 0; i < 150; ++i) {
            const double t0 = threadMs();
            w.scene.previewMove(id, start + QPointF(20 * i - 1500, 6 * i - 450));
            const double moved = threadMs() - t0;
            times.ms.push_back(moved + w.frame());
        }
        w.scene.finishMove(true);
    }
    times.report(state);
}
BENCHMARK(BM_CanvasDragCard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Adding a mark to the 500-card lesson with its board: the scene's update on the main thread
// (`update_*`), and the frame after it (`frame_*`, the restyled cards made within it).
void BM_CanvasAddMark(benchmark::State& state) {
    ensureApplication();
    Window w(true);
    w.look(1, w.centreOf(240));
    w.settle();
    std::vector<LessonMark> marks;
    FrameTimes updates, frames;
    int i = 0;
    for (auto _ : state) {
        LessonMark m;
        m.id = newUuid();
        m.kind = i % 2 ? LessonMark::Kind::confused : LessonMark::Kind::emphasis;
        m.atSec = 240 * 60 + 12 + i % 40;
        m.backSec = 20;
        marks.push_back(m);
        ++i;
        const double t = threadMs();
        w.scene.update(lesson().canvas, marks);
        updates.ms.push_back(threadMs() - t);
        frames.ms.push_back(w.frame());
    }
    updates.report(state, "update");
    frames.report(state, "frame");
}
BENCHMARK(BM_CanvasAddMark)->Unit(benchmark::kMillisecond)->Iterations(40);

// Adding a card to the 500-card lesson with its board: the scene's update on the main thread.
void BM_CanvasAddCard(benchmark::State& state) {
    ensureApplication();
    Window w(true);
    w.look(1, w.centreOf(240));
    w.settle();
    LessonCanvas canvas = lesson().canvas;
    FrameTimes updates;
    int n = 500;
    for (auto _ : state) {
        canvas.cards.push_back(makeCard(n++));
        const double t = threadMs();
        w.scene.update(canvas, {});
        updates.ms.push_back(threadMs() - t);
        w.frame();
    }
    updates.report(state, "update");
}
BENCHMARK(BM_CanvasAddCard)->Unit(benchmark::kMillisecond)->Iterations(40);

// Five minutes of scripted panning and zooming at 60 frames a second (18,000 frames), not timed per
// frame: the most bitmap memory held beyond the current frame's own bitmaps, which must stay within
// the cache's limit, and the most held in all.
void BM_CanvasSessionMemory(benchmark::State& state) {
    ensureApplication();
    for (auto _ : state) {
        Window w(false);
        std::mt19937 rng(11);
        w.look(1, w.centreOf(0));
        double worstBeyond = 0, worst = 0;
        const QPointF centre(viewWidth / 2.0, viewHeight / 2.0);
        for (int f = 0; f < 18000; ++f) {
            // Strokes of one second: a pan in some direction, or a zoom in or out.
            const int stroke = f / 60;
            std::mt19937 pick{unsigned(stroke)};
            if (pick() % 3 == 0) {
                w.scene.zoom(pick() % 2 ? 1.02 : 1 / 1.02, centre);
            } else {
                const double dx = double(int(pick() % 41) - 20), dy = double(int(pick() % 81) - 40);
                w.scene.pan({dx, dy});
            }
            // Stay over the lesson.
            const CanvasRect seen = w.scene.viewport().visibleRect(w.scene.size());
            const CanvasRect content = w.scene.contentBounds();
            if (!seen.intersects(content)) w.look(w.scene.viewport().scale, w.centreOf(int(rng() % 500)));
            w.frame();
            const CanvasRasterCache& cache = w.scene.rasterCache();
            worstBeyond = std::max(worstBeyond, double(cache.cost() - cache.frameCost()) / (1024 * 1024));
            worst = std::max(worst, double(cache.cost()) / (1024 * 1024));
        }
        state.counters["beyondFrameMaxMiB"] = worstBeyond;
        state.counters["totalMaxMiB"] = worst;
        state.counters["limitMiB"] = double(CanvasRasterCache::costLimit) / (1024 * 1024);
    }
}
BENCHMARK(BM_CanvasSessionMemory)->Unit(benchmark::kSecond)->Iterations(1);

// The lecture chain of N links, random across a 1440×900 view, drawn at a screen scale of 1 and of 1.5
// (at 1.5 a one-point stroke is wider than a device pixel and is filled as an outline).
void BM_ChainDraw(benchmark::State& state) {
    ensureApplication();
    const int count = int(state.range(0));
    const double ratio = state.range(1) / 10.0;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> x(0, 1300), y(0, 800);
    std::vector<CanvasChainDrawing::Link> links;
    QPointF from(100, 100);
    for (int i = 0; i < count; ++i) {
        const QPointF to(x(random), y(random));
        links.push_back({QUuid(), QUuid(), from, to});
        from = to + QPointF(40, 0);
    }
    QImage image(int(1440 * ratio), int(900 * ratio), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    for (auto _ : state) {
        image.fill(Qt::white);
        QPainter painter(&image);
        CanvasChainDrawing::draw(painter, links, 1.0, CanvasRect{0, 0, 1440, 900});
    }
}
BENCHMARK(BM_ChainDraw)->Args({40, 10})->Args({40, 15})->Args({500, 10})->Args({500, 15})->Unit(benchmark::kMillisecond);
