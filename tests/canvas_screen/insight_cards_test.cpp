// The insights strip: entry buttons and their states, the panels' contents and actions, and the
// compact menu.
#include "canvas_screen/canvas_insight_cards.h"

#include "canvas_fixtures.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace pelmor;
using Entry = CanvasInsightCards::Entry;

namespace {

// Every callback writes into these members through a captured this pointer, so a strip has to die
// before the fixture does. The tests keep theirs in locals, which are gone by the end of the test
// body.
class InsightCards : public ::testing::Test {
protected:
    std::vector<QUuid> revealed;
    std::vector<std::vector<AudioSpan>> played;
    int quizzes = 0;

    // The strip takes its own inputs by move, while callers pass a copy. Editing the caller's
    // inputs afterwards therefore changes nothing until setInputs is called.
    std::unique_ptr<CanvasInsightCards> make(CanvasInsightCards::Inputs inputs, bool compact = false,
                                             CanvasInsightCards::ExtraMenu extra = {}) {
        CanvasInsightCards::Callbacks callbacks;
        callbacks.onReveal = [this](const QUuid& id) { revealed.push_back(id); };
        callbacks.onPlay = [this](const std::vector<AudioSpan>& s) { played.push_back(s); };
        callbacks.onQuiz = [this] { ++quizzes; };
        auto strip = std::make_unique<CanvasInsightCards>(std::move(inputs), std::move(callbacks), compact, std::move(extra));
        strip->show();
        return strip;
    }
    // The visible plain texts of the open panel, in layout order.
    static QStringList texts(QWidget* panel) {
        QStringList out;
        // The search covers the whole subtree, so labels nested inside row buttons are found too.
        // The summary test relies on this when it passes a single row instead of the panel.
        for (QLabel* l : panel->findChildren<QLabel*>())
            if (!l->text().isEmpty()) out << l->text();
        return out;
    }
    // The random id matters because the play button's object name is built from it, so two items
    // with equal text can still be told apart. An item with empty spans has nothing to play.
    static TodoItem todo(QString text, std::vector<AudioSpan> spans, std::optional<QString> due = {}) {
        TodoItem t;
        t.id = QUuid::createUuid();
        t.text = std::move(text);
        t.spans = std::move(spans);
        t.due = std::move(due);
        return t;
    }
};

} // namespace

TEST_F(InsightCards, WithoutInsightsEveryEntryIsEmptyButStillOpens) {
    auto strip = make({});
    for (auto [entry, title] : {std::pair{Entry::summary, QStringLiteral("总结")}, std::pair{Entry::todos, QStringLiteral("待办 0")},
                                std::pair{Entry::quiz, QStringLiteral("复习题 0")}}) {
        QToolButton* b = strip->entryButton(entry);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text(), title);
        EXPECT_EQ(b->toolTip(), QStringLiteral("暂无内容"));
        EXPECT_FALSE(strip->populated(entry));
    }
    EXPECT_EQ(strip->entryButton(Entry::summary)->objectName(), QStringLiteral("canvas-insight-summary"));

    // The tooltip follows the open state before the content state: it read "暂无内容" while closed and
    // turns to "收起" once open, although the entry is still unpopulated.
    QTest::mouseClick(strip->entryButton(Entry::summary), Qt::LeftButton);
    ASSERT_NE(strip->panel(), nullptr);
    EXPECT_EQ(strip->entryButton(Entry::summary)->toolTip(), QStringLiteral("收起"));
    EXPECT_TRUE(texts(strip->panel()).contains(QStringLiteral("这节课讲了什么")));
    EXPECT_TRUE(texts(strip->panel()).contains(QStringLiteral("结束听课后生成总结；无可核实内容时不编造。")));

    // One click is enough to move from one open entry to another; no closing click comes first.
    QTest::mouseClick(strip->entryButton(Entry::todos), Qt::LeftButton);
    EXPECT_EQ(strip->opened(), Entry::todos) << "another entry switches the panel";
    EXPECT_TRUE(texts(strip->panel()).contains(QStringLiteral("没有从原文核实到作业、截止日期或阅读任务。")));

    strip->toggle(Entry::quiz);
    EXPECT_TRUE(texts(strip->panel()).contains(QStringLiteral("暂无可核实的复习题")));
    auto* start = strip->panel()->findChild<QPushButton*>(QStringLiteral("canvas-quiz-start"));
    ASSERT_NE(start, nullptr);
    // A count of zero does not disable the start button, so the callback has to cope with being
    // called when there are no questions.
    EXPECT_TRUE(start->isEnabled());
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(quizzes, 1);
    EXPECT_EQ(strip->opened(), std::nullopt) << "starting the quiz closes the panel";
}

