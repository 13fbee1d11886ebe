// A word of the transcript looked up and kept: a click on the word in the transcript pane opens its
// popover, "加入生词本" saves it with its sentence, and the vocabulary book leads back to that sentence
// from another lesson.
#include "journey_fixture.h"
#include "vocab_book_clicks.h"

#include "library/library_store.h"
#include "library/vocab_book_view.h"
#include "library/word_lookup_popover.h"
#include "records/ids.h"
#include "session/lesson_model.h"
#include "transcript/lesson_workspace.h"
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_rows_view.h"
#include "transcript/transcript_words.h"
#include "transcript/word_popup.h"
#include "window/lesson_presentation.h"
#include "window/main_view.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QLabel>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include "records/codec.h"
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;

using WordLookupJourney = JourneyTest;

namespace {

// The element with this role and name below `from`, as an assistive tool walks the tree.
QAccessibleInterface* findAccessible(QAccessibleInterface* from, QAccessible::Role role, const QString& name, int depth = 0) {
    if (!from || depth > 40) return nullptr;
    if (from->role() == role && from->text(QAccessible::Name) == name) return from;
    for (int i = 0; i < from->childCount(); ++i)
        if (QAccessibleInterface* found = findAccessible(from->child(i), role, name, depth + 1)) return found;
    return nullptr;
}

} // namespace

