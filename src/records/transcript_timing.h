#pragma once
// Word tokens of English text, recognised word timings mapped onto a sentence's tokens, estimated
// timings spread over a sentence, and the word spoken at a lesson second.
#include "chunk.h"
#include "text.h"

#include <QString>
#include <cstddef>
#include <optional>
#include <vector>

namespace pelmor::TranscriptTiming {

// One word of a text: the matched characters and where they lie, in UTF-16 code units.
struct Token {
    QString text;
    TextRange range;

    bool operator==(const Token&) const = default;
};

// The word pattern, compiled once and shared by every thread. The transcript views split the
// displayed text with it, so a word index here addresses the same word on screen.
const IcuRegex& wordPattern();

// How two words are compared: root-locale lower case, "’" as "'", trimmed of white space, line breaks
// and punctuation at both ends (also the key of a vocabulary word).
QString normalisedWord(const QString& word);

// The words of the text in text order; a match that does not start and end on grapheme
// cluster boundaries is left out.
std::vector<Token> tokens(const QString& text);

// The recognised words expanded to one timing per token (each word's span shared out by the
// grapheme counts of its tokens), or nothing when they do not fit the tokens of `text` word for
// word or their starts are not finite, non-negative, non-decreasing and at most their ends.
std::optional<std::vector<TranscriptWordTiming>> aligned(const std::vector<TranscriptWordTiming>& words,
                                                         const QString& text);

// The sentence's span shared out over the tokens of its English text by grapheme counts; empty
// when the span is not finite or not positive.
std::vector<TranscriptWordTiming> estimated(const Chunk& chunk);

// Index of the token of `chunk.en` spoken at `time`: the last timing starting at or before it,
// within [startSec, endSec). Uses the aligned recognised timings when they fit, else estimated ones.
std::optional<std::size_t> activeIndex(std::optional<double> time, const Chunk& chunk);

} // namespace pelmor::TranscriptTiming
