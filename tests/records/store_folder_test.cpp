// Library root, new lesson folders, the folder lock and the readability check.
#include "record_samples.h"

#include "../support/cap_lessons.h"
#include "records/entry_name.h"
#include "records/lesson_store.h"
#include "records/library_root.h"
#include "records/settings.h"
#include "store_test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pelmor;
using namespace pelmor::testing;

namespace {

// Exit status of a command run without a shell.
int run(std::vector<std::string> argv) {
    // The fork and exec pass the arguments as they stand, so spaces or shell characters in a
    // temporary path need no quoting. The child leaves through _exit, which skips the exit
    // handlers and stream flushing it copied from the test process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // An ended child gives its own exit status and one killed by a signal gives -1. A program that
    // could not be started gives 127, so a bare "not zero" check also passes when the command is
    // missing.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using recordstest::sentence;

} // namespace

// The environment outranks the setting, and a value that is absent or blank after trimming passes
// the choice on. What is chosen is then expanded and cleaned: "/a/./b/../c" becomes "/a/c", and
// "rel/x" is taken from the working directory. A "~name" whose user does not exist is kept as an
// ordinary relative name.
TEST(LibraryRoot, ResolvesEnvironmentThenSettingThenDefault) {
    const QString home = QDir::homePath();
    const QString cwd = QDir::currentPath();
    // nullopt means not given at all; the blank texts check that a value which is given but empty
    // falls through in the same way.
    struct Case {
        std::optional<QString> env, setting;
        QString expected;
    } cases[] = {
        {QStringLiteral("  ~/Lessons/A \n"), QStringLiteral("/ignored"), home + "/Lessons/A"},
        {QStringLiteral("~"), std::nullopt, home},
        {QStringLiteral(" \t\n"), QStringLiteral("/srv/pelmor/"), "/srv/pelmor"},
        {std::nullopt, QStringLiteral("/a/./b/../c"), "/a/c"},
        {std::nullopt, QStringLiteral("rel/x"), QDir::cleanPath(cwd + "/rel/x")},
        {QStringLiteral("~root/p"), std::nullopt, "/root/p"},
        {QStringLiteral("~no-such-user-xyz/p"), std::nullopt, QDir::cleanPath(cwd + "/~no-such-user-xyz/p")},
        {std::nullopt, QStringLiteral("   "), LessonStore::defaultRoot()},
        {std::nullopt, std::nullopt, LessonStore::defaultRoot()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LessonStore::resolveRoot(c.env, c.setting), c.expected) << c.env.value_or("-").toStdString();
}

TEST(LibraryRoot, DefaultIsTheDesktopsDocumentsFolder) {
    QTemporaryDir config;
    // The variable belongs to the whole process, so its value is kept here and put back at the end
    // for the tests that run after this one.
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QString home = QDir::homePath();
    struct Case {
        // Null leaves the file out altogether, which must give the same folder as a file naming
        // Documents.
        const char* userDirs; // the desktop's user-dirs.dirs, or none
        QString expected;
    } cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n", home + "/文档/Pelmora"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", home + "/Documents/Pelmora"},
        {nullptr, home + "/Documents/Pelmora"},
    };
    // The root is asked for again after each rewrite of user-dirs.dirs, so this only passes while
    // defaultRoot() reads the file anew on each call.
    for (const auto& c : cases) {
        QFile dirs(config.filePath("user-dirs.dirs"));
        dirs.remove();
        if (c.userDirs) {
            ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
            dirs.write(c.userDirs);
            // QFile buffers its writes; without the close, defaultRoot() could find the file still
            // empty.
            dirs.close();
        }
        EXPECT_EQ(LessonStore::defaultRoot(), c.expected) << (c.userDirs ? c.userDirs : "no user-dirs.dirs");
    }
    // isNull rather than isEmpty, because a variable set to an empty text is not the same as one
    // that was never set, and each is put back as it was.
    if (savedConfig.isNull()) qunsetenv("XDG_CONFIG_HOME");
    else qputenv("XDG_CONFIG_HOME", savedConfig);
}

