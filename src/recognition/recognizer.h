#pragma once
// The platform recogniser engine: one speech-service task at a time, rotated in the speaker's pauses and
// replaced when it stalls, its running transcription cut into committed sentences with lesson times.
#include "recognition/recognizer_engine.h"
#include "recognition/speech_service.h"
#include "records/serial_queue.h"

#include <QStringList>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pelmor {

class Recognizer final : public RecognizerEngine, public std::enable_shared_from_this<Recognizer> {
public:
    using Event = RecognizerEvent;
    // Monotonic wall time in seconds.
    using WallClock = std::function<double()>;
    // Runs `fn` (from any thread) no earlier than `seconds` from now; the recogniser hops onto its queue.
    using Scheduler = std::function<void(double seconds, std::function<void()> fn)>;

    struct Options {
        std::shared_ptr<SpeechService> service; // default: PocketSphinx with the installed en-US model
        WallClock wallNow;                      // default: steady clock
        Scheduler schedule;                     // default: the recogniser's queue
    };

    static std::shared_ptr<Recognizer> create(LessonClockFn clock, RecognizerEventFn onEvent, Options options = {});
    ~Recognizer() override;

    // Thresholds in audio seconds; set before start().
    double pauseSec = 1.2;
    double rotateAfterSec = 28;
    double hardCapSec = 40;
    double absoluteCapSec = 52;
    // Diagnostics; by default "[rec] " lines on standard error. Set before start().
    std::function<void(const QString&)> log;

    void start() override;
    void stop(std::function<void()> done) override;
    // A buffer ending at the clock's present reading.
    void append(const PcmBufferPtr& buffer) override;
    void appendAt(const PcmBufferPtr& buffer, double endSec) override;
    // Audio appended and neither heard by the service nor dropped; 0 with a service that cannot say.
    double backlogSec() const override;
    double speed() const override { return speed_.load(); }
    void setSpeed(double speed) override;
    QString localeDescription() const override { return localeDescription_; }

    // Asks the speech service for permission; true only when authorised.
    static void requestAuthorization(std::function<void(bool)> done, std::shared_ptr<SpeechService> service = {});

    // Runs `fn` on the recogniser's queue and waits for it (tests).
    void sync(const std::function<void()>& fn) { queue_.sync(fn); }

    // Where committed words of `oldWords` end in a revision `newWords` of the same audio (0 … size of
    // `newWords`): by the segments' times when both transcriptions have one timed segment per word, else by
    // the words the two have in common, in order.
    static int revisedCommitCount(const QStringList& oldWords, const std::vector<SpeechSegment>& oldSegments,
                                  const QStringList& newWords, const std::vector<SpeechSegment>& newSegments,
                                  int committed);
    // True when the new transcription's timed segments begin inside the audio the old one covered: the
    // service revised what it heard rather than starting over.
    static bool revisesSameAudio(const std::vector<SpeechSegment>& oldSegments,
                                 const std::vector<SpeechSegment>& newSegments);

    // ---- text helpers, no state ----
    // The pieces of `text` between spaces and line feeds, empty pieces dropped.
    static QStringList words(const QString& text);
    // Equal after lower-casing and trimming punctuation from both ends.
    static bool sameWord(const QString& a, const QString& b);
    // Lower-cased, with every character that is neither a letter nor a number removed.
    static QString norm(const QString& word);
    struct SegmentSpan {
        double start = 0, end = 0, perWord = 0;
    };
    // Seconds from the task's audio start covered by words [from, to), from the segments.
    static std::optional<SegmentSpan> segmentTimes(const QStringList& words, const std::vector<SpeechSegment>& segments,
                                                   int from, int to);
    // How many of the pending words to commit now (0: none): the sentence-end, comma and 50-word rules.
    static int cutLength(const QStringList& pending);
    // Level of one buffer: RMS over every fourth sample of the first channel.
    static float rms(const PcmBuffer& buffer);

    static const QString kNoRecognizerDescription;

private:
    struct LevelSample {
        double start, end;
        float level;
    };
    struct TaskState;
    struct Onset {
        double onset;
        float reference, threshold;
    };

    Recognizer(LessonClockFn clock, RecognizerEventFn onEvent, Options options);
    void chooseRecognizer();

    void startTask();
    void scheduleTick(std::uint64_t generation);
    void tick();
    void handle(const std::shared_ptr<TaskState>& task, std::optional<SpeechResult> result, std::optional<Error> error);
    void finish(const std::shared_ptr<TaskState>& task);
    void retire(const std::shared_ptr<TaskState>& task);
    void awaitFinal(const std::shared_ptr<TaskState>& task, double heardBefore, int idleRounds = 0);
    double heardSoFar() const;
    void settleInOrder();
    void emitCommitted(const std::shared_ptr<TaskState>& task, Chunk chunk);
    double quietFor(const TaskState& task, double now, double speed) const;
    static void releaseTask(TaskState& task);
    void trackLevel(float level, double duration, double end);
    void settleIntake(double seconds);
    QString tail(const TaskState& task) const;
    void commitCompleteSentences(const std::shared_ptr<TaskState>& task);
    void commit(const std::shared_ptr<TaskState>& task, std::optional<int> upTo);
    std::optional<Onset> speechOnset(double from, double to) const;
    void after(double seconds, std::function<void()> onQueue);
    void emit(Event event);
    void say(const QString& message) const;

    LessonClockFn clock_;
    RecognizerEventFn onEvent_;
    std::shared_ptr<SpeechService> service_;
    WallClock wallNow_;
    Scheduler schedule_;
    std::atomic<double> speed_{1.0};
    std::shared_ptr<SpeechRecognizer> recognizer_;
    std::optional<Error> noRecognizer_; // why no recogniser could be made
    QString localeDescription_;

    // Everything below lives on queue_.
    std::shared_ptr<TaskState> current_;
    // Tasks not yet finished and released, oldest first: the current one and those rotated out whose
    // final result is still awaited. Sentences go out in this order.
    std::deque<std::shared_ptr<TaskState>> tasks_;
    double heardByReleased_ = 0;
    int nextID_ = 0;
    std::uint64_t timerGeneration_ = 0;
    bool timerOn_ = false;
    bool running_ = false;
    bool started_ = false;
    int errorStreak_ = 0;
    float noiseFloor_ = 1.0f;
    double lastLoudWall_;
    double loudStartWall_;
    // The same in seconds of audio taken in.
    double intakeSec_ = 0;
    double lastLoudIntake_ = -1e12;
    double loudStartIntake_ = 1e12;
    std::deque<LevelSample> levels_;
    float onsetFloor_ = 0.001f;

    // Intake accounting, read from any thread by backlogSec().
    mutable std::mutex intakeLock_;
    double appendedSec_ = 0; // given to append()
    double settledSec_ = 0;  // dropped, or handed to tasks that have finished
    std::vector<std::shared_ptr<SpeechRecognitionTask>> intakeTasks_; // unfinished tasks given audio

    SerialQueue queue_; // last: its thread ends before the state above goes
};

} // namespace pelmor
