// Where the recogniser's running transcription is cut into sentences, and the lesson times each sentence
// gets: from the service's word timestamps when they agree with the clock, else from the clock refined by
// the measured start of speech.
#include "recognition/recognizer.h"
#include "recognition/recognizer_task_state.h"

#include "records/transcript_timing.h"

#include <QUuid>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace pelmor {

namespace {

// Tests one character for an ASCII or full-width full stop, question mark or exclamation mark.
// cutLength() passes it only the last character of a word, so "done." ends a sentence, while
// "done," or a word closing with a quotation mark after the stop does not.
bool isTerminator(QChar c) {
    switch (c.unicode()) {
    case u'.': case u'?': case u'!': case u'。': case u'？': case u'！':
        return true;
    default:
        return false;
    }
}

} // namespace

// The three rules run in order of preference and return a count from the front of `pending`, so
// one cut may take several finished sentences at once. The words left over give the service room
// to revise its newest output before it is committed.
int Recognizer::cutLength(const QStringList& pending) {
    const int n = int(pending.size());
    // Starting at n - 3 is what keeps two words behind the cut. With "Good morning. Today we", n
    // is 4, i starts at 1, "morning." matches and 2 is returned; with only "Good morning. Today"
    // nothing is cut yet.
    if (n == 0) return 0;
    // The last sentence end with at least two words after it; everything before it goes with it.
    for (int i = n - 3; i >= 0; --i) {
        const QString& w = pending[i];
        // The length test keeps a lone punctuation mark, standing as its own word, from counting
        // as a sentence end.
        if (w.size() >= 2 && isTerminator(w.back())) return i + 1;
    }
    if (n >= 30) {
        // The last comma at 1-based position ≥ 11 with at least three words after it.
        for (int i = n - 1; i >= 0; --i) {
            const int b = i + 1;
            // With 30 pending words, b can lie between 11 and 27, so a comma cut neither makes a
            // very short piece nor reaches the newest three words.
            if (b >= 11 && b + 2 < n && pending[i].endsWith(u',')) return b;
        }
    }
    // A long run with no usable punctuation is cut anyway: 50 pending words commit 44 and keep the
    // last 6.
    if (n >= 50) return n - 6;
    return 0;
}

// Applies cutLength() to the uncommitted words only, then turns its count back into an index into
// the whole transcription, which is what commit() expects.
void Recognizer::commitCompleteSentences(const std::shared_ptr<TaskState>& task) {
    const QStringList w = words(task->text);
    // A revision can leave fewer words than were already committed; nothing is pending then.
    if (task->committedWords >= w.size()) return;
    const int cut = cutLength(w.mid(task->committedWords));
    if (cut > 0) commit(task, task->committedWords + cut);
}

namespace {

// A segment list whose times and durations are all zero counts as having no timing. A true result
// also means the list is not empty, which the callers rely on before taking its first or last
// element.
bool timed(const std::vector<SpeechSegment>& segments) {
    return std::any_of(segments.begin(), segments.end(),
                       [](const SpeechSegment& s) { return s.timestamp > 0 || s.duration > 0; });
}

} // namespace

bool Recognizer::revisesSameAudio(const std::vector<SpeechSegment>& oldSegments,
                                  const std::vector<SpeechSegment>& newSegments) {
    if (!timed(oldSegments) || !timed(newSegments)) return false;
    const SpeechSegment& last = oldSegments.back();
    // If the old transcription's last segment is at 4.0 s and lasts 0.5 s, a new one beginning at
    // 0.3 s is a revision, and one beginning at 4.5 s or later is a fresh start.
    return newSegments.front().timestamp < last.timestamp + last.duration;
}

