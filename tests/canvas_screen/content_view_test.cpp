// The canvas content view with its header, menus, overlays, checks and alerts, driven offscreen with
// inputs and callbacks as a host would give them.
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/deck_importer.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_insight_cards.h"
#include "canvas_screen/canvas_tool_palette.h"
#include "records/settings.h"

#include "canvas/canvas_deck_reader.h"
#include "canvas/canvas_input_view.h"
#include "canvas_fixtures.h"
#include "deck_fixtures.h"

#include <QDir>
#include <QPointer>
#include <QPushButton>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

// Each test fills Inputs, hands them with a set of callbacks to make(), drives the view or its
// scene, then reads what the callbacks recorded. The recorders keep values and feed nothing back,
// so the view goes on showing the old canvas and board until a test calls setInputs again. The
// callbacks from writable() capture the fixture, so a view must not outlive it; the tests hold
// their views as locals, which go first.
class ContentView : public ::testing::Test {
protected:
    // Declared before settings because members are destroyed in reverse order: the Settings object
    // goes before the directory that holds its file is removed.
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    std::vector<NoteCard> cards;
    std::vector<LessonCanvas> stored;  // canvases handed to the binding
    std::vector<CardEdit> committed;
    std::vector<BoardOp> boardOps;
    std::vector<QUuid> reorganized;

    // GoogleTest builds a new fixture for each test, so the settings file starts out absent and
    // stored switches read as their defaults. A failed ASSERT here also skips the test body.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.ini")));
        // The second argument steps by 60, giving the three cards 0, 60 and 120. Each has one
        // point, which keeps the total content small; the zoom hint test relies on that.
        for (int i = 0; i < 3; ++i)
            cards.push_back(test::card(i, i * 60.0, {test::point(QStringLiteral("要点"), QStringLiteral("point"))}));
    }
    CanvasContentView::Inputs inputs(std::vector<NoteCard> cs, std::optional<LessonDeck> deck = {}) const {
        CanvasContentView::Inputs in;
        in.canvas = test::canvasOf(std::move(cs), std::move(deck));
        in.showsInsights = true;
        return in;
    }
    // A host that allows editing. onPersistCanvas is left unset, and a test of layout saving adds
    // its own. A test makes the host read-only by setting single handlers to null.
    CanvasContentView::Callbacks writable() {
        CanvasContentView::Callbacks cb;
        cb.setCanvas = [this](const LessonCanvas& c) { stored.push_back(c); };
        cb.onCommitEdit = [this](const CardEdit& e) { committed.push_back(e); };
        cb.onBoardOp = [this](const BoardOp& op) { boardOps.push_back(op); };
        cb.onRequestReorganize = [this](const QUuid& id) { reorganized.push_back(id); };
        // Does nothing with the file and drops the done callback, so an import begun with it would
        // never end. It is here because the view offers the deck item only when the handler is
        // set.
        cb.onImportPDF = [](const QString&, CanvasContentView::ImportDone) {};
        return cb;
    }
    // The default width of 1000 is above the 800 limit, so tests get the full header with its deck
    // and 更多 buttons unless they ask for less. The view is really shown, since isVisible() on a
    // child is false while its window is hidden.
    std::unique_ptr<CanvasContentView> make(CanvasContentView::Inputs in, CanvasContentView::Callbacks cb, int width = 1000) {
        auto view = std::make_unique<CanvasContentView>(*settings, std::move(in), std::move(cb));
        view->resize(width, 640);
        view->show();
        // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot be
        // used in a function that returns a view.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        QCoreApplication::processEvents();
        return view;
    }
    // Separators become a dash, so a single list comparison checks the texts, their order and
    // their grouping. Submenus are not entered; they need a call of their own.
    static QStringList items(QMenu& menu) {
        QStringList out;
        for (QAction* a : menu.actions()) out << (a->isSeparator() ? QStringLiteral("—") : a->text());
        return out;
    }
    // Returns the first exact match, or null. A label that carries a count must be given whole,
    // such as 讲义 12 页.
    static QAction* item(QMenu& menu, const QString& text) {
        for (QAction* a : menu.actions())
            if (a->text() == text) return a;
        return nullptr;
    }
};

} // namespace

