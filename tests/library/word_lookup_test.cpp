// Word lookup: the entry parser, the redirect walk, WordNet, the cache and the translation race, and
// that a slow word never stalls the sentence translator.
#include "library/cedict_index.h"
#include "library/word_lookup.h"

#include "library_child.h"

#include "recognition/translation_service.h"
#include "recognition/translator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <map>

using namespace pelmor;
using Result = WordLookupResult;

namespace {

// Runs the event loop until `done` holds or the time runs out.
template <typename F>
bool waitFor(F done, int ms = 60000) {
    // Events are handled while waiting, so answers that come through the event loop can arrive.
    // The return value tells whether the condition held in the end.
    return QTest::qWaitFor(done, ms);
}

// Two fields, because an empty result is a valid answer: without the flag, "nothing found" would
// look like "not answered yet".
struct Answer {
    bool arrived = false;
    std::optional<Result> result;
};

// The callback shares ownership of the answer, so it can write to it even after the caller has
// dropped the returned pointer, as some tests below do.
std::shared_ptr<Answer> ask(WordLookup& lookup, const QString& word) {
    auto answer = std::make_shared<Answer>();
    lookup.lookup(word, nullptr, [answer](std::optional<Result> r) {
        answer->arrived = true;
        answer->result = std::move(r);
    });
    return answer;
}

// A dictionary of fixed texts that counts its reads.
struct FakeDictionary {
    std::map<QString, QString> entries;
    // Shared, so that the copy of the pointer inside the callback counts into the same number the
    // test reads; atomic, so that a read may run on another thread.
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    WordLookup::Dictionary callback() const {
        // The entries are copied here, so a test must fill them before it asks for the callback;
        // later additions would not be seen.
        return [entries = entries, reads = reads](const QString& word) -> std::optional<QString> {
            ++*reads;
            const auto it = entries.find(word);
            if (it == entries.end()) return std::nullopt;
            return it->second;
        };
    }
};

} // namespace

TEST(WordLookupParse, EntriesGiveHeadwordPronunciationAndTwoSenses) {
    // One entry checks several cuts: the homograph number 2 leaves the lemma, the example after ▸
    // is dropped, and of three senses only ① and ② remain. The word stays as it was asked for,
    // "banks", while the lemma comes from the entry.
    const auto bank = WordLookup::parseDefinition(QStringLiteral("bank 2 | baŋk | noun ① 银行 ▸ an example ② 河岸 ③ 库存"), "banks");
    ASSERT_TRUE(bank);
    EXPECT_EQ(bank->word, "banks");
    EXPECT_EQ(bank->lemma, "bank");
    EXPECT_EQ(bank->phonetic, QStringLiteral("baŋk"));
    EXPECT_EQ(bank->definition, QStringLiteral("① 银行\n② 河岸"));
    EXPECT_EQ(bank->source, "dictionary");

    const struct {
        const char* text;
        const char* definition; // empty: nothing
        const char* lemma;
    } cases[] = {
        {"run | rʌn | 跑步 ① 跑 ② 经营", "跑步 ① 跑 ② 经营", "run"},           // Chinese before ①: the first line
        {"word | ① 单词 ② 话", "① 单词\n② 话", "word"},                        // one "|": lemma = the word, body = all
        {"中文 | x | ① 银行", "", ""},                                       // head not ASCII
        {"bank | | ① river side ② slope", "", ""},                           // no Chinese
        {"set | set | A. 放置 B. put", "放置", "set"},                         // labels cut
        {"apple ¹ | ˈap(ə)l | ① 苹果\n ▸ eat", "① 苹果", "apple"},
    };
    for (const auto& c : cases) {
        // Every row is looked up as "word", so lemmas such as "run" or "apple" can only come from
        // the head of the entry.
        const auto r = WordLookup::parseDefinition(QString::fromUtf8(c.text), "word");
        if (!*c.definition) {
            EXPECT_FALSE(r) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->definition, QString::fromUtf8(c.definition)) << c.text;
        EXPECT_EQ(r->lemma, QString::fromUtf8(c.lemma)) << c.text;
    }
    // The capital W shows where the lemma comes from when there is only one "|": from the word
    // asked for, not from the head, which is in lower case.
    const auto onePipe = WordLookup::parseDefinition(QStringLiteral("word | ① 单词 ② 话"), "Word");
    ASSERT_TRUE(onePipe);
    EXPECT_EQ(onePipe->lemma, "Word");
    EXPECT_FALSE(onePipe->phonetic);
}

