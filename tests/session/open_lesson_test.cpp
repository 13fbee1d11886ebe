// Opening a stored lesson: who may write it, the snapshot upgrade, the recording repair, the raw
// card of uncovered sentences, the status text, and a lesson another process holds, which must
// open without a single file changing.
#include "lesson_open.h"
#include "open_fixture.h"

#include "assistant/organizer.h"
#include "records/lesson_writer.h"
#include "records/record_bounds.h"
#include "session/card_organizer.h"

#include <QTimer>

#include <csignal>
#include <sys/resource.h>

using namespace pelmor;
using namespace pelmor::opentest;
using testsupport::StderrCapture;

namespace {

// Standard error through a pipe instead of the capture file, for code that runs while the file
// size limit is lowered (a write to the capture file would fail).
template <typename F>
QString stderrThroughPipe(F body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const int saved = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    body();
    ::dup2(saved, 2);
    ::close(saved);
    QByteArray out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(fds[0]);
    return QString::fromUtf8(out);
}

// Opens a lesson while no file may grow past `limit` bytes; returns what it wrote to standard error.
QString openUnderFileSizeLimit(LessonModel& model, const QString& folder, rlim_t limit) {
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return QStringLiteral("getrlimit failed");
    rlimit tight = saved;
    tight.rlim_cur = limit;
    const QString err = stderrThroughPipe([&] {
        ::setrlimit(RLIMIT_FSIZE, &tight);
        testsupport::openLessonAndWait(model, folder);
        ::setrlimit(RLIMIT_FSIZE, &saved);
    });
    std::signal(SIGXFSZ, oldHandler);
    return err;
}

QString openRefusal(LessonModel& model, const QString& folder, bool fresh, int* code = nullptr) {
    try {
        model.document().open(folder, fresh);
    } catch (const Error& e) {
        if (code) *code = e.code();
        return e.domain() + QLatin1Char('|') + e.description();
    }
    return {};
}

// ---- the raw card of uncovered sentences

TEST_F(OpenTest, UncoveredSentencesBecomeOneRawCardNumberedAfterTheExistingCards) {
    LessonFiles files(lesson());
    const Chunk s1 = files.add(sentence(0, 4, QStringLiteral("First."), QStringLiteral("第一")));
    const Chunk s2 = files.add(sentence(5, 9, QStringLiteral("Second.")));
    const Chunk s3 = files.add(sentence(10, 14, QStringLiteral("Third.")));
    const Chunk s4 = files.add(sentence(15.4, 19, QStringLiteral("Fourth."), QStringLiteral("第四")));
    const Chunk s5 = files.add(sentence(20, 24.9, QStringLiteral("Fifth.")));
    const NoteCard a = cardOver(QStringLiteral("A"), {s1}, 0, 9);
    // The board log deleted B; the trashed card still covers its sentence.
    const NoteCard b = cardOver(QStringLiteral("B"), {s3}, 10, 14);
    files.log(cardDeletion(b, 1), QStringLiteral("board.jsonl"));
    files.snapshot({a}, std::nullopt);
    files.close();

    const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    EXPECT_TRUE(err.contains(QStringLiteral("[card 2] 恢复：2 句 15–24s\n"))) << err.toStdString();
    ASSERT_EQ(model->canvas().cards.size(), 2u);
    const NoteCard& raw = model->canvas().cards[1];
    EXPECT_TRUE(raw.isRaw);
    EXPECT_EQ(raw.titleZh, QStringLiteral("第 2 段（未整理）· Fourth.…"));
    ASSERT_EQ(raw.points.size(), 2u);
    EXPECT_EQ(raw.points[0].spans[0].chunkID, s4.id);
    EXPECT_EQ(raw.points[0].zh, QStringLiteral("第四"));
    EXPECT_EQ(raw.points[1].spans[0].chunkID, s5.id);
    EXPECT_EQ(model->pendingSince(), 5);
    EXPECT_EQ(model->cardOrganizer().cardCount(), 2);
    // Saved at once, and the status names what was opened.
    EXPECT_EQ(savedTitles(), (QStringList{QStringLiteral("A"), raw.titleZh}));
    EXPECT_EQ(model->status(), QStringLiteral("已打开：lesson（5 句，2 张卡）"));
    (void)s2;

    // The next opening finds everything covered.
    const QString again = stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    EXPECT_FALSE(again.contains(QStringLiteral("[card"))) << again.toStdString();
    EXPECT_EQ(model->canvas().cards.size(), 2u);
}

// The card a reading thread made ahead for the sentences waiting is the raw card flushCard() makes of
// them, ids and the moment made aside; it is taken only where it is still that card. One made of
// other sentences, numbered otherwise or of texts changed since the read is not, and the card is made
// of the sentences as they stand.
TEST_F(OpenTest, ACardMadeAheadIsTakenOnlyWhereItIsTheRawCardOfTheSentencesWaiting) {
    LessonFiles files(lesson());
    files.add(sentence(0, 4, QStringLiteral("Covered by the card opening makes.")));
    files.close();
    testsupport::openLessonAndWait(*model, lesson());
    ASSERT_EQ(model->canvas().cards.size(), 1u);

    // The same ids and moment as `made`, to compare the rest.
    const auto idsOf = [](NoteCard card, const NoteCard& made) {
        card.id = made.id;
        card.createdAt = made.createdAt;
        for (std::size_t i = 0; i < std::min(card.points.size(), made.points.size()); ++i)
            card.points[i].id = made.points[i].id;
        return card;
    };
    struct Case {
        const char* name;
        bool taken;
        std::function<void(std::vector<Chunk>& read, int& since, int& count)> before; // what the read saw
    };
    const Case cases[] = {
        {"made of the sentences waiting", true, [](auto&, int&, int&) {}},
        {"made from a sentence earlier", false, [](auto&, int& since, int&) { --since; }},
        {"numbered after one card fewer", false, [](auto&, int&, int& count) { --count; }},
        {"a sentence translated since", false, [](auto& read, int&, int&) { read.back().zh = QStringLiteral("旧的"); }},
        {"a sentence fewer", false, [](auto& read, int&, int&) { read.pop_back(); }},
        {"a sentence retimed since", false, [](auto& read, int& since, int&) { read[std::size_t(since)].endSec += 1; }},
    };
    double at = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int from = int(model->chunks().size());
        for (const char* text : {"One waiting.", "Two waiting.", "Three waiting."}) {
            model->document().appendChunk(sentence(at, at + 4, QString::fromLatin1(text), QStringLiteral("等")));
            at += 5;
        }
        const int count = model->cardOrganizer().cardCount();
        model->cardOrganizer().reset(from, count);
        std::vector<Chunk> read = model->chunks();
        int since = from, numbered = count;
        k.before(read, since, numbered);
        std::optional<GatheredCard> ahead = CardOrganizer::gatherAhead(read, since, numbered, 0);
        ASSERT_TRUE(ahead);
        const NoteCard aheadCard = ahead->card;

        const QString err = stderrOf([&] { model->cardOrganizer().flushCard(QStringLiteral("恢复"), true, std::move(ahead)); });
        EXPECT_EQ(err, QStringLiteral("[card %1] 恢复：3 句 %2–%3s\n").arg(count + 1).arg(at - 15).arg(at - 1));
        ASSERT_EQ(model->canvas().cards.size(), std::size_t(count + 1));
        const NoteCard& made = model->canvas().cards.back();
        EXPECT_EQ(made.id == aheadCard.id, k.taken);
        const std::vector<Chunk>& now = model->chunks();
        const std::optional<NoteCard> expected =
            Organizer::rawCard(std::span(now).subspan(std::size_t(from)), count + 1);
        ASSERT_TRUE(expected);
        EXPECT_EQ(idsOf(*expected, made), made);
        EXPECT_EQ(made.titleEn, QStringLiteral("Segment %1").arg(count + 1));
        ASSERT_EQ(made.points.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(made.points[i].spans.at(0).chunkID, now[std::size_t(from) + i].id);
            EXPECT_EQ(made.points[i].spans.at(0).endSec, now[std::size_t(from) + i].endSec);
        }
        EXPECT_EQ(model->pendingSince(), int(now.size()));
        EXPECT_EQ(model->status(), QStringLiteral("已生成原文卡 %1（未填 API Key，未整理）").arg(count + 1));
    }
    // The card as made ahead: what flushCard() would make, points and texts sharing the sentences'.
    const std::vector<Chunk>& now = model->chunks();
    const std::optional<GatheredCard> whole = CardOrganizer::gatherAhead(now, 0, 0, 0);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->since, 0);
    EXPECT_EQ(whole->index, 1);
    EXPECT_EQ(idsOf(*Organizer::rawCard(now, 1), whole->card), whole->card);
    // Nothing where nothing waits, or where gathering would pass what a lesson holds.
    EXPECT_FALSE(CardOrganizer::gatherAhead(now, int(now.size()), 0, 0));
    EXPECT_FALSE(CardOrganizer::gatherAhead(now, 0, 0, record_bounds::points - qsizetype(now.size()) + 1));
    EXPECT_TRUE(CardOrganizer::gatherAhead(now, 0, 0, record_bounds::points - qsizetype(now.size())));
    model->awaitCanvasWrites();
    EXPECT_EQ(savedTitles().size(), model->canvas().cards.size());
}

