// The store over the lesson's real records: readability of every lesson file, the folded loads
// and the snapshot write with its journal cursor.
#include "records/card_edit.h"
#include "records/ids.h"
#include "records/insight_record.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "records/question_tags.h"
#include "records/record_bounds.h"
#include "store_test_util.h"

#include <QFileInfo>

#include <cstring>
#include <functional>

using namespace pelmor;
using namespace pelmor::testing;

namespace {

const QDateTime kAt = QDateTime(QDate(2025, 3, 4), QTime(1, 30), Qt::UTC);

NoteCard card(const char* id, double start, double end) {
    NoteCard c;
    c.id = QUuid(QString::fromLatin1(id));
    c.createdAt = kAt;
    c.startSec = start;
    c.endSec = end;
    c.titleEn = QStringLiteral("Title");
    return c;
}

LessonCanvas canvas(const char* title) {
    LessonCanvas c = LessonCanvas::fresh(QString::fromUtf8(title));
    c.cards.push_back(card("11111111-1111-1111-1111-111111111111", 0, 10));
    return c;
}

// One line that decodes as the record of each lesson log.
QByteArray goodLine(const QString& name) {
    if (name == "transcript.jsonl") return R"({"startSec":1,"endSec":2,"en":"a","zh":""})";
    if (name == "marks.jsonl")
        return R"({"id":"11111111-1111-1111-1111-111111111111","kind":"confused","atSec":1,"createdAt":"2025-03-04T01:30:00Z"})";
    if (name == "edits.jsonl") {
        const NoteCard c = card("22222222-2222-2222-2222-222222222222", 0, 1);
        return encodeLogLine(CardEdit{newUuid(), kAt, c.id, CardEdit::Kind::editTitle, c, c});
    }
    if (name == "recording.jsonl") return R"({"fileName":"rec-0001.caf","startSec":0,"durationSec":0})";
    if (name == "board.jsonl") return R"({"board":true})";
    if (name == "sessions.jsonl") return R"({"kind":"start","atSec":0,"wall":"2025-03-04T01:30:00Z"})";
    if (name == "tags.jsonl")
        return R"({"chunkID":"11111111-1111-1111-1111-111111111111","kind":"question","on":true,"by":"rule","at":"2025-03-04T01:30:00Z"})";
    if (name == "insights.jsonl")
        return R"({"id":"11111111-1111-1111-1111-111111111111","kind":"summary","at":"2025-03-04T01:30:00Z","by":"model"})";
    return {};
}

// A canvas of `cards` cards of `pointsEach` points each, every point of `text`.
LessonCanvas crowdedCanvas(qsizetype cards, qsizetype pointsEach, const QString& text = QStringLiteral("p")) {
    LessonCanvas c = LessonCanvas::fresh(QStringLiteral("Crowded"));
    for (qsizetype i = 0; i < cards; ++i) {
        NoteCard card;
        card.id = newUuid();
        card.createdAt = kAt;
        for (qsizetype p = 0; p < pointsEach; ++p)
            card.points.push_back(NotePoint(newUuid(), text, {}, false, NoteSource::ai, {}, false));
        c.cards.push_back(std::move(card));
    }
    return c;
}

bool boardLine(QByteArrayView line) { return line == R"({"board":true})"; }

} // namespace

using StoreRecords = LessonFolder;

TEST_F(StoreRecords, EveryLogIsJudgedByItsOwnRecord) {
    for (QLatin1StringView name : LessonStore::lessonFiles) {
        if (name == QLatin1StringView("canvas.json")) continue;
        const QString n(name);
        put(n, "x\ny\n");
        EXPECT_EQ(LessonStore::readProblems(folder(), boardLine), QStringList{n + "（2 行都解不开）"}) << n.toStdString();
        // One good line among bad ones makes the log readable; a good line of another log does not.
        put(n, "x\n" + goodLine(n) + "\ny\n");
        EXPECT_TRUE(LessonStore::readProblems(folder(), boardLine).isEmpty()) << n.toStdString();
        const QString other = n == "marks.jsonl" ? "tags.jsonl" : "marks.jsonl";
        put(n, goodLine(other) + "\n" + goodLine(other) + "\n");
        EXPECT_EQ(LessonStore::readProblems(folder(), boardLine).size(), 1) << n.toStdString();
        QFile::remove(file(n));
    }
}

