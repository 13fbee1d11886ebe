/*
 * Turns mouse, wheel, pinch, key and drop events into scene changes and host callbacks. A press
 * picks one gesture and records it in members such as the pressed play badge, the shape preview,
 * the dragged note or group, the text start or the marquee corner; drag and release then act on
 * whichever is set. Drags are previewed in the scene and reach the host at the release. Pointer,
 * scroll and magnify interactions are opened on the scene by the handlers here, so a path that
 * leaves a gesture early must also end its interaction and clear its members.
 */
#include "canvas/canvas_input_view.h"

#include "canvas/canvas_accessibility.h"
#include "canvas/canvas_board_drawing.h"
#include "canvas/canvas_context_menu.h"
#include "canvas/canvas_scene.h"
#include "canvas/canvas_verification_hooks.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QShortcut>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {

constexpr double dragThreshold = 3;        // view points before a press becomes a drag
constexpr double endGrabRadius = 9;        // view points around a selected shape's end
constexpr double bodyGrabTolerance = 6;    // view points around a shape's outline
constexpr double highlighterStep = 0.5;    // canvas units between recorded highlighter points
constexpr double scrollEndDelay = 0.12;    // seconds after the last wheel event of a gesture
constexpr double preciseZoomRate = 0.012;  // per point of vertical delta
constexpr double lineZoomRate = 0.06;      // per wheel line
constexpr double linePan = 12;             // view points per wheel line
constexpr double multiClickDistance = 5;   // view points between the presses of one multiple click

const QString canvasLabel = QStringLiteral("课堂笔记画布");
const QString canvasHelp = QStringLiteral(
    "拖动文字选择，拖动空白平移。L 切换布局模式：拖卡移动、空白框选、Delete 删除。Ctrl Z 撤销；捏合或 Ctrl 滚轮缩放。Alt 画箭头才吸附。");

double length(QPointF d) { return std::hypot(d.x(), d.y()); }

BoardRef cardRef(const QUuid& id) { return {BoardRef::Kind::card, id}; }
BoardRef noteRef(const QUuid& id) { return {BoardRef::Kind::note, id}; }

QPointF qpoint(const BoardPoint& p) { return {p.x, p.y}; }
BoardPoint boardPoint(QPointF p) { return {p.x(), p.y()}; }

// Stamps an operation with a fresh id and the current UTC time. Callers leave out `before` for an
// add and `after` for a removal; a shared batch id ties together the operations of one group drag
// or one deletion.
BoardOp boardOp(BoardOp::Kind kind, std::optional<BoardItem> before, std::optional<BoardItem> after,
                std::optional<QUuid> batch) {
    BoardOp op;
    op.id = QUuid::createUuid();
    op.at = QDateTime::currentDateTimeUtc();
    op.kind = kind;
    op.before = std::move(before);
    op.after = std::move(after);
    op.batch = batch;
    return op;
}

// Shift is not in the set, so Shift+L still switches the layout mode; the delete keys test Shift
// separately.
constexpr Qt::KeyboardModifiers commandKeys = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// Ctrl and nothing else (no Shift, Alt, Meta or keypad flag).
bool exactlyCommand(Qt::KeyboardModifiers m) {
    return (m & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::KeypadModifier)) ==
           Qt::ControlModifier;
}

} // namespace

// --- Construction and host hookup -------------------------------------------------------------------

CanvasInputView::CanvasInputView(CanvasScene& scene, QWidget* parent)
    : QWidget(parent), scene_(scene), sceneAlive_(&scene) {
    setAcceptDrops(true);
    // Without tracking Qt sends moves only while a button is held, and hover() would never run.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    setAccessibleName(canvasLabel);
    setAccessibleDescription(canvasHelp);
    // Fit-all answers anywhere in the window, not only with the focus on the canvas.
    fitShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_0), this, [this] { scene_.fitAll(true); });
    fitShortcut_->setContext(Qt::WindowShortcut);
    accessibility_ = new CanvasAccessibility(this, &scene_);
}

// The scene is tested first because detach() works through the scene_ reference, which would
// dangle once the scene is gone.
CanvasInputView::~CanvasInputView() {
    // The view leaves for good: nothing it started may outlive it.
    if (sceneAlive_) detach(true);
}

// May be called again on a live view: the whole set is replaced, and the scene and the
// accessibility elements are brought in line with it in the same call, so neither offers an action
// whose callback has gone.
void CanvasInputView::setCallbacks(CanvasInputCallbacks callbacks) {
    callbacks_ = std::move(callbacks);
    scene_.setShowsSources(bool(callbacks_.onSource));
    updateAccessibility();
}

void CanvasInputView::updateAccessibility() { accessibility_->update(callbacks_); }

void CanvasInputView::contextMenuEvent(QContextMenuEvent* event) {
    auto rows = CanvasContextMenu::build(scene_, event->pos(), callbacks_);
    if (!rows) return;
    setFocus(Qt::PopupFocusReason);
    // The rows run against the callbacks and the scene as they are when one is chosen.
    QMenu* menu = canvasMenu(*rows, this, [this](const CanvasMenuItem& item) {
        CanvasContextMenu::perform(item, scene_, callbacks_);
    });
    // popup() returns at once, so the menu has to outlive this call and deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

// Gives null when there is no scene. A new view gets its callbacks through the same update() that
// serves a later change of them.
CanvasInputView* CanvasInputSurface::makeView(QWidget* parent) const {
    if (!scene) return nullptr;
    auto* view = new CanvasInputView(*scene, parent);
    update(*view);
    return view;
}

void CanvasInputSurface::update(CanvasInputView& view) const { view.setCallbacks(callbacks); }

QPointF CanvasInputView::canvasPoint(QPointF view) const { return scene_.viewport().toCanvas(view); }

void CanvasInputView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, such as a minimised window being restored.
    // hideEvent() kept the scene attached in that case, so there is nothing to claim again.
    if (!event->spontaneous()) scene_.setInputView(this);
    // Hiding and showing within one window keeps the hooks; they are installed anew only once the
    // view sits in a different window.
    if (window() != hooksWindow_) {
        hooksWindow_ = window();
        verificationHooks_ = CanvasVerificationHooks::install(*this, scene_);
    }
}