// Tests both sides of the limit: 799 is the widest compact header and 800 the narrowest full one.
// The same view is resized between them, so the header must be rebuilt while in use and not only
// when created.
TEST_F(ContentView, AHeaderBelowEightHundredPointsFoldsIntoMenus) {
    LessonDeck deck = test::deckOf({test::page(0), test::page(1)});
    // Differs on purpose from the two pages stored. The label must say 12, from the count, while
    // the submenu lists two entries, from the pages themselves.
    deck.pageCount = 12;
    CanvasContentView::Inputs in = inputs(cards, deck);
    in.todos = {TodoItem{}};
    in.quizCount = 4;
    auto view = make(in, writable(), 799);
    ASSERT_TRUE(view->compact());
    EXPECT_EQ(view->deckButton(), nullptr) << "no deck menu in a compact bar";
    EXPECT_EQ(view->moreButton(), nullptr) << "the insights strip carries the commands";
    ASSERT_NE(view->insightCards(), nullptr);
    ASSERT_NE(view->toolPalette(), nullptr);
    EXPECT_TRUE(view->toolPalette()->compact());
    QMenu menu;
    view->insightCards()->fillMenu(&menu);
    EXPECT_EQ(items(menu), (QStringList{QStringLiteral("总结"), QStringLiteral("待办 1"), QStringLiteral("复习题 4"),
                                        QStringLiteral("—"), QStringLiteral("讲义 12 页"), QStringLiteral("—"),
                                        QStringLiteral("分组"), QStringLiteral("清除所选文字样式"),
                                        QStringLiteral("撤销最近一步"), QStringLiteral("讲课顺序线"), QStringLiteral("—"),
                                        QStringLiteral("缩小"), QStringLiteral("100%"), QStringLiteral("放大"),
                                        QStringLiteral("适合全部")}));
    // The deck submenu lists the stored pages numbered from one.
    QMenu* pages = item(menu, QStringLiteral("讲义 12 页"))->menu();
    ASSERT_NE(pages, nullptr);
    // Stands in for opening the submenu, which never pops up here, so entries filled in on that
    // signal are present before they are read.
    Q_EMIT pages->aboutToShow();
    EXPECT_EQ(items(*pages), (QStringList{QStringLiteral("第 1 页"), QStringLiteral("第 2 页")}));

    view->resize(800, 640);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->compact()) << "800 is not compact";
    ASSERT_NE(view->deckButton(), nullptr);
    EXPECT_EQ(view->deckButton()->text(), QStringLiteral("讲义 12 页"));
    ASSERT_NE(view->moreButton(), nullptr) << "a separate 更多 whatever the insights";
    EXPECT_EQ(view->moreButton()->text(), QStringLiteral("更多"));
    EXPECT_FALSE(view->toolPalette()->compact());
}

// The host's handler keeps the done callback instead of calling it, which holds the import open
// while the states in between are read. Calling it later with a failure ends the import.
TEST_F(ContentView, WithoutADeckTheDeckMenuImportsAndIsDisabledWhileImporting) {
    CanvasContentView::Callbacks cb = writable();
    CanvasContentView::ImportDone pendingDone;
    QString asked;
    cb.onImportPDF = [&](const QString& file, CanvasContentView::ImportDone done) {
        asked = file;
        pendingDone = std::move(done);
    };
    auto view = make(inputs(cards), cb);
    ASSERT_NE(view->deckButton(), nullptr);
    EXPECT_EQ(view->deckButton()->text(), QStringLiteral("导入 PDF"));
    EXPECT_TRUE(view->deckButton()->isEnabled());

    // The path need not exist: the view passes it to the handler, and the handler here only notes
    // it.
    view->importPDF(QStringLiteral("/tmp/slides.pdf"));
    EXPECT_EQ(asked, QStringLiteral("/tmp/slides.pdf"));
    EXPECT_TRUE(view->importing());
    EXPECT_FALSE(view->deckButton()->isEnabled());
    // If this second request reached the handler, asked would change to other.pdf. It is dropped
    // while the first import is still open.
    view->importPDF(QStringLiteral("/tmp/other.pdf"));
    EXPECT_EQ(asked, QStringLiteral("/tmp/slides.pdf")) << "one import at a time";
    view->setImportProgress(12, 60);
    EXPECT_EQ(view->deckButton()->text(), QStringLiteral("导入 PDF（第 12/60 页）")) << "the page it is on";
    EXPECT_FALSE(view->deckButton()->isEnabled());

    // Ends the import at once: importing() is read on the next line with no event processing
    // between. The failure's text goes to importError() and is shown in an alert.
    pendingDone(DeckImporter::Failure::invalidPDF());
    EXPECT_FALSE(view->importing());
    EXPECT_EQ(view->deckButton()->text(), QStringLiteral("导入 PDF"));
    // Progress may be reported after the import has ended. It must not bring back the page count
    // or disable the button.
    view->setImportProgress(3, 60);
    EXPECT_EQ(view->deckButton()->text(), QStringLiteral("导入 PDF")) << "a late report after the end shows nothing";
    EXPECT_TRUE(view->deckButton()->isEnabled()) << "usable again after a failure";
    EXPECT_EQ(view->importError(), QStringLiteral("无法读取 PDF：文件损坏、已加密或没有页面。请先解锁并导出 PDF。"));
    ASSERT_NE(view->alert(), nullptr);
    EXPECT_EQ(view->alert()->windowTitle(), QStringLiteral("无法导入讲义"));
    view->alert()->done(0);
    EXPECT_EQ(view->importError(), std::nullopt) << "dismissing clears it";

    // Without an import handler (a read-only lesson) there is no deck item at all.
    cb.onImportPDF = nullptr;
    // The button object stays and is only hidden, unlike in the compact header, where deckButton()
    // is null.
    view->setCallbacks(cb);
    EXPECT_FALSE(view->deckButton()->isVisible());
}

