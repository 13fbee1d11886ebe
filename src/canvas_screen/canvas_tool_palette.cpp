/*
 * Builds the row of canvas controls and keeps it in step with the scene. A click on the layout
 * switch, a tool, a colour or a width calls a setter of the scene; the scene observer then runs
 * refresh(), which repaints the controls from what the scene holds. Text styles leave through the
 * onStyle callback instead, carrying the scene's current ink. The wide or compact form is chosen
 * once, in the constructor, and the two popovers are built when first opened. The scene is held by
 * reference and must outlive the palette.
 */
#include "canvas_screen/canvas_tool_palette.h"

#include "canvas/board_colors.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_drawing.h"
#include "canvas_screen/canvas_symbols.h"
#include "window/window_style.h"

#include <QAccessible>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelmor {

namespace {

// The tint of whatever is switched on: the layout mode, the current tool and the current width
// option.
const QColor blue(0, 122, 255);

// Alpha is a fraction from 0 to 1: blue at 0.16 becomes "rgba(0,122,255,0.16)".
QString rgba(QColor c, double alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// A borderless button, with a tinted rounded background while `on`.
void tint(QToolButton* b, bool on, double alpha, int padding) {
    // Each call replaces the button's whole style sheet, so border, padding and the hidden menu
    // arrow are stated again every time. While off, alpha has no effect.
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: %1px; border-radius: 5px; background: %2; }"
                                    "QToolButton::menu-indicator { image: none; width: 0; }")
                         .arg(padding)
                         .arg(on ? rgba(blue, alpha) : QStringLiteral("transparent")));
}

// The pixel size replaces whatever size the base font had; its family is kept.
QFont paletteFont(const QFont& base) {
    QFont f = base;
    f.setPixelSize(12);
    f.setWeight(QFont::Medium);
    return f;
}

// These names go to the wide form's buttons and to the compact menu's actions alike, so a style is
// found under the same name in both forms. Clearing has no control here and yields an empty name.
QString styleIdentifier(CanvasStyleAction::Kind kind) {
    switch (kind) {
    case CanvasStyleAction::Kind::text: return QStringLiteral("canvas-text-color");
    case CanvasStyleAction::Kind::background: return QStringLiteral("canvas-text-background");
    case CanvasStyleAction::Kind::highlight: return QStringLiteral("canvas-text-highlight");
    case CanvasStyleAction::Kind::clear: break;
    }
    return {};
}

QString styleLabel(CanvasStyleAction::Kind kind) {
    switch (kind) {
    case CanvasStyleAction::Kind::text: return QStringLiteral("字色");
    case CanvasStyleAction::Kind::background: return QStringLiteral("背景");
    case CanvasStyleAction::Kind::highlight: return QStringLiteral("标记");
    case CanvasStyleAction::Kind::clear: break;
    }
    return {};
}

// The order here is the order of the buttons and of the menu entries. A kind added to this list
// also needs a name, a label and a case in sendStyle().
constexpr std::array<CanvasStyleAction::Kind, 3> styleKinds{
    CanvasStyleAction::Kind::text, CanvasStyleAction::Kind::background, CanvasStyleAction::Kind::highlight};

// The colour button's face: a rounded square of the ink, outlined in 20 % black.
QIcon colorFace(BoardColor color) {
    const QColor ink = boardColorInk(color);
    return WindowStyle::paintedIcon(
        [ink](QPainter& p, const QColor&, const QRectF& r) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setBrush(ink);
            p.setPen(QPen(QColor(0, 0, 0, 51), 1));
            // The outline is centred on the path, so the half-unit inset keeps it inside the icon:
            // in a square of 20 the path runs from 0.5 to 19.5 and the line from 0 to 20, with
            // corners of radius 4.
            p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), r.width() / 5, r.width() / 5);
        },
        ink);
}

