// The library store: appending under the library lock, the half-line fence, reading, the history
// operations and the vocabulary book's store operations, within one process and across processes.
#include "library/library_store.h"
#include "library_child.h"
#include "library_test_util.h"
#include "records/codec.h"
#include "records/file_io.h"
#include "records/ids.h"
#include "read_accounting.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace pelmor;
using namespace libtest;

namespace {

const QString kLesson = QStringLiteral("2025-03-04 0910 Linear Algebra");

// An empty lemma stands for the word itself, so found("bank") has bank for both. There is no
// phonetic unless a test sets one.
WordLookupResult found(const QString& word, const QString& lemma = {}, const QString& source = "dictionary") {
    return {word, lemma.isEmpty() ? word : lemma, std::nullopt, QStringLiteral("释义"), source};
}

// Each call without an id makes a new sentence, even for the same text. Tests about duplicates
// therefore keep one Chunk and pass it twice.
Chunk sentence(const char* en, QUuid id = QUuid::createUuid()) {
    Chunk c;
    c.id = id;
    c.en = QString::fromUtf8(en);
    return c;
}

// Holds ".library.lock" of a root the way another process's append would.
class HeldLock {
public:
    // The root is created first, as the lock file cannot be opened in a directory that is not
    // there. The lock is held from here until release() or the end of the object.
    explicit HeldLock(const QString& root) {
        QDir().mkpath(root);
        int err = 0;
        handle_ = fileio::openLockFile(root + QStringLiteral("/.library.lock"), &err);
        EXPECT_EQ(fileio::lockExclusive(handle_.fd(), false), 0);
    }
    // Gives up the handle and the lock with it, which is what lets waiting children go on.
    void release() { handle_.reset(); }

private:
    fileio::FileHandle handle_;
};

// Keeps only the permission bits, so the result can be compared with a plain octal mode.
mode_t fileMode(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(fileio::nativePath(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 0777;
}

// The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
// of 022 the result is 0644, with 077 it is 0600, so the test holds under whatever umask it is run
// with.
mode_t expectedMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0644 & ~mask;
}

} // namespace

using LibraryStoreTest = LibraryRoot;

TEST_F(LibraryStoreTest, AMissingRootReadsEmptyAndTheFirstAppendCreatesIt) {
    // Reading a root that does not exist is no error: the store is simply empty, and the first
    // append makes the directory, the lock file and the log.
    LibraryStore store(root());
    EXPECT_TRUE(store.state().folders.empty());
    EXPECT_TRUE(store.vocab().empty());
    EXPECT_TRUE(store.vocabularyWords().isEmpty());
    EXPECT_TRUE(store.historyLessons().isEmpty());

    QSignalSpy changed(&store, &LibraryStore::stateChanged);
    // The blanks and the line feed around the name are there to be trimmed; both the state and the
    // log line must hold plain Maths.
    const QUuid id = store.createHistoryFolder(QStringLiteral("  Maths \n"));
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(store.state().folders.size(), 1u);
    EXPECT_EQ(store.state().folders[0].id, id);
    EXPECT_EQ(store.state().folders[0].name, "Maths");
    EXPECT_EQ(fileMode(file(".library.lock")), expectedMode());
    EXPECT_EQ(fileMode(file("folders.jsonl")), expectedMode());
    EXPECT_EQ(bytes(".library.lock"), "");

    // Anchored at both ends, so the file must be exactly one record with its line feed. The
    // captured id has to be upper case and the same as the one returned to the caller.
    const QRegularExpression line(QStringLiteral(
        R"re(^\{"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","folderID":"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})","kind":"create","name":"Maths"\}\n$)re"));
    const auto match = line.match(QString::fromUtf8(bytes("folders.jsonl")));
    ASSERT_TRUE(match.hasMatch()) << bytes("folders.jsonl").toStdString();
    EXPECT_EQ(match.captured(1), uuidText(id));
}

TEST_F(LibraryStoreTest, ABlankFolderNameFailsAndWritesNothing) {
    LibraryStore store(root());
    for (const char* name : {"", "   ", " \n\t "}) {
        try {
            store.createHistoryFolder(QString::fromUtf8(name));
            ADD_FAILURE() << "no failure for \"" << name << "\"";
        } catch (const LibraryStore::HistoryFailure& e) {
            EXPECT_EQ(e.kind(), LibraryStore::HistoryFailure::Kind::emptyName);
            EXPECT_EQ(e.description(), "请输入文件夹名称。");
        }
    }
    // The name is checked before anything touches the disk, so even the root directory has not
    // been created.
    EXPECT_FALSE(QFileInfo::exists(root()));
    store.createHistoryFolder("Maths");
    store.createHistoryFolder("Maths");
    EXPECT_EQ(store.state().folders.size(), 2u) << "names need not be unique";
}

TEST_F(LibraryStoreTest, AHalfLineIsFencedOnceAndReported) {
    const QByteArray good = R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"create","name":"a"})";
    // The second record breaks off in the middle and has no line feed, as after a write that was
    // cut short.
    put("folders.jsonl", good + "\n" + R"({"at":"2025-03-04T09:1)");
    LibraryStore store(root());
    ASSERT_EQ(store.state().folders.size(), 1u) << "the half line is skipped on read";

    // The append first ends the half line with a line feed and then writes its own record. Without
    // that fence the new record would be glued to the broken one and lost with it.
    const std::string err = stderrOf([&] { store.createHistoryFolder("b"); });
    EXPECT_EQ(err, "[library] folders.jsonl 末尾有半行（上次未正常结束），已隔开\n");
    const QList<QByteArray> lines = bytes("folders.jsonl").split('\n');
    // Three line feeds split the file into four pieces, the last of them empty.
    ASSERT_EQ(lines.size(), 4) << "good line, fenced half line, new line, nothing after the last line feed";
    EXPECT_EQ(lines[1], R"({"at":"2025-03-04T09:1)");
    EXPECT_TRUE(lines[2].contains(R"("name":"b")"));
    EXPECT_EQ(store.state().folders.size(), 2u);

    EXPECT_EQ(stderrOf([&] { store.createHistoryFolder("c"); }), "") << "a log ending in a line feed needs no fence";
    // The good line, the fenced half line, b and c: the second append added its own line and
    // nothing else.
    EXPECT_EQ(lineCount(bytes("folders.jsonl")), 4);
}

