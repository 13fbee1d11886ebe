// Board log throughput: replaying a lesson's log on open, and writing and reading its lines.
#include "board/lesson_board.h"
#include "records/codec.h"
#include "records/ids.h"
#include "records/record_bounds.h"
#include "cap_lessons.h"

#include <benchmark/benchmark.h>

#include <random>

using namespace pelmor;

namespace {

// A fixed instant instead of the clock, so timestamps repeat from run to run; makeLog adds to it
// one second per operation already logged.
QDateTime t0() { return QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC); }

// Card i covers seconds 10i to 10i + 9, so card 3 runs from 30 to 39, and its three points all
// cite 30 to 33. Ids are new on each call, so a log refers only to the very cards it was made
// from: replay must be given that same vector.
std::vector<NoteCard> makeCards(int n) {
    std::vector<NoteCard> out;
    for (int i = 0; i < n; ++i) {
        NoteCard c;
        c.id = newUuid();
        c.createdAt = t0();
        c.startSec = i * 10;
        c.endSec = i * 10 + 9;
        c.titleEn = QStringLiteral("Card %1 about something").arg(i);
        c.titleZh = QStringLiteral("卡片 %1").arg(i);
        for (int p = 0; p < 3; ++p)
            c.points.push_back(NotePoint(newUuid(), QStringLiteral("Point %1 of card %2").arg(p).arg(i),
                                         QStringLiteral("要点 %1").arg(p), p == 0, NoteSource::ai,
                                         {AudioSpan{double(i * 10), double(i * 10 + 3), std::nullopt,
                                                    AudioSpan::Precision::sentence}},
                                         false));
        out.push_back(std::move(c));
    }
    return out;
}

// A lesson's worth of mixed operations: shapes drawn, moved and erased, sticky notes, groups, card
// colours, text highlights, card deletions, and undos of some of them.
std::vector<BoardOp> makeLog(const std::vector<NoteCard>& cards, int count) {
    // The fixed seed makes the drawn numbers repeat between runs; ids come from newUuid, not from
    // this generator.
    std::mt19937 rng(42);
    std::vector<BoardOp> log;
    std::vector<BoardShape> shapes;
    // The working copy that is handed to the board with each operation, so later draws pick from
    // the cards as they then stand. The caller's `cards` keep their opening state, which the
    // replay starts from.
    std::vector<NoteCard> list = cards;
    LessonBoard board;
    auto push = [&](BoardOp::Kind kind, std::optional<BoardItem> before, std::optional<BoardItem> after,
                    std::optional<QUuid> batch = std::nullopt) {
        BoardOp op{newUuid(), t0().addSecs(qint64(log.size())), kind, std::move(before), std::move(after),
                   std::nullopt, batch};
        // Each operation is applied as soon as it is made, because the style and undo branches
        // below ask the board for its present state. It must come before the move, which empties
        // `op` into the log.
        board.apply(op, list);
        log.push_back(std::move(op));
    };
    // The length is checked only between passes. A pass may log nothing (a card deletion drawn at
    // 150 cards or fewer) or several operations (a batch of styles, an undo), so the log can end
    // up longer than `count`.
    while (int(log.size()) < count) {
        const int what = int(rng() % 10);
        // Three draws in ten add a shape. The empty check also sends any other draw here while
        // there are no shapes, which keeps the `rng() % shapes.size()` of the move and erase
        // branches from dividing by zero; the first pass therefore adds a shape whatever it draws.
        if (what < 3 || shapes.empty()) {
            BoardShape s{newUuid(), BoardShape::Kind(rng() % 4), {double(rng() % 2000), double(rng() % 2000)},
                         {double(rng() % 2000), double(rng() % 2000)}, {}, {}, allBoardColors[rng() % 12], 2,
                         t0(), std::nullopt};
            // The point is drawn once and copied, so the path holds 20 identical points.
            if (s.kind == BoardShape::Kind::highlighter)
                s.path = std::vector<BoardPoint>(20, BoardPoint{double(rng() % 2000), double(rng() % 2000)});
            shapes.push_back(s);
            push(BoardOp::Kind::add, std::nullopt, BoardItem::shape(s));
        } else if (what == 3) {
            // Edited in place through the reference, so a later move or erase of this shape starts
            // from the moved end; `old` has to be copied first to serve as the state before.
            BoardShape& s = shapes[rng() % shapes.size()];
            const BoardShape old = s;
            s.to.x += 5;
            push(BoardOp::Kind::update, BoardItem::shape(old), BoardItem::shape(s));
        } else if (what == 4) {
            push(BoardOp::Kind::add, std::nullopt,
                 BoardItem::note({newUuid(), QStringLiteral("Sticky note"), BoardColor::yellow, double(rng() % 2000),
                                  double(rng() % 2000), 240, double(rng() % 5400), t0()}));
        } else if (what == 5) {
            // One id shared by up to three operations, which marks them as a batch; the other
            // branches pass none.
            const QUuid batch = newUuid();
            for (int k = 0; k < 3 && !list.empty(); ++k) {
                const StyleTarget target = StyleTarget::card(list[rng() % list.size()].id);
                // Looked up anew on each turn, since the same card can be drawn twice within a
                // batch: the second lookup comes after the first style was applied.
                auto before = board.current(BoardItem::style(target, {}));
                push(before ? BoardOp::Kind::update : BoardOp::Kind::add, before,
                     BoardItem::style(target, {allBoardColors[rng() % 12], allBoardColors[rng() % 12], {}}), batch);
            }
        } else if (what == 6 && !list.empty()) {
            const NoteCard& c = list[rng() % list.size()];
            push(BoardOp::Kind::annotateText, std::nullopt,
                 BoardItem::textAnnotation({newUuid(),
                                            {c.id, std::nullopt, BoardTextAnchor::Field::titleEn, 0, 4, c.titleEn},
                                            {{}, {}, BoardColor::yellow},
                                            2,
                                            t0()}));
        } else if (what == 7 && list.size() > 150) {
            // The index is stored beside a copy of the card, both taken before the push applies
            // the deletion to `list`.
            const std::size_t i = rng() % list.size();
            push(BoardOp::Kind::deleteCard, BoardItem::card({list[i], std::int64_t(i), t0()}), std::nullopt);
        } else if (what == 8) {
            // The inverses are complete operations already, so they skip `push` but follow its
            // order: apply, then move into the log. When the board gives no inverses, the pass
            // logs nothing.
            const auto step = LessonBoard::undoStep(log);
            if (auto inverses = board.inverse(step, list))
                for (auto& inv : *inverses) {
                    board.apply(inv, list);
                    log.push_back(std::move(inv));
                }
        } else if (what == 9) {
            const std::size_t i = rng() % shapes.size();
            push(BoardOp::Kind::remove, BoardItem::shape(shapes[i]), std::nullopt);
            shapes.erase(shapes.begin() + std::ptrdiff_t(i));
        }
    }
    // Cuts the overshoot: a batch of three begun at 4,999 operations gives 5,002, trimmed to
    // 5,000. The benchmarks report `state.range(0)` items per iteration and so rely on the exact
    // length.
    log.resize(std::size_t(count));
    return log;
}