TEST_F(StoreRecords, EditsAndCanvasThatDoNotDecodeMakeTheLessonReadOnly) {
    put("edits.jsonl", "x\ny\n");
    put("canvas.json", "{}");
    std::unique_ptr<LessonStore> store;
    const std::string err = stderrOf([&] { store = std::make_unique<LessonStore>(folder()); });
    EXPECT_EQ(store->unreadable(), (QStringList{"canvas.json（内容解不开）", "edits.jsonl（2 行都解不开）"}));
    EXPECT_TRUE(store->readOnly());
    EXPECT_NE(err.find("[store]   读不出：edits.jsonl（2 行都解不开）\n"), std::string::npos);

    // Each of these alone is fine.
    for (const QByteArray& edits : {QByteArray("x\n"), QByteArray("x\ny"), QByteArray("x\n\n \t\r\n\n")}) {
        put("edits.jsonl", edits);
        QFile::remove(file("canvas.json"));
        EXPECT_TRUE(LessonStore::readProblems(folder()).isEmpty()) << edits.toStdString();
    }
}

TEST_F(StoreRecords, LoadCanvasMarksAnUndecodableSnapshot) {
    const struct {
        QByteArray snapshot; // written after open
        QString problem, reason;
    } cases[] = {
        {R"({"lessonTitle":"T"})", "canvas.json（内容解不开）",
         "这节课的文件已损坏，内容解不开（canvas.json）；已只读打开，没有改动任何文件"},
        {R"({"lessonTitle":"T","cards":[{"id":)", "canvas.json（内容不完整）",
         "这节课的文件暂时读不出，可能正在同步、正被别的程序写入或权限有误；已只读打开，没有改动任何文件"},
    };
    for (const auto& c : cases) {
        QDir(folder()).removeRecursively();
        LessonStore store(folder());
        EXPECT_FALSE(store.loadCanvas());
        EXPECT_TRUE(store.unreadable().isEmpty());
        put("canvas.json", c.snapshot);
        stderrOf([&] { EXPECT_FALSE(store.loadCanvas()); });
        EXPECT_EQ(store.unreadable(), QStringList{c.problem});
        EXPECT_EQ(store.readOnlyReason(), c.reason);
        EXPECT_THROW(store.writeCanvasOrThrow(canvas("T")), LessonStore::Failure);
    }
}

// A snapshot naming one card more than once (a merge tool, a hand edit) keeps the first card of each id
// where it stands, says on standard error which were left out, and writes nothing at opening; every
// reader of snapshots (History's index, a run's report) counts the same cards.
TEST_F(StoreRecords, ASnapshotNamingACardTwiceKeepsTheFirst) {
    const char* const a = "11111111-1111-1111-1111-111111111111";
    const char* const b = "22222222-2222-2222-2222-222222222222";
    const char* const c = "33333333-3333-3333-3333-333333333333";
    const auto titled = [](const char* id, const char* title) {
        NoteCard n = card(id, 0, 10);
        n.titleEn = QString::fromLatin1(title);
        return n;
    };
    struct Case {
        const char* name;
        std::vector<NoteCard> stored;
        QStringList kept;   // titles, in order
        std::string said;   // what standard error says, empty for nothing
    };
    const Case cases[] = {
        {"twice", {titled(a, "first"), titled(a, "second")}, {"first"},
         "[store] Lesson 1 的 canvas.json 有 1 张卡与前面的卡 id 相同，已略去，只用每个 id 的第一张（11111111-1111-1111-1111-111111111111）\n"},
        {"among others", {titled(a, "A"), titled(b, "B"), titled(a, "A again"), titled(c, "C"), titled(b, "B again"), titled(a, "A thrice")},
         {"A", "B", "C"},
         "[store] Lesson 1 的 canvas.json 有 3 张卡与前面的卡 id 相同，已略去，只用每个 id 的第一张（11111111-1111-1111-1111-111111111111、"
         "22222222-2222-2222-2222-222222222222）\n"},
        {"each once", {titled(a, "A"), titled(b, "B")}, {"A", "B"}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QDir(folder()).removeRecursively();
        LessonCanvas stored = LessonCanvas::fresh(QStringLiteral("T"));
        stored.cards = k.stored;
        put("canvas.json", Migration::encode({stored, std::nullopt}));
        const QByteArray before = bytes("canvas.json");
        std::unique_ptr<LessonStore> store;
        std::optional<LessonCanvas> loaded;
        const std::string err = stderrOf([&] {
            store = std::make_unique<LessonStore>(folder());
            loaded = store->loadCanvas();
        });
        EXPECT_EQ(err, k.said);
        ASSERT_TRUE(loaded);
        QStringList titles;
        for (const NoteCard& n : loaded->cards) titles << n.titleEn;
        EXPECT_EQ(titles, k.kept);
        EXPECT_FALSE(store->readOnly());
        EXPECT_EQ(bytes("canvas.json"), before) << "opening rewrote the snapshot";
        const std::optional<LessonCanvas> read = decodeLine<LessonCanvas>(before);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->cards.size(), std::size_t(k.kept.size())) << "another reader counts other cards";
    }
}