TEST_F(LibraryStoreTest, ALastCompleteRecordWithoutItsLineFeedIsReadAndGetsItsLineFeed) {
    const QByteArray good = R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"create","name":"a"})";
    // The whole record is there and only its line feed is not. It counts as a folder when read,
    // yet an append still has to end the line first, or both records would share one line and
    // neither would decode.
    put("folders.jsonl", good);
    LibraryStore store(root());
    ASSERT_EQ(store.state().folders.size(), 1u);
    const std::string err = stderrOf([&] { store.createHistoryFolder("b"); });
    EXPECT_NE(err.find("[library] folders.jsonl 末尾有半行"), std::string::npos);
    EXPECT_TRUE(bytes("folders.jsonl").startsWith(QByteArray(good + "\n{")));
    EXPECT_EQ(store.state().folders.size(), 2u);
}

TEST_F(LibraryStoreTest, ALockFileThatCannotBeOpenedFailsWithItsNameAndChangesNothing) {
    QDir().mkpath(file(".library.lock")); // a directory cannot be opened for writing, not even by root
    // Constructing the store succeeds although the lock file cannot be opened; the failure comes
    // with the first append. By then no log has been touched, which the last two checks confirm.
    LibraryStore store(root());
    try {
        store.createHistoryFolder("a");
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "POSIX");
        EXPECT_EQ(e.code(), EISDIR);
        EXPECT_EQ(e.description(), QStringLiteral("打开 .library.lock 失败：") + fileio::errnoText(EISDIR));
    }
    EXPECT_TRUE(store.state().folders.empty());
    EXPECT_FALSE(QFileInfo::exists(file("folders.jsonl")));
}

TEST_F(LibraryStoreTest, ALogThatCannotBeOpenedFailsWithTheLogsName) {
    // Here the lock can be taken and only the log itself cannot be opened, so the error must name
    // vocab.jsonl and not the lock file.
    QDir().mkpath(file("vocab.jsonl"));
    LibraryStore store(root());
    try {
        store.addVocabulary(found("apple"), kLesson, sentence("An apple."));
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        EXPECT_EQ(e.description(), QStringLiteral("打开 vocab.jsonl 失败：") + fileio::errnoText(EISDIR));
    }
    EXPECT_TRUE(store.vocab().empty());
}

TEST_F(LibraryStoreTest, AnAppendWaitsForAnotherProcesssLockAndWritesAfterIt) {
    // Taken before the child starts, so the child cannot get its append in first.
    HeldLock held(root());
    auto child = startChild("create-folder", {root(), "from the child"});
    ASSERT_TRUE(child->waitForStarted());
    // A false result after 800 ms means that the child is still running, blocked on the lock.
    EXPECT_FALSE(child->waitForFinished(800)) << "the child's append must wait for the lock";

    // What the holder writes while it holds the lock comes first.
    put("folders.jsonl",
            R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"create","name":"held"})" "\n");
    held.release();
    ASSERT_TRUE(child->waitForFinished(10000));
    EXPECT_EQ(child->exitCode(), 0) << child->readAllStandardError().toStdString();

    LibraryStore store(root());
    // Folder order follows the order of the lines, so "held" coming first shows that the child
    // appended after the holder's write and did not overwrite it.
    ASSERT_EQ(store.state().folders.size(), 2u);
    EXPECT_EQ(store.state().folders[0].name, "held");
    EXPECT_EQ(store.state().folders[1].name, "from the child");
}

TEST_F(LibraryStoreTest, FolderChangesReachOtherStoresAtTheirNextReload) {
    LibraryStore one(root());
    LibraryStore two(root());
    one.createHistoryFolder("a");
    // Folder changes are not announced between stores: the second one keeps its old state until it
    // reloads. Vocabulary changes behave differently, as a later test shows.
    EXPECT_TRUE(two.state().folders.empty());
    two.reload();
    EXPECT_EQ(two.state().folders.size(), 1u);
}

// ---- history operations

TEST_F(LibraryStoreTest, HistoryLessonsAreTheRootsPlainFoldersNewestFirst) {
    lesson("2025-03-04 0910 Linear Algebra");
    lesson("2025-03-04 1400 Calculus");
    lesson("2025-02-01 0800 Old");
    lesson(".hidden");
    put("notes.txt", "x");
    put("folders.jsonl", "");
    // The link bears the newest date of all, so it would head the list if links were followed. The
    // hidden directory and the two plain files must be left out as well.
    QFile::link(file("2025-02-01 0800 Old"), file("2025-05-01 0800 Link"));
    LibraryStore store(root());
    QStringList names;
    for (const QString& path : store.historyLessons()) names.append(QFileInfo(path).fileName());
    EXPECT_EQ(names, (QStringList{"2025-03-04 1400 Calculus", "2025-03-04 0910 Linear Algebra", "2025-02-01 0800 Old"}));
    EXPECT_EQ(store.historyLessons().first(), file("2025-03-04 1400 Calculus"));
}

