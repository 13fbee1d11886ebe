// The source popover: which sentences a card or a point links to, the list and menu it shows, and
// what it does with playback allowed and refused.
#include "canvas_screen/canvas_source_popover.h"

#include "records/ids.h"

#include <QAction>
#include <QLabel>
#include "transcript/transcript_list_view.h"
#include "transcript/transcript_rows_view.h"
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

// A click on a listed sentence's row (on its time, as users start playback).
void clickRow(CanvasSourcePopover& p, const QUuid& id) {
    TranscriptRowsView* rows = p.list()->rows();
    const auto rect = rows->timeRect(id);
    // A failed assertion leaves only this helper, not the calling test. The click is then skipped
    // and the test carries on with a recorded failure.
    ASSERT_TRUE(rect) << "not listed";
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, rect->center());
}

// Reads what the list widget displays, whereas listed() below reads what the popover resolved.
// Comparing the two shows that the widget got exactly the linked sentences.
QStringList rowTexts(const CanvasSourcePopover& p) {
    QStringList out;
    for (const Chunk& c : p.list()->visibleChunks()) out << c.en;
    return out;
}

// Each sentence gets a new id and lasts two seconds, so tests need to choose only the start.
Chunk sentence(double start, const QString& en, const QString& zh = {}) { return {newUuid(), start, start + 2, en, zh, {}}; }

// The span carries the sentence's id as well as its times, which is what makes it an exact
// citation.
AudioSpan cites(const Chunk& c) { return {c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence}; }

struct Lesson {
    std::vector<Chunk> chunks;
    LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("线性代数"));

    // The reference points into the cards vector, so adding another card may reallocate it and
    // leave the earlier reference dangling. The tests here add one card each.
    NoteCard& addCard(double start, double end) {
        NoteCard c;
        c.id = newUuid();
        c.createdAt = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);
        c.startSec = start;
        c.endSec = end;
        canvas.cards.push_back(c);
        return canvas.cards.back();
    }
    CanvasSourcePopover::Inputs inputs(bool canPlay = true) const {
        return {canvas, chunks, std::nullopt, canPlay, canPlay ? QStringLiteral("从这句起连续播放") : QStringLiteral("暂停听课后可回放")};
    }
};

QStringList listed(const CanvasSourcePopover& p) {
    QStringList out;
    for (const Chunk& c : p.sentences()) out << c.en;
    return out;
}

} // namespace

TEST(SourceLinks, ACardListsTheSentencesInsideItsRangeWidenedByOneHundredth) {
    Lesson l;
    // The card covers 60 to 90, so starts from 59.99 to 90.01 count, both ends included. Only the
    // start decides: the sentence at 90.01 ends at 92.01 and is still listed.
    for (double start : {59.98, 59.99, 75.0, 90.01, 90.02})
        l.chunks.push_back(sentence(start, QString::number(start)));
    const NoteCard& card = l.addCard(60, 90);
    CanvasSourcePopover p({card.id, std::nullopt}, l.inputs(), {});
    EXPECT_EQ(listed(p), (QStringList{"59.99", "75", "90.01"}));
    EXPECT_EQ(p.titleLabel()->text(), "本段原文");
    // The popover is never shown in this test, so isVisible would be false for every child.
    // isVisibleTo asks whether the label would appear if its parent did.
    EXPECT_FALSE(p.emptyLabel()->isVisibleTo(&p));
    EXPECT_EQ(rowTexts(p), listed(p)) << "the list shows exactly the linked sentences";
}

