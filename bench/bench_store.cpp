// Lesson store costs: opening a full lesson (lock, readability check, upgrade check and every load)
// and the latency of one durable append.
#include "board/board_records.h"
#include "records/card_edit.h"
#include "records/codec.h"
#include "records/ids.h"
#include "records/insight_record.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "records/question_tags.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace pelmor;

namespace {

// Adapter for the LessonStore constructor: it reduces decoding to yes or no, so a line that does
// not parse as a BoardOp gives false and the decoded operation is dropped.
bool boardOpDecodes(QByteArrayView line) { return decodeLine<BoardOp>(line).has_value(); }

// A fixed instant in UTC, so the timestamps in the fixtures depend neither on the clock nor on the
// machine's time zone.
QDateTime t0() { return QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC); }

// Sentence i owns the four seconds from i * 4 and speaks for 3.5 of them. The id is derived from
// the start time alone, not from `translated`, so both versions of a sentence carry the same id.
Chunk makeSentence(int i, bool translated) {
    Chunk c;
    c.id = Migration::derivedChunkID(i * 4.0, QString());
    c.startSec = i * 4.0;
    c.endSec = i * 4.0 + 3.5;
    std::vector<TranscriptWordTiming> words;
    QStringList text;
    for (int w = 0; w < 12; ++w) {
        const QString word = QStringLiteral("word%1").arg((i * 7 + w) % 97);
        text << word;
        // Twelve words 0.28 s apart, each 0.25 s long: the last runs from 3.08 to 3.33 s after the
        // start, inside the 3.5 s sentence.
        words.push_back({word, c.startSec + w * 0.28, c.startSec + w * 0.28 + 0.25});
    }
    c.en = text.join(QLatin1Char(' ')) + QLatin1Char('.');
    c.zh = translated ? QStringLiteral("这是第 %1 句的译文，内容不长。").arg(i) : QString();
    c.wordTimings = std::move(words);
    return c;
}

// Each card spans 100 s, which is 25 sentences of four seconds, and its six points quote the first
// six of them. The last index read is 39 * 25 + 5 = 980, so `chunks` needs at least 981 entries.
LessonCanvas makeCanvas(const std::vector<Chunk>& chunks) {
    LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("Benchmark lesson"));
    for (int k = 0; k < 40; ++k) {
        NoteCard card;
        card.id = newUuid();
        card.createdAt = t0();
        card.startSec = k * 100.0;
        card.endSec = k * 100.0 + 99;
        card.titleEn = QStringLiteral("Card %1 about the topic of the lesson").arg(k);
        card.titleZh = QStringLiteral("第 %1 张卡片").arg(k);
        for (int p = 0; p < 6; ++p) {
            const Chunk& c = chunks[std::size_t(k * 25 + p)];
            card.points.emplace_back(newUuid(), c.en, c.zh, p == 0, NoteSource::ai,
                                     std::vector<AudioSpan>{{c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence}},
                                     false);
        }
        canvas.cards.push_back(std::move(card));
    }
    return canvas;
}

