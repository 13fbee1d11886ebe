/*
 * Runs the microphone input and the stop path shared with the other inputs. A start makes a new
 * gate and wake watch on the calling thread, then queues the PulseAudio work, which may block, on
 * hwQueue_. Captured bytes pass from the stream callback through MicCapture::take, which cuts them
 * into equal buffers, and on through the gate to the raw tap and the start's callback. Device
 * events travel separately: listeners on a second connection post a reason to the main thread,
 * where it is dropped if that start's listeners are gone. Stopping closes the gate, then drops the
 * listeners, then queues the teardown behind any build still running.
 */
#include "audio_source.h"

#include "audio_internal.h"
#include "pulse.h"
#include "wake_watch.h"

#include <QPromise>

#include <atomic>
#include <cstring>
#include <vector>

namespace pelmor {

namespace audio_detail {

// At 48000 Hz this is about 85 ms of sound per buffer.
constexpr std::uint32_t micBufferFrames = 4096;

// The buffer format the capture asks PulseAudio for: the source's rate and channels, its sample
// type when we carry it (16-bit, 32-bit integer, float), else float.
std::optional<std::pair<AudioFormat, pa_sample_spec>> captureFormat(const pa_sample_spec& source) {
    if (source.rate == 0 || source.channels == 0) return std::nullopt;
    // Rate and channels are copied unchanged, so the server has at most the sample type to
    // convert.
    pa_sample_spec spec = source;
    AudioFormat format;
    format.sampleRate = source.rate;
    format.channels = source.channels;
    format.interleaved = true;
    switch (source.format) {
    case PA_SAMPLE_S16NE: format.sampleType = SampleType::Int16; break;
    case PA_SAMPLE_S32NE: format.sampleType = SampleType::Int32; break;
    default:
        // The format and the spec must change together, or the bytes would be read as the wrong
        // type. A 24-bit 44100 Hz stereo source, for example, is requested and labelled as 44100
        // Hz stereo float.
        format.sampleType = SampleType::Float32;
        spec.format = PA_SAMPLE_FLOAT32NE;
        break;
    }
    return std::make_pair(format, spec);
}

struct MicCapture {
    std::unique_ptr<pulse::Connection> connection;
    std::unique_ptr<pulse::RecordStream> stream;
    AudioFormat format;
    // Filled on the capture thread until it holds micBufferFrames frames.
    std::shared_ptr<PcmBuffer> pending;
    // Counts bytes, not frames. It stays below a full buffer between calls and has no meaning
    // while pending is null.
    size_t pendingBytes = 0;
    // Loss can be noticed both by the stream and by the event connection; the first to set this
    // flag reports it.
    std::atomic<bool> lostReported{false};

    // The stream goes first, while the connection it runs on and the pending buffer its callback
    // fills still exist. Default destruction would release pending before the stream.
    ~MicCapture() {
        stream.reset();
        connection.reset();
    }

    // Copies captured bytes (null: a hole, taken as silence) into 4096-frame buffers and hands
    // every full one to `emit`.
    template <typename Emit>
    void take(const void* data, size_t bytes, Emit&& emit) {
        const size_t full = size_t(micBufferFrames) * size_t(format.bytesPerFrame());
        const auto* in = static_cast<const std::byte*>(data);
        while (bytes > 0) {
            if (!pending) {
                pending = std::make_shared<PcmBuffer>(format, micBufferFrames);
                pendingBytes = 0;
            }
            // Input need not line up with buffers. With 4-byte frames a buffer is 16384 bytes: if
            // 16000 are filled and 1000 arrive, 384 complete this buffer and the remaining 616
            // start the next one.
            const size_t n = std::min(bytes, full - pendingBytes);
            // A hole only advances the position, so its silence depends on a new PcmBuffer
            // starting out zeroed.
            if (in) {
                std::memcpy(pending->data(0) + pendingBytes, in, n);
                in += n;
            }
            pendingBytes += n;
            bytes -= n;
            if (pendingBytes == full) {
                pending->setFrameLength(micBufferFrames);
                // Ownership leaves with the buffer: the next round allocates a new one, so a
                // receiver may keep this one. A partly filled buffer left when the capture ends is
                // not emitted.
                PcmBufferPtr done = std::move(pending);
                pending.reset();
                emit(done);
            }
        }
    }
};

// PulseAudio event listeners of one input start. Registered on the hardware queue, so that a server
// that does not answer never blocks the main thread; the lists are read on the event connection's
// loop thread and changed under its lock.
struct DeviceListeners {
    // Shared, because a server query under way holds its own reference. lastSeen is the device
    // name that the next reply is compared with.
    struct DefaultListener {
        bool output;
        QString reason;
        QByteArray lastSeen;
        std::function<void(const QString&)> post;
    };
    struct SourceRemoval {
        std::uint32_t index;
        std::function<void()> onRemoved;
    };

