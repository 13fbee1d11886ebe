// The history panel over a real library root and search cache: lists, folders, drops, searching and
// opening, and its pure rules (visible lessons, result choice, highlighting, times).
#include "library/history_folder_editor.h"
#include "library/history_panel.h"
#include "library/library_store.h"
#include "library_test_util.h"
#include "cap_lessons.h"

#include "records/chunk.h"
#include "records/ids.h"
#include "records/migration.h"

#include <QAbstractItemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <unistd.h>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace pelmor;
using Scope = HistoryPanel::Scope;

namespace {

// Runs the history panel against a store on a temporary library root, with a search cache in a
// directory of its own. A fixture test writes lessons to disk, builds a store over them, shows a
// panel and waits for its loading, then sends input to the widgets and reads the outcome from list
// models, the store or the record kept by the callbacks. Loading goes on in the background, so a
// test has to write its files before the refresh that should see them, and wait before it reads
// results. The rule tests need none of this and call static functions of the panel.
struct Opened {
    QString folder;
    std::optional<QUuid> chunkID;
};

// GoogleTest makes a new instance for each test, so the record of opened lessons starts empty and
// the close count at 0. The callbacks given to a panel capture this instance and write into it, so
// a panel must not outlive its test.
class HistoryPanelTest : public libtest::LibraryRoot {
protected:
    QTemporaryDir cacheTmp;
    std::vector<Opened> opened;
    int closed = 0;

    // The memory belongs to the class and not to a panel, so it outlasts a test. Several tests
    // reuse names such as "2025-03-04 0910 A"; clearing first makes each one start from what is on
    // disk.
    void SetUp() override { LessonSearchIndex::clearMemory(); }

    // Returns a panel that is shown and has finished its first loading. A timeout in waitLoaded is
    // recorded as a failure but leaves only that helper, so the test still gets its panel and runs
    // on. Tests that must watch the loading itself build the panel by hand instead.
    std::unique_ptr<HistoryPanel> panel(LibraryStore& store) {
        auto p = std::make_unique<HistoryPanel>(
            store, [this](const QString& f, const std::optional<QUuid>& c, const std::optional<QUuid>&) { opened.push_back({f, c}); },
            [this] { ++closed; }, cacheTmp.filePath("search"));
        p->show();
        waitLoaded(*p);
        return p;
    }
    // Loading ends through the event loop, so the wait has to keep processing events; a plain
    // sleep would never see it finish. The helper returns void because the ASSERT macros leave a
    // function without a value.
    static void waitLoaded(HistoryPanel& p) { ASSERT_TRUE(QTest::qWaitFor([&] { return !p.loading(); }, 10000)); }
    // The spy is set up before the text so that no signal is missed. wait() notices only signals
    // sent after it starts, and the count covers one already sent from within setText.
    static void type(HistoryPanel& p, const QString& text) {
        QSignalSpy shown(&p, &HistoryPanel::searchShown);
        p.searchField()->setText(text);
        ASSERT_TRUE(shown.wait(10000) || shown.count() > 0);
        QTest::qWait(20); // a search queued behind the first one
    }
    // Writes the transcript as one encoded line per chunk, each ended by a newline, in the order
    // given. Call it before the panel refreshes, or the sentences are not yet there to be indexed.
    QString lessonWith(const QString& name, const std::vector<Chunk>& chunks) {
        const QString f = lesson(name);
        QByteArray bytes;
        for (const Chunk& c : chunks) bytes += encodeTranscriptLine(c) + '\n';
        pelmor::testing::putFile(f + "/transcript.jsonl", bytes);
        return f;
    }
    // Each sentence gets a new id and lasts three seconds, so sentence(5, ...) runs from 5 to 8. A
    // test that later compares ids has to keep the chunk, as the search test does with s1.
    static Chunk sentence(double start, const QString& en, const QString& zh = {}) {
        return Chunk{QUuid::createUuid(), start, start + 3, en, zh, std::nullopt};
    }
    // The sidebar's rows as drawn: one per scope, none over another (a row on its way out once showed
    // under its successor, its count on the other's tint).
    static void expectOneRowPerPlace(HistoryPanel& p, const char* when) {
        // findChildren walks the whole widget tree, so it also meets rows the panel has already
        // dropped from folderRows() but which still exist. If one of those is still drawn, the
        // sizes below differ.
        std::vector<QRect> drawn;
        for (auto* r : p.findChildren<HistoryFolderRow*>())
            if (r->isVisibleTo(&p)) drawn.push_back(r->geometry());
        EXPECT_EQ(drawn.size(), p.folderRows().size()) << when;
        // Each pair is compared once. Rows that merely touch pass, because QRect::intersects needs
        // at least one shared pixel. Geometry is relative to the parent, so the comparison relies
        // on the rows having the same one.
        for (std::size_t i = 0; i < drawn.size(); ++i)
            for (std::size_t j = i + 1; j < drawn.size(); ++j) EXPECT_FALSE(drawn[i].intersects(drawn[j])) << when;
    }
    // The pointer holds only until the sidebar is rebuilt, so tests look a row up again after a
    // change instead of keeping it. A title that is not listed gives nullptr.
    static HistoryFolderRow* row(HistoryPanel& p, const QString& title) {
        for (auto* r : p.folderRows())
            if (r->title() == title) return r;
        return nullptr;
    }
};

// The separator tells one merged range from two neighbours: "aa" in "aaaa" must come out as
// "aaaa", where two separate ranges would give "aa|aa".
QString boldParts(const HighlightedText& h) {
    QStringList parts;
    for (const auto& r : h.bold) parts << h.text.mid(r.start, r.length);
    return parts.join("|");
}

} // namespace

