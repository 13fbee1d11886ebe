#pragma once
// Unicode text services over QString's UTF-16 buffer: ICU regular expressions with UTF-16 match
// ranges, grapheme clusters, root-locale case mapping, canonical equivalence and trimming.
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

// A range of UTF-16 code units.
struct TextRange {
    qsizetype location = 0;
    qsizetype length = 0;
    qsizetype end() const { return location + length; }
    bool operator==(const TextRange&) const = default;
};

// An ICU regular expression (ICU syntax: \b, \p{L}, (?x), (?-i:...)), compiled once, usable from any
// thread. Patterns are the program's own; an invalid one is a programming error and throws.
class IcuRegex {
public:
    enum Flag : std::uint32_t {
        CaseInsensitive = 2,  // UREGEX_CASE_INSENSITIVE
        Comments = 4,         // UREGEX_COMMENTS
        DotAll = 32,          // UREGEX_DOTALL
        Multiline = 8,        // UREGEX_MULTILINE
        UnicodeWordBoundaries = 256, // UREGEX_UWORD
    };

    struct Match {
        TextRange range;
        std::vector<std::optional<TextRange>> groups; // capture groups 1..n; nullopt when not taking part
        QString captured(const QString& text, int group) const; // group 0 is the whole match
    };

    explicit IcuRegex(const QString& pattern, std::uint32_t flags = 0);
    ~IcuRegex();
    IcuRegex(IcuRegex&&) noexcept;
    IcuRegex& operator=(IcuRegex&&) noexcept;

    std::vector<Match> matchAll(const QString& text) const;
    std::optional<Match> firstMatch(const QString& text, qsizetype from = 0) const;
    bool contains(const QString& text) const { return firstMatch(text).has_value(); }
    const QString& pattern() const { return pattern_; }

private:
    QString pattern_;
    struct Impl;
    std::unique_ptr<Impl> compiled_;
};

// Grapheme (extended grapheme cluster) boundaries of the text, including 0 and text.size().
std::vector<qsizetype> graphemeBoundaries(const QString& text);
bool isGraphemeBoundary(const QString& text, qsizetype offset);
qsizetype graphemeCount(const QString& text);
// The first `n` grapheme clusters of the text.
QString graphemePrefix(const QString& text, qsizetype n);
// The smallest range of whole grapheme clusters that covers `range` (clamped to the text).
TextRange composedRange(const QString& text, TextRange range);

// Where a line may break, or a shortened text be cut, without splitting a word: after a blank (English
// breaks at spaces), or between two words of Chinese as ICU's dictionary finds them, the program's own
// terms it splits ("逐字|稿") kept whole; never between Chinese and the Latin letters, digits or signs it
// touches without a blank ("MB/小时"), nor before a closing or after an opening mark between Chinese,
// nor between a number and its unit ("115 MB", "16 kHz", "12 句").
// Ascending, with 0 and text.size().
std::vector<qsizetype> wordBreaks(const QString& text);
// The nearest such place at or after (`forward`), or at or before, `at`, looked for within 64 UTF-16
// units of it (a longer word has none): a cut in a long text costs only its neighbourhood.
std::optional<qsizetype> wordBreakNear(const QString& text, qsizetype at, bool forward);
// The text with a word joiner (U+2060, which draws nothing) wherever a line breaker could break but
// wordBreaks() allows no break, and a no-break space (U+00A0) for a blank there (between a number and
// its unit), so that a wrapped label breaks its lines only between words.
QString keepWordsWhole(const QString& text);

// Case mapping with the root locale (no language-specific rules).
QString rootLower(const QString& text);
QString rootUpper(const QString& text);

QString toNfc(const QString& text);
QString toNfd(const QString& text);
// Canonical equivalence: equal code units, or equal after canonical decomposition.
bool textEquals(const QString& a, const QString& b);

// Code point classes used for trimming.
bool isWhitespaceOrNewline(char32_t c); // Z* categories, U+0009..U+000D, U+0085
bool isPunctuation(char32_t c);         // P* categories
// Removes leading and trailing code points for which `pred` holds.
QString trimmedBy(const QString& text, bool (*pred)(char32_t));
inline QString trimWhitespace(const QString& t) { return trimmedBy(t, isWhitespaceOrNewline); }
// The text on one line: every line break (U+000A..U+000D, U+0085, U+2028, U+2029) becomes a space.
QString oneLine(QString text);

// Wrapped lines of `text` at `width`, guessed from character counts without shaping it: a wide (CJK)
// character takes `wide`, every other `narrow`, a newline starts a line. For the height of a row that
// is not drawn yet: measuring for real is what makes long lists slow.
int guessedLineCount(const QString& text, int narrow, int wide, int width);

} // namespace pelmor
