// System-audio input: the monitor of the default PulseAudio sink, with the wall-clock silence fill.
#include "audio_internal.h"
#include "audio_source.h"
#include "pulse.h"
#include "silence_fill.h"

#include "records/diag.h"
#include "records/numbers.h"

#include <QDateTime>
#include <QPromise>
#include <QTimer>
#include <cstring>

namespace pelmor {

namespace audio_detail {

// Gives the buffer format together with the matching stream spec for a source; an empty result
// makes the build below fail.
std::optional<std::pair<AudioFormat, pa_sample_spec>> captureFormat(const pa_sample_spec& source);

namespace {

double wallNow() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// Monitor streams deliver fragments of about this many frames.
constexpr std::uint32_t systemFragmentFrames = 1024;

Error buildError(int status, const QString& text) {
    return Error(AudioSource::errorDomain, status, text + QStringLiteral("（") + QString::number(status) + QStringLiteral("）"));
}

} // namespace

// Owns the parts of one running capture. Let it go through teardownSystemTap(), since destroying
// it alone does not set the flag that stops the fill steps from scheduling themselves again.
struct SystemTap {
    std::unique_ptr<pulse::Connection> connection;
    std::unique_ptr<pulse::RecordStream> stream;
    std::unique_ptr<SerialQueue> fillQueue;
    std::shared_ptr<std::atomic<bool>> fillCancelled;
};

// The flag is set first, so a step that is running cannot keep the chain going while the queue is
// being destroyed. The stream goes before the connection it was created on. Parts not built yet
// are null and are skipped, which lets a failed build use this too.
void teardownSystemTap(SystemTap& tap) {
    if (tap.fillCancelled) tap.fillCancelled->store(true);
    tap.fillQueue.reset(); // waits for a fill step in progress
    tap.stream.reset();
    tap.connection.reset();
}

// The state shared by the stream's data callback and the fill step.
struct FillShared {
    // Also held during delivery, so silence and real fragments go out in the order in which they
    // were counted. The fields other than `fill` are set before the stream connects and only read
    // afterwards.
    std::mutex lock;
    SilenceFill fill;
    AudioFormat format;
    std::shared_ptr<Gate> gate;
    BufferCallback raw;
    BufferCallback onBuffer;

