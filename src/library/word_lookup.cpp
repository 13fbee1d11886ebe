#include "library/word_lookup.h"

#include "library/cedict_index.h"
#include "recognition/translator.h"
#include "records/background.h"
#include "records/text.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

extern "C" {
#include <wn.h>
}

namespace pelmor {

namespace {

const QRegularExpression& redirectPattern() {
    static const QRegularExpression re(QStringLiteral(
        "(?:plural|past tense|past participle|present participle|derived from)\\s+(?:of\\s+)?→\\s*([A-Za-z]+(?:[-'][A-Za-z]+)*)"));
    return re;
}

// A word a redirect can name (the capture of the redirect pattern).
const QRegularExpression& redirectWord() {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z]+(?:[-'][A-Za-z]+)*$"));
    return re;
}

// The dictionary reads share one worker: WordNet keeps global state, and a read must never wait
// behind the search indexes loading on the shared pool. A read still running at quit would parse with
// the static patterns as they are destroyed: the application waits for a read as it goes, and gives up
// an index being built.
QThreadPool& dictionaryPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(30000);
        return p;
    }();
    joinWithApplication(*pool);
    return *pool;
}

// The token of the lookup read running on this thread: the index a first launch builds inside a read is
// given up at quit as prepareDictionary's is (the read itself is still waited for).
thread_local const CancelToken* readToken = nullptr;

bool isSenseMarker(QChar c) { return c.unicode() >= 0x2460 && c.unicode() <= 0x2473; } // ① … ⑳

QString cleanSense(QString sense) {
    static const QRegularExpression leadingLabel(QStringLiteral("^\\s*[A-Z]\\.\\s*"));
    static const QRegularExpression laterLabel(QStringLiteral("[A-Z]\\.\\s"));
    const qsizetype example = sense.indexOf(QChar(0x25B8)); // ▸
    if (example >= 0) sense.truncate(example);
    sense.remove(leadingLabel);
    const QRegularExpressionMatch m = laterLabel.match(sense);
    if (m.hasMatch()) sense.truncate(m.capturedStart());
    QStringList pieces;
    for (const QString& piece : sense.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) pieces << piece;
    return pieces.join(QLatin1Char(' '));
}

// How much better the entry of the word a derived form comes from must be to stand in for the form's own:
// far better, since a form with entries of its own mostly means something of its own ("presentation").
constexpr double kDerivedMargin = 1.25;

std::mutex wordNetMutex;

// The words a derived form may come from, most likely first, each with the part of speech it must
// have: "significantly" → the adjective "significant", "participation" → the verb "participate",
// "consumption" → "consume", "fairness" → "fair". The part of speech keeps "early" from "ear".
std::vector<std::pair<QString, int>> derivationStems(const QString& word) {
    static const struct {
        const char* suffix;
        const char* replacement;
        int pos;
    } rules[] = {
        {"ically", "ic", ADJ},  {"ily", "y", ADJ},        {"ably", "able", ADJ},    {"ibly", "ible", ADJ},
        {"ly", "", ADJ},        {"ization", "ize", VERB}, {"isation", "ise", VERB}, {"tration", "ter", VERB},
        {"ication", "y", VERB}, {"ation", "ate", VERB},   {"ation", "e", VERB},     {"ation", "", VERB},
        {"uction", "uce", VERB}, {"mption", "me", VERB},  {"ption", "pt", VERB},    {"ition", "e", VERB},
        {"tion", "te", VERB},   {"tion", "t", VERB},      {"ssion", "ss", VERB},    {"sion", "de", VERB},
        {"ance", "", VERB},     {"ence", "", VERB},       {"ment", "", VERB},       {"bility", "ble", ADJ},
        {"ality", "al", ADJ},   {"ivity", "ive", ADJ},    {"ity", "", ADJ},         {"ity", "e", ADJ},
        {"iness", "y", ADJ},    {"ness", "", ADJ},
    };
    std::vector<std::pair<QString, int>> stems;
    for (const auto& rule : rules) {
        const QLatin1String suffix(rule.suffix);
        if (word.size() < suffix.size() + 3 || !word.endsWith(suffix, Qt::CaseInsensitive)) continue;
        stems.emplace_back(word.chopped(suffix.size()).toLower() + QLatin1String(rule.replacement), rule.pos);
    }
    return stems;
}

// Opens WordNet once; call with wordNetMutex held.
bool wordNetOpen() {
    static const bool opened = wninit() == 0;
    return opened;
}

// How WordNet's tagged texts use a base form: as a noun unless its verb senses are used far more often
// ("demand", "file" are nouns in a lecture; "measure", "observe" verbs).
CedictIndex::Reading wordNetReading(const QString& word) {
    const QString key = trimWhitespace(word).toLower();
    if (key.isEmpty() || !redirectWord().match(key).hasMatch()) return CedictIndex::Reading::any;
    const std::lock_guard lock(wordNetMutex);
    if (!wordNetOpen()) return CedictIndex::Reading::any;
    int tags[2] = {-1, -1}; // noun, verb; -1: no such lemma
    for (const int pos : {NOUN, VERB}) {
        QByteArray buffer = key.toLatin1();
        IndexPtr idx = getindex(buffer.data(), pos);
        if (!idx) continue;
        int& count = tags[pos == NOUN ? 0 : 1];
        count = 0;
        for (int sense = 1; sense <= idx->off_cnt; ++sense) count += std::max(0, GetTagcnt(idx, sense));
        free_index(idx);
    }
    if (tags[0] < 0 && tags[1] < 0) return CedictIndex::Reading::any;
    if (tags[1] < 0 || (tags[0] >= 0 && 4 * tags[0] >= tags[1])) return CedictIndex::Reading::noun;
    return CedictIndex::Reading::verb;
}

// The base form of an inflection with how the inflection is read: a plural as a noun ("slides"), a
// past or a participle as a verb ("measured").
std::optional<std::pair<QString, CedictIndex::Reading>> inflectionBase(const QString& word) {
    const QString key = trimWhitespace(word).toLower();
    if (key.isEmpty() || !redirectWord().match(key).hasMatch()) return std::nullopt;
    const std::lock_guard lock(wordNetMutex);
    if (!wordNetOpen()) return std::nullopt;
    // Verbs first: "is" is a form of "be" before it is a plural of the letter "i".
    for (const int pos : {VERB, NOUN, ADJ, ADV}) {
        QByteArray buffer = key.toLatin1();
        // A word may have several base forms (one per call); the first that differs from it wins.
        for (const char* base = morphstr(buffer.data(), pos); base; base = morphstr(nullptr, pos)) {
            const QString text = QString::fromLatin1(base);
            if (text == key || text.size() <= 1 || !redirectWord().match(text).hasMatch()) continue;
            if (pos == NOUN) return std::pair{text, CedictIndex::Reading::noun};
            if (pos != VERB) return std::pair{text, CedictIndex::Reading::any};
            // An "-s" form a noun can have too is a plural ("slides").
            QByteArray again = key.toLatin1();
            const char* noun = key.endsWith(QLatin1Char('s')) ? morphstr(again.data(), NOUN) : nullptr;
            const bool plural = noun && text == QLatin1String(noun);
            return std::pair{text, plural ? CedictIndex::Reading::noun : CedictIndex::Reading::verb};
        }
    }
    return std::nullopt;
}

} // namespace

