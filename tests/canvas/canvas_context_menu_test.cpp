// The menu of a secondary click on a card, checked as rows (titles, enabled states, what each row
// carries) and through the actions its rows run; the QMenu made from the rows.
#include "canvas/canvas_context_menu.h"
#include "canvas/canvas_style_menus.h"

#include "scene_fixture.h"
#include "window/canvas_point_style.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QWidget>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;
using Action = CanvasMenuItem::Action;

// Row titles in order, "-" for a separator.
std::vector<QString> titles(const std::vector<CanvasMenuItem>& menu) {
    std::vector<QString> out;
    for (const CanvasMenuItem& item : menu) out.push_back(item.separator ? QStringLiteral("-") : item.title);
    return out;
}

// Returns the first row with that title, without looking into submenus, or null when there is
// none. The pointer leads into the given menu, so that menu has to outlive its use.
const CanvasMenuItem* rowTitled(const std::vector<CanvasMenuItem>& menu, const QString& title) {
    for (const CanvasMenuItem& item : menu)
        if (!item.separator && item.title == title) return &item;
    return nullptr;
}

// Everything a callback received.
struct Calls {
    std::vector<std::vector<AudioSpan>> plays;
    std::vector<double> playFroms;
    std::vector<CanvasSourceRequest> sources;
    std::vector<QUuid> reorganized;
    std::vector<CanvasEditorRequest> edits;
    std::vector<std::pair<QUuid, std::optional<QUuid>>> links;
    std::vector<BoardOp> ops;
};

// The callbacks keep a reference to the given record and write into it, so it has to live at least
// as long as they do.
CanvasInputCallbacks allCallbacks(Calls& calls) {
    CanvasInputCallbacks h;
    h.onPlay = [&](const std::vector<AudioSpan>& s) { calls.plays.push_back(s); };
    h.onPlayFrom = [&](double at) { calls.playFroms.push_back(at); };
    h.onSource = [&](const CanvasSourceRequest& r) { calls.sources.push_back(r); };
    h.onReorganize = [&](const QUuid& id) { calls.reorganized.push_back(id); };
    h.onEdit = [&](const CanvasEditorRequest& r) { calls.edits.push_back(r); };
    h.onLinkPage = [&](const QUuid& c, std::optional<QUuid> p) { calls.links.emplace_back(c, p); };
    // Set so that the callback exists, but opened pages are not recorded.
    h.onOpenPage = [](const QUuid&) {};
    h.onBoardOp = [&](const BoardOp& op) { calls.ops.push_back(op); };
    return h;
}

// Holds one card with a point that has spans and one that has none, and a second card with a
// single point. Tests change the scene through load(), build the rows with menuAt() at a view
// position, and run them with perform(), whose effects end up in calls.
class ContextMenu : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        // The later span comes first on purpose of the checks: playing on must start at the
        // earliest one, 12, while the replay keeps this order.
        spoken = point(QStringLiteral("有原声"), QStringLiteral("spoken"), NoteSource::teacher, {span(30, 35), span(12, 14)});
        silent = point(QStringLiteral("无原声"), QStringLiteral("silent"));
        c = placed(card(0, 0, {spoken, silent}), 0, 0);
        // Cards are 360 wide, so at x 500 this one does not overlap the first and a click is
        // unambiguous.
        single = placed(card(1, 0, {point(QStringLiteral("唯一"), QStringLiteral("only"))}), 500, 0);
        load({c, single});
        host = allCallbacks(calls);
    }

    // Replaces the whole content: cards left out are gone afterwards, and without a deck argument
    // the scene has no deck.
    void load(std::vector<NoteCard> cards, std::optional<LessonDeck> deck = {}) {
        scene->update(canvasOf(std::move(cards), std::move(deck)), {});
    }
    // Takes a position relative to the card's top left corner and gives the view position that a
    // click there would have.
    QPointF at(const NoteCard& card, QPointF local) const {
        return scene->viewport().toView(scene->frames()[card.id].origin() + local);
    }
    // The point has to be on the card, since its frame is looked up in the card's current drawing.
    QPointF onPoint(const NoteCard& card, const QUuid& pointID) const {
        return at(card, scene->drawings()[card.id]->pointFrames[pointID].center());
    }
    // A spot in the title area, above the points, so the menu is built for the card as a whole.
    QPointF onHeader(const NoteCard& card) const { return at(card, {30, 8}); }

    // A missing menu is reported as a failure, but the test goes on with an empty list. Building
    // also selects the clicked card, so this call is not just a query.
    std::vector<CanvasMenuItem> menuAt(QPointF p) {
        auto menu = CanvasContextMenu::build(*scene, p, host);
        EXPECT_TRUE(menu);
        return menu.value_or(std::vector<CanvasMenuItem>{});
    }

    NotePoint spoken, silent;
    NoteCard c, single;
    Calls calls;
    CanvasInputCallbacks host;
};

