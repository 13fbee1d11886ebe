/*
 * Starts the tests' PulseAudio daemon on first demand by running a script, and remembers the
 * outcome in one process-wide state. pulseAvailable() fills that state and redirects the
 * environment, which child processes and libpulse then read, so it has to run before a test
 * connects. The global test environment stops the daemon after the last test.
 */
#include "pulse_env.h"

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>
#include <gtest/gtest.h>

namespace pelmor::testing_audio {

namespace {

QString script() { return QStringLiteral(PELMOR_SOURCE_DIR "/scripts/pulse-test-daemon"); }

QString runtimeDir() {
    const QString given = qEnvironmentVariable("PELMOR_PULSE_RUNTIME");
    return given.isEmpty() ? QStringLiteral(PELMOR_PULSE_RUNTIME_DEFAULT) : given;
}

struct State {
    bool tried = false;
    bool available = false;
    bool startedHere = false;
    QString reason;
};

State& state() {
    static State s;
    return s;
}

class PulseEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (state().startedHere) run(script(), {QStringLiteral("stop")});
    }
};

// Registered during static initialization, before the tests run; GoogleTest takes ownership of the
// object.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

} // namespace

bool pulseAvailable(QString* reason) {
    State& s = state();
    if (!s.tried) {
        // Set before the attempt, so a failed start is not repeated for each test.
        s.tried = true;
        qputenv("PELMOR_PULSE_RUNTIME", runtimeDir().toUtf8());
        // Asked before the start, because afterwards a daemon that already ran looks the same as a
        // new one.
        const bool running = run(script(), {QStringLiteral("status")}) == 0;
        QString output;
        const int rc = run(script(), {QStringLiteral("start")}, &output, 20000);
        if (rc == 0) {
            s.available = true;
            s.startedHere = !running;
            qputenv("XDG_RUNTIME_DIR", runtimeDir().toUtf8());
            // A server named here would take precedence over the socket in the runtime folder.
            qunsetenv("PULSE_SERVER");
        } else {
            s.reason = QStringLiteral("PulseAudio could not start: ") + output.trimmed();
        }
    }
    if (reason) *reason = s.reason;
    return s.available;
}

bool pulseInstalled() { return !QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty(); }

pid_t pulseDaemonPid() {
    QFile f(QDir(runtimeDir()).filePath(QStringLiteral("daemon.pid")));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return pid_t(f.readAll().trimmed().toLongLong());
}

int pactl(const QStringList& args, QString* output) { return run(QStringLiteral("pactl"), args, output); }

} // namespace pelmor::testing_audio
