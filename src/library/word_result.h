#pragma once
// The answer of a word lookup: what the word popover shows and the vocabulary book stores.
#include <QString>

#include <optional>

namespace pelmor {

struct WordLookupResult {
    QString word;                    // the key that was looked up
    QString lemma;                   // the headword the explanation belongs to; never empty
    std::optional<QString> phonetic; // from the dictionary entry only
    QString definition;              // Chinese, at most 300 characters
    QString source;                  // "dictionary" or "translation"

    bool operator==(const WordLookupResult&) const = default;
};

} // namespace pelmor