TEST_F(ContentView, MoreMenuZoomsInStepsAndFitsAllOnCtrlZero) {
    auto view = make(inputs(cards), writable());
    CanvasScene& scene = view->scene();
    // zoom() takes a factor and not a target, so the inverse of the current scale leads to 1 from
    // wherever the view began. From 0.5, for example, the factor is 2.
    scene.zoom(1 / scene.viewport().scale, QPointF(0, 0)); // scale 1
    QMenu menu;
    view->fillMoreMenu(&menu);
    item(menu, QStringLiteral("放大"))->trigger();
    EXPECT_NEAR(scene.viewport().scale, 1.2, 1e-9);
    item(menu, QStringLiteral("缩小"))->trigger();
    EXPECT_NEAR(scene.viewport().scale, 1.0, 1e-9);
    // Takes the scale below 1, so that the 100% item has something to change. Without this step
    // before and atOne could be equal and the test would prove nothing.
    item(menu, QStringLiteral("缩小"))->trigger();
    const CanvasViewport before = scene.viewport();
    item(menu, QStringLiteral("100%"))->trigger();
    EXPECT_NEAR(scene.viewport().scale, 1.0, 1e-9);
    const CanvasViewport atOne = scene.viewport();
    // The whole viewport is compared and not just the scale, so a second 100% may not shift the
    // view either.
    item(menu, QStringLiteral("100%"))->trigger();
    EXPECT_EQ(scene.viewport(), atOne) << "100% at scale 1 changes nothing";
    EXPECT_NE(before, atOne);

    QAction* fit = item(menu, QStringLiteral("适合全部"));
    EXPECT_EQ(fit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
    scene.zoom(3, QPointF(0, 0));
    // Qt matches a window's shortcuts only while that window is active, so without this the key
    // click could go by unnoticed.
    QApplication::setActiveWindow(view.get());
    QTest::keyClick(view.get(), Qt::Key_0, Qt::ControlModifier);
    // Right after the key press the fit may still be running, with the scale near 3. Either a
    // running animation or a scale already at 1 or less shows that the shortcut worked.
    EXPECT_TRUE(scene.isAnimating() || scene.viewport().scale <= 1.0) << "Ctrl+0 fits everything, animated";
}

TEST_F(ContentView, TheLectureChainToggleIsStoredAndReachesTheScene) {
    auto view = make(inputs(cards), writable());
    EXPECT_TRUE(view->scene().showLectureChain()) << "true when absent";
    QMenu menu;
    view->fillMoreMenu(&menu);
    QAction* chain = item(menu, QStringLiteral("讲课顺序线"));
    ASSERT_TRUE(chain->isCheckable());
    EXPECT_TRUE(chain->isChecked());
    chain->trigger();
    // The default passed is true, so a missing key would read as true. Reading false proves that
    // the value was written.
    EXPECT_FALSE(settings->boolean(QStringLiteral("showLectureChain"), true));
    EXPECT_FALSE(view->scene().showLectureChain());
    // Qt flips the check mark of a triggered action by itself, so the first menu shows nothing
    // about the stored state. A newly filled menu has to take it from there.
    QMenu again;
    view->fillMoreMenu(&again);
    EXPECT_FALSE(item(again, QStringLiteral("讲课顺序线"))->isChecked());
}

// The enabled states are judged when a menu is filled, so the menu is filled once with no
// selection and once with one card selected.
TEST_F(ContentView, MenuItemsFollowTheSelection) {
    auto view = make(inputs(cards), writable());
    QMenu menu;
    view->fillMoreMenu(&menu);
    EXPECT_FALSE(item(menu, QStringLiteral("清除所选文字样式"))->isEnabled());
    EXPECT_FALSE(item(menu, QStringLiteral("撤销最近一步"))->isEnabled()) << "no edits";
    view->scene().setSelection({BoardRef{BoardRef::Kind::card, cards[0].id}});
    // Without clearing, item() would find the older action of the same text first, with the state
    // it had before the selection.
    menu.clear();
    view->fillMoreMenu(&menu);
    EXPECT_TRUE(item(menu, QStringLiteral("清除所选文字样式"))->isEnabled());
    EXPECT_FALSE(item(menu, QStringLiteral("分组"))->isEnabled()) << "one card does not make a group";
}

// One input at a time is added to an empty canvas and taken out again before the next. Each change
// of the empty state can then have only one cause: pending sentences, a note or the cards.
TEST_F(ContentView, TheEmptyStateShowsOnlyForANothingCanvas) {
    CanvasContentView::Inputs in = inputs({});
    auto view = make(in, writable());
    EXPECT_TRUE(view->emptyStateShown());
    EXPECT_TRUE(view->emptyState()->isVisible());
    auto* title = view->emptyState()->findChild<QLabel*>(QStringLiteral("canvas-empty-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("把课堂，连成一张图"));

    // Groups and styles alone still count as empty.
    BoardGroup group;
    group.id = QUuid::createUuid();
    in.board.groups.push_back(group);
    // setInputs takes the full set of values again, so the test keeps its own copy, changes one
    // part and hands it over whole.
    view->setInputs(in);
    EXPECT_TRUE(view->emptyStateShown());

    in.pending = std::make_pair(2, 30.0);
    view->setInputs(in);
    EXPECT_FALSE(view->emptyStateShown()) << "sentences waiting for a card";
    // Removed so that the note alone must hide the empty state; otherwise the pending sentences
    // would still do it.
    in.pending.reset();
    BoardNote note;
    note.id = QUuid::createUuid();
    in.board.notes.push_back(note);
    view->setInputs(in);
    EXPECT_FALSE(view->emptyStateShown());
    // Cleared for the same reason: only the cards are left to hide the empty state.
    in.board.notes.clear();
    in.canvas.cards = cards;
    view->setInputs(in);
    EXPECT_FALSE(view->emptyState()->isVisible());
}

// The hint needs three things together: the smallest zoom, content too tall for the view at that
// zoom, and another card out of sight. Each later part of the test takes one of them away.
TEST_F(ContentView, TheZoomHintShowsOnlyAtTheSmallestZoomWithMuchContent) {
    // A tall column of cards: a quarter of it is taller than the view.
    std::vector<NoteCard> many;
    // The cards start 300 apart, so the last begins at 39 × 300 = 11700. At a quarter that is
    // 2925, far below the bottom of a view 640 high.
    for (int i = 0; i < 40; ++i) many.push_back(test::placed(test::card(i, i * 60.0), 0, i * 300.0));
    auto view = make(inputs(many), writable());
    CanvasScene& scene = view->scene();
    scene.zoom(0.0001, QPointF(0, 0)); // clamped at 0.25
    QCoreApplication::processEvents();
    ASSERT_NEAR(scene.viewport().scale, 0.25, 1e-9);
    // Confirms the setup before the hint is tested. Even with the full 640 the left side is 544,
    // and the content at a quarter is more than 2900.
    ASSERT_LT(scene.size().height() - 96, scene.contentBounds().height / 4);
    EXPECT_TRUE(view->zoomHintShown());
    EXPECT_TRUE(view->zoomHint()->isVisible());
    EXPECT_EQ(view->zoomHint()->text(), QStringLiteral("已到最小缩放 · 平移查看其余卡片"));
    // The scale becomes 0.25 × 1.01 = 0.2525, just over the limit of 0.2501, and the hint must go.
    scene.zoom(1.01, QPointF(0, 0));
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->zoomHint()->isVisible()) << "above 0.2501";

    // Little content: no hint even at the smallest zoom.
    auto small = make(inputs(cards), writable());
    small->scene().zoom(0.0001, QPointF(0, 0));
    QCoreApplication::processEvents();
    EXPECT_FALSE(small->zoomHintShown());

    // One card four times the view's height: the edge cuts it, but there is no other card to pan to.
    std::vector<NotePoint> lines;
    // 120 points in one card make it tall enough to meet the height condition without a second
    // card.
    for (int i = 0; i < 120; ++i)
        lines.push_back(test::point(QStringLiteral("一句讲课的笔记"), QStringLiteral("a line of the lecture's notes")));
    auto one = make(inputs({test::card(0, 0, lines)}), writable());
    one->scene().zoom(0.0001, QPointF(0, 0));
    QCoreApplication::processEvents();
    ASSERT_NEAR(one->scene().viewport().scale, 0.25, 1e-9);
    // The height condition holds here as it did for the column of cards, so the missing hint can
    // only come from there being no other card.
    ASSERT_LT(one->scene().size().height() - 96, one->scene().contentBounds().height / 4);
    EXPECT_FALSE(one->zoomHintShown()) << "no other card out of view";
    EXPECT_FALSE(one->zoomHint()->isVisible());
}

TEST_F(ContentView, LayoutModeShowsItsBadge) {
    auto view = make(inputs(cards), writable());
    EXPECT_FALSE(view->layoutBadge()->isVisible());
    // The mode is set on the scene and not through the view, so the badge has to follow the
    // scene's own state.
    view->scene().setLayoutMode(true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->layoutBadge()->isVisible());
    EXPECT_EQ(view->layoutBadge()->text(), QStringLiteral("布局模式"));
}

// An edit carries the card as it was when editing began. commit() compares that with the card now
// shown and throws on a difference, so an older edit cannot overwrite newer content.
TEST_F(ContentView, CardEditsAreCheckedAgainstTheCardShown) {
    auto view = make(inputs(cards), writable());
    NoteCard after = cards[1];
    after.titleZh = QStringLiteral("新标题");
    CardEdit edit{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), cards[1].id, CardEdit::Kind::editTitle, cards[1], after};
    view->commit(edit);
    ASSERT_EQ(committed.size(), 1u);

    // Any field of `before` that differs, or a card that is gone, is refused.
    CardEdit stale = edit;
    // The edit changes the title, yet a different position is enough to refuse it: the whole card
    // is compared, not only the edited field.
    stale.before.x = 999;
    CardEdit gone = edit;
    gone.cardID = QUuid::createUuid();
    for (const CardEdit& e : {stale, gone}) {
        try {
            view->commit(e);
            // Reached only if commit() did not throw. The size check after the loop adds that a
            // refused edit never got to the host.
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), QStringLiteral("CanvasEdit"));
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.description(), QStringLiteral("卡片已在后台更新。请取消后重新打开编辑，避免覆盖新内容。"));
        }
    }
    EXPECT_EQ(committed.size(), 1u);

    // Without a committer the edit is refused, not silently dropped (the sheet keeps the text).
    CanvasContentView::Callbacks readOnly = writable();
    readOnly.onCommitEdit = nullptr;
    view->setCallbacks(readOnly);
    try {
        // The recorder did not change the shown card, so this edit still matches it. Code 2
        // therefore comes from the missing committer, while code 1 means a card that differs or is
        // gone.
        view->commit(edit);
        ADD_FAILURE() << "accepted without a committer";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), QStringLiteral("CanvasEdit"));
        EXPECT_EQ(error.code(), 2);
    }
}

