// Canvas scene: bringing a lesson of 500 cards with a board of 2,000 operations into the scene,
// typesetting its cards, and painting frames of it.
#include "board/lesson_board.h"
#include "canvas/canvas_scene.h"
#include "records/ids.h"
#include "records/settings.h"

#include <QGuiApplication>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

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

QDateTime t0() { return QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC); }

NoteCard makeCard(int i) {
    NoteCard c;
    c.id = newUuid();
    c.createdAt = t0().addSecs(i);
    c.startSec = i * 60;
    c.endSec = i * 60 + 55;
    c.titleEn = QStringLiteral("Lecture card %1 on supply and demand").arg(i);
    c.titleZh = QStringLiteral("第 %1 张卡片：供给与需求").arg(i);
    c.isRaw = i % 5 == 0;
    for (int p = 0; p < 3; ++p)
        c.points.push_back(NotePoint(
            newUuid(), QStringLiteral("The price rises when demand grows faster than supply, point %1.").arg(p),
            QStringLiteral("当需求增长快于供给时，价格上涨，第 %1 点。").arg(p), p == 0,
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

// A warm frame of a 1,440 × 900 window on a screen of pixel ratio 2 (2,880 × 1,800 device pixels)
// over the middle of the lesson, at zoom state.range(0) / 100.
void BM_PaintWindowWarm(benchmark::State& state) {
    ensureApplication();
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("s.ini")));
    CanvasScene scene(settings);
    const double scale = state.range(0) / 100.0;
    scene.updateSize({1440, 900});
    scene.updateBoard(lesson().board);
    scene.update(lesson().canvas, {});
    const CanvasRect middle = scene.frames().value(lesson().canvas.cards[240].id);
    scene.zoom(scale / scene.viewport().scale, {0, 0});
    const QPointF to = QPointF(720, 450) - middle.origin() * scale;
    scene.pan({to.x() - scene.viewport().offset.x(), to.y() - scene.viewport().offset.y()});
    QImage image(2880, 1800, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    auto frame = [&] {
        QPainter p(&image);
        scene.draw(p);
    };
    frame();
    for (auto _ : state) frame();
    state.counters["visible"] = double(scene.visibleIDs().size());
    state.counters["cacheMiB"] = double(scene.rasterCache().cost()) / (1024 * 1024);
}
BENCHMARK(BM_PaintWindowWarm)->Arg(25)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