void CanvasInputView::hideEvent(QHideEvent* event) {
    // A minimised window keeps its gestures; a hidden view (another tab, a closed window) drops them
    // but leaves the scene's highlight, text selection and pending reveal for when it shows again.
    if (!event->spontaneous()) detach(false);
    QWidget::hideEvent(event);
}

// Ends whatever is in progress without committing it. The press state is cleared first, so a
// release that arrives later finds no pointer down and does nothing. For good, the scene is told
// to cancel its interactions as a whole; for a hide, only the move, the marquee and the
// interaction kinds opened by this view are undone.
void CanvasInputView::detach(bool forGood) {
    scrollEnd_.reset();
    pinchOpen_ = false;
    pressedPlay_.reset();
    pressedSource_.reset();
    textStart_.reset();
    pointerIsDown_ = false;
    dragID_.reset();
    didDrag_ = false;
    marqueeStart_.reset();
    cancelBoardDrag();
    if (forGood) {
        scene_.cancelInteractions();
    } else {
        scene_.finishMove(true);
        scene_.setMarquee(std::nullopt);
        for (CanvasInteraction kind : {CanvasInteraction::pointer, CanvasInteraction::scroll, CanvasInteraction::magnify})
            if (scene_.interactions().contains(kind)) scene_.endInteraction(kind);
    }
    // Another view may have claimed the scene in the meantime, and its claim must stand.
    if (scene_.inputView() == this) scene_.setInputView(nullptr);
}

void CanvasInputView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    scene_.updateSize(QSizeF(size()));
}

bool CanvasInputView::event(QEvent* event) {
    switch (event->type()) {
    // QWidget has no separate handler for native gestures, so pinches are picked out here.
    case QEvent::NativeGesture:
        magnify(static_cast<QNativeGestureEvent*>(event));
        return true;
    // Qt sends this before it looks for a matching shortcut. Accepting it makes the key arrive in
    // keyPressEvent() as an ordinary press, so the conditions below should stay in step with the
    // ones there.
    case QEvent::ShortcutOverride: {
        // Keys the canvas acts on are not taken by the window's shortcuts while it has the focus.
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers m = key->modifiers();
        bool ours = false;
        switch (key->key()) {
        case Qt::Key_Z:
            ours = exactlyCommand(m) && !pointerIsDown_ && callbacks_.onUndo;
            break;
        case Qt::Key_L:
            ours = !(m & commandKeys);
            break;
        case Qt::Key_C:
            // With no text selected the key is left alone, and a copy shortcut of the window still
            // works.
            ours = (m & Qt::ControlModifier) && !scene_.textSelection().empty();
            break;
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            ours = true;
            break;
        case Qt::Key_Escape:
            // Claimed only while there is something to cancel; otherwise Escape stays free for the
            // window's own use.
            ours = pointerIsDown_ || scene_.tool() != CanvasTool::select || !scene_.textSelection().empty() ||
                   scene_.shapePreview() || draggedNote_ || groupDrag_;
            break;
        default:
            break;
        }
        if (ours) {
            event->accept();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

// --- Pointer ---------------------------------------------------------------------------------------

void CanvasInputView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF p = event->position();
    const quint64 t = event->timestamp();
    // The time order is checked before subtracting because the timestamps are unsigned and a
    // smaller t would wrap to a huge interval. With a 400 ms interval, presses at 1000 and 1300 ms
    // that lie 3 view points apart count as clicks 1 and 2; at 6 points apart the count starts
    // again at 1.
    const bool repeated = clickCount_ > 0 && t >= lastPressTime_ &&
                          t - lastPressTime_ <= quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval()) &&
                          length(p - lastPressPoint_) <= multiClickDistance;
    lastPressTime_ = t;
    lastPressPoint_ = p;
    press(p, repeated ? clickCount_ + 1 : 1, event->modifiers());
}

void CanvasInputView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    const QPointF p = event->position();
    // Qt follows the second press with this event; that press was already counted.
    if (event->timestamp() == lastPressTime_ && p == lastPressPoint_ && clickCount_ >= 2) return;
    // Otherwise the event itself stands for the second click; press() first abandons any gesture
    // that an earlier press left open.
    lastPressTime_ = event->timestamp();
    lastPressPoint_ = p;
    press(p, 2, event->modifiers());
}

void CanvasInputView::mouseMoveEvent(QMouseEvent* event) {
    // A move with only some other button held neither drags nor hovers.
    if (event->buttons() & Qt::LeftButton)
        drag(event->position(), event->modifiers());
    else if (event->buttons() == Qt::NoButton)
        hover(event->position());
}

void CanvasInputView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    release(event->position(), event->modifiers());
}

void CanvasInputView::leaveEvent(QEvent* event) {
    scene_.setHoveredPointID(std::nullopt);
    QWidget::leaveEvent(event);
}

// Looks for a point only within the card under the pointer, and clears the hover when either test
// finds nothing.
void CanvasInputView::hover(QPointF p) {
    std::optional<QUuid> point;
    if (auto card = scene_.hitTest(p)) point = scene_.pointHitTest(p, *card);
    scene_.setHoveredPointID(point);
}

// Closes a press that has already done its work. The moves and the release that still follow find
// pointerIsDown_ false and return at once, so the same click cannot act twice.
void CanvasInputView::completePress() {
    pointerIsDown_ = false;
    scene_.endInteraction(CanvasInteraction::pointer);
}