// The environment variable is cleared first because it would win over both settings objects.
TEST(LibraryRoot, RootTakesTheSettingOnceForTheProcess) {
    ::unsetenv("PELMOR_DATA_ROOT");
    QTemporaryDir tmp;
    Settings first(tmp.filePath("a.ini"));
    first.setLaunchArguments({"pelmor", "-dataRoot", "/srv/first"});
    Settings second(tmp.filePath("b.ini"));
    second.setValue("dataRoot", "/srv/second");
    // The first call to root() settles the answer for the process, so the second object's own
    // value changes nothing. This also means the test needs to make the first root() call of its
    // process: an earlier one would already have fixed another folder.
    EXPECT_EQ(LessonStore::root(first), "/srv/first");
    EXPECT_EQ(LessonStore::root(second), "/srv/first");
}

// Entry names that are not UTF-8 keep their undecodable bytes apart from every name that is: a real name
// holding replacement characters is a different text, and only the kept bytes count as undecodable.
TEST(LibraryRoot, EntryNamesNotInUtf8NeverEqualARealName) {
    // Each byte that does not decode is kept as U+DC00 plus its value: CA becomes U+DCCA and FD
    // becomes U+DCFD. The last two bytes, D1 A7, are valid UTF-8 for U+0467 and decode as usual.
    // Valid UTF-8 never yields a lone surrogate, which keeps such names apart from real ones.
    const QString gbk = fileio::entryName("2026 \xca\xfd\xd1\xa7");
    EXPECT_EQ(gbk, QStringLiteral("2026 ") + QChar(0xDCCA) + QChar(0xDCFD) + QChar(0x0467));
    EXPECT_TRUE(fileio::hasUndecodedBytes(gbk));
    // The shown form has one U+FFFD for each kept byte and equals the real name decoded below, so
    // it suits display but cannot tell two entries apart.
    EXPECT_EQ(fileio::shownName(gbk), QStringLiteral("2026 \uFFFD\uFFFD\u0467"));
    // EF BF BD is the UTF-8 form of U+FFFD itself, so this name decodes fully.
    const QString real = fileio::entryName("2026 \xef\xbf\xbd\xef\xbf\xbd\xd1\xa7");
    EXPECT_EQ(real, QStringLiteral("2026 \uFFFD\uFFFD\u0467"));
    EXPECT_NE(real, gbk);
    EXPECT_FALSE(fileio::hasUndecodedBytes(real));
    // Overlong forms, encoded surrogates, a cut sequence, a character past U+10FFFF; a real pair stays.
    for (const char* raw : {"a\xc0\xaf", "a\xed\xa0\x80", "a\xe4\xb8", "a\xf4\x90\x80\x80"})
        EXPECT_TRUE(fileio::hasUndecodedBytes(fileio::entryName(raw))) << raw;
    // QString holds this character as the surrogate pair D83D DE00; surrogates that form a pair
    // must not count as kept bytes.
    EXPECT_EQ(fileio::entryName("\xf0\x9f\x98\x80"), QStringLiteral("\U0001F600"));
    EXPECT_FALSE(fileio::hasUndecodedBytes(QStringLiteral("\U0001F600")));
}

// Whether a root can hold lessons: a folder (or one that can be made) can; a file, a dangling link or a
// loop, or a path below a file cannot, each with its reason and how to choose another root.
TEST(LibraryRoot, AnUnusableRootSaysWhy) {
    // The links are made with relative targets, which resolve from the folder the link is in:
    // "nowhere" does not exist there, and "loop" points at itself.
    QTemporaryDir tmp;
    const QString base = tmp.path();
    putFile(base + "/file", "x");
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(base + "/dangling").constData()), 0);
    ASSERT_EQ(::symlink("loop", QFile::encodeName(base + "/loop").constData()), 0);
    EXPECT_EQ(libraryRootProblem(base), std::nullopt);
    // Two levels are missing here, which is no problem as long as what exists above them is a
    // folder.
    EXPECT_EQ(libraryRootProblem(base + "/not/yet"), std::nullopt);
    // The reason speaks of "it" when the root itself is at fault. For a path below a file it names
    // that file instead, so the user sees which part of the path is in the way.
    const struct {
        QString root;
        QString why;
    } cases[] = {
        {base + "/file", "它不是文件夹"},
        {base + "/file/below", base + "/file 不是文件夹"},
        {base + "/dangling", "它是指向不存在位置的链接"},
        {base + "/loop", "它是绕成圈的链接"},
    };
    for (const auto& c : cases) {
        const auto problem = libraryRootProblem(c.root);
        ASSERT_TRUE(problem.has_value()) << c.root.toStdString();
        EXPECT_TRUE(problem->startsWith("课程库文件夹 " + c.root + " 不可用：" + c.why + "。")) << problem->toStdString();
        EXPECT_TRUE(problem->contains("-dataRoot")) << problem->toStdString();
    }
}