TEST_F(InsightCards, TheOpenEntrysOwnButtonAndTheCloseButtonClose) {
    CanvasInsightCards::Inputs in;
    in.quizCount = 3;
    auto strip = make(in);
    EXPECT_EQ(strip->entryButton(Entry::quiz)->toolTip(), QStringLiteral("查看"));
    // Open, close, then open again, so that the close button below acts on an open panel and its
    // result can't come from the second toggle.
    strip->toggle(Entry::quiz);
    EXPECT_TRUE(texts(strip->panel()).contains(QStringLiteral("先想一想，再看答案。每个答案都带原声出处。")));
    strip->toggle(Entry::quiz);
    EXPECT_EQ(strip->opened(), std::nullopt);
    strip->toggle(Entry::quiz);
    QTest::mouseClick(strip->panel()->findChild<QPushButton*>(QStringLiteral("canvas-insight-close")), Qt::LeftButton);
    EXPECT_EQ(strip->opened(), std::nullopt);
}

TEST_F(InsightCards, GeneratingShowsInTheEmptyPanelsAndBesideStoredContent) {
    CanvasInsightCards::Inputs in;
    in.generating = true;
    in.message = QStringLiteral("已找到 2 条待办");
    auto strip = make(in);
    strip->toggle(Entry::todos);
    QStringList shown = texts(strip->panel());
    EXPECT_TRUE(shown.contains(QStringLiteral("正在整理本课内容…")));
    EXPECT_TRUE(shown.contains(QStringLiteral("正在生成…")));
    EXPECT_TRUE(shown.contains(QStringLiteral("已找到 2 条待办")));

    // New inputs reach the open panel without closing it.
    in.todos = {todo(QStringLiteral("读第三章"), {})};
    strip->setInputs(in);
    // Delivers posted events before the panel is read again. The texts are also collected afresh,
    // because the list taken above is only a snapshot.
    QCoreApplication::processEvents();
    ASSERT_EQ(strip->opened(), Entry::todos);
    shown = texts(strip->panel());
    EXPECT_TRUE(shown.contains(QStringLiteral("读第三章")));
    // The placeholder depends on the list being empty and goes with the first item, while the
    // generating note depends on the flag, which is still set.
    EXPECT_FALSE(shown.contains(QStringLiteral("正在整理本课内容…")));
    EXPECT_TRUE(shown.contains(QStringLiteral("正在生成…")));
    EXPECT_EQ(strip->entryButton(Entry::todos)->text(), QStringLiteral("待办 1"));
}

