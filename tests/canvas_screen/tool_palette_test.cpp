// The tool palette driven through its buttons: tools, layout switch, the shared ink colour and
// stroke width (stored at once), and when the three style buttons may send a style.
#include "canvas_screen/canvas_tool_palette.h"
#include "canvas_screen/canvas_symbols.h"

#include "screen_scene_fixture.h"

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace pelmor;
using namespace pelmor::screentest;

namespace {

// Presses the palette's buttons, or calls its methods, against the fixture's scene and checks two
// results. The scene's tool, layout mode, ink colour and stroke width are read straight after the
// action. The buttons' own updates (selected, enabled, text) come through the palette's scene
// observer, so tests call settle() before reading them. Style actions go to a callback that
// records them in `sent`, and takeChanges() counts the changes the scene announced.
class ToolPalette : public ScreenSceneTest {
protected:
    // Filled in press order by the callback from make(). GoogleTest builds a new fixture for each
    // test, so it starts empty every time.
    std::vector<CanvasStyleAction> sent;

    // The callback captures `this`, so the palette must not outlive the fixture. Holding it in a
    // local of the test body ensures that.
    std::unique_ptr<CanvasToolPalette> make(bool compact) {
        auto p = std::make_unique<CanvasToolPalette>(
            *scene, [this](const CanvasStyleAction& a) { sent.push_back(a); }, compact);
        return p;
    }
    // Lets the palette's scene observer catch up.
    static void settle() { QCoreApplication::processEvents(); }
};

} // namespace

TEST_F(ToolPalette, ToolButtonsCarryTheirNamesAndChooseTheTool) {
    auto palette = make(false);
    const std::vector<std::pair<CanvasTool, QString>> table{
        {CanvasTool::select, QStringLiteral("选择")}, {CanvasTool::line, QStringLiteral("线")},
        {CanvasTool::ellipse, QStringLiteral("圈")}, {CanvasTool::arrow, QStringLiteral("箭头")},
        {CanvasTool::highlighter, QStringLiteral("荧光笔")}};
    for (const auto& [tool, label] : table) {
        QToolButton* b = palette->findChild<QToolButton*>(QStringLiteral("canvas-tool-") + canvasToolName(tool));
        ASSERT_NE(b, nullptr) << label.toStdString();
        EXPECT_EQ(b->accessibleName(), label);
        // The arrow is the one tool whose tooltip says more than its name: it adds that Alt must
        // be held to snap to cards.
        EXPECT_EQ(b->toolTip(), tool == CanvasTool::arrow ? QStringLiteral("箭头 · 按住 Alt 才吸附到卡片") : label);
    }
    QTest::mouseClick(palette->toolButton(CanvasTool::ellipse), Qt::LeftButton);
    EXPECT_EQ(scene->tool(), CanvasTool::ellipse);
    // Nothing was drained beforehand, so building the palette must not announce a change either.
    EXPECT_EQ(takeChanges(), 1);
    settle();
    EXPECT_TRUE(palette->toolButton(CanvasTool::ellipse)->property("selected").toBool());
    EXPECT_FALSE(palette->toolButton(CanvasTool::select)->property("selected").toBool());
}

TEST_F(ToolPalette, ChoosingTheCurrentToolAnnouncesNothingButFocusesTheCanvas) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    // The window owns the palette as its parent. The style callback can stay empty because no
    // style button is pressed here.
    auto* palette = new CanvasToolPalette(*scene, {}, false, &window);
    auto* canvas = new QLineEdit(&window); // stands in for the input view
    auto* other = new QLineEdit(&window);
    column->addWidget(palette);
    column->addWidget(canvas);
    column->addWidget(other);
    palette->setFocusTarget(canvas);
    window.show();
    // hasFocus() is true only in the active window, so the window must be active and exposed
    // before focus is checked.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Focus starts elsewhere, so the canvas can only gain it through choose().
    other->setFocus();
    takeChanges();

    palette->choose(CanvasTool::select);
    EXPECT_EQ(takeChanges(), 0);
    EXPECT_TRUE(canvas->hasFocus());

    // Moved away again, or the next check would pass on the focus left by choose().
    other->setFocus();
    palette->toggleLayout();
    EXPECT_TRUE(canvas->hasFocus()) << "the layout switch hands the keys to the canvas too";
}

