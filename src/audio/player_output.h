#pragma once
// The output side of the player: a queue of scheduled PCM buffers that plays back to back, a
// time-stretch stage that changes the tempo with the pitch kept, and a clock in player frames.
//
// PlayerCore is the renderer shared by every output; PlayerOutput is what Playback drives. The
// sink output plays through the sound server on its own thread; the manual output renders only
// when asked, for running the player without a sound device.
#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace soundtouch {
class SoundTouch;
}

namespace pelmor {

// 32-bit float, interleaved.
struct PlayerFormat {
    double sampleRate = 0;
    int channels = 0;

    bool operator==(const PlayerFormat&) const = default;
    bool isUsable() const { return sampleRate > 0 && channels > 0; }
};

struct PlayerBuffer {
    PlayerFormat format;
    std::vector<float> samples; // interleaved frames

    std::int64_t frameLength() const {
        return format.channels > 0 ? std::int64_t(samples.size()) / format.channels : 0;
    }
    // A zeroed buffer of `frames` frames; none for no frames, an unusable format or a size that
    // cannot be held.
    static std::optional<PlayerBuffer> make(const PlayerFormat& format, std::int64_t frames);
};

// When a scheduled buffer's completion runs: once its last frame went into the output stage, or
// once its last frame has been heard.
enum class PlayerCompletion { consumed, playedBack };

class PlayerCore {
public:
    using Callback = std::function<void()>;

    PlayerCore();
    ~PlayerCore();

    // Starts over in this format: empty queue, player time 0; returns the dropped completions.
    std::vector<Callback> configure(const PlayerFormat& format);
    PlayerFormat format() const;

    // Queues a buffer (in the core's format) right after what is queued, or at the current player
    // time when the queue has run dry. Returns the player frame at which it starts.
    std::int64_t schedule(std::vector<float> samples, PlayerCompletion when, Callback done);
    void setTempo(float tempo);
    // Drops everything queued and returns the player time to 0; returns the completions of the
    // dropped buffers, which their owners still receive.
    std::vector<Callback> reset();

    // Render side. Fills `frames` output frames (silence where nothing is queued) and advances the
    // player time by what the stretch stage took in; completions that came due go to `due`.
    void render(float* out, std::int64_t frames, std::vector<Callback>& due);
    // The output frame count that has really been heard so far (monotonic).
    void noteHeard(double outputFrames, std::vector<Callback>& due);
    std::int64_t outputFrames() const;

    // Player frames taken into the stretch stage: where a buffer scheduled now would start when the
    // queue has run dry. None before the first render.
    std::optional<std::int64_t> renderTime() const;
    // Player frame being heard now. None before anything was heard.
    std::optional<double> heardTime() const;

private:
    struct Entry {
        std::vector<float> samples;
        std::int64_t start = 0;
        std::int64_t frames = 0;
        PlayerCompletion when = PlayerCompletion::consumed;
        Callback done;
    };
    struct Mark {
        double output = 0; // output frames delivered
        double player = 0; // player frame that output frame stands for
    };

    void pull(float* dst, std::int64_t frames, std::vector<Callback>& due);
    std::vector<Callback> dropAll();

    mutable std::mutex mutex_;
    PlayerFormat format_;
    std::unique_ptr<soundtouch::SoundTouch> stretch_;
    float tempo_ = 1;
    float appliedTempo_ = 1;
    std::deque<Entry> queue_;
    std::int64_t queueEnd_ = 0;
    std::int64_t taken_ = 0;
    std::int64_t output_ = 0;
    bool rendered_ = false;
    std::deque<Mark> marks_;
    std::vector<std::pair<std::int64_t, Callback>> awaitingPlayback_;
    std::optional<double> heard_;
    std::vector<float> scratch_;
};

// What Playback drives: the engine, the player node and the time-pitch unit in one.
// Completions are always delivered later on this object's thread, never from inside a call.
class PlayerOutput : public QObject {
    Q_OBJECT
public:
    using Callback = PlayerCore::Callback;

    explicit PlayerOutput(QObject* parent = nullptr);
    ~PlayerOutput() override;

    // Connects the output in this format and gets it ready to play from player time 0, keeping
    // what is queued. Throws Error when the output cannot start.
    virtual void start(const PlayerFormat& format) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Drops what is queued (its completions still arrive), stops the output and returns the
    // player time to 0.
    virtual void stop() = 0;
    virtual void setVolume(float volume) = 0;
    virtual float volume() const = 0;
    virtual bool isPlaying() const = 0;

    std::int64_t schedule(std::vector<float> samples, PlayerCompletion when, Callback done);
    void setRate(float rate);
    std::optional<std::int64_t> renderTime() const;
    std::optional<double> heardTime() const;
    PlayerFormat format() const;

protected:
    void deliver(std::vector<Callback> due);
    PlayerCore core_;
};

// Renders only when render() is called, as fast as asked; everything rendered counts as heard.
class ManualPlayerOutput : public PlayerOutput {
    Q_OBJECT
public:
    explicit ManualPlayerOutput(QObject* parent = nullptr);

    void start(const PlayerFormat& format) override;
    void play() override;
    void pause() override;
    void stop() override;
    void setVolume(float volume) override { volume_ = volume; }
    float volume() const override { return volume_; }
    bool isPlaying() const override { return playing_; }

    // Renders `frames` output frames while playing (nothing otherwise) and returns the output.
    std::vector<float> render(std::int64_t frames);
    // Makes the next start() fail with this error text.
    void failNextStart(const QString& text) { failNext_ = text; }

private:
    bool playing_ = false;
    float volume_ = 1;
    QString failNext_;
};

} // namespace pelmor
