// The API-key file: trimmed content, 0600, atomic replacement without leftovers, the blank key that
// deletes, the failures that leave the old key in place, and the one-time move out of the keyring.
#include "app/core/keychain.h"

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/stat.h>

using namespace pelmor;
using testsupport::StderrCapture;

namespace {

const QString kKey = QStringLiteral("sk-ant-test-4f2a9c");

class KeyFile : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString folder() const { return dir.path() + QStringLiteral("/Pelmora"); }
    QString path() const { return folder() + QStringLiteral("/anthropic-api-key"); }

    static QByteArray bytes(const QString& p) {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    static void write(const QString& p, const QByteArray& content) {
        QDir().mkpath(QFileInfo(p).path());
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    static unsigned mode(const QString& p) {
        struct stat st {};
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
    }
    QStringList leftovers() const {
        return QDir(folder()).entryList({QStringLiteral(".key-*")}, QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    // A keyring reader that counts how often it was asked.
    int legacyCalls = 0;
    std::function<QString()> legacy(const QString& text) {
        return [this, text] {
            ++legacyCalls;
            return text;
        };
    }
};

TEST_F(KeyFile, SavesTheTrimmedKeyWithMode0600AndNoNewlineThenLoadsItBack) {
    StderrCapture err;
    const auto result = Keychain::save(QStringLiteral("  \t") + kKey + QStringLiteral("\n\n"), path());
    ASSERT_TRUE(result.ok()) << result.error->description().toStdString();
    EXPECT_EQ(bytes(path()), kKey.toUtf8());
    EXPECT_EQ(mode(path()), 0600u);
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_EQ(Keychain::load(path(), legacy(QStringLiteral("other"))), kKey);
    EXPECT_EQ(legacyCalls, 0);
    EXPECT_TRUE(err.finish().isEmpty());
}

TEST_F(KeyFile, ReplacingAKeySwapsTheWholeFileInOneStep) {
    ASSERT_TRUE(Keychain::save(kKey, path()).ok());
    struct stat before {};
    ::stat(QFile::encodeName(path()).constData(), &before);
    ASSERT_TRUE(Keychain::save(QStringLiteral("sk-ant-test-second"), path()).ok());
    struct stat after {};
    ::stat(QFile::encodeName(path()).constData(), &after);
    EXPECT_EQ(bytes(path()), QByteArray("sk-ant-test-second"));
    EXPECT_NE(before.st_ino, after.st_ino) << "rewritten in place instead of renamed over";
    EXPECT_EQ(mode(path()), 0600u);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(KeyFile, CreatesTheMissingFolders) {
    const QString deep = dir.path() + QStringLiteral("/a/b/Pelmora/anthropic-api-key");
    ASSERT_TRUE(Keychain::save(kKey, deep).ok());
    EXPECT_EQ(bytes(deep), kKey.toUtf8());
}

TEST_F(KeyFile, ABlankKeyDeletesTheFileAndClearingNothingSucceeds) {
    for (const QString& blank : {QString(), QStringLiteral(" \n\t ")}) {
        ASSERT_TRUE(Keychain::save(kKey, path()).ok());
        ASSERT_TRUE(Keychain::save(blank, path()).ok());
        EXPECT_FALSE(QFile::exists(path()));
        EXPECT_TRUE(Keychain::save(blank, path()).ok()) << "clearing when no file exists";
        EXPECT_EQ(Keychain::load(path(), legacy(QString())), QString());
    }
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(KeyFile, FileContentIsTrimmedOnLoadAndAnEmptyFileNeverAsksTheKeyring) {
    struct Case {
        QByteArray content;
        QString expected;
    };
    const Case cases[] = {
        {kKey.toUtf8() + "\n", kKey},
        {"  " + kKey.toUtf8() + " \r\n", kKey},
        {"", QString()},
        {" \n", QString()},
    };
    for (const Case& c : cases) {
        write(path(), c.content);
        EXPECT_EQ(Keychain::load(path(), legacy(QStringLiteral("sk-ant-test-legacy"))), c.expected) << c.content.constData();
    }
    EXPECT_EQ(legacyCalls, 0);
}

TEST_F(KeyFile, AnUnreadableFileTakesTheKeyringItemTrimmedAndWritesItBack) {
    // Bytes that are not UTF-8 count as unreadable, like a missing file.
    for (const QByteArray& broken : {QByteArray("\xff\xfe k"), QByteArray()}) {
        if (broken.isEmpty())
            QFile::remove(path());
        else
            write(path(), broken);
        legacyCalls = 0;
        StderrCapture err;
        const QString loaded = Keychain::load(path(), legacy(QStringLiteral(" sk-ant-test-legacy\n")));
        EXPECT_EQ(loaded, QStringLiteral("sk-ant-test-legacy")) << "no newline may reach a request header";
        EXPECT_EQ(legacyCalls, 1);
        EXPECT_EQ(bytes(path()), QByteArray("sk-ant-test-legacy"));
        EXPECT_EQ(mode(path()), 0600u);
        EXPECT_TRUE(err.finish().isEmpty());
    }
}

TEST_F(KeyFile, NothingAnywhereLoadsEmptyAndCreatesNoFile) {
    EXPECT_EQ(Keychain::load(path(), legacy(QString())), QString());
    EXPECT_EQ(legacyCalls, 1);
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(KeyFile, FailedSavesLeaveTheOldStateAndNoTemporaryFile) {
    ASSERT_TRUE(QDir().mkpath(path() + QStringLiteral("/occupied")));
    // The destination is a non-empty folder: the rename fails after the temporary file was written.
    const auto renamed = Keychain::save(kKey, path());
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error->domain(), QStringLiteral("POSIX"));
    EXPECT_TRUE(renamed.error->code() == EISDIR || renamed.error->code() == ENOTEMPTY) << renamed.error->code();
    EXPECT_TRUE(QFileInfo(path()).isDir());
    EXPECT_TRUE(leftovers().isEmpty());
    // Clearing cannot remove a folder.
    EXPECT_FALSE(Keychain::save(QString(), path()).ok());

    // The folder cannot be created because a file stands in its place.
    const QString blocked = dir.path() + QStringLiteral("/plain");
    write(blocked, "x");
    const auto noFolder = Keychain::save(kKey, blocked + QStringLiteral("/anthropic-api-key"));
    ASSERT_FALSE(noFolder.ok());
    EXPECT_EQ(noFolder.error->code(), ENOTDIR);
    EXPECT_EQ(bytes(blocked), QByteArray("x"));
}

TEST(KeyFileLocation, FollowsXdgDataHomeAndFallsBackToTheHomeFolder) {
    EXPECT_EQ(Keychain::fileFor(QStringLiteral("/home/u"), QStringLiteral("/data")),
              QStringLiteral("/data/Pelmora/anthropic-api-key"));
    EXPECT_EQ(Keychain::fileFor(QStringLiteral("/home/u"), QString()),
              QStringLiteral("/home/u/.local/share/Pelmora/anthropic-api-key"));
    EXPECT_EQ(Keychain::fileFor(QStringLiteral("/home/u"), QStringLiteral("relative/data")),
              QStringLiteral("/home/u/.local/share/Pelmora/anthropic-api-key"));
    // This run's private data folder.
    EXPECT_EQ(Keychain::file(), testsupport::privateHome() + QStringLiteral("/data/Pelmora/anthropic-api-key"));
}

TEST(LegacyKeyring, WithoutASessionBusTheKeyringIsSkippedQuietly) {
    if (qEnvironmentVariableIsSet("PELMOR_TEST_KEYRING")) GTEST_SKIP() << "a session bus is provided";
    ASSERT_FALSE(Keychain::sessionBusAvailable());
    StderrCapture err;
    EXPECT_EQ(Keychain::loadLegacy(), QString());
    QFile::remove(Keychain::file());
    EXPECT_EQ(Keychain::load(), QString());
    EXPECT_TRUE(err.finish().isEmpty());
}

TEST(LegacyKeyring, ABusThatNeverAnswersIsGivenUpAfterTheTimeLimit) {
    if (qEnvironmentVariableIsSet("PELMOR_TEST_KEYRING")) GTEST_SKIP() << "a session bus is provided";
    // A socket that takes connections into its backlog and never speaks.
    QTemporaryDir dir;
    const QByteArray socketPath = QFile::encodeName(dir.path() + QStringLiteral("/bus"));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath);

    StderrCapture err;
    EXPECT_EQ(Keychain::loadLegacy(300), QString());
    EXPECT_TRUE(err.finish().isEmpty());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::close(fd);
}

// Runs only inside with-keyring.sh, which provides a private bus and an unlocked keyring.
TEST(LegacyKeyring, TheKeyringItemMovesIntoTheFileOnceAndStaysInTheKeyring) {
    if (!qEnvironmentVariableIsSet("PELMOR_TEST_KEYRING")) GTEST_SKIP() << "needs with-keyring.sh";
    SecretSchema schema{};
    schema.name = "org.freedesktop.Secret.Generic";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Pelmora", "sk-ant-test-keyring\n",
                                                       nullptr, &error, "service", "Pelmora", "account",
                                                       "anthropic-api-key", nullptr);
    if (error) g_error_free(error);
    ASSERT_TRUE(stored);

    StderrCapture err;
    QFile::remove(Keychain::file());
    EXPECT_EQ(Keychain::load(), QStringLiteral("sk-ant-test-keyring"));
    QFile f(Keychain::file());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("sk-ant-test-keyring"));
    // The file now answers; the keyring item is read, never changed.
    EXPECT_EQ(Keychain::load(), QStringLiteral("sk-ant-test-keyring"));
    EXPECT_EQ(Keychain::loadLegacy(), QStringLiteral("sk-ant-test-keyring\n"));
    EXPECT_FALSE(err.finish().contains(testsupport::secretMarker));
}

} // namespace