    // Set when the owner removed the listeners: a registration still queued does nothing.
    std::atomic<bool> removed{false};
    std::unique_ptr<pulse::Connection> events;
    // One failure is remembered for the life of this object, so later registrations do not wait
    // for the server again. The next start gets a new object and tries afresh.
    bool eventsFailed = false;
    std::vector<std::shared_ptr<DefaultListener>> defaults;
    std::vector<SourceRemoval> sourceRemovals;

    // Closes the connection before the lists are destroyed, since its callback reaches them
    // through a raw this.
    ~DeviceListeners() { events.reset(); }

    pulse::Connection* eventConnection() {
        if (events || eventsFailed) return events.get();
        int error = 0;
        events = pulse::Connection::open("Pelmor device events", &error);
        if (!events) {
            eventsFailed = true;
            return nullptr;
        }
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                                 PA_SUBSCRIPTION_MASK_SINK);
        pulse::Connection* connection = events.get();
        const bool ok = connection->subscribe(mask, [this, connection](pa_subscription_event_type_t type, std::uint32_t index) {
            onEvent(*connection, type, index);
        });
        if (!ok) {
            events.reset();
            eventsFailed = true;
        }
        return events.get();
    }

    // On the event loop thread.
    void onEvent(pulse::Connection& connection, pa_subscription_event_type_t type, std::uint32_t index) {
        // PulseAudio packs what changed and how it changed into one value, so each part is masked
        // out separately.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            for (const auto& removal : sourceRemovals)
                if (removal.index == index) removal.onRemoved();
        }
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER && !defaults.empty()) {
            // A server event does not say what changed, so the names are queried without blocking
            // the loop thread. The reply works on this copy of the list and does not touch this
            // object.
            auto listeners = defaults;
            connection.serverInfoAsync([listeners](std::optional<pulse::ServerInfo> info) {
                for (const auto& l : listeners) {
                    // A failed query counts as having no device, so it is reported as a change if
                    // a name was known before.
                    const QByteArray now = info ? (l->output ? info->defaultSink : info->defaultSource) : QByteArray();
                    if (now == l->lastSeen) continue;
                    l->lastSeen = now;
                    l->post(l->reason);
                }
            });
        }
    }

    // Reads the current default device, then reports each change of it. Not recorded when the
    // server cannot be reached.
    void listenDefault(bool output, const QString& reason, std::function<void(const QString&)> post) {
        if (removed) return;
        pulse::Connection* connection = eventConnection();
        if (!connection) return;
        auto listener = std::make_shared<DefaultListener>();
        listener->output = output;
        listener->reason = reason;
        listener->post = std::move(post);
        // The baseline is read before the loop thread can see the listener, so setting lastSeen
        // needs no lock. Without a baseline, the first device name a later query returns is
        // reported as a change.
        if (const auto info = connection->serverInfo()) listener->lastSeen = output ? info->defaultSink : info->defaultSource;
        pulse::LoopLock lock(connection->loop());
        defaults.push_back(std::move(listener));
    }

    void watchSourceRemoval(std::uint32_t index, std::function<void()> onRemoved) {
        // An invalid index names no source, so there is no removal to wait for.
        if (removed || index == PA_INVALID_INDEX) return;
        pulse::Connection* connection = eventConnection();
        if (!connection) return;
        pulse::LoopLock lock(connection->loop());
        sourceRemovals.push_back({index, std::move(onRemoved)});
    }
};

// The interruption sources of the current input; lives and dies on the main thread.
struct Listeners {
    // Cleared when the listeners are removed: notices already posted to the main thread are dropped.
    std::shared_ptr<bool> valid = std::make_shared<bool>(true);
    // Queued jobs hold references too, so this object can outlive Listeners until the last such
    // job ends.
    std::shared_ptr<DeviceListeners> devices = std::make_shared<DeviceListeners>();
    std::vector<std::unique_ptr<WakeWatch>> wakes;

