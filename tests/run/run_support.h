#pragma once
// Runs the real pelmor program for the end-to-end tests: a private home per run, the offscreen
// platform, no session bus, and a spoken lecture made with espeak-ng at test time.
#include "test_support.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

namespace runtest {

// The lecture WAVs (16 kHz mono), made once per test program; empty with `why` set when espeak-ng
// or sox is missing. `brief`: eight sentences with short pauses, about 40 s. `withLongPause`: about
// a minute of speech, 30 s of silence (long enough for the card flush of a long pause, even when the
// recogniser lags behind the paced file), then a few more sentences.
enum class Lecture { brief, withLongPause };
QString lecture(QString* why = nullptr, Lecture which = Lecture::brief);

// How long a test waits for a paced file run to end or to reach a point in it: a guard against a hang,
// not a measure. Beside a loaded machine the recogniser falls several times behind the pace (a 40 s
// lecture at 4× took over two minutes beside four builds' worth of load on eight cores).
constexpr int kPacedRunMs = 330000;

// One pelmor process with a home of its own.
class Pelmor {
public:
    Pelmor();
    ~Pelmor();

    const QString& home() const { return home_; }
    QString dataHome() const { return home_ + QStringLiteral("/data"); }
    // Extra environment for the next start (for example XDG_RUNTIME_DIR of a sound server).
    void setEnv(const QString& name, const QString& value);
    // The next start gets no display and no platform choice at all (it must find its own way).
    void withoutDisplay() { noDisplay_ = true; }
    // Writes the Claude key file of this home.
    void writeKey(const QString& key);

    void start(const QStringList& arguments);
    // Waits for the end; false when it did not end in time (then it is killed).
    bool waitForExit(int timeoutMs);
    // Waits until the condition holds while collecting standard error; false on time-out or exit.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs);
    void terminate(); // SIGTERM
    void signal(int signal);
    void kill();      // SIGKILL: no clean-up of any kind
    bool running() const;
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    // Everything written to standard error so far, and its lines.
    QByteArray err();
    QStringList errLines();
    // Everything written to standard output so far.
    QByteArray out();

private:
    QTemporaryDir dir_;
    QString home_;
    QStringList extraEnv_;
    bool noDisplay_ = false;
    std::unique_ptr<QProcess> process_;
    QByteArray err_;
};

using testsupport::lines;
// The index of the first line starting with `start`, from `from` on; -1 when none.
qsizetype find(const QStringList& lines, const QString& start, qsizetype from = 0);

} // namespace runtest