// Opens the pointer interaction and picks the gesture. The order of the tests is the priority: the
// sources of a card or point (select tool only), then a shape tool, then the handler of the
// current mode. A new kind of target must be placed in this order with care, since the first one
// that answers keeps the whole press.
void CanvasInputView::press(QPointF p, int clickCount, Qt::KeyboardModifiers modifiers) {
    // A press while an earlier gesture is still open (its release never came) abandons that gesture:
    // nothing half-done is ever committed by a later release.
    if (pointerIsDown_) {
        cancelBoardDrag();
        cancelPointerGesture();
    }
    clickCount_ = clickCount;
    setFocus(Qt::MouseFocusReason);
    scene_.beginInteraction(CanvasInteraction::pointer);
    pointerIsDown_ = true;
    downPoint_ = p;
    lastPoint_ = p;
    // Kept so that cancelling a marquee can put the earlier selection back.
    selectionBeforePointer_ = scene_.selection();

    pressedSource_.reset();
    if (callbacks_.onSource && scene_.tool() == CanvasTool::select) pressedSource_ = scene_.sourceHitTest(p);
    didDrag_ = false;
    if (pressedSource_) {
        dragID_.reset();
        return; // the release decides
    }
    dragID_.reset();
    textStart_.reset();

    // With a shape tool active and the board open to changes, the press starts a shape whatever
    // lies beneath it.
    if (beginShape(p, modifiers & Qt::AltModifier)) return;
    if (!scene_.layoutMode())
        pressReading(p, clickCount);
    else
        pressLayout(p, clickCount, modifiers);
}

// Gives nothing when the id belongs to no card in the scene; both callers then carry on with the
// press as an ordinary one. Over a point of the card the editor is asked for that point, elsewhere
// for the title.
std::optional<CanvasEditorRequest> CanvasInputView::editorRequest(const QUuid& cardID, QPointF p) const {
    const auto& cards = scene_.cards();
    auto card = std::find_if(cards.begin(), cards.end(), [&](const NoteCard& c) { return c.id == cardID; });
    if (card == cards.end()) return std::nullopt;
    CanvasEditorRequest request;
    request.id = QUuid::createUuid();
    request.card = *card;
    if (auto point = scene_.pointHitTest(p, cardID))
        request.mode = CanvasEditorRequest::Point{*point};
    else
        request.mode = CanvasEditorRequest::Title{};
    return request;
}

// Adds nothing to the board itself: the draft goes to the host with the flag that marks it as new,
// whereas requests for existing notes pass false.
void CanvasInputView::requestNewNote(QPointF p) {
    if (!callbacks_.onNoteEdit) return;
    const QPointF c = canvasPoint(p);
    BoardNote note;
    note.id = QUuid::createUuid();
    note.color = BoardColor::yellow;
    note.x = c.x();
    note.y = c.y();
    note.width = 240;
    note.atSec = callbacks_.noteAtSec;
    note.createdAt = QDateTime::currentDateTimeUtc();
    callbacks_.onNoteEdit(CanvasNoteRequest{QUuid::createUuid(), note, true});
}

// Reading mode clears both selections before anything else. A play badge waits for the release; a
// double click tries page, note and card in that order, and on empty canvas asks for a new note if
// the board can be changed. When none of these takes the press, it becomes a text selection or a
// pan.
void CanvasInputView::pressReading(QPointF p, int clickCount) {
    scene_.select(std::nullopt, false);
    scene_.setTextSelection({});

    if (auto play = scene_.playHitTest(p)) pressedPlay_ = std::pair(play->cardID, play->pointID);
    else pressedPlay_.reset();
    // Remembered until the release, which then plays on from the point instead of playing that
    // point alone. A third quick click counts as well.
    continuousClick_ = clickCount >= 2 && callbacks_.onPlayFrom;
    if (pressedPlay_) return; // the release plays

    if (clickCount == 2) {
        if (auto page = scene_.pageHitTest(p)) {
            if (callbacks_.onOpenPage) callbacks_.onOpenPage(*page);
            completePress();
            return;
        }
        if (auto note = scene_.noteHitTest(p)) {
            if (callbacks_.onNoteEdit) callbacks_.onNoteEdit(CanvasNoteRequest{QUuid::createUuid(), *note, false});
            completePress();
            return;
        }
        const auto card = scene_.hitTest(p);
        if (card) {
            if (auto request = editorRequest(*card, p)) {
                if (callbacks_.onEdit) callbacks_.onEdit(*request);
                completePress();
                return;
            }
        } else if (callbacks_.onBoardOp) {
            requestNewNote(p);
            completePress();
            return;
        }
    }
    // Over card text the drag selects text; elsewhere it pans.
    textStart_ = scene_.textHit(p, std::nullopt, false);
}

