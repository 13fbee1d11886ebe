// The library's own logs as the student meets them through the window: a vocabulary book or a folder
// log that was not read, or read without some of its lines, says so and why in the book and in the
// history panel, and the program still answers. Nothing is lost: the logs are left as they were.
#include "journey_fixture.h"

#include "library/history_folder_editor.h"
#include "library/history_panel.h"
#include "library/library_store.h"
#include "library/vocab_book_view.h"
#include "records/codec.h"
#include "records/record_bounds.h"
#include "session/lesson_model.h"
#include "window/lesson_presentation.h"
#include "window/main_view.h"

#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;

namespace {

const QString kFinance = QStringLiteral("2026-03-05 1000 Finance");

QByteArray vocabLine(const QString& word, const QString& definition = QStringLiteral("银行")) {
    VocabEntry e;
    e.id = QUuid::createUuid();
    e.word = word;
    e.lemma = word;
    e.definition = definition;
    e.lesson = kFinance;
    e.chunkID = QUuid::createUuid();
    e.sentence = QStringLiteral("A bank.");
    e.addedAt = QDateTime(QDate(2026, 3, 5), QTime(10, 0), Qt::UTC);
    return encodeLogLine(e) + '\n';
}

QByteArray folderLine(const QString& name) {
    return encodeLogLine(FolderOp{FolderOp::Kind::create, QUuid::createUuid(), name, std::nullopt,
                                  QDateTime(QDate(2026, 3, 5), QTime(10, 0), Qt::UTC)}) +
           '\n';
}

void put(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class LibraryLogsJourney : public JourneyTest {
protected:
    QString log(const QString& name) const { return root() + QLatin1Char('/') + name; }

    // What the vocabulary book says once it is shown: its count, its red line and its empty state's title
    // (empty when the list shows).
    struct Book {
        QString count, problem, emptyTitle;
    };
    Book openBook() {
        click(window->mainView()->vocabularyButton());
        auto* sheet = qobject_cast<QDialog*>(window->shownSheet());
        auto* book = sheet ? sheet->findChild<VocabBookView*>() : nullptr;
        if (!book) {
            ADD_FAILURE() << "the button shows no vocabulary book";
            return {};
        }
        EXPECT_TRUE(waitUntil([&] { return window->presentation()->library().vocabularyLoaded(); }, 20000));
        QTest::qWait(0);
        Book shown{book->countLabel()->text(), {}, {}};
        for (auto* label : book->findChildren<QLabel*>())
            if (label->isVisible() && label->text().startsWith(QStringLiteral("读不出 "))) shown.problem = label->text();
        if (book->showsEmptyState())
            if (auto* title = book->findChild<QLabel*>(QStringLiteral("vocab-empty-title"))) shown.emptyTitle = title->text();
        QTest::keyClick(sheet, Qt::Key_Escape);
        EXPECT_TRUE(waitUntil([&] { return !window->shownSheet(); }));
        return shown;
    }
};

} // namespace

// Library logs of gigabytes (sparse files, no disk) at the root: the program starts and answers, the
// history panel lists the lessons, and both the book and the panel say why they show nothing; no folder
// can be made, since its record could not be read.
TEST_F(LibraryLogsJourney, LogsOfGigabytesAreRefusedWithTheirReason) {
    storeLesson(lesson(kFinance), {sentence(1, "A bank.")});
    for (const QString& name : {QStringLiteral("vocab.jsonl"), QStringLiteral("folders.jsonl")}) {
        QFile sparse(log(name));
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sparse.resize(qint64(3) << 30));
    }
    launch();

    const Book book = openBook();
    EXPECT_EQ(book.count, QStringLiteral("0 个词"));
    EXPECT_EQ(book.problem, QStringLiteral("读不出 vocab.jsonl（3.0 GB，远超课程库会写的大小，没有读入）"));
    EXPECT_EQ(book.emptyTitle, QStringLiteral("生词本没有读入")) << "not an empty vocabulary";

    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->lessons().size(), 1);
    EXPECT_TRUE(panel->logProblem()->isVisible());
    const QString folders = QStringLiteral("读不出 folders.jsonl（3.0 GB，远超课程库会写的大小，没有读入）");
    EXPECT_EQ(panel->logProblem()->text(), folders);
    EXPECT_FALSE(panel->newFolderButton()->isEnabled());
    EXPECT_EQ(panel->newFolderButton()->toolTip(), folders + QStringLiteral("，不能新建文件夹"));
    for (const QString& name : {QStringLiteral("vocab.jsonl"), QStringLiteral("folders.jsonl")})
        EXPECT_EQ(QFileInfo(log(name)).size(), qint64(3) << 30) << name.toStdString();
}