TEST(HistoryPanelRules, TimestampsOfHits) {
    // Fractions are cut off and not rounded, so 59.9 stays 0:59. Hours appear from 3600 on: 3725.4
    // is one hour and 125 seconds, giving 1:02:05. A missing, negative or non-finite time becomes
    // a dash, and so does 1e19, which is beyond a signed 64-bit integer (about 9.22e18) and could
    // not be converted to one.
    const std::vector<std::pair<std::optional<double>, const char*>> cases = {
        {std::nullopt, "—"}, {0.0, "0:00"},   {59.9, "0:59"},  {61.0, "1:01"}, {3599.0, "59:59"}, {3600.0, "1:00:00"},
        {3725.4, "1:02:05"}, {-0.5, "—"},     {INFINITY, "—"}, {NAN, "—"},      {1e19, "—"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(HistoryPanel::timestamp(seconds), QString::fromUtf8(text));
}

TEST(HistoryPanelRules, HighlightingFindsTheQueryInTheGivenText) {
    // Matching ignores case, full-width forms and the length of white space, yet the ranges count
    // characters of the original text. They can therefore be longer or shorter than the query:
    // "NEURAL net" covers a newline and two spaces, while "fi" covers the single character "ﬁ".
    // Accents do count, so "cafe" misses "café". Matches do not overlap: in "aaa" the first takes
    // two letters and the last stays plain.
    const struct {
        const char* text;
        const char* query;
        const char* bold;
    } cases[] = {
        {"aaaa", "aa", "aaaa"},
        {"aaa", "aa", "aa"},
        {"neural\n  net works", "NEURAL net", "neural\n  net"},
        {"Ｆｏｕｒｉｅｒ series", "fourier", "Ｆｏｕｒｉｅｒ"},
        {"café", "cafe", ""},
        {"the ﬁnal", "fi", "ﬁ"},
        {"x<y & R&D", "r&d", "R&D"},
        {"Fourier", "  ", ""},
        {"Fourier", "", ""},
        // Chinese with its full-width punctuation and the ideographic space, and a sentence of both.
        {"熵增，Ｈｅａｔ　death。", "heat death", "Ｈｅａｔ　death"},
        {"议会（Parliament）开会", "会（p", "会（P"},
        {"He said “熵” twice.", "“熵”", "“熵”"},
    };
    for (const auto& c : cases) {
        const HighlightedText h = HistoryPanel::highlighted(QString::fromUtf8(c.text), QString::fromUtf8(c.query));
        EXPECT_EQ(h.text, QString::fromUtf8(c.text)) << "the text itself stays plain: " << c.text;
        EXPECT_EQ(boldParts(h), QString::fromUtf8(c.bold)) << c.text << " / " << c.query;
    }
}

TEST(HistoryPanelRules, VisibleLessonsFollowTheScope) {
    const QUuid a = QUuid::createUuid(), gone = QUuid::createUuid();
    LibraryState state;
    state.folders = {{a, "A", {}}};
    // L3 is assigned to a folder that is not in the list. It appears under all lessons only,
    // because unfiled means having no assignment, not having an assignment that leads nowhere.
    // Lessons are matched by the last part of their path, so "/r/L1" is looked up as "L1".
    state.assignment = {{"L1", a}, {"L3", gone}};
    const QStringList lessons = {"/r/L3", "/r/L2", "/r/L1"};
    EXPECT_EQ(HistoryPanel::visibleLessons(lessons, state, Scope::all()), lessons);
    EXPECT_EQ(HistoryPanel::visibleLessons(lessons, state, Scope::unfiled()), QStringList{"/r/L2"});
    EXPECT_EQ(HistoryPanel::visibleLessons(lessons, state, Scope::folder(a)), QStringList{"/r/L1"});
}

TEST_F(HistoryPanelTest, AnEmptyLibraryShowsItsHintPerScope) {
    LibraryStore store(root());
    auto p = panel(store);
    // Page 3 of the stack is the one with the empty title and hint; page 0, met in a later test,
    // is the loading page.
    EXPECT_EQ(p->results()->currentIndex(), 3);
    EXPECT_EQ(p->emptyTitle()->text(), "还没有课程");
    EXPECT_EQ(p->emptyHint()->text(), "结束听课后，课程会保存在这里。");
    for (auto* r : p->folderRows()) EXPECT_EQ(r->countText(), "0");
    p->setScope(Scope::unfiled());
    EXPECT_EQ(p->emptyTitle()->text(), "还没有课程");
    EXPECT_EQ(p->emptyHint()->text(), "把右侧课程拖到这个文件夹。");

    // A query of white space only is no search.
    p->searchField()->setText("  \n ");
    // A real search without hits would show "没有找到结果" here, so the unchanged title proves that the
    // blank text was not taken for a query.
    EXPECT_EQ(p->emptyTitle()->text(), "还没有课程");
}

// A library root that cannot hold lessons is not an empty library: the panel says it is unusable, why,
// and how to choose another root.
TEST_F(HistoryPanelTest, AnUnusableRootSaysWhyInsteadOfNoLessons) {
    const QString base = root() + "/roots";
    ASSERT_TRUE(QDir().mkpath(base));
    pelmor::testing::putFile(base + "/file", "not a folder");
    // Both link targets are relative and resolve inside base. "nowhere" does not exist there, and
    // "loop" names the link itself, so following it never ends. symlink returns 0 on success;
    // without the check a failed setup would look like a root not made yet.
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(base + "/dangling").constData()), 0);
    ASSERT_EQ(::symlink("loop", QFile::encodeName(base + "/loop").constData()), 0);
    const struct {
        QString root;
        const char* why;
    } cases[] = {
        {base + "/file", "它不是文件夹"},
        {base + "/file/below", "不是文件夹"},
        {base + "/dangling", "指向不存在位置的链接"},
        {base + "/loop", "绕成圈的链接"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.toStdString());
        LibraryStore store(c.root);
        auto p = panel(store);
        EXPECT_EQ(p->results()->currentIndex(), 3);
        EXPECT_EQ(p->emptyTitle()->text(), "课程库不可用");
        const QString hint = p->emptyHint()->text();
        EXPECT_TRUE(hint.contains(c.root)) << hint.toStdString();
        EXPECT_TRUE(hint.contains(QString::fromUtf8(c.why))) << hint.toStdString();
        EXPECT_TRUE(hint.contains("-dataRoot") && hint.contains("PELMOR_DATA_ROOT")) << hint.toStdString();
        // The hint contains a path, and a folder name may hold characters such as < or &. Plain
        // text keeps the label from reading them as markup.
        EXPECT_EQ(p->emptyHint()->textFormat(), Qt::PlainText);
        EXPECT_FALSE(p->newFolderButton()->isEnabled()) << "a folder of lessons that cannot be kept";
        EXPECT_EQ(p->newFolderButton()->toolTip(), hint);
    }
    // A root not made yet is an empty library.
    LibraryStore fresh(base + "/new/library");
    const auto freshPanel = panel(fresh);
    EXPECT_EQ(freshPanel->emptyTitle()->text(), "还没有课程");
    EXPECT_TRUE(freshPanel->newFolderButton()->isEnabled());
}

