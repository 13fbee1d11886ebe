// Appending to and loading the lesson logs, the Markdown transcript and atomic replacement.
#include "record_samples.h"

#include "records/file_io.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "store_test_util.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pelmor;
using namespace pelmor::testing;

namespace {

using recordstest::sentence;

// Builds a new transcript from the chunks and renders it in one go. The snapshot test uses this as
// the reference for a transcript that was changed step by step.
QByteArray markdownText(const QString& title, const std::vector<Chunk>& chunks) {
    return TranscriptMarkdown(chunks).snapshot(title).text();
}

// A record with sorted-key encoding, standing in for any log record.
struct Note {
    QString text;
    double at = 0;
    bool operator==(const Note&) const = default;
    // The text is set before the number, yet the expected lines start with "at": the encoder sorts
    // the keys, so the order of the calls has no effect on the bytes.
    JValue toJson() const { return JValue::object().set("text", text).set("at", at); }
    // Reading is strict about types. A line whose "at" is the string "2" does not become a Note,
    // and the load test counts on it being skipped.
    static Note fromJson(const QJsonObject& o) {
        JsonReader r(o);
        return {r.string("text"), r.number("at")};
    }
};

} // namespace

using StoreLog = LessonFolder;

TEST_F(StoreLog, AppendWritesOneSortedLinePerRecord) {
    LessonStore store(folder());
    store.appendLog(Note{"a/b", 1.5}, "marks.jsonl");
    store.appendLog(Note{"二", 2}, "marks.jsonl");
    // The slash is written as \/ while the Chinese character stays plain UTF-8, and the double 2
    // is written without a fraction.
    EXPECT_EQ(bytes("marks.jsonl"), "{\"at\":1.5,\"text\":\"a\\/b\"}\n{\"at\":2,\"text\":\"二\"}\n");
    struct stat st {};
    ASSERT_EQ(::stat(file("marks.jsonl").toUtf8().constData(), &st), 0);
    // The umask can only be read by setting it, so the lambda sets 0 and at once puts the old
    // value back. With a umask of 022 the expected mode is 0644, with 077 it is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

    // A transcript line keeps the key order id, startSec, endSec, en, zh instead of sorting. The
    // id is in upper case without braces, and absent word timings leave no key behind.
    store.append(Chunk{QUuid("{4f69359f-0136-2f19-9096-46e8c5b6dceb}"), 3, 4, "x", "", std::nullopt});
    EXPECT_EQ(bytes("transcript.jsonl"),
              R"({"id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","startSec":3,"endSec":4,"en":"x","zh":""})" "\n");
    EXPECT_EQ(store.loadLog<Note>("marks.jsonl"), (std::vector<Note>{{"a/b", 1.5}, {"二", 2}}));
}

TEST_F(StoreLog, RecordThatCannotBeEncodedLeavesTheLogUncreated) {
    LessonStore store(folder());
    // NaN and infinity have no JSON form. The record has to be encoded before the log is opened
    // for creation, or the failed append would leave an empty file behind.
    EXPECT_THROW(store.appendLog(Note{"x", std::nan("")}, "marks.jsonl"), EncodeError);
    EXPECT_THROW(store.append(sentence(std::numeric_limits<double>::infinity(), "x")), EncodeError);
    EXPECT_FALSE(QFileInfo::exists(file("marks.jsonl")));
    EXPECT_FALSE(QFileInfo::exists(file("transcript.jsonl")));
}

TEST_F(StoreLog, HalfLineIsFencedOnceBeforeTheNextRecord) {
    // The second line has no newline at its end, as after a write that stopped midway.
    put("marks.jsonl", "{\"at\":1,\"text\":\"a\"}\n{\"at\":2,\"te");
    LessonStore store(folder());
    // Before any append the load returns the complete records and skips the fragment.
    EXPECT_EQ(store.loadLog<Note>("marks.jsonl"), (std::vector<Note>{{"a", 1}}));

    // Two appends but one message expected: the first one ends the fragment with a newline, after
    // which the log ends in a complete line again.
    const std::string err = stderrOf([&] {
        store.appendLog(Note{"b", 3}, "marks.jsonl");
        store.appendLog(Note{"c", 4}, "marks.jsonl");
    });
    EXPECT_EQ(err, "[store] marks.jsonl 末尾有半行（上次未正常结束），已隔开\n");
    // The fragment is kept, not cut off. The added newline makes it a bad line of its own, which
    // the load skips; without it the record "b" would be glued on and lost too.
    EXPECT_EQ(bytes("marks.jsonl"),
              "{\"at\":1,\"text\":\"a\"}\n{\"at\":2,\"te\n{\"at\":3,\"text\":\"b\"}\n{\"at\":4,\"text\":\"c\"}\n");
    EXPECT_EQ(store.loadLog<Note>("marks.jsonl"), (std::vector<Note>{{"a", 1}, {"b", 3}, {"c", 4}}));
}