TEST_F(StoreRecords, MarksFoldByIdAndDropDeleted) {
    LessonStore store(folder());
    LessonMark a = LessonMark::make(LessonMark::Kind::confused, 10, 30, kAt);
    LessonMark b = LessonMark::make(LessonMark::Kind::emphasis, 20, 30, kAt);
    LessonMark c = LessonMark::make(LessonMark::Kind::emphasis, 30, 30, kAt);
    store.appendLog(a, "marks.jsonl");
    store.appendLog(b, "marks.jsonl");
    store.appendLog(c, "marks.jsonl");
    a.note = QStringLiteral("changed");
    store.appendLog(a, "marks.jsonl");
    b.deleted = true;
    store.appendLog(b, "marks.jsonl");
    EXPECT_EQ(store.loadMarks(), (std::vector<LessonMark>{a, c}));
}

TEST_F(StoreRecords, RecordingFoldsByFileName) {
    LessonStore store(folder());
    store.appendLog(RecordingSegment{"rec-0001.caf", 0, 0, false}, "recording.jsonl");
    store.appendLog(RecordingSegment{"rec-0002.caf", 60, 0, false}, "recording.jsonl");
    store.appendLog(RecordingSegment{"rec-0001.caf", 0, 60, false}, "recording.jsonl");
    EXPECT_EQ(store.loadRecording(),
              (std::vector<RecordingSegment>{{"rec-0001.caf", 0, 60, false}, {"rec-0002.caf", 60, 0, false}}));
    EXPECT_EQ(LessonStore::segmentFile(folder(), store.loadRecording()[1]), folder() + "/rec-0002.caf");
    EXPECT_EQ(LessonStore::segmentFile(folder(), RecordingSegment{"../x.caf", 0, 0, false}), std::nullopt);
}

TEST_F(StoreRecords, SnapshotWriteCarriesTheStoresCursor) {
    const QUuid opened("{AAAAAAAA-0000-0000-0000-000000000001}");
    const QUuid next("{AAAAAAAA-0000-0000-0000-000000000002}");
    ASSERT_TRUE(QDir().mkpath(folder()));
    Migration::writeCanvas(canvas("T"), folder(), opened);

    LessonStore store(folder());
    EXPECT_EQ(store.journalCursor(), opened);
    store.writeCanvasOrThrow(canvas("T2")); // no cursor: the one read at open stays
    EXPECT_EQ(Migration::readJournalCursor(folder()), opened);
    EXPECT_EQ(store.loadCanvas()->lessonTitle, "T2");

    store.writeCanvasOrThrow(canvas("T3"), next);
    EXPECT_EQ(store.journalCursor(), next);
    EXPECT_EQ(Migration::readJournalCursor(folder()), next);

    // A read-only store leaves its cursor and the file alone.
    std::unique_ptr<LessonStore> second;
    stderrOf([&] { second = std::make_unique<LessonStore>(folder()); });
    EXPECT_THROW(second->writeCanvasOrThrow(canvas("X"), opened), LessonStore::Failure);
    EXPECT_EQ(second->journalCursor(), next);

    // The owner's read-only mode skips snapshot writes quietly and refuses every other write with
    // its reason, as a lock held elsewhere does.
    store.appendLog(RecordingSegment{"rec-0001.caf", 0, 0, false}, "recording.jsonl");
    const QByteArray before = bytes("canvas.json");
    const QByteArray recording = bytes("recording.jsonl");
    store.setReadOnly(true, QStringLiteral("存档迁移失败"));
    store.writeCanvasOrThrow(canvas("Y"), opened);
    EXPECT_EQ(bytes("canvas.json"), before);
    EXPECT_EQ(store.journalCursor(), next);
    const std::function<void()> writes[] = {
        [&] { store.appendLog(RecordingSegment{"rec-0002.caf", 0, 0, false}, "recording.jsonl"); },
        [&] { store.append(Chunk{QUuid::createUuid(), 1, 2, QStringLiteral("a"), QString(), std::nullopt}); },
        [&] { store.beginMarkdownWrite(); },
        [&] { store.writeHandle(QStringLiteral("marks.jsonl")); },
    };
    for (const auto& write : writes) {
        try {
            write();
            ADD_FAILURE() << "write admitted";
        } catch (const LessonStore::Failure& f) {
            EXPECT_EQ(f.reason(), QStringLiteral("存档迁移失败"));
            EXPECT_TRUE(f.description().contains(QStringLiteral("存档迁移失败"))) << f.description().toStdString();
        }
    }
    EXPECT_EQ(bytes("recording.jsonl"), recording);
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/transcript.jsonl")));
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/transcript.md")));
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/marks.jsonl")));
    EXPECT_EQ(store.loadRecording().size(), 1u);
}