TEST(SourceLinks, APointListsEachCitedSentenceOnceInTranscriptOrder) {
    Lesson l;
    const Chunk a = sentence(10, "first"), b = sentence(20, "second"), c = sentence(30, "third");
    l.chunks = {a, b, c};
    NoteCard& card = l.addCard(0, 40);
    const QUuid pointID = newUuid();
    // Third is cited twice and ahead of first, so the expected pair proves both the removal of
    // duplicates and the sorting by transcript.
    card.points.emplace_back(pointID, "p", "", false, NoteSource::teacher, std::vector<AudioSpan>{cites(c), cites(a), cites(c)},
                             false);
    const QUuid rangeOnly = newUuid();
    // This span covers all three sentences by time but names none of them. A point must list
    // nothing in that case instead of guessing from the range.
    card.points.emplace_back(rangeOnly, "r", "", false, NoteSource::ai,
                             std::vector<AudioSpan>{{0, 40, std::nullopt, AudioSpan::Precision::cardRange}}, false);

    CanvasSourcePopover p({card.id, pointID}, l.inputs(), {});
    EXPECT_EQ(p.titleLabel()->text(), "这条要点的原句");
    EXPECT_EQ(listed(p), (QStringList{"first", "third"}));

    CanvasSourcePopover none({card.id, rangeOnly}, l.inputs(), {});
    EXPECT_EQ(none.titleLabel()->text(), "这条要点的原句");
    EXPECT_TRUE(none.sentences().empty());
    EXPECT_TRUE(none.emptyLabel()->isVisibleTo(&none));
    EXPECT_EQ(none.emptyLabel()->text(), "没有精确关联的原句。大致位置不冒充逐句出处；可从卡片的「原文」查看整段。");
    EXPECT_FALSE(none.list()->isVisibleTo(&none));
    EXPECT_FALSE(none.playMenuButton()->isVisibleTo(&none));

    // The card is deleted while the popover is open.
    const CanvasSourceRequest cardRequest{card.id, std::nullopt};
    // The request holds ids only, so the popover has to find the card again in whatever inputs it
    // is given, and finding none must empty the list.
    CanvasSourcePopover open(cardRequest, l.inputs(), {});
    EXPECT_EQ(open.sentences().size(), 3u);
    Lesson emptied = l;
    emptied.canvas.cards.clear();
    open.setInputs(emptied.inputs());
    EXPECT_TRUE(open.sentences().empty());
    EXPECT_TRUE(open.emptyLabel()->isVisibleTo(&open));
}

TEST(SourceLinks, RequestsCompareByCardAndPoint) {
    const QUuid card = newUuid(), point = newUuid();
    EXPECT_EQ((CanvasSourceRequest{card, std::nullopt}), (CanvasSourceRequest{card, std::nullopt}));
    EXPECT_NE((CanvasSourceRequest{card, point}), (CanvasSourceRequest{card, std::nullopt}));
    // The point's id stands for the request when there is one, otherwise the card's id does.
    EXPECT_EQ(CanvasSourceLinks::identity({card, std::nullopt}), card);
    EXPECT_EQ(CanvasSourceLinks::identity({card, point}), point);
}

TEST(SourcePopover, ClicksAndTheMenuPlayFromASentence) {
    Lesson l;
    // This start is 3725.4 s, which the menu prints as 62:05: whole minutes, no hours, fraction
    // dropped.
    const Chunk late = sentence(62 * 60 + 5.4, "Late in the lesson.", "课快结束了。");
    l.chunks = {sentence(3, "Early."), late};
    const NoteCard& card = l.addCard(0, 4000);
    std::vector<QUuid> played;
    CanvasSourcePopover p({card.id, std::nullopt}, l.inputs(), [&](const QUuid& id) { played.push_back(id); });
    p.show();
    EXPECT_EQ(p.size(), QSize(460, 430));
    EXPECT_EQ(p.hintLabel()->text(), "也可点句子或时间起播 · 从原声前 3 秒开始");
    EXPECT_EQ(rowTexts(p), (QStringList{"Early.", "Late in the lesson."}));
    EXPECT_EQ(p.list()->rows()->fontSize(), 16);
    EXPECT_FALSE(p.list()->followLatest());

    const QList<QAction*> actions = p.playMenuButton()->menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[1]->text(), "▶ 62:05 · Late in the lesson.");
    actions[1]->trigger();
    clickRow(p, l.chunks[0].id);
    // No parent is passed, so the test owns the returned menu and has to delete it.
    std::unique_ptr<QMenu> rowMenu(p.list()->contextMenuFor(late.id, nullptr));
    ASSERT_EQ(rowMenu->actions().size(), 1);
    EXPECT_EQ(rowMenu->actions()[0]->text(), "这句的操作");
    rowMenu->actions()[0]->trigger();
    // The order matches the three ways to play used above: the button's menu, a click on a row's
    // time, and the row's context menu.
    EXPECT_EQ(played, (std::vector<QUuid>{late.id, l.chunks[0].id, late.id}));
}

