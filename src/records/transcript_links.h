#pragma once
// Links between transcript sentences and note points: the sentence heard at a lesson second, the
// points citing a sentence or covering a second, and the sentences behind a point or a card.
#include "chunk.h"
#include "note_card.h"

#include <QUuid>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace pelmor::TranscriptLinks {

// The last sentence starting at or before `t`, for sentences in order of startSec. A sentence that
// is out of order by up to 32 places past the binary search's answer is still found.
std::optional<std::size_t> chunkIndex(double t, std::span<const Chunk> sentences);

// Points, in card and point order, with a span citing the sentence; each point listed once.
std::vector<QUuid> pointIDs(const QUuid& chunkID, std::span<const NoteCard> cards);

// Points with a card-range span covering `t` (both ends included); sentence spans never count.
std::vector<QUuid> approxPointIDs(double t, std::span<const NoteCard> cards);

// The sentences a point cites, in span order, first occurrence only.
std::vector<QUuid> chunkIDs(const NotePoint& point);

// The sentences, in list order, starting within the card's range widened by 0.01 s on each side.
std::vector<Chunk> chunks(const NoteCard& card, std::span<const Chunk> sentences);

} // namespace pelmor::TranscriptLinks
