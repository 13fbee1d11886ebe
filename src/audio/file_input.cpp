// Paced file input: the file is read in quarter-second chunks delivered on a schedule scaled by
// the speed, through the gate, so that a file replays like a live lecture.
#include "audio_file.h"
#include "audio_internal.h"
#include "audio_source.h"

#include "records/diag.h"
#include "records/numbers.h"
#include "wake_watch.h"

#include <QFileInfo>
#include <cmath>
#include <condition_variable>
#include <thread>

namespace pelmor {

namespace audio_detail {

struct FileInput {
    std::unique_ptr<AudioFileReader> file;
    QString name;
    double speed = 1;
    BufferCallback onBuffer;
    std::function<void()> onEnd;
    std::optional<double> pauseAt;
};

struct ReaderTask {
    std::mutex lock;
    std::condition_variable wake;
    bool cancelled = false;
    std::thread thread;

    bool isCancelled() {
        std::lock_guard guard(lock);
        return cancelled;
    }
};

void cancelReader(ReaderTask& task) {
    {
        std::lock_guard guard(task.lock);
        task.cancelled = true;
    }
    task.wake.notify_all();
    if (!task.thread.joinable()) return;
    if (task.thread.get_id() == std::this_thread::get_id())
        task.thread.detach(); // called from the reader's own callback: it ends by itself
    else
        task.thread.join();
}

namespace {

// The frame of a pause point: rate × seconds rounded half away from zero; none when the point is
// not a finite, non-negative number or lies beyond any file's reach.
std::optional<std::int64_t> pauseFrame(double rate, const std::optional<double>& pauseAt) {
    if (!pauseAt || !std::isfinite(*pauseAt) || *pauseAt < 0) return std::nullopt;
    const double frame = std::round(rate * *pauseAt);
    if (!std::isfinite(frame) || frame > 9.0e18) return std::nullopt;
    return std::int64_t(frame);
}

enum class Outcome { Delivered, PausePoint, End, Stopped };

struct ReaderContext {
    std::shared_ptr<FileInput> input;
    std::shared_ptr<Gate> gate;
    std::shared_ptr<FedState> fed;
    std::shared_ptr<ReaderTask> task;
    BufferCallback raw;
    std::function<void()> onPausePoint;
    std::uint32_t chunkFrames;
    std::function<double()> backlog;
    double backlogLimitSec;
    double stuckSec;
};

// A consumer found stuck holds the reader no more until it shows progress again.
struct HoldState {
    bool gaveUp = false;
    double backlogThen = 0;
};

// How often a held reader asks its consumer again: each wake-up costs far more than the question on a busy or
// virtualised machine, and a consumer the limit behind has far more than this left to work through.
constexpr auto kHeldCheck = std::chrono::milliseconds(100);

// Waits while the consumer is more than the limit behind the delivered audio and still making progress.
// `held` tells whether it waited (the reader's schedule then starts again from now); false once cancelled.
bool holdWhileBehind(const ReaderContext& c, HoldState& state, double chunkSec, bool& held) {
    using Clock = std::chrono::steady_clock;
    held = false;
    if (!c.backlog) return true;
    double backlog = c.backlog();
    if (state.gaveUp) {
        if (backlog > state.backlogThen + chunkSec - 0.01) {
            state.backlogThen = backlog;
            return true;
        }
        state.gaveUp = false;
    }
    if (!(backlog > c.backlogLimitSec)) return true;
    held = true;
    double least = backlog;
    auto progressAt = Clock::now();
    const auto stuck = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.stuckSec));
    for (;;) {
        {
            std::unique_lock lock(c.task->lock);
            if (c.task->wake.wait_for(lock, kHeldCheck, [&] { return c.task->cancelled; }))
                return false;
        }
        backlog = c.backlog(); // outside the reader's lock
        if (!(backlog > c.backlogLimitSec)) return true;
        const auto now = Clock::now();
        if (backlog < least - 0.01) {
            least = backlog;
            progressAt = now;
        } else if (now - progressAt > stuck) {
            diag("audio", QStringLiteral("识别 %1 秒没有进展，文件继续读下去").arg(c.stuckSec));
            state.gaveUp = true;
            state.backlogThen = backlog;
            return true;
        }
    }
}

void readerLoop(const ReaderContext& c) {
    using Clock = std::chrono::steady_clock;
    AudioFileReader& file = *c.input->file;
    const double rate = file.format().sampleRate;
    auto deadline = Clock::now();
    HoldState hold;
    for (;;) {
        if (c.task->isCancelled()) return;
        Outcome outcome;
        double chunkSec = 0;
        {
            std::lock_guard gateLock(c.gate->lock);
            if (!c.gate->active) return;
            std::uint32_t length = c.chunkFrames;
            bool paused = false;
            if (const auto target = pauseFrame(rate, c.input->pauseAt)) {
                const std::int64_t remaining = *target - file.position();
                if (remaining <= 0) {
                    c.input->pauseAt.reset();
                    paused = true;
                } else {
                    length = std::uint32_t(std::min<std::int64_t>(remaining, c.chunkFrames));
                }
            }
            if (paused) {
                outcome = Outcome::PausePoint;
            } else {
                auto buffer = std::make_shared<PcmBuffer>(file.format(), length);
                const std::int64_t got = file.read(*buffer, length);
                if (got < 0) {
                    // A read error ends the run like the end of the file, but not silently.
                    diag("audio", QStringLiteral("读取音频文件出错，提前结束：%1（%2）").arg(c.input->name, file.errorText()));
                    outcome = Outcome::End;
                } else if (got == 0) {
                    outcome = Outcome::End;
                } else {
                    {
                        std::lock_guard fedLock(c.fed->lock);
                        c.fed->fed = double(file.position()) / rate;
                    }
                    PcmBufferPtr delivered = std::move(buffer);
                    deliverLocked(*c.gate, c.raw, c.input->onBuffer, delivered);
                    outcome = Outcome::Delivered;
                    chunkSec = double(got) / rate;
                }
            }
        }
        if (c.task->isCancelled()) return;
        switch (outcome) {
        case Outcome::PausePoint:
            if (c.onPausePoint) c.onPausePoint();
            return;
        case Outcome::End:
            if (c.input->onEnd) c.input->onEnd();
            return;
        case Outcome::Stopped:
            return;
        case Outcome::Delivered:
            break;
        }
        // Each chunk has its slot: a reader that fell behind does not sleep until it caught up.
        deadline += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(chunkSec / c.input->speed));
        {
            std::unique_lock lock(c.task->lock);
            if (c.task->wake.wait_until(lock, deadline, [&] { return c.task->cancelled; })) return;
        }
        bool held = false;
        if (!holdWhileBehind(c, hold, chunkSec, held)) return;
        if (held) deadline = std::max(deadline, Clock::now()); // no burst to make up the time held
    }
}

} // namespace
} // namespace audio_detail

