// The word popover and the vocabulary book over a real library root and a word lookup with a fixed
// dictionary and translation.
#include "library/library_store.h"
#include "library/vocab_book_view.h"
#include "vocab_book_clicks.h"
#include "library/word_lookup_popover.h"
#include "library_test_util.h"
#include "test_support.h"

#include "records/ids.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <QFile>

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

using namespace pelmor;

namespace {

// Drives the popover and the book through their public widgets and checks texts, button states and
// what reaches the store. A popover asks the lookup for its word, stays in a loading state until
// the event loop delivers the answer, and its add button then writes word, lesson and sentence to
// the store. The book lists the same store, and two stores on one root must agree. Checks made
// before any event processing see the waiting state; the others have to call waitAnswered() first.
const QString kLesson = QStringLiteral("2025-03-04 0910 Linear Algebra");

class WordPopoverTest : public libtest::LibraryRoot {
protected:
    // Entries have the form headword, phonetic, definition. "bank" has an empty phonetic and no
    // Chinese text, so its answer comes from the translations instead. Keys match exactly,
    // capitals included.
    std::map<QString, QString> dictionary = {
        {"Running", "run | rʌn | verb ① 跑 ② 经营"},
        {"bank", "bank | | ① sloping land"},
    };
    // Read by the lookup's callback on every request, so a test can add a word after construction
    // and the next request finds it. The dictionary above is different: the lookup holds its own
    // copy.
    std::map<QString, QString> translations = {{"bank", "银行"}};
    int translationsAsked = 0;
    // Has to stay below the members it uses. Members are initialised in declaration order and this
    // initialiser copies the dictionary; on destruction the lookup goes first, while the map and
    // counter its callback reaches through this still exist.
    std::unique_ptr<WordLookup> lookup = std::make_unique<WordLookup>(
        128, 5,
        [d = dictionary](const QString& w) -> std::optional<QString> {
            const auto it = d.find(w);
            return it == d.end() ? std::nullopt : std::optional(it->second);
        },
        [this](const QString& w, std::function<void(std::optional<QString>)> reply) {
            // Counts requests that got as far as the translator, which is how the retry test tells
            // a new request from a repeated old answer.
            ++translationsAsked;
            const auto it = translations.find(w);
            // Replies before the request returns; nullopt means there is no translation.
            reply(it == translations.end() ? std::nullopt : std::optional(it->second));
            return std::function<void()>();
        });

    // Gives each chunk a new id, so two calls with the same text are two different sentences. A
    // test that needs the same sentence twice has to keep the chunk and pass it again.
    static Chunk sentence(const QString& en, const QString& zh = {}) {
        return Chunk{QUuid::createUuid(), 1, 3, en, zh, std::nullopt};
    }
    // Shows the popover before returning it, because isVisible() on a child widget is false while
    // its window is hidden. The callers declare their store first, so it outlives the popover.
    std::unique_ptr<WordLookupPopover> popover(LibraryStore& store, const QString& word, const Chunk& chunk,
                                               const QString& lesson = kLesson) {
        auto p = std::make_unique<WordLookupPopover>(word, chunk, lesson, *lookup, store);
        p->show();
        return p;
    }
    // Runs the event loop until the answer is in, for at most 5 s. A failed ASSERT in a helper
    // returns only from the helper, so the calling test records the failure and carries on.
    static void waitAnswered(WordLookupPopover& p) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !p.loading(); }, 5000));
    }
};

} // namespace

// The word is trimmed first, then ASCII punctuation and inner spaces are percent-encoded, even the
// hyphen, while the accented letter stays as it is.
TEST(WordPopoverRules, DictionaryAddresses) {
    EXPECT_EQ(WordLookupPopover::dictionaryURL("don't"), "dict://don%27t");
    EXPECT_EQ(WordLookupPopover::dictionaryURL("well-known"), "dict://well%2Dknown");
    EXPECT_EQ(WordLookupPopover::dictionaryURL("  Apple \n"), "dict://Apple");
    EXPECT_EQ(WordLookupPopover::dictionaryURL("a b"), "dict://a%20b");
    EXPECT_EQ(WordLookupPopover::dictionaryURL(QString::fromUtf8("café")), QString::fromUtf8("dict://café"));
    EXPECT_FALSE(WordLookupPopover::dictionaryURL(" \n "));
}