// Layout mode tries shapes, notes, group titles, then cards and pages, and starts a marquee on
// empty canvas. Each earlier layer returns once it has taken the press, so the code further down
// can rely on none of them having been hit.
void CanvasInputView::pressLayout(QPointF p, int clickCount, Qt::KeyboardModifiers modifiers) {
    const bool shift = modifiers & Qt::ShiftModifier;
    const bool option = modifiers & Qt::AltModifier;
    if (beginExistingShape(p, shift)) return;

    if (auto note = scene_.noteHitTest(p)) {
        scene_.select(noteRef(note->id), shift);
        if (clickCount == 2 && callbacks_.onBoardOp && callbacks_.onNoteEdit) {
            callbacks_.onNoteEdit(CanvasNoteRequest{QUuid::createUuid(), *note, false});
            completePress();
        } else if (shift || !callbacks_.onBoardOp) {
            // Shift only changes the selection, and a read-only board allows no move, so in both
            // cases the press ends here without a drag.
            completePress();
        } else {
            draggedNote_ = *note;
        }
        return;
    }

    if (beginGroup(p, clickCount == 2)) return;

    dragID_ = scene_.hitTest(p);
    if (!dragID_) dragID_ = scene_.pageHitTest(p);
    // With Alt held on empty canvas no gesture is recorded at all, and drag() falls through to
    // panning.
    if (!dragID_ && !option) marqueeStart_ = canvasPoint(p);
    else marqueeStart_.reset();
    // The selection the marquee builds on: with Shift the present one, otherwise an empty one. It
    // stays fixed during the drag, so an item the rectangle leaves again is judged afresh at each
    // step.
    marqueeBase_ = shift ? scene_.selection() : QSet<BoardRef>{};

    if (shift && dragID_) {
        // frames() holds the cards, so an id missing from it is a page, for which no board
        // reference is passed.
        if (scene_.frames().contains(*dragID_))
            scene_.select(cardRef(*dragID_), true);
        else
            scene_.select(std::nullopt, true);
        dragID_.reset();
        pressedPlay_.reset();
        didDrag_ = false;
        marqueeStart_.reset();
        completePress();
        return;
    }
    if (!shift) scene_.setSelectedID(dragID_);

    if (auto play = scene_.playHitTest(p)) pressedPlay_ = std::pair(play->cardID, play->pointID);
    else pressedPlay_.reset();
    continuousClick_ = clickCount >= 2 && callbacks_.onPlayFrom;
    didDrag_ = false;
    // The badge wins over the card beneath it: moving from here cancels the click and never drags
    // the card.
    if (pressedPlay_) {
        dragID_.reset();
        return;
    }

    if (clickCount == 2 && dragID_ && scene_.pageFrames().contains(*dragID_)) {
        // Copied and cleared before the callback runs, so the gesture is already over if the host
        // changes the scene from there.
        const QUuid page = *dragID_;
        dragID_.reset();
        completePress();
        if (callbacks_.onOpenPage) callbacks_.onOpenPage(page);
        return;
    }
    if (clickCount == 2 && dragID_) {
        if (auto request = editorRequest(*dragID_, p)) {
            dragID_.reset();
            completePress();
            if (callbacks_.onEdit) callbacks_.onEdit(*request);
            return;
        }
    }
    // The origin at the press is the fixed base of the drag. Each step adds the whole movement to
    // it, so rounding errors do not pile up from step to step.
    if (dragID_) {
        if (auto f = scene_.frames().constFind(*dragID_); f != scene_.frames().constEnd())
            originalOrigin_ = f->origin();
        else if (auto pf = scene_.pageFrames().constFind(*dragID_); pf != scene_.pageFrames().constEnd())
            originalOrigin_ = pf->origin();
        else
            originalOrigin_ = QPointF(0, 0);
    }
    // Alt is left out here because an Alt press on empty canvas is meant for panning.
    if (clickCount == 2 && !dragID_ && callbacks_.onBoardOp && !option) {
        requestNewNote(p);
        marqueeStart_.reset();
        completePress();
    }
    didDrag_ = false;
}

void CanvasInputView::drag(QPointF p, Qt::KeyboardModifiers modifiers) {
    if (!pointerIsDown_) return;
    // Shapes go first because dragShape() has its own rules for small movements; the common
    // threshold below would hold back the first stretch of a new line.
    if (scene_.shapePreview()) {
        dragShape(p, modifiers & Qt::AltModifier);
        return;
    }
    const QPointF d = p - downPoint_;
    // Once the threshold has been passed it no longer applies, so a drag that returns to its
    // starting place still follows the pointer all the way back.
    if (!didDrag_ && length(d) < dragThreshold) return;
    didDrag_ = true;
    const double scale = scene_.viewport().scale;

    if (pressedPlay_ || pressedSource_) return; // moving only cancels the click
    if (textStart_) {
        // The starting card's id is passed so that the end is looked for in the same card. When
        // there is no hit, the last selection stays as it is.
        if (auto end = scene_.textHit(p, textStart_->cardID, true)) scene_.selectText(*textStart_, *end);
    } else if (groupDrag_) {
        // The pointer moves in view points, the board is in canvas units: 40 view points at scale
        // 2 are 20 canvas units. The note and card drags below divide in the same way.
        dragGroup(QSizeF(d.x() / scale, d.y() / scale));
    } else if (draggedNote_) {
        // Only the preview place changes here; the note on the board keeps its old place until the
        // host handles the operation sent at the release.
        QHash<QUuid, QPointF> origins = scene_.noteOrigins();
        origins.insert(draggedNote_->id, QPointF(draggedNote_->x + d.x() / scale, draggedNote_->y + d.y() / scale));
        scene_.setNoteOrigins(std::move(origins));
    } else if (dragID_) {
        // A card that started at x = 100 and is dragged 40 view points to the right at scale 2 is
        // previewed at x = 120.
        scene_.previewMove(*dragID_, originalOrigin_ + d / scale);
        lastPoint_ = p;
    } else if (marqueeStart_) {
        const QPointF q = canvasPoint(p);
        const QPointF s = *marqueeStart_;
        // Taking the smaller corner and the absolute size makes the rectangle valid in whichever
        // direction it is drawn: from (100, 80) to (60, 120) it starts at (60, 80) and is 40 by
        // 40.
        scene_.selectIn(CanvasRect(std::min(s.x(), q.x()), std::min(s.y(), q.y()), std::abs(q.x() - s.x()),
                                   std::abs(q.y() - s.y())),
                        marqueeBase_);
        lastPoint_ = p;
    } else {
        // Panning is incremental; its first step includes the movement below the threshold.
        const QPointF step = p - lastPoint_;
        scene_.pan(QSizeF(step.x(), step.y()));
        lastPoint_ = p;
    }
}

// Commits the open gesture. A shape finishes on its own path; for the rest, each step acts only if
// its member is set. The members are cleared and the pointer interaction ended at the bottom,
// which is why the steps in between do not return early.
void CanvasInputView::release(QPointF p, Qt::KeyboardModifiers modifiers) {
    if (!pointerIsDown_) return;
    if (scene_.shapePreview()) {
        finishShape(p, modifiers & Qt::AltModifier);
        pointerIsDown_ = false;
        scene_.endInteraction(CanvasInteraction::pointer);
        return;
    }
    if (groupDrag_) finishGroup();

    if (pressedSource_) {
        // Counts as a click only if the pointer stayed within the threshold and is still on the
        // source that was pressed.
        if (!didDrag_ && scene_.sourceHitTest(p) == pressedSource_ && callbacks_.onSource) callbacks_.onSource(*pressedSource_);
        pressedSource_.reset();
    }
    if (pressedPlay_) {
        const auto [cardID, pointID] = *pressedPlay_;
        const auto hit = scene_.playHitTest(p);
        // Both ids must match, so pressing one badge and letting go on another plays nothing.
        if (!didDrag_ && hit && hit->cardID == cardID && hit->pointID == pointID) {
            if (continuousClick_)
                playContinuously(cardID, pointID);
            else
                playPoint(cardID, pointID);
        }
        pressedPlay_.reset();
    }
    if (didDrag_) {
        if (auto move = scene_.finishMove(false)) {
            // Cards and pages share one move in the scene; the id tells them apart, as each has
            // its own callback.
            if (scene_.pageFrames().contains(move->id)) {
                if (callbacks_.onMovePage) callbacks_.onMovePage(move->id, move->origin);
            } else if (callbacks_.onMove) {
                callbacks_.onMove(move->id, move->origin);
            }
        }
    }
    if (draggedNote_) {
        // An entry exists only once a drag has passed the threshold, so a plain click on a note
        // sends no operation.
        if (auto origin = scene_.noteOrigins().constFind(draggedNote_->id); origin != scene_.noteOrigins().constEnd()) {
            BoardNote moved = *draggedNote_;
            moved.x = origin->x();
            moved.y = origin->y();
            emitBoardOp(BoardOp::Kind::update, BoardItem::note(*draggedNote_), BoardItem::note(moved));
        }
    }
    draggedNote_.reset();
    scene_.setNoteOrigins({});
    textStart_.reset();
    dragID_.reset();
    didDrag_ = false;
    pointerIsDown_ = false;
    marqueeStart_.reset();
    scene_.setMarquee(std::nullopt);
    scene_.endInteraction(CanvasInteraction::pointer);
}

