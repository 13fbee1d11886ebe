/*
 * Plays the player core's audio by letting a QAudioSink pull frames from a QIODevice that lives on
 * its own thread. The public calls run the worker's methods on that thread and block until they
 * are done, so they must not be made from the output thread itself, which would deadlock. Each
 * pull renders frames, tells the core how far playback has got and passes on the callbacks that
 * fell due. start() leaves the sink suspended until play().
 */
#include "audio/sink_player_output.h"

#include "records/error.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <cmath>

namespace pelmor {

namespace {
// Kept short so that a rate change is heard soon; the feeding thread never waits on the main thread.
constexpr double kSinkBufferSec = 0.15;
} // namespace

// Lives on the output thread: owns the sink and hands it rendered frames.
class SinkWorker : public QIODevice {
public:
    SinkWorker(PlayerCore& core, std::function<void(std::vector<PlayerCore::Callback>)> deliver)
        : core_(core), deliver_(std::move(deliver)) {}

    // Closes an earlier sink first, so it can be called again with another format. Returns an
    // empty string on success, otherwise the message, with the error number in `code`.
    QString open(const PlayerFormat& format, float volume, int* code) {
        close();
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull()) {
            *code = int(QAudio::OpenError);
            return QStringLiteral("没有可用的音频输出设备");
        }
        QAudioFormat f;
        f.setSampleRate(int(std::lround(format.sampleRate)));
        f.setChannelCount(format.channels);
        f.setSampleFormat(QAudioFormat::Float);
        rate_ = f.sampleRate();
        bytesPerFrame_ = f.bytesPerFrame();
        sink_ = new QAudioSink(device, f, this);
        // The size is in bytes: stereo float at 48000 Hz has 8 bytes a frame, so 0.15 s is 7200
        // frames or 57600 bytes.
        sink_->setBufferSize(qsizetype(f.bytesForDuration(qint64(kSinkBufferSec * 1e6))));
        sink_->setVolume(volume);
        // The device has to be open for reading before the sink starts to pull from it.
        QIODevice::open(QIODevice::ReadOnly);
        sink_->start(this);
        if (sink_->error() != QAudio::NoError || sink_->state() == QAudio::StoppedState) {
            *code = int(sink_->error());
            // The error number is read before this call, which deletes the sink.
            close();
            return QStringLiteral("音频输出无法启动（QAudio 错误 %1）").arg(*code);
        }
        // Wait paused until the player plays.
        sink_->suspend();
        return {};
    }

    // The sink is stopped and deleted before the device closes, so it no longer pulls from a
    // closed device.
    void close() override {
        if (sink_) {
            sink_->stop();
            delete sink_;
            sink_ = nullptr;
        }
        if (isOpen()) QIODevice::close();
    }

    void resume() {
        if (sink_ && sink_->state() == QAudio::SuspendedState) sink_->resume();
    }
    void suspend() {
        if (sink_ && (sink_->state() == QAudio::ActiveState || sink_->state() == QAudio::IdleState)) sink_->suspend();
    }
    void setVolume(float volume) {
        if (sink_) sink_->setVolume(volume);
    }

    bool isSequential() const override { return true; }
    // Frames are rendered on demand, so a large constant keeps the sink asking for more.
    qint64 bytesAvailable() const override { return std::numeric_limits<int>::max(); }

protected:
    // Only whole frames are delivered: 1001 bytes at 8 bytes a frame give 125 frames and a return
    // of 1000. That count is returned whatever render() did, so render() has to fill all the
    // frames it is asked for.
    qint64 readData(char* data, qint64 maxlen) override {
        if (bytesPerFrame_ <= 0) return 0;
        const qint64 frames = maxlen / bytesPerFrame_;
        if (frames <= 0) return 0;
        std::vector<PlayerCore::Callback> due;
        core_.render(reinterpret_cast<float*>(data), frames, due);
        if (sink_) {
            // What the sound server has played: read from the stream less its latency.
            const double heard = double(sink_->processedUSecs()) * rate_ / 1e6;
            core_.noteHeard(heard, due);
        }
        deliver_(std::move(due));
        return frames * bytesPerFrame_;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    PlayerCore& core_;
    std::function<void(std::vector<PlayerCore::Callback>)> deliver_;
    QAudioSink* sink_ = nullptr;
    int rate_ = 0;
    int bytesPerFrame_ = 0;
};

SinkPlayerOutput::SinkPlayerOutput(QObject* parent) : PlayerOutput(parent) {
    thread_.setObjectName(QStringLiteral("pelmor.playback.out"));
    // The worker gets no parent because Qt does not move an object with a parent to another
    // thread; the destructor deletes it instead. The lambda runs on the output thread.
    worker_ = new SinkWorker(core_, [this](std::vector<Callback> due) { deliver(std::move(due)); });
    worker_->moveToThread(&thread_);
    thread_.start(QThread::TimeCriticalPriority);
}

// The sink is closed on its own thread while that thread's event loop still runs. The worker is
// deleted only after the thread has ended, when no pull can be using it.
SinkPlayerOutput::~SinkPlayerOutput() {
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->close(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    delete worker_;
}

void SinkPlayerOutput::start(const PlayerFormat& format) {
    if (core_.format() != format) deliver(core_.configure(format));
    QString failure;
    int code = 0;
    const float volume = volume_;
    // Capturing locals by reference works because the call blocks until the lambda has returned.
    // The failure comes back as a string, so the exception is thrown on the caller's thread and
    // not through the worker's event loop.
    QMetaObject::invokeMethod(
        worker_, [&, w = worker_] { failure = w->open(format, volume, &code); }, Qt::BlockingQueuedConnection);
    if (!failure.isEmpty()) throw Error(QStringLiteral("QAudioSink"), code, failure);
}

void SinkPlayerOutput::play() {
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->resume(); }, Qt::BlockingQueuedConnection);
    playing_ = true;
}

void SinkPlayerOutput::pause() {
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->suspend(); }, Qt::BlockingQueuedConnection);
    playing_ = false;
}

// The sink is closed before the core is reset, so no pull renders during the reset. The callbacks
// the reset hands back are still delivered.
void SinkPlayerOutput::stop() {
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->close(); }, Qt::BlockingQueuedConnection);
    playing_ = false;
    deliver(core_.reset());
}

void SinkPlayerOutput::setVolume(float volume) {
    // Kept here as well, because the worker ignores the volume while it has no sink; the next
    // start() passes it on.
    volume_ = volume;
    QMetaObject::invokeMethod(worker_, [w = worker_, volume] { w->setVolume(volume); }, Qt::BlockingQueuedConnection);
}

} // namespace pelmor