TEST_F(HistoryPanelTest, SearchingListsHitsPerLessonAndOpensTheHitsSentence) {
    const Chunk s1 = sentence(5, "The Fourier transform of a signal", "信号的傅里叶变换");
    // Four sentences match, one more than a lesson may contribute. Together with the title of the
    // newer lesson this gives 1 + 3 = 4 hits, and "fourier four" is the one left out.
    lessonWith("2025-03-04 0910 Signals", {s1, sentence(9, "fourier again"), sentence(12, "fourier thrice"), sentence(20, "fourier four")});
    const QString newer = lessonWith("2025-03-05 0910 Fourier Methods", {sentence(1, "nothing here")});
    lessonWith("2025-03-06 0910 Algebra", {sentence(1, "<b>not bold</b> & co")});
    LibraryStore store(root());
    auto p = panel(store);
    ASSERT_EQ(p->lessons().size(), 3);
    ASSERT_EQ(p->lessonList()->model()->rowCount(), 3);
    EXPECT_EQ(p->lessonList()->model()->index(0, 0).data().toString(), "Algebra") << "the index's title";
    // The title drops date and time, but this identifier keeps the whole folder name, so two
    // lessons with the same title remain distinct.
    EXPECT_EQ(p->lessonList()->model()->index(0, 0).data(Qt::UserRole + 2).toString(), "history-lesson-2025-03-06 0910 Algebra");

    // Full-width capitals with spaces around them: the query has to be trimmed and folded before
    // it can match the plain "Fourier" and "fourier" in the lessons.
    type(*p, QString::fromUtf8(" ＦＯＵＲＩＥＲ "));
    ASSERT_EQ(p->results()->currentWidget(), p->hitList());
    const auto& hits = p->hits();
    ASSERT_EQ(hits.size(), 4u) << "the newer lesson's title, then three of the older one's sentences";
    EXPECT_EQ(hits[0].lesson, "2025-03-05 0910 Fourier Methods");
    EXPECT_EQ(hits[0].kind, LessonSearchIndex::Kind::title);
    EXPECT_EQ(hits[1].chunkID, s1.id);
    EXPECT_EQ(hits[3].text, "fourier thrice");
    EXPECT_EQ(p->hitList()->model()->index(1, 0).data(Qt::UserRole + 2).toString(),
              "history-hit-2025-03-04 0910 Signals-" + uuidText(s1.id));
    EXPECT_EQ(p->hitList()->model()->index(0, 0).data(Qt::UserRole + 2).toString(),
              "history-hit-2025-03-05 0910 Fourier Methods-lesson");

    // Opening a hit opens its lesson at its sentence; the title hit opens the lesson alone.
    const QRect second = p->hitList()->visualRect(p->hitList()->model()->index(1, 0));
    // visualRect answers in viewport coordinates, so the click goes to the viewport and not to the
    // list, whose frame would shift the point.
    QTest::mouseClick(p->hitList()->viewport(), Qt::LeftButton, {}, second.center());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].folder, file("2025-03-04 0910 Signals"));
    EXPECT_EQ(opened[0].chunkID, s1.id);
    QTest::mouseClick(p->hitList()->viewport(), Qt::LeftButton, {},
                      p->hitList()->visualRect(p->hitList()->model()->index(0, 0)).center());
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].folder, newer);
    EXPECT_FALSE(opened[1].chunkID);

    // Markup in a transcript is shown as text.
    type(*p, "<b>");
    ASSERT_EQ(p->hits().size(), 1u);
    EXPECT_EQ(p->hitList()->model()->index(0, 0).data().toString(), "<b>not bold</b> & co");

    type(*p, "zzzz");
    EXPECT_EQ(p->emptyTitle()->text(), "没有找到结果");
    EXPECT_EQ(p->emptyHint()->text(), "试试其他关键词，或在“全部”中搜索。");

    // Only the lessons of the scope are searched.
    const QUuid folder = store.createHistoryFolder("F");
    // This lesson was the title hit of the first search. Once filed it is outside the unfiled
    // scope, so the same word must now find only the older lesson.
    store.assignHistoryLesson("2025-03-05 0910 Fourier Methods", folder);
    p->setScope(Scope::unfiled());
    type(*p, "fourier");
    // The loop below would pass without checking anything if there were no hits, so an empty
    // result has to stop the test here.
    ASSERT_FALSE(p->hits().empty());
    for (const auto& h : p->hits()) EXPECT_EQ(h.lesson, "2025-03-04 0910 Signals");
}