// The chain w1, wa, wb, wc, wd needs four redirects to reach its Chinese sense, one more than
// allowed, so it gives nothing although wd has an answer. The entries a and b point at each other
// and would otherwise go round without end.
TEST(WordLookupParse, RedirectsAreFollowedUpToThreeTimes) {
    std::map<QString, QString> entries = {
        {"apples", "apples | | plural of → apple"},
        {"apple", "apple | ˈap(ə)l | noun ① 苹果"},
        {"a", "a | | past tense of → b"},
        {"b", "b | | plural of → a"},
        {"w1", "w1 | | plural of → wa"}, {"wa", "wa | | plural of → wb"}, {"wb", "wb | | plural of → wc"},
        {"wc", "wc | | plural of → wd"}, {"wd", "wd | | ① 词"},
        {"plain", "plain | | ① simple"},
    };
    const auto read = [&](const QString& w) -> std::optional<QString> {
        const auto it = entries.find(w);
        return it == entries.end() ? std::nullopt : std::optional(it->second);
    };
    const auto apples = WordLookup::systemDefinition("apples", read);
    ASSERT_TRUE(apples);
    // The walk returns the text of the last entry, so the parser is told the original word
    // separately: word stays "apples" and the lemma becomes "apple".
    const auto parsed = WordLookup::parseDefinition(*apples, "apples");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->word, "apples");
    EXPECT_EQ(parsed->lemma, "apple");
    EXPECT_FALSE(WordLookup::systemDefinition("a", read)) << "a cycle";
    EXPECT_FALSE(WordLookup::systemDefinition("w1", read)) << "a fourth redirect";
    EXPECT_EQ(WordLookup::systemDefinition("plain", read), entries["plain"]) << "English only: handed on unchanged";
    EXPECT_FALSE(WordLookup::systemDefinition("missing", read));
}

TEST(WordLookupWordNet, BanksReadsTheEntryOfBank) {
    const auto text = WordLookup::wordNetDefinition("banks");
    ASSERT_TRUE(text);
    const QStringList parts = text->split('|');
    // Stops the test before parts[2] is read. The text has the same three parts as a dictionary
    // entry: head, pronunciation and senses.
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0].trimmed(), "bank");
    EXPECT_TRUE(parts[2].contains(QStringLiteral("① (noun) sloping land"))) << text->toStdString();
    EXPECT_TRUE(parts[2].contains(QStringLiteral("②")));
    EXPECT_TRUE(parts[2].contains(QStringLiteral("▸ "))) << "examples behind the example marker";
    EXPECT_EQ(WordLookup::wordNetBase("banks"), "bank");
    // A word that already is a base form gives no value, so an empty answer here does not mean
    // that the word is unknown.
    EXPECT_EQ(WordLookup::wordNetBase("bank"), std::nullopt);
    EXPECT_FALSE(WordLookup::wordNetDefinition("xyzzyqq"));
    EXPECT_FALSE(WordLookup::parseDefinition(*text, "banks")) << "WordNet has no Chinese: the translation answers";
}

