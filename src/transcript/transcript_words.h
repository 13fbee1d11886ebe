#pragma once
// The word layer of English transcript text: every word of a sentence as a link "pelmor-word:///n"
// (n counted from 0 in text order), and the highlighting of vocabulary words, the word being spoken
// and the word whose lookup is open. The words are the tokens of the transcript timing code, so a
// word index from word timings names the same word on screen.
#include "records/text.h"

#include <QColor>
#include <QList>
#include <QSet>
#include <QString>
#include <QTextLayout>
#include <QUrl>

#include <cstddef>
#include <optional>
#include <vector>

namespace pelmor {

// Plain text with character formats over UTF-16 ranges. The text is never read as markup.
struct StyledText {
    QString text;
    QList<QTextLayout::FormatRange> formats;
};

class TranscriptWords {
public:
    static constexpr QLatin1StringView scheme{"pelmor-word"};

    // The colours of highlighted words.
    static QColor vocabularyColor(); // yellow at opacity 0.26
    static QColor activeColor(const QColor& accent); // the accent at opacity 0.55
    static QColor selectedColor();   // orange at opacity 0.65

    explicit TranscriptWords(const QString& text = {});

    const QString& text() const { return text_; }
    // The linked words in link order, exactly as written.
    const std::vector<QString>& words() const { return words_; }
    // Where each word lies in the text.
    const std::vector<TextRange>& ranges() const { return ranges_; }

    // The text with one link format per word (anchor, its link as href) and nothing else.
    StyledText attributed() const;
    // The link of word n.
    static QString link(std::size_t index);

    // The word index a link names: scheme "pelmor-word", no host, a last path component that reads as
    // a base-10 integer (a sign allowed) naming one of the words; else none.
    std::optional<std::size_t> index(const QUrl& url) const;
    std::optional<std::size_t> index(const QString& link) const { return index(QUrl(link)); }
    std::optional<QString> word(const QUrl& url) const;
    std::optional<QString> word(const QString& link) const { return word(QUrl(link)); }
    // The word covering the UTF-16 position, if any.
    std::optional<std::size_t> wordAt(qsizetype position) const;

    // The linked text with vocabulary words (by their normalised key) on yellow, the active word on the
    // accent with white text, and the selected word on orange, underlined; a later rule's background
    // wins. Indices that name no word change nothing.
    StyledText highlighted(const QSet<QString>& vocabulary, std::optional<std::size_t> active,
                           std::optional<std::size_t> selected, const QColor& accent) const;

private:
    QString text_;
    std::vector<QString> words_;
    std::vector<TextRange> ranges_;
};

} // namespace pelmor
