#pragma once
// The compact row of canvas controls in the canvas header: the layout-mode switch, the five drawing
// tools, the one ink colour all annotations share, the stroke width, and three buttons that colour the
// selected text or cards. Tool state is written straight into the scene; a style choice only goes to
// the host through `onStyle`, which turns it into board operations. In compact form the tools and the
// style buttons fold into menus.
#include "canvas/canvas_style_action.h"
#include "canvas/canvas_values.h"

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>

class QMenu;
class QToolButton;

namespace pelmor {

class CanvasScene;
class CanvasSceneObserver;

class CanvasToolPalette : public QWidget {
    Q_OBJECT
public:
    using StyleCallback = std::function<void(const CanvasStyleAction&)>;

    CanvasToolPalette(CanvasScene& scene, StyleCallback onStyle, bool compact, QWidget* parent = nullptr);

    // The canvas input view that gets the keyboard focus after a tool or layout choice (when it is in
    // a window).
    void setFocusTarget(QWidget* target) { focusTarget_ = target; }

    bool compact() const { return compact_; }
    bool colorsOpen() const { return colorsPopover_ && colorsPopover_->isVisible(); }
    bool widthsOpen() const { return widthsPopover_ && widthsPopover_->isVisible(); }
    // Whether the style buttons (or the "文字" menu) are enabled now.
    bool stylesEnabled() const;

    // Pressing the controls.
    void toggleLayout();
    void choose(CanvasTool tool);
    void toggleColors();
    void chooseColor(BoardColor color);
    void toggleWidths();
    void chooseWidth(CanvasStrokeWidth width);

    QToolButton* layoutButton() const { return layout_; }
    // Wide form only.
    QToolButton* toolButton(CanvasTool tool) const;
    // Compact form only.
    QToolButton* toolMenuButton() const { return toolMenu_; }
    QToolButton* colorButton() const { return color_; }
    QToolButton* widthButton() const { return width_; }
    // Wide form: the three buttons; compact form: the "文字" menu's face.
    QToolButton* styleButton(CanvasStyleAction::Kind kind) const;
    QToolButton* styleMenuButton() const { return styleMenu_; }
    // Present while the popover has been built (after its first opening).
    QFrame* colorsPopover() const { return colorsPopover_; }
    QFrame* widthsPopover() const { return widthsPopover_; }

    // The labels and tool tips of the tools ("选择", "线", "圈", "箭头", "荧光笔").
    static QString toolLabel(CanvasTool tool);
    static QString toolTip(CanvasTool tool);
    static QString widthLabel(CanvasStrokeWidth width);
    // Sample bar height of a width in the width popover.
    static int sampleHeight(CanvasStrokeWidth width);

private:
    void refresh();
    void focusCanvas();
    void sendStyle(CanvasStyleAction::Kind kind);
    QFrame* makeColorsPopover();
    QFrame* makeWidthsPopover();
    void refreshPopovers();

    CanvasScene& scene_;
    StyleCallback onStyle_;
    bool compact_;
    QPointer<QWidget> focusTarget_;
    CanvasSceneObserver* observer_ = nullptr;

    QToolButton* layout_ = nullptr;
    std::map<CanvasTool, QToolButton*> tools_;
    QToolButton* toolMenu_ = nullptr;
    QToolButton* color_ = nullptr;
    QToolButton* width_ = nullptr;
    std::map<CanvasStyleAction::Kind, QToolButton*> styles_;
    QToolButton* styleMenu_ = nullptr;
    QPointer<QFrame> colorsPopover_;
    QPointer<QFrame> widthsPopover_;
    std::map<BoardColor, QToolButton*> swatches_;
    std::map<CanvasStrokeWidth, QToolButton*> widthOptions_;
};

} // namespace pelmor