TEST_F(InsightCards, SummaryRowsJumpToTheFirstCardStillOnTheCanvas) {
    const QUuid gone = QUuid::createUuid(), kept = QUuid::createUuid(), other = QUuid::createUuid();
    CanvasInsightCards::Inputs in;
    // The first point cites only a deleted card, so its row has nowhere to go. The second cites
    // gone, kept and other in that order, so skipping the missing one must lead to kept.
    in.summaries = {SummaryPoint{QStringLiteral("特征值的定义"), QStringLiteral("eigenvalues"), {gone}},
                    SummaryPoint{QString(), QStringLiteral("Diagonalisation"), {gone, kept, other}}};
    in.existingCardIDs = {kept, other};
    auto strip = make(in);
    strip->toggle(Entry::summary);
    // Object names count from 0 and the printed numbers from 1, so canvas-summary-0 reads "1." and
    // canvas-summary-1 reads "2.".
    auto* first = strip->panel()->findChild<QPushButton*>(QStringLiteral("canvas-summary-0"));
    auto* second = strip->panel()->findChild<QPushButton*>(QStringLiteral("canvas-summary-1"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(first->isEnabled());
    EXPECT_EQ(first->toolTip(), QStringLiteral("出处卡片已删除"));
    // Both languages are filled in here and the Chinese line wins; English is used only for the
    // second point, whose zh is empty.
    EXPECT_TRUE(texts(first).contains(QStringLiteral("1. 特征值的定义")));
    EXPECT_TRUE(texts(second).contains(QStringLiteral("2. Diagonalisation"))) << "the English line when zh is empty";
    EXPECT_EQ(second->toolTip(), QStringLiteral("跳到出处卡片"));
    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_EQ(revealed, std::vector<QUuid>{kept});
    EXPECT_EQ(strip->opened(), std::nullopt);
}

TEST_F(InsightCards, TodoPlayButtonsPlayTheirSourcesAndKeepThePanelOpen) {
    CanvasInsightCards::Inputs in;
    // The label comes from the first span's start with the fraction dropped: 3725.9 s is 62 full
    // minutes and 5 s, shown as 62:05. Minutes run past 59 instead of turning into hours.
    in.todos = {todo(QStringLiteral("交作业"), {test::span(3725.9, 3730), test::span(4000, 4010)}, QStringLiteral("next Friday")),
                todo(QStringLiteral("读论文"), {})};
    in.canPlay = true;
    in.playHint = QStringLiteral("从这句起连续播放");
    auto strip = make(in);
    strip->toggle(Entry::todos);
    // The name uses the id in upper case without braces. Any other spelling makes findChild return
    // null.
    const QString id0 = QStringLiteral("canvas-todo-") + in.todos[0].id.toString(QUuid::WithoutBraces).toUpper();
    auto* play = strip->panel()->findChild<QToolButton*>(id0);
    auto* silent = strip->panel()->findChild<QToolButton*>(
        QStringLiteral("canvas-todo-") + in.todos[1].id.toString(QUuid::WithoutBraces).toUpper());
    ASSERT_NE(play, nullptr);
    ASSERT_NE(silent, nullptr);
    // The prefix has 12 characters and a UUID without braces has 36, which makes 48.
    EXPECT_EQ(id0.size(), 12 + 36);
    EXPECT_EQ(play->text(), QStringLiteral("▶ 播放出处 · 62:05"));
    // With no span to take a start from, the time falls back to 00:00.
    EXPECT_EQ(silent->text(), QStringLiteral("▶ 播放出处 · 00:00"));
    EXPECT_TRUE(play->isEnabled());
    // Playing needs both canPlay and at least one span; here only the second condition fails. The
    // tooltip still shows the host's hint and gives no separate reason.
    EXPECT_FALSE(silent->isEnabled()) << "no spans";
    EXPECT_EQ(silent->toolTip(), QStringLiteral("从这句起连续播放"));
    EXPECT_TRUE(texts(strip->panel()).contains(QStringLiteral("截止：next Friday")));
    QTest::mouseClick(play, Qt::LeftButton);
    ASSERT_EQ(played.size(), 1u);
    // All spans go out in one call, including the one at 4000 s that the label doesn't mention.
    EXPECT_EQ(played[0], in.todos[0].spans);
    EXPECT_EQ(strip->opened(), Entry::todos);

    in.canPlay = false;
    in.playHint = QStringLiteral("暂停听课后可回放");
    strip->setInputs(in);
    // Looked up again because new inputs may replace the buttons, which would leave the old
    // pointer dangling. No events are processed in between, so the new state must be in place when
    // setInputs returns.
    play = strip->panel()->findChild<QToolButton*>(id0);
    ASSERT_NE(play, nullptr);
    EXPECT_FALSE(play->isEnabled());
    EXPECT_EQ(play->toolTip(), QStringLiteral("暂停听课后可回放"));
}

TEST_F(InsightCards, TheCompactMenuListsTheEntriesThenTheHostsCommands) {
    CanvasInsightCards::Inputs in;
    in.todos = {todo(QStringLiteral("a"), {}), todo(QStringLiteral("b"), {})};
    in.quizCount = 3;
    auto strip = make(in, true, [](QMenu* m) { m->addAction(QStringLiteral("分组")); });
    // In compact form the entry buttons don't exist, so callers must expect null here and go
    // through menuButton or fillMenu.
    EXPECT_EQ(strip->entryButton(Entry::summary), nullptr);
    ASSERT_NE(strip->menuButton(), nullptr);
    EXPECT_EQ(strip->menuButton()->text(), QStringLiteral("更多"));
    QMenu menu;
    // The menu is filled without being shown, which lets the test read and trigger its actions
    // with no popup running.
    strip->fillMenu(&menu);
    QStringList items;
    for (QAction* a : menu.actions()) items << (a->isSeparator() ? QStringLiteral("—") : a->text());
    EXPECT_EQ(items, (QStringList{QStringLiteral("总结"), QStringLiteral("待办 2"), QStringLiteral("复习题 3"),
                                  QStringLiteral("—"), QStringLiteral("分组")}));
    menu.actions()[1]->trigger();
    EXPECT_EQ(strip->opened(), Entry::todos);
    menu.actions()[1]->trigger();
    EXPECT_EQ(strip->opened(), Entry::todos) << "menu items select, they never toggle";

    // The divider stays without extra commands.
    auto bare = make(in, true);
    QMenu plain;
    bare->fillMenu(&plain);
    // Three entries and the divider make four actions, with the divider last.
    ASSERT_EQ(plain.actions().size(), 4);
    EXPECT_TRUE(plain.actions()[3]->isSeparator());
}

TEST_F(InsightCards, APanelOpenedAtTheWindowsRightEdgeStaysInsideAndIsOpaque) {
    // A header strip flush with the right edge of its window, as the canvas header places it.
    QWidget window;
    window.setGeometry(100, 100, 900, 600);
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    // The stretch takes up all spare width and pushes the strip against the right edge, where a
    // panel centred under it would stick out.
    row->addStretch(1);
    CanvasInsightCards::Inputs in;
    in.summaries = {SummaryPoint{}};
    in.summaries.front().zh = QStringLiteral("三种收敛方式");
    auto* strip = new CanvasInsightCards(in, {}, false);
    // Adding the strip to the layout makes the window its parent, and the window deletes it. That
    // is why a plain pointer is enough.
    row->addWidget(strip, 0, Qt::AlignTop);
    window.show();
    // Positions on screen are dependable only once the window is exposed and laid out; opening the
    // panel earlier could anchor it to an unsettled place.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(strip->entryButton(Entry::summary), Qt::LeftButton);
    QFrame* panel = strip->panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    // The panel's geometry is compared directly with the window's, so both must be in screen
    // coordinates, as is the strip's mapped lower edge below.
    EXPECT_TRUE(window.geometry().contains(panel->geometry()))
        << "panel " << panel->geometry().x() << "+" << panel->width() << " past the window's right edge "
        << window.geometry().right();
    EXPECT_GE(panel->geometry().top(), strip->mapToGlobal(QPoint(0, strip->height())).y()) << "still below the strip";
    EXPECT_FALSE(panel->testAttribute(Qt::WA_TranslucentBackground));
    const QImage shot = panel->grab().toImage();
    // The sample sits in the middle, two pixels up from the bottom edge. Alpha alone can't rule
    // out a black background, because opaque black also has 255, so the next check asks for a
    // light colour.
    EXPECT_EQ(qAlpha(shot.pixel(shot.width() / 2, shot.height() - 2)), 255) << "painted opaque, never black";
    EXPECT_GT(shot.pixelColor(shot.width() / 2, shot.height() - 4).lightness(), 200);
}

TEST_F(InsightCards, ThePanelShowsAScrollBarOnlyWhenItsContentRunsPastIt) {
    // One point fits into the panel and thirty do not. Testing both catches a scroll bar that is
    // permanently on as well as one that never appears.
    for (const int points : {1, 30}) {
        SCOPED_TRACE(points);
        CanvasInsightCards::Inputs in;
        for (int i = 0; i < points; ++i) {
            in.summaries.push_back(SummaryPoint{});
            in.summaries.back().zh = QStringLiteral("第 %1 点").arg(i + 1);
        }
        auto strip = make(in);
        QTest::mouseClick(strip->entryButton(Entry::summary), Qt::LeftButton);
        ASSERT_NE(strip->panel(), nullptr);
        auto* scroll = strip->panel()->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(strip->panel()));
        QCoreApplication::processEvents();
        const bool overflows = points > 1;
        // The bar may appear only after further layout passes, so the overflowing case gets time.
        // The short case has no event to wait for and is checked as it stands.
        if (overflows) EXPECT_TRUE(testsupport::waitUntil([&] { return scroll->verticalScrollBar()->isVisible(); }));
        EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), overflows);
        // A scroll range above zero means the content is taller than the viewport, which ties the
        // bar's visibility to real overflow.
        EXPECT_EQ(scroll->verticalScrollBar()->maximum() > 0, overflows);
    }
}

