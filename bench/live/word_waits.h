#pragma once
// How long each spoken word waits for its text: from the word's end in the audio to the first moment the
// lesson shows it, as words being heard or in a committed sentence. The live replay (live_replay.cpp) and
// the live-lesson check of the real program (word_waits_main.cpp over the program's "[session] shown"
// lines) both measure with this.
//
// Words of speech come from the audio itself: stretches of sound (20 ms frames above a level, split where
// 0.36 s are quiet), and in them one word per 0.4 s of the lesson's time (150 words a minute), named
// "w<k>" after its slot k. A word is shown when a shown text names it (a replay whose recogniser is
// handed words that follow the speech, SpeechOracle), or when a shown text was transcribed from audio
// that reaches its end (the real program, whose model's words are not those of the speech).
#include "recognition/recognizer_engine.h"
#include "recognition/whisper_recognizer.h"
#include "recognition/whisper_runtime.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace pelmor::live {

struct Stretch {
    double start = 0, end = 0; // seconds from the start of the audio
};

struct SpokenWord {
    std::int64_t slot = 0; // the word is "w<slot>"; its slot spans [0.4·slot, 0.4·slot + 0.4)
    std::size_t stretch = 0;
    double start = 0, end = 0; // the slot, clipped to its stretch
};

struct Speech {
    std::vector<Stretch> stretches;
    std::vector<SpokenWord> words; // in order
};

constexpr int speechRate = 16000;
constexpr double slotSec = 0.4;

// The stretches and words of 16 kHz mono audio.
Speech findSpeech(const std::vector<float>& audio);

// The text of a word, with its leading space: " w17".
QString wordText(std::int64_t slot);
// The slots a text names, in order ("w17 w18. w19" gives 17, 18, 19).
std::vector<std::int64_t> slotsNamed(const QString& text);

// What a recogniser that hears the speech perfectly says about a stretch of it: every word whose middle
// lies in the audio handed over and whose end it holds, a segment per stretch, a full stop where the
// stretch ended 0.3 s before the audio does. `from` and `to` are where the handed audio lies (seconds
// from the start of the speech); `pad` seconds of silence in front of it are part of the segment times.
std::vector<WhisperTranscriptionSegment> oracleSegments(const Speech& speech, double from, double to, double pad);
// The same for what a WhisperRecognizer hands its pipeline (`audio`, with silence in front when short)
// out of its window (`window`, from a snapshot taken during the call). Speech times count from the
// recogniser's first sample.
struct Handed {
    double from = 0, to = 0; // where the handed samples lie
    std::size_t pad = 0;     // samples of silence in front of them
};
Handed handedOf(const std::vector<float>& audio, const WhisperRecognizer::Snapshot& window);

// The lesson showed text at `at` (seconds on the audio's clock).
struct Showing {
    double at = 0;
    std::vector<std::int64_t> slots; // the words it names, when its words are those of the speech
    double heardTo = -1;             // where the audio its text was transcribed from ends; -1 unknown
};

// The showing of a recogniser's event at `at`, when it shows text.
std::optional<Showing> showingOf(const RecognizerEvent& event, double at);

// Each word's wait (none when never shown): by the words the showings name, or by how far the audio
// behind them reaches (a showing with heardTo ≥ the word's end holds it). Showings in any order.
std::vector<std::optional<double>> waitsByName(const Speech& speech, const std::vector<Showing>& showings);
std::vector<std::optional<double>> waitsByReach(const Speech& speech, const std::vector<Showing>& showings);

// What the real program logged while the audio played, each line stamped with the wall clock in seconds
// ("<seconds> <line>"): its "[session] shown" lines as showings on the audio's clock, and for each
// sentence shown how long its translation took to land after it (its "[chunk]" line).
struct ProgramLog {
    std::vector<Showing> showings;
    std::vector<double> translationWaits; // sentences translated
    std::size_t sentences = 0;            // sentences shown
    double clockSpread = 0; // how far the wall clock ran ahead of the lesson clock (a stalled machine)
};
// `playedAt`: the wall clock when the audio began to play. The showings are timed by the lesson clock the
// lines give, which places them against the audio the program heard.
ProgramLog readProgramLog(const QStringList& lines, double playedAt);

struct WaitFigures {
    std::size_t words = 0, shown = 0;
    double mean = 0, p90 = 0, max = 0; // over the words shown
};
WaitFigures summarize(const std::vector<std::optional<double>>& waits);
// "mean 2.31 s, p90 3.80 s, max 4.52 s over 297 of 300 words"
QString describe(const WaitFigures& figures);

// Where the waits went. A transcription turn of the replay: when it began and ended (the audio's clock) and
// the seconds of its encoder, decoder and word timing.
struct TurnSpan {
    double start = 0, end = 0;
    double encode = 0, decode = 0, align = 0;
};
// Means over the words shown after some turn ended: from a word's end until the turn that showed it first
// began (a word spoken while a turn runs waits for the next), that turn's encoder, decoder, word timing and
// the rest of its work, and from its end until the text was shown. They add up to the mean wait of those
// words. The turn that showed a word is the last to end by the moment it was shown.
struct WaitParts {
    std::size_t words = 0;
    double untilTurn = 0, encode = 0, decode = 0, align = 0, restOfTurn = 0, afterTurn = 0;
};
WaitParts partsOfWaits(const Speech& speech, const std::vector<std::optional<double>>& waits,
                       const std::vector<TurnSpan>& turns);
// "until its turn 0.46 s, encoder 0.60 s, decoder 0.20 s, word times 0.05 s, rest of the turn 0.04 s, after it
// 0.00 s (means over 385 words)"
QString describe(const WaitParts& parts);

// The p-th quantile (0…1) of values, the nearest rank; 0 for none.
double percentile(std::vector<double> values, double p);

} // namespace pelmor::live
