/*
 * Measures how long spoken words wait until a program shows them. findSpeech cuts audio into
 * stretches and gives their words numbered slots; oracleSegments turns those words into a perfect
 * transcription of a window, whose slot names slotsNamed later reads back from shown text.
 * Showings come from recogniser events or from a program's log, and are matched to words by name
 * or by how far the audio was heard. The resulting waits run parallel to speech.words, empty where
 * a word was never shown, and are then summarised or split over the recogniser's turns.
 */
#include "live/word_waits.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace pelmor::live {

namespace {

constexpr std::size_t frame = 320;  // 20 ms
constexpr std::size_t gapFrames = 18; // 0.36 s of quiet ends a stretch
constexpr double loudLevel = 0.01;

} // namespace

// Samples after the last whole frame are ignored. Stretches do not overlap and a slot belongs to
// the one that holds its middle, so slot numbers rise strictly through speech.words; waitsByName
// relies on that.
Speech findSpeech(const std::vector<float>& audio) {
    const std::size_t frames = audio.size() / frame;
    std::vector<bool> loud(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::size_t i = f * frame; i < (f + 1) * frame; ++i) sum += double(audio[i]) * audio[i];
        loud[f] = std::sqrt(sum / frame) > loudLevel;
    }
    Speech speech;
    std::size_t f = 0;
    while (f < frames) {
        if (!loud[f]) {
            ++f;
            continue;
        }
        const std::size_t first = f;
        std::size_t last = f, quiet = 0;
        // Seventeen quiet frames (0.34 s) do not break a stretch, the eighteenth does. Only loud
        // frames move last, so the quiet tail stays out of the stretch.
        for (++f; f < frames && quiet < gapFrames; ++f) {
            if (loud[f]) {
                last = f;
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        const Stretch s{double(first * frame) / speechRate, double((last + 1) * frame) / speechRate};
        // The slots whose middle lies in the stretch.
        const auto firstSlot = std::int64_t(std::ceil(s.start / slotSec - 0.5));
        // A stretch from 1.2 to 3.4 slot lengths gives ceil(0.7) = 1 and floor(2.9) = 2: slots 1
        // and 2, whose middles are at 1.5 and 2.5.
        const auto lastSlot = std::int64_t(std::floor(s.end / slotSec - 0.5));
        if (firstSlot > lastSlot) continue; // too short to hold a word
        speech.stretches.push_back(s);
        // A word's times are clipped to the stretch, so that no wait is counted from a moment
        // after the sound ended.
        for (std::int64_t k = firstSlot; k <= lastSlot; ++k)
            speech.words.push_back({k, speech.stretches.size() - 1, std::max(s.start, double(k) * slotSec),
                                    std::min(s.end, double(k + 1) * slotSec)});
    }
    return speech;
}

QString wordText(std::int64_t slot) {
    return QStringLiteral(" w%1").arg(slot);
}

// Reads back what wordText writes, in text order and with repeats kept: " w12 w13." gives 12 and
// 13. The w must not follow a word character, and the digits must end at a word boundary.
std::vector<std::int64_t> slotsNamed(const QString& text) {
    static const QRegularExpression word(QStringLiteral("(?:^|[^\\w])w(\\d+)\\b"));
    std::vector<std::int64_t> out;
    for (auto it = word.globalMatch(text); it.hasNext();) out.push_back(it.next().captured(1).toLongLong());
    return out;
}

// Makes one segment per stretch, with times counted from the start of the handed audio, whose
// first pad seconds are silence.
std::vector<WhisperTranscriptionSegment> oracleSegments(const Speech& speech, double from, double to, double pad) {
    std::vector<WhisperTranscriptionSegment> out;
    const auto relative = [&](double t) { return t - from + pad; };
    std::size_t stretch = SIZE_MAX;
    for (const SpokenWord& w : speech.words) {
        // A word cut by the front of the window stays if its middle is inside; one not finished by
        // the end is left out. With from = 10, a word from 9.8 to 10.3 is kept and starts at -0.2
        // before the pad is added.
        if ((w.start + w.end) / 2 < from || w.end > to) continue;
        if (w.stretch != stretch) {
            // While out is empty, stretch is still SIZE_MAX, so the emptiness test must come
            // before the lookup. The full stop is given only if the stretch ended more than 0.3 s
            // before the end of the audio; otherwise the sentence may still be going on.
            if (!out.empty() && speech.stretches[stretch].end < to - 0.3) out.back().text += u'.';
            out.push_back({QString(), relative(w.start), relative(w.end), std::vector<TranscriptWordTiming>{}});
            stretch = w.stretch;
        }
        auto& seg = out.back();
        seg.text += wordText(w.slot);
        seg.end = relative(w.end);
        seg.words->push_back({wordText(w.slot), relative(w.start), relative(w.end)});
    }
    if (!out.empty() && speech.stretches[stretch].end < to - 0.3) out.back().text += u'.';
    return out;
}

Handed handedOf(const std::vector<float>& audio, const WhisperRecognizer::Snapshot& window) {
    // Audio under 2.5 s comes with silence in front, and the window's own first samples may be silent too:
    // the handed samples are the longest front of the window that ends the audio.
    std::size_t pad = audio.size();
    if (audio.size() > 40000) {
        pad = 0;
    } else {
        // Counting down makes the first match the longest. If 24 000 of 40 000 samples match, pad
        // is 16 000 and the span lasts 1.5 s; without a match pad stays at audio.size() and the
        // span is empty.
        for (std::size_t n = std::min(audio.size(), window.samples.size()); n > 0; --n)
            if (std::equal(window.samples.begin(), window.samples.begin() + std::ptrdiff_t(n), audio.end() - std::ptrdiff_t(n))) {
                pad = audio.size() - n;
                break;
            }
    }
    const double from = double(window.windowStart) / speechRate;
    return {from, from + double(audio.size() - pad) / speechRate, pad};
}

// Only partial and committed events with some text count as a showing; all others give nullopt.
std::optional<Showing> showingOf(const RecognizerEvent& event, double at) {
    using Kind = RecognizerEvent::Kind;
    if (event.kind != Kind::partial && event.kind != Kind::committed) return std::nullopt;
    const QString& text = event.kind == Kind::committed ? event.chunk.en : event.text;
    if (text.isEmpty()) return std::nullopt;
    return Showing{at, slotsNamed(text), event.heardToSec};
}

namespace {

std::vector<Showing> inOrder(std::vector<Showing> showings) {
    std::stable_sort(showings.begin(), showings.end(), [](const Showing& a, const Showing& b) { return a.at < b.at; });
    return showings;
}

} // namespace

// The first showing that names a word settles its wait, and later ones change nothing. Slots that
// belong to no word are skipped.
std::vector<std::optional<double>> waitsByName(const Speech& speech, const std::vector<Showing>& showings) {
    std::vector<std::optional<double>> waits(speech.words.size());
    if (speech.words.empty()) return waits;
    const std::int64_t first = speech.words.front().slot;
    // Slot → index of its word (slots of no word stay unmatched).
    std::vector<std::ptrdiff_t> index(std::size_t(speech.words.back().slot - first + 1), -1);
    // Words in slots 3, 4 and 7 give the table 0, 1, -1, -1, 2, looked up by slot less 3.
    for (std::size_t i = 0; i < speech.words.size(); ++i) index[std::size_t(speech.words[i].slot - first)] = std::ptrdiff_t(i);
    for (const Showing& s : inOrder(showings)) {
        for (const std::int64_t slot : s.slots) {
            if (slot < first || slot - first >= std::int64_t(index.size())) continue;
            const std::ptrdiff_t i = index[std::size_t(slot - first)];
            if (i >= 0 && !waits[std::size_t(i)]) waits[std::size_t(i)] = s.at - speech.words[std::size_t(i)].end;
        }
    }
    return waits;
}

// Needs no slot names, so it also works for the showings of readProgramLog, which carry none.
std::vector<std::optional<double>> waitsByReach(const Speech& speech, const std::vector<Showing>& showings) {
    std::vector<std::optional<double>> waits(speech.words.size());
    // Words in order of their ends, showings in order of time: each word waits for the first showing that
    // reaches it.
    const std::vector<Showing> shown = inOrder(showings);
    for (std::size_t i = 0; i < speech.words.size(); ++i) {
        const double end = speech.words[i].end;
        // heardTo need not rise from one showing to the next, so each word searches from the
        // earliest. The 1e-9 absorbs rounding where a showing ends exactly at the word's end.
        for (const Showing& s : shown)
            if (s.heardTo >= end - 1e-9) {
                waits[i] = s.at - end;
                break;
            }
    }
    return waits;
}

// Gives showings in seconds since the audio began to play. playedAt must be on the same wall clock
// as the stamps that open the log lines.
ProgramLog readProgramLog(const QStringList& lines, double playedAt) {
    static const QRegularExpression shown(QStringLiteral(
        "^(\\d+(?:\\.\\d+)?) \\[session\\] shown (partial|partial \\(unchanged\\)|sentence (\\d+)): (\\d+) words "
        "heard to (-?\\d+(?:\\.\\d+)?)s, lesson clock (-?\\d+(?:\\.\\d+)?)s$"));
    // The greedy .* makes the last group the text after the last " | "; a chunk whose text is
    // blank does not count as landed below.
    static const QRegularExpression chunk(QStringLiteral("^(\\d+(?:\\.\\d+)?) \\[chunk (\\d+)\\] .* \\| (.*)$"));
    struct Line {
        double wall, heardTo, clock;
        int sentence;
    };
    std::vector<Line> shows;
    std::vector<std::pair<int, double>> landed; // sentence, wall
    for (const QString& line : lines) {
        if (const auto m = shown.match(line); m.hasMatch()) {
            shows.push_back({m.captured(1).toDouble(), m.captured(5).toDouble(), m.captured(6).toDouble(),
                             m.captured(3).isEmpty() ? -1 : m.captured(3).toInt()});
        } else if (const auto c = chunk.match(line); c.hasMatch() && !c.captured(3).trimmed().isEmpty()) {
            landed.push_back({c.captured(2).toInt(), c.captured(1).toDouble()});
        }
    }
    ProgramLog log;
    if (shows.empty()) return log;
    // Times are the program's lesson clock, which runs with the wall clock while it listens: the wall clock
    // at lesson second 0 is a line's stamp less its lesson clock, the least of them (a line is read a moment
    // after it was written). Should the machine stall the program, its lesson clock and the audio it hears
    // stand still together while the wall clock runs on: the spread says so.
    double lessonZero = shows.front().wall - shows.front().clock, latest = lessonZero;
    // Stamps 105.2 and 110.1 with lesson clocks 5.0 and 10.0 give zeros of 100.2 and 100.1:
    // lessonZero is 100.1 and the spread 0.1. With playedAt 102.1, the showings fall at 3.0 and
    // 8.0.
    for (const Line& l : shows) {
        lessonZero = std::min(lessonZero, l.wall - l.clock);
        latest = std::max(latest, l.wall - l.clock);
    }
    log.clockSpread = latest - lessonZero;
    const double played = playedAt - lessonZero; // the lesson second the audio began to play at
    for (const Line& l : shows) {
        log.showings.push_back({l.clock - played, {}, l.heardTo - played});
        if (l.sentence < 0) continue;
        ++log.sentences;
        // The first landed line of a sentence counts, timed by the wall clock at both ends. A
        // sentence without one adds no wait, so translationWaits can be shorter than the sentence
        // count.
        for (const auto& [sentence, wall] : landed)
            if (sentence == l.sentence) {
                log.translationWaits.push_back(wall - l.wall);
                break;
            }
    }
    return log;
}

// Takes the nearest rank without interpolating: for ten values and p = 0.9, 8.1 + 0.5 is cut to
// index 8, the ninth smallest. No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

// Charges each shown word to the last turn that had ended when it appeared; its six parts add up
// to its wait. A word ending at 10.0 and shown at 11.5 by a turn from 10.4 to 11.3 has 0.4 before
// the turn, 0.9 within it and 0.2 after.
WaitParts partsOfWaits(const Speech& speech, const std::vector<std::optional<double>>& waits,
                       const std::vector<TurnSpan>& turns) {
    WaitParts p;
    for (std::size_t i = 0; i < speech.words.size() && i < waits.size(); ++i) {
        if (!waits[i]) continue;
        const double end = speech.words[i].end, shown = end + *waits[i];
        // To a microsecond: the showing's moment comes back from the wait with rounding.
        const TurnSpan* by = nullptr;
        for (const TurnSpan& t : turns)
            if (t.end <= shown + 1e-6 && (!by || t.end >= by->end)) by = &t;
        if (!by) continue;
        ++p.words;
        // Negative when the turn began before the word had ended.
        p.untilTurn += by->start - end;
        p.encode += by->encode;
        p.decode += by->decode;
        p.align += by->align;
        p.restOfTurn += by->end - by->start - by->encode - by->decode - by->align;
        p.afterTurn += shown - by->end;
    }
    if (p.words == 0) return p;
    const double n = double(p.words);
    for (double* part : {&p.untilTurn, &p.encode, &p.decode, &p.align, &p.restOfTurn, &p.afterTurn}) *part /= n;
    return p;
}

QString describe(const WaitParts& p) {
    return QString::asprintf("until its turn %.2f s, encoder %.2f s, decoder %.2f s, word times %.2f s, rest of the "
                             "turn %.2f s, after it %.2f s (means over %zu words)",
                             p.untilTurn, p.encode, p.decode, p.align, p.restOfTurn, p.afterTurn, p.words);
}

// Words never shown lower the shown count but do not enter the mean, p90 or maximum, so the
// figures have to be read together with both counts.
WaitFigures summarize(const std::vector<std::optional<double>>& waits) {
    WaitFigures f;
    f.words = waits.size();
    std::vector<double> shown;
    for (const auto& w : waits)
        if (w) shown.push_back(*w);
    f.shown = shown.size();
    if (shown.empty()) return f;
    double sum = 0;
    for (double w : shown) sum += w;
    f.mean = sum / double(shown.size());
    f.p90 = percentile(shown, 0.9);
    f.max = percentile(shown, 1);
    return f;
}

QString describe(const WaitFigures& f) {
    return QString::asprintf("mean %.2f s, p90 %.2f s, max %.2f s over %zu of %zu words", f.mean, f.p90, f.max, f.shown,
                             f.words);
}

} // namespace pelmor::live
