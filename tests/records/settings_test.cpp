#include "records/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace pelmor;

TEST(Settings, TypedReadsFallBackOnAbsentOrMismatchedValues) {
    QTemporaryDir tmp;
    const QString ini = tmp.filePath(QStringLiteral("pelmor.ini"));
    {
        QSettings raw(ini, QSettings::IniFormat);
        raw.setValue("flagTrue", true);
        raw.setValue("flagText", "No");
        raw.setValue("flagOdd", "maybe");
        raw.setValue("count", 42);
        raw.setValue("ratio", 0.25);
        raw.setValue("ratioText", " 1.5 ");
        raw.setValue("huge", "1e300");
        raw.setValue("nan", "nan");
        raw.setValue("path", "/data/x, y");
        raw.setValue("list", QStringList{"a", "b"});
    }
    Settings s(ini);
    EXPECT_TRUE(s.boolean("flagTrue", false));
    EXPECT_FALSE(s.boolean("flagText", true));
    EXPECT_TRUE(s.boolean("flagOdd", true));
    EXPECT_FALSE(s.boolean("missing", false));
    EXPECT_EQ(s.integer("count", -1), 42);
    EXPECT_EQ(s.number("count", -1), 42.0);
    EXPECT_EQ(s.number("ratio", -1), 0.25);
    EXPECT_EQ(s.integer("ratio", -1), -1); // not whole
    EXPECT_EQ(s.number("ratioText", -1), 1.5);
    EXPECT_EQ(s.integer("huge", 7), 7);   // beyond the 64-bit range
    EXPECT_EQ(s.number("nan", 3), 3.0);   // not finite
    EXPECT_EQ(s.number("flagOdd", 3), 3.0);
    EXPECT_EQ(s.string("path"), QStringLiteral("/data/x, y"));
    EXPECT_EQ(s.string("list"), std::nullopt);
    EXPECT_EQ(s.string("missing"), std::nullopt);
    EXPECT_EQ(s.string("missing", QStringLiteral("d")), QStringLiteral("d"));
}

TEST(Settings, LaunchArgumentsOverrideForOneRun) {
    EXPECT_EQ(Settings::parseLaunchArguments({"pelmor", "-dataRoot", "/tmp/a", "--verbose", "x", "-offset", "-5", "-dangling"}),
              (QHash<QString, QString>{{"dataRoot", "/tmp/a"}, {"offset", "-5"}}));

    QTemporaryDir tmp;
    const QString ini = tmp.filePath(QStringLiteral("pelmor.ini"));
    {
        Settings s(ini);
        s.setValue("dataRoot", "/stored");
        s.setValue("autoScroll", true);
        s.setLaunchArguments({"pelmor", "-dataRoot", "/from/args", "-autoScroll", "NO", "-dataRoot", "/later"});
        EXPECT_EQ(s.string("dataRoot"), QStringLiteral("/later"));
        EXPECT_FALSE(s.boolean("autoScroll", true));
        EXPECT_EQ(s.integer("offset", 0), 0);
        s.sync();
    }
    // Overrides are never stored.
    Settings again(ini);
    EXPECT_EQ(again.string("dataRoot"), QStringLiteral("/stored"));
    EXPECT_TRUE(again.boolean("autoScroll", false));
}

TEST(Settings, ProcessLaunchArgumentsReachEverySettingsObjectAndAreNeverStored) {
    QTemporaryDir tmp;
    const QString ini = tmp.filePath(QStringLiteral("pelmor.ini"));
    {
        QSettings raw(ini, QSettings::IniFormat);
        raw.setValue("procEndpoint", "http://stored");
        raw.setValue("procMuted", false);
    }
    Settings before(ini); // made before the arguments arrive: sees them too
    Settings::setProcessLaunchArguments({"pelmor", "--file", "a.wav", "-procEndpoint", "http://127.0.0.1:9", "-procMuted", "1"});
    Settings after(ini);
    for (const Settings* s : {&before, &after}) {
        EXPECT_EQ(s->string("procEndpoint"), QStringLiteral("http://127.0.0.1:9"));
        EXPECT_TRUE(s->boolean("procMuted", false));
    }
    // An object's own overrides come first.
    after.setLaunchArguments({"-procEndpoint", "http://own"});
    EXPECT_EQ(after.string("procEndpoint"), QStringLiteral("http://own"));
    EXPECT_EQ(before.string("procEndpoint"), QStringLiteral("http://127.0.0.1:9"));
    after.sync();
    before.sync();
    {
        QSettings raw(ini, QSettings::IniFormat);
        EXPECT_EQ(raw.value("procEndpoint").toString(), QStringLiteral("http://stored"));
        EXPECT_FALSE(raw.value("procMuted").toBool());
    }
    // A value stored during the run replaces the launch argument, as for an object's own overrides.
    before.setValue("procMuted", false);
    EXPECT_FALSE(after.boolean("procMuted", true));
}

