// The canvas as a screen reader sees it, read through Qt's accessibility interfaces: the canvas
// group, its page buttons, card texts and play buttons; and the play buttons' tooltips.
#include "canvas/canvas_accessibility.h"

#include "scene_fixture.h"
#include "window/canvas_point_style.h"

#include <QAccessible>
#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;

// Shows a plain widget, attaches a CanvasAccessibility to it and to the fixture's scene, and reads
// the result back the way a screen reader would. A test puts cards and pages into the scene, calls
// refresh() to hand over the scene's state and the host callbacks, and then compares the list from
// children() with the scene's own frames and drawings. The order matters: elements exist only
// after that update, and a changed scene needs another one before the list is read again. Tooltips
// are asked for by view position through the same object.
class CanvasAccessibilityTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        view = std::make_unique<QWidget>();
        view->resize(900, 700);
        // Away from the screen origin, so that a frame left in view coordinates would not match
        // the global one from screenRect().
        view->move(40, 30);
        // The view has to be shown, because without a window the elements are expected to report
        // empty frames.
        view->show();
        accessibility = new CanvasAccessibility(view.get(), scene.get());
        // The scene needs the view's size to tell which cards are visible; cards out of view get
        // no elements.
        scene->updateSize(view->size());
    }
    void TearDown() override {
        // The view goes first, so nothing tied to it is left when the base fixture tears down.
        view.reset();
        SceneTest::TearDown();
    }

    QAccessibleInterface* canvas() const { return QAccessible::queryAccessibleInterface(view.get()); }
    std::vector<QAccessibleInterface*> children() const {
        std::vector<QAccessibleInterface*> out;
        QAccessibleInterface* c = canvas();
        for (int i = 0; i < c->childCount(); ++i) out.push_back(c->child(i));
        return out;
    }
    static QString name(QAccessibleInterface* i) { return i->text(QAccessible::Name); }
    // True means that the element offers a press action, not that the press did something: a
    // disabled button still returns true here. Tests that care about the effect look at what the
    // callbacks recorded.
    static bool press(QAccessibleInterface* i) {
        QAccessibleActionInterface* action = i->actionInterface();
        if (!action || !action->actionNames().contains(QAccessibleActionInterface::pressAction())) return false;
        action->doAction(QAccessibleActionInterface::pressAction());
        return true;
    }
    // Goes from canvas to view coordinates through the viewport, then to the screen through the
    // widget. The last step rounds outwards to whole pixels: a left edge of 10.4 with a width of 5
    // ends at 15.4 and becomes 10 to 16, six pixels wide.
    QRect screenRect(const CanvasRect& canvasRect) const {
        const QRectF r = scene->viewport().toView(canvasRect).toQRectF();
        return QRectF(view->mapToGlobal(r.topLeft()), r.size()).toAlignedRect();
    }
    void refresh() { accessibility->update(host); }

    std::unique_ptr<QWidget> view;
    CanvasAccessibility* accessibility = nullptr;
    // Starts with no callbacks set, so buttons are disabled until a test fills it and refreshes.
    CanvasInputCallbacks host;
};

TEST_F(CanvasAccessibilityTest, TheCanvasIsANamedGroupWithNoChildrenWhenEmpty) {
    refresh();
    QAccessibleInterface* c = canvas();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->role(), QAccessible::Grouping);
    EXPECT_EQ(name(c), QStringLiteral("课堂笔记画布"));
    EXPECT_TRUE(c->text(QAccessible::Help).startsWith(QStringLiteral("拖动文字选择")));
    EXPECT_EQ(c->childCount(), 0);
    EXPECT_TRUE(accessibility->toolTipAreas().empty());
}