TEST_F(ToolPalette, TheLayoutSwitchReturnsToThePointerWithNothingSelected) {
    auto palette = make(false);
    // Starts with another tool and a selected card, so that both resets can be seen.
    scene->setTool(CanvasTool::line);
    scene->setSelection({ref(0)});
    QTest::mouseClick(palette->layoutButton(), Qt::LeftButton);
    EXPECT_TRUE(scene->layoutMode());
    EXPECT_EQ(scene->tool(), CanvasTool::select);
    EXPECT_TRUE(scene->selection().isEmpty());
    EXPECT_TRUE(scene->textSelection().empty());
    settle();
    EXPECT_EQ(palette->layoutButton()->accessibleDescription(), QStringLiteral("开"));

    // A tool can still be set while layout mode is on, so leaving the mode has to bring back the
    // pointer as entering it did.
    scene->setTool(CanvasTool::arrow);
    palette->toggleLayout();
    EXPECT_FALSE(scene->layoutMode());
    EXPECT_EQ(scene->tool(), CanvasTool::select);
    settle();
    EXPECT_EQ(palette->layoutButton()->accessibleDescription(), QStringLiteral("关"));
}

TEST_F(ToolPalette, APickedColourIsStoredByItsRawNameAndClosesThePopover) {
    auto palette = make(false);
    palette->show();
    palette->toggleColors();
    ASSERT_TRUE(palette->colorsOpen());
    const std::vector<std::pair<QString, QString>> names{
        {QStringLiteral("yellow"), QStringLiteral("黄色")}, {QStringLiteral("teal"), QStringLiteral("青色")},
        {QStringLiteral("cyan"), QStringLiteral("天蓝色")}, {QStringLiteral("brown"), QStringLiteral("棕色")}};
    for (const auto& [raw, label] : names) {
        auto* swatch = palette->colorsPopover()->findChild<QToolButton*>(QStringLiteral("canvas-color-") + raw);
        ASSERT_NE(swatch, nullptr) << raw.toStdString();
        EXPECT_EQ(swatch->accessibleName(), label);
    }
    // Counts every QToolButton in the popover, so adding one that is not a swatch breaks this too.
    EXPECT_EQ(palette->colorsPopover()->findChildren<QToolButton*>().size(), 12);

    // Drops earlier changes so that the count of 1 below belongs to the pick alone.
    takeChanges();
    QTest::mouseClick(palette->colorsPopover()->findChild<QToolButton*>(QStringLiteral("canvas-color-cyan")), Qt::LeftButton);
    EXPECT_EQ(scene->inkColor(), BoardColor::cyan);
    // The setting holds the raw name "cyan", not the label 天蓝色 shown to the user.
    EXPECT_EQ(settings->string(QStringLiteral("canvasInkColor")), QStringLiteral("cyan"));
    EXPECT_EQ(takeChanges(), 1);
    EXPECT_FALSE(palette->colorsOpen());
    settle();
    EXPECT_TRUE(palette->colorsPopover()->findChild<QToolButton*>(QStringLiteral("canvas-color-cyan"))->property("selected").toBool());
    EXPECT_FALSE(palette->colorsPopover()->findChild<QToolButton*>(QStringLiteral("canvas-color-yellow"))->property("selected").toBool());

    // A new scene starts with the stored colour.
    CanvasScene again(*settings);
    // Cyan can only come from the settings here, as a scene with nothing stored starts with yellow
    // (see the compact test's last check).
    EXPECT_EQ(again.inkColor(), BoardColor::cyan);
}

TEST_F(ToolPalette, APickedWidthIsStoredAndShownOnTheButton) {
    auto palette = make(false);
    palette->show();
    EXPECT_EQ(palette->widthButton()->text(), QStringLiteral("中"));
    palette->toggleWidths();
    ASSERT_TRUE(palette->widthsOpen());
    for (const char* raw : {"thin", "medium", "thick", "extraThick"})
        EXPECT_NE(palette->widthsPopover()->findChild<QToolButton*>(QStringLiteral("canvas-width-") + QLatin1String(raw)), nullptr) << raw;
    QTest::mouseClick(palette->widthsPopover()->findChild<QToolButton*>(QStringLiteral("canvas-width-extraThick")), Qt::LeftButton);
    EXPECT_EQ(scene->strokeWidth(), CanvasStrokeWidth::extraThick);
    EXPECT_EQ(settings->string(QStringLiteral("canvasStrokeWidth")), QStringLiteral("extraThick"));
    EXPECT_FALSE(palette->widthsOpen());
    settle();
    EXPECT_EQ(palette->widthButton()->text(), QStringLiteral("特粗"));
    // Pressing the button again closes an open popover.
    palette->toggleWidths();
    // The pick had already closed the popover, so the first toggle opens it and this one closes
    // it.
    palette->toggleWidths();
    EXPECT_FALSE(palette->widthsOpen());
}