namespace {

QByteArray transcriptLine(const QString& en, qsizetype timings = -1, const QString& zh = {}) {
    Chunk c;
    c.startSec = 1;
    c.endSec = 2;
    c.en = en;
    c.zh = zh;
    if (timings >= 0) c.wordTimings = std::vector<TranscriptWordTiming>(std::size_t(timings), {QStringLiteral("w"), 1, 2});
    return encodeTranscriptLine(c);
}

} // namespace

// A record past the bounds no lecture reaches (a sentence's text, its word timings, a card's text, a
// line) is left out, and the lesson opens read-only naming the file, whichever load meets it first;
// a record at the bounds loads as it is.
TEST_F(StoreRecords, RecordsPastTheBoundsAreLeftOutAndTheLessonOpensReadOnly) {
    const qsizetype text = record_bounds::text;
    const QString reasonFor = QStringLiteral("这节课的文件里有大得异常的记录（%1），远超任何一节课会写的大小；"
                                             "已只读打开，这些记录没有读入，也没有改动任何文件");
    NoteCard wordy = card("33333333-3333-3333-3333-333333333333", 0, 1);
    wordy.points.push_back(NotePoint(newUuid(), QString(text + 1, u'p'), {}, false, NoteSource::ai, {}, false));
    LessonCanvas wordyCanvas = canvas("T");
    wordyCanvas.cards.push_back(wordy);
    struct Case {
        const char* what;
        QString name;
        QByteArray line; // one record past the bounds, after a good record
    };
    const std::vector<Case> cases = {
        {"English text", "transcript.jsonl", transcriptLine(QString(text + 1, u'a'))},
        {"translation", "transcript.jsonl", transcriptLine("a", -1, QString(text + 1, u'译'))},
        {"word timings", "transcript.jsonl", transcriptLine("a", record_bounds::wordTimings + 1)},
        {"a line longer than any record", "marks.jsonl",
         R"({"id":"11111111-1111-1111-1111-111111111111","kind":"confused","atSec":1,"createdAt":"2025-03-04T01:30:00Z","pad":")" +
             QByteArray(record_bounds::logLine, 'x') + "\"}"},
        {"a card of an edit", "edits.jsonl", encodeLogLine(CardEdit{newUuid(), kAt, wordy.id, CardEdit::Kind::editTitle, wordy, wordy})},
        {"a card of the snapshot", "canvas.json", Migration::encode({wordyCanvas, std::nullopt})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        const bool snapshot = c.name == "canvas.json";
        put(c.name, snapshot ? c.line : goodLine(c.name) + "\n" + c.line + "\n");
        auto store = std::make_unique<LessonStore>(folder());
        std::size_t loaded = 0;
        if (c.name == "transcript.jsonl") loaded = store->loadChunks().size();
        if (c.name == "marks.jsonl") loaded = store->loadMarks().size();
        if (c.name == "edits.jsonl") loaded = store->loadLog<CardEdit>(c.name).size();
        if (snapshot) loaded = store->loadCanvas() ? 1 : 0;
        EXPECT_EQ(loaded, snapshot ? 0u : 1u) << "the good record loads, the one past the bounds does not";
        EXPECT_TRUE(store->readOnly());
        EXPECT_EQ(store->readOnlyReason(), reasonFor.arg(c.name));
        EXPECT_EQ(store->unreadable(), QStringList{LessonStore::oversizedMessage(c.name)});
        EXPECT_THROW(store->append(Chunk{}), LessonStore::Failure);
    }

    // At the bounds: writable, everything loaded.
    QDir(folder()).removeRecursively();
    put("transcript.jsonl", transcriptLine(QString(text, u'a'), record_bounds::wordTimings, QString(text, u'译')) + "\n");
    LessonStore store(folder());
    const std::vector<Chunk> chunks = store.loadChunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].en.size(), text);
    EXPECT_EQ(chunks[0].wordTimings->size(), std::size_t(record_bounds::wordTimings));
    EXPECT_FALSE(store.readOnly()) << store.readOnlyReason().toStdString();
}