TEST_F(LibraryStoreTest, RenamingChecksTheNameFirstAndTheFolderAfterAReload) {
    LibraryStore mine(root());
    LibraryStore other(root());
    const QUuid id = mine.createHistoryFolder("a");
    // Trimmed like the name of a new folder, so the state shows b without blanks.
    mine.renameHistoryFolder(id, " b ");
    EXPECT_EQ(mine.state().folders[0].name, "b");
    mine.renameHistoryFolder(id, "b");
    EXPECT_EQ(lineCount(bytes("folders.jsonl")), 3) << "an unchanged name is still recorded";

    other.reload();
    // The removal is written through the other store, and the first one still believes that the
    // folder exists. Only a reload inside the rename can reveal that it is gone.
    other.append(FolderOp{FolderOp::Kind::remove, id, std::nullopt, std::nullopt, QDateTime::currentDateTimeUtc()});
    const int before = lineCount(bytes("folders.jsonl"));
    struct Case {
        const char* name;
        LibraryStore::HistoryFailure::Kind kind;
        const char* text;
    };
    // The folder is already gone in both cases. The blank name is nevertheless reported as a blank
    // name, which shows that the name is checked first; "c" passes that check and then meets the
    // deleted folder.
    for (const Case& c : {Case{"  ", LibraryStore::HistoryFailure::Kind::emptyName, "请输入文件夹名称。"},
                          Case{"c", LibraryStore::HistoryFailure::Kind::folderGone, "这个文件夹已被删除，请刷新后重试。"}}) {
        try {
            mine.renameHistoryFolder(id, c.name);
            ADD_FAILURE() << c.name;
        } catch (const LibraryStore::HistoryFailure& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.description(), QString::fromUtf8(c.text));
        }
    }
    EXPECT_EQ(lineCount(bytes("folders.jsonl")), before);
    EXPECT_TRUE(mine.state().folders.empty()) << "the reload before the test shows the deletion";
}

TEST_F(LibraryStoreTest, FilingALessonRecordsAssignOrUnassign) {
    lesson(kLesson);
    LibraryStore store(root());
    const QUuid a = store.createHistoryFolder("a");
    store.assignHistoryLesson(kLesson, a);
    // Filing the lesson again where it already is still writes a record, which makes four lines in
    // all: create, assign, assign, unassign.
    store.assignHistoryLesson(kLesson, a);
    EXPECT_EQ(store.state().assignment.value(kLesson), a);
    store.assignHistoryLesson(kLesson, std::nullopt);
    EXPECT_FALSE(store.state().assignment.contains(kLesson));

    const QList<QByteArray> lines = bytes("folders.jsonl").trimmed().split('\n');
    ASSERT_EQ(lines.size(), 4) << "filing into the folder it is already in writes another line";
    EXPECT_TRUE(lines[2].contains(R"("kind":"assign","lesson":"2025-03-04 0910 Linear Algebra")"));
    // The pattern leaves no room for a folderID key, since unfiling a lesson names no folder.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\{"at":"[^"]+","kind":"unassign","lesson":"2025-03-04 0910 Linear Algebra"\}$)"))
                    .match(QString::fromUtf8(lines[3])).hasMatch()) << lines[3].toStdString();
}

TEST_F(LibraryStoreTest, FilingFailsForAGoneLessonBeforeAGoneFolder) {
    lesson(kLesson);
    LibraryStore store(root());
    const QUuid a = store.createHistoryFolder("a");
    const int before = lineCount(bytes("folders.jsonl"));
    // Returns the failure's text, or an empty string when nothing was thrown, so an unexpected
    // success fails the comparison.
    auto failure = [&](const QString& lesson, std::optional<QUuid> folder) -> QString {
        try {
            store.assignHistoryLesson(lesson, folder);
        } catch (const LibraryStore::HistoryFailure& e) {
            return e.description();
        }
        return {};
    };
    EXPECT_EQ(failure("2025-01-01 0000 Gone", a), "这节课已被移动或删除，请刷新后重试。");
    // Unfiling needs the lesson to exist just as filing does, even though no folder is involved.
    EXPECT_EQ(failure("2025-01-01 0000 Gone", std::nullopt), "这节课已被移动或删除，请刷新后重试。");
    EXPECT_EQ(failure(kLesson, QUuid::createUuid()), "这个文件夹已被删除，请刷新后重试。");
    EXPECT_EQ(lineCount(bytes("folders.jsonl")), before);
}

// ---- vocabulary

TEST_F(LibraryStoreTest, AddingTheSameWordForTheSameSentenceWritesOneLine) {
    LibraryStore store(root());
    const Chunk s1 = sentence("The bank was closed.");
    const VocabEntry first = store.addVocabulary(found("bank"), kLesson, s1);
    // The same word with the same chunk id gives back the existing entry, with its id and date,
    // and writes nothing.
    EXPECT_EQ(store.addVocabulary(found("bank"), kLesson, s1), first);
    EXPECT_EQ(lineCount(bytes("vocab.jsonl")), 1);
    EXPECT_EQ(first.sentence, "The bank was closed.");
    EXPECT_EQ(first.lesson, kLesson);
    EXPECT_EQ(first.chunkID, s1.id);
    EXPECT_FALSE(first.deleted);

    const VocabEntry other = store.addVocabulary(found("bank"), kLesson, sentence("Another bank."));
    EXPECT_NE(other.id, first.id) << "the same word from another sentence is a new entry";
    EXPECT_EQ(store.vocab().size(), 2u);
}

TEST_F(LibraryStoreTest, AddingStoresTheResultWithoutItsPhoneticAndCutsTheDefinition) {
    LibraryStore store(root());
    WordLookupResult result = found("Banks", "bank", "translation");
    result.phonetic = QStringLiteral("baŋk");
    // 400 characters of one UTF-16 unit each, so the stored size of 300 shows where the definition
    // is cut.
    result.definition = QString(400, QChar(0x94F6));
    const VocabEntry e = store.addVocabulary(result, kLesson, sentence("Banks."));
    EXPECT_EQ(e.word, "Banks");
    EXPECT_EQ(e.lemma, "bank");
    EXPECT_EQ(e.source, "translation");
    EXPECT_EQ(e.definition.size(), 300);
    // Looks at the raw bytes of the log, so the phonetic would be found under any key.
    EXPECT_FALSE(bytes("vocab.jsonl").contains("baŋk"));
    EXPECT_EQ(store.vocab(), std::vector<VocabEntry>{e});
}

TEST_F(LibraryStoreTest, AddingWithoutALessonFailsAndWritesNothing) {
    LibraryStore store(root());
    try {
        store.addVocabulary(found("bank"), QString(), sentence("x"));
        ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "VocabBook");
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.description(), "请先打开课程。");
    }
    // Like a blank folder name, an empty lesson is refused before the root is created.
    EXPECT_FALSE(QFileInfo::exists(root()));
}