struct WordLookup::Flight {
    struct Waiter {
        QPointer<QObject> context;
        bool hasContext = false;
        Done done;
    };
    std::vector<Waiter> waiters;
};

WordLookup::WordLookup(int capacity, double translationTimeout, Dictionary dictionary, Translate translate, QObject* parent)
    : QObject(parent), capacity_(capacity), translationTimeout_(translationTimeout),
      dictionary_(dictionary ? std::move(dictionary) : Dictionary([](const QString& w) { return systemDefinition(w); })),
      translate_(std::move(translate)) {}

WordLookup::WordLookup(Translator* translator, QObject* parent)
    : WordLookup(defaultCapacity, defaultTranslationTimeout, {},
                 [t = QPointer<Translator>(translator)](const QString& word, std::function<void(std::optional<QString>)> reply)
                     -> std::function<void()> {
                     if (!t || !t->ready() || t->needsDownload()) {
                         reply(std::nullopt);
                         return {};
                     }
                     const QUuid job = t->translate(word, translatorTimeout, std::move(reply));
                     // Giving the job up before the translator's own time-out keeps a slow word from
                     // putting the sentence translator into its stalled mode.
                     return [t, job] {
                         if (t && !job.isNull()) t->cancel(job);
                     };
                 },
                 parent) {
    translator_ = translator;
}

WordLookup::~WordLookup() = default;

void WordLookup::prepareDictionary() {
    // Cancelled when the application goes, so that quitting during a first launch's build (seconds)
    // does not wait for it.
    runInBackground(dictionaryPool(), CancelToken(), [](const CancelToken& token) { CedictIndex::shared(token); });
}