    FillShared(double rate, double now) : fill(rate, now) {}
};

namespace {

// The body of one data callback (capture thread): a copy of the fragment, after any top-up.
void onSystemData(FillShared& shared, const void* data, size_t bytes) {
    const int bytesPerFrame = shared.format.bytesPerFrame();
    if (!data || bytes == 0 || bytesPerFrame <= 0) return;
    // A trailing partial frame is dropped: 4098 bytes at 4 bytes a frame give 1024 frames.
    const size_t frames = bytes / size_t(bytesPerFrame);
    if (frames == 0 || frames > UINT32_MAX) return;
    // Allocating and copying happen before the lock is taken, which keeps the fill step's wait
    // short.
    auto buffer = std::make_shared<PcmBuffer>(shared.format, std::uint32_t(frames));
    buffer->setFrameLength(std::uint32_t(frames));
    std::memcpy(buffer->data(0), data, frames * size_t(bytesPerFrame));

    std::lock_guard fillLock(shared.lock);
    // This also restarts the silence account, so a fill step waiting for the lock finds nothing
    // due afterwards.
    const SilenceFill::RealReturn back = shared.fill.realBuffer(wallNow());
    if (back.topUpFrames > 0) {
        if (auto silence = PcmBuffer::zeroed(shared.format, back.topUpFrames))
            deliver(*shared.gate, shared.raw, shared.onBuffer, silence);
    }
    if (back.filledSec)
        diag("audio", QString::asprintf("本机声音恢复输入，期间补静音 %.2fs", *back.filledSec));
    deliver(*shared.gate, shared.raw, shared.onBuffer, buffer);
}

// Plans under the lock, allocates without it, then asks again under the lock. If a real fragment
// arrived in between, fill() returns 0 frames and the prepared buffer is thrown away. At 48000 Hz
// a step at 0.3 s fills about 14400 frames; 0.1 s later only about 4800 are missing, below the
// threshold, so silence goes out in pieces of roughly 0.3 s.
void fillStep(FillShared& shared) {
    std::int64_t n;
    {
        std::lock_guard fillLock(shared.lock);
        n = shared.fill.planned(wallNow());
    }
    if (n <= 0) return;
    auto silence = PcmBuffer::zeroed(shared.format, n);
    if (!silence) return;
    std::lock_guard fillLock(shared.lock);
    const SilenceFill::Fill f = shared.fill.fill(wallNow(), n);
    if (f.frames <= 0) return;
    // fill() may grant fewer frames than were prepared, so the buffer is shortened to the booked
    // count.
    silence->setFrameLength(std::uint32_t(f.frames));
    if (f.startsSilence) diag("audio", QStringLiteral("本机声音无输入（没有进程在播放），按墙钟补静音"));
    deliver(*shared.gate, shared.raw, shared.onBuffer, silence);
}

// Every 0.1 s from `first` on, on the fill queue, until cancelled.
void scheduleFill(SerialQueue* queue, std::shared_ptr<FillShared> shared, std::shared_ptr<std::atomic<bool>> cancelled,
                  SerialQueue::Clock::time_point when) {
    // The next time is counted from the planned time and not from now, so slow steps do not make
    // the ticks drift. Each job holds the shared state and the flag alive, but the queue only as a
    // plain pointer, as the tap owns it.
    queue->asyncAt(when, [queue, shared, cancelled, when] {
        if (cancelled->load()) return;
        fillStep(*shared);
        scheduleFill(queue, shared, cancelled, when + std::chrono::milliseconds(100));
    });
}

// Builds and starts the capture; throws the build's Error. What exists is torn down on failure.
std::shared_ptr<SystemTap> buildSystemTap(const std::shared_ptr<Gate>& gate, const BufferCallback& raw,
                                          const BufferCallback& onBuffer) {
    auto tap = std::make_shared<SystemTap>();
    // Undoes a half-built tap on each throw below; it is disarmed just before the successful
    // return.
    struct Undo {
        std::shared_ptr<SystemTap>& tap;
        bool armed = true;
        ~Undo() {
            if (armed) teardownSystemTap(*tap);
        }
    } undo{tap};

    // A plain monitor cannot leave out our own playback.
    diag("audio", QStringLiteral("系统声音 tap 排除本进程 process object （未取到，不排除）"));

    int error = 0;
    tap->connection = pulse::Connection::open("Pelmor system audio", &error);
    if (!tap->connection) throw buildError(error, QStringLiteral("无法创建系统声音捕获"));

    const auto server = tap->connection->serverInfo();
    if (!server) throw buildError(tap->connection->lastError(), QStringLiteral("无法创建系统声音设备"));
    // PulseAudio names the monitor source of a sink after the sink, with ".monitor" added.
    const QByteArray monitor = server->defaultSink + ".monitor";

    const auto source = tap->connection->sourceInfo(monitor);
    const auto format = source ? captureFormat(source->spec) : std::nullopt;
    // Two cases share this message: an unknown source carries the connection's error, while a
    // source whose format cannot be captured carries 0.
    if (!format) throw buildError(source ? 0 : tap->connection->lastError(), QStringLiteral("读取系统声音格式失败"));

    // The fill counts at the rate of the captured format, so its silence has the same frame length
    // in time as the real fragments.
    auto shared = std::make_shared<FillShared>(format->first.sampleRate, wallNow());
    shared->format = format->first;
    shared->gate = gate;
    shared->raw = raw;
    shared->onBuffer = onBuffer;

    tap->stream = pulse::RecordStream::create(*tap->connection, format->second, AudioSource::systemDeviceName,
                                              {{PA_PROP_MEDIA_NAME, AudioSource::systemDeviceName},
                                               {PA_PROP_MEDIA_ROLE, QStringLiteral("production")},
                                               {"device.uid", AudioSource::systemDeviceUid},
                                               {"pelmor.monitor.of", QString::fromUtf8(server->defaultSink)}},
                                              &error);
    if (!tap->stream) throw buildError(error, QStringLiteral("无法监听系统声音"));

    // The fragment size is in bytes: 16-bit stereo has 4 bytes a frame, so 1024 frames are 4096
    // bytes, about 21 ms at 48000 Hz.
    const std::uint32_t fragment = systemFragmentFrames * std::uint32_t(shared->format.bytesPerFrame());
    // Data may arrive on the capture thread once the stream is connected, so `shared` has to be
    // filled in completely before this. The callback's copy of the pointer keeps that state alive.
    error = tap->stream->connect(monitor, fragment,
                                 [shared](const void* data, size_t bytes) { onSystemData(*shared, data, bytes); });
    if (error != 0) throw buildError(error, QStringLiteral("启动系统声音监听失败"));

    {
        // The time spent on connecting must not count as a gap, so the account starts again here.
        std::lock_guard fillLock(shared->lock);
        shared->fill.restart(wallNow());
    }
    tap->fillQueue = std::make_unique<SerialQueue>("pelmor.systap.fill");
    tap->fillCancelled = std::make_shared<std::atomic<bool>>(false);
    scheduleFill(tap->fillQueue.get(), shared, tap->fillCancelled,
                 SerialQueue::Clock::now() + std::chrono::milliseconds(100));
    undo.armed = false;
    return tap;
}

// Resolves one system-audio start exactly once: by the build or by the time limit.
struct StartWaiter {
    // Guards the promise and the flag. Whichever side swaps the promise out under the lock
    // resolves it; the other side finds it empty and leaves the future alone.
    std::mutex lock;
    std::optional<QPromise<bool>> continuation;
    bool expired = false;