// A snapshot with more cards, points or slide pages than any lesson holds, or a transcript with more
// lines than its sentences written twice, is not read at all: the lesson opens read-only saying what and
// how much, nothing of the file is loaded, and nothing writes over it. At the bounds everything loads.
TEST_F(StoreRecords, ALessonHoldingMoreThanAnyLessonHoldsIsNotReadNorWritten) {
    const auto snapshot = [](qsizetype cards, qsizetype pointsEach, qsizetype pages) {
        LessonCanvas c = crowdedCanvas(cards, pointsEach);
        if (pages > 0) {
            LessonDeck deck;
            deck.pageCount = pages;
            for (qsizetype i = 0; i < pages; ++i) deck.pages.push_back({newUuid(), i, std::nullopt, std::nullopt});
            c.deck = std::move(deck);
        }
        return Migration::encode({c, std::nullopt});
    };
    const auto transcript = [](qsizetype lines) { return QByteArray(goodLine("transcript.jsonl") + "\n").repeated(lines); };
    const qsizetype cards = record_bounds::cards, points = record_bounds::points, pages = record_bounds::deckPages;
    const qsizetype lines = 2 * record_bounds::sentences;
    struct Case {
        const char* name;
        QByteArray bytes;
        QString past; // what the file holds past the bounds
    };
    const std::vector<Case> cases = {
        {"canvas.json", snapshot(cards + 1, 0, 0), QStringLiteral("%1 张卡，一节课最多 %2 张").arg(cards + 1).arg(cards)},
        {"canvas.json", snapshot(1, points + 1, 0), QStringLiteral("%1 个要点，一节课最多 %2 个").arg(points + 1).arg(points)},
        {"canvas.json", snapshot(2, points / 2, pages + 1), QStringLiteral("讲义 %1 页，最多 %2 页").arg(pages + 1).arg(pages)},
        {"transcript.jsonl", transcript(lines + 1), QStringLiteral("%1 行，一节课最多 %2 行").arg(lines + 1).arg(lines)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.past.toStdString());
        QDir(folder()).removeRecursively();
        put(c.name, c.bytes);
        {
            LessonStore store(folder());
            EXPECT_TRUE(store.readOnly());
            EXPECT_EQ(store.readOnlyReason(), QStringLiteral("这节课的文件里内容多得异常（") + c.name + QStringLiteral("：") +
                                                  c.past + QStringLiteral("），远超任何一节课会有的数量；已只读打开，没有读入也没有改动任何文件"));
            EXPECT_EQ(store.unreadable(), QStringList{c.name + QStringLiteral("（") + c.past +
                                                      QStringLiteral("，远超任何一节课会有的数量，没有读入）")});
            EXPECT_FALSE(store.loadCanvas());
            EXPECT_TRUE(store.loadChunks().empty());
            EXPECT_THROW(store.writeCanvasOrThrow(LessonCanvas::fresh(QStringLiteral("Crowded"))), LessonStore::Failure);
            EXPECT_THROW(store.append(Chunk{}), LessonStore::Failure);
        }
        EXPECT_EQ(bytes(c.name), c.bytes);
        if (c.name == QLatin1StringView("canvas.json")) {
            // Every reader of snapshots (History's index too) refuses it before building a card.
            bool past = false;
            EXPECT_FALSE(decodeLine<LessonCanvas>(c.bytes, &past));
            EXPECT_TRUE(past);
            EXPECT_THROW(LessonCanvas::fromJson(parseJsonObject(c.bytes)), PastBoundsError);
        }
    }

    // At every bound at once: read, writable.
    QDir(folder()).removeRecursively();
    put("canvas.json", snapshot(cards, points / cards, pages));
    put("transcript.jsonl", transcript(lines));
    LessonStore store(folder());
    EXPECT_FALSE(store.readOnly()) << store.readOnlyReason().toStdString();
    const std::optional<LessonCanvas> loaded = store.loadCanvas();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->cards.size(), std::size_t(cards));
    EXPECT_EQ(loaded->deck->pages.size(), std::size_t(pages));
    EXPECT_EQ(store.loadChunks().size(), 1u); // every line is the same sentence
}

// Lines each a sentence of their own (a lesson recorded without translations) are as many sentences as
// lines: within the line cap, more sentences than a lesson holds are not built, and the lesson opens
// read-only saying how many; the most sentences load, writable.
TEST_F(StoreRecords, MoreSentencesThanALessonHoldsAreNotBuiltWhateverTheirLines) {
    const auto transcript = [](qsizetype sentences) {
        QByteArray out;
        for (qsizetype i = 0; i < sentences; ++i)
            out += QByteArray(R"({"startSec":)") + QByteArray::number(i) + R"(,"endSec":1,"en":"a","zh":""})" "\n";
        return out;
    };
    const qsizetype most = record_bounds::sentences;
    put("transcript.jsonl", transcript(most + 1));
    {
        LessonStore store(folder());
        EXPECT_FALSE(store.readOnly()) << "the line count alone is within its cap";
        EXPECT_TRUE(store.loadChunks().empty());
        EXPECT_TRUE(store.readOnly());
        const QString past = QStringLiteral("%1 句，一节课最多 %2 句").arg(most + 1).arg(most);
        EXPECT_EQ(store.readOnlyReason(), QStringLiteral("这节课的文件里内容多得异常（transcript.jsonl：") + past +
                                              QStringLiteral("），远超任何一节课会有的数量；已只读打开，没有读入也没有改动任何文件"));
        EXPECT_THROW(store.append(Chunk{}), LessonStore::Failure);
        EXPECT_THROW(store.writeCanvasOrThrow(canvas("T")), LessonStore::Failure);
    }
    QDir(folder()).removeRecursively();
    put("transcript.jsonl", transcript(most) + transcript(most)); // every sentence written twice
    LessonStore store(folder());
    EXPECT_EQ(store.loadChunks().size(), std::size_t(most));
    EXPECT_FALSE(store.readOnly()) << store.readOnlyReason().toStdString();
}