TEST_F(LibraryStoreTest, RemovingAppendsTheEntryAsDeletedOnce) {
    LibraryStore store(root());
    LibraryStore other(root());
    const Chunk s = sentence("x");
    const VocabEntry e = store.addVocabulary(found("apple"), kLesson, s);
    // This store was made before the word was added and has not been reloaded; it knows the entry
    // from the announcement alone.
    other.removeVocabulary(e);
    EXPECT_TRUE(store.vocab().empty()) << "every store on the root re-reads at once";
    const QList<QByteArray> lines = bytes("vocab.jsonl").trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    // A removal repeats the whole entry with only the flag changed, and keeps its id and date.
    // Resolving the log by id depends on that.
    EXPECT_EQ(lines[1], QByteArray(lines[0]).replace(R"("deleted":false)", R"("deleted":true)"));

    store.removeVocabulary(e);
    EXPECT_EQ(lineCount(bytes("vocab.jsonl")), 2) << "an entry removed elsewhere is left alone";

    // Adding the word again does not revive the removed entry: it gets a new id, and the old one
    // stays deleted in the log.
    const VocabEntry again = store.addVocabulary(found("apple"), kLesson, s);
    EXPECT_NE(again.id, e.id);
    EXPECT_EQ(store.vocab(), std::vector<VocabEntry>{again});
}

TEST_F(LibraryStoreTest, AVocabularyAppendReachesEveryStoreOnTheSameRootAtOnce) {
    LibraryStore one(root());
    // The same directory spelled differently. Roots have to be compared in a normalised form, or
    // this store would miss the announcement.
    LibraryStore two(root() + "/./");
    QTemporaryDir elsewhere;
    LibraryStore three(elsewhere.path());
    QSignalSpy twoChanged(&two, &LibraryStore::vocabChanged);

    one.addVocabulary(found("Don\u2019t", "do"), kLesson, sentence("Don’t."));
    EXPECT_EQ(twoChanged.count(), 1);
    // Both the word and its lemma go into the set, normalised: the curly apostrophe becomes a
    // straight one and the capital is lowered.
    EXPECT_EQ(two.vocabularyWords(), (QSet<QString>{"don't", "do"}));
    EXPECT_TRUE(three.vocab().empty());

    // A notification naming another root changes nothing.
    put("vocab.jsonl", "");
    Q_EMIT VocabularyNotifier::instance().vocabularyChanged(elsewhere.path());
    EXPECT_EQ(two.vocab().size(), 1u);
    Q_EMIT VocabularyNotifier::instance().vocabularyChanged(root());
    EXPECT_TRUE(two.vocab().empty());
    EXPECT_TRUE(two.vocabularyWords().isEmpty());
    EXPECT_EQ(VocabularyNotifier::instance().objectName(), "PelmorVocabularyChanged");
}

TEST(VocabularyWords, NormaliseCaseQuotesAndPunctuation) {
    // Punctuation is stripped at the ends only, so the hyphen and the apostrophe inside a word
    // stay. A word of nothing but punctuation becomes empty, and lowering the case works beyond
    // ASCII.
    const std::vector<std::pair<QString, QString>> cases = {
        {"Don\u2019t", "don't"}, {"(hello),", "hello"}, {"  Apple\n", "apple"}, {"...", ""}, {"well-known", "well-known"},
        {"«Été»", "été"},
    };
    for (const auto& [word, normal] : cases) EXPECT_EQ(LibraryStore::normalizedWord(word), normal) << word.toStdString();
}

TEST_F(LibraryStoreTest, TwoProcessesAddingTheSameWordAtOnceWriteOneLine) {
    // Both children use one chunk id; with different ids these would be two sentences and two
    // entries would be right.
    const QString chunk = uuidText(QUuid::createUuid());
    HeldLock held(root());
    // Both children read the vocabulary while the lock is held, find no entry and wait for the lock.
    auto a = startChild("add-vocab", {root(), "bank", kLesson, chunk});
    auto b = startChild("add-vocab", {root(), "bank", kLesson, chunk});
    ASSERT_TRUE(a->waitForStarted());
    ASSERT_TRUE(b->waitForStarted());
    // Time for both children to read the empty vocabulary and reach the lock. Whichever gets the
    // lock second has to look again while holding it, otherwise it would add the word a second
    // time.
    QThread::msleep(1500);
    held.release();
    ASSERT_TRUE(a->waitForFinished(10000));
    ASSERT_TRUE(b->waitForFinished(10000));
    EXPECT_EQ(a->exitCode(), 0) << a->readAllStandardError().toStdString();
    EXPECT_EQ(b->exitCode(), 0) << b->readAllStandardError().toStdString();
    EXPECT_EQ(lineCount(bytes("vocab.jsonl")), 1);
    EXPECT_EQ(a->readAllStandardOutput(), b->readAllStandardOutput()) << "both get the one entry";
}