TEST_F(ContextMenu, OnlyCardsOpenAMenuAndTheClickedCardBecomesTheSelection) {
    DeckPage p = page(0, -900, -900);
    load({c, single}, deckOf({p}));
    scene->setSelectedID(single.id);
    const auto before = scene->selection();
    // Neither the empty canvas nor a deck page gives a menu, and the selection checked below must
    // survive both clicks.
    EXPECT_FALSE(CanvasContextMenu::build(*scene, scene->viewport().toView({3000, 3000}), host));
    EXPECT_FALSE(CanvasContextMenu::build(*scene, scene->viewport().toView(scene->pageFrames()[p.id].center()), host));
    EXPECT_EQ(scene->selection(), before);

    menuAt(onHeader(c)); // chosen or not, the card is now the one selected
    EXPECT_EQ(scene->selectedCardIDs(), std::vector<QUuid>{c.id});
}

TEST_F(ContextMenu, RowsOverAPointAndOverTheHeader) {
    scene->setHasRecording(true);
    // Both flags are needed for this test: the recording for the replay row and this one for
    // playing on. Together with the full set of callbacks they leave every row enabled.
    scene->setCanPlayContinuous(true);
    const auto overPoint = menuAt(onPoint(c, spoken.id));
    EXPECT_EQ(titles(overPoint),
              (std::vector<QString>{"从这里连续播放", "回放原声 · " + CanvasPointStyle::provenance(spoken), "-",
                                    "这条要点的原句", "重新整理", "复制文本", "-", "编辑标题…", "编辑要点…", "加批注…",
                                    "删除要点…", "合并要点…", "-", "要点字色", "要点背景色", "要点荧光笔"}));
    for (const CanvasMenuItem& item : overPoint) EXPECT_TRUE(item.enabled) << item.title.toStdString();
    EXPECT_EQ(std::get<CanvasSourceRequest>(rowTitled(overPoint, "这条要点的原句")->represented),
              (CanvasSourceRequest{c.id, spoken.id}));
    // The row carries the id of the clicked point, so the editor does not depend on the pointer
    // position later.
    EXPECT_EQ(std::get<CanvasEditorRequest>(rowTitled(overPoint, "删除要点…")->represented).mode,
              CanvasEditorRequest::Mode(CanvasEditorRequest::Delete{spoken.id}));

    const auto overHeader = menuAt(onHeader(c));
    // Without a point under the click there are no play rows and no rows to edit or delete a
    // point, and the style submenus apply to the whole card.
    EXPECT_EQ(titles(overHeader), (std::vector<QString>{"本段原文", "重新整理", "复制文本", "-", "编辑标题…", "加批注…",
                                                        "合并要点…", "-", "整卡字色", "整卡背景色", "整卡荧光笔"}));
    // No point id means that the source of the whole card is asked for.
    EXPECT_EQ(std::get<CanvasSourceRequest>(overHeader[0].represented), (CanvasSourceRequest{c.id, std::nullopt}));

    // Choosing "从这里连续播放" plays on from the earliest span; "回放原声" plays the spans.
    CanvasContextMenu::perform(overPoint[0], *scene, host);
    CanvasContextMenu::perform(overPoint[1], *scene, host);
    // The spans start at 30 and 12; the smaller start wins although it is stored second.
    EXPECT_EQ(calls.playFroms, std::vector<double>{12});
    ASSERT_EQ(calls.plays.size(), 1u);
    EXPECT_EQ(calls.plays[0], spoken.spans);
}

