#pragma once
// The capture object of the lesson: one input at a time (microphone, the computer's own sound
// output, or an audio file replayed at a chosen speed). Every captured buffer is handed on
// unchanged, in the input's own format, to the raw tap and then to the start's buffer callback,
// through a per-start gate: nothing is delivered once stop() has returned.
#include "audio/pcm_buffer.h"
#include "records/error.h"
#include "records/serial_queue.h"

#include <QFuture>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pelmor {

using BufferCallback = std::function<void(const PcmBufferPtr&)>;

namespace audio_detail {
struct Gate;
struct MicCapture;
struct SystemTap;
struct FileInput;
struct ReaderTask;
struct Listeners;
struct FedState;
} // namespace audio_detail

class AudioSource {
public:
    // Errors of the source: domain "AudioSource"; system-audio build errors carry the PulseAudio
    // error code (or 0) as their code.
    static inline const QString errorDomain = QStringLiteral("AudioSource");
    enum ErrorCode { NoMicrophone = 1, NoResumableFile = 3, BadSpeed = 4 };

    // Reason texts of onInterruption.
    static inline const QString reasonConfigChanged = QStringLiteral("音频设备配置变了（插拔耳机 / 换设备）");
    static inline const QString reasonInputChanged = QStringLiteral("默认输入设备变了");
    static inline const QString reasonOutputChanged = QStringLiteral("默认输出设备变了（耳机 / 显示器 / AirPods）");
    static inline const QString reasonWake = QStringLiteral("电脑从睡眠中唤醒");

    // Names the system-audio capture stream carries in PulseAudio.
    static inline const QString systemDeviceName = QStringLiteral("Pelmora-系统声音");
    static inline const QString systemDeviceUid = QStringLiteral("local.tormexa.pelmor-assistant.systemaudio");

    AudioSource();
    // Stops the current input and waits for the live captures' teardown.
    ~AudioSource();

    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    // Set by the owner on the main thread. onInterruption is always called on the main thread
    // (it needs a QCoreApplication). The raw tap is read when an input starts.
    std::function<void(const QString& reason)> onInterruption;
    BufferCallback onRawBuffer;
    std::optional<double> filePauseAt;
    std::function<void()> onFilePausePoint;
    // Seconds of delivered file audio the consumer has not yet worked through, called on the reader's
    // thread. The reader waits while it is above fileBacklogLimitSec, so a consumer slower than the replay
    // speed holds the file back instead of piling audio up; one that makes no progress for fileStuckSec
    // (longer than a speech decoder's final search on a busy machine) holds it no longer, until it moves
    // again. Read when the file input starts.
    std::function<double()> fileBacklog;
    double fileBacklogLimitSec = 2.0;
    double fileStuckSec = 30.0;

    // Captures the default PulseAudio source in 4096-frame buffers of its own format, delivered on
    // the capture thread. The server is reached on the hardware queue, never on the caller's thread.
    // The future finishes once the capture runs (or was built and discarded because the source was
    // stopped meanwhile), or with the start's Error: code 1 when there is no usable input, the
    // PulseAudio error (domain "PulseAudio") for a stream that does not start.
    // A running input is stopped first.
    QFuture<void> startMicrophone(BufferCallback onBuffer);

    // Captures the monitor of the default sink. The future resolves on the main thread: true when
    // the capture runs (or was built and discarded because the source was stopped meanwhile), false
    // when `timeout` seconds passed first, or the build's Error. A build that finishes after the
    // time limit is reported through onLate on the main thread (no error: started late).
    // A running input is stopped first.
    QFuture<bool> startSystemAudio(double timeout, BufferCallback onBuffer,
                                   std::function<void(std::optional<Error>)> onLate);

    // Opens an audio file for paced reading (libsndfile; M4A/AAC through the platform decoder).
    // Throws code 4 for a speed that is not a positive finite number, the reader's error for a
    // file that cannot be opened (the running input is then left alone); otherwise stops the
    // running input and forgets any earlier file.
    void prepareFile(const QString& path, double speed, BufferCallback onBuffer, std::function<void()> onEnd);
    // Seconds of audio in the prepared file; 0 without one.
    double fileDuration() const;
    // Starts or continues the paced reader (code 3 without a prepared file). Stops a running live input.
    void resumeFile();
    // Seconds of the file delivered so far (its read position).
    double fedSec() const;

    // Ends the current input; nothing is delivered after it returns. The live captures' teardown
    // runs afterwards on the hardware queue.
    void stop();
    // stop() that keeps the prepared file, so that resumeFile() continues where it stopped.
    void suspend();

    // Whether the buffer holds anything above `threshold` (float samples: largest magnitude strictly
    // above it; integer samples: any sample not zero).
    static bool hasSignal(const PcmBuffer& buffer, float threshold);
    // Microphone permission: Linux has no per-application capture permission, so it is granted.
    static bool requestMicrophone() { return true; }

private:
    void stopInput(bool keepFile);
    void removeListeners();
    // Reads the default device and reports its changes; registered on the hardware queue ahead of
    // the jobs enqueued after it.
    void listenDefaultDeviceLater(bool output, const QString& reason);
    void observeWake();
    // Posts a reason to onInterruption on the main thread while the current listeners exist.
    std::function<void(const QString&)> interruptionPoster();

    std::shared_ptr<audio_detail::ReaderTask> fileTask_;
    std::shared_ptr<audio_detail::Gate> gate_;
    std::shared_ptr<audio_detail::FedState> fed_;
    std::unique_ptr<audio_detail::Listeners> listeners_;
    std::shared_ptr<audio_detail::FileInput> fileState_;
    // Owned by hwQueue_: touched only by its jobs.
    std::shared_ptr<audio_detail::MicCapture> mic_;
    std::shared_ptr<audio_detail::SystemTap> systemTap_;
    // Lets callbacks posted to the main thread see whether the source still exists.
    std::shared_ptr<AudioSource*> alive_;
    SerialQueue hwQueue_{"pelmor.audio.hw"};
};

} // namespace pelmor