// A card the snapshot lost that the edit log brings back covers its sentences again: what the lesson
// as read would have gathered from the card before it is not what the opening gathers.
TEST_F(OpenTest, ACardTheEditLogBringsBackIsNotGatheredIntoTheRawCard) {
    LessonFiles files(lesson());
    const Chunk s1 = files.add(sentence(0, 4, QStringLiteral("First.")));
    const Chunk s2 = files.add(sentence(5, 9, QStringLiteral("Second.")));
    const Chunk s3 = files.add(sentence(10, 14, QStringLiteral("Third.")));
    const Chunk s4 = files.add(sentence(15, 19, QStringLiteral("Fourth.")));
    const NoteCard a = cardOver(QStringLiteral("A"), {s1}, 0, 4);
    const NoteCard lost = cardOver(QStringLiteral("Lost"), {s2, s3}, 5, 14);
    files.log(edit(lost, retitled(lost, QStringLiteral("Lost, retitled"))), QStringLiteral("edits.jsonl"));
    files.snapshot({a}, std::nullopt);
    files.close();

    const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    EXPECT_TRUE(err.contains(QStringLiteral("[card 2] 恢复：1 句 15–19s\n"))) << err.toStdString();
    ASSERT_EQ(model->canvas().cards.size(), 3u);
    const NoteCard& raw = model->canvas().cards.back();
    EXPECT_TRUE(raw.isRaw);
    ASSERT_EQ(raw.points.size(), 1u);
    EXPECT_EQ(raw.points[0].spans.at(0).chunkID, s4.id);
    EXPECT_EQ(model->pendingSince(), 4);
}