TEST_F(WordPopoverTest, ShowsTheLookingUpStateThenTheDictionaryAnswer) {
    LibraryStore store(root());
    auto p = popover(store, "Running", sentence("Running a bank.", "经营银行。"));
    // No events have been processed since show(), so this is the state the user sees first.
    EXPECT_TRUE(p->loading());
    EXPECT_EQ(p->statusLabel()->text(), "正在查词…");
    EXPECT_FALSE(p->addButton()->isEnabled());
    waitAnswered(*p);
    // The title is the headword from the dictionary, not the word that was clicked. As "run" and
    // "Running" differ, the clicked form gets a line of its own.
    EXPECT_EQ(p->titleLabel()->text(), "run");
    EXPECT_TRUE(p->originalLabel()->isVisible());
    EXPECT_EQ(p->originalLabel()->text(), "原词：Running");
    EXPECT_EQ(p->phoneticLabel()->text(), "rʌn");
    EXPECT_EQ(p->sourceLabel()->text(), "来源：系统词典");
    // Comes from the sentence's own translation, not from the word's answer.
    EXPECT_EQ(p->chineseLine()->text(), "经营银行。");
    EXPECT_EQ(p->addButton()->text(), "加入生词本");
    EXPECT_TRUE(p->addButton()->isEnabled());
}

// The other branch of the lookup: the dictionary knows the word but has no Chinese for it, and the
// source line must say so.
TEST_F(WordPopoverTest, ATranslationAnswerAndAnEmptyChineseLine) {
    LibraryStore store(root());
    auto p = popover(store, "bank", sentence("The bank."));
    waitAnswered(*p);
    EXPECT_EQ(p->titleLabel()->text(), "bank");
    // Title and clicked word are the same here, so the extra line would only repeat it.
    EXPECT_FALSE(p->originalLabel()->isVisible());
    EXPECT_FALSE(p->phoneticLabel()->isVisible());
    EXPECT_EQ(p->sourceLabel()->text(), "来源：Quindora 翻译（词典无中文释义）");
    EXPECT_EQ(p->chineseLine()->text(), "本句暂无译文");
}

TEST_F(WordPopoverTest, TheSentenceAreaShowsAScrollBarOnlyWhenTheSentenceRunsPastIt) {
    LibraryStore store(root());
    QStringList longSentence;
    // Forty phrases of 39 characters joined by 39 spaces make 1599 characters, against 9 in the
    // short case.
    for (int i = 0; i < 40; ++i) longSentence << QStringLiteral("the bank of the river was steep and wet");
    // Both cases are needed: a bar that is permanently on would pass the long one, and a bar that
    // is permanently off the short one.
    for (const bool overflows : {false, true}) {
        SCOPED_TRACE(overflows);
        auto p = popover(store, "bank", sentence(overflows ? longSentence.join(' ') : QStringLiteral("The bank.")));
        waitAnswered(*p);
        // Sizes are not settled until the window is on screen, and the scroll range depends on
        // them.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(p.get()));
        auto* scroll = p->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        QCoreApplication::processEvents();
        // The bar may need further layout passes to appear, so only this case waits. In the short
        // case there is no event to wait for.
        if (overflows) {
            EXPECT_TRUE(testsupport::waitUntil([&] { return scroll->verticalScrollBar()->isVisible(); }));
        }
        EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), overflows);
        // A maximum above 0 means the text is taller than the area. Checked together with
        // visibility, it rules out text that is cut off without a bar as well as a bar with
        // nothing to scroll.
        EXPECT_EQ(scroll->verticalScrollBar()->maximum() > 0, overflows);
        // Long text has to wrap, not scroll sideways.
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    }
}

TEST_F(WordPopoverTest, NotFoundOffersRetryWhichAsksAgain) {
    LibraryStore store(root());
    auto p = popover(store, "zebra", sentence("A zebra."));
    waitAnswered(*p);
    EXPECT_EQ(p->statusLabel()->text(), "暂无中文释义。请检查设置中的英文→中文语言包，或在系统词典中查看。");
    EXPECT_TRUE(p->retryButton()->isVisible());
    EXPECT_FALSE(p->addButton()->isEnabled());
    // "zebra" is in neither map: the dictionary misses, then the translator is asked once.
    EXPECT_EQ(translationsAsked, 1);
    // Takes effect because the callback reads this map through the fixture.
    translations["zebra"] = "斑马";
    p->retryButton()->click();
    EXPECT_TRUE(p->loading());
    waitAnswered(*p);
    // The earlier miss must not be served again: the retry has to reach the translator, taking the
    // count from 1 to 2.
    EXPECT_EQ(translationsAsked, 2);
    ASSERT_TRUE(p->result());
    EXPECT_EQ(p->result()->definition, "斑马");
}