TEST(SourcePopover, WithoutPlaybackNothingPlaysAndTheHintExplainsWhy) {
    Lesson l;
    l.chunks = {sentence(3, "Early.")};
    const NoteCard& card = l.addCard(0, 10);
    int plays = 0;
    CanvasSourcePopover p({card.id, std::nullopt}, l.inputs(false), [&](const QUuid&) { ++plays; });
    p.show();
    clickRow(p, l.chunks[0].id);
    std::unique_ptr<QMenu> rowMenu(p.list()->contextMenuFor(l.chunks[0].id, nullptr));
    // The context menu keeps its item without playback, so the refusal has to happen when the item
    // is triggered, not by leaving it out.
    rowMenu->actions()[0]->trigger();
    EXPECT_EQ(plays, 0);
    EXPECT_FALSE(p.playMenuButton()->isEnabled());
    EXPECT_EQ(p.playMenuButton()->toolTip(), "暂停听课后可回放");
    EXPECT_EQ(p.hintLabel()->text(), "暂停听课后可回放");
}

TEST(SourcePopover, TheActiveSentenceIsHighlightedAndFollowsTheInputs) {
    Lesson l;
    l.chunks = {sentence(1, "a"), sentence(5, "b")};
    const NoteCard& card = l.addCard(0, 10);
    auto in = l.inputs();
    in.activeChunkID = l.chunks[1].id;
    CanvasSourcePopover p({card.id, std::nullopt}, in, {});
    EXPECT_EQ(p.list()->rows()->activeID(), l.chunks[1].id);
    // Only the active id differs between the two inputs, so the highlight has to follow it with
    // the sentences unchanged.
    in.activeChunkID = l.chunks[0].id;
    p.setInputs(in);
    EXPECT_EQ(p.list()->rows()->activeID(), l.chunks[0].id);
}

TEST(SourcePopover, PlaybackTicksRebuildNothingAndAnOpenMenuIsNeverRebuiltUnderThePointer) {
    Lesson l;
    l.chunks = {sentence(1, "a"), sentence(5, "b"), sentence(12, "c")};
    NoteCard& card = l.addCard(0, 10);
    const QUuid cardID = card.id;
    std::vector<QUuid> played;
    CanvasSourcePopover p({cardID, std::nullopt}, l.inputs(), [&](const QUuid& id) { played.push_back(id); });
    p.show();
    QMenu* menu = p.playMenuButton()->menu();
    const QList<QAction*> before = menu->actions();
    ASSERT_EQ(before.size(), 2);
    // Becomes null if the action is destroyed, so a rebuild of the menu can't leave a dangling
    // pointer for the later click.
    QPointer<QAction> first = before[0];
    auto* row = p.list()->rows();

    // The host passes its inputs ten times a second while the player runs; only the highlight moves.
    auto in = l.inputs();
    for (int tick = 0; tick < 20; ++tick) {
        // Integer division gives sentence 0 for ticks 0 to 9 and sentence 1 for ticks 10 to 19, so
        // the highlight moves once and ends on the second.
        in.activeChunkID = l.chunks[tick / 10].id;
        p.setInputs(in);
    }
    // The lists hold action pointers, so even a rebuild with identical texts would fail this
    // comparison.
    EXPECT_EQ(menu->actions(), before) << "the menu was rebuilt by playback ticks";
    EXPECT_EQ(p.list()->rows(), row);
    EXPECT_EQ(row->activeID(), l.chunks[1].id);

    // The card grows while its menu is open: the open menu keeps its items, and the one chosen plays.
    bool checkedOpen = false;
    // The click that opens the menu doesn't return until the menu closes, so everything done while
    // it is open has to be scheduled beforehand.
    QTimer::singleShot(50, [&] {
        ASSERT_TRUE(menu->isVisible());
        // The end moves from 10 to 20, which brings in the sentence at 12 s. The list takes it
        // immediately, while the open menu must wait.
        l.canvas.cards.front().endSec = 20;
        in.canvas = l.canvas;
        p.setInputs(in);
        EXPECT_EQ(menu->actions(), before) << "rebuilt under the pointer";
        EXPECT_EQ(p.sentences().size(), 3u) << "the list follows at once";
        checkedOpen = true;
        // Choosing an item closes the menu and lets the blocked click below return.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(first).center());
    });
    QTest::mouseClick(p.playMenuButton(), Qt::LeftButton);
    EXPECT_TRUE(checkedOpen);
    EXPECT_EQ(played, (std::vector<QUuid>{l.chunks[0].id}));
    // Gives the postponed menu update a turn of the event loop after closing. Only then does the
    // third item appear.
    QTest::qWait(20);
    ASSERT_EQ(menu->actions().size(), 3) << "the closed menu takes the new sentences";
    EXPECT_EQ(menu->actions()[2]->text(), "▶ 00:12 · c");
}