// A card the board log brings back, or keeps in the trash, covers its sentences whatever the snapshot
// holds: a kill after the line of a deletion's undo, before its snapshot, leaves a snapshot without the
// card that the log restores, and gathering its sentences again doubled them.
TEST_F(OpenTest, ACardTheBoardLogBringsBackOrTrashesIsNotGatheredAgain) {
    struct Case {
        const char* name;
        bool inSnapshot;        // the snapshot holds the card
        std::vector<int> steps; // 0: deleted, 1: brought back by an undo of the deletion before it
        bool shown;             // the card is on the canvas once opened
    };
    const Case cases[] = {
        {"deleted then brought back, the snapshot written while deleted", false, {0, 1}, true},
        {"deleted twice, brought back once, the snapshot written while deleted", false, {0, 1, 0, 1}, true},
        {"deleted, the snapshot written before", true, {0}, false},
        {"deleted, the snapshot written after", false, {0}, false},
        {"brought back, the snapshot written after", true, {0, 1}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QString folder = dir.path() + QStringLiteral("/") + QString::fromLatin1(k.name);
        LessonFiles files(folder);
        std::vector<Chunk> s;
        for (int i = 0; i < 5; ++i) s.push_back(files.add(sentence(i * 5, i * 5 + 4, QStringLiteral("Sentence %1.").arg(i))));
        NoteCard raw = cardOver(QStringLiteral("Raw"), s, 0, 24);
        raw.isRaw = true;
        std::optional<BoardOp> last;
        for (int step : k.steps) {
            BoardOp op = cardDeletion(raw, 0);
            if (step == 1) {
                op = BoardOp{newUuid(), kAt, BoardOp::Kind::undo, std::nullopt, BoardItem::card({raw, 0, kAt}), last->id,
                             std::nullopt};
            }
            files.log(op, QStringLiteral("board.jsonl"));
            last = op;
        }
        files.snapshot(k.inSnapshot ? std::vector<NoteCard>{raw} : std::vector<NoteCard>{}, std::nullopt);
        files.close();

        const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, folder); });
        EXPECT_FALSE(err.contains(QStringLiteral("[card"))) << err.toStdString();
        ASSERT_EQ(model->canvas().cards.size(), k.shown ? 1u : 0u) << err.toStdString();
        if (k.shown) EXPECT_EQ(model->canvas().cards.front().id, raw.id);
        EXPECT_EQ(model->board().trash.count(raw.id), k.shown ? 0u : 1u);
        EXPECT_EQ(model->pendingSince(), 5);
        model->awaitCanvasWrites();
        EXPECT_EQ(jsonFile(folder + QStringLiteral("/canvas.json")).value(QStringLiteral("cards")).toArray().size(),
                  qsizetype(model->canvas().cards.size()));
    }
}

// A board log that brings back a card the snapshot lacks beside cards holding the rest of what a lesson
// holds cannot be laid on: the lesson opens read-only saying why, shows its snapshot, and writes nothing.
TEST_F(OpenTest, ABoardLogThatWouldTakeTheCardsPastTheBoundsOpensReadOnlyAndWritesNothing) {
    LessonFiles files(lesson());
    std::vector<Chunk> s;
    for (int i = 0; i < 3; ++i) s.push_back(files.add(sentence(i * 5, i * 5 + 4, QStringLiteral("Sentence %1.").arg(i))));
    const auto notes = [](const QString& title, qsizetype count) {
        NoteCard c = makeCard(title);
        c.endSec = 14;
        for (qsizetype i = 0; i < count; ++i)
            c.points.emplace_back(newUuid(), QStringLiteral("note %1").arg(i), QString(), false, NoteSource::mine,
                                  std::vector<AudioSpan>{}, true);
        return c;
    };
    const qsizetype half = record_bounds::points / 2;
    const NoteCard kept = notes(QStringLiteral("Kept"), half);
    const NoteCard back = notes(QStringLiteral("Back"), half + 1);
    const BoardOp deletion = cardDeletion(back, 1);
    files.log(deletion, QStringLiteral("board.jsonl"));
    files.log(BoardOp{newUuid(), kAt, BoardOp::Kind::undo, std::nullopt, BoardItem::card({back, 1, kAt}), deletion.id,
                      std::nullopt},
              QStringLiteral("board.jsonl"));
    files.snapshot({kept}, std::nullopt);
    files.close();
    const auto before = tree(lesson());

    const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    EXPECT_TRUE(model->readOnly());
    EXPECT_TRUE(model->readOnlyReason().contains(QString::number(2 * half + 1) + QStringLiteral(" 个要点"))) << model->readOnlyReason().toStdString();
    EXPECT_EQ(titles(model->canvas().cards), QStringList{QStringLiteral("Kept")});
    EXPECT_FALSE(err.contains(QStringLiteral("[card"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("写入失败"))) << err.toStdString();
    EXPECT_FALSE(model->unsavedWarning()) << model->unsavedWarning().value_or(QString()).toStdString();
    model->awaitCanvasWrites();
    EXPECT_EQ(tree(lesson()), before);
}

TEST_F(OpenTest, ALessonOpenedAndLeftUnchangedKeepsItsSnapshotFile) {
    LessonFiles files(lesson());
    const Chunk s1 = files.add(sentence(0, 4, QStringLiteral("First."), QStringLiteral("第一")));
    const Chunk s2 = files.add(sentence(5, 9, QStringLiteral("Second.")));
    files.snapshot({cardOver(QStringLiteral("A"), {s1, s2}, 0, 9)}, std::nullopt);
    files.close();
    // The file as it is: its bytes, and the file itself (a rewrite renames a new file over it).
    const QString path = lesson() + QStringLiteral("/canvas.json");
    const auto identity = [&] {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return std::pair(std::uint64_t(st.st_ino), std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    };
    const QByteArray before = fileBytes(path);
    const auto file = identity();

    testsupport::openLessonAndWait(*model, lesson());
    ASSERT_EQ(model->canvas().cards.size(), 1u);
    model->awaitCanvasWrites();
    testsupport::openLessonAndWait(*model, dir.path() + QStringLiteral("/other")); // leaving it
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(identity(), file) << "canvas.json was written again";

    // A change is still saved.
    testsupport::openLessonAndWait(*model, lesson());
    LessonCanvas changed = model->canvas();
    changed.cards[0].titleZh = QStringLiteral("改名");
    model->setCanvas(changed);
    model->awaitCanvasWrites();
    EXPECT_NE(identity(), file);
    EXPECT_EQ(savedTitles(), QStringList{QStringLiteral("改名")});
}

TEST_F(OpenTest, WhichSentencesCountAsCovered) {
    struct Case {
        const char* name;
        std::function<std::vector<NoteCard>(const std::vector<Chunk>&)> cards;
        QString line; // the raw card's line, or empty for none
    };
    // Sentences: 0–4, 5–9.005, 10–14.
    const Case cases[] = {
        {"no cards: everything is pending", [](const auto&) { return std::vector<NoteCard>{}; },
         QStringLiteral("[card 1] 恢复：3 句 0–14s")},
        {"within 0.01 s of the last card's end", [](const auto& s) { return std::vector{cardOver("A", {s[0]}, 0, 9)}; },
         QStringLiteral("[card 2] 恢复：1 句 10–14s")},
        {"cited after the last card's end, and all before it",
         [](const auto& s) { return std::vector{cardOver("A", {s[2]}, 0, 1)}; }, QString()},
        {"a card's range covers all", [](const auto&) { return std::vector{cardOver("A", {}, 0, 14)}; }, QString()},
    };
    for (const Case& k : cases) {
        const QString folder = dir.path() + QStringLiteral("/") + QString::fromLatin1(k.name);
        LessonFiles files(folder);
        std::vector<Chunk> s{files.add(sentence(0, 4, "a")), files.add(sentence(5, 9.005, "b")),
                             files.add(sentence(10, 14, "c"))};
        files.snapshot(k.cards(s), std::nullopt);
        files.close();
        const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, folder); });
        if (k.line.isEmpty())
            EXPECT_FALSE(err.contains(QStringLiteral("[card"))) << k.name << err.toStdString();
        else
            EXPECT_TRUE(err.contains(k.line + QLatin1Char('\n'))) << k.name << err.toStdString();
        EXPECT_EQ(model->pendingSince(), 3) << k.name;
    }
}