    // The build's outcome; true when it came after the time limit.
    bool complete(const std::optional<Error>& error) {
        std::optional<QPromise<bool>> pending;
        bool wasExpired;
        {
            std::lock_guard guard(lock);
            pending.swap(continuation);
            wasExpired = expired;
        }
        if (!pending) return wasExpired;
        if (error)
            pending->setException(std::make_exception_ptr(*error));
        else
            pending->addResult(true);
        // Finished outside the lock, so code that reacts to the future does not run while the lock
        // is held.
        pending->finish();
        return false;
    }

    // A future value of false means that the limit passed first. The flag is set only when the
    // promise was still pending, so a timer that fires after the build has answered does not mark
    // it as late.
    void expire() {
        std::optional<QPromise<bool>> pending;
        {
            std::lock_guard guard(lock);
            pending.swap(continuation);
            if (pending) expired = true;
        }
        if (!pending) return;
        pending->addResult(false);
        pending->finish();
    }
};

} // namespace
} // namespace audio_detail

using namespace audio_detail;

// Returns at once while the build runs on the hardware queue. The future gives true when the build
// finished in time, false at the limit, or the build's Error. The limit does not cancel the build:
// a late capture is still kept if its gate is active, and `onLate` then gets the outcome.
QFuture<bool> AudioSource::startSystemAudio(double timeout, BufferCallback onBuffer,
                                            std::function<void(std::optional<Error>)> onLate) {
    // Only one input runs at a time.
    stopInput(false);

    // Each start has its own gate, and the job below tests this one and not gate_, which a later
    // start may have replaced.
    auto gate = std::make_shared<Gate>();
    gate_ = gate;
    // Copied here, so the job does not read the member from the hardware queue.
    const BufferCallback raw = onRawBuffer;

    listenDefaultDeviceLater(true, reasonOutputChanged);
    observeWake();

    auto waiter = std::make_shared<StartWaiter>();
    QPromise<bool> promise;
    // The future is taken before the promise is moved into the waiter.
    QFuture<bool> future = promise.future();
    promise.start();
    {
        std::lock_guard guard(waiter->lock);
        waiter->continuation.emplace(std::move(promise));
    }

    hwQueue_.async([this, gate, raw, onBuffer, waiter, timeout, onLate] {
        std::optional<Error> error;
        try {
            auto tap = buildSystemTap(gate, raw, onBuffer);
            if (gate->isActive()) {
                systemTap_ = std::move(tap);
            } else {
                // The tap was not stored in systemTap_ in this case, so it has to be torn down
                // here.
                teardownSystemTap(*tap); // stopped meanwhile
            }
        } catch (const Error& e) {
            error = e;
        }
        // False means that the future already carries this outcome, so there is nothing left to
        // report.
        if (!waiter->complete(error)) return;
        diag("audio", QStringLiteral("本机声音启动超过 ") + shortestRepr(timeout) + QStringLiteral(" 秒才有结果：") +
                          (error ? error->description() : QStringLiteral("已启动")));
        if (onLate) postToMain([onLate, error] { onLate(error); });
    });

    // The time limit, on the main thread; a limit that is not a finite number of seconds expires at once.
    const double ms = timeout * 1000.0;
    const int delay = int(clampToInt64(std::ceil(ms), 0, std::numeric_limits<int>::max(), 0));
    // Without an application object no timer is set, and the future then waits for the build
    // alone.
    if (QCoreApplication* app = QCoreApplication::instance())
        QTimer::singleShot(delay, app, [waiter] { waiter->expire(); });
    return future;
}

} // namespace pelmor