void CanvasInputView::playPoint(const QUuid& cardID, const QUuid& pointID) {
    CanvasContextMenu::playPoint(scene_, callbacks_, cardID, pointID);
}

void CanvasInputView::playContinuously(const QUuid& cardID, const QUuid& pointID) {
    CanvasContextMenu::playContinuously(scene_, callbacks_, cardID, pointID);
}

// Does nothing on a read-only board, so callers may emit without testing for the callback.
void CanvasInputView::emitBoardOp(BoardOp::Kind kind, std::optional<BoardItem> before, std::optional<BoardItem> after,
                                  std::optional<QUuid> batch) {
    if (callbacks_.onBoardOp) callbacks_.onBoardOp(boardOp(kind, std::move(before), std::move(after), batch));
}

// --- Shape tools -------------------------------------------------------------------------------------

bool CanvasInputView::beginShape(QPointF p, bool snapping) {
    const auto kind = shapeKind(scene_.tool());
    if (!callbacks_.onBoardOp || !kind) return false;
    const QPointF c = canvasPoint(p);
    BoardShape shape;
    shape.id = QUuid::createUuid();
    shape.kind = *kind;
    // Both ends start on the pressed point; a shape that never grows beyond the threshold is
    // dropped again in finishShape().
    shape.from = shape.to = boardPoint(c);
    if (*kind == BoardShape::Kind::arrow && snapping) shape.fromRef = scene_.boardRef(p);
    shape.color = scene_.inkColor();
    shape.lineWidth = *kind == BoardShape::Kind::highlighter ? highlighterWidth(scene_.strokeWidth())
                                                             : lineWidth(scene_.strokeWidth());
    shape.createdAt = QDateTime::currentDateTimeUtc();
    if (*kind == BoardShape::Kind::highlighter) shape.path = std::vector<BoardPoint>{boardPoint(c)};
    // Read out now because the shape is moved into the scene on the next line.
    const auto snap = shape.fromRef;
    scene_.setShapePreview(std::move(shape));
    scene_.setSnapTarget(snap);
    return true;
}

// Updates the preview for three cases. A new highlighter stroke collects points, an existing shape
// grabbed by its body moves as a whole, and otherwise one end follows the pointer. shapeBefore_ is
// set only for existing shapes; shapeEndpoint_ is true for the `from` end, false for the `to` end
// and empty for a whole move or a new shape, whose `to` end is the one that follows.
void CanvasInputView::dragShape(QPointF p, bool snapping) {
    if (!scene_.shapePreview()) return;
    BoardShape preview = *scene_.shapePreview();
    const QPointF c = canvasPoint(p);
    const double scale = scene_.viewport().scale;

    if (preview.kind == BoardShape::Kind::highlighter && !shapeBefore_) {
        preview.to = boardPoint(c);
        // Points closer than the step to the last recorded one are skipped, which keeps slow
        // strokes short; `to` follows the pointer all the same.
        if (preview.path && !preview.path->empty() && length(c - qpoint(preview.path->back())) >= highlighterStep)
            preview.path->push_back(boardPoint(c));
        scene_.setShapePreview(std::move(preview));
        return;
    }
    // The canvas distance is scaled back to view points: 1 canvas unit at scale 2 is 2 view
    // points, still below 3, so the shape is put back exactly as it was.
    if (shapeBefore_ && length(c - shapeStart_) * scale < dragThreshold) {
        scene_.setShapePreview(*shapeBefore_); // jitter never alters a shape
        return;
    }
    if (shapeBefore_ && !shapeEndpoint_) {
        // A moved shape leaves its anchors and starts from where its ends were drawn.
        const QPointF d = c - shapeStart_;
        // Taken from the shape as it was at the press, not from the preview, so the total offset
        // is applied once at every step.
        const auto [f, t] = CanvasBoardDrawing::endpoints(*shapeBefore_, scene_.selectableFrames());
        preview.from = boardPoint(f + d);
        preview.to = boardPoint(t + d);
        preview.fromRef.reset();
        preview.toRef.reset();
        if (shapeBefore_->path) {
            std::vector<BoardPoint> path;
            path.reserve(shapeBefore_->path->size());
            for (const BoardPoint& q : *shapeBefore_->path) path.push_back(boardPoint(qpoint(q) + d));
            preview.path = std::move(path);
        } else {
            preview.path.reset();
        }
    } else {
        // Empty unless an arrow is dragged with Alt over something to hold on to. Assigning it
        // below also removes the anchor which that end had before.
        const std::optional<BoardRef> ref =
            preview.kind == BoardShape::Kind::arrow && snapping ? scene_.boardRef(p) : std::nullopt;
        if (shapeEndpoint_ == true) {
            preview.from = boardPoint(c);
            preview.fromRef = ref;
        } else {
            preview.to = boardPoint(c);
            preview.toRef = ref;
        }
    }
    // After a whole move both references are empty, so this clears the mark.
    scene_.setSnapTarget(shapeEndpoint_ == true ? preview.fromRef : preview.toRef);
    scene_.setShapePreview(std::move(preview));
}

