/*
 * Plays test sound through a private PulseAudio server and measures what came out. Input files
 * come from sox or from feeding generated sines to the Recorder, whose reported segments go
 * through a JSON-lines log and back. PulseDaemon::start must succeed before
 * MonitorRecorder::start, because it points this process's environment at the private server. A
 * background thread then appends the monitor's samples to a mutex-guarded vector, from which tests
 * copy ranges. The analysis functions work on such copies in 10 ms windows, judging each window by
 * its RMS or power.
 */
#include "playback_test_support.h"

#include "audio/recorder.h"
#include "records/codec.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>

namespace pelmor::playback_testing {

bool waitUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        // Checks once more after the deadline, so a condition that became true during the last
        // event pass or sleep still counts as success.
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void spin(int ms) {
    // The condition stays false, so this runs for the full time while events are still delivered.
    waitUntil([] { return false; }, ms);
}

// A crash, a failed start and a timeout all give -1, so callers need only compare with 0. Standard
// error is forwarded to the test's own output.
int run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForStarted(10000)) return -1;
    if (!p.waitForFinished(60000)) {
        p.kill();
        // Waits for the killed process to end, so that the QProcess is not destroyed while its
        // child still runs.
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool makeTone(const QString& path, double seconds, double hz, int rate, int channels, double silenceBefore) {
    QStringList args{QStringLiteral("-n"),   QStringLiteral("-r"),      QString::number(rate),
                     QStringLiteral("-c"),   QString::number(channels), QStringLiteral("-b"),
                     QStringLiteral("16"),   path,                      QStringLiteral("synth"),
                     QString::number(seconds), QStringLiteral("sine"),  QString::number(hz),
                     QStringLiteral("vol"),  QStringLiteral("0.5")};
    if (silenceBefore > 0) args << QStringLiteral("pad") << QString::number(silenceBefore) << QStringLiteral("0");
    return run(QStringLiteral("sox"), args) == 0;
}

std::vector<RecordingSegment> recordTones(const QString& folder, const std::vector<std::pair<double, double>>& tones,
                                          double segmentSec) {
    // Declared outside the recorder's scope because its callback holds references to both; they
    // must outlive the recorder.
    std::mutex mutex;
    std::vector<RecordingSegment> reported;
    {
        Recorder recorder(
            folder, 0, segmentSec,
            [&](const RecordingSegment& s) {
                std::lock_guard lock(mutex);
                auto same = std::find_if(reported.begin(), reported.end(),
                                         [&](const RecordingSegment& r) { return r.fileName == s.fileName; });
                // Segments are matched by file name. A later report replaces the stored one unless
                // it has no duration and the stored one does, so a finished length is not lost to
                // a zero.
                if (same == reported.end())
                    reported.push_back(s);
                else if (s.durationSec > 0 || same->durationSec <= 0)
                    *same = s;
            },
            [](const Error&) {});
        recorder.start();
        const AudioFormat format{48000, 2, SampleType::Float32, true};
        // The phase runs on across buffers and tones, so the wave has no jump where one ends and
        // the next begins.
        double phase = 0;
        for (const auto& [hz, seconds] : tones) {
            std::int64_t left = std::int64_t(seconds * format.sampleRate);
            while (left > 0) {
                // The last buffer of a tone may be shorter: 1.5 s is 72000 frames, sent as 17
                // buffers of 4096 and one of 2368.
                const auto frames = std::uint32_t(std::min<std::int64_t>(left, 4096));
                auto buffer = std::make_shared<PcmBuffer>(format, frames);
                buffer->setFrameLength(frames);
                float* out = buffer->floatData(0);
                for (std::uint32_t i = 0; i < frames; ++i) {
                    // Both channels get the same value, interleaved in one plane, at a peak of
                    // 0.5.
                    out[2 * i] = out[2 * i + 1] = float(0.5 * std::sin(phase));
                    phase += 2 * M_PI * hz / format.sampleRate;
                }
                recorder.ingest(buffer);
                left -= frames;
            }
        }
        recorder.stop();
    }
    writeRecordingLog(folder, reported);
    // Returns what the file holds rather than the list in memory, so callers see segments that
    // went through encoding and decoding.
    return readRecordingLog(folder);
}

void writeRecordingLog(const QString& folder, const std::vector<RecordingSegment>& segments) {
    QFile f(QDir(folder).filePath(QStringLiteral("recording.jsonl")));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    for (const auto& s : segments) f.write(encodeLogLine(s) + '\n');
}

std::vector<RecordingSegment> readRecordingLog(const QString& folder) {
    QFile f(QDir(folder).filePath(QStringLiteral("recording.jsonl")));
    std::vector<RecordingSegment> out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    // Splitting leaves an empty piece after the final newline; pieces that do not decode are left
    // out. A log that cannot be opened gives an empty list.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (auto s = decodeLine<RecordingSegment>(line)) out.push_back(*s);
    return out;
}

// ---- PulseDaemon

bool PulseDaemon::start(QString* why) {
    // The process id keeps test programs running at the same time in separate folders.
    runtime_ = QDir::temp().filePath(QStringLiteral("pelmor-pulse-playback-%1").arg(QCoreApplication::applicationPid()));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PELMOR_PULSE_RUNTIME"), runtime_);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(PELMOR_SOURCE_DIR "/scripts/pulse-test-daemon"), {QStringLiteral("start")});
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = QStringLiteral("PulseAudio did not start: ") + QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    started_ = true;
    qputenv("XDG_RUNTIME_DIR", runtime_.toLocal8Bit());
    // PULSE_SERVER would take precedence over the socket found through XDG_RUNTIME_DIR, so it has
    // to go for clients to reach the private daemon.
    qunsetenv("PULSE_SERVER");
    return true;
}

void PulseDaemon::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop, and skips a
    // daemon that did not start.
    if (!started_) return;
    started_ = false;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PELMOR_PULSE_RUNTIME"), runtime_);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(PELMOR_SOURCE_DIR "/scripts/pulse-test-daemon"), {QStringLiteral("stop")});
    p.waitForFinished(30000);
    QDir(runtime_).removeRecursively();
}

