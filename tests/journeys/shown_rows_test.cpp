// The long lists of the window build only what is on screen: the vocabulary book with 10,000 words and
// the transcript pane of a 2,400-sentence lesson lay out the text of about a screenful of rows, and make
// no widget per row, when they open, change their order and are scrolled to the end. Counted, not
// timed: a list that turns eager again (every row measured, a widget per row) fails here on any machine.
#include "journey_fixture.h"

#include "library/vocab_book_list.h"
#include "library/vocab_book_view.h"
#include "records/chunk.h"
#include "records/codec.h"
#include "transcript/lesson_workspace.h"
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_rows_view.h"
#include "window/main_view.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;

using ShownRows = JourneyTest;

namespace {

// The rows of a list that fit in its viewport, with one more at either end.
int aScreenful(const QWidget* viewport, int shortestRow) { return viewport->height() / shortestRow + 2; }

} // namespace

TEST_F(ShownRows, TheVocabularyBookOfTenThousandWordsLaysOutAScreenful) {
    constexpr int words = 10000;
    QByteArray log;
    const QDateTime start(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < words; ++i) {
        VocabEntry e;
        e.id = QUuid::createUuid();
        e.word = QStringLiteral("word%1").arg(i);
        e.lemma = e.word;
        e.definition = QStringLiteral("释义 %1：一个足以在窄的窗口里换行的解释。").arg(i);
        e.lesson = QStringLiteral("2026-%1 Lecture").arg(i / 40, 3, 10, QLatin1Char('0'));
        e.chunkID = QUuid::createUuid();
        e.sentence = QStringLiteral("Sentence %1 where the word was met in the lecture.").arg(i);
        e.addedAt = start.addSecs(600 * i);
        log += encodeLogLine(e) + '\n';
    }
    QDir().mkpath(root());
    QFile file(root() + QStringLiteral("/vocab.jsonl"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(log), log.size());
    file.close();
    launch();

    click(window->mainView()->vocabularyButton());
    auto* sheet = qobject_cast<QDialog*>(window->shownSheet());
    ASSERT_TRUE(sheet);
    auto* book = sheet->findChild<VocabBookView*>();
    ASSERT_TRUE(book);
    ASSERT_TRUE(waitUntil([&] { return book->countLabel()->text() == QStringLiteral("10000 个词"); }, 20000));
    VocabListView* list = book->list();
    QTest::qWait(50);
    // Three screens are shown below (opened, regrouped, scrolled to the end), and the rows measured on
    // each keep their heights.
    const int screens = 4 * aScreenful(list->viewport(), 40);
    const auto expectLazy = [&](const char* when) {
        EXPECT_GT(list->rowDelegate()->measuredRows(), 0) << when << ": the rows on screen are measured";
        EXPECT_LE(list->rowDelegate()->measuredRows(), screens) << when << ": rows measured of " << words;
        EXPECT_LT(book->findChildren<QWidget*>().size(), 60) << when << ": widgets in the book";
    };
    expectLazy("opened");

    QAbstractButton* byLesson = nullptr;
    for (auto* b : book->findChildren<QAbstractButton*>())
        if (b->text() == QStringLiteral("按课程")) byLesson = b;
    ASSERT_TRUE(byLesson);
    click(byLesson);
    QTest::qWait(50);
    expectLazy("in the order by lesson");

    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    QTest::qWait(50);
    expectLazy("scrolled to the end");
}

TEST_F(ShownRows, TheTranscriptPaneOfATwoThousandFourHundredSentenceLessonLaysOutAScreenful) {
    constexpr int sentences = 2400;
    const QString name = QStringLiteral("2026-03-05 1000 Long lecture");
    // Written at once: the store's appends synchronise every line.
    QByteArray transcript;
    for (int i = 0; i < sentences; ++i)
        transcript += encodeTranscriptLine(sentence(3.0 * i,
                                                    QStringLiteral("Sentence %1 of a lecture of hours, long enough to wrap in a narrow pane.").arg(i),
                                                    QStringLiteral("第 %1 句，长到在窄的窗格里会换行。").arg(i))) +
                      '\n';
    QDir().mkpath(lesson(name));
    QFile file(lesson(name) + QStringLiteral("/transcript.jsonl"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(transcript), transcript.size());
    file.close();
    launch();
    openFromHistory(name);
    showTranscript();
    LinkedTranscriptView* pane = workspace()->transcript();
    ASSERT_TRUE(pane);
    TranscriptRowsView* rows = pane->rows();
    ASSERT_TRUE(waitUntil([&] { return rows->itemCount() >= sentences && rows->isVisible(); }, 20000));
    QTest::qWait(50);
    const int screens = 3 * aScreenful(rows->viewport(), 40);
    const auto expectLazy = [&](const char* when) {
        EXPECT_GT(rows->laidOutItems(), 0) << when << ": the rows on screen are laid out";
        EXPECT_LE(rows->laidOutItems(), screens) << when << ": rows laid out of " << rows->itemCount();
        EXPECT_LT(pane->findChildren<QWidget*>().size(), 60) << when << ": widgets in the pane";
    };
    expectLazy("opened");

    rows->verticalScrollBar()->setValue(rows->verticalScrollBar()->maximum());
    QTest::qWait(50);
    expectLazy("scrolled to the end");
}