// The anchor is the middle of the panel's top edge, so the x wanted is the anchor's x minus half
// the width: 500 - 180 = 320.
TEST(InsightPanelPosition, CentredUnderTheStripThenKeptInsideWindowAndScreen) {
    const QSize size(360, 300);
    const QRect window(0, 0, 1000, 700), screen(0, 0, 1920, 1080);
    struct Case {
        QPoint anchor;
        QPoint expected;
    } cases[] = {
        {{500, 40}, {320, 40}},   // room on both sides: centred
        {{990, 40}, {632, 40}},   // right edge: 8 px inside
        {{10, 40}, {8, 40}},      // left edge
        {{500, 600}, {320, 400}}, // would run past the bottom: moved up
    };
    // At the right edge 990 - 180 = 810 is cut to 1000 - 360 - 8 = 632, and at the left -170 is
    // raised to 8. Downwards there is no margin: 700 - 300 = 400.
    for (const Case& c : cases)
        EXPECT_EQ(CanvasInsightCards::panelPosition(c.anchor, size, window, screen), c.expected) << c.anchor.x();
    // An empty rectangle sets no limit, so the centred position comes back unchanged.
    EXPECT_EQ(CanvasInsightCards::panelPosition({500, 40}, size, {}, {}), QPoint(320, 40)) << "no bounds known";
    // Centring gives 1900 - 180 = 1720. The window, ending at 2100, would allow up to 1732, but
    // the screen allows only 1920 - 360 - 8 = 1552, and the tighter limit counts.
    EXPECT_EQ(CanvasInsightCards::panelPosition({1900, 40}, size, QRect(1500, 0, 600, 700), screen), QPoint(1552, 40))
        << "the screen's edge wins over a window that runs past it";
}