// Every pass appends exactly one operation, so i equals the log's length at the top of the loop.
// `live` mirrors the shapes still on the board, which lets updates and removals refer to a shape
// added earlier.
std::vector<BoardOp> makeBoardLog(int count) {
    std::vector<BoardOp> log;
    std::vector<BoardShape> live;
    for (int i = 0; int(log.size()) < count; ++i) {
        const QDateTime at = t0().addSecs(i);
        // Updates are tested before removals: i = 35 satisfies both conditions and becomes an
        // update. The sequence starts add, add, add, update, add, add, add, update, remove.
        if (i % 4 == 3 && !live.empty()) {
            BoardShape moved = live.back();
            moved.to = {moved.to.x + 10, moved.to.y + 5};
            log.push_back({newUuid(), at, BoardOp::Kind::update, BoardItem::shape(live.back()), BoardItem::shape(moved),
                           std::nullopt, std::nullopt});
            // The moved shape becomes the new current state only after the operation has recorded
            // the old one, so the next update or removal of it starts from where this one left it.
            live.back() = moved;
        } else if (i % 9 == 8 && !live.empty()) {
            log.push_back({newUuid(), at, BoardOp::Kind::remove, BoardItem::shape(live.back()), std::nullopt,
                           std::nullopt, std::nullopt});
            live.pop_back();
        } else {
            // The start point wraps at 1500 by 900 and the end lies 80 right and 40 below it; at i
            // = 2 that is (2, 2) to (82, 42), which the update at i = 3 moves to (92, 47).
            BoardShape s{newUuid(), BoardShape::Kind(i % 4), {double(i % 1500), double(i % 900)},
                         {double(i % 1500) + 80, double(i % 900) + 40}, {}, {}, allBoardColors[std::size_t(i % 12)],
                         2, at, std::nullopt};
            if (s.kind == BoardShape::Kind::highlighter)
                s.path = std::vector<BoardPoint>(16, BoardPoint{double(i % 1500), double(i % 900)});
            log.push_back({newUuid(), at, BoardOp::Kind::add, std::nullopt, BoardItem::shape(s), std::nullopt,
                           std::nullopt});
            live.push_back(s);
        }
    }
    return log;
}

// Aborts when the file cannot be opened or takes fewer bytes than given, so no benchmark runs on a
// lesson cut short.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) std::abort();
}

// One lesson folder built once: 1,000 sentences as 2,000 transcript lines (each appended again with
// its translation), a snapshot of 40 cards and 2,000 board operations.
const QString& lessonFolder() {
    // Declared before `folder` because the initialiser below asks it for a path. Being static, the
    // directory stays until the program exits, and all benchmarks that read the lesson share it.
    static QTemporaryDir tmp;
    static const QString folder = [] {
        const QString f = tmp.filePath(QStringLiteral("lesson"));
        std::vector<Chunk> chunks;
        QByteArray transcript;
        for (int i = 0; i < 1000; ++i) {
            chunks.push_back(makeSentence(i, true));
            // The two lines of a sentence share its id, which is why 2,000 lines are expected to
            // load as 1,000 chunks.
            transcript += encodeTranscriptLine(makeSentence(i, false)) + '\n';
            transcript += encodeTranscriptLine(chunks.back()) + '\n';
        }
        QByteArray board;
        for (const BoardOp& op : makeBoardLog(2000)) board += encodeLogLine(op) + '\n';
        {
            // The inner block closes this store before the lesson is opened again for measuring,
            // since those opens expect to be the writer. It also has to come before the writeFile
            // calls, which need the folder to exist.
            LessonStore store(f, boardOpDecodes); // creates the folder and its lock file
            store.writeCanvasOrThrow(makeCanvas(chunks));
        }
        // Both logs are written in one go; going through the store's append would cost a sync to
        // disk for each of the 4,000 lines.
        writeFile(f + QStringLiteral("/transcript.jsonl"), transcript);
        writeFile(f + QStringLiteral("/board.jsonl"), board);
        return f;
    }();
    return folder;
}