TEST_F(HistoryPanelTest, DropsFileLessonsOnlyWhenEveryPayloadIsALesson) {
    lesson("2025-03-04 0910 A");
    lesson("2025-03-05 0910 B");
    LibraryStore store(root());
    const QUuid f = store.createHistoryFolder("F");
    auto p = panel(store);
    const QString A = HistoryPanel::dragPrefix + "2025-03-04 0910 A";
    const QString B = HistoryPanel::dragPrefix + "2025-03-05 0910 B";
    // Each change of filing adds a line to this file, so the line count shows whether the store
    // was written at all. The starting count is taken after F was created and already includes
    // that line.
    const auto lines = [&] { return libtest::lineCount(bytes("folders.jsonl")); };
    const int before = lines();

    EXPECT_FALSE(p->acceptDrop({A}, Scope::all()));
    EXPECT_FALSE(p->acceptDrop({}, Scope::folder(f)));
    EXPECT_FALSE(p->acceptDrop({A, "2025-03-05 0910 B"}, Scope::folder(f))) << "a payload without the prefix";
    // A is a valid payload here and in the drop before, yet nothing is written. The whole list has
    // to be checked before the first lesson is filed, or a refused drop would leave A moved.
    EXPECT_FALSE(p->acceptDrop({A, HistoryPanel::dragPrefix + "2025-01-01 0000 Gone"}, Scope::folder(f)));
    EXPECT_EQ(lines(), before);
    EXPECT_FALSE(p->error());

    // The row receives the payloads as one text with a lesson on each line. The row is looked up
    // by title again for the counts, as filing may have changed the sidebar.
    EXPECT_TRUE(row(*p, "F")->dropText(A + "\n" + B + "\n" + A));
    EXPECT_EQ(lines(), before + 2) << "the same lesson twice is filed once";
    EXPECT_EQ(store.state().assignment.value("2025-03-04 0910 A"), f);
    EXPECT_EQ(row(*p, "F")->countText(), "2");
    EXPECT_EQ(row(*p, "未分类")->countText(), "0");

    EXPECT_TRUE(p->acceptDrop({B}, Scope::unfiled()));
    // Taking a lesson out of a folder is recorded as a new line at the end. The trim removes the
    // final newline, without which the last piece of the split would be empty.
    EXPECT_TRUE(bytes("folders.jsonl").trimmed().split('\n').last().contains(R"("kind":"unassign","lesson":"2025-03-05 0910 B")"));

    // A folder deleted by another window: the drop fails and shows why.
    LibraryStore other(root());
    // The removal is written through a second store on the same root, and the panel's store is not
    // asked to reload. The drop therefore still names a folder the panel knew. B was unfiled just
    // before, so this would be a real change. Unlike the malformed drops above, this failure is
    // reported to the user.
    other.append(FolderOp{FolderOp::Kind::remove, f, std::nullopt, std::nullopt, QDateTime::currentDateTimeUtc()});
    EXPECT_FALSE(p->acceptDrop({B}, Scope::folder(f)));
    EXPECT_EQ(p->error(), "这个文件夹已被删除，请刷新后重试。");
}