// The order of the steps matters: w0 to w127 fill the cache exactly, a hit then makes w0 the
// newest, and w128 has to push out w1. The counts rely on a default capacity of 128.
TEST(WordLookupCache, SharesFlightsCachesResultsAndEvictsTheLeastRecent) {
    FakeDictionary dict;
    for (int i = 0; i < 130; ++i) dict.entries[QStringLiteral("w%1").arg(i)] = QStringLiteral("w%1 | | ① 词%1").arg(i);
    WordLookup lookup(WordLookup::defaultCapacity, 5, dict.callback(), {});

    // The flag is read straight after the call, before the event loop has run, so the callback
    // must have been called inside lookup itself.
    EXPECT_TRUE(ask(lookup, "  \n")->arrived) << "blank: answered at once";
    EXPECT_EQ(*dict.reads, 0);

    // The spaces are trimmed before the word is used as a key, so this lookup and the next one
    // share a flight. The second must be asked before any events are handled, while the first is
    // still under way.
    auto one = ask(lookup, " w0 ");
    auto two = ask(lookup, "w0");
    EXPECT_TRUE(lookup.isInFlight("w0"));
    ASSERT_TRUE(waitFor([&] { return one->arrived && two->arrived; }));
    EXPECT_EQ(*dict.reads, 1) << "one read for simultaneous lookups";
    EXPECT_EQ(one->result, two->result);
    EXPECT_EQ(one->result->word, "w0");

    // Each word is waited for before the next is asked, which fixes the order of use: w0 is now
    // the oldest and w127 the newest.
    for (int i = 1; i < 128; ++i) {
        auto a = ask(lookup, QStringLiteral("w%1").arg(i));
        ASSERT_TRUE(waitFor([&] { return a->arrived; }));
    }
    EXPECT_EQ(lookup.recent().size(), 128);
    // Besides answering, the hit moves w0 from the oldest place to the newest, which leaves w1 as
    // the next to go.
    auto hit = ask(lookup, "w0");
    EXPECT_TRUE(hit->arrived) << "a cache hit answers without waiting";
    EXPECT_EQ(lookup.recent().last(), "w0");
    auto extra = ask(lookup, "w128");
    ASSERT_TRUE(waitFor([&] { return extra->arrived; }));
    EXPECT_EQ(lookup.recent().size(), 128);
    EXPECT_FALSE(lookup.recent().contains("w1")) << "the least recently used word leaves";
    EXPECT_TRUE(lookup.recent().contains("w0"));
    // Taken after the cache has settled, as the base for the two checks that follow: a cached word
    // adds no read, and a word not found adds one each time it is asked.
    const int reads = *dict.reads;
    ask(lookup, "w0");
    EXPECT_EQ(*dict.reads, reads);

    // Nothing found is not remembered.
    auto none = ask(lookup, "nothing");
    ASSERT_TRUE(waitFor([&] { return none->arrived; }));
    EXPECT_FALSE(none->result);
    auto again = ask(lookup, "nothing");
    ASSERT_TRUE(waitFor([&] { return again->arrived; }));
    EXPECT_EQ(*dict.reads, reads + 2);
}