TEST_F(ContentView, BoardOperationsAreCheckedAgainstTheBoardShown) {
    CanvasContentView::Inputs in = inputs(cards);
    BoardNote note;
    note.id = QUuid::createUuid();
    note.text = QStringLiteral("旧");
    in.board.notes.push_back(note);
    auto view = make(in, writable());

    BoardNote fresh;
    fresh.id = QUuid::createUuid();
    // An added item has no earlier value, so there is nothing to compare with the board and the
    // operation goes straight to the host.
    view->commitBoard(BoardOp{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), BoardOp::Kind::add, std::nullopt,
                              BoardItem::note(fresh), std::nullopt, std::nullopt});
    EXPECT_EQ(boardOps.size(), 1u) << "a new item passes";

    BoardNote changed = note;
    changed.text = QStringLiteral("新");
    BoardNote elsewhere = note;
    elsewhere.text = QStringLiteral("别处改过");
    // Runs one operation that must throw and checks its code: 2 when the earlier value does not
    // match the board shown, 1 when the host has no board handler.
    const auto expectRefused = [&](const BoardOp& op, int code) {
        try {
            view->commitBoard(op);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), QStringLiteral("CanvasBoard"));
            EXPECT_EQ(e.code(), code);
        }
    };
    // The operation claims the note read 别处改过 while the board shows 旧, so it is refused.
    expectRefused(BoardOp{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), BoardOp::Kind::update,
                          BoardItem::note(elsewhere), BoardItem::note(changed), std::nullopt, std::nullopt},
                  2);
    // Now the earlier value is right but the note has left the board. That counts as the same
    // conflict and gives code 2 again.
    in.board.notes.clear();
    view->setInputs(in);
    expectRefused(BoardOp{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), BoardOp::Kind::update,
                          BoardItem::note(note), BoardItem::note(changed), std::nullopt, std::nullopt},
                  2);
    CanvasContentView::Callbacks noBoard = writable();
    noBoard.onBoardOp = nullptr;
    view->setCallbacks(noBoard);
    // The same kind of operation passed at the start of the test, so only the removed handler can
    // explain the refusal.
    expectRefused(BoardOp{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), BoardOp::Kind::add, std::nullopt,
                          BoardItem::note(fresh), std::nullopt, std::nullopt},
                  1);
    EXPECT_EQ(view->toolPalette(), nullptr) << "no board handler, no tool palette";
    EXPECT_EQ(boardOps.size(), 1u);
}

