#pragma once
// The unattended run chosen on the command line, carried out at most once per process: open a
// stored lesson, replay an audio file as a lesson into a given folder, or listen live for a while.
// File and live runs print a seven-line report on standard error when their session ends; a file
// run then waits for card organising to settle and asks the application to quit. A run that cannot
// begin is refused before anything starts (no model download, no wait) and ends the program with 1,
// saying why and reporting nothing; a live run whose start fails ends it with 1 too. A run stopped by a
// termination signal before its lesson began reports that its lesson never began and fails; a file run
// cut short by one says where, and fails as well.
//
// Everything runs on the main thread; every wait is a timer, never a blocking sleep.
#include "app/core/command_line.h"
#include "app/core/run_report.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

namespace pelmor {

class ShellModels;

class UnattendedRun : public QObject {
    Q_OBJECT
public:
    // `terminate` asks the application to quit with the given exit code (through the quit guard).
    UnattendedRun(std::optional<FileMode> mode, ShellModels& models, std::function<void(int)> terminate,
                  QObject* parent = nullptr);

    const std::optional<FileMode>& mode() const { return mode_; }
    // The run has begun (at most once per process).
    bool started() const { return started_; }
    // The run's report has been written.
    bool reported() const { return reported_; }

    // Begins the run unless there is none, it began already, or a lesson is running right now (then
    // a later call may still begin it).
    void startIfNeeded();

    // The program is asked to end by this termination signal (SIGTERM, …). A file or live run whose
    // lesson has not begun goes no further: it reports, saying so, and its exit code is 1. Once the
    // lesson runs, the quit guard ends it and the run reports then; a file not read to its end makes that
    // report say where the signal cut it, and the exit code 128 + the signal's number (1 still wins: a
    // lesson that did not keep all it made). Returns the exit code as known now; exitCode() has the last.
    int stopBySignal(int signal);
    // What the program ends with for this run: 0, 1 or 128 + a signal's number; final once reported.
    int exitCode() const { return exitCode_; }

    // Waits, in milliseconds; tests shorten them.
    struct Timing {
        int translationPassMs = 100;
        int translationPasses = 50;
        int whisperPassMs = 200;
        // The model wait gives up when the Whisper engine's state has not moved for this long, so a
        // download or load that stalls cannot hold the run forever.
        int whisperStallMs = 5 * 60 * 1000;
        int organizingPassMs = 100;
        int organizingPasses = 900;
        int quitDelayMs = 1000;
    };
    Timing timing;

private:
    bool isFileRun() const { return mode_ && mode_->kind() == FileMode::Kind::file; }
    // Ends a run that cannot begin: its reason and exit code 1, no report.
    void refuse(const QString& why);
    void translationPass(int pass);
    void afterTranslationWait();
    void whisperPass();
    void afterWhisperWait();
    void beginLesson();
    void liveStarted();
    void durationStep();
    void report();
    void organizingPass(int pass);

    std::optional<FileMode> mode_;
    ShellModels& models_;
    std::function<void(int)> terminate_;
    bool started_ = false;
    bool lessonRequested_ = false;
    bool began_ = false; // the run's session was seen running
    QString notBegun_;   // why the run's lesson never began, once that is known
    std::optional<RunFigures::Stop> stopped_; // a file run cut short by a signal
    bool reported_ = false;
    int exitCode_ = 0;
    // Model wait: the last state seen and how long ago it changed.
    std::optional<std::pair<int, double>> whisperSeen_;
    QElapsedTimer whisperSince_;
    // Live duration: measured on the monotonic clock, armed in steps a timer can hold.
    QTimer durationTimer_;
    QElapsedTimer durationClock_;
};

} // namespace pelmor