TEST_F(HistoryPanelTest, FoldersAreCreatedSelectedAndDeletedBackToUnfiled) {
    lesson("2025-03-04 0910 A");
    LibraryStore store(root());
    auto p = panel(store);

    p->findChild<QPushButton*>("history-new-folder")->click();
    ASSERT_TRUE(p->folderEditor());
    p->folderEditor()->nameField()->setText("  Maths ");
    p->folderEditor()->saveButton()->click();
    // Runs the event loop briefly, so that a close put off until the click handler has returned is
    // done before the check.
    QTest::qWait(10);
    EXPECT_FALSE(p->folderEditor());
    ASSERT_EQ(store.state().folders.size(), 1u);
    // A copy, because the folder is deleted further down and a reference into the store's list
    // would not survive that.
    const LessonFolder maths = store.state().folders[0];
    EXPECT_EQ(p->scope(), Scope::folder(maths.id)) << "a new folder is selected";
    EXPECT_EQ(p->emptyHint()->text(), "把右侧课程拖到这个文件夹。");
    ASSERT_TRUE(p->acceptDrop({HistoryPanel::dragPrefix + "2025-03-04 0910 A"}, p->scope()));

    // Esc with the confirmation up closes only the confirmation.
    p->confirmDelete(maths);
    ASSERT_TRUE(p->deleteConfirmation());
    EXPECT_EQ(p->deleteConfirmation()->text(), "删除文件夹“Maths”？");
    QTest::keyClick(p->deleteConfirmation(), Qt::Key_Escape);
    QTest::qWait(10);
    EXPECT_FALSE(p->deleteConfirmation());
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(store.state().folders.size(), 1u);

    p->confirmDelete(maths);
    QAbstractButton* remove = nullptr;
    // The button is found by its label, since QMessageBox orders its buttons by the platform's
    // style and a position would not be reliable.
    for (auto* b : p->deleteConfirmation()->buttons())
        if (b->text() == "删除文件夹") remove = b;
    ASSERT_TRUE(remove);
    remove->click();
    QTest::qWait(10);
    EXPECT_TRUE(store.state().folders.empty());
    EXPECT_EQ(p->scope(), Scope::unfiled()) << "the deleted folder's lessons are shown where they went";
    EXPECT_EQ(p->lessonList()->model()->rowCount(), 1);

    // With no confirmation open, the same key now reaches the panel and calls the close callback,
    // which is why the count was still 0 earlier.
    QTest::keyClick(p.get(), Qt::Key_Escape);
    EXPECT_EQ(closed, 1);
}

// The sidebar is rebuilt (here: a folder made in another window) while a row's context menu is open:
// the row goes away under its own menu, and the item chosen still reaches the panel.
TEST_F(HistoryPanelTest, AFolderRowRebuiltUnderItsOpenMenuStillRenames) {
    lesson("2025-03-04 0910 A");
    LibraryStore store(root());
    const QUuid maths = store.createHistoryFolder("Maths");
    auto p = panel(store);
    // A QPointer becomes null when its row is destroyed. The timer uses that to know when to go
    // on, and the check after the menu uses it to prove that the row really went.
    QPointer<HistoryFolderRow> mathsRow = row(*p, "Maths");
    ASSERT_TRUE(mathsRow);

    bool rebuilt = false;
    QTimer whileOpen;
    whileOpen.setInterval(10);
    // Works the menu from inside, in three stages. The first tick that finds the menu open adds a
    // folder and reloads, later ticks wait until the old row is destroyed, and then the item is
    // chosen. Choosing earlier would test a row that still exists.
    QObject::connect(&whileOpen, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        if (!rebuilt) {
            rebuilt = true;
            // A temporary store stands for the other window: it writes to the shared root and is
            // gone at once. The panel's store learns of the folder through the reload that
            // follows.
            LibraryStore(root()).createHistoryFolder("Physics");
            store.reload();
            return;
        }
        if (mathsRow) return; // until the old row is gone
        whileOpen.stop();
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return); // "改名"
    });
    whileOpen.start();
    const QPoint at = mathsRow->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, mathsRow->mapToGlobal(at));
    // The checks below expect the menu to be finished when this returns, so nothing after it could
    // operate the menu and the timer must be running already. sendEvent does not take ownership,
    // which allows an event on the stack.
    QApplication::sendEvent(mathsRow, &event);

    EXPECT_TRUE(rebuilt);
    EXPECT_FALSE(mathsRow) << "the row outlived the rebuild";
    ASSERT_TRUE(p->folderEditor()) << "the chosen item was lost";
    EXPECT_EQ(p->folderEditor()->nameField()->text(), "Maths");
    // Choosing the item only opens the editor. Nothing has been saved yet, so the store holds
    // Maths and Physics and the old id still resolves.
    EXPECT_EQ(store.state().folders.size(), 2u);
    EXPECT_TRUE(store.state().folder(maths));
}