TEST_F(ToolPalette, StyleButtonsNeedATextSelectionOrASelectedCardInLayoutMode) {
    auto palette = make(false);
    QToolButton* background = palette->styleButton(CanvasStyleAction::Kind::background);
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->objectName(), QStringLiteral("canvas-text-background"));

    scene->setSelection({ref(0)});
    settle();
    // The rule traced below: enabled with a text selection, or with layout mode on and a card
    // selected. Here a card is selected but the mode is off.
    EXPECT_FALSE(background->isEnabled()) << "selected cards outside layout mode";

    palette->toggleLayout(); // clears the selection
    settle();
    EXPECT_FALSE(background->isEnabled());
    scene->setSelection({ref(1)});
    settle();
    EXPECT_TRUE(background->isEnabled());

    // Switching also empties the text selection, so the anchor has to be set after this call.
    palette->toggleLayout();
    BoardTextAnchor anchor;
    anchor.cardID = cards[0].id;
    anchor.field = BoardTextAnchor::Field::titleZh;
    // Location 0 and length 1 select just the first character of the Chinese title, while the
    // snapshot holds the whole title.
    anchor.location = 0;
    anchor.length = 1;
    anchor.snapshot = cards[0].titleZh;
    scene->setTextSelection({anchor});
    settle();
    EXPECT_TRUE(background->isEnabled()) << "a text selection, whatever the layout mode";

    // Changed after the palette was built: each action must carry the scene's ink at the time of
    // the press, so all three expect teal.
    scene->setInkColor(BoardColor::teal);
    QTest::mouseClick(background, Qt::LeftButton);
    QTest::mouseClick(palette->styleButton(CanvasStyleAction::Kind::text), Qt::LeftButton);
    QTest::mouseClick(palette->styleButton(CanvasStyleAction::Kind::highlight), Qt::LeftButton);
    // An assertion rather than an expectation, because the lines below index into `sent`.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], CanvasStyleAction::background(BoardColor::teal));
    EXPECT_EQ(sent[1], CanvasStyleAction::text(BoardColor::teal));
    EXPECT_EQ(sent[2], CanvasStyleAction::highlight(BoardColor::teal));
}

TEST_F(ToolPalette, CompactFormFoldsToolsAndStylesIntoMenus) {
    auto palette = make(true);
    // The compact form has no separate tool buttons, so toolButton() returns null and callers must
    // check for it.
    EXPECT_EQ(palette->toolButton(CanvasTool::line), nullptr);
    ASSERT_NE(palette->toolMenuButton(), nullptr);
    EXPECT_EQ(palette->toolMenuButton()->toolTip(), QStringLiteral("绘图工具"));
    QMenu* tools = palette->toolMenuButton()->menu();
    ASSERT_EQ(tools->actions().size(), 5);
    QStringList labels;
    for (QAction* a : tools->actions()) {
        labels << a->text();
        EXPECT_TRUE(a->objectName().isEmpty()) << "tool menu items carry no identifiers";
    }
    EXPECT_EQ(labels, (QStringList{QStringLiteral("选择"), QStringLiteral("线"), QStringLiteral("圈"),
                                   QStringLiteral("箭头"), QStringLiteral("荧光笔")}));
    // Index 3 in the label order checked above is the arrow, so reordering the menu breaks this
    // line.
    tools->actions()[3]->trigger();
    EXPECT_EQ(scene->tool(), CanvasTool::arrow);
    settle();
    // The face is the current tool's icon.
    EXPECT_EQ(palette->toolMenuButton()->icon().pixmap(16).toImage(),
              CanvasSymbols::toolIcon(CanvasTool::arrow, palette->palette().color(QPalette::ButtonText)).pixmap(16).toImage());

    ASSERT_NE(palette->styleMenuButton(), nullptr);
    EXPECT_EQ(palette->styleMenuButton()->text(), QStringLiteral("文字"));
    EXPECT_FALSE(palette->styleMenuButton()->isEnabled());
    // Layout mode goes on before the card is selected, since the switch would clear a selection
    // made earlier.
    palette->toggleLayout();
    scene->setSelection({ref(2)});
    settle();
    EXPECT_TRUE(palette->styleMenuButton()->isEnabled());
    // Index 1 is the background action. No ink was picked in this test, so it carries the starting
    // yellow.
    palette->styleMenuButton()->menu()->actions()[1]->trigger();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], CanvasStyleAction::background(BoardColor::yellow));
}