// A log of gigabytes at the root (a sparse file costs no disk) is refused by its size: nothing is read,
// the other log still is, and nothing is added to the refused log.
TEST_F(LibraryStoreTest, ALogOfGigabytesIsNotReadAndSaysWhy) {
    const QByteArray folder = R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"create","name":"a"})";
    for (const QString huge : {"vocab.jsonl", "folders.jsonl"}) {
        SCOPED_TRACE(huge.toStdString());
        // Starts each round from an empty root, so that nothing from the round before is read.
        QDir(root()).removeRecursively();
        QDir().mkpath(root());
        // When the vocabulary is the huge log, a folder log of one record shows that the other log
        // is still read.
        if (huge == "vocab.jsonl") put("folders.jsonl", folder + "\n");
        // 3 << 30 is 3221225472 bytes, which the message shows as 3.0 GB.
        const qint64 size = qint64(3) << 30;
        QFile sparse(file(huge));
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sparse.resize(size));
        sparse.close();

        auto child = startChild("read-bounded", {root()});
        ASSERT_TRUE(child->waitForStarted());
        if (!child->waitForFinished(60000)) { // the watchdog: a log read whole takes minutes, if it fits at all
            child->kill();
            child->waitForFinished();
            FAIL() << "still reading after 60 s";
        }
        // A child killed by a signal, for instance after an allocation failed under its address
        // space limit, shows up here as a crash exit.
        ASSERT_EQ(child->exitStatus(), QProcess::NormalExit) << child->readAllStandardError().toStdString();
        EXPECT_EQ(child->exitCode(), 0) << child->readAllStandardError().toStdString();
        const QString out = QString::fromUtf8(child->readAllStandardOutput());
        const QString reason = huge + QStringLiteral("（3.0 GB，远超课程库会写的大小，没有读入）");
        EXPECT_TRUE(out.contains(QStringLiteral("problem ") + reason + "\n")) << out.toStdString();
        EXPECT_TRUE(out.startsWith(huge == "vocab.jsonl" ? "folders 1\nvocab 0\n" : "folders 0\nvocab 0\n")) << out.toStdString();
        const QString refused = QStringLiteral("refused 读不出 ") + reason + QStringLiteral("，没有写入\n");
        // The child makes the folder first and adds the word second, so a huge vocabulary gives
        // "written" and then the refusal, and a huge folder log the reverse.
        EXPECT_TRUE(out.endsWith(huge == "vocab.jsonl" ? QString("written\n" + refused) : QString(refused + "written\n"))) << out.toStdString();
        EXPECT_EQ(QFileInfo(file(huge)).size(), size) << "the refused log is left as it was";
        EXPECT_TRUE(QFile::remove(file(huge)));
    }
}

// A window's store reads the vocabulary on a thread of its own; later re-reads take in only what was
// appended, and a log replaced by a shorter one is read again whole.
TEST_F(LibraryStoreTest, AWindowsStoreReadsTheVocabularyInTheBackgroundThenOnlyWhatIsAppended) {
    LibraryStore writer(root());
    const VocabEntry first = writer.addVocabulary(found("apple"), kLesson, sentence("An apple."));
    const VocabEntry second = writer.addVocabulary(found("bank"), kLesson, sentence("A bank."));

    LibraryStore window(root(), LibraryStore::FirstRead::background);
    QSignalSpy changed(&window, &LibraryStore::vocabChanged);
    // wait() runs the event loop while the read goes on in its own thread. If no signal was seen
    // within the time, the loaded flag decides.
    ASSERT_TRUE(changed.wait(10000) || window.vocabularyLoaded());
    EXPECT_TRUE(window.vocabularyLoaded());
    EXPECT_EQ(window.vocab(), (std::vector<VocabEntry>{first, second}));

    // Another process appends a removal and a new word; the window's next reload takes both in.
    VocabEntry removed = first;
    removed.deleted = true;
    // Written straight to the file and not through a store, so nothing is announced and only the
    // reload can take it in.
    QFile log(file("vocab.jsonl"));
    ASSERT_TRUE(log.open(QIODevice::Append));
    VocabEntry third = second;
    third.id = QUuid::createUuid();
    third.word = "cedar";
    // The last record has no end yet. It must be neither decoded nor counted as read, so that a
    // later reload can take the line from its beginning.
    log.write(encodeLogLine(removed) + "\n" + encodeLogLine(third) + "\n" + R"({"id":"half)");
    log.close();
    window.reload();
    EXPECT_EQ(window.vocab(), (std::vector<VocabEntry>{second, third})) << "a half line waits for its end";
    // The result of reading on from the old position must equal decoding and resolving the whole
    // file.
    EXPECT_EQ(window.vocab(), VocabEntry::resolve(decodeLines<VocabEntry>(bytes("vocab.jsonl"))));

    // Replaced by a shorter log: read whole again.
    put("vocab.jsonl", encodeLogLine(first) + "\n");
    window.reload();
    EXPECT_EQ(window.vocab(), std::vector<VocabEntry>{first});
}