// A swatch: a 26-point circle of the ink, and a 2-point ring 3 points outside it when current.
QIcon swatchFace(BoardColor color, bool current, const QColor& ring) {
    const QColor ink = boardColorInk(color);
    return WindowStyle::paintedIcon(
        [ink, current, ring](QPainter& p, const QColor&, const QRectF& r) {
            p.setRenderHint(QPainter::Antialiasing);
            // Sizes follow the icon's real width. The swatch buttons show it at 32, so a unit is
            // about 0.89 and the circle about 23 across.
            const double unit = r.width() / 36.0; // the icon is 36 points: 26 + 2 × (3 + 2)
            const QPointF c = r.center();
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawEllipse(c, 13 * unit, 13 * unit);
            if (current) {
                p.setBrush(Qt::NoBrush);
                p.setPen(QPen(ring, 2 * unit));
                p.drawEllipse(c, 17 * unit, 17 * unit);
            }
        },
        ink);
}

// A width option's sample: a capsule 28 points wide and `height` high.
QIcon widthSample(int height, const QColor& ink) {
    return WindowStyle::paintedIcon(
        [height, ink](QPainter& p, const QColor&, const QRectF& r) {
            p.setRenderHint(QPainter::Antialiasing);
            const double unit = r.width() / 28.0;
            // At the icon size of 28 used by the width popover a unit is 1, so extraThick is drawn
            // 8 high. Half the height as corner radius makes the ends round.
            const double h = height * unit;
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawRoundedRect(QRectF(r.left(), r.center().y() - h / 2, r.width(), h), h / 2, h / 2);
        },
        ink);
}

} // namespace

QString CanvasToolPalette::toolLabel(CanvasTool tool) {
    switch (tool) {
    case CanvasTool::select: return QStringLiteral("选择");
    case CanvasTool::line: return QStringLiteral("线");
    case CanvasTool::ellipse: return QStringLiteral("圈");
    case CanvasTool::arrow: return QStringLiteral("箭头");
    case CanvasTool::highlighter: return QStringLiteral("荧光笔");
    }
    return {};
}

// The wide form's tooltip. The compact menu shows toolLabel() only, without the Alt hint.
QString CanvasToolPalette::toolTip(CanvasTool tool) {
    // Option is Alt here.
    if (tool == CanvasTool::arrow) return QStringLiteral("箭头 · 按住 Alt 才吸附到卡片");
    return toolLabel(tool);
}

QString CanvasToolPalette::widthLabel(CanvasStrokeWidth width) {
    switch (width) {
    case CanvasStrokeWidth::thin: return QStringLiteral("细");
    case CanvasStrokeWidth::medium: return QStringLiteral("中");
    case CanvasStrokeWidth::thick: return QStringLiteral("粗");
    case CanvasStrokeWidth::extraThick: return QStringLiteral("特粗");
    }
    return {};
}

// Each step doubles the one before, to make the four samples easy to tell apart. An unknown value
// is drawn like medium.
int CanvasToolPalette::sampleHeight(CanvasStrokeWidth width) {
    switch (width) {
    case CanvasStrokeWidth::thin: return 1;
    case CanvasStrokeWidth::medium: return 2;
    case CanvasStrokeWidth::thick: return 4;
    case CanvasStrokeWidth::extraThick: return 8;
    }
    return 2;
}