TEST_F(WordLookupJourney, AWordGoesIntoTheVocabularyBookWhichLeadsBackToItsSentence) {
    const QString finance = QStringLiteral("2026-03-05 1000 Finance");
    const QString other = QStringLiteral("2026-03-06 1000 Other");
    std::vector<Chunk> chunks;
    for (int i = 0; i < 30; ++i) chunks.push_back(sentence(4.0 * i, QStringLiteral("Filler sentence %1 of the lecture.").arg(i)));
    chunks[20].en = QStringLiteral("The bank approved the loan quickly.");
    const Chunk loan = chunks[20];
    storeLesson(lesson(finance), chunks);
    storeLesson(lesson(other), {sentence(1, "Something else entirely.")});
    launch();

    openFromHistory(finance);
    showTranscript();
    LinkedTranscriptView* transcript = workspace()->transcript();
    // The pane scrolls with the wheel down to the sentence; the click lands on the word.
    const TranscriptWords parsed(loan.en);
    const std::vector<QString>& words = parsed.words();
    const std::size_t bank = std::size_t(std::find(words.begin(), words.end(), QStringLiteral("bank")) - words.begin());
    ASSERT_LT(bank, words.size());
    QWidget* viewport = transcript->rows()->viewport();
    for (int i = 0; i < 200; ++i) {
        const std::optional<QRect> r = transcript->rows()->wordRect(loan.id, bank);
        if (r && viewport->rect().contains(r->center())) break;
        QWheelEvent wheel(QPointF(viewport->rect().center()), viewport->mapToGlobal(QPointF(viewport->rect().center())),
                          QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
        QCoreApplication::processEvents();
    }
    const std::optional<QRect> word = transcript->rows()->wordRect(loan.id, bank);
    ASSERT_TRUE(word && viewport->rect().contains(word->center())) << "the sentence never scrolled into view";
    click(viewport, word->center());

    auto* popup = shown<WordPopup>();
    ASSERT_TRUE(popup) << "a click on the word shows no popover";
    auto* lookup = popup->findChild<WordLookupPopover*>();
    ASSERT_TRUE(lookup);
    auto* add = lookup->findChild<QPushButton*>(QStringLiteral("word-add"));
    ASSERT_TRUE(add);
    ASSERT_TRUE(waitUntil([&] { return add->isEnabled(); }, 120000)) << "the lookup never answered";
    EXPECT_EQ(add->text(), QStringLiteral("加入生词本"));
    // The answered popover hangs from the word it explains (below it, or above when there is no room),
    // without covering it, and lies on the screen; all in global coordinates.
    QCoreApplication::processEvents();
    // Where the word is now: selecting its sentence may have scrolled it.
    const std::optional<QRect> wordNow = transcript->rows()->wordRect(loan.id, bank);
    ASSERT_TRUE(wordNow);
    const QRect wordOnScreen(viewport->mapToGlobal(wordNow->topLeft()), wordNow->size());
    const QRect placed = popup->frameGeometry();
    EXPECT_FALSE(placed.intersects(wordOnScreen)) << "the popover covers its word";
    const int below = placed.top() - wordOnScreen.bottom(), above = wordOnScreen.top() - placed.bottom();
    EXPECT_TRUE((below >= 0 && below <= 8) || (above >= 0 && above <= 8)) << "the popover is not beside its word";
    EXPECT_TRUE(placed.left() <= wordOnScreen.right() && placed.right() >= wordOnScreen.left())
        << "the popover is not over its word's column";
    EXPECT_TRUE(popup->screen()->availableGeometry().contains(placed)) << "placed " << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height() << " screen " << popup->screen()->availableGeometry().width() << "x" << popup->screen()->availableGeometry().height();
    if (const QString shots = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS"); !shots.isEmpty()) {
        // What the user sees: the window with the popover where it lies on the screen.
        QImage picture = window->grab().toImage();
        QPainter painter(&picture);
        painter.drawPixmap(popup->mapToGlobal(QPoint()) - window->mapToGlobal(QPoint()), popup->grab());
        painter.end();
        QDir().mkpath(shots);
        picture.save(shots + QStringLiteral("/word-popover.png"));
    }
    // Assistive tools reach the popover and its button from the application, as they reach the window's.
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    QAccessibleInterface* popover = findAccessible(application, QAccessible::queryAccessibleInterface(popup)->role(), QStringLiteral("查词：bank"));
    ASSERT_TRUE(popover) << "the popover is not in the accessibility tree";
    EXPECT_EQ(popover->object(), popup);
    QAccessibleInterface* addElement = findAccessible(popover, QAccessible::Button, QStringLiteral("加入生词本"));
    ASSERT_TRUE(addElement);
    EXPECT_EQ(addElement->object(), add);
    EXPECT_GE(application->indexOfChild(popover), 0);
    click(add);
    EXPECT_EQ(add->text(), QStringLiteral("已加入生词本"));
    EXPECT_FALSE(add->isEnabled());
    QPointer<WordPopup> closing(popup);
    QTest::keyClick(popup, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !closing; })) << "the closed popover is never deleted";

    // Another lesson is open when the book is read.
    openFromHistory(other);
    click(window->mainView()->vocabularyButton());
    auto* sheet = qobject_cast<QDialog*>(window->shownSheet());
    ASSERT_TRUE(sheet);
    LibraryStore& library = window->presentation()->library();
    ASSERT_EQ(library.vocab().size(), 1u);
    const VocabEntry entry = library.vocab().front();
    EXPECT_EQ(entry.word, QStringLiteral("bank"));
    EXPECT_EQ(entry.lesson, finance);
    EXPECT_EQ(entry.chunkID, loan.id);
    auto* book = sheet->findChild<VocabBookView*>();
    ASSERT_TRUE(book);
    ASSERT_TRUE(waitUntil([&] { return book->countLabel()->text() == QStringLiteral("1 个词"); }));
    EXPECT_TRUE(vocabbook::rowText(*book, entry.id).startsWith(QStringLiteral("bank\n")));
    // A screen reader finds the row by what it says.
    EXPECT_TRUE(findAccessible(QAccessible::queryAccessibleInterface(sheet), QAccessible::ListItem,
                               QStringLiteral("bank，返回原句")));
    // By lesson: the one group is the lesson's folder.
    auto* byLesson = qobject_cast<QAbstractButton*>(
        [&]() -> QWidget* {
            for (auto* b : book->findChildren<QAbstractButton*>())
                if (b->text() == QStringLiteral("按课程")) return b;
            return nullptr;
        }());
    ASSERT_TRUE(byLesson);
    click(byLesson);
    EXPECT_EQ(book->shownSections(), QStringList{finance});
    QPointer<QDialog> closingSheet(sheet);
    ASSERT_TRUE(vocabbook::clickRow(*book, QStringLiteral("vocab-open-") + uuidText(entry.id)));

    ASSERT_TRUE(waitUntil([&] { return !model().opening(); }));
    EXPECT_EQ(openFolder(), lesson(finance));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !closingSheet; })) << "the book's sheet stays after going back";
    ASSERT_TRUE(window->presentation()->reveal());
    EXPECT_EQ(window->presentation()->reveal()->chunkID, loan.id);
    ASSERT_TRUE(workspace()->transcript());
    EXPECT_EQ(workspace()->transcript()->activeChunkID(), std::optional(loan.id));
    EXPECT_TRUE(waitUntil([&] {
        const std::optional<QRect> row = workspace()->transcript()->rows()->rowRect(loan.id);
        return row && workspace()->transcript()->rows()->viewport()->rect().contains(row->center());
    }));
    keepShot(QStringLiteral("selected-row.png"));

    // On disk: one entry with the word, its lesson and its sentence.
    const QList<QByteArray> stored = lines(root() + QStringLiteral("/vocab.jsonl"));
    ASSERT_EQ(stored.size(), 1);
    const QJsonObject line = QJsonDocument::fromJson(stored[0]).object();
    EXPECT_EQ(line.value(u"word").toString(), QStringLiteral("bank"));
    EXPECT_EQ(line.value(u"lesson").toString(), finance);
    EXPECT_EQ(line.value(u"chunkID").toString(), uuidText(loan.id));
}