    // valid is a plain flag because it is cleared and read on the main thread; removed is atomic
    // because the hardware queue reads it.
    ~Listeners() {
        *valid = false;
        devices->removed = true;
        wakes.clear();
    }
};

} // namespace audio_detail

using namespace audio_detail;

AudioSource::AudioSource()
    : fed_(std::make_shared<FedState>()), listeners_(std::make_unique<Listeners>()),
      alive_(std::make_shared<AudioSource*>(this)) {}

AudioSource::~AudioSource() {
    // stop() only queues the teardown, and queued jobs use a raw this. The empty job waited for
    // below runs after them, so the members outlive every use.
    stop();
    hwQueue_.sync([] {}); // the captures' teardown has run
    alive_.reset();
}

// Call it on the thread that owns listeners_; the function it returns may then run on another
// thread. A notice must pass two checks on arrival: its own start's listeners still stand, and the
// source still exists.
std::function<void(const QString&)> AudioSource::interruptionPoster() {
    std::weak_ptr<AudioSource*> alive = alive_;
    std::shared_ptr<bool> valid = listeners_->valid;
    return [alive, valid](const QString& reason) {
        postToMain([alive, valid, reason] {
            if (!*valid) return;
            // Locking keeps only the stored pointer alive, not the AudioSource, so this relies on
            // the source being destroyed on the main thread as well.
            const auto source = alive.lock();
            if (source && (*source)->onInterruption) (*source)->onInterruption(reason);
        });
    };
}

void AudioSource::listenDefaultDeviceLater(bool output, const QString& reason) {
    // The captures are taken now, not when the job runs, so they belong to the current input even
    // if another has replaced it by then.
    hwQueue_.async([devices = listeners_->devices, output, reason, post = interruptionPoster()] {
        devices->listenDefault(output, reason, post);
    });
}

void AudioSource::observeWake() {
    auto watch = std::make_unique<WakeWatch>([this] {
        // On the main thread, from the watch that removeListeners() destroys.
        if (onInterruption) onInterruption(reasonWake);
    });
    // A watch that could not be set up is dropped here, and the input runs without wake notices.
    if (watch->isWatching()) listeners_->wakes.push_back(std::move(watch));
}

void AudioSource::removeListeners() {
    // Replaced rather than cleared, because interruptionPoster() and the starts use listeners_
    // without a null check.
    listeners_ = std::make_unique<Listeners>();
}

namespace {

// Connects to the server and starts the capture of its default source; throws the start's Error.
std::shared_ptr<MicCapture> buildMicCapture(const std::shared_ptr<Gate>& gate, const BufferCallback& raw,
                                            const BufferCallback& onBuffer) {
    // Shared by every step that finds no usable source, including a server that cannot be reached;
    // the PulseAudio code is passed on only once the stream itself fails.
    const Error noInput(AudioSource::errorDomain, AudioSource::NoMicrophone, QStringLiteral("没有可用的麦克风输入"));
    int error = 0;
    auto connection = pulse::Connection::open("Pelmor", &error);
    if (!connection) throw noInput;
    const auto server = connection->serverInfo();
    if (!server || server->defaultSource.isEmpty()) throw noInput;
    const auto source = connection->sourceInfo(server->defaultSource);
    if (!source) throw noInput;
    const auto format = captureFormat(source->spec);
    if (!format) throw noInput;

    auto mic = std::make_shared<MicCapture>();
    mic->format = format->first;
    mic->connection = std::move(connection);
    mic->stream = pulse::RecordStream::create(*mic->connection, format->second, QStringLiteral("Pelmor microphone"),
                                              {{PA_PROP_MEDIA_ROLE, QStringLiteral("production")}}, &error);
    if (!mic->stream) throw Error(QStringLiteral("PulseAudio"), error, pulse::errorText(error));
    // A raw pointer, because the capture owns the stream that holds this callback; a shared one
    // would form a cycle and never be freed.
    MicCapture* capture = mic.get();
    // Asks for fragments the size of one buffer, such as 32768 bytes for stereo float, though
    // take() accepts other sizes. Buffers may arrive before the start's future finishes.
    const std::uint32_t fragment = micBufferFrames * std::uint32_t(mic->format.bytesPerFrame());
    error = mic->stream->connect(source->name, fragment, [capture, gate, raw, onBuffer](const void* data, size_t bytes) {
        capture->take(data, bytes, [&](const PcmBufferPtr& buffer) { deliver(*gate, raw, onBuffer, buffer); });
    });
    if (error != 0) throw Error(QStringLiteral("PulseAudio"), error, pulse::errorText(error));
    return mic;
}

} // namespace