CanvasToolPalette::CanvasToolPalette(CanvasScene& scene, StyleCallback onStyle, bool compact, QWidget* parent)
    : QWidget(parent), scene_(scene), onStyle_(std::move(onStyle)), compact_(compact) {
    // Set on the palette itself, so the child buttons inherit it.
    setFont(paletteFont(font()));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);

    layout_ = new QToolButton(this);
    layout_->setObjectName(QStringLiteral("canvas-layout"));
    layout_->setText(QStringLiteral("布局"));
    layout_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    layout_->setIconSize(QSize(14, 14));
    layout_->setToolTip(QStringLiteral("布局模式（L）：移动 / 框选 / 删除；关闭后拖文字选择、拖空白平移"));
    layout_->setAccessibleName(QStringLiteral("布局"));
    connect(layout_, &QToolButton::clicked, this, &CanvasToolPalette::toggleLayout);
    row->addWidget(layout_);

    // Only one of the two forms is created. In the compact form tools_ and styles_ stay empty, and
    // the loops of refresh() over them do nothing.
    if (!compact_) {
        for (CanvasTool tool : allCanvasTools) {
            auto* b = new QToolButton(this);
            b->setObjectName(QStringLiteral("canvas-tool-") + canvasToolName(tool));
            b->setToolTip(toolTip(tool));
            b->setAccessibleName(toolLabel(tool));
            b->setIconSize(QSize(15, 15));
            b->setFixedSize(22, 24);
            // The tool is captured by value, as the loop variable is gone when the click comes.
            connect(b, &QToolButton::clicked, this, [this, tool] { choose(tool); });
            tools_[tool] = b;
            row->addWidget(b);
        }
    } else {
        toolMenu_ = new QToolButton(this);
        toolMenu_->setObjectName(QStringLiteral("canvas-tools"));
        toolMenu_->setToolTip(QStringLiteral("绘图工具"));
        toolMenu_->setAccessibleName(QStringLiteral("绘图工具"));
        toolMenu_->setPopupMode(QToolButton::InstantPopup);
        toolMenu_->setIconSize(QSize(15, 15));
        auto* menu = new QMenu(toolMenu_);
        for (CanvasTool tool : allCanvasTools)
            menu->addAction(toolLabel(tool), this, [this, tool] { choose(tool); });
        toolMenu_->setMenu(menu);
        tint(toolMenu_, false, 0, 3);
        row->addWidget(toolMenu_);
    }

    color_ = new QToolButton(this);
    color_->setObjectName(QStringLiteral("canvas-colors"));
    color_->setAccessibleName(QStringLiteral("统一色盘"));
    color_->setToolTip(QStringLiteral("字色、背景、荧光笔与线条共用颜色"));
    color_->setIconSize(QSize(20, 20));
    // Tinted once here and not in refresh(), because this button has no on state; only its icon
    // changes.
    tint(color_, false, 0, 1);
    connect(color_, &QToolButton::clicked, this, &CanvasToolPalette::toggleColors);
    row->addWidget(color_);

    width_ = new QToolButton(this);
    width_->setObjectName(QStringLiteral("canvas-width"));
    width_->setToolTip(QStringLiteral("线 / 圈 / 箭头 / 荧光笔粗细"));
    tint(width_, false, 0, 2);
    connect(width_, &QToolButton::clicked, this, &CanvasToolPalette::toggleWidths);
    row->addWidget(width_);

    if (!compact_) {
        for (auto kind : styleKinds) {
            auto* b = new QToolButton(this);
            b->setObjectName(styleIdentifier(kind));
            b->setText(styleLabel(kind));
            b->setAccessibleName(styleLabel(kind));
            tint(b, false, 0, 2);
            connect(b, &QToolButton::clicked, this, [this, kind] { sendStyle(kind); });
            styles_[kind] = b;
            row->addWidget(b);
        }
    } else {
        styleMenu_ = new QToolButton(this);
        styleMenu_->setObjectName(QStringLiteral("canvas-text-styles"));
        styleMenu_->setText(QStringLiteral("文字"));
        styleMenu_->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(styleMenu_);
        for (auto kind : styleKinds) {
            QAction* a = menu->addAction(styleLabel(kind), this, [this, kind] { sendStyle(kind); });
            // The action carries the object name that the wide form gives to the button of this
            // kind.
            a->setObjectName(styleIdentifier(kind));
        }
        styleMenu_->setMenu(menu);
        tint(styleMenu_, false, 0, 2);
        row->addWidget(styleMenu_);
    }

    // Created last, because refresh() uses the layout, colour and width buttons without null
    // checks.
    observer_ = new CanvasSceneObserver(scene_, [this](CanvasScene&) { refresh(); }, this);
}

// Null in the compact form, where the tools are menu entries without buttons of their own.
QToolButton* CanvasToolPalette::toolButton(CanvasTool tool) const {
    auto it = tools_.find(tool);
    return it == tools_.end() ? nullptr : it->second;
}

// In the compact form there is no button per kind, so each kind answers with the shared menu
// button.
QToolButton* CanvasToolPalette::styleButton(CanvasStyleAction::Kind kind) const {
    auto it = styles_.find(kind);
    return it == styles_.end() ? styleMenu_ : it->second;
}

// A style needs a target: selected text in either mode, or selected cards in layout mode. Cards
// selected outside layout mode do not count.
bool CanvasToolPalette::stylesEnabled() const {
    return !scene_.textSelection().empty() || (scene_.layoutMode() && !scene_.selectedCardIDs().empty());
}

