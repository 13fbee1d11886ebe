#pragma once
// Bounds on one stored record, far above anything a lecture writes. The file size cap bounds the
// bytes read, not what is built from them: a single line of a few hundred MiB parses into tens of
// GiB, and one sentence of millions of characters is laid out and indexed whole. A record past
// these bounds was not written by this program and is not built at all.
#include <QtGlobal>

namespace pelmor::record_bounds {

// The longest text of one sentence (English or its translation) and of one text of a card, in UTF-16
// units. Recognition commits a sentence per decoding window of at most 30 s: even fast speech gives
// about 150 words, under 1,000 characters. A card's text is a title or a point, shorter still;
// a page of imported slide text stays under a few thousand. 64 Ki leaves a margin of over sixty.
inline constexpr qsizetype text = qsizetype(1) << 16;

// The most word timings of one sentence: one per word, so at most a few hundred; 16 Ki leaves a
// margin of over a hundred.
inline constexpr qsizetype wordTimings = qsizetype(1) << 14;

// The longest log line that is parsed, in bytes. A sentence at both bounds above, every character
// escaped, with its timings, is under 2 MiB; a card edit carries two cards, a board operation one
// card or one hand-drawn stroke (tens of thousands of points in 4 MiB).
inline constexpr qsizetype logLine = qsizetype(4) << 20;

} // namespace pelmor::record_bounds
