#pragma once
// The private PulseAudio daemon of the tests (scripts/pulse-test-daemon): started when the first
// test needs it unless it already runs, stopped at the end only when this process started it.
#include <QString>
#include <sys/types.h>

namespace pelmor::testing_audio {

// True when the daemon answers; otherwise `reason` says why it could not start.
bool pulseAvailable(QString* reason);
// Whether PulseAudio is installed at all.
bool pulseInstalled();

// Skips the test on a machine without PulseAudio; fails it when the daemon does not start there.
#define NEED_TEST_PULSE()                                                                                \
    do {                                                                                                 \
        QString pulseReason_;                                                                            \
        if (!::pelmor::testing_audio::pulseAvailable(&pulseReason_)) {                                   \
            if (!::pelmor::testing_audio::pulseInstalled())                                              \
                GTEST_SKIP() << "PulseAudio is not installed on this machine";                          \
            FAIL() << pulseReason_.toStdString();                                                        \
        }                                                                                                \
    } while (false)
// The daemon's pid, or 0 when unknown.
pid_t pulseDaemonPid();
// pactl with the test daemon; returns its exit code.
int pactl(const QStringList& args, QString* output = nullptr);

} // namespace pelmor::testing_audio
