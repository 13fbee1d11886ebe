#pragma once
// An English→Chinese index inverted from CC-CEDICT's Chinese→English entries: every short English
// gloss ("to run", "bank") leads to the Chinese headwords it translates, best first. A word's entry
// comes out in the word lookup's layout, "run |  | ① 跑；走；奔跑 ② 经营", with at most six headwords.
//
// Ranking: a gloss that is a whole sense ("to run") beats one of several ("to run; to escape"), an
// entry's first senses and glosses beat its later ones, a gloss narrowed by a leading note ("(game)
// …") gives way unless the note names a subject taught or the exam, a headword giving the word as its
// first sense beats one listing it among many later ones, common words (by a Chinese word frequency
// list) beat rare ones, and literary, dialect, slang and similar senses come last; headwords far behind
// the best are left out. Among the rest, a headword sharing its characters with the other candidates
// (师 in 教师, 老师, 导师 for "teacher") goes before one whose characters none shares (先生). A word
// no gloss is whole falls back to the glosses it ends ("course syllabus"); one the gloss puts on
// campus ("course credit", "scholarly journal") counts among the word's own, and so does a plural
// gloss ("details" for "detail") a little behind. Verbs ("to …") and the rest form the two senses, the
// group holding the best headword first unless the word is read as the other kind.
//
// The index is built once from the installed data and kept as a plain text file in the user's cache,
// rebuilt when the data changes. QtCore only.
#include "records/cancel.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <optional>

namespace pelmor {

class CedictIndex {
public:
    struct Sources {
        QString cedict;      // the cc-cedict package's data/all.js
        QString frequencies; // "word count [tag]" lines; optional
    };
    // Where scripts/install-deps puts the data (the frequencies are Debian's python3-jieba word list).
    static Sources defaultSources();
    // The default sources, or the files PELMOR_CEDICT and PELMOR_WORD_FREQUENCIES name.
    static Sources installedSources();
    static QString defaultCacheDirectory();

    // Builds the index from the text of the data file ("export default {"all": [[traditional,
    // simplified, pinyin, meaning or meanings, …], …], …}") and of the frequency list (may be empty).
    // Throws std::runtime_error when the data does not hold that layout, Cancelled once `token` is.
    static CedictIndex build(QByteArrayView cedict, QByteArrayView frequencies, const CancelToken& token = {});
    // The index of these sources from the cache when it was built from them as they are now, else built
    // and cached (a cache that cannot be written is skipped). None when the data is missing or does not
    // parse; the reason goes to stderr. A build stops with Cancelled once `token` is, caching nothing.
    static std::optional<CedictIndex> open(const Sources& sources, const QString& cacheDirectory,
                                           const CancelToken& token = {});
    // The process's index over the installed sources, opened on first use; null when there is none.
    // Thread-safe; the first call may take a second. A call whose `token` is cancelled while it builds
    // returns null and leaves the build to the next call.
    static const CedictIndex* shared(const CancelToken& token = {});

    // How the word clicked is read: a noun ("the input", "slides") puts the senses of nouns first, a
    // verb ("measured") those of verbs; otherwise the group holding the best headword comes first.
    enum class Reading { any, noun, verb };
    // The entry of an English word or short phrase (any case), or nothing.
    std::optional<QString> entry(const QString& word, Reading reading = Reading::any) const;
    // How good the word's best headword is (the ranking's score; higher is better), or nothing.
    std::optional<double> strength(const QString& word) const;
    qsizetype size() const { return senses_.size(); }

    // The cache file's text: a first line with `stamp`, then one "key<TAB>strength<TAB>order<TAB>senses"
    // line per word.
    QByteArray serialize(const QByteArray& stamp) const;
    // The index of a cache text whose first line carries `stamp`; none for any other text.
    static std::optional<CedictIndex> deserialize(QByteArrayView text, const QByteArray& stamp);

    // The lookup key of a word: trimmed, lower case, single spaces.
    static QString key(const QString& word);

private:
    struct Senses {
        QString body; // "① …"
        float best;   // the first headword's score
        // Where the second sense starts in `body` when it holds the other kind of word than the first
        // (verbs against the rest), else -1; and whether the first holds the verbs.
        qint16 otherKindAt = -1;
        bool verbsFirst = false;
    };
    QHash<QString, Senses> senses_;
};

} // namespace pelmor
