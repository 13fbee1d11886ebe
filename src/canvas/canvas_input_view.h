#pragma once
// The transparent widget over the drawn canvas that takes every pointer, wheel, pinch, key and
// file-drop event and turns it into scene changes (pan, zoom, selection, move previews) and into calls
// of the host's callbacks (move a card, open an editor, play audio, commit a board operation...). It
// draws nothing and never writes the lesson.
//
// Keys follow the desktop: Ctrl where a Mac uses Command, Alt for Option, Meta for Control.
// A double click is Qt's double-click event; a press soon after it, near it, counts as a third click.
#include "board/board_records.h"
#include "canvas/canvas_input_callbacks.h"
#include "canvas/canvas_requests.h"
#include "canvas/canvas_text_position.h"
#include "canvas/canvas_values.h"
#include "records/note_card.h"

#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMimeData;
class QNativeGestureEvent;
class QShortcut;

namespace pelmor {

class CanvasScene;
class CanvasAccessibility;
class CanvasTimer;
class CanvasVerificationHooks;

class CanvasInputView : public QWidget {
    Q_OBJECT

public:
    // The scene must outlive the view.
    explicit CanvasInputView(CanvasScene& scene, QWidget* parent = nullptr);
    ~CanvasInputView() override;

    CanvasScene& scene() const { return scene_; }
    const CanvasInputCallbacks& callbacks() const { return callbacks_; }
    // Replaces every callback (an absent one clears the old one); source buttons show exactly when
    // something can open them.
    void setCallbacks(CanvasInputCallbacks callbacks);
    // Rebuilds the play-button tooltips and the accessibility children from the scene; runs after
    // every callback change and, coalesced, after every scene change.
    void updateAccessibility();
    CanvasAccessibility& accessibility() const { return *accessibility_; }

    // --- Shape tools -----------------------------------------------------------------------------
    // Each takes a view point. begin… answers true when it took the press.
    bool beginShape(QPointF point, bool snapping);
    bool beginExistingShape(QPointF point, bool extending);
    void dragShape(QPointF point, bool snapping);
    void finishShape(QPointF point, bool snapping);
    // Drops a shape, note or group drag and its preview; emits nothing.
    void cancelBoardDrag();

    // --- Group drags -----------------------------------------------------------------------------
    bool beginGroup(QPointF point, bool doubleClick);
    // `by` is the whole offset since the press, in canvas units.
    void dragGroup(QSizeF by);
    void finishGroup();

    // --- Key equivalents -------------------------------------------------------------------------
    // Ctrl+Z (undo, only with focus here) and Ctrl+0 (fit everything); true when handled.
    bool performKeyEquivalent(QKeyEvent* event);

    // Gesture state, for the host's tools and for tests.
    bool pointerIsDown() const { return pointerIsDown_; }
    bool didDrag() const { return didDrag_; }
    const std::optional<QUuid>& dragID() const { return dragID_; }
    const std::optional<BoardNote>& draggedNote() const { return draggedNote_; }
    const std::optional<CanvasGroupDrag>& groupDrag() const { return groupDrag_; }
    const std::optional<BoardShape>& shapeBefore() const { return shapeBefore_; }
    const std::optional<bool>& shapeEndpoint() const { return shapeEndpoint_; }
    const std::optional<QPointF>& marqueeStart() const { return marqueeStart_; }
    const std::optional<CanvasTextPosition>& textStart() const { return textStart_; }
    bool hasScrollEndTimer() const { return bool(scrollEnd_); }
    // The click count the last press was handled with.
    int clickCount() const { return clickCount_; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // A secondary click on a card: select it alone and show its menu.
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void press(QPointF p, int clickCount, Qt::KeyboardModifiers modifiers);
    void pressReading(QPointF p, int clickCount);
    void pressLayout(QPointF p, int clickCount, Qt::KeyboardModifiers modifiers);
    void drag(QPointF p, Qt::KeyboardModifiers modifiers);
    void release(QPointF p, Qt::KeyboardModifiers modifiers);
    void hover(QPointF p);
    // Ends a press that completed at once: its drag and release are ignored.
    void completePress();
    void playPoint(const QUuid& cardID, const QUuid& pointID);
    void playContinuously(const QUuid& cardID, const QUuid& pointID);
    void requestNewNote(QPointF p);
    std::optional<CanvasEditorRequest> editorRequest(const QUuid& cardID, QPointF p) const;
    void emitBoardOp(BoardOp::Kind kind, std::optional<BoardItem> before, std::optional<BoardItem> after,
                     std::optional<QUuid> batch = std::nullopt);

    void magnify(QNativeGestureEvent* event);
    // Escape while a gesture runs: everything the press set up is dropped, nothing is committed.
    void cancelPointerGesture();
    bool copySelectedText();
    void deleteSelection();
    // The one local PDF file the drag carries, when the host can import it.
    std::optional<QString> pdfFile(const QMimeData* data) const;
    // Gesture fields, previews and timers dropped and the view unregistered from the scene: it is hidden
    // or, `forGood`, destroyed (then every interaction of the scene is cancelled too).
    void detach(bool forGood);

    QPointF canvasPoint(QPointF view) const;

    CanvasScene& scene_;
    QPointer<CanvasScene> sceneAlive_;
    CanvasInputCallbacks callbacks_;

    std::optional<QUuid> dragID_;
    std::optional<CanvasSourceRequest> pressedSource_;
    bool continuousClick_ = false;
    QPointF originalOrigin_;
    QPointF downPoint_;
    std::optional<BoardNote> draggedNote_;
    std::optional<CanvasGroupDrag> groupDrag_;
    std::optional<BoardShape> shapeBefore_;
    QPointF shapeStart_;
    std::optional<bool> shapeEndpoint_;
    QPointF lastPoint_;
    bool didDrag_ = false;
    bool pointerIsDown_ = false;
    std::optional<std::pair<QUuid, QUuid>> pressedPlay_;
    std::unique_ptr<CanvasTimer> scrollEnd_;
    std::optional<QPointF> marqueeStart_;
    QSet<BoardRef> marqueeBase_;
    QSet<BoardRef> selectionBeforePointer_;
    std::optional<CanvasTextPosition> textStart_;

    // Click counting over Qt's press and double-click events.
    int clickCount_ = 0;
    quint64 lastPressTime_ = 0;
    QPointF lastPressPoint_;
    bool pressHandledAsDouble_ = false;
    bool pinchOpen_ = false;
    bool dropAccepted_ = false;
    QShortcut* fitShortcut_ = nullptr;
    CanvasAccessibility* accessibility_ = nullptr; // a child of the view
    // Automation hooks: only when the launch arguments ask for them, made again for every window.
    std::unique_ptr<CanvasVerificationHooks> verificationHooks_;
    QPointer<QWidget> hooksWindow_;
};

// How the host embeds the input view: the scene and the callbacks it supplies. makeView() creates the
// view; update() hands it the latest callbacks, every time they may have changed.
struct CanvasInputSurface {
    CanvasScene* scene = nullptr;
    CanvasInputCallbacks callbacks;

    CanvasInputView* makeView(QWidget* parent = nullptr) const;
    void update(CanvasInputView& view) const;
};

} // namespace pelmor
