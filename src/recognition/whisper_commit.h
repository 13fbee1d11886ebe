#pragma once
// From Whisper transcription segments to what the lesson sees: which segments of a streaming hypothesis
// are stable enough to commit, where the window is cut after a commit, when the committed text goes out,
// how it splits into sentences and how each sentence is timed. Runs on the recogniser's inference loop.
#include "recognition/recognizer_engine.h"
#include "records/chunk.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace pelmor {

// A transcribed segment (seconds from the first transcribed sample) or a committed one (lesson seconds).
struct WhisperSeg {
    double start = 0;
    double end = 0;
    QString text;
    std::vector<TranscriptWordTiming> words;

    bool operator==(const WhisperSeg&) const = default;
};

class WhisperSentenceCommit {
public:
    static constexpr int sampleRate = 16000;

    explicit WhisperSentenceCommit(RecognizerEventFn onEvent = {});

    // Forgets pending segments, the last sentence sent and the last committed word; `clockOffset` is the
    // lesson second of absolute sample 0.
    void reset(double clockOffset);
    // Moves the lesson second of absolute sample 0; only before anything was committed.
    void setClockOffset(double clockOffset) { clockOffset_ = clockOffset; }

    // Appends the segments (times relative to absolute sample `base`) to the pending ones in lesson
    // seconds, dropping a first word that repeats the last committed one.
    void commit(const std::vector<WhisperSeg>& segs, std::int64_t base);
    // Sends the pending text as sentences when forced, when it ends with a terminator or when it holds at
    // least 30 words.
    void flushPending(bool force);

    // The three kinds of transcription result. `advance` shortens the window by a number of samples;
    // `previousWords` is the loop's last streaming hypothesis. The text each sends (partial or committed)
    // carries where the audio it was transcribed from ends, until the next result.
    void handlePause(const std::vector<WhisperSeg>& segs, std::int64_t windowStart, std::int64_t transcribed,
                     QStringList& previousWords, const std::function<void(std::int64_t)>& advance);
    void handleStreaming(const std::vector<WhisperSeg>& segs, const std::vector<float>& window, std::int64_t count,
                         std::int64_t windowStart, double maxWindowSec, QStringList& previousWords,
                         const std::function<void(std::int64_t)>& advance);
    void handleFinal(const std::optional<std::vector<WhisperSeg>>& segs, std::int64_t windowStart,
                     std::int64_t transcribed);

    const std::vector<WhisperSeg>& pending() const { return pending_; }
    int pendingWords() const { return pendingWords_; }
    QString pendingText() const;
    const QString& lastEmitted() const { return lastEmitted_; }
    const std::optional<QString>& lastCommittedWord() const { return lastCommittedWord_; }

    // ".", "?", "!", "。", "？", "！".
    static bool isTerminator(const QString& character);
    // Lowercased, every character that is no letter or digit made a space, split at spaces.
    static QStringList norm(const QString& text);
    // Pieces between single spaces, empty pieces dropped.
    static QStringList spaceWords(const QString& text);
    // Cuts after a terminator that is followed by a space or the end, once the piece holds 4 words.
    static QStringList splitSentences(const QString& text);

    // Leading segments whose running word count stays within `agreed` and that end by `limit` seconds.
    static size_t stableCount(const std::vector<WhisperSeg>& segs, size_t agreed, double limit);
    // How many segments a streaming result commits (the window-full rules).
    static size_t commitCount(size_t segCount, size_t stable, double windowSec, double maxWindowSec);
    // The sample to cut the window at after a commit ending at `endSec`: the start of the quietest 20 ms
    // frame near it.
    static std::int64_t cutPoint(const std::vector<float>& window, std::int64_t transcribed, double endSec);

private:
    void send(const RecognizerEvent& event) const;
    // A partial text, with where its audio ends when it holds any.
    void sendPartial(const QString& text) const;
    // The latest result covers the window's first `transcribed` samples from absolute sample `windowStart`.
    void heard(std::int64_t windowStart, std::int64_t transcribed);

    RecognizerEventFn onEvent_;
    std::vector<WhisperSeg> pending_;
    int pendingWords_ = 0;
    QString lastEmitted_;
    std::optional<QString> lastCommittedWord_;
    double clockOffset_ = 0;
    double heardTo_ = -1; // lesson second where the audio of the latest result ends
};

} // namespace pelmor
