#pragma once
// TranscriptPipeline: speech to transcript. It picks the recogniser engine of a session (Whisper when
// preferred and its model is ready, else the platform recogniser), starts, drains and replaces it while
// listening, turns the engine's reports into the partial text and committed sentences, and puts every
// sentence on the translation chain, whose translations land back in commit order.
//
// Engines report from their own threads. Every report is posted to the main thread together with the
// id of the engine that made it, and is dropped there unless that id is still the current one. A drain
// retires the id only after the stopped engine's last reports were handled.
#include "recognition/recognizer_engine.h"
#include "session/lesson_view.h"
#include "session/live_line.h"
#include "session/translation_chain.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <vector>

namespace pelmor {

class Translator;
class WhisperEngine;

class TranscriptPipeline final : public QObject {
    Q_OBJECT

public:
    enum class EngineKind { whisper, platform };
    // Builds (does not start) an engine of the given kind over the two callbacks.
    using EngineFactory =
        std::function<std::shared_ptr<RecognizerEngine>(EngineKind, LessonClockFn, RecognizerEventFn)>;
    // Asks for speech-recognition permission; the answer may come on any thread.
    using SpeechAuthorization = std::function<void(std::function<void(bool)>)>;

    // What the pipeline reads of the lesson and its session besides the common view, where the audio
    // goes, and what it shows. Every call comes on the main thread unless said otherwise.
    class Lesson : public LessonView {
    public:
        // Runs a function on the main thread, from any thread; drops it once the lesson is gone.
        using Poster = std::function<void(std::function<void()>)>;

        // A session is listening (not paused).
        virtual bool listening() const = 0;
        // A session operation (start, pause, resume, ...) is between its steps.
        virtual bool operationRunning() const = 0;
        virtual double clockSeconds() const = 0;
        // The lesson clock for an engine's thread; reads 0 once the lesson is gone.
        virtual LessonClockFn engineClock() = 0;
        virtual Poster poster() = 0;

        // The user's choice of engine, and the seams that replace the real engines and permission
        // (empty: the real ones).
        virtual bool preferWhisper() const = 0;
        virtual EngineFactory engineFactory() const = 0;
        virtual SpeechAuthorization speechAuthorization() const = 0;
        // The input's buffers go to `engine` from now on; detach: nowhere.
        virtual void attachEngine(std::shared_ptr<RecognizerEngine> engine) = 0;
        virtual void detachEngine() = 0;

        // A committed sentence joins the transcript and is written at once.
        virtual void appendSentence(const Chunk& chunk) = 0;
        // The rules a new sentence may set off (question tags, todos).
        virtual void sentenceCommitted(const Chunk& chunk) = 0;
        // The translation (empty: none) of the sentence at `index` arrived: shown and written. False
        // when the sentence at `index` is not `id` (the transcript was replaced meanwhile).
        virtual bool setTranslation(std::size_t index, const QUuid& id, const QString& zh) = 0;
    };

    // `translator` and `whisper` are the process-wide instances (not owned; either may be null).
    // `whisperPollMs`: how often a start waiting for a loading Whisper model looks again.
    TranscriptPipeline(Lesson& lesson, Translator* translator, WhisperEngine* whisper, int whisperPollMs = 100,
                       QObject* parent = nullptr);
    ~TranscriptPipeline() override;

    // ---- before a session
    // Waits for a loading Whisper model (a while) and asks for speech permission unless Whisper is
    // ready; answers false (status already shown) when no engine may run.
    void prepare(std::function<void(bool)> done);

    // ---- the running engine
    // Makes and starts the engine of the present choice, at the replay speed of the input.
    void begin(double speed);
    // Detaches and stops the engine, lets its last reports be handled, then retires its id.
    void drain(std::function<void()> done);
    // Replaces the running engine while listening; nothing while paused, during a session operation
    // or another switch.
    void switchEngine(const QString& reason);
    // Brings a running engine in line with the preference and the Whisper model's state.
    void applyPreference();
    // Runs `fn` once no engine switch is under way.
    void whenSwitchDone(std::function<void()> fn);
    // A new lesson: Whisper may run again after a failure, its logs start empty, and the live line
    // shows the lesson's last sentence and nothing heard.
    void lessonOpened();
    // The session stopped listening: nothing heard is pending and no engine runs.
    void clearLiveLine();

    bool hasEngine() const { return engine_ != nullptr; }
    bool switching() const { return switching_; }
    // Whisper failed in this lesson: the platform recogniser is used until another lesson opens.
    bool whisperDisabled() const { return whisperDisabled_; }
    // When the partial text last changed: the start of the next sentence's translation latency.
    const QDateTime& lastPartialWall() const { return lastPartialWall_; }

    // ---- the transcript
    // Seconds from the last partial text to the translation's arrival, per translated sentence.
    const std::vector<double>& latencyLog() const { return latencyLog_; }
    // Seconds from a sentence's end in the lesson to its translation, at replay speed 1 only.
    const std::vector<double>& e2eLog() const { return e2eLog_; }
    TranslationChain& translationChain() { return chain_; }
    // What the windows show of the transcript as it is heard; written here as the engine reports.
    LiveLine& liveLine() { return live_; }
    const LiveLine& liveLine() const { return live_; }

Q_SIGNALS:
    void latencyLogChanged();
    void e2eLogChanged();

private:
    class ChainLesson;

    void waitForWhisper(int pass, std::function<void()> then);
    void settle(std::function<void(bool)> done);
    void authorizeSpeech(std::function<void(bool)> done);
    std::shared_ptr<RecognizerEngine> makeEngine();
    void handle(const RecognizerEvent& event);
    void fallbackToSystem(const QString& reason);
    void commit(const Chunk& chunk);
    void logShown(const QString& what, const QString& text, double heardTo) const;
    void landed(const TranslationChain::Link& link, const QString& zh);

    Lesson& lesson_;
    Translator* const translator_;
    WhisperEngine* const whisper_;
    const int whisperPollMs_;
    std::shared_ptr<RecognizerEngine> engine_;
    QUuid engineID_;
    bool engineIsWhisper_ = false;
    bool whisperDisabled_ = false;
    bool switching_ = false;
    std::vector<std::function<void()>> switchWaiters_;
    double speed_ = 1.0;
    QDateTime lastPartialWall_;
    std::vector<double> latencyLog_;
    std::vector<double> e2eLog_;
    LiveLine live_;
    std::unique_ptr<ChainLesson> chainLesson_;
    TranslationChain chain_;
};

} // namespace pelmor
