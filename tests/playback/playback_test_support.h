#pragma once
// Tools of the playback tests: a private sound server with a virtual speaker, a recorder of what
// that speaker really played, test tones made with sox, and event-loop waits.
#include "records/timeline.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pelmor::playback_testing {

// Spins the event loop until `done` holds or `ms` passed; returns done().
bool waitUntil(const std::function<bool()>& done, int ms);
void spin(int ms);

// Runs a program to its end; its exit code, or -1 when it did not run.
int run(const QString& program, const QStringList& args);

// A sine tone file made with sox (the format follows the file name's extension), after
// `silenceBefore` seconds of silence.
bool makeTone(const QString& path, double seconds, double hz, int rate = 16000, int channels = 1,
              double silenceBefore = 0);

// Records tones (hz, seconds) one after the other with the lesson recorder into `folder`, as a
// 48 kHz stereo input, in segments of `segmentSec`; writes "recording.jsonl" with the segments as
// the recorder reported them (a closing record replaces the opening one) and returns them.
std::vector<RecordingSegment> recordTones(const QString& folder, const std::vector<std::pair<double, double>>& tones,
                                          double segmentSec);

// A lesson folder's recording list as the recorder leaves it: one JSON line per segment.
void writeRecordingLog(const QString& folder, const std::vector<RecordingSegment>& segments);
std::vector<RecordingSegment> readRecordingLog(const QString& folder);

// The private PulseAudio daemon of scripts/pulse-test-daemon, in a runtime folder of this
// process; clients of this process reach it once start() returned true.
class PulseDaemon {
public:
    bool start(QString* why);
    void stop();
    ~PulseDaemon() { stop(); }

private:
    QString runtime_;
    bool started_ = false;
};

// Records the virtual speaker's monitor: 16 kHz mono float samples, from the moment it started.
class MonitorRecorder {
public:
    static constexpr int rate = 16000;
    bool start(QString* why);
    void stop();
    ~MonitorRecorder() { stop(); }

    size_t size() const;
    std::vector<float> samples(size_t from, size_t to = SIZE_MAX) const;

private:
    void loop();
    void* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::vector<float> samples_;
};

// What the virtual speaker played is recorded in real time: when a busy machine lets the output run dry for
// a moment, the server plays silence there and the rest of the sound comes later. The measures below count
// what sounded, whatever holes lie between.

// Seconds of sound in `samples` (16 kHz): 10 ms windows whose RMS is above `threshold`.
double soundSeconds(const std::vector<float>& samples, double threshold = 0.02);
// Seconds that sounded at full strength: the energy of `samples` over the median power of their loud 10 ms
// windows, so that a window only partly sounding (at the edge of a hole) counts for its part.
double soundingSeconds(const std::vector<float>& samples, double threshold = 0.02);
// The samples from the first loud window to the last one.
std::vector<float> trimmedToSound(const std::vector<float>& samples, double threshold = 0.02);
// The silent stretches between the first and the last loud window.
struct Holes {
    int count = 0;
    double totalSec = 0;
    double longestSec = 0;
};
Holes holesIn(const std::vector<float>& samples, double threshold = 0.02);
// The dominant frequency from the zero-crossing rate (for a clean tone), over the 10 ms windows that sound at
// full strength only: a hole lowers no pitch.
double zeroCrossingHz(const std::vector<float>& samples, int rate = 16000);

} // namespace pelmor::playback_testing