// Lines appended after the first read are taken in one by one: the live entries, both orders of the
// book and the words must end as a whole read of the log would make them, and a line that changes
// nothing must not announce a change.
TEST_F(LibraryStoreTest, AppendedLinesLeaveTheEntriesOrdersAndWordsOfAWholeRead) {
    const QDateTime at(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC);
    // The ids are fixed because the entry id decides between equal times; the time is given in
    // minutes after the base time.
    const auto make = [&](const char* id, const char* word, const char* lemma, const char* lesson, int minute) {
        VocabEntry e;
        e.id = *parseUuid(QString::fromLatin1(id));
        e.word = QString::fromUtf8(word);
        e.lemma = QString::fromUtf8(lemma);
        e.lesson = QString::fromUtf8(lesson);
        e.chunkID = QUuid::createUuid();
        e.addedAt = at.addSecs(60 * minute);
        return e;
    };
    const VocabEntry a = make("A0000000-0000-4000-8000-000000000000", "Banks", "bank", "2026-03-04 B", 5);
    const VocabEntry b = make("B0000000-0000-4000-8000-000000000000", "bank", "bank", "2026-03-04 A", 5);
    // This lesson and the next one sort differently by UTF-16 unit and by code point. U+1F600 is
    // stored as D83D DE00, which is below FF21 as units but above it as a code point, so mixing
    // the two comparisons would break the order.
    const VocabEntry c = make("C0000000-0000-4000-8000-000000000000", "cedar", "cedar", "\U0001F600 late", 1);
    const VocabEntry d = make("D0000000-0000-4000-8000-000000000000", "delta", "delta", "\uFF21 early", 9);
    const VocabEntry e0 = make("0E000000-0000-4000-8000-000000000000", "echo", "echo", "2026-03-04 A", 5);
    // Takes its argument by value, so the original entry stays live and can be appended again
    // later.
    const auto removed = [](VocabEntry e) { return e.deleted = true, e; };
    VocabEntry moved = a;
    moved.lesson = "2026-03-04 A";
    // One minute before the base time, which makes this the oldest entry: changing it has to move
    // it in both orders, not just replace its text.
    moved.addedAt = at.addSecs(-60);
    moved.definition = "变了";

    // The log starts with one live and one deleted entry. The deleted one shows nothing but still
    // owns the second place, which it gets back when a later line revives it.
    put("vocab.jsonl", encodeLogLine(a) + "\n" + encodeLogLine(removed(d)) + "\n");
    LibraryStore store(root(), LibraryStore::FirstRead::background);
    QSignalSpy changed(&store, &LibraryStore::vocabChanged);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.vocabularyLoaded(); }, 10000));

    // The steps build on each other, as each appends to the log that the one before left. After
    // the first, a, b, c and e0 are live; removing b and then reviving d gives a, d, c, e0. The
    // last step appends e0 before a, yet a is listed first, because places come from each id's
    // first line.
    const struct {
        const char* what;
        std::vector<VocabEntry> lines;
        bool changes;
    } steps[] = {
        {"new words, one at the same time as another (by id), lessons above the BMP", {b, c, e0}, true},
        {"the same line again", {c}, false},
        {"a removal in the middle", {removed(b)}, true},
        {"a removed word back, at the place of its first line", {d}, true},
        {"a new time, lesson and text for the oldest line", {moved}, true},
        {"the removed word back and gone again", {b, removed(b)}, true},
        {"everything removed", {removed(a), removed(c), removed(d), removed(e0)}, true},
        {"back again", {e0, a}, true},
    };
    for (const auto& step : steps) {
        // Forgets earlier signals, so that the count below belongs to this step alone.
        changed.clear();
        QFile log(file("vocab.jsonl"));
        ASSERT_TRUE(log.open(QIODevice::Append));
        for (const VocabEntry& line : step.lines) log.write(encodeLogLine(line) + "\n");
        log.close();
        store.reload();

        // A fresh store that reads the same log whole is the yardstick for the one that took the
        // lines in piece by piece.
        const LibraryStore whole(root());
        EXPECT_EQ(store.vocab(), whole.vocab()) << step.what;
        EXPECT_EQ(store.vocab(), VocabEntry::resolve(decodeLines<VocabEntry>(bytes("vocab.jsonl")))) << step.what;
        EXPECT_TRUE(store.vocabOrdering() == whole.vocabOrdering()) << step.what;
        EXPECT_EQ(store.vocabularyWords(), whole.vocabularyWords()) << step.what;
        for (const VocabOrder order : {VocabOrder::addedAt, VocabOrder::lesson}) {
            std::vector<VocabEntry> shown;
            // The ordering holds positions in the entry list, so positions gone stale after an
            // insertion or removal would pick the wrong entries here.
            for (const int i : store.vocabOrdering().order(order)) shown.push_back(store.vocab()[std::size_t(i)]);
            std::vector<VocabEntry> expected;
            for (const VocabGroup& g : vocabSections(store.vocab(), order))
                expected.insert(expected.end(), g.entries.begin(), g.entries.end());
            EXPECT_EQ(shown, expected) << step.what;
        }
        // One reload announces at most once, however many lines it took in, and not at all for a
        // line equal to what is already held.
        EXPECT_EQ(changed.count(), step.changes ? 1 : 0) << step.what;
    }
}

namespace {

// Every entry gets its own id and chunk id, so no two of them are folded together when the log is
// resolved.
VocabEntry entry(const QString& word, const QString& definition = QStringLiteral("释义")) {
    VocabEntry e;
    e.id = QUuid::createUuid();
    e.word = word;
    e.lemma = word;
    e.definition = definition;
    e.lesson = kLesson;
    e.chunkID = QUuid::createUuid();
    e.sentence = QStringLiteral("A sentence with the word.");
    e.addedAt = QDateTime(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC);
    return e;
}

FolderOp created(const QString& name, QUuid id = QUuid::createUuid()) {
    return FolderOp{FolderOp::Kind::create, id, name, std::nullopt, QDateTime(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC)};
}

} // namespace