// ---- the recording repair

TEST_F(OpenTest, ASegmentACrashLeftOpenGetsItsLengthFromTheFile) {
    LessonFiles files(lesson());
    files.add(sentence(2, 6, QStringLiteral("Hello.")));
    files.log(RecordingSegment{QStringLiteral("rec-0001.caf"), 0, 0, false}, QStringLiteral("recording.jsonl"));
    files.log(RecordingSegment{QStringLiteral("rec-0002.caf"), 7, 0, false}, QStringLiteral("recording.jsonl")); // no file
    files.log(RecordingSegment{dir.path() + QStringLiteral("/outside.caf"), 8, 0, true}, QStringLiteral("recording.jsonl"));
    files.log(RecordingSegment{QStringLiteral("../rec-0001.caf"), 5, 0, false}, QStringLiteral("recording.jsonl"));
    files.snapshot({cardOver(QStringLiteral("A"), {}, 0, 6)}, std::nullopt);
    files.close();
    ASSERT_TRUE(makeTone(lessonFile(QStringLiteral("rec-0001.caf")), 10)); // 160,000 frames at 16 kHz
    ASSERT_TRUE(makeTone(dir.path() + QStringLiteral("/outside.caf"), 3));
    ASSERT_TRUE(makeTone(dir.path() + QStringLiteral("/rec-0001.caf"), 3));

    const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    EXPECT_EQ(err.count(QStringLiteral("[recording]")), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("[recording] 恢复 rec-0001.caf 10.0s（上次未正常结束）\n"))) << err.toStdString();
    const auto lines = logLines(lessonFile(QStringLiteral("recording.jsonl")));
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(decodeLine<RecordingSegment>(lines[4]), (RecordingSegment{QStringLiteral("rec-0001.caf"), 0, 10, false}));
    ASSERT_EQ(model->recording().size(), 4u);
    EXPECT_EQ(model->recording()[0].durationSec, 10);
    EXPECT_EQ(model->recording()[1].durationSec, 0);
    EXPECT_EQ(model->recording()[2].durationSec, 0) << "an imported file is never repaired";
    EXPECT_EQ(model->recording()[3].durationSec, 0) << "only plain names inside the folder are opened";

    // The clock stands at the latest time the records reach: the repaired segment's end.
    EXPECT_EQ(model->clock().seconds(), 10);
    EXPECT_FALSE(model->clock().running());

    // The later line wins on reading: the next opening repairs nothing.
    const QString again = stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    EXPECT_FALSE(again.contains(QStringLiteral("rec-0001.caf"))) << again.toStdString();
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("recording.jsonl"))).size(), 5);

    // A lesson left read-only by a failed upgrade still says what it found, but writes nothing.
    const QString second = dir.path() + QStringLiteral("/second");
    LessonFiles more(second);
    more.log(RecordingSegment{QStringLiteral("rec-0001.caf"), 0, 0, false}, QStringLiteral("recording.jsonl"));
    more.close();
    const QString first = stderrOf([&] { testsupport::openLessonAndWait(*model, second); });
    EXPECT_FALSE(first.contains(QStringLiteral("[recording]"))) << "no file yet: skipped silently";
    model->document().close();
    ASSERT_TRUE(makeTone(second + QStringLiteral("/rec-0001.caf"), 10));
    // An old snapshot whose upgrade fails: its backup would grow past the file size limit, which the
    // recording log's next line would not.
    LessonCanvas old = LessonCanvas::fresh(QString(4000, QLatin1Char('T')));
    old.schemaVersion = 2;
    Migration::writeCanvas(old, second, std::nullopt);
    const QString readOnly = openUnderFileSizeLimit(*model, second, 2000);
    EXPECT_TRUE(readOnly.contains(QStringLiteral("[migrate] second 失败，只读打开："))) << readOnly.toStdString();
    EXPECT_EQ(model->readOnlyReason(), QStringLiteral("存档迁移失败"));
    EXPECT_TRUE(readOnly.contains(QStringLiteral("[recording] 恢复 rec-0001.caf 10.0s（上次未正常结束）\n")))
        << readOnly.toStdString();
    EXPECT_EQ(logLines(second + QStringLiteral("/recording.jsonl")).size(), 1);
    EXPECT_EQ(model->recording()[0].durationSec, 0);
}