// The snapshot writer never writes what no opening reads back: a canvas past the bounds of cards or
// points, or one whose file would pass the snapshot's cap, is refused with the reason (the logs keep
// what it holds) and the file on disk stays as it was; at the bounds it is written and read back.
TEST_F(StoreRecords, TheSnapshotWriterWritesNothingItWouldNotReadBack) {
    const qsizetype cards = record_bounds::cards, points = record_bounds::points;
    // Points of 2,000 characters each: the file passes its cap long before the count does.
    const qsizetype wordy = LessonStore::canvasFileLimit / 2000 + 1;
    struct Case {
        const char* what;
        LessonCanvas canvas;
        QString why;
    };
    const std::vector<Case> cases = {
        {"a card too many", crowdedCanvas(cards + 1, 0), QStringLiteral("画布有%1 张卡，一节课最多 %2 张，没有写入 canvas.json").arg(cards + 1).arg(cards)},
        {"a point too many", crowdedCanvas(1, points + 1), QStringLiteral("画布有%1 个要点，一节课最多 %2 个，没有写入 canvas.json").arg(points + 1).arg(points)},
        {"past the file cap", crowdedCanvas(1, wordy, QString(2000, u'w')), QStringLiteral("超过一节课的 canvas.json 能读回的大小，没有写入")},
        {"a text past its bound", crowdedCanvas(1, 1, QString(record_bounds::text + 1, u'w')),
         QStringLiteral("画布上有一段文字超过 %1 个字符，没有写入 canvas.json").arg(record_bounds::text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        LessonStore store(folder());
        store.writeCanvasOrThrow(canvas("Before"));
        const QByteArray before = bytes("canvas.json");
        try {
            store.writeCanvasOrThrow(c.canvas, newUuid());
            ADD_FAILURE() << "written";
        } catch (const LessonStore::Failure&) {
            ADD_FAILURE() << "refused as a read-only lesson";
        } catch (const Error& e) {
            EXPECT_TRUE(e.description().contains(c.why)) << e.description().toStdString();
        }
        EXPECT_EQ(bytes("canvas.json"), before);
        EXPECT_FALSE(store.readOnly());
    }

    QDir(folder()).removeRecursively();
    {
        LessonStore store(folder());
        store.writeCanvasOrThrow(crowdedCanvas(cards, points / cards, QStringLiteral("At the bounds")));
    }
    LessonStore reopened(folder());
    EXPECT_FALSE(reopened.readOnly()) << reopened.readOnlyReason().toStdString();
    ASSERT_TRUE(reopened.loadCanvas());
}

// A write cut short (the program killed while it replaced a file) leaves its temporary file. A writable
// opening removes the temporaries of the files the store replaces whole, the card and board logs cut at
// their cap among them; anything else, a link, and every file of a lesson opened read-only stay.
TEST_F(StoreRecords, AWritableOpeningRemovesTheTemporariesOfWritesCutShort) {
    const QByteArray half(2 << 20, 'x');
    const QStringList stale = {".canvas.json.tmp-Ab3xY9", ".transcript.md.tmp-000000", ".canvas.v1.json.tmp-QwErTy",
                               ".canvas.v1.20260304-093000.json.tmp-abcdef", ".board.jsonl.tmp-Zx81Qp",
                               ".edits.jsonl.tmp-a0B1c2"};
    const QStringList kept = {".notes.txt.tmp-Ab3xY9", ".canvas.json.tmp-short", ".canvas.json.tmp-Ab3xY9.bak",
                              "canvas.json.tmp-Ab3xY9", ".deck-thumbs.tmp-Ab3xY9", ".marks.jsonl.tmp-Ab3xY9",
                              ".board.jsonl.tmp-Zx81Q"};
    const auto lay = [&] {
        QDir(folder()).removeRecursively();
        for (const QString& name : stale + kept) put(name, half);
    };
    const auto present = [&](const QStringList& names) {
        QStringList out;
        for (const QString& name : names)
            if (QFileInfo::exists(folder() + QLatin1Char('/') + name)) out << name;
        return out;
    };

    lay();
    {
        LessonStore holder(folder());
        ASSERT_FALSE(holder.readOnly());
        EXPECT_TRUE(present(stale).isEmpty()) << present(stale).join(' ').toStdString();
        EXPECT_EQ(present(kept), kept);
    }

    // Opened read-only (another holds the lock, or a link is among its names): nothing is removed.
    lay();
    {
        LessonStore holder(folder());
        for (const QString& name : stale) put(name, half);
        LessonStore second(folder());
        ASSERT_TRUE(second.readOnly());
        EXPECT_EQ(present(stale), stale);
    }
    lay();
    const QString outside = tmp.filePath(QStringLiteral("elsewhere.json"));
    ASSERT_TRUE(QFile::link(outside, folder() + QStringLiteral("/.canvas.json.tmp-LiNk00")));
    putFile(outside, half);
    {
        LessonStore store(folder());
        EXPECT_TRUE(store.readOnly());
        EXPECT_EQ(present(stale), stale);
    }
    EXPECT_TRUE(QFileInfo(folder() + QStringLiteral("/.canvas.json.tmp-LiNk00")).isSymLink());
    EXPECT_EQ(QFileInfo(outside).size(), half.size());
}

// A lesson folder that is itself a symbolic link out of the folder holding it (the library) is not
// followed, as a linked lesson file is not: the store takes no lock there (no ".lock" is made), reads
// nothing, writes nothing, and is read-only saying why. A link to a folder beside it is another name of
// a lesson of the same library, and so is that folder by its own name.
TEST_F(StoreRecords, ALessonFolderLinkedOutOfItsLibraryIsNeitherReadNorWritten) {
    const QString target = tmp.filePath(QStringLiteral("outside"));
    const QString link = tmp.filePath(QStringLiteral("library/Linked"));
    ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral("library"))));
    {
        LessonStore real(target);
        real.append(Chunk{newUuid(), 1, 2, QStringLiteral("Outside."), QString(), std::nullopt});
        real.writeCanvasOrThrow(canvas("Outside"));
    }
    QFile::remove(target + QStringLiteral("/.lock"));
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_TRUE(QFile::link(target, tmp.filePath(QStringLiteral("Beside"))));
    ASSERT_TRUE(QFile::link(tmp.filePath(QStringLiteral("nowhere")), tmp.filePath(QStringLiteral("library/Dangling"))));
    const QStringList entries = QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QByteArray transcript = fileBytes(target + QStringLiteral("/transcript.jsonl"));

    for (const QString& linked : {link, tmp.filePath(QStringLiteral("library/Dangling"))}) {
        SCOPED_TRACE(linked.toStdString());
        LessonStore store(linked);
        EXPECT_TRUE(store.readOnly());
        EXPECT_FALSE(store.holdsLock());
        EXPECT_EQ(store.readOnlyReason(), QStringLiteral("这节课的文件夹是符号链接，为安全已只读打开，没有读入也没有改动其中的任何文件"));
        EXPECT_EQ(store.unreadable(), QStringList{QStringLiteral("课程文件夹（是符号链接，不跟随）")});
        EXPECT_TRUE(store.loadChunks().empty());
        EXPECT_FALSE(store.loadCanvas());
        EXPECT_THROW(store.append(Chunk{}), LessonStore::Failure);
        EXPECT_THROW(store.writeCanvasOrThrow(canvas("T")), LessonStore::Failure);
        EXPECT_THROW(store.beginMarkdownWrite(), LessonStore::Failure);
        EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), entries);
        EXPECT_EQ(fileBytes(target + QStringLiteral("/transcript.jsonl")), transcript);
    }
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath(QStringLiteral("nowhere"))));
    for (const QString& name : {tmp.filePath(QStringLiteral("Beside")), target}) {
        SCOPED_TRACE(name.toStdString());
        LessonStore own(name);
        EXPECT_FALSE(own.readOnly()) << own.readOnlyReason().toStdString();
        EXPECT_TRUE(own.holdsLock());
        EXPECT_EQ(own.loadChunks().size(), 1u);
    }
}