TEST_F(CanvasAccessibilityTest, PagesThenEachCardsTextAndItsPlayButtons) {
    NotePoint withSpans = point(QStringLiteral("要点一"), QStringLiteral("one"), NoteSource::teacher, {span(5, 9)});
    NotePoint noZh = point(QString(), QStringLiteral("only english"), NoteSource::ai, {span(10, 12)});
    NotePoint noSpans = point(QStringLiteral("没有原声"), QStringLiteral("none"));
    NoteCard a = placed(card(0, 0, {withSpans, noZh}), 0, 0);
    NoteCard b = placed(card(1, 60, {noSpans}), 400, 0);
    DeckPage p0 = page(0, 0, 500);
    scene->update(canvasOf({a, b}, deckOf({p0})), {});
    // The count below holds only if both cards are in view, so this is checked first.
    ASSERT_EQ(scene->visibleIDs(), (std::vector<QUuid>{a.id, b.id}));
    refresh();

    const auto kids = children();
    // One page button, then card a's text with two play buttons, then card b's text with one.
    ASSERT_EQ(kids.size(), 6u);
    EXPECT_EQ(kids[0]->role(), QAccessible::Button);
    EXPECT_EQ(name(kids[0]), QStringLiteral("打开讲义第 1 页"));
    EXPECT_EQ(kids[0]->rect(), screenRect(scene->pageFrames()[p0.id]));

    EXPECT_EQ(kids[1]->role(), QAccessible::StaticText);
    EXPECT_EQ(name(kids[1]), CanvasCardDrawing::copyText(a));
    EXPECT_EQ(kids[1]->rect(), screenRect(scene->frames()[a.id]));
    EXPECT_EQ(name(kids[2]), QStringLiteral("回放原声：要点一"));
    EXPECT_EQ(name(kids[3]), QStringLiteral("回放原声：only english")); // no Chinese: the English
    // Play frames are relative to their card, so the card's position is added. The card lies at y
    // 0, which is why only x is shifted.
    EXPECT_EQ(kids[2]->rect(),
              screenRect(scene->drawings()[a.id]->playFrames[withSpans.id].offsetBy(scene->frames()[a.id].x, 0)));
    EXPECT_EQ(name(kids[4]), CanvasCardDrawing::copyText(b));
    // A point without spans still gets its button; it is listed but cannot be pressed to any
    // effect.
    EXPECT_EQ(name(kids[5]), QStringLiteral("回放原声：没有原声"));
    for (size_t i = 0; i < kids.size(); ++i) {
        EXPECT_EQ(kids[i]->parent(), canvas());
        // Walking up to the parent and looking up the index must lead back to the same place in
        // the list.
        EXPECT_EQ(canvas()->indexOfChild(kids[i]), int(i));
    }
    // The screen reader's hit test finds the play button over the card text below it.
    const QPoint onButton = kids[2]->rect().center();
    EXPECT_EQ(canvas()->childAt(onButton.x(), onButton.y()), kids[2]);
    // One area for each play button; the page button and the card texts add none.
    EXPECT_EQ(accessibility->toolTipAreas().size(), 3u);
}

TEST_F(CanvasAccessibilityTest, ButtonsAreEnabledAndPressedOnlyWhenTheyCanAct) {
    NotePoint withSpans = point(QStringLiteral("要点一"), QStringLiteral("one"), NoteSource::teacher, {span(5, 9)});
    NotePoint noSpans = point(QStringLiteral("没有原声"), QStringLiteral("none"));
    NoteCard a = placed(card(0, 0, {withSpans, noSpans}), 0, 0);
    // Page indexes start at 0, so index 3 is announced as page 4.
    DeckPage p0 = page(3, 0, 500);
    scene->update(canvasOf({a}, deckOf({p0})), {});
    std::vector<std::vector<AudioSpan>> plays;
    std::vector<QUuid> opened;

    // No recording and no callbacks: everything listed, nothing pressable.
    refresh();
    auto kids = children();
    ASSERT_EQ(kids.size(), 4u);
    EXPECT_EQ(name(kids[0]), QStringLiteral("打开讲义第 4 页"));
    // The page button and the two play buttons; index 1 is the card text, which has no action.
    for (size_t i : {0u, 2u, 3u}) {
        EXPECT_TRUE(kids[i]->state().disabled);
        EXPECT_TRUE(press(kids[i]));
    }
    EXPECT_FALSE(kids[1]->state().disabled);
    EXPECT_FALSE(kids[1]->actionInterface()); // card text has no action
    EXPECT_EQ(kids[2]->text(QAccessible::Help), QStringLiteral("这节课没有录音"));
    // The missing recording is named first, even for the point that has no spans either.
    EXPECT_EQ(kids[3]->text(QAccessible::Help), QStringLiteral("这节课没有录音"));

    scene->setHasRecording(true);
    host.onPlay = [&](const std::vector<AudioSpan>& s) { plays.push_back(s); };
    host.onOpenPage = [&](const QUuid& id) { opened.push_back(id); };
    refresh();
    kids = children();
    EXPECT_FALSE(kids[0]->state().disabled);
    EXPECT_FALSE(kids[2]->state().disabled);
    // A recording and a callback are not enough: this point has no spans to play.
    EXPECT_TRUE(kids[3]->state().disabled);
    EXPECT_EQ(kids[2]->text(QAccessible::Help), CanvasPointStyle::provenance(withSpans));
    EXPECT_EQ(kids[3]->text(QAccessible::Help), QStringLiteral("这条要点没有对应的原声"));
    press(kids[0]);
    press(kids[2]);
    // Pressing the disabled button must add nothing, so one play is expected from the two play
    // buttons.
    press(kids[3]);
    EXPECT_EQ(opened, std::vector<QUuid>{p0.id});
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0], withSpans.spans);

    // A point that lost its spans since the last rebuild plays nothing.
    NoteCard edited = a;
    edited.points[0].spans.clear();
    scene->update(canvasOf({edited}, deckOf({p0})), {});
    // There was no refresh after the edit, so this is the element of the last rebuild. The press
    // has to look at the point as it is in the scene now.
    press(kids[2]);
    EXPECT_EQ(plays.size(), 1u);
}