TEST_F(OpenTest, TheRecordersNextFileAKillLeftWithoutALineIsIndexedAfterItsPredecessor) {
    // Killed after the recorder opened rec-0001.caf and wrote into it, before the main thread indexed it;
    // in the second case also before rec-0000's closed line.
    struct Case {
        const char* name;
        bool predecessorClosed;
    };
    for (const Case& k : {Case{"predecessor closed", true}, Case{"predecessor still open", false}}) {
        SCOPED_TRACE(k.name);
        const QString folder = dir.path() + u'/' + QString::fromLatin1(k.name);
        LessonFiles files(folder);
        files.add(sentence(2, 6, QStringLiteral("Hello.")));
        files.log(RecordingSegment{QStringLiteral("rec-0000.caf"), 4, 0, false}, QStringLiteral("recording.jsonl"));
        if (k.predecessorClosed)
            files.log(RecordingSegment{QStringLiteral("rec-0000.caf"), 4, 10, false}, QStringLiteral("recording.jsonl"));
        files.snapshot({cardOver(QStringLiteral("A"), {}, 0, 6)}, std::nullopt);
        files.close();
        ASSERT_TRUE(makeTone(folder + QStringLiteral("/rec-0000.caf"), 10));
        ASSERT_TRUE(makeTone(folder + QStringLiteral("/rec-0001.caf"), 3));
        ASSERT_TRUE(makeTone(folder + QStringLiteral("/rec-0003.caf"), 3)); // not the next one: not the recorder's

        const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, folder); });
        EXPECT_TRUE(err.contains(QStringLiteral("[recording] 恢复 rec-0001.caf 3.0s（上次未正常结束）\n"))) << err.toStdString();
        EXPECT_EQ(err.contains(QStringLiteral("[recording] 恢复 rec-0000.caf 10.0s")), !k.predecessorClosed) << err.toStdString();
        EXPECT_FALSE(err.contains(QStringLiteral("rec-0003"))) << err.toStdString();
        const auto lines = logLines(folder + QStringLiteral("/recording.jsonl"));
        EXPECT_EQ(decodeLine<RecordingSegment>(lines.back()), (RecordingSegment{QStringLiteral("rec-0001.caf"), 14, 3, false}));
        ASSERT_EQ(model->recording().size(), 2u);
        EXPECT_EQ(model->recording()[0], (RecordingSegment{QStringLiteral("rec-0000.caf"), 4, 10, false}));
        EXPECT_EQ(model->recording()[1], (RecordingSegment{QStringLiteral("rec-0001.caf"), 14, 3, false}));
        EXPECT_EQ(model->clock().seconds(), 17);

        // Indexed now: the next opening finds nothing to do.
        const qsizetype count = lines.size();
        const QString again = stderrOf([&] { testsupport::openLessonAndWait(*model, folder); });
        EXPECT_FALSE(again.contains(QStringLiteral("[recording]"))) << again.toStdString();
        EXPECT_EQ(logLines(folder + QStringLiteral("/recording.jsonl")).size(), count);
        model->document().close();
    }
}

// ---- a lesson held by another process

TEST_F(OpenTest, ALessonLockedByAnotherProcessOpensReadOnlyAndNoFileChanges) {
    // A lesson a writable opening would change in every way: an old snapshot to upgrade, an edit
    // it lacks, a deleted card it still shows, an uncovered sentence, an unfinished segment.
    LessonFiles files(lesson());
    const Chunk s1 = files.add(sentence(0, 4, QStringLiteral("Covered.")));
    const Chunk s2 = files.add(sentence(5, 9, QStringLiteral("Deleted card.")));
    files.add(sentence(10, 14, QStringLiteral("Uncovered.")));
    const NoteCard a = cardOver(QStringLiteral("A"), {s1}, 0, 4);
    const NoteCard b = cardOver(QStringLiteral("B"), {s2}, 5, 9);
    const CardEdit retitle = edit(a, retitled(a, QStringLiteral("A2")));
    files.log(retitle, QStringLiteral("edits.jsonl"));
    files.log(cardDeletion(b, 1), QStringLiteral("board.jsonl"));
    files.log(RecordingSegment{QStringLiteral("rec-0001.caf"), 0, 0, false}, QStringLiteral("recording.jsonl"));
    LessonCanvas old = LessonCanvas::fresh(QStringLiteral("线性代数"));
    old.schemaVersion = 2;
    old.cards = {a, b};
    Migration::writeCanvas(old, lesson(), std::nullopt);
    files.close();
    ASSERT_TRUE(makeTone(lessonFile(QStringLiteral("rec-0001.caf")), 2));

    ForeignLock holder(lesson());
    ASSERT_TRUE(holder.held());
    const auto before = checksums(lesson());

    const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    const QString reason = QStringLiteral("另一个窗口或进程正打开着这节课");
    EXPECT_TRUE(err.contains(QStringLiteral("[store] lesson 没拿到写锁，只读打开：") + reason + QLatin1Char('\n')))
        << err.toStdString();
    for (const char* tag : {"[migrate]", "[edits]", "[card", "[recording]"})
        EXPECT_FALSE(err.contains(QLatin1String(tag))) << tag << err.toStdString();
    EXPECT_TRUE(model->readOnly());
    EXPECT_EQ(model->readOnlyReason(), reason);
    EXPECT_FALSE(model->lessonUnreadable());
    EXPECT_EQ(model->status(), QStringLiteral("已打开：lesson（3 句，1 张卡，只读：") + reason + QStringLiteral("）"));
    // The board is rebuilt in memory; nothing else is laid on.
    EXPECT_EQ(titles(model->canvas().cards), QStringList{QStringLiteral("A")});
    EXPECT_EQ(model->board().trash.size(), 1u);
    EXPECT_EQ(model->recording()[0].durationSec, 0);
    EXPECT_FALSE(model->canUndoLast());

    // Every write is refused with the reason.
    const QString refusal = QStringLiteral("这节课以只读方式打开（") + reason + QStringLiteral("），不能编辑");
    const NoteCard shown = model->canvas().cards[0];
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"commitEdit", [&] { model->commitEdit(edit(shown, retitled(shown, QStringLiteral("x")))); }},
        {"applyBoardOp", [&] { model->applyBoardOp(cardDeletion(shown, 0)); }},
        {"undoLast", [&] { model->undoLast(); }},
        {"setQuestion", [&] { model->setQuestion(s1.id, true, ChunkTag::By::user); }},
        {"recordInsight",
         [&] { model->recordInsight({newUuid(), InsightRecord::Kind::todos, kAt, "rule", {}, {}, {}}); }},
        {"recordSession", [&] { model->recordSession({SessionEvent::Kind::start, 0, kAt}); }},
    };
    for (const auto& [name, write] : writes) {
        try {
            write();
            ADD_FAILURE() << name << " was not refused";
        } catch (const LessonModel::EditFailure& e) {
            EXPECT_EQ(e.failure(), LessonModel::EditFailure::Case::readOnly) << name;
            EXPECT_EQ(e.description(), refusal) << name;
        }
    }
    try {
        model->recordSegment({QStringLiteral("rec-0002.caf"), 2, 0, false});
        ADD_FAILURE() << "recordSegment was not refused";
    } catch (const LessonStore::Failure& e) {
        EXPECT_EQ(e.description(), QStringLiteral("这节课以只读方式打开（") + reason + QStringLiteral("），不能写入"));
    }
    std::optional<bool> paused;
    model->logSession(SessionEvent::Kind::pause, kAt, [&](bool stored) { paused = stored; });
    EXPECT_EQ(paused, std::optional(false)) << "a refusal answers at once";
    model->sessionMachine().assume(LessonModel::SessionState::listening);
    EXPECT_FALSE(model->addMark(LessonMark::Kind::confused, 30));
    model->sessionMachine().assume(LessonModel::SessionState::idle);
    setCards({});
    model->awaitCanvasWrites();

    EXPECT_EQ(checksums(lesson()), before);
}

