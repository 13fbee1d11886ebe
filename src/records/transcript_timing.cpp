#include "transcript_timing.h"

#include <QStringView>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmor::TranscriptTiming {

namespace {

// Below U+0300 there is no extending, prepended or spacing-mark character and no regional
// indicator, so two such neighbours always have a cluster boundary between them, except CR LF,
// which cannot sit at a word's edge. Anything else asks ICU.
constexpr char16_t kSimpleLimit = 0x300;

class BoundaryCheck {
public:
    explicit BoundaryCheck(const QString& text) : text_(text) {}

    bool operator()(qsizetype offset) {
        if (offset <= 0 || offset >= text_.size()) return offset == 0 || offset == text_.size();
        if (text_.at(offset - 1).unicode() < kSimpleLimit && text_.at(offset).unicode() < kSimpleLimit)
            return true;
        if (!loaded_) {
            bounds_ = graphemeBoundaries(text_);
            loaded_ = true;
        }
        return std::binary_search(bounds_.begin(), bounds_.end(), offset);
    }

private:
    const QString& text_;
    std::vector<qsizetype> bounds_;
    bool loaded_ = false;
};

bool allSimple(QStringView s) {
    for (QChar c : s)
        if (c.unicode() >= kSimpleLimit) return false;
    return true;
}

// User-perceived characters of a token (never CR or LF, so simple text counts by code units).
qsizetype characterCount(const QString& word) {
    return allSimple(word) ? word.size() : graphemeCount(word);
}

// Shares the span S..E out over parts in proportion to their character counts; the formula and
// its order of operations are fixed so that stored and recomputed timings agree to the bit.
void spread(double start, double end, const std::vector<Token>& parts, std::vector<TranscriptWordTiming>& out) {
    std::vector<qsizetype> counts;
    counts.reserve(parts.size());
    qsizetype total = 0;
    for (const Token& t : parts) {
        counts.push_back(characterCount(t.text));
        total += counts.back();
    }
    const double divisor = total >= 1 ? double(total) : 1.0;
    double cursor = start;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const double partEnd = cursor + ((end - start) * double(counts[k])) / divisor;
        out.push_back({parts[k].text, cursor, partEnd});
        cursor = partEnd;
    }
}

bool isTrimmed(char32_t c) { return isWhitespaceOrNewline(c) || isPunctuation(c); }

} // namespace

QString normalisedWord(const QString& word) {
    QString lower = rootLower(word);
    lower.replace(QChar(0x2019), QChar(0x27));
    return trimmedBy(lower, isTrimmed);
}

const IcuRegex& wordPattern() {
    static const IcuRegex pattern(QString::fromUtf16(
        u"[\\p{L}\\p{N}][\\p{L}\\p{N}\\p{M}]*(?:['\u2019\\-][\\p{L}\\p{N}][\\p{L}\\p{N}\\p{M}]*)*"));
    return pattern;
}

std::vector<Token> tokens(const QString& text) {
    std::vector<Token> out;
    BoundaryCheck onBoundary(text);
    for (const IcuRegex::Match& m : wordPattern().matchAll(text)) {
        if (!onBoundary(m.range.location) || !onBoundary(m.range.end())) continue;
        out.push_back({text.mid(m.range.location, m.range.length), m.range});
    }
    return out;
}

std::optional<std::vector<TranscriptWordTiming>> aligned(const std::vector<TranscriptWordTiming>& words,
                                                         const QString& text) {
    const std::vector<Token> target = tokens(text);
    std::vector<TranscriptWordTiming> expanded;
    expanded.reserve(target.size());
    for (const TranscriptWordTiming& word : words) spread(word.startSec, word.endSec, tokens(word.text), expanded);
    if (target.empty() || target.size() != expanded.size()) return std::nullopt;

    double previousStart = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (!textEquals(normalisedWord(target[i].text), normalisedWord(expanded[i].text))) return std::nullopt;
        const TranscriptWordTiming& t = expanded[i];
        if (!std::isfinite(t.startSec) || !std::isfinite(t.endSec) || t.startSec < 0 || t.startSec > t.endSec ||
            t.startSec < previousStart)
            return std::nullopt;
        previousStart = t.startSec;
    }
    return expanded;
}

std::vector<TranscriptWordTiming> estimated(const Chunk& chunk) {
    std::vector<TranscriptWordTiming> out;
    if (!std::isfinite(chunk.startSec) || !std::isfinite(chunk.endSec) || !(chunk.startSec < chunk.endSec))
        return out;
    spread(chunk.startSec, chunk.endSec, tokens(chunk.en), out);
    return out;
}

std::optional<std::size_t> activeIndex(std::optional<double> time, const Chunk& chunk) {
    if (!time || !std::isfinite(*time)) return std::nullopt;
    const double t = *time;
    if (t < chunk.startSec || t >= chunk.endSec) return std::nullopt;

    std::optional<std::vector<TranscriptWordTiming>> timings;
    if (chunk.wordTimings) timings = aligned(*chunk.wordTimings, chunk.en);
    if (!timings) timings = estimated(chunk);

    for (std::size_t i = timings->size(); i-- > 0;)
        if ((*timings)[i].startSec <= t) return i;
    return std::nullopt;
}

} // namespace pelmor::TranscriptTiming
