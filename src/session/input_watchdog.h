#pragma once
// InputWatchdog: notices when sound stops reaching the recogniser without any error (a muted or
// unplugged microphone, a missing permission, a changed device, a computer that slept). Every second
// the lesson time is compared with the relay's stamps: a silent input raises the no-sound banner, a
// microphone that delivers nothing is rebuilt (at most three times in a row, 15 s apart), and a burst
// of interruption notices makes one rebuild after the last of them.
#include "session/audio_relay.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <limits>
#include <memory>

namespace pelmor {

class InputWatchdog final : public QObject {
    Q_OBJECT

public:
    // What the watchdog reads of the session and what it asks of it. Every call comes on the main
    // thread; the session outlives the watchdog.
    class Session {
    public:
        virtual ~Session() = default;
        // A session is listening (not paused, not idle).
        virtual bool listening() const = 0;
        // A session operation (a start, pause, resume or rebuild) is between its steps.
        virtual bool operationRunning() const = 0;
        virtual double clockSeconds() const = 0;
        virtual AudioRelay::Stamps stamps() const = 0;
        // The input is the microphone (the only one rebuilt for missing buffers: system audio fills
        // silence by itself and a file stands still only when its reader does).
        virtual bool microphoneInput() const = 0;
        // The audio banner shows (any kind), and whether it is a startup or reconnect one, which says
        // more than the no-sound banner and stays.
        virtual bool audioWarningShown() const = 0;
        virtual bool strongerAudioWarningShown() const = 0;
        virtual void showNoSoundWarning(const QString& text) = 0;
        virtual void clearAudioWarning() = 0;
        // Rebuilds the input inside the running session; false when it was refused (nothing started).
        virtual bool rebuildInput(const QString& reason) = 0;
    };

    explicit InputWatchdog(Session& session, QObject* parent = nullptr);

    // The once-a-second look at the stamps; only while listening and no operation runs.
    void check();
    // An interruption notice of the audio source (device change, wake); dropped outside listening.
    void interrupted(const QString& reason);
    // A rebuild asked for by notices and not yet started is dropped.
    void cancelRebuild();
    // The lesson clock was reset: rebuilds counted in its seconds are forgotten.
    void forgetRebuilds();

    bool rebuildPending() const { return rebuildTimer_ != nullptr; }
    // Watchdog rebuilds in a row, and the lesson second of the last rebuild started.
    int rebuildsInARow() const { return rebuilds_; }
    double lastRebuildSec() const { return lastRebuildSec_; }

private:
    void rebuild(const QString& reason);

    Session& session_;
    int rebuilds_ = 0;
    double lastRebuildSec_ = -std::numeric_limits<double>::infinity();
    std::unique_ptr<QTimer> rebuildTimer_;
};

} // namespace pelmor