// ---- refusals, reopening and titles

TEST_F(OpenTest, OpeningIsIgnoredWhileASessionRunsOrStarts) {
    testsupport::openLessonAndWait(*model, lesson());
    const QString status = model->status();
    const QString other = dir.path() + QStringLiteral("/other");
    model->sessionMachine().assume(LessonModel::SessionState::listening);
    testsupport::openLessonAndWait(*model, other);
    model->sessionMachine().assume(LessonModel::SessionState::idle);
    auto held = model->sessionMachine().hold();
    testsupport::openLessonAndWait(*model, other);
    held.reset();
    EXPECT_EQ(model->status(), status);
    EXPECT_EQ(model->folderName(), QStringLiteral("lesson"));
    EXPECT_FALSE(QDir(other).exists());
}

TEST_F(OpenTest, ReopeningTheOpenFolderGivesItsLockBackFirst) {
    testsupport::openLessonAndWait(*model, lesson());
    ASSERT_FALSE(model->readOnly());
    // Through another spelling of the same folder: a symbolic link.
    const QString link = dir.path() + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(lesson(), link));
    testsupport::openLessonAndWait(*model, link + QStringLiteral("/"));
    EXPECT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    EXPECT_TRUE(model->store()->holdsLock());
}

// An empty folder named for a new lesson on a read-only mount: the refusal says so, rather than
// blaming a lock held by another process.
TEST_F(OpenTest, ANewLessonOnAReadOnlyFileSystemSaysSo) {
    const QString mounted = dir.path() + QStringLiteral("/readonly");
    ASSERT_TRUE(QDir().mkpath(mounted));
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("ro,size=1m"), QStringLiteral("tmpfs"), mounted}) != 0)
        GTEST_SKIP() << "mounting needs root";
    int code = 0;
    EXPECT_EQ(openRefusal(*model, mounted, true, &code),
              QStringLiteral("LessonStore|课程目录无法写入：readonly（文件夹在只读的文件系统上）"));
    EXPECT_EQ(code, 2);
    QProcess::execute(QStringLiteral("umount"), {mounted});
}

TEST_F(OpenTest, AFailedOpeningKeepsTheLessonShown) {
    LessonFiles files(lesson());
    files.add(sentence(0, 4, QStringLiteral("Kept.")));
    files.snapshot({cardOver(QStringLiteral("A"), {}, 0, 4)}, std::nullopt);
    files.close();
    testsupport::openLessonAndWait(*model, lesson());

    // A folder that cannot be created (its parent is a file).
    const QString blocker = dir.path() + QStringLiteral("/file");
    QFile(blocker).open(QIODevice::WriteOnly);
    testsupport::openLessonAndWait(*model, blocker + QStringLiteral("/lesson"));
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("打开失败："))) << model->status().toStdString();
    EXPECT_EQ(model->folderName(), QStringLiteral("lesson"));
    EXPECT_EQ(model->chunks().size(), 1u);
    ASSERT_NE(model->store(), nullptr);
    EXPECT_TRUE(model->store()->holdsLock());

    // A new lesson's folder must be ours alone: held elsewhere, or unreadable, it is refused.
    const QString locked = dir.path() + QStringLiteral("/locked");
    LessonStore holder(locked);
    int code = 0;
    EXPECT_EQ(openRefusal(*model, locked, true, &code),
              QStringLiteral("LessonStore|课程目录正被另一个窗口或进程使用：locked"));
    EXPECT_EQ(code, 2);
    const QString broken = dir.path() + QStringLiteral("/broken");
    QDir().mkpath(broken);
    { QFile f(broken + QStringLiteral("/canvas.json")); f.open(QIODevice::WriteOnly); f.write("{not json"); }
    EXPECT_EQ(openRefusal(*model, broken, true, &code),
              QStringLiteral("LessonStore|这节课的文件已损坏，内容解不开（canvas.json）；已只读打开，没有改动任何文件"));
    EXPECT_EQ(model->folderName(), QStringLiteral("lesson"));
    EXPECT_EQ(model->canvas().cards.size(), 1u);

    // The same unreadable folder opened from the history: read-only, said once, nothing written.
    const auto before = checksums(broken);
    const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, broken); });
    EXPECT_TRUE(err.contains(QStringLiteral("[open] broken 只读打开（文件读不出：canvas.json（内容解不开）），不迁移、不补卡、不写任何文件\n")))
        << err.toStdString();
    EXPECT_TRUE(model->lessonUnreadable());
    model->awaitCanvasWrites();
    EXPECT_EQ(checksums(broken), before);
}