void BM_ReplayBoardLog(benchmark::State& state) {
    const auto cards = makeCards(200);
    const auto log = makeLog(cards, int(state.range(0)));
    for (auto _ : state) {
        auto r = LessonBoard::replay(log, cards);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Replayed once more outside the timed loop, only to read the counters, which show what mix of
    // work the log held.
    const auto r = LessonBoard::replay(log, cards);
    std::size_t undos = 0;
    for (const auto& op : log) undos += op.kind == BoardOp::Kind::undo;
    state.counters["undos"] = double(undos);
    state.counters["shapes"] = double(r.board.shapes.size());
    state.counters["trash"] = double(r.board.trash.size());
    state.counters["highlights"] = double(r.board.textAnnotations.size());
}
BENCHMARK(BM_ReplayBoardLog)->Arg(5000)->Unit(benchmark::kMillisecond);

// The log is const, so each iteration searches for the same step from the same end state.
void BM_UndoStepOfBoardLog(benchmark::State& state) {
    const auto log = makeLog(makeCards(200), int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(LessonBoard::undoStep(log));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UndoStepOfBoardLog)->Arg(5000)->Unit(benchmark::kMillisecond);

// One iteration encodes the whole log, so the time shown is per log, while the item rate is per
// line.
void BM_EncodeBoardOps(benchmark::State& state) {
    const auto log = makeLog(makeCards(200), int(state.range(0)));
    for (auto _ : state)
        for (const auto& op : log) benchmark::DoNotOptimize(encodeLogLine(op));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeBoardOps)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_DecodeBoardOps(benchmark::State& state) {
    std::vector<QByteArray> lines;
    // Encoding happens here, ahead of the timed loop, so that only decoding is measured.
    for (const auto& op : makeLog(makeCards(200), int(state.range(0)))) lines.push_back(encodeLogLine(op));
    for (auto _ : state)
        for (const auto& line : lines) benchmark::DoNotOptimize(decodeLine<BoardOp>(line));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeBoardOps)->Arg(1000)->Unit(benchmark::kMillisecond);

// The raw card a lesson at the bound of sentences gathers at its opening: a point per lecture-length
// sentence, citing it.
NoteCard rawCardOfALongLesson() {
    NoteCard card;
    card.id = newUuid();
    card.createdAt = t0();
    card.titleEn = QStringLiteral("Segment 1");
    card.titleZh = QStringLiteral("第 1 段（未整理）· the energy of a system is conserved…");
    for (qsizetype i = 0; i < record_bounds::sentences; ++i) {
        const Chunk c = testsupport::capSentence(i, true);
        card.points.emplace_back(newUuid(), c.en, c.zh, false, NoteSource::teacher,
                                 std::vector<AudioSpan>{{c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence}},
                                 false);
    }
    // Points were added in sentence order, so the first and last give the card's span. `front()`
    // and `back()` need at least one point, hence a bound above zero.
    card.startSec = card.points.front().spans.front().startSec;
    card.endSec = card.points.back().spans.front().endSec;
    card.isRaw = true;
    return card;
}

// Only `before` is set, as a deletion leaves nothing after it. The card's index is 0 because it
// stands alone, in no list.
BoardOp deletionOf(const NoteCard& card) {
    BoardOp op;
    op.id = newUuid();
    op.batch = newUuid();
    op.at = t0();
    op.kind = BoardOp::Kind::deleteCard;
    op.before = BoardItem::card(TrashedCard{card, 0, t0()});
    return op;
}

// The board log's line of a card of every sentence of a long lesson put in the trash: what the main
// thread writes when the student deletes that card, and again when the deletion is undone.
void BM_EncodeDeletionOfTheRawCardOfALongLesson(benchmark::State& state) {
    const BoardOp op = deletionOf(rawCardOfALongLesson());
    // Overwritten on each pass, so the counter gives the size of one line, in millions of bytes,
    // not a total.
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray line = encodeLogLine(op);
        bytes = line.size();
        benchmark::DoNotOptimize(line.data());
    }
    state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_EncodeDeletionOfTheRawCardOfALongLesson)->Unit(benchmark::kMillisecond);

// Building the tree alone, without writing it out. The tree is local to the loop body, so freeing
// it is timed as well.
void BM_TreeOfDeletionOfTheRawCardOfALongLesson(benchmark::State& state) {
    const BoardOp op = deletionOf(rawCardOfALongLesson());
    for (auto _ : state) {
        JValue tree = op.toJson();
        benchmark::DoNotOptimize(&tree);
    }
}
BENCHMARK(BM_TreeOfDeletionOfTheRawCardOfALongLesson)->Unit(benchmark::kMillisecond);

// The counterpart of the tree benchmark: the tree is built once up front, and only turning it into
// compact text with sorted keys is timed.
void BM_WriteTreeOfDeletionOfTheRawCardOfALongLesson(benchmark::State& state) {
    const JValue tree = deletionOf(rawCardOfALongLesson()).toJson();
    for (auto _ : state) {
        const QByteArray line = writeJson(tree, {.sortKeys = true, .pretty = false});
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_WriteTreeOfDeletionOfTheRawCardOfALongLesson)->Unit(benchmark::kMillisecond);

// A copy of that card, and a comparison of two of them: what a deletion and its check cost besides.
void BM_CopyTheRawCardOfALongLesson(benchmark::State& state) {
    const NoteCard card = rawCardOfALongLesson();
    for (auto _ : state) {
        // Destroyed at the end of each pass, so the time covers releasing the copy as well as
        // making it.
        NoteCard copy = card;
        benchmark::DoNotOptimize(copy.points.data());
    }
}
BENCHMARK(BM_CopyTheRawCardOfALongLesson)->Unit(benchmark::kMillisecond);

void BM_CompareTheRawCardOfALongLesson(benchmark::State& state) {
    const NoteCard card = rawCardOfALongLesson();
    // An equal pair is the longest case: there is no difference at which the comparison could stop
    // early.
    const NoteCard copy = card;
    for (auto _ : state) benchmark::DoNotOptimize(card == copy);
}
BENCHMARK(BM_CompareTheRawCardOfALongLesson)->Unit(benchmark::kMillisecond);

} // namespace
