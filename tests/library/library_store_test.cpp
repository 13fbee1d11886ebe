// The library store: appending under the library lock, the half-line fence, reading, the history
// operations and the vocabulary book's store operations, within one process and across processes.
#include "library/library_store.h"
#include "library_child.h"
#include "library_test_util.h"
#include "records/codec.h"
#include "records/file_io.h"
#include "records/ids.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <sys/stat.h>

using namespace pelmor;
using namespace libtest;

namespace {

const QString kLesson = QStringLiteral("2025-03-04 0910 Linear Algebra");

WordLookupResult found(const QString& word, const QString& lemma = {}, const QString& source = "dictionary") {
    return {word, lemma.isEmpty() ? word : lemma, std::nullopt, QStringLiteral("释义"), source};
}

Chunk sentence(const char* en, QUuid id = QUuid::createUuid()) {
    Chunk c;
    c.id = id;
    c.en = QString::fromUtf8(en);
    return c;
}

// Holds ".library.lock" of a root the way another process's append would.
class HeldLock {
public:
    explicit HeldLock(const QString& root) {
        QDir().mkpath(root);
        int err = 0;
        handle_ = fileio::openLockFile(root + QStringLiteral("/.library.lock"), &err);
        EXPECT_EQ(fileio::lockExclusive(handle_.fd(), false), 0);
    }
    void release() { handle_.reset(); }

private:
    fileio::FileHandle handle_;
};

mode_t fileMode(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(fileio::nativePath(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 0777;
}

mode_t expectedMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0644 & ~mask;
}

} // namespace

using LibraryStoreTest = LibraryRoot;

TEST_F(LibraryStoreTest, AMissingRootReadsEmptyAndTheFirstAppendCreatesIt) {
    LibraryStore store(root());
    EXPECT_TRUE(store.state().folders.empty());
    EXPECT_TRUE(store.vocab().empty());
    EXPECT_TRUE(store.vocabularyWords().isEmpty());
    EXPECT_TRUE(store.historyLessons().isEmpty());

    QSignalSpy changed(&store, &LibraryStore::stateChanged);
    const QUuid id = store.createHistoryFolder(QStringLiteral("  Maths \n"));
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(store.state().folders.size(), 1u);
    EXPECT_EQ(store.state().folders[0].id, id);
    EXPECT_EQ(store.state().folders[0].name, "Maths");
    EXPECT_EQ(fileMode(file(".library.lock")), expectedMode());
    EXPECT_EQ(fileMode(file("folders.jsonl")), expectedMode());
    EXPECT_EQ(bytes(".library.lock"), "");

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
    EXPECT_FALSE(QFileInfo::exists(root()));
    store.createHistoryFolder("Maths");
    store.createHistoryFolder("Maths");
    EXPECT_EQ(store.state().folders.size(), 2u) << "names need not be unique";
}

TEST_F(LibraryStoreTest, AHalfLineIsFencedOnceAndReported) {
    const QByteArray good = R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"create","name":"a"})";
    put("folders.jsonl", good + "\n" + R"({"at":"2025-03-04T09:1)");
    LibraryStore store(root());
    ASSERT_EQ(store.state().folders.size(), 1u) << "the half line is skipped on read";

    const std::string err = stderrOf([&] { store.createHistoryFolder("b"); });
    EXPECT_EQ(err, "[library] folders.jsonl 末尾有半行（上次未正常结束），已隔开\n");
    const QList<QByteArray> lines = bytes("folders.jsonl").split('\n');
    ASSERT_EQ(lines.size(), 4) << "good line, fenced half line, new line, nothing after the last line feed";
    EXPECT_EQ(lines[1], R"({"at":"2025-03-04T09:1)");
    EXPECT_TRUE(lines[2].contains(R"("name":"b")"));
    EXPECT_EQ(store.state().folders.size(), 2u);

    EXPECT_EQ(stderrOf([&] { store.createHistoryFolder("c"); }), "") << "a log ending in a line feed needs no fence";
    EXPECT_EQ(lineCount(bytes("folders.jsonl")), 4);
}