TEST_F(StoreLog, EmptyOrMissingLogsGetNoFence) {
    // One log exists with no bytes, the other does not exist. Neither has a last line to close, so
    // a fence here would put a blank line before the first record.
    put("sessions.jsonl", "");
    LessonStore store(folder());
    const std::string err = stderrOf([&] {
        store.appendLog(Note{"a", 1}, "sessions.jsonl");
        store.appendLog(Note{"b", 2}, "tags.jsonl");
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(bytes("sessions.jsonl"), "{\"at\":1,\"text\":\"a\"}\n");
    EXPECT_EQ(bytes("tags.jsonl"), "{\"at\":2,\"text\":\"b\"}\n");
}

TEST_F(StoreLog, LogThatCannotBeOpenedIsAPosixError) {
    LessonStore store(folder());
    // A folder with the log's name makes opening for writing fail with EISDIR whatever user runs
    // the test, which permission bits would not do for root.
    ASSERT_TRUE(QDir().mkpath(file("edits.jsonl")));
    try {
        store.appendLog(Note{"a", 1}, "edits.jsonl");
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "POSIX");
        EXPECT_EQ(e.code(), EISDIR);
        EXPECT_EQ(e.description(), "打开 edits.jsonl 失败");
    }
}

// A write cut short by the file size limit must not leave half a record for the next one to glue onto.
TEST_F(StoreLog, FailedWriteIsTakenBackAndTheHandleReopened) {
    LessonStore store(folder());
    store.appendLog(Note{"first", 1}, "board.jsonl");
    const qint64 size = bytes("board.jsonl").size();

    // By default SIGXFSZ ends the process when a write starts at the size limit. With the signal
    // ignored, write() returns EFBIG, which the store can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    rlimit tight = old;
    // The first line is 24 bytes, so the limit is 34: up to ten bytes of the second record fit
    // before the write fails.
    tight.rlim_cur = rlim_t(size + 10); // room for part of the next record only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    try {
        store.appendLog(Note{"second, longer than ten bytes", 2}, "board.jsonl");
        // ADD_FAILURE lets the test go on where FAIL would return from it, so the limit and the
        // signal handler are still restored below.
        ADD_FAILURE() << "write beyond the limit succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "POSIX");
        EXPECT_EQ(e.code(), EFBIG);
    }
    // The limit has to be lifted before the file is written again, as it holds for the whole
    // process and would fail those writes too.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);
    // The size is back at that of the first record alone: whatever part of the second got in was
    // cut off again.
    EXPECT_EQ(bytes("board.jsonl").size(), size);

    // The failed handle is gone: a fragment that got there some other way is fenced on reopen.
    putFile(file("board.jsonl"), bytes("board.jsonl") + "{\"at\":");
    // The same store appends here. The message shows that it looked at the end of the file once
    // more, which it does on opening a log and not before every append.
    const std::string err = stderrOf([&] { store.appendLog(Note{"third", 3}, "board.jsonl"); });
    EXPECT_EQ(err, "[store] board.jsonl 末尾有半行（上次未正常结束），已隔开\n");
    EXPECT_EQ(bytes("board.jsonl"), "{\"at\":1,\"text\":\"first\"}\n{\"at\":\n{\"at\":3,\"text\":\"third\"}\n");
    EXPECT_EQ(store.loadLog<Note>("board.jsonl"), (std::vector<Note>{{"first", 1}, {"third", 3}}));
}