TEST_F(HistoryPanelTest, OpeningAVanishedLessonShowsWhyAndRefreshes) {
    const QString a = lesson("2025-03-04 0910 A");
    LibraryStore store(root());
    auto p = panel(store);
    // The folder goes after the list was loaded, so its row is still there to click. The spy comes
    // after that loading too and sees only the refresh caused by the click.
    QDir(a).removeRecursively();
    QSignalSpy refreshed(p.get(), &HistoryPanel::refreshed);
    QTest::mouseClick(p->lessonList()->viewport(), Qt::LeftButton, {},
                      p->lessonList()->visualRect(p->lessonList()->model()->index(0, 0)).center());
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(p->error(), "这节课已被移动或删除，请刷新后重试。");
    ASSERT_TRUE(refreshed.wait(10000));
    EXPECT_TRUE(p->lessons().isEmpty());
}

TEST_F(HistoryPanelTest, LessonsAppearNewestFirstBeforeTheirIndexesAreRead) {
    QStringList folders;
    for (int i = 25; i > 0; --i)
        folders << lessonWith(QStringLiteral("2025-03-%1 0910 L%1").arg(i, 2, 10, QLatin1Char('0')), {sentence(1, "x")});
    // The cache files of an earlier version, which kept only the format's own files.
    LessonSearchIndex::loadAllNow(folders, cacheTmp.filePath("search"));
    // loadAllNow left all 25 indexes in memory as well as on disk. Kept there, they would let the
    // panel skip the reading that this test wants to watch.
    LessonSearchIndex::clearMemory();
    for (const QFileInfo& f : QDir(cacheTmp.filePath("search")).entryInfoList({"*.grams"}, QDir::Files))
        ASSERT_TRUE(QFile::remove(f.filePath()));
    // The application active before the panel is made: no second refresh comes when it becomes active,
    // which would find the files the first one made and list every lesson at once.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000));

    LibraryStore store(root());
    // What the panel showed at the moment of one listed signal. It has to be copied there and
    // then, because the row count and the loading state have changed by the time the wait ends.
    struct Seen {
        int rows;
        bool listShown;
        bool loading;
        QString firstRow;
        QString allCount;
    };
    std::vector<Seen> seen;
    // Built by hand and not through panel(), which returns only after loading. The connection
    // below must exist before the first listing is announced.
    HistoryPanel p(store, [](const QString&, const std::optional<QUuid>&, const std::optional<QUuid>&) {}, [] {},
                   cacheTmp.filePath("search"));
    // Remembers the rows as they are before loading. If one were replaced, its QPointer would read
    // null; a bare pointer could match by chance a new row made at the same address.
    const QList<QPointer<HistoryFolderRow>> first = [&] {
        QList<QPointer<HistoryFolderRow>> rows;
        for (auto* r : p.folderRows()) rows << r;
        return rows;
    }();
    QObject::connect(&p, &HistoryPanel::listed, [&] {
        seen.push_back({p.lessonList()->model()->rowCount(), p.results()->currentWidget() == p.lessonList(), p.loading(),
                        p.lessonList()->model()->index(0, 0).data().toString(), row(p, "全部")->countText()});
        expectOneRowPerPlace(p, "listed");
    });
    p.show();
    waitLoaded(p);
    // A screenful, then all.
    ASSERT_EQ(seen.size(), 2u);
    // The test depends on 25 lessons being more than firstListed; with fewer there would be no
    // partial listing to tell from the full one.
    EXPECT_EQ(seen.front().rows, int(LessonSearchIndex::firstListed));
    EXPECT_EQ(seen.back().rows, 25);
    for (const Seen& s : seen) {
        EXPECT_TRUE(s.listShown) << "the list is shown while the indexes are still read";
        EXPECT_TRUE(s.loading);
        EXPECT_EQ(s.firstRow, QStringLiteral("L25")) << "newest first";
        EXPECT_EQ(s.allCount, QString::number(s.rows)) << "the count follows the listing";
    }
    EXPECT_EQ(p.lessonList()->model()->rowCount(), 25);
    EXPECT_EQ(row(p, "全部")->countText(), "25");
    expectOneRowPerPlace(p, "read");
    // The same folders all along: the rows stayed and took their counts.
    ASSERT_EQ(first.size(), qsizetype(p.folderRows().size()));
    for (qsizetype i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].data(), p.folderRows()[std::size_t(i)]);

    // A search needs the whole indexes: while they are read it waits on the loading page.
    p.searchField()->setText("x");
    p.refresh();
    // No events are processed between the refresh and this check, so the loading cannot have ended
    // yet and the result does not depend on timing.
    EXPECT_EQ(p.results()->currentIndex(), 0);
}