void WordLookup::lookup(const QString& word, QObject* context, Done done) {
    const QString key = trimWhitespace(word);
    if (key.isEmpty()) {
        done(std::nullopt);
        return;
    }
    if (const auto it = cache_.constFind(key); it != cache_.cend()) {
        const Result result = *it;
        touch(key);
        done(result);
        return;
    }
    Flight::Waiter waiter{context, context != nullptr, std::move(done)};
    if (const auto it = inFlight_.constFind(key); it != inFlight_.cend()) {
        (*it)->waiters.push_back(std::move(waiter));
        return;
    }
    auto flight = std::make_shared<Flight>();
    flight->waiters.push_back(std::move(waiter));
    inFlight_.insert(key, flight);
    resolve(key);
}

void WordLookup::resolve(const QString& key) {
    QPointer<WordLookup> self(this);
    runInBackground(dictionaryPool(), CancelToken(), [self, key, dictionary = dictionary_](const CancelToken& token) {
        struct Reading {
            explicit Reading(const CancelToken& token) { readToken = &token; }
            ~Reading() { readToken = nullptr; }
        };
        std::optional<QString> text;
        {
            const Reading reading(token);
            text = dictionary(key);
        }
        std::optional<Result> parsed = text ? parseDefinition(*text, key) : std::nullopt;
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [self, key, parsed = std::move(parsed)]() mutable {
                if (!self) return;
                if (parsed)
                    self->finish(key, std::move(parsed));
                else
                    self->translateStep(key);
            },
            Qt::QueuedConnection);
    });
}

void WordLookup::translateStep(const QString& key) {
    if (!translate_) {
        finish(key, std::nullopt);
        return;
    }
    // Whichever comes first, the translation or the time-out, decides; the other finds the box empty.
    auto open = std::make_shared<bool>(true);
    auto giveUp = std::make_shared<std::function<void()>>();
    QPointer<WordLookup> self(this);
    QTimer::singleShot(int(translationTimeout_ * 1000), this, [self, key, open, giveUp] {
        if (!*open) return;
        *open = false;
        if (*giveUp) (*giveUp)();
        self->finish(key, std::nullopt);
    });
    *giveUp = translate_(key, [self, key, open](std::optional<QString> text) {
        if (!*open || !self) return;
        *open = false;
        self->finish(key, translationResult(key, text));
    });
}

void WordLookup::finish(const QString& key, std::optional<Result> result) {
    const std::shared_ptr<Flight> flight = inFlight_.take(key);
    if (result) {
        cache_.insert(key, *result);
        touch(key);
        while (recent_.size() > capacity_) cache_.remove(recent_.takeFirst());
    }
    if (!flight) return;
    for (auto& waiter : flight->waiters)
        if (!waiter.hasContext || waiter.context) waiter.done(result);
}

void WordLookup::touch(const QString& key) {
    recent_.removeAll(key);
    recent_.append(key);
}

// ---- pure helpers

bool WordLookup::hasHan(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t cp = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        if (QChar::script(cp) == QChar::Script_Han) return true;
    }
    return false;
}

std::optional<WordLookup::Result> WordLookup::translationResult(const QString& key, const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QString cut = graphemePrefix(trimWhitespace(*text), 300);
    if (!hasHan(cut)) return std::nullopt;
    return Result{key, key, std::nullopt, cut, QStringLiteral("translation")};
}

std::optional<QString> WordLookup::systemDefinition(const QString& word,
                                                    const std::function<std::optional<QString>(const QString&)>& read) {
    QString current = word;
    QSet<QString> visited;
    for (int pass = 0; pass < 4; ++pass) {
        if (visited.contains(current)) return std::nullopt; // a redirect loop
        visited.insert(current);
        const std::optional<QString> text = read(current);
        if (!text) return std::nullopt;
        if (hasHan(*text)) return text;
        const QRegularExpressionMatch m = redirectPattern().match(*text);
        if (!m.hasMatch() || m.capturedStart(1) < 0) return text; // English only: parsing will refuse it
        current = m.captured(1);
    }
    return std::nullopt;
}

std::optional<QString> WordLookup::systemDefinition(const QString& word) { return systemDefinition(word, dictionaryEntry); }