TEST_F(StoreLog, LoadSkipsBadLinesAndReadsDamagedTextAsReplacementCharacters) {
    // The literal is split after \xff because "b" is a hex digit and would be read as part of the
    // escape. The last record has no newline but is complete, so it loads.
    put("notes.jsonl", "\n{\"at\":1,\"text\":\"a\xff" "b\"}\nnot json\n{\"at\":\"2\",\"text\":\"c\"}\n\n{\"at\":3,\"text\":\"d\"}");
    LessonStore store(folder());
    EXPECT_EQ(store.loadLog<Note>("notes.jsonl"),
              (std::vector<Note>{{QStringLiteral("a\uFFFDb"), 1}, {"d", 3}}));
    EXPECT_TRUE(store.loadLog<Note>("missing.jsonl").empty());
    // Skipped lines beside good ones, or a log that does not exist, do not count as an unreadable
    // file.
    EXPECT_TRUE(store.unreadable().isEmpty());
}

TEST_F(StoreLog, TranscriptFoldsBySecondAndText) {
    LessonStore store(folder());
    store.append(sentence(1, "Hello"));
    store.append(sentence(2, "World"));
    // Same second and same text: this line takes the place of the first "Hello" and keeps its
    // position, so the translated sentence stays at index 0.
    store.append(sentence(1, "Hello", "你好"));  // translation arrives
    // This is the next double above 1. It stays apart from second 1 only if the log writes enough
    // digits to read back exactly the same value.
    store.append(sentence(1.0000000000000002, "Hello")); // another second: another sentence
    store.append(sentence(2, "World ", "x"));   // other text: another sentence
    store.append(sentence(2, "World", "世界"));
    const std::vector<Chunk> chunks = store.loadChunks();
    // Six lines fold into four sentences, in the order in which each first appeared.
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].en, "Hello");
    EXPECT_EQ(chunks[0].zh, "你好");
    EXPECT_EQ(chunks[1].en, "World");
    EXPECT_EQ(chunks[1].zh, "世界");
    EXPECT_EQ(chunks[2].startSec, 1.0000000000000002);
    EXPECT_EQ(chunks[3].en, "World ");
}

TEST(Markdown, LayoutIsByteExact) {
    // 3725.9 loses its fraction, and 3725 seconds are 62 minutes and 5 seconds; minutes do not
    // roll over into hours. The chunks keep the order given although the second starts earlier,
    // and an empty translation gets no quote line.
    EXPECT_EQ(markdownText("T", {sentence(3725.9, "Hello", "你好"), sentence(5, "Bye")}),
              "# T\n\n**[62:05]** Hello\n\n> 你好\n\n**[00:05]** Bye\n\n");
    EXPECT_EQ(markdownText("空", {}), "# 空\n\n");
    EXPECT_EQ(markdownText("T", {sentence(7500, "a"), sentence(0.99, "b")}),
              "# T\n\n**[125:00]** a\n\n**[00:00]** b\n\n");
}

TEST(Markdown, StartSecondsWithoutAWholeSecondFormGetAPlaceholder) {
    // The last value is 2^63, the first double past the signed 64-bit range. Converting such a
    // value to an integer is undefined in C++, so the range has to be checked before the
    // conversion.
    for (double s : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     1e19, -1e300, 9223372036854775808.0})
        EXPECT_EQ(markdownText("T", {sentence(s, "x")}), "# T\n\n**[--:--]** x\n\n") << s;
    // 9.2e18 is still below 2^63, about 9.223e18, so it is formatted: 153333333333333333 minutes
    // and 20 seconds.
    EXPECT_EQ(markdownText("T", {sentence(9.2e18, "x")}),
              "# T\n\n**[153333333333333333:20]** x\n\n");
}