// Sets every control from the scene's present state, so it can run at any time and any number of
// times with the same result. A new control that mirrors the scene must be updated here, as the
// click handlers do not touch the looks of the buttons.
void CanvasToolPalette::refresh() {
    const QColor text = palette().color(QPalette::ButtonText);
    const bool layoutOn = scene_.layoutMode();
    layout_->setIcon(CanvasSymbols::icon(CanvasSymbols::Symbol::rectangleGroup, layoutOn ? blue : text));
    tint(layout_, layoutOn, 0.16, 5);
    layout_->setAccessibleDescription(layoutOn ? QStringLiteral("开") : QStringLiteral("关"));
    // The same on or off value as a dynamic property, which can be read by name; the "selected"
    // properties below serve the tools in that way.
    layout_->setProperty("accessibilityValue", layoutOn ? QStringLiteral("开") : QStringLiteral("关"));

    for (auto& [tool, b] : tools_) {
        const bool current = scene_.tool() == tool;
        b->setIcon(CanvasSymbols::toolIcon(tool, current ? blue : text));
        tint(b, current, 0.13, 0);
        b->setProperty("selected", current);
    }
    // The compact button shows the current tool as its icon, in the plain text colour, since it
    // marks a choice and not an on state.
    if (toolMenu_) toolMenu_->setIcon(CanvasSymbols::toolIcon(scene_.tool(), text));

    color_->setIcon(colorFace(scene_.inkColor()));
    width_->setText(widthLabel(scene_.strokeWidth()));
    width_->setAccessibleName(widthLabel(scene_.strokeWidth()));

    const bool enabled = stylesEnabled();
    for (auto& [kind, b] : styles_) b->setEnabled(enabled);
    if (styleMenu_) styleMenu_->setEnabled(enabled);
    // Changes of ink or width must also reach popovers that have already been built.
    refreshPopovers();
}

// Clicking a control can take the keyboard focus; this gives it to the canvas so that keys go
// there again. Without a visible target the focus stays where it is.
void CanvasToolPalette::focusCanvas() {
    if (focusTarget_ && focusTarget_->window() && focusTarget_->isVisible()) focusTarget_->setFocus(Qt::OtherFocusReason);
}

void CanvasToolPalette::toggleLayout() {
    scene_.setLayoutMode(!scene_.layoutMode()); // announces the change, back to the pointer, nothing selected
    focusCanvas();
}

// Choosing the current tool again changes nothing in the scene but still returns the focus to the
// canvas.
void CanvasToolPalette::choose(CanvasTool tool) {
    scene_.setTool(tool); // announces only a real change
    focusCanvas();
}

void CanvasToolPalette::sendStyle(CanvasStyleAction::Kind kind) {
    if (!onStyle_) return;
    // The ink is read at the moment of the click, so the style uses the colour the colour button
    // shows. The palette does not restyle anything itself; the callback's owner does.
    const BoardColor ink = scene_.inkColor();
    switch (kind) {
    case CanvasStyleAction::Kind::text: onStyle_(CanvasStyleAction::text(ink)); break;
    case CanvasStyleAction::Kind::background: onStyle_(CanvasStyleAction::background(ink)); break;
    case CanvasStyleAction::Kind::highlight: onStyle_(CanvasStyleAction::highlight(ink)); break;
    case CanvasStyleAction::Kind::clear: break;
    }
}

void CanvasToolPalette::toggleColors() {
    if (colorsOpen()) {
        colorsPopover_->hide();
        return;
    }
    // Built at the first opening and then reused, hidden between uses.
    if (!colorsPopover_) colorsPopover_ = makeColorsPopover();
    // Freshly made swatches have no icon yet, so they are painted before the size is taken and the
    // popover shown.
    refreshPopovers();
    colorsPopover_->adjustSize();
    // A popup is a window of its own and is placed in global coordinates: its top left corner goes
    // 4 below the button's bottom left. For a button 22 high that is the local point (0, 26).
    colorsPopover_->move(color_->mapToGlobal(QPoint(0, color_->height() + 4)));
    colorsPopover_->show();
}

// Picking any swatch closes the popover, also the one that is already current.
void CanvasToolPalette::chooseColor(BoardColor color) {
    scene_.setInkColor(color); // announces the change and stores "canvasInkColor"
    if (colorsPopover_) colorsPopover_->hide();
}