std::optional<QString> WordLookup::dictionaryEntry(const QString& word) {
    const QString key = trimWhitespace(word);
    // The word as spelled, then its American spelling ("colour" → "color", "organised" → "organized").
    QStringList spellings{key};
    for (const auto& [british, american] : {std::pair{"our", "or"}, {"ours", "ors"}, {"ise", "ize"}, {"ised", "ized"},
                                            {"ises", "izes"}, {"ising", "izing"}, {"isation", "ization"},
                                            {"isations", "izations"}, {"yse", "yze"}, {"ysed", "yzed"}, {"tre", "ter"},
                                            {"tres", "ters"}, {"iser", "izer"}, {"isers", "izers"}})
        if (key.size() > 5 && key.endsWith(QLatin1String(british), Qt::CaseInsensitive))
            spellings << key.chopped(qsizetype(std::strlen(british))) + QLatin1String(american);
    // An inflection or a possessive leads to its base form's entry. The label only steers the redirect.
    const char* label = key.endsWith(QLatin1String("ing"), Qt::CaseInsensitive) ? "present participle of"
                        : key.endsWith(QLatin1Char('s'), Qt::CaseInsensitive)    ? "plural of"
                                                                                  : "past tense of";
    const auto redirect = [&](const QString& base, const char* why = nullptr) -> QString {
        return key + QStringLiteral(" |  | ") + QLatin1String(why ? why : label) + QStringLiteral(" → ") + base;
    };
    const CedictIndex* index = CedictIndex::shared(readToken ? *readToken : CancelToken());
    // An inflection is read as its base form ("lectures", "saw") unless the form's own entry is the
    // better one ("data" rather than "datum"; "Banks" the name gives way to "bank").
    if (index) {
        std::optional<QString> own;
        double ownStrength = -1e9;
        for (const QString& spelling : std::as_const(spellings))
            if (std::optional<QString> entry = index->entry(spelling, wordNetReading(spelling))) {
                if (spelling != key) entry->replace(0, spelling.size(), key);
                own = std::move(entry);
                ownStrength = *index->strength(spelling);
                break;
            }
        // A common noun of its own keeps its meaning: "savings" is no form of "save".
        if (!own || !isWordNetNoun(key))
            for (const QString& spelling : std::as_const(spellings))
                if (const std::optional<std::pair<QString, CedictIndex::Reading>> base = inflectionBase(spelling))
                    if (const std::optional<double> strength = index->strength(base->first); strength && *strength > ownStrength)
                        return index->entry(base->first, base->second);
        // A derived form without an entry, or with only a far weaker one ("consumption" as an old name of
        // tuberculosis), is read as the word it comes from; one with a fair entry of its own keeps it
        // ("presentation" is no form of "present").
        for (const auto& [stem, pos] : derivationStems(key))
            if (const std::optional<double> strength = index->strength(stem);
                strength && (!own || *strength > ownStrength + kDerivedMargin) && isWordNetLemma(stem, pos))
                return redirect(stem, "derived from");
        if (own) return own;
    }
    if (key.size() > 2 && (key.endsWith(QLatin1String("'s"), Qt::CaseInsensitive) ||
                           key.endsWith(QStringLiteral("\u2019s"), Qt::CaseInsensitive)))
        return redirect(key.chopped(2));
    for (const QString& spelling : std::as_const(spellings))
        if (const std::optional<QString> base = wordNetBase(spelling)) return redirect(*base);
    return wordNetDefinition(word);
}

bool WordLookup::isWordNetNoun(const QString& word) {
    const QString key = trimWhitespace(word).toLower();
    if (key.isEmpty() || !redirectWord().match(key).hasMatch()) return false;
    const std::lock_guard lock(wordNetMutex);
    if (!wordNetOpen()) return false;
    QByteArray buffer = key.toLatin1();
    // A common noun, spelled in lower case in one of its senses: "Banks" the botanist is no reason to
    // keep "banks" from "bank".
    SynsetPtr first = findtheinfo_ds(buffer.data(), NOUN, SYNS, ALLSENSES);
    bool found = false;
    for (SynsetPtr s = first; s && !found; s = s->nextss)
        for (int w = 0; w < s->wcount && !found; ++w) found = s->words[w] && buffer == s->words[w];
    if (first) free_syns(first);
    return found;
}

bool WordLookup::isWordNetLemma(const QString& word, int pos) {
    const QString key = trimWhitespace(word).toLower();
    if (key.isEmpty() || !redirectWord().match(key).hasMatch()) return false;
    const std::lock_guard lock(wordNetMutex);
    if (!wordNetOpen()) return false;
    QByteArray buffer = key.toLatin1();
    return in_wn(buffer.data(), pos) != 0;
}

std::optional<QString> WordLookup::wordNetBase(const QString& word) {
    const std::optional<std::pair<QString, CedictIndex::Reading>> base = inflectionBase(word);
    return base ? std::optional(base->first) : std::nullopt;
}

