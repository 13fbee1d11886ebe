// Wake from sleep: logind's PrepareForSleep(false), here sent by a stand-in on a private bus that
// takes the place of the system bus.
#include "audio/audio_source.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::testing_audio;

namespace {

// Starts a dbus-daemon for each test, points the system bus variable at it and claims logind's
// name there over a second, named connection. Signals sent through that connection then reach
// whatever the test opens as the system bus.
class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool(QStringLiteral("dbus-daemon"))) GTEST_SKIP() << "dbus-daemon is not installed";
        if (!haveTool(QStringLiteral("sox"))) GTEST_SKIP() << "sox is not installed";
        QString out;
        ASSERT_EQ(run(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--fork"),
                                                      QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")},
                      &out),
                  0);
        // The daemon prints its address on the first line and the process ID of its forked copy on
        // the second.
        const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
        ASSERT_GE(lines.size(), 2);
        address = lines[0].trimmed();
        pid = lines[1].trimmed().toInt();
        saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // Must be set before the test body creates its AudioSource, because a system bus
        // connection takes its address from this variable when it is opened.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        logind = QDBusConnection::connectToBus(address, QStringLiteral("fake-logind"));
        ASSERT_TRUE(logind.isConnected());
        ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
        if (saved.isEmpty())
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
        // TearDown also runs after a skipped SetUp, where pid is still 0; kill with 0 would signal
        // the test's own process group.
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    void prepareForSleep(bool starting) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << starting;
        ASSERT_TRUE(logind.send(signal));
    }

    QString address;
    int pid = 0;
    QByteArray saved;
    // QDBusConnection has no default constructor; an unknown name gives a disconnected placeholder
    // until SetUp assigns the real one.
    QDBusConnection logind{QStringLiteral("unset")};
    QTemporaryDir dir;
};

} // namespace

TEST_F(PrivateBus, WakingFromSleepIsReportedWhileAnInputRuns) {
    const QString path = dir.filePath(QStringLiteral("tone.wav"));
    // The 10 s tone outlasts the waits before stop(), which add up to about 3.5 s at most.
    ASSERT_TRUE(makeTone(path, 10, 16000, 1));
    AudioSource source;
    std::vector<QString> reasons;
    source.onInterruption = [&](const QString& r) { reasons.push_back(r); };
    source.prepareFile(path, 1.0, {}, {});
    source.resumeFile();

    prepareForSleep(true); // going to sleep: nothing yet
    spin(300);
    EXPECT_TRUE(reasons.empty());
    prepareForSleep(false);
    ASSERT_TRUE(waitUntil([&] { return !reasons.empty(); }, 3000));
    // Leaves time for a second report to arrive, so the comparison below also proves that one wake
    // gives exactly one reason.
    spin(200);
    EXPECT_EQ(reasons, std::vector<QString>{AudioSource::reasonWake});

    source.stop();
    prepareForSleep(false);
    spin(300);
    EXPECT_EQ(reasons.size(), 1u); // stopped: the watch is gone
}
