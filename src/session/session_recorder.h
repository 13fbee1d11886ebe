#pragma once
// SessionRecorder: the recording of a session's own audio. Every input buffer goes first to the
// recorder tee (raw, in the input's own format, with its place on the lesson clock) and then on to the
// recogniser; the recording runs on the lesson clock from its anchor, and the segments it closes are
// logged in the lesson as they come.
#include "records/error.h"
#include "records/status_message.h"
#include "records/timeline.h"
#include "session/capture_timeline.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace pelmor {

class LessonClock;
class Recorder;

class SessionRecorder final : public QObject {
    Q_OBJECT

public:
    // What the recorder reads of the session and how it reports. Every call comes on the main thread
    // unless said otherwise; the session outlives the recorder.
    class Session {
    public:
        // Runs a function on the main thread, from any thread; drops it once the session is gone.
        using Poster = std::function<void(std::function<void()>)>;

        virtual ~Session() = default;
        // The lesson clock, read from the capture thread too; it outlives the input.
        virtual LessonClock& clock() = 0;
        // The user setting of the segment length, in seconds (0 when unset).
        virtual double segmentSetting() const = 0;
        virtual Poster poster() = 0;
        // Logs a segment of the recording; throws the store's error.
        virtual void recordSegment(const RecordingSegment& segment) = 0;
        // The same, reporting a failure instead of throwing.
        virtual void recordSegmentReporting(const RecordingSegment& segment) = 0;
        virtual void showStatus(const StatusMessage& message) = 0;
        virtual void reportUnsaved(const QString& message) = 0;
    };

    explicit SessionRecorder(Session& session, QObject* parent = nullptr);
    // A recording still open is closed (its file stays whole) without being logged.
    ~SessionRecorder() override;

    // Starts recording into `folder` from the lesson clock's present second and returns the tee that
    // takes every input buffer with the lesson time of its first frame (the first one is preceded by
    // silence from the start on). Returns none when the recording could not start: reported on the
    // status line and the unsaved-content bar.
    PlacedBufferCallback start(const QString& folder);
    // Closes the recording and logs its last segment; nothing without one.
    void stop();

    // Whether a recording was started and not stopped.
    bool active() const { return recorder_ != nullptr; }
    // Whether a recording is being written: false after a write failure too, while still active.
    bool recording() const { return recording_; }

Q_SIGNALS:
    void recordingChanged();

private:
    void failed(const Error& error);
    void setRecording(bool on);

    Session& session_;
    std::shared_ptr<Recorder> recorder_;
    bool recording_ = false;
};

} // namespace pelmor