TEST(NewFolder, NamesFromTimeAndTitle) {
    QTemporaryDir tmp;
    // Neither level exists yet, so the first newFolder call has to make both.
    const QString under = tmp.filePath("library/deeper"); // created on demand
    // The 59 seconds check that the time is cut to the minute and not rounded: 09:30:59 gives
    // 0930.
    const QDateTime at(QDate(2025, 3, 4), QTime(9, 30, 59));
    struct Case {
        QString title, expected;
    } cases[] = {
        {QStringLiteral("Math/Physics: 1"), QStringLiteral("2025-03-04 0930 Math-Physics- 1")},
        {QString(), QStringLiteral("2025-03-04 0930 未命名课程")},
        {QStringLiteral("   "), QStringLiteral("2025-03-04 0930    ")},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("2025-03-04 0930 a-b")},
    };
    for (const auto& c : cases) {
        const QString path = LessonStore::newFolder(c.title, under, at);
        EXPECT_EQ(QFileInfo(path).fileName(), c.expected);
        EXPECT_EQ(QFileInfo(path).path(), QDir::cleanPath(under));
        EXPECT_TRUE(QFileInfo(path).isDir());
        // A new folder has no lock file yet; that comes when a LessonStore opens it.
        EXPECT_TRUE(QDir(path).isEmpty());
    }
    // Taken names move on to -2, -3, ...
    EXPECT_EQ(QFileInfo(LessonStore::newFolder("Math/Physics: 1", under, at)).fileName(), "2025-03-04 0930 Math-Physics- 1-2");
    // The loop's first case took the plain name and the call before this one took -2.
    EXPECT_EQ(QFileInfo(LessonStore::newFolder("Math/Physics: 1", under, at)).fileName(), "2025-03-04 0930 Math-Physics- 1-3");
}

TEST(NewFolder, LongTitleIsCutOnACharacterBoundaryToFitTheFileSystem) {
    QTemporaryDir tmp;
    const QDateTime at(QDate(2025, 3, 4), QTime(9, 30));
    // 100 three-byte characters and a four-byte one: far beyond 255 bytes.
    const QString title = QString(100, QChar(0x8BFE)) + QString::fromUcs4(U"😀") + "tail";
    // The title is 300 + 4 + 4 bytes and the date and time with their spaces add 16, so the full
    // name would be 324 bytes.
    const QString first = LessonStore::newFolder(title, tmp.path(), at);
    const QString second = LessonStore::newFolder(title, tmp.path(), at);
    const QString a = QFileInfo(first).fileName(), b = QFileInfo(second).fileName();
    // The 250 bytes leave room for a suffix within the usual limit of 255: the longest one,
    // "-1000", takes five. With 16 bytes gone to the date and time, at most 78 of the three-byte
    // characters fit.
    EXPECT_LE(a.toUtf8().size(), 250);
    EXPECT_TRUE(a.startsWith("2025-03-04 0930 " + QString(3, QChar(0x8BFE))));
    // Half of a surrogate pair would come back from UTF-8 as U+FFFD and make the two texts differ.
    EXPECT_EQ(QString::fromUtf8(a.toUtf8()), a); // no broken character
    // The suffix is added after the cut, so both names share the same shortened title.
    EXPECT_EQ(b, a + "-2");
}

TEST(NewFolder, ThousandTakenNamesFail) {
    QTemporaryDir tmp;
    const QDateTime at(QDate(2025, 3, 4), QTime(9, 30));
    const QString base = "2025-03-04 0930 T";
    ASSERT_TRUE(QDir(tmp.path()).mkdir(base));
    // The plain name and the suffixes 2 to 1000 make a thousand taken names, after which newFolder
    // gives up instead of trying -1001.
    for (int n = 2; n <= 1000; ++n) ASSERT_TRUE(QDir(tmp.path()).mkdir(base + "-" + QString::number(n)));
    // Caught by hand because the domain, code and text matter too: they tell this refusal from a
    // system error, and the text carries the name without a suffix.
    try {
        LessonStore::newFolder("T", tmp.path(), at);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "LessonStore");
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.description(), "无法创建课程文件夹：" + base);
    }
    // A parent that is a file is the system's error.
    putFile(tmp.filePath("plain"), "x");
    EXPECT_THROW(LessonStore::newFolder("T", tmp.filePath("plain/sub"), at), Error);
}

