#pragma once
// Looks up an English word the student clicked: the dictionary first (CC-CEDICT inverted into an
// English→Chinese index, with WordNet for the base forms of inflections, through a text layout of
// "head | phonetic | body" with circled-number senses), accepted only when it carries Chinese;
// otherwise the translator, waited for at most `translationTimeout` seconds. Successful
// results are cached (least recently used out first); simultaneous lookups of one word share one
// resolution. Main thread only; the dictionary read runs on a worker thread.
#include "library/word_result.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

class Translator;

class WordLookup : public QObject {
    Q_OBJECT
public:
    using Result = WordLookupResult;
    // The raw dictionary text of a word, or nothing; called on a worker thread.
    using Dictionary = std::function<std::optional<QString>(const QString& word)>;
    // Starts a translation of the word on the main thread; `reply` answers once. Returns a function
    // that gives the translation up (its reply is then ignored).
    using Translate = std::function<std::function<void()>(const QString& word, std::function<void(std::optional<QString>)> reply)>;
    using Done = std::function<void(std::optional<Result>)>;

    static constexpr int defaultCapacity = 128;
    static constexpr double defaultTranslationTimeout = 5;
    static constexpr double translatorTimeout = 8;

    WordLookup(int capacity, double translationTimeout, Dictionary dictionary, Translate translate,
               QObject* parent = nullptr);
    // 128 results, 5 seconds, the dictionary (its index is opened by the first lookup, off the main
    // thread), and the translator while it is ready and has its language pack.
    explicit WordLookup(Translator* translator, QObject* parent = nullptr);
    ~WordLookup() override;

    // Opens the dictionary's index on the lookup's worker (building it when the data is new), so that
    // the first word clicked need not wait for it. Returns at once.
    static void prepareDictionary();

    // Answers `done` (on the main thread, while `context` lives) with the result or nothing. Cached
    // results and blank words are answered at once.
    void lookup(const QString& word, QObject* context, Done done);

    // The translator the fallback asks (null with a translate callback of the caller's own).
    Translator* translator() const { return translator_; }
    // The cached keys, least recently used first.
    const QStringList& recent() const { return recent_; }
    bool isInFlight(const QString& key) const { return inFlight_.contains(key); }

    // Reads the dictionary entry of the word with `read`, following up to three "plural of → x" style
    // redirects of English-only entries; a redirect loop or a fourth redirect gives nothing.
    static std::optional<QString> systemDefinition(const QString& word,
                                                   const std::function<std::optional<QString>(const QString&)>& read);
    // The same over `dictionaryEntry`.
    static std::optional<QString> systemDefinition(const QString& word);
    // The raw entry of one word: its base form's entry in the English→Chinese index when it is an
    // inflection whose base form has the better entry there (unless the word is a noun of its own,
    // "savings"), a plural's with the nouns first and a past's with the verbs; a redirect to the word a
    // derived form comes from ("significantly |  | derived from → significant") when the form has no
    // entry or a far weaker one; else its own entry there (also under its American spelling), with the
    // senses of the kind WordNet mostly uses it as first; else a redirect for a possessive or an
    // inflection; else WordNet's English entry. Thread-safe.
    static std::optional<QString> dictionaryEntry(const QString& word);
    // The base form WordNet gives an inflected word ("ran" → "run"), or nothing when the word is one.
    static std::optional<QString> wordNetBase(const QString& word);
    // Whether WordNet has the word as a lemma of this part of speech (WordNet's NOUN, VERB, ADJ, ADV).
    static bool isWordNetLemma(const QString& word, int pos);
    // Whether WordNet has the word as it is spelled as a common noun of its own ("savings", "data").
    static bool isWordNetNoun(const QString& word);
    // The WordNet entry of a word (its base form when it is an inflection): "lemma |  | ① (noun) gloss
    // ▸ example ② …". Thread-safe.
    static std::optional<QString> wordNetDefinition(const QString& word);
    // Headword, pronunciation and at most two senses of an entry that holds Chinese; else nothing.
    static std::optional<Result> parseDefinition(const QString& text, const QString& word);
    // The translation as a result: trimmed, at most 300 characters, with at least one Han character.
    static std::optional<Result> translationResult(const QString& key, const std::optional<QString>& text);
    static bool hasHan(const QString& text);

private:
    struct Flight;
    void resolve(const QString& key);
    void translateStep(const QString& key);
    void finish(const QString& key, std::optional<Result> result);
    void touch(const QString& key);

    Translator* translator_ = nullptr;
    int capacity_;
    double translationTimeout_;
    Dictionary dictionary_;
    Translate translate_;
    QHash<QString, Result> cache_;
    QStringList recent_;
    QHash<QString, std::shared_ptr<Flight>> inFlight_;
};

} // namespace pelmor