TEST_F(ContextMenu, PlayRowsSayWhyTheyCannotPlay) {
    scene->setContinuousPlayHint(QStringLiteral("正在上课"));
    struct Case {
        const char* name;
        bool recording;
        bool continuous;
        bool onSpoken;
        // The expected titles of the two play rows, which come first in the menu over a point.
        QString row1, row2;
        bool enabled1, enabled2;
    };
    // The hint is added only where playing on is not possible; the case without spans has it
    // possible and expects the bare title, though the row is still disabled.
    const QString hinted = QStringLiteral("从这里连续播放 · 正在上课");
    const std::vector<Case> cases{
        {"no recording", false, false, true, hinted, "回放原声 · 这节课没有录音", false, false},
        {"no spans", true, true, false, "从这里连续播放", "回放原声 · 这条要点没有对应的原声", false, false},
        {"continuous not possible", true, false, true, hinted, "回放原声 · " + CanvasPointStyle::provenance(spoken), false,
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        scene->setHasRecording(k.recording);
        scene->setCanPlayContinuous(k.continuous);
        const auto menu = menuAt(onPoint(c, k.onSpoken ? spoken.id : silent.id));
        // The rows are indexed below, so a shorter menu has to stop the test here.
        ASSERT_GE(menu.size(), 3u);
        EXPECT_EQ(menu[0].title, k.row1);
        EXPECT_EQ(menu[1].title, k.row2);
        EXPECT_EQ(menu[0].enabled, k.enabled1);
        EXPECT_EQ(menu[1].enabled, k.enabled2);
        // Choosing a row that cannot play plays nothing, even if the menu was shown enabled.
        for (int i = 0; i < 2; ++i)
            if (!menu[size_t(i)].enabled) CanvasContextMenu::perform(menu[size_t(i)], *scene, host);
    }
    // The record is never cleared between the cases, so this covers the disabled rows of all
    // three.
    EXPECT_TRUE(calls.playFroms.empty());
    EXPECT_TRUE(calls.plays.empty());
}

TEST_F(ContextMenu, MissingCallbacksDisableTheirRowsAndDropTheSourceRow) {
    const CanvasInputCallbacks none;
    scene->setHasRecording(true);
    scene->setCanPlayContinuous(true);
    // Built directly with the empty callbacks, because menuAt() would pass the fixture's full set.
    const auto menu = CanvasContextMenu::build(*scene, onPoint(c, spoken.id), none).value();
    // Two play rows and a separator come before it; with a source callback this place would belong
    // to the source row.
    EXPECT_EQ(menu[3].title, QStringLiteral("重新整理")); // no source row at all
    for (const CanvasMenuItem& item : menu) {
        // Rows that open a submenu are left out here; the colour items inside them are checked in
        // a test of their own.
        if (item.separator || item.submenu) continue;
        EXPECT_EQ(item.enabled, item.title == QStringLiteral("复制文本")) << item.title.toStdString();
    }
    // "复制文本" needs no callback.
    QApplication::clipboard()->setText(QStringLiteral("old"));
    // The clipboard holds another text beforehand, so a copy that did nothing would show.
    CanvasContextMenu::perform(*rowTitled(menu, "复制文本"), *scene, none);
    EXPECT_EQ(QApplication::clipboard()->text(), CanvasCardDrawing::copyText(c));

    // Without a source callback the menu opens with "重新整理" when there are no play rows.
    EXPECT_EQ(CanvasContextMenu::build(*scene, onHeader(c), none)->front().title, QStringLiteral("重新整理"));
    // "合并要点…" needs two points.
    const auto one = menuAt(onHeader(single));
    EXPECT_FALSE(rowTitled(one, "合并要点…")->enabled);
    // The temporary menu lives until the end of this statement, which is long enough for the
    // pointer into it.
    EXPECT_TRUE(rowTitled(menuAt(onHeader(c)), "合并要点…")->enabled);
}

TEST_F(ContextMenu, DeckPagesAreOfferedForLinking) {
    // No deck: the style submenus end the menu.
    EXPECT_EQ(menuAt(onHeader(c)).back().title, QStringLiteral("整卡荧光笔"));

    // An empty deck: a separator and an empty page submenu.
    load({c, single}, deckOf({}));
    auto menu = menuAt(onHeader(c));
    ASSERT_EQ(menu.back().title, QStringLiteral("关联讲义页"));
    EXPECT_TRUE(menu[menu.size() - 2].separator);
    // The submenu is present but has no rows, which differs from the case without a deck, where
    // the row itself is missing.
    EXPECT_TRUE(menu.back().submenu->empty());

    // Linked to the page of index 2: "第 3 页" is on, and unlinking follows.
    DeckPage p0 = page(0, -2000, 0), p1 = page(1, -2000, 400), p2 = page(2, -2000, 800);
    NoteCard linked = c;
    linked.deckPageID = p2.id;
    load({linked, single}, deckOf({p0, p1, p2}));
    menu = menuAt(onHeader(linked));
    ASSERT_EQ(menu.back().title, QStringLiteral("取消讲义关联"));
    // Refers into menu, which must not be assigned again while this is in use; the last step of
    // the test still reads it.
    const CanvasMenuItem& pages = menu[menu.size() - 2];
    ASSERT_EQ(pages.submenu->size(), 3u);
    EXPECT_EQ(titles(*pages.submenu), (std::vector<QString>{"第 1 页", "第 2 页", "第 3 页"}));
    EXPECT_FALSE((*pages.submenu)[0].checked);
    EXPECT_TRUE((*pages.submenu)[2].checked);

    CanvasContextMenu::perform((*pages.submenu)[0], *scene, host);
    CanvasContextMenu::perform(menu.back(), *scene, host);
    ASSERT_EQ(calls.links.size(), 2u);
    EXPECT_EQ(calls.links[0], (std::pair<QUuid, std::optional<QUuid>>{c.id, p0.id}));
    // Unlinking goes through the same callback as linking, with no page id.
    EXPECT_EQ(calls.links[1], (std::pair<QUuid, std::optional<QUuid>>{c.id, std::nullopt}));

    // A page gone from the deck by the time it is chosen links nothing.
    load({linked, single}, deckOf({p1, p2}));
    // This row was built when the first page was still in the deck. Its page is looked up again
    // when the row is run, so nothing may be added to the links.
    CanvasContextMenu::perform((*pages.submenu)[0], *scene, host);
    EXPECT_EQ(calls.links.size(), 2u);
}

TEST_F(ContextMenu, ActionsActOnTheCardAsItIsWhenChosen) {
    // Built once, before the card changes; the rows below are run against later states of the
    // scene.
    const auto menu = menuAt(onPoint(c, silent.id));
    const CanvasMenuItem title = *rowTitled(menu, "编辑标题…");
    const CanvasMenuItem editPoint = *rowTitled(menu, "编辑要点…");
    const auto& request = std::get<CanvasEditorRequest>(title.represented);
    // The row holds the card as it was when the menu was built. The edit that is finally sent must
    // hold the current one instead.
    EXPECT_EQ(request.card, c);

    NoteCard changed = c;
    changed.titleZh = QStringLiteral("新标题");
    load({changed, single});
    CanvasContextMenu::perform(title, *scene, host);
    CanvasContextMenu::perform(editPoint, *scene, host);
    ASSERT_EQ(calls.edits.size(), 2u);
    // The same card id with a new title: the request is made anew from the scene, not passed on
    // from the row.
    EXPECT_EQ(calls.edits[0].card, changed);
    EXPECT_EQ(calls.edits[0].mode, CanvasEditorRequest::Mode(CanvasEditorRequest::Title{}));
    EXPECT_NE(calls.edits[0].id, request.id); // a new request
    EXPECT_EQ(calls.edits[1].mode, CanvasEditorRequest::Mode(CanvasEditorRequest::Point{silent.id}));

    // Gone meanwhile: editing, re-organising and copying do nothing; the source request still goes.
    load({single});
    QApplication::clipboard()->setText(QStringLiteral("unchanged"));
    for (const char* row : {"编辑标题…", "重新整理", "复制文本", "这条要点的原句"})
        CanvasContextMenu::perform(*rowTitled(menu, row), *scene, host);
    EXPECT_EQ(calls.edits.size(), 2u);
    EXPECT_TRUE(calls.reorganized.empty());
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("unchanged"));
    ASSERT_EQ(calls.sources.size(), 1u);
    // The source request consists of ids alone, so it can go out without the card.
    EXPECT_EQ(calls.sources[0], (CanvasSourceRequest{c.id, silent.id}));
}