TEST_F(WordLookupJourney, AYearOfWordsInTheBookRegroupsAndLosesOneToItsTrashButton) {
    // About fifteen words a lecture for a year, spread over 130 lessons.
    QByteArray log;
    std::vector<VocabEntry> entries;
    const QDateTime start(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
    QSet<QString> lessons;
    for (int i = 0; i < 2000; ++i) {
        VocabEntry e;
        e.id = QUuid::createUuid();
        e.word = QStringLiteral("word%1").arg(i);
        e.lemma = i % 3 ? e.word : QStringLiteral("lemma%1").arg(i);
        e.definition = QStringLiteral("释义 %1：一个相当长的解释，足以在窄的窗口里换行，好让每一行的高度各不相同。").arg(i).repeated(1 + i % 3);
        e.lesson = QStringLiteral("2026-%1 Lecture").arg(i / 15, 3, 10, QLatin1Char('0'));
        lessons.insert(e.lesson);
        e.chunkID = QUuid::createUuid();
        e.sentence = QStringLiteral("Sentence %1 where the word was met in the lecture.").arg(i);
        // Narrow letters: a row whose height a guess from the text's length gets wrong.
        if (i % 4 == 0) e.sentence += QStringLiteral(" il").repeated(60);
        e.addedAt = start.addSecs(3600 * i);
        entries.push_back(e);
        log += encodeLogLine(e) + '\n';
    }
    QDir().mkpath(root());
    QFile file(root() + QStringLiteral("/vocab.jsonl"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(log);
    file.close();
    launch();

    click(window->mainView()->vocabularyButton());
    auto* sheet = qobject_cast<QDialog*>(window->shownSheet());
    ASSERT_TRUE(sheet);
    auto* book = sheet->findChild<VocabBookView*>();
    ASSERT_TRUE(book);
    ASSERT_TRUE(waitUntil([&] { return book->countLabel()->text() == QStringLiteral("2000 个词"); }));
    EXPECT_EQ(book->shownSections(), QStringList{QStringLiteral("最近加入")});

    QAbstractButton* byLesson = nullptr;
    for (auto* b : book->findChildren<QAbstractButton*>())
        if (b->text() == QStringLiteral("按课程")) byLesson = b;
    ASSERT_TRUE(byLesson);
    click(byLesson);
    EXPECT_EQ(book->shownSections().size(), lessons.size());
    EXPECT_EQ(book->shownSections().first(), QStringLiteral("2026-000 Lecture"));

    // The oldest word of the first lesson: its row is scrolled to and its trash button clicked.
    const VocabEntry& oldest = entries.front();
    ASSERT_TRUE(vocabbook::clickRow(*book, QStringLiteral("vocab-delete-") + uuidText(oldest.id)));
    ASSERT_TRUE(waitUntil([&] { return book->countLabel()->text() == QStringLiteral("1999 个词"); }));
    EXPECT_FALSE(book->error());
    EXPECT_EQ(book->model()->rowOf(oldest.id), -1);
    const QList<QByteArray> stored = lines(root() + QStringLiteral("/vocab.jsonl"));
    ASSERT_EQ(stored.size(), 2001);
    const QJsonObject last = QJsonDocument::fromJson(stored.last()).object();
    EXPECT_EQ(last.value(u"id").toString(), uuidText(oldest.id));
    EXPECT_TRUE(last.value(u"deleted").toBool());

    // The newest word, at the far end of the list in this order, still opens its lesson's sentence.
    const VocabEntry& newest = entries.back();
    ASSERT_TRUE(vocabbook::clickRow(*book, QStringLiteral("vocab-open-") + uuidText(newest.id)));
    auto* status = sheet->findChild<QLabel*>(QStringLiteral("vocabulary-status"));
    ASSERT_TRUE(status);
    EXPECT_TRUE(waitUntil([&] { return status->text() == QStringLiteral("课程已被移动或删除，无法返回原句"); }))
        << status->text().toStdString();

    // Rows are measured as they come on screen, not when drawn: at a new width, the rows shown keep
    // their places once painted (far down the list, where no row was measured at this width).
    auto* list = book->list();
    const auto shownRows = [&] {
        QList<QRect> rows;
        for (QModelIndex i = list->indexAt(QPoint(list->viewport()->width() / 2, 0)); i.isValid(); i = i.siblingAtRow(i.row() + 1)) {
            if (list->visualRect(i).top() > list->viewport()->height()) break;
            rows << list->visualRect(i);
        }
        return rows;
    };
    sheet->resize(sheet->width() - 80, sheet->height());
    list->doItemsLayout();
    const QList<QRect> laidOut = shownRows();
    ASSERT_GE(laidOut.size(), 2);
    QTest::qWait(300);
    EXPECT_EQ(shownRows(), laidOut);
}

// On a laptop at 150 % the window fills a screen of 960×600 points and the answered popover of a
// lecture-length sentence is taller than the room on either side of a word in the middle of the screen.
// Wherever the word is (near the top, the middle and the bottom of the screen), the popover lies wholly
// on the screen without covering its word, its headword and every button in sight as it opens.
TEST_F(WordLookupJourney, APopoverLiesOnTheScreenBesideItsWordWhereverTheWordIs) {
    const QString name = QStringLiteral("2026-03-05 1000 Linear algebra");
    std::vector<Chunk> chunks;
    // Lecture-length sentences: the popover's usage of the word takes all the room it may.
    for (int i = 0; i < 40; ++i)
        chunks.push_back(sentence(4.0 * i,
                                  QStringLiteral("Sentence %1 multiplies the matrices of the lecture together, one row "
                                                 "after another, until the product is significantly larger than either "
                                                 "of the matrices we started with, which is why we look at the rank first.")
                                      .arg(i),
                                  QStringLiteral("第 %1 句把课上的矩阵一行接一行地相乘，直到乘积明显比我们开始时的任何一个矩阵都大，"
                                                 "这就是为什么我们先看秩。")
                                      .arg(i)));
    storeLesson(lesson(name), chunks);
    launch({}, false);
    openFromHistory(name);
    showTranscript();
    LinkedTranscriptView* transcript = workspace()->transcript();
    QWidget* viewport = transcript->rows()->viewport();
    ASSERT_TRUE(waitUntil([&] { return window->rect().contains(QRect(viewport->mapTo(window, QPoint()), viewport->size())); }))
        << "the pane is never laid out inside the window";
    const QRect area = window->screen()->availableGeometry();
    for (const double at : {0.1, 0.5, 0.9}) {
        SCOPED_TRACE(at);
        // The sentence whose word lies nearest this height of the screen, within the pane: in the middle of
        // a screen of 600 points a popover fits whole neither above nor below its word.
        const int y = std::clamp(viewport->mapFromGlobal(QPoint(0, area.top() + int(area.height() * at))).y(), 0, viewport->height());
        std::optional<Chunk> target;
        std::size_t index = 0;
        int best = 1 << 30;
        for (const Chunk& c : chunks)
            for (std::size_t w = 0; w < std::size_t(c.en.count(QLatin1Char(' ')) + 1); ++w)
                if (const std::optional<QRect> r = transcript->rows()->wordRect(c.id, w);
                    r && viewport->rect().contains(*r) && std::abs(r->center().y() - y) < best) {
                    best = std::abs(r->center().y() - y);
                    target = c;
                    index = w;
                }
        ASSERT_TRUE(target);
        const QRect word = *transcript->rows()->wordRect(target->id, index);
        ASSERT_TRUE(area.contains(QRect(viewport->mapToGlobal(word.topLeft()), word.size())))
            << "the word lies off the screen; the window is at " << window->geometry().x() << "," << window->geometry().y()
            << " " << window->width() << "×" << window->height() << "; the word at "
            << viewport->mapToGlobal(word.topLeft()).x() << "," << viewport->mapToGlobal(word.topLeft()).y()
            << " in a pane at " << viewport->mapTo(window, QPoint()).x() << " of width " << viewport->width()
            << " and the workspace " << workspace()->width();
        click(viewport, word.center());
        auto* popup = shown<WordPopup>();
        ASSERT_TRUE(popup);
        auto* lookup = popup->findChild<WordLookupPopover*>();
        ASSERT_TRUE(lookup);
        ASSERT_TRUE(waitUntil([&] { return !lookup->loading(); }, 120000)) << "the lookup never answered";
        QTest::qWait(50);
        QCoreApplication::processEvents();

        // The clicked word stays where it was clicked.
        const std::optional<QRect> wordNow = transcript->rows()->wordRect(target->id, index);
        ASSERT_TRUE(wordNow);
        EXPECT_EQ(*wordNow, word) << "the click scrolled its row away from the pointer";
        const QRect wordOnScreen(viewport->mapToGlobal(wordNow->topLeft()), wordNow->size());
        const QRect placed = popup->frameGeometry();
        EXPECT_TRUE(area.contains(placed)) << "the popover at " << placed.x() << "," << placed.y() << " "
                                           << placed.width() << "×" << placed.height() << " runs off a screen of "
                                           << area.width() << "×" << area.height();
        EXPECT_FALSE(placed.intersects(wordOnScreen)) << "the popover covers its word";
        const QRect title(lookup->titleLabel()->mapToGlobal(QPoint()), lookup->titleLabel()->size());
        EXPECT_TRUE(area.contains(title)) << "the headword is off the screen";
        QScrollArea* scroll = popup->scrollArea();
        EXPECT_GE(scroll->viewport()->height() + scroll->verticalScrollBar()->maximum(), lookup->height())
            << "the end of the popover is out of reach";
        // Every button in sight as it opens, none below the screen or scrolled out of the popover.
        const QRect inSight = QRect(scroll->viewport()->mapToGlobal(QPoint()), scroll->viewport()->size()) & area;
        int buttons = 0;
        for (QPushButton* b : lookup->findChildren<QPushButton*>()) {
            if (!b->isVisibleTo(lookup)) continue;
            ++buttons;
            EXPECT_TRUE(inSight.contains(QRect(b->mapToGlobal(QPoint()), b->size())))
                << "「" << b->text().toStdString() << "」 at " << b->mapToGlobal(QPoint()).y() << " lies out of sight (the screen ends at "
                << area.bottom() << ", the popover's view at " << inSight.bottom() << ")";
        }
        EXPECT_GE(buttons, 2) << "the popover's buttons were not found";
        keepShot(QStringLiteral("word-popover-%1.png").arg(int(at * 100)));
        QPointer<WordPopup> closing(popup);
        QTest::keyClick(popup, Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !closing; }));
    }
}

namespace {

// A lesson of 40 sentences, one of them (the 31st) about eigenvalues.
std::vector<Chunk> eigenLesson() {
    std::vector<Chunk> chunks;
    for (int i = 0; i < 40; ++i)
        chunks.push_back(sentence(4.0 * i, QStringLiteral("Sentence %1 multiplies the matrices of the lecture together.").arg(i),
                                  QStringLiteral("第 %1 句把课上的矩阵相乘。").arg(i)));
    chunks[30].en = QStringLiteral("The eigenvalue tells how far the vector stretches.");
    return chunks;
}

// Answers the popover's lookup and checks it lies on the screen, beside its word where the word is on
// the screen; closes it.
void expectPopoverOnTheScreen(WordPopup* popup, const QRect& wordOnScreen) {
    ASSERT_TRUE(popup);
    auto* lookup = popup->findChild<WordLookupPopover*>();
    ASSERT_TRUE(lookup);
    ASSERT_TRUE(waitUntil([&] { return !lookup->loading(); }, 120000)) << "the lookup never answered";
    QTest::qWait(50);
    QCoreApplication::processEvents();
    const QRect area = popup->screen()->availableGeometry();
    const QRect placed = popup->frameGeometry();
    EXPECT_TRUE(area.contains(placed)) << "the popover at " << placed.x() << "," << placed.y() << " " << placed.width()
                                       << "×" << placed.height() << " runs off a screen of " << area.width() << "×"
                                       << area.height();
    if (area.contains(wordOnScreen)) EXPECT_FALSE(placed.intersects(wordOnScreen)) << "the popover covers its word";
    QPointer<WordPopup> closing(popup);
    QTest::keyClick(popup, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !closing; }));
}

} // namespace