// ---- MonitorRecorder

bool MonitorRecorder::start(QString* why) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, uint32_t(rate), 1};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    // 16000 / 50 = 320 samples of 4 bytes, so 1280 bytes per fragment; small fragments keep the
    // recording close to real time.
    attr.fragsize = uint32_t(rate / 50 * sizeof(float)); // 20 ms
    int error = 0;
    auto* s = pa_simple_new(nullptr, "pelmor-playback-test", PA_STREAM_RECORD, "virt_sink.monitor", "monitor", &format,
                            nullptr, &attr, &error);
    if (!s) {
        *why = QStringLiteral("cannot record the monitor: ") + QString::fromUtf8(pa_strerror(error));
        return false;
    }
    stream_ = s;
    // Set before the thread exists, since loop() would return at once if it found the flag false.
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void MonitorRecorder::loop() {
    std::vector<float> chunk(rate / 50);
    while (running_) {
        int error = 0;
        // Blocks until the whole chunk is filled. The mutex is taken only afterwards, so size()
        // and samples() do not wait on the server.
        if (pa_simple_read(static_cast<pa_simple*>(stream_), chunk.data(), chunk.size() * sizeof(float), &error) < 0)
            break;
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), chunk.begin(), chunk.end());
    }
}

void MonitorRecorder::stop() {
    if (!stream_) return;
    // The order matters: clear the flag, join, then free, because the thread may still be reading
    // from the stream. The samples remain available afterwards.
    running_ = false;
    if (thread_.joinable()) thread_.join();
    pa_simple_free(static_cast<pa_simple*>(stream_));
    stream_ = nullptr;
}

size_t MonitorRecorder::size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::vector<float> MonitorRecorder::samples(size_t from, size_t to) const {
    std::lock_guard lock(mutex_);
    // Clamping lets the default SIZE_MAX mean "up to now"; a start at or past the end gives an
    // empty result.
    to = std::min(to, samples_.size());
    if (from >= to) return {};
    return {samples_.begin() + std::ptrdiff_t(from), samples_.begin() + std::ptrdiff_t(to)};
}

// ---- analysis