// A snapshot goes to the lesson writer while the transcript grows on: it keeps the text of its moment
// (the blocks it shares are copied before they change), and the transcript's next snapshot has every change.
TEST(Markdown, ASnapshotKeepsItsMomentWhileTheTranscriptGoesOn) {
    std::vector<Chunk> chunks;
    for (int i = 0; i < 600; ++i) {
        const QByteArray en = QStringLiteral("In example %1 the block slides down the ramp while friction turns part of its energy into heat.")
                                  .arg(i)
                                  .toUtf8();
        chunks.push_back(sentence(6.5 * i, en.constData()));
    }
    TranscriptMarkdown markdown(chunks);
    // Changes the plain chunks and the growing transcript alike, so that rendering the chunks anew
    // gives the text the transcript must have.
    const auto translate = [&](std::size_t index) {
        const QString zh = QStringLiteral("在例题 %1 中，木块沿斜面滑下，摩擦力把它的一部分能量变成热。").arg(index);
        chunks[index].zh = zh;
        markdown.setTranslation(index, zh);
    };
    const auto append = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // The start is computed from the size before the push: with 600 chunks the next one
            // starts at 6.5 * 600 = 3900.
            chunks.push_back(sentence(6.5 * double(chunks.size()), "Now we add the heat that leaves the block to the work done against friction."));
            markdown.append(chunks.back());
        }
    };
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    // The changes build on one another, so their order counts. Index 599 is the last sentence only
    // until the append; after 1 and 300 more there are 901, and the final translation goes to
    // index 900.
    const Change changes[] = {
        {"a translation in the first block", [&] { translate(3); }},
        {"a translation in the last block", [&] { translate(599); }},
        {"the same sentence translated again", [&] { translate(599); }},
        {"a sentence appended", [&] { append(1); }},
        {"sentences past the end of a block", [&] { append(300); }},
        {"a translation of an appended sentence", [&] { translate(chunks.size() - 1); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const QByteArray before = markdownText("Thermodynamics", chunks);
        // Taken before the change but rendered after it. A block changed in place while the
        // snapshot shares it would show up in the comparison with the earlier text.
        const TranscriptMarkdown::Snapshot taken = markdown.snapshot("Thermodynamics");
        change.apply();
        EXPECT_EQ(taken.text(), before);
        EXPECT_EQ(markdown.size(), chunks.size());
        EXPECT_EQ(markdown.snapshot("Thermodynamics").text(), markdownText("Thermodynamics", chunks));
    }
}

TEST_F(StoreLog, AMarkdownWriteReplacesTheFileWhole) {
    LessonStore store(folder());
    // The old text is longer on purpose: writing over it in place without truncating would leave
    // its tail behind the new text.
    put("transcript.md", "old and longer than the new text");
    store.beginMarkdownWrite().run(TranscriptMarkdown({sentence(5, "Bye")}).snapshot("T"));
    EXPECT_EQ(bytes("transcript.md"), "# T\n\n**[00:05]** Bye\n\n");
    // Hidden entries are listed too, since the lock file starts with a dot and a leftover
    // temporary file could as well.
    EXPECT_EQ(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{".lock", "transcript.md"}));
}

TEST(AtomicWrite, ReplacesWithMode0644AndLeavesNoTemporaryFile) {
    QTemporaryDir tmp;
    const QString path = tmp.filePath("canvas.json");
    putFile(path, "old");
    // The old file's 0600 must not carry over. The mode expected below is exactly 0644, not
    // reduced by the umask as that of an appended log is.
    ASSERT_EQ(::chmod(path.toUtf8().constData(), 0600), 0);
    fileio::atomicWrite(path, "new");
    EXPECT_EQ(fileBytes(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644);
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"canvas.json"});

    // A target that cannot be replaced keeps what it was, and the temporary file is removed.
    ASSERT_TRUE(QDir().mkpath(tmp.filePath("dir.json/inner")));
    // A file cannot be renamed over a folder, so the write fails, and the folder with its content
    // has to remain.
    EXPECT_THROW(fileio::atomicWrite(tmp.filePath("dir.json"), "x"), Error);
    EXPECT_TRUE(QFileInfo(tmp.filePath("dir.json/inner")).isDir());
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"canvas.json", "dir.json"}));
    // A missing parent folder is an error; it is not created on the way.
    EXPECT_THROW(fileio::atomicWrite(tmp.filePath("missing/x.json"), "x"), Error);
}

