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
// escaped, with its timings, is under 2 MiB; so is a hand-drawn stroke of tens of thousands of points.
inline constexpr qsizetype logLine = qsizetype(4) << 20;
// The lines that carry whole cards: a board operation carries one card (or a stroke), a card edit two.
// A card is only ever on a canvas whose snapshot is written within 24 MiB, so one card's text stays
// within that; the card that gathers the most sentences of a lesson is about 8.5 MB. The room above
// 24 MiB is the envelope of the record.
inline constexpr qsizetype cardLogLine = (qsizetype(24) << 20) + (qsizetype(64) << 10);
inline constexpr qsizetype boardLogLine = cardLogLine;
inline constexpr qsizetype editLogLine = 2 * cardLogLine;

// What one lesson holds, which the windows build in full: every card is laid out on the canvas with all
// its points, and every sentence becomes a point of a raw card once no card covers it. A lesson past
// these was not written by this program and is not built at all.
//
// The most sentences of a transcript, once its lines are folded into sentences. "transcript.jsonl"
// holds each sentence at most twice (heard, then translated), so a file of more than twice as many
// lines is refused before it is parsed; a file within that whose lines are each a sentence of their own
// (a lesson recorded without translations) is bounded by this count too, since each sentence becomes
// a point (points below). Speech gives a sentence every few seconds: a ten-hour day of lectures is
// about 6,000; 20,000 is more than a day and a night of nonstop speech.
inline constexpr qsizetype sentences = 20000;
// The most cards of a canvas. A raw card gathers at least 45 s of speech, so that ten-hour day gives
// under 800 of them; organising replaces a card instead of adding one, and cards made by hand come at
// the pace of a person.
inline constexpr qsizetype cards = 4000;
// The most points a student writes by hand (or keeps after organising) beyond the sentences: a note
// typed every minute of that ten-hour day is 600; 4,000 is more than six such days of notes.
inline constexpr qsizetype handPoints = 4000;
// The most points over all cards of a canvas: a raw card holds one point per sentence, and the cards
// made by hand hold points of their own beside them (a card whose sentences were all raw again, or a
// card of notes).
inline constexpr qsizetype points = sentences + handPoints;
// The most pages of a slide deck: no deck of more pages is imported.
inline constexpr qsizetype deckPages = 2000;

} // namespace pelmor::record_bounds