// A lesson file past its cap (the snapshot's, a log's) is refused by its size before a byte of it is read,
// like one of 500 MB: the lesson opens read-only naming it, and the file stays as it is. A file at its cap
// is read.
TEST_F(StoreRecords, FilesPastTheirCapAreRefusedBeforeTheyAreRead) {
    const auto resident = [](const char* field) {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly)) return qint64(-1);
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith(field)) return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong() << 10;
        return qint64(-1);
    };
    const auto sized = [&](const QString& name, qint64 size) {
        QDir().mkpath(folder());
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(f.resize(size)); // sparse: takes no room
    };
    const QString reason = QStringLiteral("这节课的文件大得异常（%1），远超任何一节课会写的大小；已只读打开，没有读入也没有改动任何文件");
    EXPECT_EQ(LessonStore::limitOf(u"canvas.json"), LessonStore::canvasFileLimit);
    EXPECT_EQ(LessonStore::limitOf(u"transcript.jsonl"), LessonStore::transcriptFileLimit);
    EXPECT_EQ(LessonStore::limitOf(u"board.jsonl"), LessonStore::fileLimit);
    const struct {
        const char* name;
        qint64 size;
    } cases[] = {
        {"canvas.json", LessonStore::canvasFileLimit + 1},
        {"transcript.jsonl", LessonStore::transcriptFileLimit + 1},
        {"transcript.jsonl", qint64(500) << 20},
        {"board.jsonl", LessonStore::fileLimit + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.size);
        QDir(folder()).removeRecursively();
        sized(c.name, c.size);
        // The peak resident size from here on: reset to what is resident now.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        ASSERT_TRUE(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1);
        clear.close();
        const qint64 before = resident("VmRSS:");
        {
            LessonStore store(folder());
            EXPECT_TRUE(store.readOnly());
            EXPECT_EQ(store.readOnlyReason(), reason.arg(QString::fromLatin1(c.name)));
            EXPECT_TRUE(store.loadChunks().empty());
            EXPECT_FALSE(store.loadCanvas());
        }
        EXPECT_LT(resident("VmHWM:") - before, qint64(16) << 20) << "the file was read";
        EXPECT_EQ(QFileInfo(file(c.name)).size(), c.size);
    }

    // At the cap: read (blank lines pad a good record and a good snapshot).
    QDir(folder()).removeRecursively();
    const QByteArray record = goodLine("transcript.jsonl") + "\n";
    const QByteArray blank = QByteArray((1 << 20) - 1, ' ') + '\n';
    QByteArray log = blank.repeated(int(LessonStore::transcriptFileLimit / blank.size()) - 1) + record;
    log += QByteArray(LessonStore::transcriptFileLimit - log.size() - 1, ' ') + '\n';
    ASSERT_EQ(log.size(), LessonStore::transcriptFileLimit);
    put("transcript.jsonl", log);
    QByteArray snapshot = Migration::encode({canvas("At the cap"), std::nullopt}).trimmed();
    snapshot.insert(1, QByteArray(LessonStore::canvasFileLimit - snapshot.size(), ' '));
    ASSERT_EQ(snapshot.size(), LessonStore::canvasFileLimit);
    put("canvas.json", snapshot);
    LessonStore store(folder());
    EXPECT_EQ(store.loadChunks().size(), 1u);
    ASSERT_TRUE(store.loadCanvas());
    EXPECT_FALSE(store.readOnly()) << store.readOnlyReason().toStdString();
}