// The whole open of a lesson as the session controller does it, as the writer.
void BM_OpenAndLoadLesson(benchmark::State& state) {
    // Fetched outside the loop, so building the lesson on the first call is not timed.
    const QString& folder = lessonFolder();
    std::size_t items = 0;
    for (auto _ : state) {
        LessonStore store(folder, boardOpDecodes);
        const auto chunks = store.loadChunks();
        // The upgrade runs only for the holder of the lock and only when nothing was unreadable.
        // It needs the chunks, so they load first, and it comes before the canvas and the logs are
        // read.
        if (store.holdsLock() && store.unreadable().isEmpty()) Migration::migrate(folder, chunks);
        const auto canvas = store.loadCanvas();
        const auto marks = store.loadMarks();
        const auto edits = store.loadLog<CardEdit>(QStringLiteral("edits.jsonl"));
        const auto recording = store.loadRecording();
        const auto board = store.loadLog<BoardOp>(QStringLiteral("board.jsonl"));
        const auto tags = store.loadLog<ChunkTag>(QStringLiteral("tags.jsonl"));
        const auto insights = store.loadLog<InsightRecord>(QStringLiteral("insights.jsonl"));
        const auto sessions = store.loadLog<SessionEvent>(QStringLiteral("sessions.jsonl"));
        // Guards the figures: a lesson that lost records, or a store opened read-only and so
        // without the upgrade step, would measure less work than a real open.
        if (chunks.size() != 1000 || !canvas || canvas->cards.size() != 40 || board.size() != 2000 || store.readOnly())
            state.SkipWithError("lesson did not load whole");
        // Overwritten on each pass, so the counter shows one open and not a running total: 1,000
        // chunks + 2,000 operations + 40 cards = 3,040.
        items = chunks.size() + board.size() + (canvas ? canvas->cards.size() : 0);
        benchmark::DoNotOptimize(edits);
    }
    state.counters["records"] = double(items);
    qint64 bytes = 0;
    // Files the fixture never created add nothing, because QFileInfo reports size 0 for a missing
    // file.
    for (QLatin1StringView name : LessonStore::lessonFiles) bytes += QFileInfo(folder + QLatin1Char('/') + name).size();
    state.counters["fileKB"] = double(bytes) / 1024;
}
BENCHMARK(BM_OpenAndLoadLesson)->Unit(benchmark::kMillisecond);

// The parts of the open on their own.
void BM_OpenStoreOnly(benchmark::State& state) {
    const QString& folder = lessonFolder();
    for (auto _ : state) {
        // The store is built and destroyed within each pass, so the time covers closing it as well
        // as opening it.
        LessonStore store(folder, boardOpDecodes);
        benchmark::DoNotOptimize(store.holdsLock());
    }
}
BENCHMARK(BM_OpenStoreOnly)->Unit(benchmark::kMicrosecond);

void BM_LoadChunks2000Lines(benchmark::State& state) {
    // One store stays open for the whole run; only the repeated load is timed. It is closed on
    // return, before the next benchmark opens the same folder.
    LessonStore store(lessonFolder(), boardOpDecodes);
    for (auto _ : state) benchmark::DoNotOptimize(store.loadChunks());
}
BENCHMARK(BM_LoadChunks2000Lines)->Unit(benchmark::kMillisecond);

void BM_LoadBoard2000Ops(benchmark::State& state) {
    LessonStore store(lessonFolder(), boardOpDecodes);
    for (auto _ : state) benchmark::DoNotOptimize(store.loadLog<BoardOp>(QStringLiteral("board.jsonl")));
}
BENCHMARK(BM_LoadBoard2000Ops)->Unit(benchmark::kMillisecond);

void BM_LoadCanvas40Cards(benchmark::State& state) {
    LessonStore store(lessonFolder(), boardOpDecodes);
    for (auto _ : state) benchmark::DoNotOptimize(store.loadCanvas());
}
BENCHMARK(BM_LoadCanvas40Cards)->Unit(benchmark::kMillisecond);

// One durable append: encode, write, fsync.
void BM_AppendTranscriptLine(benchmark::State& state) {
    QTemporaryDir tmp;
    LessonStore store(tmp.filePath(QStringLiteral("lesson")));
    int i = 0;
    // The counter moves on with each pass, so every append is a new sentence and the file keeps
    // growing. Building the sentence falls inside the timed part too.
    for (auto _ : state) store.append(makeSentence(i++, true));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendTranscriptLine)->Unit(benchmark::kMicrosecond);

void BM_AppendBoardOp(benchmark::State& state) {
    QTemporaryDir tmp;
    LessonStore store(tmp.filePath(QStringLiteral("lesson")));
    // Built ahead of the loop, so only the append is timed. The 256 operations are reused in a
    // circle: pass 257 appends the first one again, with the same id.
    const std::vector<BoardOp> ops = makeBoardLog(256);
    std::size_t i = 0;
    for (auto _ : state) store.appendLog(ops[i++ % ops.size()], QStringLiteral("board.jsonl"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendBoardOp)->Unit(benchmark::kMicrosecond);

} // namespace