using StoreLock = LessonFolder;

// The lock is one the flock command respects. Such a lock belongs to an open file and not to a
// process, so it can turn away a second store in this process as well as another program.
TEST_F(StoreLock, OneWriterPerFolderEvenInOneProcess) {
    const std::string lockPath = file(".lock").toStdString();
    {
        LessonStore writer(folder()); // the folder does not exist yet
        ASSERT_TRUE(writer.holdsLock());
        EXPECT_FALSE(writer.readOnly());
        EXPECT_GE(writer.lockFD(), 0);
        struct stat st {};
        ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
        // The mask can only be read by setting it, so it is set to 0 for a moment and put straight
        // back. The lock file is expected to be 0644 less the mask: 0644 under 022, 0600 under
        // 077.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
        EXPECT_EQ(st.st_size, 0);
        // Another process must fail to take the lock. The same command has to succeed once the
        // stores are closed, which also shows that this failure did not come from a missing flock
        // program.
        EXPECT_NE(run({"flock", "-n", lockPath, "true"}), 0);

        // Declared outside the lambda because the store is built while its warning is captured but
        // is used long after.
        std::unique_ptr<LessonStore> second;
        const std::string err = stderrOf([&] { second = std::make_unique<LessonStore>(folder()); });
        EXPECT_EQ(err, "[store] Lesson 1 没拿到写锁，只读打开：另一个窗口或进程正打开着这节课\n");
        EXPECT_TRUE(second->readOnly());
        EXPECT_FALSE(second->holdsLock());
        EXPECT_EQ(second->lockFD(), -1);
        EXPECT_EQ(second->readOnlyReason(), "另一个窗口或进程正打开着这节课");
        // Being refused the lock is not damage, so no file is listed as unreadable.
        EXPECT_TRUE(second->unreadable().isEmpty());

        // Runs one write that must throw. The full description wraps the reason in a sentence,
        // while reason() gives it bare, equal to readOnlyReason().
        const auto refused = [&](auto write) {
            try {
                write();
                ADD_FAILURE() << "write admitted";
            } catch (const LessonStore::Failure& f) {
                EXPECT_EQ(f.description(), "这节课以只读方式打开（另一个窗口或进程正打开着这节课），不能写入");
                EXPECT_EQ(f.reason(), "另一个窗口或进程正打开着这节课");
            }
        };
        refused([&] { second->append(sentence(1, "a")); });
        refused([&] { second->appendLog(sentence(1, "a"), "marks.jsonl"); });
        refused([&] { second->writeHandle("marks.jsonl"); });
        refused([&] { second->beginMarkdownWrite(); });
        // The refusal has to come before any file is opened for writing; otherwise an empty file
        // would be left behind.
        EXPECT_FALSE(QFileInfo::exists(file("transcript.jsonl")));
        EXPECT_FALSE(QFileInfo::exists(file("marks.jsonl")));
        EXPECT_FALSE(QFileInfo::exists(file("transcript.md")));

        // The refused store must not disturb the first one, which still holds the lock and goes on
        // writing.
        writer.append(sentence(1, "still writing"));
        EXPECT_EQ(writer.loadChunks().size(), 1u);
    }
    // Both stores are gone at the end of the block, and the lock with them.
    EXPECT_EQ(run({"flock", "-n", lockPath, "true"}), 0);
    EXPECT_EQ(bytes(".lock"), ""); // never written
    LessonStore again(folder());
    EXPECT_TRUE(again.holdsLock());
}

TEST_F(StoreLock, LockFileThatCannotBeOpenedGivesItsReason) {
    // A folder in the lock file's place makes opening fail for any user, even root, whom
    // permission bits would not stop.
    ASSERT_TRUE(QDir().mkpath(file(".lock")));
    std::unique_ptr<LessonStore> store;
    const std::string err = stderrOf([&] { store = std::make_unique<LessonStore>(folder()); });
    // Without a lock the store still opens, for reading only, and the reason carries the system's
    // error instead of blaming another window.
    EXPECT_EQ(store->readOnlyReason(), "无法创建锁文件（Is a directory）");
    EXPECT_EQ(err, "[store] Lesson 1 没拿到写锁，只读打开：无法创建锁文件（Is a directory）\n");
    EXPECT_THROW(store->append(sentence(1, "a")), LessonStore::Failure);
}