TEST_F(LibraryStoreTest, ALastCompleteRecordWithoutItsLineFeedIsReadAndGetsItsLineFeed) {
    const QByteArray good = R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"create","name":"a"})";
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
    HeldLock held(root());
    auto child = startChild("create-folder", {root(), "from the child"});
    ASSERT_TRUE(child->waitForStarted());
    EXPECT_FALSE(child->waitForFinished(800)) << "the child's append must wait for the lock";

    // What the holder writes while it holds the lock comes first.
    put("folders.jsonl",
            R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"create","name":"held"})" "\n");
    held.release();
    ASSERT_TRUE(child->waitForFinished(10000));
    EXPECT_EQ(child->exitCode(), 0) << child->readAllStandardError().toStdString();

    LibraryStore store(root());
    ASSERT_EQ(store.state().folders.size(), 2u);
    EXPECT_EQ(store.state().folders[0].name, "held");
    EXPECT_EQ(store.state().folders[1].name, "from the child");
}

TEST_F(LibraryStoreTest, FolderChangesReachOtherStoresAtTheirNextReload) {
    LibraryStore one(root());
    LibraryStore two(root());
    one.createHistoryFolder("a");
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
    mine.renameHistoryFolder(id, " b ");
    EXPECT_EQ(mine.state().folders[0].name, "b");
    mine.renameHistoryFolder(id, "b");
    EXPECT_EQ(lineCount(bytes("folders.jsonl")), 3) << "an unchanged name is still recorded";

    other.reload();
    other.append(FolderOp{FolderOp::Kind::remove, id, std::nullopt, std::nullopt, QDateTime::currentDateTimeUtc()});
    const int before = lineCount(bytes("folders.jsonl"));
    struct Case {
        const char* name;
        LibraryStore::HistoryFailure::Kind kind;
        const char* text;
    };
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
    store.assignHistoryLesson(kLesson, a);
    EXPECT_EQ(store.state().assignment.value(kLesson), a);
    store.assignHistoryLesson(kLesson, std::nullopt);
    EXPECT_FALSE(store.state().assignment.contains(kLesson));

    const QList<QByteArray> lines = bytes("folders.jsonl").trimmed().split('\n');
    ASSERT_EQ(lines.size(), 4) << "filing into the folder it is already in writes another line";
    EXPECT_TRUE(lines[2].contains(R"("kind":"assign","lesson":"2025-03-04 0910 Linear Algebra")"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\{"at":"[^"]+","kind":"unassign","lesson":"2025-03-04 0910 Linear Algebra"\}$)"))
                    .match(QString::fromUtf8(lines[3])).hasMatch()) << lines[3].toStdString();
}

TEST_F(LibraryStoreTest, FilingFailsForAGoneLessonBeforeAGoneFolder) {
    lesson(kLesson);
    LibraryStore store(root());
    const QUuid a = store.createHistoryFolder("a");
    const int before = lineCount(bytes("folders.jsonl"));
    auto failure = [&](const QString& lesson, std::optional<QUuid> folder) -> QString {
        try {
            store.assignHistoryLesson(lesson, folder);
        } catch (const LibraryStore::HistoryFailure& e) {
            return e.description();
        }
        return {};
    };
    EXPECT_EQ(failure("2025-01-01 0000 Gone", a), "这节课已被移动或删除，请刷新后重试。");
    EXPECT_EQ(failure("2025-01-01 0000 Gone", std::nullopt), "这节课已被移动或删除，请刷新后重试。");
    EXPECT_EQ(failure(kLesson, QUuid::createUuid()), "这个文件夹已被删除，请刷新后重试。");
    EXPECT_EQ(lineCount(bytes("folders.jsonl")), before);
}

// ---- vocabulary