TEST_F(CanvasAccessibilityTest, OnlyVisibleCardsHaveElementsAndFramesFollowTheView) {
    NoteCard a = placed(card(0, 0, {point(QStringLiteral("甲"), QStringLiteral("a"), NoteSource::ai, {span(1, 2)})}), 0, 0);
    NoteCard far = placed(card(1, 0), 5000, 0);
    scene->update(canvasOf({a, far}), {});
    scene->fitAll(false); // both in view
    refresh();
    ASSERT_EQ(children().size(), 2u);
    EXPECT_EQ(name(children()[0]), CanvasCardDrawing::copyText(a));

    // Scrolled to the far card: only it; and back again.
    const QPointF shift = QPointF(10, 10) - scene->viewport().toView(scene->frames()[far.id].origin());
    scene->pan({shift.x(), shift.y()});
    refresh();
    ASSERT_EQ(children().size(), 1u);
    EXPECT_EQ(name(children()[0]), CanvasCardDrawing::copyText(far));
    EXPECT_TRUE(accessibility->toolTipAreas().empty()); // a card without points has no play buttons
    scene->pan({-shift.x(), -shift.y()});
    scene->zoom(2, {0, 0});
    refresh();
    ASSERT_EQ(children().size(), 2u);
    // The frame is compared after both a pan and a zoom, so it has to come from the current
    // viewport.
    EXPECT_EQ(children()[0]->rect(), screenRect(scene->frames()[a.id]));
}

TEST_F(CanvasAccessibilityTest, AViewWithoutAWindowGivesZeroFrames) {
    // Never shown, so there is no place on the screen to map to; the card's element exists all the
    // same, with a null rectangle.
    QWidget hidden;
    CanvasAccessibility* other = new CanvasAccessibility(&hidden, scene.get());
    scene->update(canvasOf({placed(card(0), 0, 0)}), {});
    other->update({});
    QAccessibleInterface* c = QAccessible::queryAccessibleInterface(&hidden);
    ASSERT_EQ(c->childCount(), 1);
    EXPECT_EQ(c->child(0)->rect(), QRect());
}

TEST_F(CanvasAccessibilityTest, PlayButtonsExplainThemselvesOnHover) {
    NotePoint p = point(QStringLiteral("要点"), QStringLiteral("p"), NoteSource::ai, {span(1, 2)});
    NoteCard a = placed(card(0, 0, {p}), 0, 0);
    scene->update(canvasOf({a}), {});
    scene->setContinuousPlayHint(QStringLiteral("这节课没保存原声"));
    refresh();
    ASSERT_EQ(accessibility->toolTipAreas().size(), 1u);
    // The areas are in view coordinates, which is also what toolTip() takes.
    const QPointF onPlay = accessibility->toolTipAreas().front().center();
    EXPECT_EQ(accessibility->toolTip(onPlay),
              QStringLiteral("单击回放原声 · 这节课没有录音；双击从这里连续播放 · 这节课没保存原声"));
    scene->setHasRecording(true);
    // No refresh in between: the text has to follow the scene's recording state at the moment it
    // is asked for.
    EXPECT_EQ(accessibility->toolTip(onPlay), QStringLiteral("单击回放原声 · ") + CanvasPointStyle::provenance(p) +
                                                  QStringLiteral("；双击从这里连续播放 · 这节课没保存原声"));
    // Where the playback can start the double-click says so once, not again in the hint's words.
    scene->setCanPlayContinuous(true);
    scene->setContinuousPlayHint(QStringLiteral("从这句起连续播放"));
    EXPECT_EQ(accessibility->toolTip(onPlay), QStringLiteral("单击回放原声 · ") + CanvasPointStyle::provenance(p) +
                                                  QStringLiteral("；双击从这里连续播放"));
    // The card body and the source button show none.
    const auto& drawing = scene->drawings()[a.id];
    // Source frames are relative to the card as well, so the card's origin is added before mapping
    // to the view.
    const QPointF source = scene->viewport().toView(drawing->sourceFrames[p.id].center() + scene->frames()[a.id].origin());
    EXPECT_EQ(accessibility->toolTip(source), QString());
    EXPECT_EQ(accessibility->toolTip(scene->viewport().toView(scene->frames()[a.id].origin() + QPointF(30, 8))), QString());

    // The view's tooltip event shows the text over the button.
    QHelpEvent event(QEvent::ToolTip, onPlay.toPoint(), view->mapToGlobal(onPlay.toPoint()));
    // Sent directly rather than posted, so the tooltip text can be read on the next line.
    QCoreApplication::sendEvent(view.get(), &event);
    EXPECT_EQ(QToolTip::text(), accessibility->toolTip(onPlay));
    // The tooltip is global to the application and would otherwise outlast this test.
    QToolTip::hideText();
}

} // namespace
} // namespace pelmor