TEST_F(StoreLock, FolderThatCannotBeCreatedThrows) {
    putFile(tmp.filePath("file"), "x");
    // Here there is no folder to read from either, so the constructor throws instead of opening
    // read-only.
    EXPECT_THROW(LessonStore(tmp.filePath("file/lesson")), Error);
}

TEST(CompleteLines, SplitsAndDropsHalfAndBlankLines) {
    // Only a newline ends a line, so the text after the last one is dropped as half written. Lines
    // of nothing but white space are dropped too, but the others keep their spaces and carriage
    // return: "x\r\n" gives "x\r".
    struct Case {
        QByteArray in;
        QList<QByteArray> out;
    } cases[] = {
        {"", {}},
        {"x", {}},
        {"x\ny", {"x"}},
        {"x\ny\n", {"x", "y"}},
        {"\n \t\r\nx\r\n\n", {"x\r"}},
        {"a\n\nb\n  c \n", {"a", "b", "  c "}},
    };
    for (const auto& c : cases) EXPECT_EQ(LessonStore::completeLines(c.in), c.out) << c.in.toStdString();
}

using Readability = LessonFolder;

TEST_F(Readability, LogsNeedTwoCompleteLinesNoneOfWhichDecodes) {
    const QByteArray good = R"({"startSec":1,"endSec":2,"en":"a","zh":""})";
    // Blank and unfinished lines do not count. "x\n\n  \n\r\ny" has one complete line with
    // content, too few to judge, while "x\n \ny\n\t\nz\n" has three and is reported. A single good
    // line after a hundred bad ones keeps the file readable.
    struct Case {
        QByteArray content;
        QString problem; // empty: readable
    } cases[] = {
        {"x\ny\n", "transcript.jsonl（2 行都解不开）"},
        {"x\n", ""},
        {"x\ny", ""},
        {"x\n\n  \n\r\ny", ""},
        {"x\n \ny\n\t\nz\n", "transcript.jsonl（3 行都解不开）"},
        {QByteArray("bad\n").repeated(100) + good + "\n", ""},
        {"{\"no\":1}", ""},
    };
    for (const auto& c : cases) {
        put("transcript.jsonl", c.content);
        const QStringList problems = LessonStore::readProblems(folder());
        EXPECT_EQ(problems, c.problem.isEmpty() ? QStringList() : QStringList{c.problem}) << c.content.toStdString();
    }
}

TEST_F(Readability, UnreadableFilesMakeTheLessonReadOnlyWithoutTouchingIt) {
    // Opening or reading this as a file fails with the system's "Is a directory", which ends up in
    // the problem text.
    ASSERT_TRUE(QDir().mkpath(file("transcript.jsonl")));                             // a folder
    ASSERT_EQ(::symlink("nowhere", file("marks.jsonl").toUtf8().constData()), 0);     // dangling link
    EXPECT_EQ(LessonStore::readProblems(folder()),
              (QStringList{"transcript.jsonl（Is a directory）", "marks.jsonl（是符号链接，不跟随）"}));

    std::unique_ptr<LessonStore> store;
    const std::string err = stderrOf([&] { store = std::make_unique<LessonStore>(folder()); });
    EXPECT_EQ(err, "[store] Lesson 1 有文件读不出，整课只读、不写任何文件\n"
                   "[store]   读不出：transcript.jsonl（Is a directory）\n"
                   "[store]   读不出：marks.jsonl（是符号链接，不跟随）\n");
    EXPECT_TRUE(store->holdsLock()); // kept until release
    EXPECT_TRUE(store->readOnly());
    // The link gives the reason although the transcript's problem is listed first.
    EXPECT_EQ(store->readOnlyReason(), "这节课的文件夹里有符号链接（marks.jsonl），为安全已只读打开，没有改动任何文件");
    // The sessions log has nothing wrong with it and does not exist yet; one unreadable file stops
    // writes to the whole lesson.
    EXPECT_THROW(store->appendLog(sentence(1, "a"), "sessions.jsonl"), LessonStore::Failure);
    EXPECT_FALSE(QFileInfo::exists(file("sessions.jsonl")));

    // Loads still run; a repeated problem is recorded once and adds no header.
    const std::string again = stderrOf([&] {
        EXPECT_TRUE(store->loadChunks().empty());
        store->markUnreadable("extra");
    });
    // Loading meets the transcript's problem again and stays silent, since opening already
    // recorded it. Only the new entry is printed, which makes three with the two found at opening.
    EXPECT_EQ(again, "[store]   读不出：extra\n");
    EXPECT_EQ(store->unreadable().size(), 3);
}

