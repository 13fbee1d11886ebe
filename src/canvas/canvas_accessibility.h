#pragma once
// What assistive technology sees of the canvas: the input view is one group ("课堂笔记画布") whose
// children are the visible deck pages (buttons that open the page), the visible cards (static text
// holding the card as plain text) and the cards' play buttons (buttons that play the point's audio).
// The play buttons also carry tooltips that say what a click and a double click do.
//
// The children exist only for what is visible and only when someone asks: they are rebuilt on the
// view's refresh while an assistive technology listens, and otherwise on the first query after it.
#include "canvas/canvas_input_callbacks.h"
#include "canvas/canvas_rect.h"

#include <QAccessibleActionInterface>
#include <QAccessibleInterface>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QString>

#include <functional>
#include <vector>

class QWidget;

namespace pelmor {

class CanvasScene;

// A child element of the canvas: a static text or a button, with a label, a help text and a frame
// in screen coordinates. It belongs to the canvas's accessibility and is dropped on every rebuild.
class CanvasAccessibilityElement : public QAccessibleInterface {
public:
    CanvasAccessibilityElement(QWidget* view, QAccessible::Role role, QString label, QRect frame);

    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return frame_; }
    QAccessible::Role role() const override { return role_; }
    QAccessible::State state() const override;

    QString help;
    bool enabled = true;

private:
    QPointer<QWidget> view_;
    QAccessible::Role role_;
    QString label_;
    QRect frame_;
};

// A pressable button element: pressing runs `press` while the element is enabled.
class CanvasPlayAccessibilityElement : public CanvasAccessibilityElement, public QAccessibleActionInterface {
public:
    using CanvasAccessibilityElement::CanvasAccessibilityElement;

    // Runs `press` and answers true when enabled and set; otherwise does nothing and answers false.
    bool accessibilityPerformPress();

    void* interface_cast(QAccessible::InterfaceType type) override;
    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    std::function<void()> press;
};

class CanvasAccessibility : public QObject {
    Q_OBJECT

public:
    // The canvas's own name and help text.
    static const QString label;
    static const QString help;

    // Attaches to the input view: gives it its name and help text, answers its accessibility queries
    // with the children below and its tooltip events over play buttons. A child of the view.
    CanvasAccessibility(QWidget* view, CanvasScene* scene);
    ~CanvasAccessibility() override;

    // Rebuilds the tooltip areas and the children from the scene as it is now, with the host's
    // callbacks of the view's latest refresh. Every scene change also rebuilds them, once per
    // event-loop turn, with the callbacks last given.
    void update(const CanvasInputCallbacks& host);

    // The tooltip text for a view point: the play button's explanation, empty elsewhere.
    QString toolTip(QPointF viewPoint) const;
    // The play buttons' rectangles in view coordinates.
    const std::vector<QRectF>& toolTipAreas() const { return toolTipAreas_; }

    // The children, built now when they are out of date.
    const std::vector<QAccessibleInterface*>& children();

    // The accessibility attached to a view, if any.
    static CanvasAccessibility* of(const QObject* view);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void rebuildChildren();
    void dropChildren();
    QRect screenFrame(const CanvasRect& canvasRect) const;

    QPointer<QWidget> view_;
    QPointer<CanvasScene> scene_;
    CanvasInputCallbacks host_;
    std::vector<QRectF> toolTipAreas_;
    std::vector<QAccessibleInterface*> children_;
    bool stale_ = true;
    bool refreshQueued_ = false;
};

} // namespace pelmor