// Library logs this program did not write: read in pieces with the lesson logs' bounds on one record and
// a size bound of their own. What is past a bound is left out and the rest is read; the store says why;
// a log too large to read (or that one more line would make so) takes no line. Both logs, both the
// store of a window (read on a thread of its own) and one that reads at once.
TEST_F(LibraryStoreTest, HostileLogsSayWhatWasNotReadAndKeepTheirOtherLines) {
    // One character past the bound on a text, the shortest text that must be refused.
    const QString longText(record_bounds::text + 1, QLatin1Char('x'));
    const QByteArray oversizedLine = QByteArray(5 << 20, 'y'); // past record_bounds::logLine, never parsed
    QByteArray random(1 << 20, Qt::Uninitialized);
    // The fixed seed gives the same bytes in each run. The array is filled as 32-bit words, so the
    // 1048576 bytes take 262144 of them.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    // Works out how many unreadable lines the store should report: blank lines do not count, and
    // neither does an unfinished last one. For the bytes "a", line feed, line feed, "b" the two
    // non-blank pieces less the unfinished one give 1.
    const qint64 randomLines = [&] {
        qint64 n = 0;
        for (const QByteArray& line : random.split('\n'))
            if (!line.trimmed().isEmpty()) ++n;
        return n - (random.endsWith('\n') ? 0 : 1); // what follows the last line feed is no line yet
    }();
    const QString outside = tmp.filePath("outside.jsonl");
    // The link's target holds a valid entry, so following the link would show up as one record
    // instead of none.
    pelmor::testing::putFile(outside, encodeLogLine(entry("elsewhere")) + "\n");

    // A refused append is turned down by the store with its own message; a failing one gets as far
    // as opening the log and reports the system's error.
    enum class Append { works, refused, fails };
    struct Case {
        const char* what;
        QString log;
        std::function<void(const QString& path)> write;
        std::size_t records; // entries (vocabulary) or folders read
        QString problem;     // empty: none
        Append append;
        QString appendError; // for refused and failing appends
    };
    const auto lines = [](std::vector<QByteArray> list) {
        // Captures the list by copy, as the writer is called long after this function has
        // returned.
        return [list](const QString& path) {
            QByteArray bytes;
            for (const QByteArray& l : list) bytes += l + '\n';
            pelmor::testing::putFile(path, bytes);
        };
    };
    // Sets a file's length without writing any data, so a log of 64 MB costs next to nothing.
    // GoogleTest's ASSERT macros need a function returning void, which the inner lambda is.
    const auto sparse = [](qint64 size) {
        return [size](const QString& path) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_TRUE(f.resize(size));
        };
    };
    const auto junk = [](int n) {
        return [n](const QString& path) {
            QByteArray bytes;
            for (int i = 0; i < n; ++i) bytes += "not a record " + QByteArray::number(i) + '\n';
            pelmor::testing::putFile(path, bytes);
        };
    };
    const auto link = [&](const QString& path) {
        ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path).constData()), 0);
    };
    // Opening a FIFO for reading normally blocks until a writer comes, so a store that did not
    // look at the file type first could hang here.
    const auto fifo = [](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0); };
    const QString overBound = QStringLiteral("（64.0 MB，远超课程库会写的大小，没有读入）");
    // For a log 16 bytes short of the limit: it may still be read, but no record fits into what is
    // left, and a line written anyway would make the log unreadable.
    const QString atBound = QStringLiteral(" 已有 64.0 MB，再写就大得读不进来了，没有写入");
    std::vector<QByteArray> manyFolders;
    // One hundred more than the store keeps. The surplus is reported and a further folder is
    // refused, although the file is small enough to be written to.
    for (int i = 0; i < FolderReplay::maxFolders + 100; ++i) manyFolders.push_back(encodeLogLine(created(QString::number(i))));

    const std::vector<Case> cases = {
        {"vocabulary records past the bounds", "vocab.jsonl",
         lines({encodeLogLine(entry("apple")), encodeLogLine(entry("bank", longText)), encodeLogLine(entry(longText)),
                oversizedLine, encodeLogLine(entry("cedar"))}),
         2, "vocab.jsonl（有 3 条记录大得异常，没有读入）", Append::works, {}},
        {"folder records past the bounds", "folders.jsonl",
         lines({encodeLogLine(created("a")), encodeLogLine(created(longText)), oversizedLine}), 1,
         "folders.jsonl（有 2 条记录大得异常，没有读入）", Append::works, {}},
        {"more folders than the panel shows", "folders.jsonl", lines(manyFolders), std::size_t(FolderReplay::maxFolders),
         "folders.jsonl（文件夹多于 500 个，多出的没有读入）", Append::refused, "已有 500 个文件夹，不能再新建；请先删除一些。"},
        {"vocabulary junk lines", "vocab.jsonl", junk(1000), 0, "vocab.jsonl（1000 行都解不开）", Append::works, {}},
        {"folder junk lines", "folders.jsonl", junk(1000), 0, "folders.jsonl（1000 行都解不开）", Append::works, {}},
        {"vocabulary of random bytes", "vocab.jsonl", [&](const QString& p) { pelmor::testing::putFile(p, random); }, 0,
         QStringLiteral("vocab.jsonl（%1 行都解不开）").arg(randomLines), Append::works, {}},
        {"vocabulary past the library's bound", "vocab.jsonl", sparse(LibraryStore::logLimit + 1), 0,
         "vocab.jsonl" + overBound, Append::refused, "读不出 vocab.jsonl" + overBound + "，没有写入"},
        {"folders past the library's bound", "folders.jsonl", sparse(LibraryStore::logLimit + 1), 0,
         "folders.jsonl" + overBound, Append::refused, "读不出 folders.jsonl" + overBound + "，没有写入"},
        {"vocabulary one line short of the bound", "vocab.jsonl", sparse(LibraryStore::logLimit - 16), 0, {},
         Append::refused, "vocab.jsonl" + atBound},
        {"a vocabulary that is a symbolic link", "vocab.jsonl", link, 0, "vocab.jsonl（是符号链接，不跟随）", Append::fails,
         "打开 vocab.jsonl 失败：" + fileio::errnoText(ELOOP)},
        {"a folder log that is a FIFO", "folders.jsonl", fifo, 0, "folders.jsonl（不是普通文件，不读也不写）", Append::fails,
         "打开 folders.jsonl 失败：" + fileio::errnoText(ENXIO)}, // no reader at the other end
    };
    for (const Case& c : cases) {
        for (const LibraryStore::FirstRead firstRead : {LibraryStore::FirstRead::now, LibraryStore::FirstRead::background}) {
            SCOPED_TRACE(std::string(c.what) + (firstRead == LibraryStore::FirstRead::now ? ", read at once" : ", read by a window"));
            QDir(root()).removeRecursively();
            QDir().mkpath(root());
            const QString path = file(c.log);
            c.write(path);
            // Only a regular file under 8 MiB is read here. Reading the FIFO would block, and
            // loading the sparse logs would be wasted work, as no append to them is expected to
            // succeed.
            const QByteArray before = QFileInfo(path).isFile() && QFileInfo(path).size() < (8 << 20) ? bytes(c.log) : QByteArray();
            const qint64 sizeBefore = QFileInfo(path).size();

            LibraryStore store(root(), firstRead);
            // Waits for both logs whichever one the case is about; a store that reads at once
            // should pass straight through.
            ASSERT_TRUE(QTest::qWaitFor([&] { return store.vocabularyLoaded() && store.foldersLoaded(); }, 20000));
            const bool vocab = c.log == "vocab.jsonl";
            EXPECT_EQ(vocab ? store.vocab().size() : store.state().folders.size(), c.records);
            EXPECT_EQ(vocab ? store.vocabularyProblem() : store.foldersProblem(),
                      c.problem.isEmpty() ? std::nullopt : std::optional<QString>(c.problem));
            EXPECT_EQ(store.logProblems(), c.problem.isEmpty() ? QStringList() : QStringList{c.problem});
            // Only a folder log past the size limit makes the folders unwritable. Having too many
            // folders or being a FIFO leaves the flag set, and the attempt itself is what fails.
            EXPECT_EQ(store.foldersWritable(), !(c.log == "folders.jsonl" && c.problem.contains("64.0 MB")));

            // Stays empty when the append succeeds, so success and the exact failure text are
            // checked through one value.
            std::optional<QString> error;
            try {
                if (vocab) store.addVocabulary(found("added"), kLesson, sentence("Added."));
                else store.createHistoryFolder("added");
            } catch (const Error& e) {
                error = e.description();
            }
            if (c.append == Append::works) {
                EXPECT_EQ(error, std::nullopt);
                // The file's bad lines must not get in the way of the new one, which is read back
                // on top of the records that were accepted.
                EXPECT_EQ(vocab ? store.vocab().size() : store.state().folders.size(), c.records + 1) << "the new line is read";
                // Unreadable and oversized lines are skipped in memory only; the append must not
                // clean them out of the file.
                EXPECT_TRUE(bytes(c.log).startsWith(before)) << "what was there stays";
            } else {
                EXPECT_EQ(error, std::optional<QString>(c.appendError));
                EXPECT_EQ(QFileInfo(path).size(), sizeBefore) << "nothing is added";
            }
        }
    }
}