TEST_F(ContextMenu, StyleSubmenusOfferEveryColourAndEmitOneBatch) {
    const auto menu = menuAt(onPoint(c, silent.id));
    const CanvasMenuItem* highlight = rowTitled(menu, "要点荧光笔");
    ASSERT_TRUE(highlight && highlight->submenu);
    // Twelve colours in a fixed order and the row that clears, 13 in all; the counts below rely on
    // this.
    EXPECT_EQ(titles(*highlight->submenu), (std::vector<QString>{"黄", "绿", "粉", "红", "橙", "蓝", "紫", "灰", "黑", "青",
                                                                  "天蓝", "棕", "清除"}));
    for (const CanvasMenuItem& item : *highlight->submenu) EXPECT_TRUE(item.enabled);
    EXPECT_EQ(std::get<CanvasStyleRequest>(highlight->submenu->front().represented),
              (CanvasStyleRequest{StyleTarget::point(silent.id), CanvasStyleAction::highlight(BoardColor::yellow)}));
    EXPECT_EQ(std::get<CanvasStyleRequest>(highlight->submenu->back().represented),
              (CanvasStyleRequest{StyleTarget::point(silent.id), CanvasStyleAction::highlight(std::nullopt)}));

    CanvasContextMenu::perform(highlight->submenu->front(), *scene, host);
    ASSERT_EQ(calls.ops.size(), 1u);
    // The point had no style before, so the operation adds an item rather than changing one, and
    // just the highlight of the new style is set.
    EXPECT_EQ(calls.ops[0].kind, BoardOp::Kind::add);
    EXPECT_EQ(calls.ops[0].after,
              BoardItem::style(StyleTarget::point(silent.id), BoardStyle{std::nullopt, std::nullopt, BoardColor::yellow}));
    // "清除" on a point without a style emits nothing.
    CanvasContextMenu::perform(highlight->submenu->back(), *scene, host);
    // The first operation was recorded but not pushed back with updateBoard(), so the point is
    // still without a style and there is nothing to clear.
    EXPECT_EQ(calls.ops.size(), 1u);

    // Without a board callback every colour item is disabled.
    std::vector<CanvasMenuItem> bare;
    CanvasStyleMenus::addStyleMenus(bare, StyleTarget::card(c.id), CanvasInputCallbacks{});
    // A separator and the three submenus for text colour, background and highlight.
    ASSERT_EQ(bare.size(), 4u);
    EXPECT_TRUE(bare[0].separator);
    for (size_t i = 1; i < bare.size(); ++i) {
        ASSERT_EQ(bare[i].submenu->size(), 13u);
        for (const CanvasMenuItem& item : *bare[i].submenu) EXPECT_FALSE(item.enabled);
    }
}