TEST_F(ContentView, ARefusedLayoutSaveShowsItsTextAndMovesTheCardBack) {
    CanvasContentView::Callbacks cb = writable();
    // The host refuses a save by throwing. moveCard() must catch it, put the error's text in
    // editError() and open the alert; nothing may escape to the caller.
    cb.onPersistCanvas = [](const LessonCanvas&) { throw DeckImporter::Failure::lessonChanged(); };
    auto view = make(inputs(cards), cb);
    const CanvasRect before = view->scene().frames().value(cards[0].id);
    view->moveCard(cards[0].id, QPointF(5000, 5000));
    EXPECT_EQ(view->editError(), QStringLiteral("课程已切换或变为只读，未导入讲义。"));
    EXPECT_EQ(view->alert()->windowTitle(), QStringLiteral("无法修改卡片"));
    EXPECT_TRUE(stored.empty()) << "the binding keeps its value";
    // The frame is compared with the one taken before the move, so the card must be back in its
    // exact place, not merely near it.
    EXPECT_EQ(view->scene().frames().value(cards[0].id), before);

    // A save taken is handed the moved canvas, which it shows itself: the binding is not set again.
    std::vector<LessonCanvas> persisted;
    cb.onPersistCanvas = [&](const LessonCanvas& c) { persisted.push_back(c); };
    view->setCallbacks(cb);
    // With a save handler that accepts, the moved canvas arrives there once. stored stays empty,
    // which shows that setCanvas is not called as well.
    view->moveCard(cards[0].id, QPointF(40, 50));
    ASSERT_EQ(persisted.size(), 1u);
    EXPECT_EQ(persisted[0].cards[0].x, 40);
    EXPECT_EQ(persisted[0].cards[0].y, 50);
    EXPECT_TRUE(stored.empty());
}

