#pragma once
// Records the raw input into numbered segment files "rec-%04d.caf" in the lesson folder: 16 kHz
// mono 16-bit little-endian PCM in CAF, a new file whenever the current one reached the segment
// length. Every file is reported as a RecordingSegment when it opens (duration 0) and when it closes.
// All work runs on the recorder's own serial queue; the capture threads only hand buffers over.
#include "audio/pcm_buffer.h"
#include "records/error.h"
#include "records/serial_queue.h"
#include "records/timeline.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

typedef struct sf_private_tag SNDFILE;

namespace pelmor {

class MonoResampler;

class Recorder {
public:
    using SegmentCallback = std::function<void(const RecordingSegment&)>;
    using ErrorCallback = std::function<void(const Error&)>;

    static constexpr double outRate = 16000;
    // The user default that sets the segment length, in seconds.
    static inline const QString segmentSetting = QStringLiteral("recordSegmentSec");
    static constexpr double defaultSegmentSec = 600;
    // 16-bit integers, 16000 Hz, 1 channel, interleaved.
    static AudioFormat outFormat() { return {outRate, 1, SampleType::Int16, true}; }
    // The segment length for a setting: one that is not a positive finite number gives 600 s.
    static double segmentLength(double setting);
    // The file name of a segment number: "rec-%04d.caf".
    static QString segmentFileName(std::int64_t index);

    // `onSegment` and `onError` are called on the recorder's queue.
    Recorder(QString folder, double anchorSec, double segmentSec, SegmentCallback onSegment, ErrorCallback onError);
    // Writes what was handed over and closes the open file without reporting it; owners call stop().
    ~Recorder();

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Numbers and opens the first file (after the highest "rec-N.caf" in the folder) and returns
    // its segment (duration 0). Throws the writer's error when the file cannot be created.
    RecordingSegment start();
    // Hands a buffer over (empty buffers are ignored) and returns at once.
    void ingest(const PcmBufferPtr& buffer);
    // Flushes the converter, closes the open file and returns its closed segment; none when there
    // is no open file or the recorder already stopped.
    std::optional<RecordingSegment> stop();
    // Seconds written into all segments so far.
    double writtenSec();

    const QString& folder() const { return folder_; }
    double segmentSec() const { return segmentSec_; }
    double anchorSec() const { return anchorSec_; }

private:
    // All below: on queue_ only.
    RecordingSegment openSegment();
    std::optional<RecordingSegment> closeSegment();
    void ingestOnQueue(const PcmBuffer& buffer);
    // The buffer as 16 kHz mono samples appended to `out`; false when it was dropped.
    bool convert(const PcmBuffer& buffer, std::vector<std::int16_t>& out);
    void writeConverted(const std::int16_t* samples, std::int64_t frames);
    void fail(const Error& error);
    void logConvertError(const QString& description);

    const QString folder_;
    const double segmentSec_;
    const double anchorSec_;
    const SegmentCallback onSegment_;
    const ErrorCallback onError_;

    std::unique_ptr<MonoResampler> converter_; // from converterInput_'s rate to 16 kHz
    AudioFormat converterInput_;
    std::vector<float> converted_;
    SNDFILE* file_ = nullptr;
    std::optional<RecordingSegment> current_;
    std::int64_t currentFrames_ = 0;
    std::int64_t totalFrames_ = 0;
    std::int64_t nextIndex_ = 0;
    bool closed_ = false;
    bool failed_ = false;
    std::vector<std::int16_t> scratch_;
    // Repeated convert errors are logged at most once per interval, with a count of those left out.
    std::optional<std::chrono::steady_clock::time_point> lastConvertLog_;
    std::int64_t unloggedConvertErrors_ = 0;

    // Last member: destroyed first, so queued jobs finish while the fields above still exist.
    SerialQueue queue_{"pelmor.recorder"};
};

} // namespace pelmor