TEST_F(LibraryStoreTest, AddingTheSameWordForTheSameSentenceWritesOneLine) {
    LibraryStore store(root());
    const Chunk s1 = sentence("The bank was closed.");
    const VocabEntry first = store.addVocabulary(found("bank"), kLesson, s1);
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
    result.definition = QString(400, QChar(0x94F6));
    const VocabEntry e = store.addVocabulary(result, kLesson, sentence("Banks."));
    EXPECT_EQ(e.word, "Banks");
    EXPECT_EQ(e.lemma, "bank");
    EXPECT_EQ(e.source, "translation");
    EXPECT_EQ(e.definition.size(), 300);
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
    EXPECT_FALSE(QFileInfo::exists(root()));
}

TEST_F(LibraryStoreTest, RemovingAppendsTheEntryAsDeletedOnce) {
    LibraryStore store(root());
    LibraryStore other(root());
    const Chunk s = sentence("x");
    const VocabEntry e = store.addVocabulary(found("apple"), kLesson, s);
    other.removeVocabulary(e);
    EXPECT_TRUE(store.vocab().empty()) << "every store on the root re-reads at once";
    const QList<QByteArray> lines = bytes("vocab.jsonl").trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1], QByteArray(lines[0]).replace(R"("deleted":false)", R"("deleted":true)"));

    store.removeVocabulary(e);
    EXPECT_EQ(lineCount(bytes("vocab.jsonl")), 2) << "an entry removed elsewhere is left alone";

    const VocabEntry again = store.addVocabulary(found("apple"), kLesson, s);
    EXPECT_NE(again.id, e.id);
    EXPECT_EQ(store.vocab(), std::vector<VocabEntry>{again});
}

TEST_F(LibraryStoreTest, AVocabularyAppendReachesEveryStoreOnTheSameRootAtOnce) {
    LibraryStore one(root());
    LibraryStore two(root() + "/./");
    QTemporaryDir elsewhere;
    LibraryStore three(elsewhere.path());
    QSignalSpy twoChanged(&two, &LibraryStore::vocabChanged);

    one.addVocabulary(found("Don\u2019t", "do"), kLesson, sentence("Don’t."));
    EXPECT_EQ(twoChanged.count(), 1);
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
    const std::vector<std::pair<QString, QString>> cases = {
        {"Don\u2019t", "don't"}, {"(hello),", "hello"}, {"  Apple\n", "apple"}, {"...", ""}, {"well-known", "well-known"},
        {"«Été»", "été"},
    };
    for (const auto& [word, normal] : cases) EXPECT_EQ(LibraryStore::normalizedWord(word), normal) << word.toStdString();
}

TEST_F(LibraryStoreTest, TwoProcessesAddingTheSameWordAtOnceWriteOneLine) {
    const QString chunk = uuidText(QUuid::createUuid());
    HeldLock held(root());
    // Both children read the vocabulary while the lock is held, find no entry and wait for the lock.
    auto a = startChild("add-vocab", {root(), "bank", kLesson, chunk});
    auto b = startChild("add-vocab", {root(), "bank", kLesson, chunk});
    ASSERT_TRUE(a->waitForStarted());
    ASSERT_TRUE(b->waitForStarted());
    QThread::msleep(1500);
    held.release();
    ASSERT_TRUE(a->waitForFinished(10000));
    ASSERT_TRUE(b->waitForFinished(10000));
    EXPECT_EQ(a->exitCode(), 0) << a->readAllStandardError().toStdString();
    EXPECT_EQ(b->exitCode(), 0) << b->readAllStandardError().toStdString();
    EXPECT_EQ(lineCount(bytes("vocab.jsonl")), 1);
    EXPECT_EQ(a->readAllStandardOutput(), b->readAllStandardOutput()) << "both get the one entry";
}