TEST_F(OpenTest, TitlesOfLessonsWithAndWithoutASnapshot) {
    // No snapshot and no title: the folder names the lesson; the snapshot's title stays empty.
    testsupport::openLessonAndWait(*model, lesson());
    EXPECT_EQ(model->title(), QStringLiteral("lesson"));
    EXPECT_EQ(model->canvas().lessonTitle, QString());
    EXPECT_EQ(model->canvas().schemaVersion, 3);
    EXPECT_TRUE(model->canvas().cards.empty());

    // A title already set is kept and goes into the new snapshot.
    model->setTitle(QStringLiteral("概率论"));
    const QString second = dir.path() + QStringLiteral("/second");
    testsupport::openLessonAndWait(*model, second);
    EXPECT_EQ(model->title(), QStringLiteral("概率论"));
    model->awaitCanvasWrites();
    EXPECT_EQ(jsonFile(second + QStringLiteral("/canvas.json")).value(QStringLiteral("lessonTitle")).toString(),
              QStringLiteral("概率论"));

    // A snapshot's title wins when the lesson is opened; a new lesson's folder takes the model's.
    LessonFiles files(lesson());
    files.snapshot({}, std::nullopt, QStringLiteral("线性代数"));
    files.close();
    testsupport::openLessonAndWait(*model, lesson());
    EXPECT_EQ(model->title(), QStringLiteral("线性代数"));
    const QString fresh = dir.path() + QStringLiteral("/fresh");
    model->setTitle(QStringLiteral("新课"));
    model->document().open(fresh, true);
    EXPECT_EQ(model->title(), QStringLiteral("新课"));
    EXPECT_EQ(model->canvas().lessonTitle, QStringLiteral("新课"));
}

// ---- the snapshot upgrade

TEST_F(OpenTest, AnOldSnapshotIsUpgradedAndReported) {
    LessonFiles files(lesson());
    const Chunk s = files.add(sentence(1, 3, QStringLiteral("Hello there")));
    NoteCard card = makeCard(QStringLiteral("A"), {QString(), QString()});
    card.startSec = 0;
    card.endSec = 4;
    card.points[0].en = QStringLiteral("Hello there");
    card.points[1].en = QStringLiteral("Not said");
    LessonCanvas old = LessonCanvas::fresh(QStringLiteral("T"));
    old.schemaVersion = 2;
    old.cards = {card};
    Migration::writeCanvas(old, lesson(), std::nullopt);
    files.close();

    const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    EXPECT_TRUE(err.contains(QStringLiteral("[migrate] lesson：1 卡 2 点 → sentence 1 cardRange 1，原件已存 canvas.v1.json\n")))
        << err.toStdString();
    EXPECT_TRUE(QFile::exists(lessonFile(QStringLiteral("canvas.v1.json"))));
    EXPECT_EQ(model->canvas().schemaVersion, 3);
    EXPECT_EQ(model->canvas().cards[0].points[0].spans[0].chunkID, s.id);
    EXPECT_FALSE(model->readOnly());
}

// The upgrade writes through the lesson writer, in order with the folder's other writes: while the
// writer is held, the lesson is still being opened and no file of it has changed.
TEST_F(OpenTest, AnOldSnapshotIsUpgradedByTheLessonWriter) {
    LessonFiles files(lesson());
    files.add(sentence(1, 3, QStringLiteral("Hello there")));
    NoteCard card = makeCard(QStringLiteral("A"), {QString()});
    card.startSec = 0;
    card.endSec = 4;
    card.points[0].en = QStringLiteral("Hello there");
    LessonCanvas old = LessonCanvas::fresh(QStringLiteral("T"));
    old.schemaVersion = 2;
    old.cards = {card};
    Migration::writeCanvas(old, lesson(), std::nullopt);
    files.close();
    const auto before = checksums(lesson());

    std::optional<LessonWriter::Hold> hold(LessonWriter::shared().hold());
    model->openLesson(lesson());
    EXPECT_FALSE(waitUntil([&] { return !model->opening(); }, 300)) << "the upgrade did not wait for the writer";
    EXPECT_EQ(checksums(lesson()), before);
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return !model->opening(); }));
    EXPECT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    EXPECT_EQ(model->canvas().schemaVersion, 3);
    EXPECT_TRUE(QFile::exists(lessonFile(QStringLiteral("canvas.v1.json"))));
}

// An old snapshot within what an opening reads, whose upgrade (a span on every point) would pass it, is
// not upgraded: the lesson opens read-only saying why, and nothing of it is written, not even the backup.
TEST_F(OpenTest, AnUpgradePastWhatAnOpeningReadsBackWritesNothing) {
    LessonFiles files(lesson());
    LessonCanvas old = LessonCanvas::fresh(QStringLiteral("T"));
    old.schemaVersion = 2;
    // The most points a lesson holds, each of a long note and without spans.
    const QString note = QString(790, QLatin1Char('n'));
    for (int c = 0; c < 24; ++c) {
        NoteCard card = makeCard(QStringLiteral("Card %1").arg(c));
        card.startSec = c * 100;
        card.endSec = c * 100 + 90;
        for (int p = 0; p < int(record_bounds::points) / 24; ++p)
            card.points.emplace_back(newUuid(), note, QString(), false, NoteSource::teacher, std::vector<AudioSpan>{}, false);
        old.cards.push_back(std::move(card));
    }
    const QByteArray bytes = Migration::encode({old, std::nullopt});
    ASSERT_LE(bytes.size(), LessonStore::canvasFileLimit) << "the old snapshot is read";
    ASSERT_GT(Migration::encode({Migration::backfill(old, {}).first, std::nullopt}).size(), LessonStore::canvasFileLimit)
        << "its upgrade is not read back";
    Migration::writeCanvasBytes(lesson(), bytes);
    files.close();
    const auto before = checksums(lesson());

    const QString err = stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    EXPECT_TRUE(err.contains(QStringLiteral("[migrate] lesson 失败，只读打开：画布有 "))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("，超过一节课的 canvas.json 能读回的大小，没有写入"))) << err.toStdString();
    EXPECT_TRUE(model->readOnly());
    EXPECT_EQ(model->readOnlyReason(), QStringLiteral("存档迁移失败"));
    EXPECT_EQ(model->canvas().cards.size(), 24u);
    model->awaitCanvasWrites();
    EXPECT_EQ(checksums(lesson()), before);
}