namespace {
constexpr size_t kWindow = 160; // 10 ms at 16 kHz
// Mean square of the samples; n must not be 0.
double power(const float* p, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(p[i]) * p[i];
    return sum / double(n);
}
bool loud(const float* p, size_t n, double threshold) {
    return std::sqrt(power(p, n)) > threshold;
}
// The median power of the loud windows; 0 without any.
double steadyPower(const std::vector<float>& samples, double threshold) {
    std::vector<double> powers;
    for (size_t i = 0; i + kWindow <= samples.size(); i += kWindow)
        if (const double p = power(samples.data() + i, kWindow); std::sqrt(p) > threshold) powers.push_back(p);
    if (powers.empty()) return 0;
    // The median ignores the few windows only partly filled at the edges of holes, which would
    // pull a mean down. With an even count it takes the upper middle value.
    std::nth_element(powers.begin(), powers.begin() + std::ptrdiff_t(powers.size() / 2), powers.end());
    return powers[powers.size() / 2];
}
} // namespace

double soundSeconds(const std::vector<float>& samples, double threshold) {
    size_t windows = 0;
    for (size_t i = 0; i + kWindow <= samples.size(); i += kWindow)
        if (loud(samples.data() + i, kWindow, threshold)) ++windows;
    return double(windows * kWindow) / 16000.0;
}

double soundingSeconds(const std::vector<float>& samples, double threshold) {
    const double steady = steadyPower(samples, threshold);
    // Also covers empty input, so power() below is not called with a length of 0.
    if (steady <= 0) return 0;
    // Mean power times length is the energy. For example, 100 full windows and one at half power
    // give 100.5 windows' worth, or 1.005 s.
    return power(samples.data(), samples.size()) * double(samples.size()) / steady / 16000.0;
}

std::vector<float> trimmedToSound(const std::vector<float>& samples, double threshold) {
    // SIZE_MAX means no loud window was found. The result is cut at window boundaries, so its
    // length is a multiple of kWindow.
    size_t first = SIZE_MAX, last = 0;
    for (size_t i = 0; i + kWindow <= samples.size(); i += kWindow) {
        if (!loud(samples.data() + i, kWindow, threshold)) continue;
        first = std::min(first, i);
        last = i + kWindow;
    }
    if (first == SIZE_MAX) return {};
    return {samples.begin() + std::ptrdiff_t(first), samples.begin() + std::ptrdiff_t(last)};
}

Holes holesIn(const std::vector<float>& samples, double threshold) {
    // Trimmed sound begins and ends with a loud window, so each quiet run is closed by a loud one
    // and gets counted inside the loop. Three quiet windows in a row make one hole of 0.03 s.
    const std::vector<float> sound = trimmedToSound(samples, threshold);
    Holes holes;
    size_t run = 0;
    for (size_t i = 0; i + kWindow <= sound.size(); i += kWindow) {
        if (!loud(sound.data() + i, kWindow, threshold)) {
            ++run;
            continue;
        }
        if (run == 0) continue;
        const double seconds = double(run * kWindow) / 16000.0;
        ++holes.count;
        holes.totalSec += seconds;
        holes.longestSec = std::max(holes.longestSec, seconds);
        run = 0;
    }
    return holes;
}

double zeroCrossingHz(const std::vector<float>& samples, int rate) {
    // Windows at half the steady power or more; crossings are counted between neighbouring samples of
    // such windows only.
    const double steady = steadyPower(samples, 0.02);
    size_t crossings = 0, pairs = 0;
    bool previousSteady = false;
    for (size_t w = 0; w + kWindow <= samples.size(); w += kWindow) {
        const bool steadyWindow = steady > 0 && power(samples.data() + w, kWindow) >= steady / 2;
        if (steadyWindow) {
            // The pair reaching back to sample w - 1 counts only if the previous window was steady
            // too. This keeps pairs from spanning a hole and avoids reading before index 0 in the
            // first window.
            for (size_t i = (previousSteady ? w : w + 1); i < w + kWindow; ++i, ++pairs)
                if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
        }
        previousSteady = steadyWindow;
    }
    if (pairs == 0) return 0;
    // A sine crosses zero twice per period, so 880 crossings over 16000 pairs at 16 kHz give 440
    // Hz. Dividing by counted pairs leaves the skipped windows out of the time.
    return double(crossings) / 2.0 / (double(pairs) / rate);
}

} // namespace pelmor::playback_testing