void CanvasToolPalette::toggleWidths() {
    if (widthsOpen()) {
        widthsPopover_->hide();
        return;
    }
    if (!widthsPopover_) widthsPopover_ = makeWidthsPopover();
    // As with the colours, new options get their samples and tint here before they are first seen.
    refreshPopovers();
    widthsPopover_->adjustSize();
    widthsPopover_->move(width_->mapToGlobal(QPoint(0, width_->height() + 4)));
    widthsPopover_->show();
}

void CanvasToolPalette::chooseWidth(CanvasStrokeWidth width) {
    scene_.setStrokeWidth(width); // announces the change and stores "canvasStrokeWidth"
    if (widthsPopover_) widthsPopover_->hide();
}

QFrame* CanvasToolPalette::makeColorsPopover() {
    // A child of the palette, which therefore deletes it, yet a separate window because of the
    // popup flag.
    auto* pop = new QFrame(this, Qt::Popup);
    pop->setObjectName(QStringLiteral("canvas-colors-popover"));
    // The popover keeps the light palette whatever the palette's own colours are;
    // refreshPopovers() takes the ring colour from the same one so that it shows on this
    // background.
    pop->setPalette(WindowStyle::lightPalette());
    pop->setAutoFillBackground(true);
    pop->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(pop);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    auto* heading = new QLabel(QStringLiteral("统一颜色"), pop);
    heading->setFont(WindowStyle::headline(font()));
    column->addWidget(heading);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(8);
    for (std::size_t i = 0; i < allBoardColors.size(); ++i) {
        const BoardColor c = allBoardColors[i];
        auto* b = new QToolButton(pop);
        b->setObjectName(QStringLiteral("canvas-color-") + boardColorTexts.text(c));
        b->setAccessibleName(boardColorLabel(c) + QStringLiteral("色"));
        b->setToolTip(boardColorLabel(c));
        b->setIconSize(QSize(32, 32));
        b->setFixedSize(32, 32);
        b->setAutoRaise(true);
        b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
        connect(b, &QToolButton::clicked, this, [this, c] { chooseColor(c); });
        // Registers the swatch for refreshPopovers(), which paints its icon; without this it would
        // stay blank.
        swatches_[c] = b;
        // Six to a row, filled from the left: index 7 lands in row 1, column 1, counting from 0.
        grid->addWidget(b, int(i / 6), int(i % 6), Qt::AlignCenter);
    }
    column->addLayout(grid);
    return pop;
}

QFrame* CanvasToolPalette::makeWidthsPopover() {
    auto* pop = new QFrame(this, Qt::Popup);
    pop->setObjectName(QStringLiteral("canvas-widths-popover"));
    pop->setPalette(WindowStyle::lightPalette());
    pop->setAutoFillBackground(true);
    pop->setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(pop);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    // One row in the order of allCanvasStrokeWidths, each option with its label under the sample.
    // The samples are painted later, by refreshPopovers().
    for (CanvasStrokeWidth w : allCanvasStrokeWidths) {
        auto* b = new QToolButton(pop);
        b->setObjectName(QStringLiteral("canvas-width-") + strokeWidthName(w));
        b->setText(widthLabel(w));
        b->setAccessibleName(widthLabel(w));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setIconSize(QSize(28, 28));
        b->setFixedSize(40, 48);
        connect(b, &QToolButton::clicked, this, [this, w] { chooseWidth(w); });
        widthOptions_[w] = b;
        row->addWidget(b);
    }
    return pop;
}

// May run before either popover exists: both maps are then empty and the loops do nothing.
void CanvasToolPalette::refreshPopovers() {
    const QColor ring = WindowStyle::lightPalette().color(QPalette::WindowText);
    for (auto& [c, b] : swatches_) {
        const bool current = c == scene_.inkColor();
        b->setIcon(swatchFace(c, current, ring));
        b->setProperty("selected", current);
    }
    // The width samples are drawn in the current ink, so a change of colour repaints them too.
    const QColor ink = boardColorInk(scene_.inkColor());
    for (auto& [w, b] : widthOptions_) {
        const bool current = w == scene_.strokeWidth();
        b->setIcon(widthSample(sampleHeight(w), ink));
        tint(b, current, 0.15, 0);
        b->setProperty("selected", current);
    }
}

} // namespace pelmor