// Logs of lines that are no records: both say that no line could be read. A folder made in the panel is
// written after the junk, which stays, and shows.
TEST_F(LibraryLogsJourney, LogsOfJunkSayNoLineCouldBeReadAndStillTakeNewOnes) {
    storeLesson(lesson(kFinance), {sentence(1, "A bank.")});
    QByteArray junk;
    for (int i = 0; i < 2000; ++i) junk += "not a record " + QByteArray::number(i) + '\n';
    put(log(QStringLiteral("vocab.jsonl")), junk);
    put(log(QStringLiteral("folders.jsonl")), junk);
    launch();

    const Book book = openBook();
    EXPECT_EQ(book.count, QStringLiteral("0 个词"));
    EXPECT_EQ(book.problem, QStringLiteral("读不出 vocab.jsonl（2000 行都解不开）"));
    EXPECT_EQ(book.emptyTitle, QStringLiteral("生词本没有读入"));

    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->logProblem()->text(), QStringLiteral("读不出 folders.jsonl（2000 行都解不开）"));
    ASSERT_TRUE(panel->newFolderButton()->isEnabled());
    click(panel->newFolderButton());
    ASSERT_TRUE(waitUntil([&] { return panel->folderEditor() && panel->folderEditor()->isVisible(); }));
    auto* name = panel->folderEditor()->findChild<QLineEdit*>(QStringLiteral("history-folder-name"));
    ASSERT_TRUE(name);
    QTest::keyClicks(name, QStringLiteral("Markets"));
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !panel->folderEditor(); }));
    std::vector<QString> titles;
    for (HistoryFolderRow* row : panel->folderRows()) titles.push_back(row->title());
    EXPECT_EQ(titles, (std::vector<QString>{QStringLiteral("全部"), QStringLiteral("未分类"), QStringLiteral("Markets")}));
    EXPECT_FALSE(panel->logProblem()->isVisible()) << "the log now reads";
    const QByteArray stored = contents(log(QStringLiteral("folders.jsonl")));
    EXPECT_TRUE(stored.startsWith(junk));
    EXPECT_TRUE(stored.mid(junk.size()).contains(R"("name":"Markets")"));
}

// Records far larger than this program writes (a definition or a folder name past the bound of one text)
// are left out; the others show, and the book and the panel say how many were left out.
TEST_F(LibraryLogsJourney, RecordsPastTheBoundsAreLeftOutAndTheOthersShown) {
    storeLesson(lesson(kFinance), {sentence(1, "A bank.")});
    const QString huge(record_bounds::text + 1, QChar(0x91CA));
    put(log(QStringLiteral("vocab.jsonl")),
                     vocabLine(QStringLiteral("bank")) + vocabLine(QStringLiteral("loan"), huge) + vocabLine(QStringLiteral("rate")));
    put(log(QStringLiteral("folders.jsonl")), folderLine(huge) + folderLine(QStringLiteral("金融")));
    launch();

    const Book book = openBook();
    EXPECT_EQ(book.count, QStringLiteral("2 个词"));
    EXPECT_EQ(book.problem, QStringLiteral("读不出 vocab.jsonl（有 1 条记录大得异常，没有读入）"));
    EXPECT_EQ(book.emptyTitle, QString()) << "the list shows";

    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->logProblem()->text(), QStringLiteral("读不出 folders.jsonl（有 1 条记录大得异常，没有读入）"));
    ASSERT_EQ(panel->folderRows().size(), 3u);
    EXPECT_EQ(panel->folderRows()[2]->title(), QStringLiteral("金融"));
    EXPECT_TRUE(panel->newFolderButton()->isEnabled());
}

// A library root that cannot hold lessons (here a file where the folder should be): starting a lesson
// and making a folder are turned off, each saying why, instead of failing once clicked.
TEST_F(LibraryLogsJourney, AnUnusableRootTurnsOffStartingALessonAndMakingAFolder) {
    ASSERT_TRUE(QDir(root()).removeRecursively());
    put(root(), "not a folder");
    // The next journey needs its folder back, whatever happens here.
    const auto restore = qScopeGuard([&] {
        QFile::remove(root());
        QDir().mkpath(root());
    });
    launch();

    auto* start = visibleChild<QPushButton>(window->mainView(), QStringLiteral("lesson-start"));
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->isEnabled());
    const QString why = QStringLiteral("课程库文件夹 ") + root() + QStringLiteral(" 不可用：它不是文件夹。");
    EXPECT_TRUE(start->toolTip().startsWith(why)) << start->toolTip().toStdString();
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier); // its shortcut is off too
    QTest::qWait(100);
    EXPECT_EQ(model().sessionState(), LessonModel::SessionState::idle);
    EXPECT_FALSE(window->shownSheet()) << "no consent sheet for a lesson that cannot be kept";

    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->emptyTitle()->text(), QStringLiteral("课程库不可用"));
    EXPECT_FALSE(panel->newFolderButton()->isEnabled());
    EXPECT_TRUE(panel->newFolderButton()->toolTip().startsWith(why)) << panel->newFolderButton()->toolTip().toStdString();
    EXPECT_EQ(contents(root()), QByteArray("not a folder")) << "nothing was written in its place";
}