// Runs one last drag step so that the release position counts. The preview, the snap mark and the
// saved shape are all cleared before the operation goes out, so the host's callback finds no shape
// gesture open.
void CanvasInputView::finishShape(QPointF p, bool snapping) {
    dragShape(p, snapping);
    if (!scene_.shapePreview()) return;
    const BoardShape shape = *scene_.shapePreview();
    scene_.setShapePreview(std::nullopt);
    scene_.setSnapTarget(std::nullopt);
    const std::optional<BoardShape> before = std::exchange(shapeBefore_, std::nullopt);
    shapeEndpoint_.reset();

    if (!before) {
        const CanvasRect b = CanvasBoardDrawing::bounds(shape, scene_.selectableFrames());
        // Too small in both directions to be a deliberate shape: bounds of 5 by 4 canvas units at
        // scale 0.5 show as 2.5 by 2 view points and are dropped.
        if (std::max(b.width, b.height) * scene_.viewport().scale < dragThreshold) return;
        emitBoardOp(BoardOp::Kind::add, std::nullopt, BoardItem::shape(shape));
        return;
    }
    // Clicking a shape just to select it, or moving it less than the threshold, leaves it equal
    // and sends nothing.
    if (shape == *before) return;
    emitBoardOp(BoardOp::Kind::update, BoardItem::shape(*before), BoardItem::shape(shape));
}

// Searches in two passes, each from the last shape to the first so that later shapes win. The ends
// of selected shapes come first, even where a note lies over them; only then are the bodies of all
// shapes tried. Returns true whenever the press was taken, even if no drag follows.
bool CanvasInputView::beginExistingShape(QPointF p, bool extending) {
    const auto& shapes = scene_.board().shapes;
    if (shapes.empty()) return false;
    const QPointF c = canvasPoint(p);
    const double scale = scene_.viewport().scale;
    const SelectableFrames frames = scene_.selectableFrames();

    const BoardShape* grabbed = nullptr;
    std::optional<bool> endpoint;
    const QSet<QUuid>& selected = scene_.selectedShapeIDs();
    for (auto it = shapes.rbegin(); it != shapes.rend() && !grabbed; ++it) {
        if (!selected.contains(it->id)) continue;
        const auto [f, t] = CanvasBoardDrawing::endpoints(*it, frames);
        // Dividing by the scale keeps the grab area the same size on the screen: 9 view points are
        // 4.5 canvas units at scale 2 and 18 at scale 0.5.
        if (length(f - c) <= endGrabRadius / scale) {
            grabbed = &*it;
            endpoint = true;
        } else if (length(t - c) <= endGrabRadius / scale) {
            grabbed = &*it;
            endpoint = false;
        }
    }
    // A sticky note covers the shapes beneath it.
    if (!grabbed && !scene_.noteHitTest(p))
        for (auto it = shapes.rbegin(); it != shapes.rend(); ++it)
            if (CanvasBoardDrawing::hit(*it, c, frames, bodyGrabTolerance / scale)) {
                grabbed = &*it;
                break;
            }
    if (!grabbed) return false;

    if (extending) {
        QSet<QUuid> ids = selected;
        // remove() reports whether the id was there, so this takes a selected shape out and puts
        // an unselected one in.
        if (!ids.remove(grabbed->id)) ids.insert(grabbed->id);
        scene_.setSelectedShapeIDs(std::move(ids));
        return true;
    }
    const BoardShape shape = *grabbed; // select() may not touch the board, but keep a copy anyway
    scene_.select(std::nullopt, false);
    // Read again after select(), which may have changed the set.
    QSet<QUuid> ids = scene_.selectedShapeIDs();
    ids.insert(shape.id);
    scene_.setSelectedShapeIDs(std::move(ids));
    // On a read-only board the shape is selected but cannot be dragged. The preview set here is
    // what sends the following moves and the release to the shape code.
    if (callbacks_.onBoardOp) {
        shapeBefore_ = shape;
        shapeStart_ = c;
        shapeEndpoint_ = endpoint;
        scene_.setShapePreview(shape);
    }
    return true;
}

// Drops the previews of shapes, notes and groups without sending an operation. The pointer state
// is left untouched, so a caller that gives up a whole press also needs cancelPointerGesture() or
// clears that state itself.
void CanvasInputView::cancelBoardDrag() {
    shapeBefore_.reset();
    shapeEndpoint_.reset();
    scene_.setShapePreview(std::nullopt);
    scene_.setSnapTarget(std::nullopt);
    draggedNote_.reset();
    scene_.setNoteOrigins({});
    if (groupDrag_) {
        groupDrag_.reset();
        scene_.finishGroupPreview();
    }
}

// --- Group drags -------------------------------------------------------------------------------------

bool CanvasInputView::beginGroup(QPointF p, bool doubleClick) {
    if (scene_.hitTest(p)) return false; // a card over a title bar takes the press
    const auto group = scene_.groupHitTest(p);
    if (!group) return false;
    scene_.select(std::nullopt, false);
    scene_.setSelectedGroupID(group->id);
    if (doubleClick) {
        if (callbacks_.onBoardOp && callbacks_.onGroupEdit)
            callbacks_.onGroupEdit(CanvasGroupRequest{QUuid::createUuid(), *group, false});
        return true;
    }
    // The group is still selected on a read-only board, and the press counts as taken.
    if (!callbacks_.onBoardOp) return true;
    const QSet<BoardRef> members(group->members.begin(), group->members.end());
    // Records where each member stands at the press. Cards need only their origin, and one without
    // a frame is left out; notes are copied whole because the operations sent later carry the full
    // note before and after the move.
    CanvasGroupDrag drag;
    for (const NoteCard& card : scene_.cards())
        if (members.contains(cardRef(card.id)))
            if (auto f = scene_.frames().constFind(card.id); f != scene_.frames().constEnd())
                drag.cards.insert(card.id, f->origin());
    for (const BoardNote& note : scene_.board().notes)
        if (members.contains(noteRef(note.id))) drag.notes.push_back(note);
    groupDrag_ = std::move(drag);
    return true;
}