std::optional<QString> WordLookup::wordNetDefinition(const QString& word) {
    QString key = trimWhitespace(word).toLower();
    key.replace(QLatin1Char(' '), QLatin1Char('_'));
    if (key.isEmpty()) return std::nullopt;
    const std::lock_guard lock(wordNetMutex);
    if (!wordNetOpen()) return std::nullopt;

    QByteArray buffer = key.toLatin1();
    // The headword: the base form of an inflection, else the word itself when WordNet has it.
    QByteArray head;
    for (const int pos : {NOUN, VERB, ADJ, ADV}) {
        if (const char* base = morphstr(buffer.data(), pos)) {
            head = base;
            break;
        }
    }
    if (head.isEmpty()) {
        if (!in_wn(buffer.data(), ALL_POS)) return std::nullopt;
        head = buffer;
    }

    static const char* const posNames[] = {"", "noun", "verb", "adj", "adv"};
    QStringList senses;
    for (const int pos : {NOUN, VERB, ADJ, ADV}) {
        SynsetPtr first = findtheinfo_ds(head.data(), pos, SYNS, ALLSENSES);
        for (SynsetPtr s = first; s && senses.size() < 20; s = s->nextss) {
            if (!s->defn) continue;
            QString gloss = QString::fromLatin1(s->defn).trimmed();
            if (gloss.startsWith(QLatin1Char('(')) && gloss.endsWith(QLatin1Char(')'))) gloss = gloss.mid(1, gloss.size() - 2);
            // "definition; \"example\"; …": examples go behind the example marker.
            QString definition = gloss, example;
            const qsizetype quote = gloss.indexOf(QStringLiteral("; \""));
            if (quote >= 0) {
                definition = gloss.left(quote);
                example = gloss.mid(quote + 2).section(QLatin1Char('"'), 1, 1);
            }
            QString sense = QChar(char16_t(0x2460 + senses.size())) + QStringLiteral(" (") +
                            QLatin1String(posNames[pos]) + QStringLiteral(") ") + definition.trimmed();
            if (!example.isEmpty()) sense += QStringLiteral(" ▸ ") + example;
            senses << sense;
        }
        if (first) free_syns(first);
    }
    if (senses.isEmpty()) return std::nullopt;
    QString lemma = QString::fromLatin1(head);
    lemma.replace(QLatin1Char('_'), QLatin1Char(' '));
    return lemma + QStringLiteral(" |  | ") + senses.join(QLatin1Char(' '));
}

std::optional<WordLookup::Result> WordLookup::parseDefinition(const QString& text, const QString& word) {
    static const QRegularExpression asciiFirst(QStringLiteral("^[A-Za-z]"));
    static const QRegularExpression homograph(QStringLiteral("\\s+[0-9¹²³⁴⁵⁶⁷⁸⁹]+$"));
    const QStringList parts = text.split(QLatin1Char('|'));
    const QString head = trimWhitespace(parts[0]);
    if (!asciiFirst.match(head).hasMatch()) return std::nullopt;

    QString lemma, phonetic, body;
    if (parts.size() >= 3) {
        lemma = head;
        lemma.remove(homograph);
        phonetic = trimWhitespace(parts[1]);
        body = parts.mid(2).join(QLatin1Char('|'));
    } else {
        lemma = word;
        body = text;
    }

    std::vector<qsizetype> markers;
    for (qsizetype i = 0; i < body.size(); ++i)
        if (isSenseMarker(body[i])) markers.push_back(i);
    QStringList senses;
    if (!markers.empty() && !hasHan(body.left(markers[0]))) {
        const auto until = [&](std::size_t k) { return k < markers.size() ? markers[k] : body.size(); };
        senses << body.mid(markers[0], until(1) - markers[0]);
        if (markers.size() >= 2) senses << body.mid(markers[1], until(2) - markers[1]);
    } else {
        const qsizetype newline = body.indexOf(QLatin1Char('\n'));
        senses << (newline < 0 ? body : body.left(newline));
    }
    QStringList cleaned;
    for (const QString& sense : senses)
        if (const QString c = cleanSense(sense); !c.isEmpty()) cleaned << c;
    const QString definition = graphemePrefix(cleaned.join(QLatin1Char('\n')), 300);
    if (!hasHan(definition)) return std::nullopt;
    return Result{word, lemma.isEmpty() ? word : lemma, phonetic.isEmpty() ? std::nullopt : std::optional(phonetic),
                  definition, QStringLiteral("dictionary")};
}

} // namespace pelmor