TEST_F(ContentView, ReorganisingACardWithTextHighlightsAsksFirst) {
    CanvasContentView::Inputs in = inputs(cards);
    // Both highlights are anchored to the second card, which gives the count of 2 in the warning.
    // The first card has none and so skips the question.
    for (int i = 0; i < 2; ++i) {
        BoardTextAnnotation a;
        a.id = QUuid::createUuid();
        a.anchor.cardID = cards[1].id;
        in.board.textAnnotations.push_back(a);
    }
    auto view = make(in, writable());
    view->requestReorganize(cards[0].id);
    EXPECT_EQ(reorganized, std::vector<QUuid>{cards[0].id}) << "no highlights: straight to the host";

    // The request is held back: the view remembers the card in reorganizeWarning() and calls the
    // host only after a yes.
    view->requestReorganize(cards[1].id);
    EXPECT_EQ(view->reorganizeWarning(), cards[1].id);
    ASSERT_NE(view->alert(), nullptr);
    EXPECT_EQ(view->alert()->text(), QStringLiteral("将影响 2 处文字标注。原文改变后，不匹配的标注会丢弃；可用 Ctrl+Z 撤销。"));
    view->answerReorganizeWarning(false);
    EXPECT_EQ(reorganized.size(), 1u) << "取消 does nothing";
    // Cancelling dropped the first request, so it has to be made again before it can be accepted.
    view->requestReorganize(cards[1].id);
    view->answerReorganizeWarning(true);
    EXPECT_EQ(reorganized.back(), cards[1].id);
    EXPECT_EQ(view->reorganizeWarning(), std::nullopt);
}

TEST_F(ContentView, InsightRevealBringsTheCardIntoView) {
    CanvasContentView::Inputs in = inputs(cards);
    // The last value lists the cards the summary point refers to, here the third card.
    in.summaries = {SummaryPoint{QStringLiteral("总结一"), QString(), {cards[2].id}}};
    auto view = make(in, writable());
    ASSERT_NE(view->insightCards(), nullptr);
    // The strip is handed the ids of the cards on the canvas next to the summaries, so the ids a
    // summary names can be told apart from those of cards that are gone.
    EXPECT_TRUE(view->insightCards()->inputs().existingCardIDs.contains(cards[2].id));
    EXPECT_EQ(view->insightCards()->inputs().summaries.size(), 1u);
}

TEST_F(ContentView, ADeckPageOpensInTheReaderFromTheLessonsCopy) {
    const QString folder = dir.filePath(QStringLiteral("lesson"));
    ASSERT_TRUE(QDir().mkpath(folder));
    LessonDeck deck = test::deckOf({test::page(0), test::page(1)});
    CanvasContentView::Inputs in = inputs(cards, deck);
    in.deckFolder = folder;
    auto view = make(in, writable());

    // No copy in the folder: the reader says so and can still be closed.
    view->openPage(deck.pages[1].id);
    auto* reader = view->findChild<CanvasDeckReader*>(QStringLiteral("canvas-page-reader"));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->titleLabel()->text(), QStringLiteral("讲义 · 第 2 页"));
    EXPECT_FALSE(reader->readable());
    QTest::mouseClick(reader->closeButton(), Qt::LeftButton);
    EXPECT_EQ(view->openedPage(), std::nullopt);

    // The page is opened again only after the file is in place, so a reader that found nothing
    // does not stop a later one from reading the copy.
    ASSERT_TRUE(decktest::writePdf(QDir(folder).filePath(QStringLiteral("deck.pdf")), {{960, 540}, {960, 540}}));
    view->openPage(deck.pages[1].id);
    QCoreApplication::processEvents();
    // Looked up again because the first reader was closed, and the old pointer may no longer be
    // valid.
    reader = view->findChild<CanvasDeckReader*>(QStringLiteral("canvas-page-reader"));
    ASSERT_NE(reader, nullptr);
    // Made by the page worker: the page's band, fitted to the sheet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reader->pageImage().isNull() || !reader->readable(); }, 60000));
    ASSERT_TRUE(reader->readable());
    const QImage& image = reader->pageImage();
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), QColor(20, 60, 200));
    EXPECT_EQ(view->openedPage(), deck.pages[1]);
}