// A lesson opened from the list takes the panel with it: the indexes it was still making for the
// search (here the index of a long lesson of lecture sentences, which takes seconds and tens of MB,
// beside that lesson's own opening) stop; a panel still there after all makes them again when searched.
TEST_F(HistoryPanelTest, ARowClickedWhileTheIndexesAreMadeStopsThemAndASearchMakesThemAgain) {
    const QString name = QStringLiteral("2025-03-06 0910 Long day");
    ASSERT_TRUE(testsupport::writeCapLesson(lesson(name), testsupport::CapLesson::untranslated));
    lessonWith(QStringLiteral("2025-03-05 0910 Short"), {sentence(1, "A short lesson about waves.")});
    // The application active before the panel is made: no second refresh comes when it becomes active.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000));
    LibraryStore store(root());
    HistoryPanel p(store, [this](const QString& f, const std::optional<QUuid>& c, const std::optional<QUuid>&) { opened.push_back({f, c}); },
                   [] {}, cacheTmp.filePath("search"));
    bool clicked = false;
    // Shared ownership keeps the batch alive after the panel has let go of it, so its state can
    // still be read once the click has ended the loading.
    std::shared_ptr<const LessonSearchIndex::Batch> batch; // the loading the click met
    QObject::connect(&p, &HistoryPanel::listed, [&] {
        QListView* list = p.lessonList();
        // The signal can come more than once, for a partial and then a full list. The flag stops
        // the loop after one click, on which the count of exactly one opened lesson depends.
        for (int i = 0; !clicked && i < list->model()->rowCount(); ++i) {
            if (!list->model()->index(i, 0).data().toString().endsWith(QStringLiteral("Long day"))) continue;
            const QRect r = list->visualRect(list->model()->index(i, 0));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
            clicked = true;
            // Taken in the same handler as the click, before the panel can go on to another
            // loading and hand out a different batch.
            batch = p.loadBatch();
        }
    });
    p.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clicked; }, 30000));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].folder, lesson(name));
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->cancelled()) << "the indexes went on being made after a lesson was opened";
    // Cancelling only asks the work to stop. The file check has to wait until the batch has ended,
    // because an index still being made could be written after an early look.
    ASSERT_TRUE(QTest::qWaitFor([&] { return batch->finished(); }, 60000));
    EXPECT_FALSE(QFileInfo::exists(cacheTmp.filePath("search/" + CompactSearchIndex::fileName(name))))
        << "the long lesson's index was made whole";

    // Still there (the host refused the lesson): a search makes the indexes and finds the long lesson's sentence.
    // It shows once the long lesson's index is made again, which takes seconds on a busy machine.
    p.searchField()->setText(QStringLiteral("(19999)"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.loading() && !p.hits().empty(); }, 60000));
    EXPECT_EQ(p.hits().front().lesson, name);
}

TEST_F(HistoryPanelTest, ANewerRefreshWins) {
    lesson("2025-03-04 0910 A");
    LibraryStore store(root());
    auto p = panel(store);
    QSignalSpy refreshed(p.get(), &HistoryPanel::refreshed);
    // No events are processed from here to the second refresh, so the first cannot deliver its
    // result in between. Lesson B is added between the two, and a list of two lessons therefore
    // shows that the later one was used.
    p->refresh();
    lesson("2025-03-05 0910 B");
    p->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p->loading(); }, 10000));
    // Gives a late result of the first refresh time to arrive; it would raise the count to 2.
    // Without the wait the check could pass too early.
    QTest::qWait(200);
    EXPECT_EQ(refreshed.count(), 1) << "the earlier refresh's result is dropped";
    EXPECT_EQ(p->lessons().size(), 2);
}

TEST_F(HistoryPanelTest, ALessonRowDragsItsPayloadAsPlainText) {
    lesson("2025-03-04 0910 A");
    LibraryStore store(root());
    auto p = panel(store);
    QAbstractItemModel* model = p->lessonList()->model();
    // mimeData returns a new object that belongs to the caller, so the test has to delete it.
    std::unique_ptr<QMimeData> mime(model->mimeData({model->index(0, 0)}));
    ASSERT_TRUE(mime);
    // The prefix is spelled out here instead of using dragPrefix, so a change to the constant
    // makes this check fail.
    EXPECT_EQ(mime->text(), "pelmor-history-lesson:2025-03-04 0910 A");
    EXPECT_EQ(model->supportedDragActions(), Qt::CopyAction) << "a drop never removes the row";
}