TEST(JournalCursor, ReadsTheCursorAloneAndNeverFails) {
    QTemporaryDir tmp;
    const QString path = tmp.filePath("canvas.json");
    EXPECT_EQ(Migration::readJournalCursor(tmp.path()), std::nullopt);
    const QUuid id("{11111111-2222-3333-4444-555555555555}");
    // The first case has cards that are no list, yet its cursor is read: the rest of the canvas is
    // not decoded. A null, malformed or non-string cursor, a missing key, an array at the top and
    // broken JSON give no cursor instead of an exception.
    struct Case {
        QByteArray content;
        std::optional<QUuid> expected;
    } cases[] = {
        {R"({"journalCursor":"11111111-2222-3333-4444-555555555555","cards":"not even a canvas"})", id},
        {R"({"journalCursor":"11111111-2222-3333-4444-555555555555"})", id},
        {R"({"journalCursor":null})", std::nullopt},
        {R"({"journalCursor":"nope"})", std::nullopt},
        {R"({"journalCursor":17})", std::nullopt},
        {R"({"lessonTitle":"T"})", std::nullopt},
        {R"(["11111111-2222-3333-4444-555555555555"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        putFile(path, c.content);
        EXPECT_EQ(Migration::readJournalCursor(tmp.path()), c.expected) << c.content.toStdString();
    }
    // The file has to go first so that a folder can take its name; a canvas.json that is a folder
    // also gives no cursor.
    QFile::remove(path);
    ASSERT_TRUE(QDir().mkpath(path));
    EXPECT_EQ(Migration::readJournalCursor(tmp.path()), std::nullopt);
}

// A writer killed at any moment loses at most the line it was writing; every complete line stays readable.
TEST_F(StoreLog, KilledWriterLosesAtMostTheLineInFlight) {
    // A shared anonymous mapping stays the same memory in both processes after the fork, so the
    // parent sees the child's count. An ordinary variable would be copied.
    auto* acknowledged = static_cast<std::atomic<long>*>(
        ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(acknowledged, MAP_FAILED);
    new (acknowledged) std::atomic<long>(0);
    ASSERT_TRUE(QDir().mkpath(folder()));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit or the kill and must not return from here, or it would run
    // the remaining tests a second time.
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a test run that gave up
        LessonStore store(folder());
        if (!store.holdsLock()) ::_exit(2);
        // A thousand characters of text, plus fifty word timings below, make each line long, so
        // that the kill has a chance to land within a write.
        const QString words = QStringLiteral("word ").repeated(200);
        for (long n = 0;; ++n) {
            Chunk c = sentence(double(n), "");
            c.en = QString::number(n) + QLatin1Char(' ') + words;
            c.wordTimings = std::vector<TranscriptWordTiming>(50, TranscriptWordTiming{"word", double(n), n + 0.5});
            try {
                store.append(c);
            } catch (...) {
                ::_exit(3);
            }
            // Counted after append has returned, so the count is never ahead of the log. A kill
            // between the two leaves one line more than counted.
            acknowledged->store(n + 1);
        }
    }
    while (acknowledged->load() < 300) {
        int status = 0;
        // A child that ended early would leave the count below 300 and this loop running forever,
        // so its exit is polled. Status 2 from the child means no lock, 3 a failed append.
        if (::waitpid(child, &status, WNOHANG) == child) FAIL() << "writer ended early, status " << status;
        ::usleep(1000);
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting for the child makes sure it is gone before the count is read and the folder
    // reopened; until then both the log and the lock could still be its own.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const long acked = acknowledged->load();
    ::munmap(acknowledged, sizeof(std::atomic<long>));

    LessonStore store(folder());
    ASSERT_TRUE(store.holdsLock()); // the lock died with the writer
    EXPECT_TRUE(store.unreadable().isEmpty());
    const std::vector<Chunk> chunks = store.loadChunks();
    // With 500 counted, for example, 500 or 501 sentences may load: the last may have been written
    // whole but not yet counted.
    ASSERT_GE(long(chunks.size()), acked);
    ASSERT_LE(long(chunks.size()), acked + 1);
    // The start seconds are the child's counter, so this shows that no line is missing or out of
    // order. Being distinct, they also keep sentences from folding together.
    for (std::size_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(chunks[i].startSec, double(i));
    // Every complete line decodes; at most a half line follows them.
    const QByteArray all = bytes("transcript.jsonl");
    // Leaves out the bytes after the last newline, so a half line does not reach the decoding
    // below.
    const QList<QByteArray> lines = LessonStore::completeLines(all);
    EXPECT_EQ(lines.size(), qsizetype(chunks.size()));
    for (const QByteArray& line : lines) EXPECT_TRUE(decodeLine<Chunk>(line).has_value());

    // The next append starts on a line of its own.
    stderrOf([&] { store.append(sentence(1e6, "after")); });
    // Whether a half line had to be fenced differs from run to run, so the message of the append
    // is captured and not compared.
    EXPECT_EQ(store.loadChunks().back().en, "after");
    EXPECT_EQ(store.loadChunks().size(), chunks.size() + 1);
}

TEST(FileHelpers, NoneFollowsALinkNorWaitsOnAFifo) {
    QTemporaryDir tmp;
    const QString outside = tmp.filePath("outside"), folder = tmp.filePath("lesson");
    ASSERT_TRUE(QDir().mkpath(outside + "/dir/deep"));
    ASSERT_TRUE(QDir().mkpath(folder));
    putFile(outside + "/file", "keep");
    putFile(outside + "/dir/deep/x", "keep too");
    const auto link = [&](const QString& target, const QString& name) {
        ASSERT_EQ(::symlink(target.toUtf8().constData(), (folder + '/' + name).toUtf8().constData()), 0);
    };
    // Three kinds of link: to a file that exists, to a name that does not, and to a folder.
    // Following the second while creating a file would make a new one outside, which is checked
    // further down.
    link(outside + "/file", "file.jsonl");
    link(outside + "/new", "new.jsonl");
    link(outside + "/dir", "dir");

    int err = 0;
    for (const char* name : {"file.jsonl", "new.jsonl"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fileio::openAppendOnly(folder + '/' + name, &err).isOpen());
        EXPECT_EQ(err, ELOOP);
        EXPECT_FALSE(fileio::openLockFile(folder + '/' + name, &err).isOpen());
        EXPECT_EQ(err, ELOOP);
        EXPECT_EQ(fileio::readAll(folder + '/' + name).error, ELOOP);
        try {
            fileio::atomicWrite(folder + '/' + name, "x");
            ADD_FAILURE() << "replaced a link";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), ELOOP);
        }
        // The refused write must leave the link itself in place, neither replaced by a file nor
        // removed.
        EXPECT_TRUE(QFileInfo(folder + '/' + name).isSymLink());
    }
    // Only a file the user or the installer named is read through a link.
    EXPECT_EQ(fileio::readAll(folder + "/file.jsonl", fileio::Links::follow).bytes, "keep");
    // Below the folder no link is followed on the way either, and ".." does not lead out.
    EXPECT_THROW(fileio::atomicWriteBelow(folder, u"dir/y.png", "x"), Error);
    // The error depends on where the link stands: as the last name it gives ELOOP, as a folder on
    // the way to "z" it gives ENOTDIR.
    EXPECT_EQ(fileio::makeFolderBelow(folder, u"dir"), ELOOP);
    EXPECT_EQ(fileio::makeFolderBelow(folder, u"dir/z"), ENOTDIR);
    // The file exists, so EINVAL shows that the path was refused for its form and not because the
    // lookup failed.
    EXPECT_FALSE(fileio::openBelow(folder, u"../outside/file", O_RDONLY, 0, &err).isOpen());
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(fileio::makeFolderBelow(folder, u"thumbs"), 0);
    fileio::atomicWriteBelow(folder, u"thumbs/0.png", "png");
    EXPECT_EQ(fileBytes(folder + "/thumbs/0.png"), "png");

    // A tree holding links: each link is removed, never walked; so is a link at the top.
    ASSERT_TRUE(QDir().mkpath(folder + "/tree/sub"));
    link(outside + "/dir", "tree/sub/out");
    link(outside + "/file", "tree/top");
    EXPECT_EQ(fileio::removeTree(folder + "/tree"), 0);
    EXPECT_EQ(fileio::removeTree(folder + "/dir"), 0);
    // Removing what is not there counts as success, so callers need not check first.
    EXPECT_EQ(fileio::removeTree(folder + "/gone"), 0);
    // lstat looks at the name itself, so a link left behind would still be found here even if its
    // target were gone.
    EXPECT_EQ(fileio::lstatError(folder + "/tree"), ENOENT);
    EXPECT_EQ(fileio::lstatError(folder + "/dir"), ENOENT);
    EXPECT_EQ(fileBytes(outside + "/file"), "keep");
    EXPECT_EQ(fileBytes(outside + "/dir/deep/x"), "keep too");
    // None of the refused calls created the target of the dangling link.
    EXPECT_EQ(fileio::lstatError(outside + "/new"), ENOENT);

    // A FIFO is neither read (it would wait for a writer) nor appended to (it would wait for a reader).
    ASSERT_EQ(::mkfifo((folder + "/fifo.jsonl").toUtf8().constData(), 0644), 0);
    EXPECT_EQ(fileio::readAll(folder + "/fifo.jsonl").error, EINVAL);
    EXPECT_FALSE(fileio::openAppendOnly(folder + "/fifo.jsonl", &err).isOpen());
    // ENXIO is what a non-blocking open for writing returns on a FIFO without a reader; a blocking
    // open would hang the test here.
    EXPECT_EQ(err, ENXIO);
    EXPECT_EQ(fileio::readAll(folder).error, EISDIR);
}