TEST_F(ContextMenu, TheShownMenuMirrorsTheRowsAndRunsTheChosenOne) {
    scene->setHasRecording(true);
    DeckPage p = page(0, -2000, 0);
    NoteCard linked = c;
    linked.deckPageID = p.id;
    // The linked page gives the menu its last two rows, the page submenu and the row that unlinks,
    // which the index below counts on.
    load({linked, single}, deckOf({p}));
    const auto rows = menuAt(onPoint(linked, silent.id));
    QWidget parent;
    std::vector<CanvasMenuItem> chosen;
    // The handler just records the chosen row; no action is performed on the scene here.
    QMenu* menu = canvasMenu(rows, &parent, [&](const CanvasMenuItem& item) { chosen.push_back(item); });
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), qsizetype(rows.size()));
    for (qsizetype i = 0; i < actions.size(); ++i) {
        const CanvasMenuItem& row = rows[size_t(i)];
        EXPECT_EQ(actions[i]->isSeparator(), row.separator);
        // Separators have no title or submenu to compare.
        if (row.separator) continue;
        EXPECT_EQ(actions[i]->text(), row.title);
        EXPECT_EQ(actions[i]->isEnabled(), row.enabled) << row.title.toStdString();
        // A submenu has to appear exactly where the row has one.
        EXPECT_EQ(bool(actions[i]->menu()), bool(row.submenu));
    }
    QMenu* pages = actions[actions.size() - 2]->menu();
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->actions().size(), 1);
    EXPECT_TRUE(pages->actions()[0]->isChecked());

    // Actions and rows have the same order and count, as checked above, so the row's index also
    // finds its action. Triggering works only on an enabled action, which this row is with all
    // callbacks set.
    actions[qsizetype(std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.title == "重新整理"; }) -
                      rows.begin())]
        ->trigger();
    // Rows of a submenu have to reach the same handler as those of the top level.
    pages->actions()[0]->trigger();
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].action, Action::reorganizeCard);
    EXPECT_EQ(chosen[1].action, Action::linkPage);
}

} // namespace
} // namespace pelmor