void CanvasInputView::dragGroup(QSizeF d) {
    if (!groupDrag_) return;
    // finishGroup() commits this last previewed movement rather than the position of the release.
    groupDrag_->delta = d;
    const QPointF offset(d.width(), d.height());
    QHash<QUuid, QPointF> origins;
    for (auto it = groupDrag_->cards.constBegin(); it != groupDrag_->cards.constEnd(); ++it)
        origins.insert(it.key(), *it + offset);
    scene_.previewGroup(std::move(origins));
    QHash<QUuid, QPointF> notes;
    for (const BoardNote& note : groupDrag_->notes) notes.insert(note.id, QPointF(note.x, note.y) + offset);
    scene_.setNoteOrigins(std::move(notes));
}

void CanvasInputView::finishGroup() {
    if (!groupDrag_) return;
    // Taken out of the member first, so no group drag is open any more while the host's callbacks
    // run.
    const CanvasGroupDrag drag = *std::exchange(groupDrag_, std::nullopt);
    // A press that never passed the threshold left the movement at zero and reports nothing.
    if (!drag.delta.isNull()) {
        const QPointF d(drag.delta.width(), drag.delta.height());
        // Member cards keep their deck links: a group drag drops near no page.
        scene_.clearFinishedDropPageID();
        // The iteration order of a QHash is not fixed; sorting by id string hands the cards to the
        // host in the same order every time.
        std::vector<std::pair<QString, QUuid>> ids;
        for (auto it = drag.cards.constBegin(); it != drag.cards.constEnd(); ++it)
            ids.emplace_back(it.key().toString(QUuid::WithoutBraces).toUpper(), it.key());
        std::sort(ids.begin(), ids.end());
        if (callbacks_.onMove)
            for (const auto& [key, id] : ids) callbacks_.onMove(id, drag.cards.value(id) + d);
        // One batch id for all moved notes, so the host can tell that they belong to one drag. The
        // cards go through onMove one by one and carry no batch.
        const QUuid batch = QUuid::createUuid();
        for (const BoardNote& note : drag.notes) {
            BoardNote moved = note;
            moved.x += d.x();
            moved.y += d.y();
            emitBoardOp(BoardOp::Kind::update, BoardItem::note(note), BoardItem::note(moved), batch);
        }
    }
    // The previews are taken down only after the host has been told of the new places.
    scene_.setNoteOrigins({});
    scene_.finishGroupPreview();
}

// --- Wheel and pinch ---------------------------------------------------------------------------------

void CanvasInputView::wheelEvent(QWheelEvent* event) {
    event->accept();
    scene_.beginInteraction(CanvasInteraction::scroll);
    // Each further event drops the pending end, so the interaction stays open until 0.12 seconds
    // pass without one.
    scrollEnd_.reset();
    const Qt::ScrollPhase phase = event->phase();
    // A wheel without phases, or the end of a trackpad gesture and its momentum.
    if (phase == Qt::NoScrollPhase || phase == Qt::ScrollEnd) {
        // The timer belongs to the scene's clock and may fire after the view is gone, hence the
        // guarded pointer.
        QPointer<CanvasInputView> self(this);
        scrollEnd_ = scene_.clock().singleShot(scrollEndDelay, [self] {
            if (self) self->scene_.endInteraction(CanvasInteraction::scroll);
        });
    }
    // During a press the wheel must not shift the canvas under the gesture, but the scroll
    // interaction above is still opened and closed properly.
    if (pointerIsDown_) return;

    const bool precise = !event->pixelDelta().isNull();
    // angleDelta() reports 120 for one notch of a common wheel, so a notch becomes 1 here: it pans
    // by 12 view points, or zooms by exp(0.06), about 1.06.
    const QPointF delta = precise ? QPointF(event->pixelDelta()) : QPointF(event->angleDelta()) / 120.0;
    if (event->modifiers() & Qt::ControlModifier) {
        // The exponential makes equal steps in and out cancel, since their factors multiply to 1.
        // The pointer position is passed as the place to zoom about.
        scene_.zoom(std::exp(delta.y() * (precise ? preciseZoomRate : lineZoomRate)), event->position());
        return;
    }
    const double m = precise ? 1 : linePan;
    scene_.pan(QSizeF(m * delta.x(), m * delta.y()));
}

void CanvasInputView::magnify(QNativeGestureEvent* event) {
    switch (event->gestureType()) {
    case Qt::BeginNativeGesture:
        scene_.beginInteraction(CanvasInteraction::magnify);
        pinchOpen_ = true;
        break;
    case Qt::ZoomNativeGesture:
        scene_.beginInteraction(CanvasInteraction::magnify);
        // The gesture reports a change, not a factor: 0.1 becomes 1.1. The lower bound keeps the
        // factor above zero for values of -1 or less.
        if (!pointerIsDown_) scene_.zoom(std::max(event->value() + 1, 0.01), event->position());
        // A zoom outside a begun gesture is a whole gesture of its own.
        if (!pinchOpen_) scene_.endInteraction(CanvasInteraction::magnify);
        break;
    case Qt::EndNativeGesture:
        scene_.endInteraction(CanvasInteraction::magnify);
        pinchOpen_ = false;
        break;
    default:
        event->ignore();
        return;
    }
    event->accept();
}

// --- Keys --------------------------------------------------------------------------------------------

bool CanvasInputView::performKeyEquivalent(QKeyEvent* event) {
    if (!exactlyCommand(event->modifiers())) return false;
    // Not during a press, since an undo could change the board underneath the open drag.
    if (event->key() == Qt::Key_Z && window()->focusWidget() == this && !pointerIsDown_ && callbacks_.onUndo) {
        callbacks_.onUndo();
        return true;
    }
    if (event->key() == Qt::Key_0) {
        scene_.fitAll(true);
        return true;
    }
    return false;
}