// A log of gigabytes at the root (a sparse file costs no disk) is refused by its size like a lesson's
// log: nothing is read, the other log still is, and nothing is added to the refused log.
TEST_F(LibraryStoreTest, ALogOfGigabytesIsNotReadAndSaysWhy) {
    const QByteArray folder = R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"create","name":"a"})";
    for (const QString huge : {"vocab.jsonl", "folders.jsonl"}) {
        SCOPED_TRACE(huge.toStdString());
        QDir(root()).removeRecursively();
        QDir().mkpath(root());
        if (huge == "vocab.jsonl") put("folders.jsonl", folder + "\n");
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
        ASSERT_EQ(child->exitStatus(), QProcess::NormalExit) << child->readAllStandardError().toStdString();
        EXPECT_EQ(child->exitCode(), 0) << child->readAllStandardError().toStdString();
        const QString out = QString::fromUtf8(child->readAllStandardOutput());
        const QString reason = huge + QStringLiteral("（3.0 GB，远超任何一节课会写的大小，没有读入）");
        EXPECT_TRUE(out.contains(QStringLiteral("problem ") + reason + "\n")) << out.toStdString();
        EXPECT_TRUE(out.startsWith(huge == "vocab.jsonl" ? "folders 1\nvocab 0\n" : "folders 0\nvocab 0\n")) << out.toStdString();
        const QString refused = QStringLiteral("refused 读不出 ") + reason + QStringLiteral("，没有写入\n");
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
    ASSERT_TRUE(changed.wait(10000) || window.vocabularyLoaded());
    EXPECT_TRUE(window.vocabularyLoaded());
    EXPECT_EQ(window.vocab(), (std::vector<VocabEntry>{first, second}));

    // Another process appends a removal and a new word; the window's next reload takes both in.
    VocabEntry removed = first;
    removed.deleted = true;
    QFile log(file("vocab.jsonl"));
    ASSERT_TRUE(log.open(QIODevice::Append));
    VocabEntry third = second;
    third.id = QUuid::createUuid();
    third.word = "cedar";
    log.write(encodeLogLine(removed) + "\n" + encodeLogLine(third) + "\n" + R"({"id":"half)");
    log.close();
    window.reload();
    EXPECT_EQ(window.vocab(), (std::vector<VocabEntry>{second, third})) << "a half line waits for its end";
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
    const VocabEntry c = make("C0000000-0000-4000-8000-000000000000", "cedar", "cedar", "\U0001F600 late", 1);
    const VocabEntry d = make("D0000000-0000-4000-8000-000000000000", "delta", "delta", "\uFF21 early", 9);
    const VocabEntry e0 = make("0E000000-0000-4000-8000-000000000000", "echo", "echo", "2026-03-04 A", 5);
    const auto removed = [](VocabEntry e) { return e.deleted = true, e; };
    VocabEntry moved = a;
    moved.lesson = "2026-03-04 A";
    moved.addedAt = at.addSecs(-60);
    moved.definition = "变了";

    put("vocab.jsonl", encodeLogLine(a) + "\n" + encodeLogLine(removed(d)) + "\n");
    LibraryStore store(root(), LibraryStore::FirstRead::background);
    QSignalSpy changed(&store, &LibraryStore::vocabChanged);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.vocabularyLoaded(); }, 10000));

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
        changed.clear();
        QFile log(file("vocab.jsonl"));
        ASSERT_TRUE(log.open(QIODevice::Append));
        for (const VocabEntry& line : step.lines) log.write(encodeLogLine(line) + "\n");
        log.close();
        store.reload();

        const LibraryStore whole(root());
        EXPECT_EQ(store.vocab(), whole.vocab()) << step.what;
        EXPECT_EQ(store.vocab(), VocabEntry::resolve(decodeLines<VocabEntry>(bytes("vocab.jsonl")))) << step.what;
        EXPECT_TRUE(store.vocabOrdering() == whole.vocabOrdering()) << step.what;
        EXPECT_EQ(store.vocabularyWords(), whole.vocabularyWords()) << step.what;
        for (const VocabOrder order : {VocabOrder::addedAt, VocabOrder::lesson}) {
            std::vector<VocabEntry> shown;
            for (const int i : store.vocabOrdering().order(order)) shown.push_back(store.vocab()[std::size_t(i)]);
            std::vector<VocabEntry> expected;
            for (const VocabGroup& g : vocabSections(store.vocab(), order))
                expected.insert(expected.end(), g.entries.begin(), g.entries.end());
            EXPECT_EQ(shown, expected) << step.what;
        }
        EXPECT_EQ(changed.count(), step.changes ? 1 : 0) << step.what;
    }
}
