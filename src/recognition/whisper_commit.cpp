/*
 * Turns repeated transcriptions of a sliding audio window into committed sentences and a running
 * partial text. Each pass notes how far the audio was heard, moves settled segments into pending_
 * on the session clock, gives advance() a sample position in the window, and flushes pending_ as
 * chunks. While streaming, a segment is settled once two passes agree on its words, or when the
 * window grows too long; a pause or the end settles everything. Segment times come in as seconds
 * from the window start, while window positions are in samples.
 */
#include "recognition/whisper_commit.h"

#include "records/numbers.h"
#include "records/text.h"
#include "records/transcript_timing.h"

#include <QUuid>
#include <algorithm>
#include <limits>

namespace pelmor {

namespace {

bool isSpaceOrTab(char32_t c) {
    return c == U' ' || c == U'\t';
}

QString trimSpacesAndTabs(const QString& text) {
    return trimmedBy(text, isSpaceOrTab);
}

// The text's characters (grapheme clusters) in order.
QStringList characters(const QString& text) {
    const std::vector<qsizetype> bounds = graphemeBoundaries(text);
    QStringList out;
    out.reserve(qsizetype(bounds.size()));
    for (size_t i = 0; i + 1 < bounds.size(); ++i) out.append(text.mid(bounds[i], bounds[i + 1] - bounds[i]));
    return out;
}

// Only the first code point decides, joined from its surrogate pair where needed, so a letter
// followed by combining marks still counts as a letter.
bool isLetterOrDigit(const QString& character) {
    if (character.isEmpty()) return false;
    const char32_t first = character.at(0).isHighSurrogate() && character.size() > 1
                               ? QChar::surrogateToUcs4(character.at(0), character.at(1))
                               : character.at(0).unicode();
    return QChar::isLetterOrNumber(first);
}

} // namespace

WhisperSentenceCommit::WhisperSentenceCommit(RecognizerEventFn onEvent) : onEvent_(std::move(onEvent)) {}

void WhisperSentenceCommit::send(const RecognizerEvent& event) const {
    if (onEvent_) onEvent_(event);
}

void WhisperSentenceCommit::sendPartial(const QString& text) const {
    // An empty partial only clears the shown text, so it carries -1 instead of a heard time.
    send(RecognizerEvent::partial(text, text.isEmpty() ? -1.0 : heardTo_));
}

void WhisperSentenceCommit::heard(std::int64_t windowStart, std::int64_t transcribed) {
    heardTo_ = clockOffset_ + double(windowStart + std::max<std::int64_t>(transcribed, 0)) / sampleRate;
}

void WhisperSentenceCommit::reset(double clockOffset) {
    pending_.clear();
    pendingWords_ = 0;
    lastEmitted_.clear();
    lastCommittedWord_.reset();
    clockOffset_ = clockOffset;
    heardTo_ = -1;
}

bool WhisperSentenceCommit::isTerminator(const QString& c) {
    static const QStringList terminators = {".", "?", "!", "。", "？", "！"};
    return terminators.contains(c);
}

// Makes passes comparable despite changed case or punctuation: "Don't stop." gives don, t, stop.
QStringList WhisperSentenceCommit::norm(const QString& text) {
    QString spaced;
    for (const QString& c : characters(rootLower(text))) spaced += isLetterOrDigit(c) ? c : QStringLiteral(" ");
    return spaced.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QStringList WhisperSentenceCommit::spaceWords(const QString& text) {
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QStringList WhisperSentenceCommit::splitSentences(const QString& text) {
    const QStringList chars = characters(text);
    QStringList out;
    QString piece;
    for (qsizetype i = 0; i < chars.size(); ++i) {
        piece += chars[i];
        if (!isTerminator(chars[i])) continue;
        // A terminator ends a sentence only before a space or the end of the text, and only after
        // four words. So "3.5" is not split, and "Dr. Smith came home." stays whole because "Dr."
        // is one word. A short remainder still comes out as the last piece.
        const bool atBoundary = i + 1 == chars.size() || chars[i + 1] == QLatin1String(" ");
        if (atBoundary && spaceWords(piece).size() >= 4) {
            out.append(trimSpacesAndTabs(piece));
            piece.clear();
        }
    }
    const QString rest = trimSpacesAndTabs(piece);
    if (!rest.isEmpty()) out.append(rest);
    return out;
}

QString WhisperSentenceCommit::pendingText() const {
    QStringList texts;
    for (const WhisperSeg& s : pending_) texts.append(s.text);
    return texts.join(QLatin1Char(' '));
}

void WhisperSentenceCommit::commit(const std::vector<WhisperSeg>& segs, std::int64_t base) {
    for (const WhisperSeg& seg : segs) {
        // Timings that cannot be matched to the text are dropped; flushPending() then estimates
        // times from sentence lengths.
        std::vector<TranscriptWordTiming> words = TranscriptTiming::aligned(seg.words, seg.text).value_or(
            std::vector<TranscriptWordTiming>{});
        QString text = seg.text;

        // Whisper often repeats the word the window was cut after: drop it from the front.
        if (lastCommittedWord_) {
            qsizetype from = 0;
            while (from < text.size() && text.at(from) == QLatin1Char(' ')) ++from;
            const qsizetype space = text.indexOf(QLatin1Char(' '), from);
            // A word is dropped only when more text follows it, so a segment is never emptied
            // here. After "the", the segment "The cat sat" becomes "cat sat".
            if (space > from && space + 1 < text.size()) {
                const QString first = text.mid(from, space - from);
                const QString rest = text.mid(space + 1);
                if (norm(first) == norm(*lastCommittedWord_)) {
                    // The word's timings go with it, so text and timings stay matched; the minimum
                    // covers a segment that has none.
                    const size_t m = std::min(TranscriptTiming::tokens(first).size(), words.size());
                    words.erase(words.begin(), words.begin() + std::ptrdiff_t(m));
                    text = rest;
                }
            }
        }

        const QStringList textWords = spaceWords(text);
        lastCommittedWord_ = textWords.isEmpty() ? std::nullopt : std::optional<QString>(textWords.last());

        // Moves window times to the session clock. With an offset of 10 s and a window starting 2
        // s in, a segment at 1.0–2.5 s lands at 13.0–14.5 s.
        const double o = clockOffset_ + double(base) / sampleRate;
        for (TranscriptWordTiming& w : words) {
            w.startSec += o;
            w.endSec += o;
        }
        pending_.push_back({o + seg.start, o + seg.end, text, std::move(words)});
        pendingWords_ += int(textWords.size());
    }
}

void WhisperSentenceCommit::flushPending(bool force) {
    if (pending_.empty()) return;
    const QString text = pendingText();
    // Unless forced, text waits until it ends in a terminator or reaches 30 words. Until then it
    // stays in pending_ and is shown in the partials.
    if (!force) {
        const QStringList chars = characters(text);
        const bool terminated = !chars.isEmpty() && isTerminator(chars.last());
        if (!terminated && pendingWords_ < 30) return;
    }
    const double spanStart = pending_.front().start;
    const double spanEnd = pending_.back().end;
    const QStringList sentences = splitSentences(text);
    qsizetype total = 0;
    for (const QString& s : sentences) total += graphemeCount(s);
    // Keeps the division below from ever being by zero.
    total = std::max<qsizetype>(total, 1);

    std::vector<TranscriptWordTiming> allWords;
    for (const WhisperSeg& s : pending_) allWords.insert(allWords.end(), s.words.begin(), s.words.end());
    // Aligned again over the joined text, because a sentence may span several segments. The
    // sentences take word times only if this succeeds.
    const auto aligned = TranscriptTiming::aligned(allWords, text);

    size_t g = 0;
    double h = spanStart;
    for (const QString& s : sentences) {
        const qsizetype c = graphemeCount(s);
        const size_t m = TranscriptTiming::tokens(s).size();
        // Each sentence gets a share of the span by its length in characters: over 0–10 s,
        // sentences of 30 and 20 characters get 0–6 s and 6–10 s. Word timings replace the share
        // where there are some.
        const double shareEnd = h + (spanEnd - spanStart) * double(c) / double(total);

        Chunk chunk;
        chunk.id = QUuid::createUuid();
        chunk.en = s;
        chunk.startSec = h;
        chunk.endSec = shareEnd;
        if (aligned) {
            // g is the index of the sentence's first word. Both ends are clamped, so a differing
            // token count gives a shorter or empty slice instead of reading past the end.
            const size_t from = std::min(g, aligned->size());
            const size_t to = std::min(g + m, aligned->size());
            std::vector<TranscriptWordTiming> slice(aligned->begin() + std::ptrdiff_t(from),
                                                    aligned->begin() + std::ptrdiff_t(to));
            if (!slice.empty()) {
                chunk.startSec = slice.front().startSec;
                chunk.endSec = slice.back().endSec;
            }
            chunk.wordTimings = std::move(slice);
        }
        // A sentence equal to the last one sent is skipped, but g and h still move on below, so
        // later sentences keep their own words and times.
        if (s != lastEmitted_) {
            lastEmitted_ = s;
            send(RecognizerEvent::committed(std::move(chunk), heardTo_));
        }
        g += m;
        h = shareEnd;
    }
    pending_.clear();
    pendingWords_ = 0;
}

// Counts leading segments that lie wholly inside the agreed words and end by the limit. With
// segments of 5 and 4 words and 7 agreed, only the first counts. The negated comparison also stops
// at a NaN end time.
size_t WhisperSentenceCommit::stableCount(const std::vector<WhisperSeg>& segs, size_t agreed, double limit) {
    size_t stable = 0;
    size_t words = 0;
    for (const WhisperSeg& s : segs) {
        words += size_t(norm(s.text).size());
        if (words > agreed || !(s.end <= limit)) break;
        ++stable;
    }
    return stable;
}

// Forces progress once the window is full, holding back the last segment while it can. With a
// maximum of 20 s and nothing stable, three segments at 21 s commit two; a single segment waits at
// 21 s and is committed at 24 s.
size_t WhisperSentenceCommit::commitCount(size_t segCount, size_t stable, double windowSec, double maxWindowSec) {
    if (windowSec < maxWindowSec) return stable;
    if (segCount >= 2) return std::max(segCount - 1, stable);
    return windowSec < maxWindowSec + 4 ? stable : segCount;
}

// Finds a quiet place near the segment's end, so the cut is less likely to fall inside a word. It
// searches from 5600 samples before the end to 2400 after, never past the transcribed audio: an
// end at sample 48000 with 49000 transcribed searches 42400–49000. With under 640 samples to
// search, the clamped end itself is used.
std::int64_t WhisperSentenceCommit::cutPoint(const std::vector<float>& window, std::int64_t transcribed, double endSec) {
    transcribed = std::clamp<std::int64_t>(transcribed, 0, std::int64_t(window.size()));
    const std::int64_t c = clampToInt64(endSec * sampleRate, -(std::int64_t(1) << 40), std::int64_t(1) << 40);
    const std::int64_t lo = std::max<std::int64_t>(c - 5600, 0);
    const std::int64_t hi = std::min<std::int64_t>(c + 2400, transcribed);
    if (hi - lo < 640) return std::clamp<std::int64_t>(c, 0, transcribed);

    std::int64_t best = lo;
    double bestEnergy = std::numeric_limits<double>::infinity();
    for (std::int64_t s = lo; s + 320 <= hi; s += 160) {
        double energy = 0;
        // Every other sample is enough, as the sums are only compared with each other. On a tie
        // the earliest stretch wins.
        for (std::int64_t j = 0; j < 320; j += 2) {
            const double v = window[size_t(s + j)];
            energy += v * v;
        }
        if (energy < bestEnergy) {
            bestEnergy = energy;
            best = s;
        }
    }
    return best;
}

void WhisperSentenceCommit::handlePause(const std::vector<WhisperSeg>& segs, std::int64_t windowStart,
                                        std::int64_t transcribed, QStringList& previousWords,
                                        const std::function<void(std::int64_t)>& advance) {
    // Comes first because the chunks sent by the flush carry this heard time.
    heard(windowStart, transcribed);
    commit(segs, windowStart);
    advance(transcribed);
    flushPending(true);
    send(RecognizerEvent::partial(QString()));
    // The whole transcribed stretch is done with, so the next pass has nothing to agree with.
    previousWords.clear();
}

void WhisperSentenceCommit::handleStreaming(const std::vector<WhisperSeg>& segs, const std::vector<float>& window,
                                            std::int64_t count, std::int64_t windowStart, double maxWindowSec,
                                            QStringList& previousWords,
                                            const std::function<void(std::int64_t)>& advance) {
    heard(windowStart, count);
    QStringList current;
    for (const WhisperSeg& s : segs) current += norm(s.text);
    // One blank pass does not erase the words to compare with: previousWords is kept, and only the
    // pending text is shown meanwhile.
    if (current.isEmpty() && !previousWords.isEmpty()) {
        sendPartial(pendingText());
        return;
    }
    size_t agreed = 0;
    // Agreement counts matching words from the front only: "the cat sat on" followed by "the cat
    // sat down" agrees on three.
    while (agreed < size_t(current.size()) && agreed < size_t(previousWords.size()) &&
           current[qsizetype(agreed)] == previousWords[qsizetype(agreed)])
        ++agreed;

    const double windowSec = double(count) / sampleRate;
    // The newest audio is the likeliest to be transcribed differently next time, so in a 10 s
    // window a segment must end by 8.5 s to count as stable.
    const size_t stable = stableCount(segs, agreed, windowSec - 1.5);
    const size_t k = std::min(commitCount(segs.size(), stable, windowSec, maxWindowSec), segs.size());

    if (k > 0) {
        commit({segs.begin(), segs.begin() + std::ptrdiff_t(k)}, windowStart);
        advance(cutPoint(window, count, segs[k - 1].end));
        flushPending(false);
        previousWords.clear();
        // The next window starts near the cut, so only the words of the uncommitted segments can
        // be compared with it.
        for (size_t i = k; i < segs.size(); ++i) previousWords += norm(segs[i].text);
    } else {
        previousWords = current;
    }
    QStringList rest;
    for (size_t i = k; i < segs.size(); ++i) rest.append(segs[i].text);
    // Shows text committed but not yet flushed, then the segments still open. Trimming removes the
    // joining space when either part is empty.
    sendPartial(trimSpacesAndTabs(pendingText() + QLatin1Char(' ') + rest.join(QLatin1Char(' '))));
}

void WhisperSentenceCommit::handleFinal(const std::optional<std::vector<WhisperSeg>>& segs, std::int64_t windowStart,
                                        std::int64_t transcribed) {
    // Without a final transcription the heard time stays as it was, and text pending from earlier
    // passes is still sent.
    if (segs) {
        heard(windowStart, transcribed);
        commit(*segs, windowStart);
    }
    flushPending(true);
    send(RecognizerEvent::partial(QString()));
}

} // namespace pelmor