// A word clicked in the pane's search result: the search stays as it was (its text, its count, its
// rows), the clicked row stays under the pointer, and the word's popover opens beside it.
TEST_F(WordLookupJourney, AWordClickedInASearchResultKeepsTheSearchAndOpensItsPopover) {
    const QString name = QStringLiteral("2026-03-05 1000 Plant physiology");
    const std::vector<Chunk> chunks = photosynthesisLesson();
    storeLesson(lesson(name), chunks);
    launch();
    openFromHistory(name);
    showTranscript();
    LinkedTranscriptView* transcript = workspace()->transcript();
    TranscriptRowsView* rows = transcript->rows();
    QTest::keyClicks(transcript->searchField(), QStringLiteral("like"));
    ASSERT_TRUE(waitUntil([&] { return rows->rowIDs().size() == 4; })) << "the search does not find the four sentences";
    QCoreApplication::processEvents();
    const std::vector<QUuid> hits = rows->rowIDs();
    EXPECT_EQ(transcript->countLabel()->text(), QStringLiteral("4 / 12 句"));
    // The "like" of the last hit the pane shows whole (the pane of a small screen shows two).
    std::optional<Chunk> clicked;
    std::size_t like = 0;
    std::optional<QRect> word;
    for (const Chunk& c : chunks) {
        const std::vector<QString> words = TranscriptWords(c.en).words();
        const auto at = std::find(words.begin(), words.end(), QStringLiteral("like"));
        if (at == words.end()) continue;
        const std::optional<QRect> r = rows->wordRect(c.id, std::size_t(at - words.begin()));
        if (!r || !rows->viewport()->rect().contains(*r)) continue;
        clicked = c;
        like = std::size_t(at - words.begin());
        word = r;
    }
    ASSERT_TRUE(clicked) << "no hit's word is in view";
    const Chunk& desert = *clicked;

    click(rows->viewport(), word->center());
    WordPopup* popup = shown<WordPopup>();
    ASSERT_TRUE(popup) << "the click opens no popover";
    EXPECT_EQ(popup->request().word, QStringLiteral("like"));
    EXPECT_EQ(transcript->query(), QStringLiteral("like")) << "choosing the word emptied the search";
    EXPECT_EQ(transcript->countLabel()->text(), QStringLiteral("4 / 12 句"));
    EXPECT_EQ(rows->rowIDs(), hits) << "the search's rows changed under the click";
    const std::optional<QRect> wordNow = rows->wordRect(desert.id, like);
    ASSERT_TRUE(wordNow);
    EXPECT_EQ(*wordNow, *word) << "the row jumped from y " << word->y() << " to " << wordNow->y() << " under the pointer";
    keepShot(QStringLiteral("search-word-clicked.png"));
    expectPopoverOnTheScreen(popup, QRect(rows->viewport()->mapToGlobal(wordNow->topLeft()), wordNow->size()));
    EXPECT_EQ(transcript->query(), QStringLiteral("like")) << "closing the popover emptied the search";
    EXPECT_EQ(rows->rowIDs(), hits);
}