// The second store has two grounds for being read-only, the lock held by the first and the damaged
// transcript. The damage is the one told, as closing the other window would not cure it.
TEST_F(Readability, UnreadableFileReplacesTheLockReason) {
    // Opened before the bad lines are written, so this store finds nothing wrong and takes the
    // lock.
    LessonStore writer(folder());
    put("transcript.jsonl", "x\ny\n");
    std::unique_ptr<LessonStore> second;
    stderrOf([&] { second = std::make_unique<LessonStore>(folder()); });
    EXPECT_FALSE(second->holdsLock());
    EXPECT_EQ(second->unreadable(), QStringList{"transcript.jsonl（2 行都解不开）"});
    EXPECT_EQ(second->readOnlyReason(), "这节课的文件已损坏，内容解不开（transcript.jsonl）；已只读打开，没有改动任何文件");
}

// A lesson file that can never decode (whole lines or a whole snapshot no writer of a lesson makes) is
// named as damage; one that merely stops short, as a copy or a sync still writing it leaves it, keeps the
// passing reason. Either way the lesson opens read-only and nothing is written.
TEST_F(Readability, DamageIsToldFromAFileStillBeingWritten) {
    // Three sentences of a lecture as heard and translated, and a card made by hand beside them.
    QByteArray transcript;
    // Kept one by one, without their newlines, so that the cases below can garble, break or cut a
    // single line.
    std::vector<QByteArray> lines;
    for (int i = 0; i < 3; ++i) {
        lines.push_back(encodeTranscriptLine(testsupport::capSentence(i, true)));
        transcript += lines.back() + '\n';
    }
    LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("Energy and work"));
    NoteCard mine;
    mine.id = newUuid();
    mine.createdAt = QDateTime(QDate(2026, 3, 4), QTime(9, 20), Qt::UTC);
    mine.titleEn = QStringLiteral("Why the energy stays the same");
    mine.titleZh = QStringLiteral("为什么能量保持不变");
    mine.points.push_back(NotePoint(newUuid(), QStringLiteral("No outside force does work on the system."),
                                    QStringLiteral("没有外力对系统做功。"), true, NoteSource::mine, {}, false));
    canvas.cards.push_back(mine);
    const QByteArray snapshot = Migration::encode({canvas, std::nullopt});
    // The same records with one field of each broken: JSON still, but no record of a lesson.
    const auto broken = [](const QByteArray& json, const char* key) {
        // A text goes where the record has a number. An object with cards is a snapshot and gets
        // the fault in its first card; anything else is a transcript line and gets it directly.
        QJsonObject o = QJsonDocument::fromJson(json).object();
        if (o.contains(QLatin1String("cards"))) {
            QJsonArray cards = o.value(QLatin1String("cards")).toArray();
            // Qt's JSON values are copies, so the changed card has to be put back into the array
            // and the array into the object, or the fault would be lost.
            QJsonObject card = cards[0].toObject();
            card.insert(QLatin1String(key), QStringLiteral("九点二十"));
            cards[0] = card;
            o.insert(QLatin1String("cards"), cards);
        } else {
            o.insert(QLatin1String(key), QStringLiteral("九点二十"));
        }
        // Compact output stays on one line, which a transcript record needs: indented JSON would
        // split into several undecodable lines.
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };

    const QString passing =
        QStringLiteral("这节课的文件暂时读不出，可能正在同步、正被别的程序写入或权限有误；已只读打开，没有改动任何文件");
    const QString damaged = QStringLiteral("这节课的文件已损坏，内容解不开（%1）；已只读打开，没有改动任何文件");
    // The transcript cases garble two lines, as one alone would not be reported. For the snapshot
    // it matters where decoding stops: text that merely ends too early, even empty or in the
    // middle of "false", is incomplete and gets the passing reason. A stray "#" in the middle, or
    // a field of the wrong type, cannot be cured by more bytes and is damage.
    struct Case {
        const char* what;
        QByteArray transcript, snapshot;
        QString problem, reason; // none: the lesson opens writable
    } cases[] = {
        {"lines garbled", QByteArray(lines[0]).replace(':', '=') + '\n' + QByteArray(lines[1]).replace('"', '\'') + '\n',
         snapshot, "transcript.jsonl（2 行都解不开）", damaged.arg("transcript.jsonl")},
        {"records that fail their check", broken(lines[0], "startSec") + '\n' + broken(lines[1], "endSec") + '\n', snapshot,
         "transcript.jsonl（2 行都解不开）", damaged.arg("transcript.jsonl")},
        {"a last line still being written", transcript + lines[2].left(lines[2].size() / 2), snapshot, {}, {}},
        {"a snapshot cut short", transcript, snapshot.left(snapshot.size() * 3 / 5), "canvas.json（内容不完整）", passing},
        {"a snapshot cut within a word", transcript, snapshot.left(snapshot.indexOf("false") + 3), "canvas.json（内容不完整）",
         passing},
        {"an empty snapshot", transcript, "", "canvas.json（内容不完整）", passing},
        {"a snapshot garbled", transcript, QByteArray(snapshot).replace("\"cards\"", "\"cards\" #"),
         "canvas.json（内容解不开）", damaged.arg("canvas.json")},
        {"a card that fails its check", transcript, broken(snapshot, "startSec"), "canvas.json（内容解不开）",
         damaged.arg("canvas.json")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from nothing, so no lock file or lesson file of the case before can
        // affect the result.
        QDir(folder()).removeRecursively();
        put("transcript.jsonl", c.transcript);
        put("canvas.json", c.snapshot);
        std::unique_ptr<LessonStore> store;
        stderrOf([&] { store = std::make_unique<LessonStore>(folder()); });
        EXPECT_EQ(store->unreadable(), c.problem.isEmpty() ? QStringList() : QStringList{c.problem});
        EXPECT_EQ(store->readOnly(), !c.reason.isEmpty());
        if (!c.reason.isEmpty()) EXPECT_EQ(store->readOnlyReason(), c.reason);
        // Closed before the comparison, so a write made on closing would be caught as well as one
        // made on opening.
        store.reset();
        EXPECT_EQ(bytes("transcript.jsonl"), c.transcript);
        EXPECT_EQ(bytes("canvas.json"), c.snapshot);
    }
}