namespace {

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What the body writes to standard error.
QByteArray stderrOf(const std::function<void()>& body) {
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(capture), 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    QByteArray out;
    std::rewind(capture);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;) out.append(buffer, qsizetype(n));
    std::fclose(capture);
    return out;
}

} // namespace

// Another program writing the settings file holds its lock (as a disk slow to take the write holds the
// writer): a stored value, or a removal, reads at once through every Settings object of the process, and
// neither storing nor reading waits for the file, which changes once its lock is let go.
TEST(SettingsSaves, AStoredValueReadsAtOnceWhileTheFileWaitsForItsLock) {
    QTemporaryDir tmp;
    const QString ini = tmp.filePath(QStringLiteral("pelmor.ini"));
    {
        QSettings raw(ini, QSettings::IniFormat);
        raw.setValue("kept", "yes");
        raw.setValue("gone", "soon");
    }
    const QByteArray before = fileBytes(ini);
    auto lock = std::make_unique<QLockFile>(ini + QStringLiteral(".lock"));
    ASSERT_TRUE(lock->tryLock());

    // A caller that waits for the lock is let go after a while, and said to have waited.
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::atomic<bool> waited{false};
    std::thread watchdog([&] {
        std::unique_lock guard(mutex);
        if (!doneChanged.wait_for(guard, std::chrono::seconds(10), [&] { return done; })) {
            waited = true;
            lock->unlock();
        }
    });
    {
        Settings s(ini);
        s.setValue("saveAudioAsked", true);
        s.remove("gone");
        QCoreApplication::processEvents();
        Settings other(ini);
        for (const Settings* reader : {&s, &other}) {
            EXPECT_TRUE(reader->boolean("saveAudioAsked", false));
            EXPECT_FALSE(reader->contains("gone"));
            EXPECT_EQ(reader->string("kept"), QStringLiteral("yes"));
        }
    }
    {
        std::lock_guard guard(mutex);
        done = true;
    }
    doneChanged.notify_all();
    watchdog.join();
    EXPECT_FALSE(waited) << "the caller waited for the settings file";
    EXPECT_EQ(fileBytes(ini), before) << "written without its lock";

    lock.reset();
    Settings::awaitSaves();
    const QByteArray after = fileBytes(ini);
    EXPECT_TRUE(after.contains("saveAudioAsked=true")) << after.constData();
    EXPECT_TRUE(after.contains("kept=yes")) << after.constData();
    EXPECT_FALSE(after.contains("gone")) << after.constData();
    Settings later(ini);
    EXPECT_TRUE(later.boolean("saveAudioAsked", false));
    EXPECT_FALSE(later.contains("gone"));
    EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden).size() == 1) << "a copy was left behind";
}

// A settings file that cannot be written: the value still reads for the rest of the run, and the failure
// is said on standard error.
TEST(SettingsSaves, AFailedSaveIsSaidAndTheValueHoldsForTheRun) {
    QTemporaryDir tmp;
    QFile notAFolder(tmp.filePath(QStringLiteral("config")));
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();
    const QString ini = tmp.filePath(QStringLiteral("config/pelmor.ini"));
    Settings s(ini);
    const QByteArray said = stderrOf([&] {
        s.setValue("fontSize", 21);
        Settings::awaitSaves();
    });
    EXPECT_TRUE(said.contains(QByteArray(QByteArray("[settings] ") + ini.toUtf8() + " 写不进去（"))) << said.constData();
    EXPECT_TRUE(said.contains("fontSize 的新值只在本次有效")) << said.constData();
    EXPECT_EQ(s.integer("fontSize", 0), 21);
    EXPECT_EQ(Settings(ini).integer("fontSize", 0), 21);
}