// A window larger than its screen (without a window manager nothing keeps it inside): a word of the pane
// below the screen's bottom edge, or above its top edge, gets a popover on the screen.
TEST_F(WordLookupJourney, APopoverLiesOnTheScreenForAWordPastTheScreensEdge) {
    const QString name = QStringLiteral("2026-03-05 1000 Linear algebra");
    const std::vector<Chunk> chunks = eigenLesson();
    storeLesson(lesson(name), chunks);
    launch();
    openFromHistory(name);
    showTranscript();
    TranscriptRowsView* rows = workspace()->transcript()->rows();
    QWidget* viewport = rows->viewport();
    const QRect area = window->screen()->availableGeometry();
    const std::size_t matrices = 4; // "Sentence N multiplies the matrices"
    for (const bool below : {true, false}) {
        SCOPED_TRACE(below ? "below the screen" : "above the screen");
        // The window moved half a pane past that edge.
        const QPoint pane = viewport->mapToGlobal(QPoint());
        const int shift = below ? area.bottom() + 1 - (pane.y() + viewport->height() / 2) : area.top() - (pane.y() + viewport->height() / 2);
        const QPoint moved = window->pos() + QPoint(0, shift);
        window->move(moved);
        ASSERT_TRUE(waitUntil([&] { return window->pos() == moved; })) << "the window stays at y " << window->y();
        QCoreApplication::processEvents();
        // A word of the pane wholly past the edge.
        std::optional<std::pair<Chunk, QRect>> target;
        for (const Chunk& c : chunks)
            if (const std::optional<QRect> r = rows->wordRect(c.id, matrices); r && viewport->rect().contains(*r)) {
                const QRect onScreen(viewport->mapToGlobal(r->topLeft()), r->size());
                if (below ? onScreen.top() > area.bottom() + 8 : onScreen.bottom() < area.top() - 8) {
                    target = std::pair(c, *r);
                    break;
                }
            }
        ASSERT_TRUE(target) << "no word of the pane lies past the edge";
        click(viewport, target->second.center());
        expectPopoverOnTheScreen(shown<WordPopup>(), QRect(viewport->mapToGlobal(target->second.topLeft()), target->second.size()));
        window->move(window->pos() - QPoint(0, shift));
    }
}
