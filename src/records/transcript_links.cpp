/*
 * Answers lookups between lesson seconds, transcript sentences and note points by scanning the
 * lists passed in; no index is kept between calls. Finding the sentence at a second uses a binary
 * search with a short forward scan, while the other lookups walk their whole input and return
 * results in its order.
 */
#include "transcript_links.h"

#include <algorithm>

namespace pelmor::TranscriptLinks {

namespace {
// How far past the search's answer a late sentence is still looked for.
constexpr std::size_t kForwardScan = 32;
} // namespace

// With starts 0, 5, 12, 9, 20 and t = 10, the search settles on index 1, then the scan passes 12,
// accepts 9 and returns index 3.
std::optional<std::size_t> chunkIndex(double t, std::span<const Chunk> sentences) {
    const std::size_t n = sentences.size();
    if (n == 0) return std::nullopt;
    std::size_t low = 0, high = n;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        // A start that is not a number compares false, so it counts as later than t.
        if (t >= sentences[middle].startSec) low = middle + 1;
        else high = middle;
    }
    // Nothing to step back to; low - 1 would wrap around, being unsigned.
    if (low == 0) return std::nullopt;

    std::size_t result = low - 1;
    const std::size_t scanEnd = std::min(low + kForwardScan, n);
    for (std::size_t i = low; i < scanEnd; ++i)
        if (sentences[i].startSec <= t) result = i;
    return result;
}

// Testing with any_of rather than looping over the spans keeps a point that cites the sentence
// twice from being listed twice.
std::vector<QUuid> pointIDs(const QUuid& chunkID, std::span<const NoteCard> cards) {
    std::vector<QUuid> out;
    for (const NoteCard& card : cards)
        for (const NotePoint& point : card.points)
            if (std::any_of(point.spans.begin(), point.spans.end(),
                            [&](const AudioSpan& s) { return s.chunkID && *s.chunkID == chunkID; }))
                out.push_back(point.id);
    return out;
}

// As both ends count, a second where one span ends and another begins yields the points of both.
std::vector<QUuid> approxPointIDs(double t, std::span<const NoteCard> cards) {
    std::vector<QUuid> out;
    for (const NoteCard& card : cards)
        for (const NotePoint& point : card.points)
            if (std::any_of(point.spans.begin(), point.spans.end(), [&](const AudioSpan& s) {
                    return s.precision == AudioSpan::Precision::cardRange && s.startSec <= t && t <= s.endSec;
                }))
                out.push_back(point.id);
    return out;
}

std::vector<QUuid> chunkIDs(const NotePoint& point) {
    std::vector<QUuid> out;
    for (const AudioSpan& span : point.spans)
        if (span.chunkID && std::find(out.begin(), out.end(), *span.chunkID) == out.end())
            out.push_back(*span.chunkID);
    return out;
}

// Only the start is tested, so a sentence running past the card's end still belongs. For a card
// from 10 to 20, a start at 20.005 is in and one at 20.02 is out.
std::vector<Chunk> chunks(const NoteCard& card, std::span<const Chunk> sentences) {
    std::vector<Chunk> out;
    const double from = card.startSec - 0.01;
    const double to = card.endSec + 0.01;
    for (const Chunk& c : sentences)
        if (from <= c.startSec && c.startSec <= to) out.push_back(c);
    return out;
}

} // namespace pelmor::TranscriptLinks