// While a window's store reads the book, whether the word is in it is not known: the add button says so
// and waits for the read instead of reading the book on the main thread.
TEST_F(WordPopoverTest, TheAddButtonWaitsForTheBookToBeRead) {
    // Kept in a variable because the same chunk id must be both stored and opened for the button
    // to end up as saved.
    const Chunk s1 = sentence("The bank.");
    {
        // Lives in a scope of its own, so the writer is gone before the store under test opens the
        // root.
        LibraryStore writer(root());
        writer.addVocabulary(WordLookupResult{"bank", "bank", std::nullopt, "银行", "translation"}, kLesson, s1);
        // With "bank" from above this makes 301 entries for the background read to go through.
        for (int i = 0; i < 300; ++i)
            writer.addVocabulary(WordLookupResult{QStringLiteral("word%1").arg(i), {}, std::nullopt, "词", "dictionary"}, kLesson,
                                 sentence(QStringLiteral("Word %1.").arg(i)));
    }
    // Returns without waiting for the book, which is what makes the reading state visible in the
    // checks below.
    LibraryStore store(root(), LibraryStore::FirstRead::background);
    auto p = popover(store, "bank", s1);
    EXPECT_EQ(p->addButton()->text(), "正在读取生词本…");
    EXPECT_FALSE(p->addButton()->isEnabled());
    // The book open meanwhile says it is reading, not that it is empty.
    VocabBookView book(store, {});
    book.show();
    EXPECT_EQ(book.countLabel()->text(), "正在读取…");
    ASSERT_TRUE(book.showsEmptyState());
    EXPECT_EQ(book.findChild<QLabel*>("vocab-empty-title")->text(), "正在读取生词本…");
    // Records a moment that would be gone by the end: a button enabled too early and then
    // corrected would pass the final checks.
    bool enabledWhileReading = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Sampled on each poll; the |= keeps a single true from being overwritten by later
            // polls.
            enabledWhileReading |= !store.vocabularyLoaded() && p->addButton()->isEnabled();
            // The book and the word's answer arrive independently, so both have to be in before
            // the final text is checked.
            return store.vocabularyLoaded() && !p->loading();
        },
        10000));
    EXPECT_FALSE(enabledWhileReading);
    EXPECT_EQ(p->addButton()->text(), "已加入生词本") << "the word was in the book all along";
    EXPECT_EQ(book.countLabel()->text(), "301 个词");
    EXPECT_FALSE(book.showsEmptyState());

    // Same sentence, different word: the saved state belongs to the pair, so this one can still be
    // added and brings 301 to 302.
    auto other = popover(store, "Running", s1);
    waitAnswered(*other);
    ASSERT_TRUE(other->addButton()->isEnabled());
    other->addButton()->click();
    EXPECT_EQ(other->addButton()->text(), "已加入生词本");
    EXPECT_EQ(store.vocab().size(), 302u);
}