QFuture<void> AudioSource::startMicrophone(BufferCallback onBuffer) {
    // Only one input runs at a time.
    stopInput(false);

    // Each start has its own gate, so a late buffer from the previous capture meets a closed one
    // and cannot reach the new callback.
    auto gate = std::make_shared<Gate>();
    gate_ = gate;
    const BufferCallback raw = onRawBuffer;
    observeWake();

    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    hwQueue_.async([this, gate, raw, onBuffer, promise, devices = listeners_->devices, post = interruptionPoster()] {
        try {
            auto mic = buildMicCapture(gate, raw, onBuffer);
            // Stopped meanwhile: the capture goes here, at the end of this job.
            if (gate->isActive()) {
                // The capture's configuration changed: its source went away (the stream never moves).
                MicCapture* capture = mic.get();
                auto lost = [capture, post] {
                    if (!capture->lostReported.exchange(true)) post(reasonConfigChanged);
                };
                mic->stream->setOnDeviceLost(lost);
                devices->watchSourceRemoval(mic->stream->deviceIndex(), lost);
                devices->listenDefault(false, reasonInputChanged, post);
                // A stop that comes after the gate check is still covered: its teardown job is
                // queued behind this one and resets mic_.
                mic_ = std::move(mic);
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        // Finishing comes last, on success and after an exception, so whoever waits on the future
        // is released either way.
        promise->finish();
    });
    return future;
}

double AudioSource::fedSec() const {
    std::lock_guard lock(fed_->lock);
    return fed_->fed;
}

void AudioSource::stopInput(bool keepFile) {
    // The gate closes before anything else so that delivery ends at once, though the stream itself
    // is torn down later. It is null when no input has run since the last stop.
    if (gate_) {
        gate_->close();
        gate_.reset();
    }
    // Must precede the queued teardown, because the device listeners hold a raw pointer to the
    // capture which that job frees.
    removeListeners();
    if (fileTask_) {
        cancelReader(*fileTask_);
        fileTask_.reset();
    }
    if (!keepFile) fileState_.reset();
    // Queue order matters on a restart too: the old capture is released here before the new one is
    // built.
    hwQueue_.async([this] {
        mic_.reset();
        if (systemTap_) {
            teardownSystemTap(*systemTap_);
            systemTap_.reset();
        }
    });
}

void AudioSource::stop() { stopInput(false); }

void AudioSource::suspend() { stopInput(true); }

bool AudioSource::hasSignal(const PcmBuffer& buffer, float threshold) {
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return false;
    const AudioFormat& format = buffer.format();
    const size_t runs = size_t(format.bufferCount());
    // Samples per run: for 4096 stereo frames, 8192 when interleaved and 4096 for each channel's
    // run when not.
    const size_t count = format.interleaved ? size_t(frames) * size_t(format.channels) : size_t(frames);
    for (size_t b = 0; b < runs; ++b) {
        switch (format.sampleType) {
        case SampleType::Float32: {
            const float* p = buffer.floatData(int(b));
            float largest = 0;
            // A NaN sample fails the comparison inside std::max and leaves the peak as it was. A
            // peak equal to the threshold does not count as signal.
            for (size_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(p[i]));
            if (largest > threshold) return true;
            break;
        }
        case SampleType::Int16: {
            const std::int16_t* p = buffer.int16Data(int(b));
            for (size_t i = 0; i < count; ++i)
                if (p[i] != 0) return true;
            break;
        }
        case SampleType::Int32: {
            const std::int32_t* p = buffer.int32Data(int(b));
            for (size_t i = 0; i < count; ++i)
                if (p[i] != 0) return true;
            break;
        }
        }
    }
    return false;
}

} // namespace pelmor