int Recognizer::revisedCommitCount(const QStringList& oldWords, const std::vector<SpeechSegment>& oldSegments,
                                   const QStringList& newWords, const std::vector<SpeechSegment>& newSegments,
                                   int committed) {
    const int oldN = int(oldWords.size());
    const int newN = int(newWords.size());
    committed = std::clamp(committed, 0, oldN);
    int same = 0;
    while (same < oldN && same < newN && sameWord(oldWords[same], newWords[same])) ++same;
    // When the unchanged prefix covers all committed words, the revision touched only pending text
    // and the count stands.
    if (same >= committed) return std::min(committed, newN);

    // One timed segment per word in both: the new words that begin before the last committed word ended.
    if (committed > 0 && oldSegments.size() == std::size_t(oldN) && newSegments.size() == std::size_t(newN) &&
        timed(oldSegments) && timed(newSegments)) {
        const SpeechSegment& last = oldSegments[std::size_t(committed - 1)];
        const double end = last.timestamp + last.duration;
        // The shared prefix is counted without looking at times. After it, a new word counts as
        // committed when its midpoint lies before the committed end: with that end at 2.0 s, a
        // word at 1.6 s lasting 0.6 s is included (midpoint 1.9), one at 1.8 s of the same length
        // is not (2.1).
        int count = same;
        while (count < newN && newSegments[std::size_t(count)].timestamp + 0.5 * newSegments[std::size_t(count)].duration < end)
            ++count;
        return count;
    }

    // Otherwise the longest common subsequence of the revised stretches: the committed words end after the
    // last new word that matches a committed old one.
    const int a = oldN - same, b = newN - same;
    // at(i, j) holds the longest common subsequence of the old words from i on and the new words
    // from j on. The extra row and column stay zero as the base case, so the table must be filled
    // from the end backwards.
    std::vector<int> table(std::size_t(a + 1) * std::size_t(b + 1), 0);
    auto at = [&](int i, int j) -> int& { return table[std::size_t(i) * std::size_t(b + 1) + std::size_t(j)]; };
    for (int i = a - 1; i >= 0; --i)
        for (int j = b - 1; j >= 0; --j)
            at(i, j) = sameWord(oldWords[same + i], newWords[same + j]) ? at(i + 1, j + 1) + 1
                                                                         : std::max(at(i + 1, j), at(i, j + 1));
    int lastMatch = -1;
    // Walks one best alignment forwards. Old "the cat sat down" with 3 committed against new "the
    // black cat sat up" shares the prefix "the", matches "cat" and "sat", and gives lastMatch 2,
    // so 1 + 2 + 1 = 4 new words count as committed.
    for (int i = 0, j = 0; i < a && j < b;) {
        if (sameWord(oldWords[same + i], newWords[same + j]) && at(i, j) == at(i + 1, j + 1) + 1) {
            if (same + i < committed) lastMatch = j;
            ++i;
            ++j;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }
    if (lastMatch >= 0) return same + lastMatch + 1;
    // Also reached when the only matches are with old words that were not yet committed.
    return std::min(committed, newN); // nothing in common: as many words as before
}

std::optional<Recognizer::SegmentSpan> Recognizer::segmentTimes(const QStringList& words,
                                                                 const std::vector<SpeechSegment>& segments, int from,
                                                                 int to) {
    if (segments.empty() || from >= to || from < 0) return std::nullopt;
    if (std::none_of(segments.begin(), segments.end(),
                     [](const SpeechSegment& s) { return s.timestamp > 0 || s.duration > 0; }))
        return std::nullopt;
    double start = 0, end = 0;
    int count = 0;
    // Equal counts are taken to mean that word i is segment i, so no text is compared.
    if (segments.size() == std::size_t(words.size())) {
        if (to > int(segments.size())) return std::nullopt;
        start = segments[std::size_t(from)].timestamp;
        const SpeechSegment& last = segments[std::size_t(to - 1)];
        end = last.timestamp + last.duration;
        count = to - from;
    } else {
        // Each word looks at most three segments ahead of the cursor, so the alignment stays linear.
        std::size_t cursor = 0;
        const SpeechSegment* first = nullptr;
        const SpeechSegment* lastMatch = nullptr;
        // Words before `from` are aligned too, since they move the cursor to the right place for
        // the wanted ones. A word with no match leaves the cursor where it was, so one misheard
        // word does not derail those after it.
        for (int i = 0; i < to && i < words.size(); ++i) {
            const QString w = norm(words[i]);
            for (std::size_t k = cursor; k < cursor + 3 && k < segments.size(); ++k) {
                if (norm(segments[k].substring) != w) continue;
                cursor = k + 1;
                if (i >= from) {
                    if (!first) first = &segments[k];
                    lastMatch = &segments[k];
                    ++count;
                }
                break;
            }
        }
        if (!first) return std::nullopt;
        start = first->timestamp;
        end = lastMatch->timestamp + lastMatch->duration;
    }
    if (!(start < end)) return std::nullopt;
    // `count` is the number of words matched, not to - from, in the aligned case; it is at least 1
    // here.
    return SegmentSpan{start, end, (end - start) / count};
}

std::optional<Recognizer::Onset> Recognizer::speechOnset(double from, double to) const {
    std::vector<const LevelSample*> span;
    for (const LevelSample& s : levels_)
        if (s.end > from && s.start < to) span.push_back(&s);
    if (span.size() < 2) return std::nullopt;
    std::vector<float> loud;
    for (const LevelSample* s : span)
        if (s->level > 2.5f * onsetFloor_) loud.push_back(s->level);
    if (loud.empty()) return std::nullopt;
    std::sort(loud.begin(), loud.end());
    // Roughly the 90th percentile of the loud levels, so a single peak in a longer stretch does
    // not set the reference: of 20 samples it takes index 18, the second loudest.
    const float reference = loud[std::min(loud.size() - 1, std::size_t(double(loud.size()) * 0.9))];
    // With a reference of 0.1 and a floor of 0.001 the threshold is max(0.005, 0.0025, 0.0001) =
    // 0.005.
    const float threshold = std::max({reference / 20.0f, 2.5f * onsetFloor_, 0.0001f});
    for (std::size_t i = 0; i < span.size(); ++i) {
        const LevelSample& s = *span[i];
        if (s.level < threshold) continue;
        double sustained = 0;
        for (std::size_t j = i; j < span.size() && span[j]->start < s.start + 1.5; ++j)
            if (span[j]->level >= threshold) sustained += span[j]->end - span[j]->start;
        // The loud time need not be continuous: 0.3 s in total within the next 1.5 s is enough,
        // which passes over clicks. The first candidate to qualify settles the search; if it comes
        // less than a second after `from`, no onset is reported and the caller keeps its clock
        // start.
        if (sustained >= 0.3) {
            if (s.start - from >= 1.0) return Onset{s.start, reference, threshold};
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Without `upTo` everything pending is committed. Times start as a clock estimate and are replaced
// by word timestamps if those are plausible, or else have their start moved to a measured onset.
void Recognizer::commit(const std::shared_ptr<TaskState>& task, std::optional<int> upTo) {
    const QStringList w = words(task->text);
    const int p = task->committedWords;
    const int end = upTo ? std::min(*upTo, int(w.size())) : int(w.size());
    if (p >= end) return;
    const QString text = w.mid(p, end - p).join(u' ').trimmed();
    // Advanced before the checks below, so words dropped as empty or repeated are not offered
    // again.
    task->committedWords = end;
    if (text.isEmpty()) return;
    // Only a transcription that started over repeats what was committed without being said again; a speaker
    // who says a sentence twice is heard twice.
    const bool afterReset = std::exchange(task->sinceReset, false);
    if (afterReset && task->lastCommitted.endsWith(text)) return; // repeats the end of the last sentence
    task->lastCommitted = text;

    const double now = clock_();
    const double endRef = task->stopClock ? *task->stopClock : now;
    const double tailEnd = task->stopClock ? *task->stopClock : now - 0.5;
    // Never earlier than the previous sentence's end, even when less than half a second has passed
    // since then.
    const double clockEnd = std::max(tailEnd, task->lastCommitClock);

    double start = task->lastCommitClock;
    double endTime = clockEnd;
    QString method = QStringLiteral("clock");
    bool byWords = false;
    // An average under 0.08 s per word is too short for speech, so such timestamps are not used.
    if (auto r = segmentTimes(w, task->segments, p, end); r && r->perWord >= 0.08) {
        const double ws = task->startClock + r->start;
        const double we = task->startClock + r->end;
        // A start up to 0.25 s before the previous sentence's end is tolerated and then clamped.
        // With that end at 10.0, a span of 9.9 to 12.4 becomes 10.0 to 12.4, provided `endRef` is
        // no earlier.
        if (ws >= task->lastCommitClock - 0.25 && ws < we && ws <= endRef) {
            start = std::max(task->lastCommitClock, ws);
            endTime = std::min(endRef, std::max(we, start + 0.1));
            method = QStringLiteral("word timestamps");
            byWords = true;
        }
    }
    if (!byWords) {
        // The onset only shortens the clock estimate from the front; the end time stays as it was.
        if (auto o = speechOnset(task->lastCommitClock, clockEnd); o && start < o->onset && o->onset < endTime) {
            start = o->onset;
            method = QString::asprintf("speech onset (ref %.4f thr %.5f)", double(o->reference), double(o->threshold));
        }
    }

    // The onset search only ever looks at the audio after the last sentence.
    std::erase_if(levels_, [endTime](const LevelSample& s) { return s.end <= endTime; });

    if (std::abs(start - task->lastCommitClock) > 1.0 || std::abs(endTime - clockEnd) > 1.0)
        say(QString::asprintf("task %d sentence @%.1f–%.1fs by %s (clock-based would be %.1f–%.1f)", task->id, start,
                              endTime, method.toUtf8().constData(), task->lastCommitClock, clockEnd));
    if (std::getenv("PELMOR_SEG_DEBUG")) {
        QStringList shown;
        const std::size_t first = std::min<std::size_t>(std::size_t(p), task->segments.size());
        const std::size_t limit = std::size_t(end - p + 2);
        for (std::size_t i = first; i < task->segments.size() && i - first < limit; ++i) {
            const SpeechSegment& s = task->segments[i];
            shown << s.substring + QString::asprintf("@%.2f+%.2f", s.timestamp, s.duration);
        }
        say(QString::asprintf("task %d segs %d words %d [%d,%d) startClock %.2f now %.2f: ", task->id,
                              int(task->segments.size()), int(w.size()), p, end, task->startClock, endRef) +
            shown.join(u' '));
    }

    // Filled only if the sentence itself was placed by word timestamps; otherwise the chunk goes
    // out without word timings.
    std::optional<std::vector<TranscriptWordTiming>> timings;
    if (byWords) {
        std::vector<TranscriptWordTiming> all;
        all.reserve(task->segments.size());
        for (const SpeechSegment& s : task->segments)
            all.push_back({s.substring, task->startClock + s.timestamp, task->startClock + s.timestamp + s.duration});
        const auto aligned = TranscriptTiming::aligned(all, task->text);
        // Tokens are counted separately because they need not correspond one to one with
        // space-separated words: `k0` skips the tokens of earlier sentences and `k` takes this
        // sentence's.
        const std::size_t k0 = TranscriptTiming::tokens(w.mid(0, p).join(u' ')).size();
        const std::size_t k = TranscriptTiming::tokens(text).size();
        if (aligned && aligned->size() >= k0 + k) {
            std::vector<TranscriptWordTiming> mine(aligned->begin() + std::ptrdiff_t(k0),
                                                   aligned->begin() + std::ptrdiff_t(k0 + k));
            // One word outside the sentence's range, with 0.25 s of slack, discards the timings of
            // the whole sentence.
            const bool inside = std::all_of(mine.begin(), mine.end(), [&](const TranscriptWordTiming& t) {
                return t.startSec >= start - 0.25 && t.endSec <= endRef + 0.25;
            });
            const bool heard = std::any_of(mine.begin(), mine.end(),
                                           [](const TranscriptWordTiming& t) { return t.endSec - t.startSec >= 0.08; });
            if (inside && heard) timings = std::move(mine);
        }
    }

    // The next sentence's default start and the lower bound for its timestamps.
    task->lastCommitClock = endTime;
    Chunk chunk;
    chunk.id = QUuid::createUuid();
    chunk.startSec = start;
    chunk.endSec = endTime;
    chunk.en = text;
    chunk.wordTimings = std::move(timings);
    emitCommitted(task, std::move(chunk));
}

} // namespace pelmor