void CanvasInputView::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers m = event->modifiers();
    const bool focused = window()->focusWidget() == this;
    const int key = event->key();

    // Auto-repeat is ignored, otherwise holding L would flip the mode back and forth.
    if (key == Qt::Key_L && !(m & commandKeys) && focused && !pointerIsDown_ && !event->isAutoRepeat()) {
        scene_.setLayoutMode(!scene_.layoutMode());
        return;
    }
    // With no text selected this is false, and the key goes on to the tests below.
    if (key == Qt::Key_C && (m & Qt::ControlModifier) && copySelectedText()) return;
    // Escape works in two steps. The tool, the text selection and board drags are reset in any
    // case; further down an open press is cancelled too and the key ends there. With no press open
    // it goes on to QWidget, so a parent may still act on it.
    if (key == Qt::Key_Escape) {
        scene_.setTool(CanvasTool::select);
        textStart_.reset();
        scene_.setTextSelection({});
        cancelBoardDrag();
    }
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
        // Never passed on, so no other part of the window deletes on the canvas's behalf.
        event->accept();
        // Deletes in layout mode only, on a fresh key press without modifiers. In reading mode the
        // key is swallowed with no effect.
        if (scene_.layoutMode() && focused && !pointerIsDown_ && !event->isAutoRepeat() &&
            !(m & (Qt::ShiftModifier | commandKeys)))
            deleteSelection();
        return;
    }
    if (key == Qt::Key_Escape && pointerIsDown_) {
        cancelPointerGesture();
        return;
    }
    if (performKeyEquivalent(event)) return;
    QWidget::keyPressEvent(event);
}

// Joins the selected part of each anchor, one per line. The text is cut from the snapshot stored
// in the anchor, not from the cards.
bool CanvasInputView::copySelectedText() {
    const auto& anchors = scene_.textSelection();
    if (anchors.empty()) return false;
    QStringList parts;
    for (const BoardTextAnchor& a : anchors) parts << a.snapshot.mid(a.location, a.length);
    QGuiApplication::clipboard()->setText(parts.join(QLatin1Char('\n')));
    return true;
}

void CanvasInputView::deleteSelection() {
    const LessonBoard& board = scene_.board();
    if (scene_.selection().isEmpty() && scene_.selectedShapeIDs().isEmpty() && !scene_.selectedGroupID()) return;
    // A selected group comes first and is removed alone, with no operation for its members. If its
    // id is no longer on the board, the rest of the selection is deleted instead.
    if (const auto& groupID = scene_.selectedGroupID()) {
        auto group = std::find_if(board.groups.begin(), board.groups.end(),
                                  [&](const BoardGroup& g) { return g.id == *groupID; });
        if (group != board.groups.end()) {
            emitBoardOp(BoardOp::Kind::remove, BoardItem::group(*group), std::nullopt);
            return;
        }
    }
    // Ties the removed shapes and notes together; the cards travel through a separate callback
    // without it.
    const QUuid batch = QUuid::createUuid();
    // Copies: the host may push a new board back while the operations are handed over.
    const std::vector<BoardShape> shapes = board.shapes;
    const std::vector<BoardNote> notes = board.notes;
    const QSet<QUuid> shapeIDs = scene_.selectedShapeIDs();
    const QSet<BoardRef> selection = scene_.selection();
    const std::vector<QUuid> cards = scene_.selectedCardIDs();
    for (const BoardShape& shape : shapes)
        if (shapeIDs.contains(shape.id)) emitBoardOp(BoardOp::Kind::remove, BoardItem::shape(shape), std::nullopt, batch);
    for (const BoardNote& note : notes)
        if (selection.contains(noteRef(note.id))) emitBoardOp(BoardOp::Kind::remove, BoardItem::note(note), std::nullopt, batch);
    // Also called with an empty list when only shapes or notes were selected.
    if (callbacks_.onDeleteCards) callbacks_.onDeleteCards(cards);
}

// Abandons the press without telling the host. Shape, note and group drags are not covered, so
// press() and the Escape key call cancelBoardDrag() beforehand.
void CanvasInputView::cancelPointerGesture() {
    scene_.finishMove(true);
    // A marquee changes the selection while it is being drawn, so the one from before the press is
    // put back. Other gestures keep the selection their press made.
    if (marqueeStart_ && scene_.selection() != selectionBeforePointer_) scene_.setSelection(selectionBeforePointer_);
    marqueeStart_.reset();
    scene_.setMarquee(std::nullopt);
    pressedPlay_.reset();
    pressedSource_.reset();
    textStart_.reset();
    dragID_.reset();
    didDrag_ = false;
    pointerIsDown_ = false;
    scene_.endInteraction(CanvasInteraction::pointer);
}

// --- PDF drop ----------------------------------------------------------------------------------------

std::optional<QString> CanvasInputView::pdfFile(const QMimeData* data) const {
    if (!callbacks_.onImportPDF || !data || !data->hasUrls()) return std::nullopt;
    QStringList files;
    // Web links are skipped, and exactly one local file must remain, so dropping two PDFs at once
    // is refused. The ending is compared in lower case, which lets "Slides.PDF" through; the
    // content is not looked at here.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) files << url.toLocalFile();
    if (files.size() != 1) return std::nullopt;
    const QFileInfo info(files.front());
    if (info.suffix().toLower() != QLatin1String("pdf") || info.isDir()) return std::nullopt;
    return files.front();
}

void CanvasInputView::dragEnterEvent(QDragEnterEvent* event) {
    // The answer is kept for the moves that follow, which then need not look at the file again.
    dropAccepted_ = bool(pdfFile(event->mimeData()));
    if (dropAccepted_) {
        // Forced to a copy so that the program the file is dragged from does not treat the drop as
        // a move and remove its own file.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void CanvasInputView::dragMoveEvent(QDragMoveEvent* event) {
    if (dropAccepted_) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void CanvasInputView::dropEvent(QDropEvent* event) {
    // Looked up afresh, because entering kept only a yes or no and the callbacks may have been
    // replaced since.
    const auto file = pdfFile(event->mimeData());
    if (!file || !callbacks_.onImportPDF) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    callbacks_.onImportPDF(*file);
}

} // namespace pelmor