TEST_F(WordPopoverTest, AddingTurnsTheButtonIntoSavedPerSentence) {
    LibraryStore store(root());
    const Chunk s1 = sentence("The bank.");
    auto p = popover(store, "bank", s1);
    waitAnswered(*p);
    p->addButton()->click();
    EXPECT_FALSE(p->error());
    EXPECT_EQ(p->addButton()->text(), "已加入生词本");
    EXPECT_FALSE(p->addButton()->isEnabled());
    ASSERT_EQ(store.vocab().size(), 1u);
    // The entry keeps where its definition came from; for "bank" that is the translator.
    EXPECT_EQ(store.vocab()[0].source, "translation");

    // sentence() makes a new id, so the word saved from s1 does not count as saved here.
    auto other = popover(store, "bank", sentence("Another bank."));
    waitAnswered(*other);
    EXPECT_EQ(other->addButton()->text(), "加入生词本") << "the same word from another sentence";
    EXPECT_TRUE(other->addButton()->isEnabled());

    // Passes a null lesson in place of the helper's default: an answered word with no lesson to be
    // filed under.
    auto noLesson = popover(store, "bank", s1, QString());
    waitAnswered(*noLesson);
    EXPECT_FALSE(noLesson->addButton()->isEnabled());

    // A failed add shows why and keeps the answer.
    QFile::setPermissions(root(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QFile::remove(file(".library.lock"));
    auto failing = popover(store, "bank", sentence("Third bank."));
    waitAnswered(*failing);
    failing->addButton()->click();
    // Restored before the checks, since a failing ASSERT leaves the test at once and would leave
    // the root read-only for the cleanup.
    QFile::setPermissions(root(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Permission bits do not stop root, so as root the add may succeed and there is no error to
    // check.
    if (::geteuid() != 0) {
        ASSERT_TRUE(failing->error());
        EXPECT_TRUE(failing->error()->startsWith("保存失败：")) << failing->error()->toStdString();
        EXPECT_TRUE(failing->result());
    }
}

TEST_F(WordPopoverTest, TheDictionaryButtonReportsAnAddressNobodyOpens) {
    LibraryStore store(root());
    // No wait for an answer: the dictionary button needs only the word and works while the lookup
    // is still running.
    auto p = popover(store, "don't", sentence("Don't."));
    std::vector<QString> asked;
    // Replaces the real opener, so no dictionary program starts. The returned bool tells the
    // popover whether the address was opened.
    p->setOpenURL([&](const QString& url) {
        asked.push_back(url);
        return true;
    });
    p->dictionaryButton()->click();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "dict://don%27t");
    EXPECT_FALSE(p->error());
    p->setOpenURL([](const QString&) { return false; });
    p->dictionaryButton()->click();
    // error() is an optional, so this comparison also fails when no error was set.
    EXPECT_EQ(p->error(), "无法打开系统词典。");
}

// ---- the vocabulary book

namespace {

// The word picks the variant: "banks" gets a lemma that differs from it, "zebra" the translation
// source, and other words an equal lemma and the dictionary source. The minute gives each entry
// its own add time, 10:01, 10:02 and so on.
VocabEntry entryFor(const QString& word, const QString& lesson, int minute) {
    VocabEntry e;
    e.id = QUuid::createUuid();
    e.word = word;
    e.lemma = word == "banks" ? "bank" : word;
    e.definition = "释义";
    e.source = word == "zebra" ? "translation" : "dictionary";
    e.lesson = lesson;
    e.chunkID = QUuid::createUuid();
    e.sentence = "A sentence with " + word;
    e.addedAt = QDateTime(QDate(2025, 3, 4), QTime(10, minute), Qt::UTC);
    return e;
}

} // namespace

TEST_F(WordPopoverTest, TheVocabularyBookGroupsOpensAndDeletes) {
    LibraryStore store(root());
    std::vector<std::pair<QString, QUuid>> selected;
    // Records what the book asks to open; the window around it would go to that lesson and
    // sentence.
    VocabBookView book(store, [&](const QString& l, const QUuid& c) { selected.emplace_back(l, c); });
    book.show();
    EXPECT_TRUE(book.showsEmptyState());
    EXPECT_EQ(book.countLabel()->text(), "0 个词");
    // Set while the book is empty, which must not break the empty state, and still in force when
    // entries arrive below.
    book.setOrder(VocabBookView::Order::lesson);
    EXPECT_TRUE(book.showsEmptyState());

    const VocabEntry a = entryFor("banks", "2025-03-05 0800 B", 1);
    const VocabEntry b = entryFor("zebra", "2025-03-04 0910 A", 2);
    const VocabEntry c = entryFor("apple", "2025-03-05 0800 B", 3);
    for (const auto& e : {a, b, c}) store.append(e);

    // Another window on the same root sees the adds at once.
    LibraryStore otherStore(root());
    VocabBookView other(otherStore, {});
    const VocabEntry d = entryFor("delta", "2025-03-04 0910 A", 4);
    store.append(d);
    // Three entries were on disk when the other store opened and one was added after. No events
    // are processed in between, so the update has to arrive within the append itself.
    EXPECT_EQ(other.countLabel()->text(), "4 个词");

    EXPECT_EQ(book.countLabel()->text(), "4 个词");
    // Sorted by lesson, not by add time: B got the first entry but comes second.
    EXPECT_EQ(book.shownSections(), (QStringList{"2025-03-04 0910 A", "2025-03-05 0800 B"}));
    book.setOrder(VocabBookView::Order::addedAt);
    EXPECT_EQ(book.shownSections(), QStringList{"最近加入"});

    // Each row as drawn and as a screen reader hears it.
    const QModelIndex openRow = book.model()->index(book.model()->rowOf(a.id));
    EXPECT_EQ(openRow.data(Qt::AccessibleTextRole).toString(), "banks，返回原句");
    EXPECT_EQ(openRow.data(VocabBookModel::IdentifierRole).toString(), "vocab-open-" + uuidText(a.id));
    EXPECT_EQ(openRow.data(VocabBookModel::DeleteIdentifierRole).toString(), "vocab-delete-" + uuidText(a.id));
    EXPECT_EQ(openRow.data(VocabBookModel::DeleteNameRole).toString(), "删除 banks");
    // Five lines, as "banks" has a lemma to show. The order is word, lemma, definition, sentence,
    // meta line.
    EXPECT_EQ(vocabbook::rowText(book, a.id).split('\n'),
              (QStringList{"banks", "词头：bank", "释义", "A sentence with banks", VocabBookModel::metaLine(a)}));
    const QStringList zebra = vocabbook::rowText(book, b.id).split('\n');
    EXPECT_FALSE(zebra.join("\n").contains("词头：")) << "no lemma line when it equals the word";
    EXPECT_TRUE(zebra.last().startsWith("2025-03-04 0910 A · 翻译 · "));
    // Added at 10:02:00, so a text with seconds would match the pattern and one ending in hours
    // and minutes does not.
    EXPECT_FALSE(zebra.last().contains(QRegularExpression("\\d:\\d\\d:\\d\\d"))) << "no seconds: " << zebra.last().toStdString();
    ASSERT_TRUE(vocabbook::clickRow(book, "vocab-open-" + uuidText(a.id)));
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].first, a.lesson);
    EXPECT_EQ(selected[0].second, a.chunkID);

    ASSERT_TRUE(vocabbook::clickRow(book, "vocab-delete-" + uuidText(a.id)));
    EXPECT_EQ(selected.size(), 1u) << "the delete button does not open the entry";
    // Lets events queued by the delete run before the counts are read.
    QTest::qWait(10);
    EXPECT_EQ(book.countLabel()->text(), "3 个词");
    // Deletes reach the other store too: 4 entries less 1.
    EXPECT_EQ(other.countLabel()->text(), "3 个词");
    EXPECT_FALSE(book.error());
    book.remove(a); // already removed elsewhere: nothing written, no error
    EXPECT_FALSE(book.error());
    // The file only grows: four adds and one line for the delete make 5. A sixth line would mean
    // the repeated remove wrote something.
    EXPECT_EQ(libtest::lineCount(bytes("vocab.jsonl")), 5);
}

TEST(VocabBookTime, TheAddedTimeShowsTheDateAndHoursAndMinutesInEveryLocale) {
    // The digits are chosen to be unambiguous: 48 can only be the minutes, 50 only the seconds and
    // 13 only the day, as none of them occurs in the year, month or hour.
    const QDateTime at(QDate(2026, 12, 13), QTime(6, 48, 50));
    for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::Chinese, QLocale::China),
                                  QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany)}) {
        const QString text = VocabBookView::addedText(at, locale);
        EXPECT_TRUE(text.contains("48")) << text.toStdString();
        EXPECT_FALSE(text.contains("50")) << "seconds shown: " << text.toStdString();
        EXPECT_TRUE(text.contains("13")) << "the day: " << text.toStdString();
    }
    // The C locale (LANG=C.UTF-8) would write "13 Dec 2026" into the Chinese interface.
    EXPECT_EQ(VocabBookView::addedText(at, QLocale::c()), QStringLiteral("2026/12/13 06:48"));
    EXPECT_EQ(VocabBookView::addedText(at, QLocale(QLocale::Chinese, QLocale::China)), QStringLiteral("2026/12/13 06:48"));
}
