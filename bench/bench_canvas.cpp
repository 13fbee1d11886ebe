// Canvas scene: bringing a lesson of 500 cards with a board of 2,000 operations into the scene, and
// typesetting its cards.
#include "board/lesson_board.h"
#include "canvas/canvas_scene.h"
#include "records/ids.h"
#include "records/settings.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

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

// The card layer of a paint over about 60 visible cards, at zoom state.range(0) / 100. Warm: every
// visible bitmap was painted by an earlier frame (as far as the cache's bounds allow).
void paintCards(benchmark::State& state, bool warm) {
    ensureApplication();
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("s.ini")));
    CanvasScene scene(settings);
    const double scale = state.range(0) / 100.0;
    // A view over 1,560 × 2,400 canvas points shows about 60 cards of the lesson at any zoom.
    scene.updateSize({1560 * scale, 2400 * scale});
    scene.updateBoard(lesson().board);
    scene.update(lesson().canvas, {});
    scene.zoom(scale / scene.viewport().scale, {0, 0});
    scene.pan({-scene.viewport().offset.x(), -scene.viewport().offset.y()});
    QImage image(int(1560 * scale), int(2400 * scale), QImage::Format_ARGB32_Premultiplied);
    auto frame = [&] {
        QPainter p(&image);
        p.translate(scene.viewport().offset);
        p.scale(scene.viewport().scale, scene.viewport().scale);
        scene.drawCards(p);
    };
    if (warm) frame();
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
    state.counters["scale"] = scene.viewport().scale;
}
void BM_PaintCardsWarm(benchmark::State& state) { paintCards(state, true); }
void BM_PaintCardsCold(benchmark::State& state) { paintCards(state, false); }
BENCHMARK(BM_PaintCardsWarm)->Arg(25)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintCardsCold)->Arg(100)->Unit(benchmark::kMillisecond);