using namespace audio_detail;

void AudioSource::prepareFile(const QString& path, double speed, BufferCallback onBuffer, std::function<void()> onEnd) {
    if (!(std::isfinite(speed) && speed > 0))
        throw Error(errorDomain, BadSpeed, QStringLiteral("文件倍速必须大于零"));
    auto reader = AudioFileReader::open(path); // throws; the running input goes on
    stopInput(false);
    {
        std::lock_guard lock(fed_->lock);
        fed_->fed = 0;
    }
    auto input = std::make_shared<FileInput>();
    input->file = std::move(reader);
    input->name = QFileInfo(path).fileName();
    input->speed = speed;
    input->onBuffer = std::move(onBuffer);
    input->onEnd = std::move(onEnd);
    input->pauseAt = filePauseAt;
    fileState_ = std::move(input);
}

double AudioSource::fileDuration() const {
    if (!fileState_ || !fileState_->file) return 0;
    const double rate = fileState_->file->format().sampleRate;
    return rate > 0 ? double(fileState_->file->frameCount()) / rate : 0;
}

void AudioSource::resumeFile() {
    if (!fileState_) throw Error(errorDomain, NoResumableFile, QStringLiteral("没有可继续的文件"));
    // Whatever runs ends first: an earlier reader, and also a live input, so that only one input runs.
    stopInput(true);
    observeWake();

    auto gate = std::make_shared<Gate>();
    gate_ = gate;
    const double rate = fileState_->file->format().sampleRate;
    const auto chunk = std::uint32_t(clampToInt64(std::trunc(rate * 0.25), 1, INT32_MAX, 1));

    auto task = std::make_shared<ReaderTask>();
    ReaderContext context{fileState_, gate, fed_, task, onRawBuffer, onFilePausePoint, chunk,
                          fileBacklog, fileBacklogLimitSec, fileStuckSec};
    task->thread = std::thread([context] { readerLoop(context); });
    fileTask_ = std::move(task);
}

} // namespace pelmor