TEST_F(OpenTest, AFailedUpgradeLeavesTheLessonReadOnlyAndUnchanged) {
    LessonFiles files(lesson());
    files.add(sentence(0, 4, QStringLiteral("Not on any card.")));
    const NoteCard a = makeCard(QStringLiteral("A"));
    files.log(edit(a, retitled(a, QStringLiteral("A2"))), QStringLiteral("edits.jsonl"));
    LessonCanvas old = LessonCanvas::fresh(QStringLiteral("T"));
    old.schemaVersion = 2;
    Migration::writeCanvas(old, lesson(), std::nullopt);
    files.close();
    const auto before = checksums(lesson());

    // The file size limit makes the backup write fail.
    const QString err = openUnderFileSizeLimit(*model, lesson(), 8);

    EXPECT_TRUE(err.contains(QStringLiteral("[migrate] lesson 失败，只读打开："))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("[card"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("[edits]"))) << err.toStdString();
    EXPECT_TRUE(model->readOnly());
    EXPECT_EQ(model->readOnlyReason(), QStringLiteral("存档迁移失败"));
    EXPECT_TRUE(model->status().endsWith(QStringLiteral("，只读：存档迁移失败）"))) << model->status().toStdString();
    EXPECT_TRUE(model->canvas().cards.empty()) << "the edit of a lost card is not replayed";
    model->awaitCanvasWrites();
    EXPECT_EQ(checksums(lesson()), before);
}

} // namespace

// ---- reading off the GUI thread

namespace {

// A lesson of `sentences` sentences, its lock given back.
void writeLesson(const QString& folder, int sentences) {
    LessonFiles files(folder);
    for (int i = 0; i < sentences; ++i) files.add(sentence(i * 3, i * 3 + 2, QStringLiteral("Sentence %1.").arg(i)));
}

// Every ended openLesson(): its folder and whether it opened.
using Outcomes = std::vector<std::pair<QString, bool>>;
void recordOutcomes(LessonModel& model, Outcomes& into) {
    QObject::connect(&model, &LessonModel::lessonOpenFinished,
                     [&into](const QString& folder, bool opened) { into.emplace_back(folder, opened); });
}

} // namespace

TEST_F(OpenTest, ALessonIsReadWhileTheEventLoopTurnsAndShownOnlyOnceLoaded) {
    writeLesson(lesson(), 2);
    Outcomes finished;
    recordOutcomes(*model, finished);
    testsupport::HeldReader reader;
    model->openLesson(lesson());
    EXPECT_TRUE(model->opening());
    EXPECT_FALSE(model->store()) << "nothing of the lesson is installed before its read ends";
    EXPECT_EQ(model->status(), QStringLiteral("正在打开：lesson"));
    bool turned = false;
    QTimer::singleShot(0, [&] { turned = true; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return turned; }));
    EXPECT_TRUE(model->opening());
    EXPECT_TRUE(finished.empty());

    reader.release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !model->opening(); }));
    ASSERT_TRUE(model->store());
    EXPECT_EQ(model->store()->folder(), lesson());
    EXPECT_TRUE(model->store()->holdsLock());
    EXPECT_EQ(model->chunks().size(), 2u);
    EXPECT_EQ(model->status(), QStringLiteral("已打开：lesson（2 句，1 张卡）"));
    EXPECT_EQ(finished, (Outcomes{{lesson(), true}}));
}

TEST_F(OpenTest, ALaterOpenSupersedesOneStillReadingAndOnlyTheLastIsShown) {
    const QString a = dir.path() + QStringLiteral("/a"), b = dir.path() + QStringLiteral("/b"),
                  c = dir.path() + QStringLiteral("/c");
    writeLesson(a, 1);
    writeLesson(b, 2);
    writeLesson(c, 3);
    Outcomes finished;
    recordOutcomes(*model, finished);
    int stores = 0;
    QObject::connect(model.get(), &LessonModel::storeChanged, [&] { ++stores; });
    {
        testsupport::HeldReader reader;
        model->openLesson(a);
        model->openLesson(b);
        model->openLesson(c);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return !model->opening(); }));
    ASSERT_TRUE(model->store());
    EXPECT_EQ(model->store()->folder(), c);
    EXPECT_EQ(model->chunks().size(), 3u);
    EXPECT_EQ(model->status(), QStringLiteral("已打开：c（3 句，1 张卡）"));
    EXPECT_EQ(stores, 1) << "no superseded lesson was ever installed";
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (Outcomes{{a, false}, {b, false}, {c, true}}));
    // The dropped reads gave their locks back.
    EXPECT_TRUE(LessonStore(a).holdsLock());
    EXPECT_TRUE(LessonStore(b).holdsLock());
}

TEST_F(OpenTest, ALessonReadWhileASessionBeganIsDropped) {
    writeLesson(lesson(), 2);
    Outcomes finished;
    recordOutcomes(*model, finished);
    {
        testsupport::HeldReader reader;
        model->openLesson(lesson());
        model->sessionMachine().assume(LessonModel::SessionState::listening);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return !model->opening(); }));
    EXPECT_FALSE(model->store());
    EXPECT_EQ(finished, (Outcomes{{lesson(), false}}));
    EXPECT_FALSE(model->status().startsWith(QStringLiteral("已打开"))) << model->status().toStdString();
    model->sessionMachine().assume(LessonModel::SessionState::idle);
    EXPECT_TRUE(LessonStore(lesson()).holdsLock());
}

TEST_F(OpenTest, LeavingWhileALessonIsReadNeitherWaitsForItNorKeepsItsLock) {
    writeLesson(lesson(), 2);
    testsupport::HeldReader reader;
    model->openLesson(lesson());
    ASSERT_TRUE(model->opening());
    // Would never return if it waited for the read, which the held thread keeps from starting.
    model.reset();
    reader.release();
    // The read ends without a model to hand its result to; the lesson is free again.
    EXPECT_TRUE(testsupport::waitUntil([&] { return LessonStore(lesson()).holdsLock(); }));
}
