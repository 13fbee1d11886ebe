/*
 * Splits a sentence into words once, at construction, then answers from the stored result. Word n
 * is entry n in the words, the ranges and the formats handed out, so one index serves all three.
 * link() writes that index into a URL, and index() reads it back, accepting only one that names a
 * stored word. Highlights are laid over the link formats in a fixed order.
 */
#include "transcript/transcript_words.h"

#include "records/transcript_timing.h"

#include <algorithm>
#include <limits>

namespace pelmor {

namespace {

// A base-10 integer with an optional sign and ASCII digits only; none on overflow.
std::optional<long long> parseDecimal(QStringView s) {
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    // Stops an empty string or a lone sign here; the loop would not run and 0 would come back.
    if (i == s.size()) return std::nullopt;
    long long value = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        // Checked before multiplying, since signed overflow is undefined: with 64 bits,
        // 922337203685477580 may take a final 7 but not an 8. Negating the result cannot overflow
        // either.
        if (value > (std::numeric_limits<long long>::max() - (c - u'0')) / 10) return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    return negative ? -value : value;
}

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(alpha));
    return c;
}

} // namespace

QColor TranscriptWords::vocabularyColor() { return withAlpha(QColor(255, 204, 0), 0.26); }
QColor TranscriptWords::activeColor(const QColor& accent) { return withAlpha(accent, 0.55); }
QColor TranscriptWords::selectedColor() { return withAlpha(QColor(255, 149, 0), 0.65); }

TranscriptWords::TranscriptWords(const QString& text) : text_(text) {
    for (TranscriptTiming::Token& t : TranscriptTiming::tokens(text)) {
        words_.push_back(std::move(t.text));
        ranges_.push_back(t.range);
    }
}

QString TranscriptWords::link(std::size_t index) {
    return QStringLiteral("pelmor-word:///") + QString::number(qulonglong(index));
}

StyledText TranscriptWords::attributed() const {
    StyledText out{text_, {}};
    out.formats.reserve(qsizetype(ranges_.size()));
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        QTextCharFormat f;
        f.setAnchor(true);
        f.setAnchorHref(link(i));
        out.formats.append({int(ranges_[i].location), int(ranges_[i].length), f});
    }
    return out;
}

std::optional<std::size_t> TranscriptWords::index(const QUrl& url) const {
    if (!url.isValid() || url.scheme() != scheme) return std::nullopt;
    if (!url.host().isEmpty()) return std::nullopt;
    QString path = url.path(QUrl::FullyDecoded);
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    // Takes what follows the last slash: "/a/2" and "/2/" both give 2, while "/" leaves nothing
    // and names no word.
    const QStringView last = QStringView(path).mid(path.lastIndexOf(u'/') + 1);
    if (last.isEmpty()) return std::nullopt;
    const std::optional<long long> n = parseDecimal(last);
    if (!n || *n < 0 || std::size_t(*n) >= words_.size()) return std::nullopt;
    return std::size_t(*n);
}

std::optional<QString> TranscriptWords::word(const QUrl& url) const {
    const std::optional<std::size_t> i = index(url);
    if (!i) return std::nullopt;
    return words_[*i];
}

std::optional<std::size_t> TranscriptWords::wordAt(qsizetype position) const {
    // Finds the first word starting after the position, so only the one before it can cover it;
    // the ranges must be in text order. With words at [0, 5) and [6, 11), position 5 gives none
    // and 6 gives word 1.
    const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), position,
                                     [](qsizetype p, const TextRange& r) { return p < r.location; });
    if (it == ranges_.begin()) return std::nullopt;
    const TextRange& r = *std::prev(it);
    if (position >= r.end()) return std::nullopt;
    return std::size_t(std::prev(it) - ranges_.begin());
}

StyledText TranscriptWords::highlighted(const QSet<QString>& vocabulary, std::optional<std::size_t> active,
                                        std::optional<std::size_t> selected, const QColor& accent) const {
    StyledText out = attributed();
    for (std::size_t n = 0; n < std::size_t(out.formats.size()); ++n) {
        QTextCharFormat& f = out.formats[qsizetype(n)].format;
        if (!vocabulary.isEmpty() && vocabulary.contains(TranscriptTiming::normalisedWord(words_[n])))
            f.setBackground(vocabularyColor());
        if (active == n) {
            f.setBackground(activeColor(accent));
            f.setForeground(QColor(Qt::white));
        }
        // Replaces the background but not the text colour: a word both active and selected is
        // white on orange, underlined.
        if (selected == n) {
            f.setBackground(selectedColor());
            f.setFontUnderline(true);
        }
    }
    return out;
}

} // namespace pelmor