TEST(WordLookupTranslation, TheFallbackAnswersOrTimesOut) {
    FakeDictionary dict;
    dict.entries["plain"] = "plain | | ① simple";
    // Declared before the lookup, like the counter below, because the fake translation refers to
    // both: locals are destroyed in reverse order, so the lookup goes first.
    std::vector<std::function<void(std::optional<QString>)>> replies;
    int cancelled = 0;
    // The time-out is 0.2 s. The fake translation only stores the reply function, so the test
    // decides when and whether to answer, and it returns the function that cancels the request.
    WordLookup lookup(128, 0.2, dict.callback(), [&](const QString&, std::function<void(std::optional<QString>)> reply) {
        replies.push_back(std::move(reply));
        return std::function<void()>([&] { ++cancelled; });
    });

    auto plain = ask(lookup, "plain");
    ASSERT_TRUE(waitFor([&] { return replies.size() == 1; })) << "an English-only entry goes on to the translation";
    // 400 Chinese characters between spaces must come out as 300. That also shows trimming comes
    // before cutting: the other way round, the two leading spaces would count and only 298 would
    // be left.
    replies[0](QStringLiteral("  ") + QString(400, QChar(0x7B80)) + QStringLiteral(" "));
    ASSERT_TRUE(waitFor([&] { return plain->arrived; }));
    ASSERT_TRUE(plain->result);
    EXPECT_EQ(plain->result->definition.size(), 300);
    EXPECT_EQ(plain->result->lemma, "plain");
    EXPECT_EQ(plain->result->source, "translation");
    EXPECT_FALSE(plain->result->phonetic);

    auto latin = ask(lookup, "latin");
    ASSERT_TRUE(waitFor([&] { return replies.size() == 2; }));
    // The translation does answer here, but without a single Chinese character, and such a text
    // counts as nothing found.
    replies[1](QStringLiteral("no han here"));
    ASSERT_TRUE(waitFor([&] { return latin->arrived; }));
    EXPECT_FALSE(latin->result);

    QElapsedTimer clock;
    clock.start();
    auto slow = ask(lookup, "slow");
    ASSERT_TRUE(waitFor([&] { return slow->arrived; }));
    EXPECT_FALSE(slow->result);
    // The floor lies a little below the 200 ms time-out to leave room for the precision of timers.
    EXPECT_GE(clock.elapsed(), 150);
    // Exactly one: the two requests that got a reply were not cancelled afterwards.
    EXPECT_EQ(cancelled, 1) << "the translation is given up at the time-out";
    // This reply belongs to the request that has already timed out; calling it must neither change
    // the answer nor put the word in the cache.
    replies[2](QStringLiteral("迟到"));
    EXPECT_FALSE(lookup.recent().contains("slow")) << "a late translation is dropped";
}

namespace {

// A translation service whose sessions never answer.
struct SilentSession : TranslationSession {
    // Reports success at once, which the translator needs to become ready; only the translations
    // themselves stay silent.
    void prepareTranslation(std::function<void(std::optional<Error>)> done) override { done(std::nullopt); }
    // Drops the callback without calling it, so a request stays open until someone gives it up.
    void translate(const QString&, std::function<void(std::variant<QString, Error>)>) override {}
};
struct SilentService : TranslationService {
    void availability(const QString&, const QString&, std::function<void(TranslationAvailability)> done) override {
        done(TranslationAvailability::installed);
    }
    std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration&) override {
        return std::make_shared<SilentSession>();
    }
};

} // namespace

TEST(WordLookupTranslation, ATimedOutWordNeverStallsTheTranslator) {
    Translator translator(std::make_shared<SilentService>());
    // The translator's own time-outs run when the test says so.
    std::vector<std::function<void()>> timers;
    // Collects the timers instead of running them and ignores their delays, so that the order of
    // the two time-outs does not depend on the clock.
    translator.setScheduler([&](double, std::function<void()> fn) { timers.push_back(std::move(fn)); });
    translator.refreshAvailability();
    auto loop = translator.run(std::make_shared<SilentSession>());
    // Needed before the lookup: a translator that is not ready gives no answer at once, and
    // nothing would be left to time out.
    ASSERT_TRUE(waitFor([&] { return translator.ready(); }));

    // The real fallback of a window: over the translator.
    WordLookup windowLookup(&translator);
    auto answer = std::make_shared<Answer>();
    windowLookup.lookup("stall", nullptr, [answer](std::optional<Result> r) {
        answer->arrived = true;
        answer->result = r;
    });
    // The window lookup waits 5 s; run the translator's 8-second timer only after the lookup gave up.
    ASSERT_TRUE(waitFor([&] { return answer->arrived; }, 8000));
    EXPECT_FALSE(answer->result);
    // The word's request must be gone by now, so its timer finds nothing to act on. Had the lookup
    // left it open, this would be the moment the translator took it for a stall.
    for (auto& fire : timers) fire();
    EXPECT_FALSE(translator.stalled());
    EXPECT_EQ(translator.outstandingCount(), 0);
    loop->cancel();
}