TEST_F(Readability, BoardLinesAreJudgedOnlyThroughTheGivenDecoder) {
    put("board.jsonl", "x\ny\n");
    // Without a decoder the same two lines raise no problem; readProblems cannot tell by itself
    // what a valid board line is.
    EXPECT_TRUE(LessonStore::readProblems(folder()).isEmpty());
    const LessonStore::LineDecodes nothingDecodes = [](QByteArrayView) { return false; };
    // One line that decodes is enough to clear the file, as with the other logs.
    const LessonStore::LineDecodes yDecodes = [](QByteArrayView l) { return l == "y"; };
    EXPECT_EQ(LessonStore::readProblems(folder(), nothingDecodes), QStringList{"board.jsonl（2 行都解不开）"});
    EXPECT_TRUE(LessonStore::readProblems(folder(), yDecodes).isEmpty());
}

TEST(ReadProblems, FolderThatCannotBeListed) {
    QTemporaryDir tmp;
    // The problem names the lesson folder itself, as no file in it could be looked at.
    EXPECT_EQ(LessonStore::readProblems(tmp.filePath("missing")), QStringList{"课程文件夹（No such file or directory）"});
}

TEST(SegmentFile, NonExternalNamesStayInsideTheFolder) {
    // An external name is returned as it is. Any other must be one plain entry name, so a slash, a
    // NUL, an empty name, "." and ".." are refused. Only the exact name ".." is meant: "..rec.caf"
    // is an ordinary file name and is allowed.
    struct Case {
        QString name;
        bool external;
        std::optional<QString> expected;
    } cases[] = {
        {"rec-0001.caf", false, "/l/rec-0001.caf"},
        {"/abs/a.m4a", true, "/abs/a.m4a"},
        {"../other/rec.caf", false, std::nullopt},
        {"sub/rec.caf", false, std::nullopt},
        {"/etc/passwd", false, std::nullopt},
        {"..", false, std::nullopt},
        {".", false, std::nullopt},
        {"", false, std::nullopt},
        {QStringLiteral("a") + QChar(0) + "b", false, std::nullopt},
        {"..rec.caf", false, "/l/..rec.caf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LessonStore::segmentFile("/l/", c.name, c.external), c.expected) << c.name.toStdString();
}

// Only a folder holding nothing but what a new lesson's opening wrote is removed; anything else there,
// a link, or the lock held by an open store keeps it whole.
TEST(NewFolder, RemoveUnusedTakesOnlyAFolderWithNothingButTheLockAndSnapshot) {
    QTemporaryDir tmp;
    // Makes a folder as a new lesson leaves it: a store is opened and closed at once, so its lock
    // is free again, and a snapshot is written beside it. The checks in here are EXPECT because
    // ASSERT returns without a value, which a lambda returning a path cannot do.
    const auto fresh = [&](const QString& name) {
        const QString folder = tmp.path() + "/" + name;
        EXPECT_TRUE(QDir().mkpath(folder));
        { LessonStore store(folder); }
        QFile canvas(folder + "/canvas.json");
        EXPECT_TRUE(canvas.open(QIODevice::WriteOnly));
        canvas.write("{}\n");
        return folder;
    };
    // The target of both links below; it lies outside the lesson folders and must still be there
    // after all the cases.
    const QString outside = tmp.path() + "/outside.json";
    QFile(outside).open(QIODevice::WriteOnly);
    const struct {
        const char* name;
        std::function<void(const QString&)> add;
        bool removed;
    } cases[] = {
        {"lock and snapshot", [](const QString&) {}, true},
        {"empty", [](const QString& f) { QFile::remove(f + "/canvas.json"), QFile::remove(f + "/.lock"); }, true},
        {"a transcript", [](const QString& f) { QFile(f + "/transcript.jsonl").open(QIODevice::WriteOnly); }, false},
        {"a recording", [](const QString& f) { QFile(f + "/rec-1.caf").open(QIODevice::WriteOnly); }, false},
        {"a file of the user's", [](const QString& f) { QFile(f + "/notes.txt").open(QIODevice::WriteOnly); }, false},
        {"a subfolder", [](const QString& f) { QDir().mkpath(f + "/deck-thumbs"); }, false},
        {"a linked snapshot", [&](const QString& f) {
             // The entry has the snapshot's name but is a link, so the name alone must not be
             // enough to count it as the lesson's own.
             QFile::remove(f + "/canvas.json");
             ASSERT_EQ(::symlink(outside.toUtf8().constData(), (f + "/canvas.json").toUtf8().constData()), 0);
         }, false},
        {"a hard-linked snapshot", [&](const QString& f) {
             // A hard link looks like a regular file; what sets it apart is that the same file has
             // a second name outside the folder.
             QFile::remove(f + "/canvas.json");
             ASSERT_EQ(::link(outside.toUtf8().constData(), (f + "/canvas.json").toUtf8().constData()), 0);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = fresh(c.name);
        c.add(folder);
        // Listed after the case's change and with hidden entries, so the lock file counts too. An
        // equal list afterwards shows that a refused folder was not partly emptied.
        const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        EXPECT_EQ(LessonStore::removeUnused(folder), c.removed);
        if (c.removed)
            EXPECT_FALSE(QFileInfo::exists(folder));
        else
            EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    }
    EXPECT_TRUE(QFileInfo::exists(outside));

    // An open store holds the lock: the folder stays until it is closed.
    const QString held = fresh("held");
    {
        LessonStore store(held);
        ASSERT_TRUE(store.holdsLock());
        // The folder holds nothing beyond what may be removed, so the lock is the only thing that
        // keeps it.
        EXPECT_FALSE(LessonStore::removeUnused(held));
        EXPECT_TRUE(QFileInfo(held + "/canvas.json").isFile());
    }
    EXPECT_TRUE(LessonStore::removeUnused(held));
    EXPECT_FALSE(QFileInfo::exists(held));

    // A link in place of the folder is never followed.
    const QString real = fresh("real");
    // The folder behind the link would be removable by its own path, so only the link can be the
    // ground for refusing.
    ASSERT_EQ(::symlink(real.toUtf8().constData(), (tmp.path() + "/link").toUtf8().constData()), 0);
    EXPECT_FALSE(LessonStore::removeUnused(tmp.path() + "/link"));
    EXPECT_TRUE(QFileInfo(real + "/canvas.json").isFile());
}
