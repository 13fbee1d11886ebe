#pragma once
// A transcript line read for the search index: the sentence's id, times and texts, without building
// its word timings, which the index never keeps and which are most of a lecture's transcript. The
// line is checked as strictly as JSON allows and as the sentence reader checks its members (the
// timings included), but only what this reader is sure the general reader (decodeLogLine) would
// take the same way is taken here: anything else (another layout's corner, a damaged line) is
// left to that reader.
#include "records/chunk.h"

#include <QByteArrayView>

#include <optional>

namespace pelmor {

// The sentence of the line, its word timings left out; none when the general reader must decide.
std::optional<Chunk> readSentenceLine(QByteArrayView line);

} // namespace pelmor