// Days run from 10 to 27 and then repeat, so the number at the end keeps the 24 names apart: 0 and
// 18 both fall on 2025-03-10 but end in 00 and 18. A repeated name would leave fewer lessons than
// the row count below expects.
TEST_F(HistoryPanelTest, DeletingTheSelectedFolderLeavesNoHorizontalScrollBar) {
    // Enough lessons and folders for vertical scroll bars in both lists.
    for (int i = 0; i < 24; ++i)
        lesson(QString("2025-03-%1 0910 A lesson with a long enough title %2").arg(10 + i % 18).arg(i, 2, 10, QChar('0')));
    LibraryStore store(root());
    store.append(FolderOp{FolderOp::Kind::create, QUuid::createUuid(), QString("Maths"), std::nullopt,
                          QDateTime::currentDateTimeUtc()});
    // With Maths this makes 15 folders. The long names matter as much as the number, since a row
    // that took its full text width would stick out of the narrow sidebar.
    for (int i = 0; i < 14; ++i)
        store.append(FolderOp{FolderOp::Kind::create, QUuid::createUuid(), QString("Folder with a very long name number %1").arg(i),
                              std::nullopt, QDateTime::currentDateTimeUtc()});
    auto p = panel(store);
    p->resize(HistoryPanel::panelWidth, 480);
    HistoryFolderRow* maths = row(*p, "Maths");
    ASSERT_TRUE(maths);
    QTest::mouseClick(maths, Qt::LeftButton);
    LessonFolder mf;
    for (const auto& f : store.state().folders) if (f.name == "Maths") mf = f;
    // Also guards the lookup above: if Maths was not found, mf keeps its default id and the scope
    // does not match.
    ASSERT_EQ(p->scope(), Scope::folder(mf.id));
    p->confirmDelete(mf);
    QAbstractButton* remove = nullptr;
    for (auto* b : p->deleteConfirmation()->buttons())
        if (b->text() == "删除文件夹") remove = b;
    ASSERT_TRUE(remove);
    QTest::mouseClick(remove, Qt::LeftButton);
    // Checked before the event loop runs again, while replaced rows may still be waiting for
    // deletion. The later wait would hide a leftover drawn for only a moment.
    expectOneRowPerPlace(*p, "as the folder goes");
    QTest::qWait(50);
    ASSERT_EQ(p->scope(), Scope::unfiled());
    QListView* list = p->lessonList();
    ASSERT_EQ(list->model()->rowCount(), 24);
    // The vertical bar takes width from the viewport. Only then can a row laid out for the wider
    // space overflow and bring up the horizontal bar, so a short list would prove nothing.
    ASSERT_TRUE(list->verticalScrollBar()->isVisible()) << "the fixture needs a long list";
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    // The lesson lists are QListView, which is not a QScrollArea, so they are not found here. Each
    // row must lie inside the area found, because mapTo works only towards an ancestor.
    for (QScrollArea* a : p->findChildren<QScrollArea*>()) {
        EXPECT_FALSE(a->horizontalScrollBar()->isVisible()) << "the folder list";
        // Maps the right edge of the row into the viewport. This catches a row that is too wide
        // even when the scroll bar is switched off and would not show it.
        for (HistoryFolderRow* r : p->folderRows())
            EXPECT_LE(r->mapTo(a->viewport(), QPoint(r->width(), 0)).x(), a->viewport()->width()) << r->title().toStdString();
    }
    for (int r = 0; r < list->model()->rowCount(); ++r)
        EXPECT_LE(list->visualRect(list->model()->index(r, 0)).width(), list->viewport()->width()) << "row " << r;
}

TEST_F(HistoryPanelTest, TheSearchRowKeepsItsHeightWhenItsClearButtonAppears) {
    lessonWith("2025-03-04 0910 A", {sentence(1, "Eigenvalues of a matrix")});
    LibraryStore store(root());
    auto p = panel(store);
    QWidget* box = p->findChild<QWidget*>("history-search-box");
    ASSERT_TRUE(box);
    const QRect before = box->geometry();
    // Measured in the panel's coordinates, so a shift of any container between the panel and the
    // results would show as well.
    const int listTop = p->results()->mapTo(p.get(), QPoint(0, 0)).y();
    QTest::keyClicks(p->searchField(), "eigen");
    QTest::qWait(50);
    // The comparison means something only while the button is really there, so the test stops if
    // typing did not bring it up.
    ASSERT_TRUE(p->findChild<QWidget*>("history-search-clear")->isVisible());
    EXPECT_EQ(box->geometry(), before) << "the row grew or moved";
    EXPECT_EQ(p->results()->mapTo(p.get(), QPoint(0, 0)).y(), listTop) << "the columns moved";
    QTest::mouseClick(p->findChild<QAbstractButton*>("history-search-clear"), Qt::LeftButton);
    QTest::qWait(50);
    // Clearing the field is the opposite change: the row must not shrink or move when the text is
    // gone either.
    EXPECT_EQ(box->geometry(), before);
}