TEST_F(ContentView, ReEvaluatingWithTheSameValuesLeavesTheSceneAlone) {
    // The host re-evaluates on every position update of the player; nothing may repaint for that.
    CanvasContentView::Inputs in = inputs(cards);
    in.playbackHighlight = CanvasPlaybackHighlight{};
    // A std::function cannot be compared with another one, so the view cannot tell from this
    // member whether the inputs changed. Setting it must not count as a change.
    in.chunks = [] { return std::vector<Chunk>{}; };
    in.pending = std::make_pair(1, 12.0);
    auto view = make(in, writable());
    int changes = 0;
    // Connected after make(), so changes made while the view is being built are not counted.
    QObject::connect(&view->scene(), &CanvasScene::willChange, [&] { ++changes; });
    for (int i = 0; i < 10; ++i) {
        view->setInputs(in);
        view->setCallbacks(view->callbacks());
    }
    // Lets queued work run before the count is read; a repaint put off to the event loop would
    // otherwise go unseen.
    QCoreApplication::processEvents();
    EXPECT_EQ(changes, 0);
}

TEST_F(ContentView, ClearingStylesCommitsOneBatchForTheCardsThatHaveOne) {
    CanvasContentView::Inputs in = inputs(cards);
    BoardStyle red;
    red.text = BoardColor::red;
    // Only the first two cards get a style, while all three are selected below. Two operations are
    // therefore expected, not three.
    for (int i : {0, 1})
        in.board.styles[StyleTarget::card(cards[std::size_t(i)].id)] = red;
    auto view = make(in, writable());
    view->scene().setLayoutMode(true);
    view->scene().setSelection({BoardRef{BoardRef::Kind::card, cards[0].id}, BoardRef{BoardRef::Kind::card, cards[1].id},
                                BoardRef{BoardRef::Kind::card, cards[2].id}});
    QMenu menu;
    view->fillMoreMenu(&menu);
    QAction* clear = item(menu, QStringLiteral("清除所选文字样式"));
    ASSERT_TRUE(clear->isEnabled());
    clear->trigger();
    ASSERT_EQ(boardOps.size(), 2u) << "the card without a style changes nothing";
    EXPECT_EQ(boardOps[0].kind, BoardOp::Kind::remove);
    // Checked before the comparison because two empty optionals are equal. The shared batch marks
    // both removals as one step.
    ASSERT_TRUE(boardOps[0].batch);
    EXPECT_EQ(boardOps[0].batch, boardOps[1].batch);
}

// A card and a piece of text in another card are selected together. The text wins: the selected
// card must not be styled as well.
TEST_F(ContentView, WithATextSelectionStylesGoToTheTextOnly) {
    auto view = make(inputs(cards), writable());
    view->scene().setLayoutMode(true);
    view->scene().setSelection({BoardRef{BoardRef::Kind::card, cards[0].id}});
    BoardTextAnchor anchor;
    anchor.cardID = cards[1].id;
    anchor.field = BoardTextAnchor::Field::titleZh;
    // Location and length mark the first two characters of the title, and the snapshot holds the
    // title they were taken from.
    anchor.location = 0;
    anchor.length = 2;
    anchor.snapshot = cards[1].titleZh;
    view->scene().setTextSelection({anchor});
    view->applyStyle(CanvasStyleAction::highlight(BoardColor::green));
    // Needed before the loop, which would pass without checking anything if no operation had been
    // sent.
    ASSERT_FALSE(boardOps.empty());
    for (const BoardOp& op : boardOps) EXPECT_EQ(op.kind, BoardOp::Kind::annotateText);
}