TEST(WordLookupTranslation, ATranslatorNotReadyAnswersNothingAtOnce) {
    // Neither the availability check nor run is called, so this translator stays not ready.
    Translator translator(std::make_shared<SilentService>());
    ASSERT_FALSE(translator.ready());
    WordLookup lookup(&translator);
    QElapsedTimer clock;
    clock.start();
    auto answer = ask(lookup, "xyzzyqq");
    ASSERT_TRUE(waitFor([&] { return answer->arrived; }));
    EXPECT_FALSE(answer->result);
    // Well under the 5 s that a window's lookup waits for a translation, so the answer cannot have
    // come from that time-out.
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST(WordLookupTranslation, WithoutATranslatorTheDictionaryStillAnswersInChinese) {
    // This program's dictionary is the checked-in sample (see main.cpp).
    Translator translator(std::make_shared<SilentService>());
    WordLookup lookup(&translator);
    // An inflected form on purpose: the lemma "run" shows that the base form was found without any
    // help from the translator.
    auto answer = ask(lookup, "ran");
    ASSERT_TRUE(waitFor([&] { return answer->arrived; }));
    ASSERT_TRUE(answer->result);
    EXPECT_EQ(answer->result->source, "dictionary");
    EXPECT_EQ(answer->result->lemma, "run");
    EXPECT_TRUE(answer->result->definition.startsWith(u"① 跑"_qs)) << answer->result->definition.toStdString();
}

// A dictionary read still running when the application object goes is waited for there: left running, it
// would go on into the static destructors, parsing with patterns they destroy.
TEST(WordLookupQuit, AReadRunningWhenTheApplicationGoesEndsBeforeIt) {
    // Run in a process of its own, because the application object has to go and this program still
    // needs its own.
    auto child = libtest::startChild(QStringLiteral("lookup-at-quit"), {});
    ASSERT_TRUE(child->waitForFinished(30000)) << "the child did not end";
    // Checked before the exit code, which means nothing after a crash.
    ASSERT_EQ(child->exitStatus(), QProcess::NormalExit) << child->readAllStandardError().toStdString();
    EXPECT_EQ(child->exitCode(), 0);
    EXPECT_EQ(child->readAllStandardOutput(), QByteArray("waited\n")) << child->readAllStandardError().toStdString();
}

// The index a first launch builds (seconds; far longer in a sanitizer build) is given up at quit, not
// waited for: the next launch builds it again. So is one that the first word looked up is building, while
// the read itself is still waited for.
TEST(WordLookupQuit, TheDictionaryIndexBeingBuiltIsGivenUpWhenTheApplicationGoes) {
    // Without the source data there is no index to build, and so nothing to give up.
    if (!QFile::exists(CedictIndex::defaultSources().cedict)) GTEST_SKIP() << "no installed CC-CEDICT data";
    for (const char* mode : {"index-at-quit", "index-in-a-read-at-quit"}) {
        SCOPED_TRACE(mode);
        // A new, empty folder for each mode, so the second child cannot find an index left by the
        // first and has to start building. It is declared before the child and therefore removed
        // after it.
        QTemporaryDir caches;
        ASSERT_TRUE(caches.isValid());
        auto child = libtest::startChild(QString::fromLatin1(mode), {caches.path()});
        ASSERT_TRUE(child->waitForFinished(60000)) << "the child did not end";
        ASSERT_EQ(child->exitStatus(), QProcess::NormalExit) << child->readAllStandardError().toStdString();
        EXPECT_EQ(child->exitCode(), 0);
        // The exact output is compared, so a child that ended normally but took another path still
        // fails.
        EXPECT_EQ(child->readAllStandardOutput(), QByteArray("stopped\n")) << child->readAllStandardError().toStdString();
    }
}