// A line too long to parse is refused by the check at opening without parsing it, so a folder's
// problems name it too; a half line at the end is refused by the load.
TEST_F(StoreRecords, TheCheckAtOpeningRefusesLinesTooLongToParse) {
    const QByteArray huge = transcriptLine(QString(record_bounds::logLine, u'a'));
    put("transcript.jsonl", huge + "\n");
    EXPECT_EQ(LessonStore::readProblems(folder()), QStringList{LessonStore::oversizedMessage("transcript.jsonl")});

    put("transcript.jsonl", goodLine("transcript.jsonl") + "\n" + huge);
    EXPECT_TRUE(LessonStore::readProblems(folder()).isEmpty());
    LessonStore store(folder());
    EXPECT_FALSE(store.readOnly());
    EXPECT_EQ(store.loadChunks().size(), 1u);
    EXPECT_TRUE(store.readOnly());
    EXPECT_EQ(store.oversized(), QStringList{"transcript.jsonl"});
}

// Logs past the opening budget are let go after the check and read again by their loads: every record
// still loads, and a log changed in between is judged again.
TEST_F(StoreRecords, LogsPastTheOpeningBudgetAreReadAgainAndJudgedAgain) {
    // Blank padding: lines that take room and hold no record.
    const QByteArray padding = QByteArray((1 << 20) - 1, ' ') + '\n';
    const QByteArray big = padding.repeated(int(LessonStore::openingBudget / padding.size()) / 2 + 1);
    put("transcript.jsonl", big + goodLine("transcript.jsonl") + "\n");
    put("marks.jsonl", big + goodLine("marks.jsonl") + "\n");
    put("tags.jsonl", big + goodLine("tags.jsonl") + "\n");
    {
        LessonStore store(folder());
        EXPECT_EQ(store.loadChunks().size(), 1u);
        EXPECT_EQ(store.loadMarks().size(), 1u);
        EXPECT_EQ(store.loadLog<ChunkTag>("tags.jsonl").size(), 1u);
        EXPECT_FALSE(store.readOnly()) << store.readOnlyReason().toStdString();
    }
    LessonStore store(folder());
    put("tags.jsonl", big + "x\ny\n");
    EXPECT_TRUE(store.loadLog<ChunkTag>("tags.jsonl").empty());
    EXPECT_TRUE(store.readOnly());
    EXPECT_EQ(store.unreadable(), QStringList{"tags.jsonl（2 行都解不开）"});
}