// A window's store reads both logs on a thread of its own. On the main thread it takes in only what was
// appended: opening the store, a reload, a word added and a folder made read the lines appended, never
// a log whole; a word added while the vocabulary is read whole again is refused, not read for.
TEST_F(LibraryStoreTest, AWindowsStoreReadsNeitherLogWholeOnTheMainThread) {
    // The counter covers the calling thread alone, so reads on the store's own thread do not show.
    // A negative value means that there is nothing to measure with.
    ASSERT_GE(testsupport::bytesReadHere(), 0) << "the kernel keeps no per-thread I/O accounting";
    QByteArray vocab;
    for (int i = 0; i < 10000; ++i) vocab += encodeLogLine(entry(QStringLiteral("word%1").arg(i))) + '\n';
    QByteArray folders;
    std::vector<QUuid> ids;
    for (int i = 0; i < 200; ++i) {
        ids.push_back(QUuid::createUuid());
        folders += encodeLogLine(created(QStringLiteral("folder %1").arg(i), ids.back())) + '\n';
    }
    // Spreads 5000 lessons over 200 folders, 25 in each, so that the folder log too is much longer
    // than what a few lines take.
    for (int i = 0; i < 5000; ++i)
        folders += encodeLogLine(FolderOp{FolderOp::Kind::assign, ids[std::size_t(i % 200)], std::nullopt,
                                          QStringLiteral("2025-03-04 0910 Lesson %1").arg(i), QDateTime::currentDateTimeUtc()}) +
                   '\n';
    put("vocab.jsonl", vocab);
    put("folders.jsonl", folders);
    // The lesson's directory has to exist, because filing a lesson that is not there is refused.
    lesson(kLesson);
    // At least 2 MiB and 512 KiB against an allowance of 16 KiB: reading either log whole, even
    // once, would go far past the limit.
    ASSERT_GT(vocab.size(), 2 << 20);
    ASSERT_GT(folders.size(), 512 << 10);
    constexpr qint64 aFewLines = 16 << 10; // what one append and a look at the logs read, with room to spare

    qint64 mark = testsupport::bytesReadHere();
    // Returns what was read since the last call and moves the mark, so each check covers only the
    // step before it.
    const auto since = [&] {
        const qint64 now = testsupport::bytesReadHere(), d = now - mark;
        mark = now;
        return d;
    };

    LibraryStore window(root(), LibraryStore::FirstRead::background);
    EXPECT_LT(since(), aFewLines) << "opening the store";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.vocabularyLoaded() && window.state().folders.size() == 200; }, 20000));
    EXPECT_EQ(window.vocab().size(), 10000u);
    EXPECT_EQ(window.state().assignment.size(), 5000);
    // Discards what was read while waiting, so that it does not count against the reload.
    since();

    window.reload();
    EXPECT_LT(since(), aFewLines) << "a reload of unchanged logs";
    // Adding has to look for the same word in the same sentence; the entries in memory and the
    // newly appended lines must be enough for that.
    const VocabEntry added = window.addVocabulary(found("added"), kLesson, sentence("Added."));
    EXPECT_LT(since(), aFewLines) << "a word added";
    EXPECT_EQ(window.vocab().back(), added);
    window.createHistoryFolder("made");
    EXPECT_LT(since(), aFewLines) << "a folder made";
    EXPECT_EQ(window.state().folders.back().name, "made");
    window.assignHistoryLesson(kLesson, ids.front());
    EXPECT_LT(since(), aFewLines) << "a lesson filed";
    EXPECT_EQ(window.state().assignment.value(kLesson), ids.front());

    // The vocabulary replaced by another process: read whole again, on the store's thread.
    const QString replacement = file("vocab.jsonl.new");
    pelmor::testing::putFile(replacement, vocab);
    // The rename puts a different file at the log's path in one step. Its lines are the original
    // ones, but the position reached in the old file does not apply to it, so it has to be read
    // from the start.
    ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(file("vocab.jsonl")).constData()), 0);
    window.reload();
    // The reload only starts the read. No event loop runs between here and the wait below, and the
    // book is expected to count as not loaded for that whole stretch.
    EXPECT_FALSE(window.vocabularyLoaded());
    try {
        // Without the full list the store cannot tell whether the word is already there. It
        // refuses at once and does not read the log on this thread to find out.
        window.addVocabulary(found("during"), kLesson, sentence("During."));
        ADD_FAILURE() << "a word added while the vocabulary is read whole";
    } catch (const Error& e) {
        EXPECT_EQ(e.description(), "生词本还在读取，请稍后再加入。");
    }
    EXPECT_LT(since(), aFewLines) << "a word added while the vocabulary is read whole";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.vocabularyLoaded(); }, 20000));
    // The word added earlier is gone, since the replacement holds only the original 10000 entries:
    // the file decides, not what the store had in memory.
    EXPECT_EQ(window.vocab().size(), 10000u);
    // Taking over the finished read happens on this thread and must not go back to the file for
    // the lines.
    EXPECT_LT(since(), aFewLines) << "the read landing";
}