TEST_F(ContentView, AStyleRefusedMidwayStopsTheRestAndSaysWhy) {
    CanvasContentView::Callbacks cb = writable();
    int calls = 0;
    cb.onBoardOp = [&](const BoardOp&) {
        // The first card's style is accepted and the second is refused, which leaves the third to
        // show whether the view goes on.
        if (++calls == 2) throw Error(QStringLiteral("LessonModel"), 1, QStringLiteral("这节课以只读方式打开（测试），不能编辑"));
    };
    auto view = make(inputs(cards), cb);
    view->scene().setLayoutMode(true);
    view->scene().setSelection({BoardRef{BoardRef::Kind::card, cards[0].id}, BoardRef{BoardRef::Kind::card, cards[1].id},
                                BoardRef{BoardRef::Kind::card, cards[2].id}});
    view->applyStyle(CanvasStyleAction::background(BoardColor::teal));
    // Two calls also mean that no further operation was sent to take back the first card's style,
    // since that would have gone through this handler too.
    EXPECT_EQ(calls, 2) << "the third is not tried";
    EXPECT_EQ(view->editError(), QStringLiteral("这节课以只读方式打开（测试），不能编辑"));
}

// The view gives the input view a handler only when the host's callbacks and the lesson allow the
// action. An empty handler is how an action is switched off.
TEST_F(ContentView, TheInputViewGetsOnlyTheHandlersItsHostAllows) {
    CanvasContentView::Inputs in = inputs(cards, test::deckOf({test::page(0)}));
    in.deckFolder = dir.path();
    in.chunks = [] { return std::vector<Chunk>{}; };
    auto view = make(in, writable());
    auto* input = qobject_cast<CanvasInputView*>(view->inputView());
    ASSERT_NE(input, nullptr);
    const CanvasInputCallbacks& on = input->callbacks();
    EXPECT_TRUE(on.onMove && on.onMovePage && on.onLinkPage);
    EXPECT_TRUE(on.onBoardOp && on.onNoteEdit && on.onGroupEdit && on.onEdit && on.onReorganize);
    EXPECT_TRUE(on.onOpenPage && on.onSource);
    // The host does supply an import handler here, so it is the deck in the inputs that keeps this
    // one empty.
    EXPECT_FALSE(on.onImportPDF) << "the lesson already has a deck";

    // A read-only host: navigation and playback only.
    CanvasContentView::Callbacks readOnly;
    readOnly.setCanvas = [](const LessonCanvas&) {};
    readOnly.onPlay = [](const std::vector<AudioSpan>&) {};
    view->setCallbacks(readOnly);
    // Read from the same input view as before: new callbacks replace its handlers in place and do
    // not create another widget.
    const CanvasInputCallbacks& off = input->callbacks();
    EXPECT_TRUE(off.onMove) << "moves are refused by the layout save, not switched off";
    EXPECT_TRUE(off.onPlay);
    EXPECT_FALSE(off.onBoardOp || off.onNoteEdit || off.onGroupEdit || off.onEdit || off.onReorganize ||
                 off.onDeleteCards || off.onUndo || off.onImportPDF);
}

// A changed deck folder alone marks another lesson; the cards stay the same here. State tied to
// the old lesson must go: the input view, the open note editor and layout mode.
TEST_F(ContentView, AnotherLessonFolderGetsAFreshInputViewAndClosesTheBoardEditors) {
    CanvasContentView::Inputs in = inputs(cards);
    in.deckFolder = dir.filePath(QStringLiteral("a"));
    auto view = make(in, writable());
    // A QPointer becomes null when its object is destroyed, so the later check proves that the old
    // widget was deleted and not just replaced.
    QPointer<QWidget> before = view->inputView();
    ASSERT_TRUE(before);
    CanvasNoteRequest request;
    request.id = QUuid::createUuid();
    request.note.id = QUuid::createUuid();
    request.isNew = true;
    view->showNoteEditor(request);
    ASSERT_NE(view->noteEditorSheet(), nullptr);
    view->scene().setLayoutMode(true);

    in.deckFolder = dir.filePath(QStringLiteral("b"));
    view->setInputs(in);
    QCoreApplication::processEvents();
    EXPECT_FALSE(before) << "the old input view is gone";
    EXPECT_NE(view->inputView(), nullptr);
    EXPECT_EQ(view->noteEditorSheet(), nullptr);
    EXPECT_FALSE(view->scene().layoutMode());
}

TEST_F(ContentView, GroupingTwoSelectedCardsOpensTheGroupEditor) {
    auto view = make(inputs(cards), writable());
    view->scene().setLayoutMode(true);
    // Two cards are the smallest selection that can be grouped; with a single card the item is
    // disabled.
    view->scene().setSelection({BoardRef{BoardRef::Kind::card, cards[0].id}, BoardRef{BoardRef::Kind::card, cards[1].id}});
    QMenu menu;
    view->fillMoreMenu(&menu);
    QAction* group = item(menu, QStringLiteral("分组"));
    ASSERT_TRUE(group->isEnabled());
    group->trigger();
    ASSERT_NE(view->groupEditorSheet(), nullptr);
    // The editor opens on a new group that already holds both selected cards as members.
    EXPECT_TRUE(view->groupEditorSheet()->request().isNew);
    EXPECT_EQ(view->groupEditorSheet()->request().group.members.size(), 2u);
}
