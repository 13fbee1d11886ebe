#pragma once
// The report of an unattended file or live run: seven lines on standard error, written in one write.
#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace pelmor {

struct RunFigures {
    QString folder; // the open lesson's folder; empty when none is open
    // What the lesson's files hold.
    qint64 sentences = 0;
    qint64 cards = 0;
    qint64 organised = 0;
    // What the run made but the files do not hold; `unsaved` also when something else was lost.
    qint64 unsavedSentences = 0;
    qint64 unsavedCards = 0;
    bool unsaved = false;
    // Why the run's lesson never began when a termination signal stopped it before; empty otherwise (a
    // start that gave up says why on the line before the report).
    QString notBegun;
    // A file run cut short by a termination signal: the signal's name and, once the lesson had begun,
    // how far the file had been read then, of how long. The report's first line says so in place of
    // "文件模式完成".
    struct Stop {
        QString signal;
        std::optional<double> atSec;
        double fileSec = 0;
    };
    std::optional<Stop> stopped;
    std::vector<double> latency; // seconds from the last partial change to the translation
    std::vector<double> e2e;     // seconds from the sentence's end in the audio to the translation
    QString recognizerInfo;
    QString translatorStatus;
    QString whisperStatus;
    qint64 memoryMiB = -1;
};

namespace RunReport {

// The seven lines, each ended by "\n".
QByteArray compose(const RunFigures& figures, bool live);

// The resident memory of this process in whole mebibytes (VmRSS of /proc/self/status); -1 when it
// cannot be read.
qint64 memoryMiB();
// The same from the text of a status file.
qint64 memoryMiB(const QByteArray& status);

// Writes the bytes to standard error in one write (retrying only the part a short write left).
void writeToStderr(const QByteArray& bytes);

} // namespace RunReport

} // namespace pelmor
