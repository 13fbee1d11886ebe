/*
 * Presents the painted canvas to assistive technology as a group with child elements, and answers
 * tooltip requests over play buttons. Attaching a model registers it under its view, and the
 * factory consults that registry to give such a view its own interface. Scene changes queue a
 * refresh, which recomputes the tooltip areas and marks the children stale; the group interface
 * reaches the children through the model, which builds them on demand. Button presses go back to
 * the host callbacks last passed to update. The model owns the elements and deletes them on a
 * rebuild, so pointers to them must not be kept across one.
 */
#include "canvas/canvas_accessibility.h"

#include "canvas/canvas_card_drawing.h"
#include "canvas/canvas_context_menu.h"
#include "canvas/canvas_scene.h"

#include <QAccessibleWidget>
#include <QHash>
#include <QHelpEvent>
#include <QSet>
#include <QToolTip>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace pelmor {

namespace {

// Links a view to its model for code that is handed just a QObject. The constructor adds the entry
// and the destructor removes it, so a lookup never yields a deleted model.
QHash<const QObject*, CanvasAccessibility*>& registry() {
    static QHash<const QObject*, CanvasAccessibility*> views;
    return views;
}

// The input view as one group whose children are the canvas's elements instead of child widgets.
class CanvasInputAccessible : public QAccessibleWidget {
public:
    explicit CanvasInputAccessible(QWidget* view) : QAccessibleWidget(view, QAccessible::Grouping) {}

    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name: {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? CanvasAccessibility::label : name;
        }
        case QAccessible::Help:
        case QAccessible::Description: {
            const QString description = widget()->accessibleDescription();
            return description.isEmpty() ? CanvasAccessibility::help : description;
        }
        default: return QAccessibleWidget::text(t);
        }
    }
    int childCount() const override { return int(elements().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto& all = elements();
        return index >= 0 && index < int(all.size()) ? all[size_t(index)] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto& all = elements();
        auto it = std::find(all.begin(), all.end(), child);
        return it == all.end() ? -1 : int(it - all.begin());
    }
    // Buttons come after the card text they lie on, so the last element containing the point wins.
    QAccessibleInterface* childAt(int x, int y) const override {
        const auto& all = elements();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if ((*it)->rect().contains(x, y)) return *it;
        return nullptr;
    }

private:
    // Looks the model up on each call, because the interface can outlive it; the static empty list
    // then gives the returned reference something lasting to refer to. The call may rebuild the
    // children.
    const std::vector<QAccessibleInterface*>& elements() const {
        static const std::vector<QAccessibleInterface*> none;
        CanvasAccessibility* model = CanvasAccessibility::of(object());
        return model ? model->children() : none;
    }
};

// Qt offers objects of many kinds here. Null for a view without a model lets Qt go on to its other
// factories, and the widget test makes the static_cast valid.
QAccessibleInterface* canvasAccessibleFactory(const QString&, QObject* object) {
    if (object && object->isWidgetType() && CanvasAccessibility::of(object))
        return new CanvasInputAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

// --- Elements -------------------------------------------------------------------------------------

CanvasAccessibilityElement::CanvasAccessibilityElement(QWidget* view, QAccessible::Role role, QString label, QRect frame)
    : view_(view), role_(role), label_(std::move(label)), frame_(frame) {}

bool CanvasAccessibilityElement::isValid() const { return !view_.isNull(); }

// Null until the top-level widget has a native window.
QWindow* CanvasAccessibilityElement::window() const {
    return view_ ? view_->window()->windowHandle() : nullptr;
}

QAccessibleInterface* CanvasAccessibilityElement::parent() const {
    return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
}

QString CanvasAccessibilityElement::text(QAccessible::Text t) const {
    switch (t) {
    case QAccessible::Name: return label_;
    case QAccessible::Help:
    case QAccessible::Description: return help;
    default: return {};
    }
}

QAccessible::State CanvasAccessibilityElement::state() const {
    QAccessible::State s;
    s.disabled = !enabled;
    s.readOnly = role_ == QAccessible::StaticText;
    s.invisible = !view_ || !view_->isVisible();
    return s;
}

bool CanvasPlayAccessibilityElement::accessibilityPerformPress() {
    if (!enabled || !press) return false;
    press();
    return true;
}

// The cast to the action base matters: with two base classes its address differs from `this`, and
// the caller turns the void pointer straight back into that base.
void* CanvasPlayAccessibilityElement::interface_cast(QAccessible::InterfaceType type) {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
}

QStringList CanvasPlayAccessibilityElement::actionNames() const { return {pressAction()}; }

void CanvasPlayAccessibilityElement::doAction(const QString& actionName) {
    if (actionName == pressAction()) accessibilityPerformPress();
}

// --- The canvas's accessibility --------------------------------------------------------------------

const QString CanvasAccessibility::label = QStringLiteral("课堂笔记画布");
const QString CanvasAccessibility::help = QStringLiteral(
    "拖动文字选择，拖动空白平移。L 切换布局模式：拖卡移动、空白框选、Delete 删除。Ctrl Z 撤销；捏合或 Ctrl "
    "滚轮缩放。Alt 画箭头才吸附。");

CanvasAccessibility::CanvasAccessibility(QWidget* view, CanvasScene* scene)
    : QObject(view), view_(view), scene_(scene) {
    // A function-local static runs its initialiser once, so a second canvas does not install the
    // factory again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(canvasAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // Must come before the interface query at the end of the constructor, since the factory
    // recognises the view by this entry.
    registry().insert(view, this);
    // The view may have named itself already; it keeps its own words.
    if (view->accessibleName().isEmpty()) view->setAccessibleName(label);
    if (view->accessibleDescription().isEmpty()) view->setAccessibleDescription(help);
    view->installEventFilter(this);
    if (scene)
        connect(scene, &CanvasScene::willChange, this, [this] {
            // Several changes in one turn share a single refresh: the first queues it and the rest
            // return here. Being queued, it reads the scene after the changing code has finished.
            if (refreshQueued_) return;
            refreshQueued_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Cleared before refreshing, so a change signalled during the refresh queues
                    // another one instead of being lost.
                    refreshQueued_ = false;
                    refresh();
                },
                Qt::QueuedConnection);
        });
    // An interface made for the view before it was attached would hide the canvas's children.
    if (QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(view);
        existing && !dynamic_cast<CanvasInputAccessible*>(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}

CanvasAccessibility::~CanvasAccessibility() {
    dropChildren();
    // Searches by value because view_ may already be null when the view is destroying its
    // children. An entry that a later model has taken over for the same view stays.
    for (auto it = registry().begin(); it != registry().end();)
        it = it.value() == this ? registry().erase(it) : std::next(it);
}

CanvasAccessibility* CanvasAccessibility::of(const QObject* view) { return registry().value(view, nullptr); }

// The callbacks are stored first because refresh may rebuild the buttons at once, and their
// enabled state depends on them.
void CanvasAccessibility::update(const CanvasInputCallbacks& host) {
    host_ = host;
    refresh();
}

// Tooltip areas are recomputed right away, as eventFilter reads them directly, while the costlier
// children may wait.
void CanvasAccessibility::refresh() {
    toolTipAreas_.clear();
    if (!view_ || !scene_) return;
    const CanvasScene& scene = *scene_;
    for (const QUuid& id : scene.visibleIDs()) {
        auto drawing = scene.drawings().constFind(id);
        auto frame = scene.frames().constFind(id);
        if (drawing == scene.drawings().constEnd() || frame == scene.frames().constEnd() || !*drawing) continue;
        // Play frames are relative to their card. One at (10, 20) in a card at (300, 100) lies at
        // (310, 120) on the canvas, which the viewport then maps to the view.
        for (const NotePoint& point : (*drawing)->card.points)
            if (auto play = (*drawing)->playFrames.constFind(point.id); play != (*drawing)->playFrames.constEnd())
                toolTipAreas_.push_back(scene.viewport().toView(play->offsetBy(frame->x, frame->y)).toQRectF());
    }
    stale_ = true;
    // Assistive technology that listens gets the new tree at once; otherwise it is built on demand.
    if (QAccessible::isActive()) {
        // Rebuilt before the event goes out, so a client that reacts by asking for the children
        // finds the new ones.
        rebuildChildren();
        QAccessibleEvent event(view_.data(), QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

const std::vector<QAccessibleInterface*>& CanvasAccessibility::children() {
    if (stale_) rebuildChildren();
    return children_;
}

// Maps canvas to view to screen and rounds outwards so that the frame covers the whole element:
// left 10.4 and width 30 become 10 and 31. Empty while the window has no native handle.
QRect CanvasAccessibility::screenFrame(const CanvasRect& r) const {
    if (!view_ || !scene_ || !view_->window()->windowHandle()) return {};
    const QRectF inView = scene_->viewport().toView(r).toQRectF();
    return QRectF(view_->mapToGlobal(inView.topLeft()), inView.size()).toAlignedRect();
}

void CanvasAccessibility::dropChildren() {
    // The accessibility cache may hold them (once a client asked for their id): deleting through it
    // keeps the cache from answering with a deleted element.
    for (QAccessibleInterface* child : children_) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(child));
    children_.clear();
}

void CanvasAccessibility::rebuildChildren() {
    dropChildren();
    stale_ = false;
    if (!view_ || !scene_) return;
    const CanvasScene& scene = *scene_;
    QWidget* view = view_.data();
    // Guards the press handlers below, which do nothing once the model is gone.
    const QPointer<CanvasAccessibility> self(this);

    if (const auto& deck = scene.deck()) {
        const std::vector<QUuid> visible = scene.visiblePageIDs();
        const QSet<QUuid> shown(visible.begin(), visible.end());
        // Walking the deck rather than the visible ids keeps the buttons in page order.
        for (const DeckPage& page : deck->pages) {
            auto frame = scene.pageFrames().constFind(page.id);
            if (!shown.contains(page.id) || frame == scene.pageFrames().constEnd()) continue;
            // The index counts from 0, so the first page is announced as page 1.
            auto* button = new CanvasPlayAccessibilityElement(
                view, QAccessible::Button, QStringLiteral("打开讲义第 %1 页").arg(page.index + 1), screenFrame(*frame));
            button->enabled = bool(host_.onOpenPage);
            const QUuid pageID = page.id;
            // Captures the id, not the page, which may be gone by the time of the press. The
            // callback is read from host_ at that moment and tested again, as it may have been
            // replaced.
            button->press = [self, pageID] {
                if (self && self->view_ && self->host_.onOpenPage) self->host_.onOpenPage(pageID);
            };
            children_.push_back(button);
        }
    }

    // Each card's text goes in before its play buttons, and cards follow pages; childAt relies on
    // this order to find the topmost element.
    for (const QUuid& id : scene.visibleIDs()) {
        auto drawing = scene.drawings().constFind(id);
        auto frame = scene.frames().constFind(id);
        if (drawing == scene.drawings().constEnd() || frame == scene.frames().constEnd() || !*drawing) continue;
        const NoteCard& card = (*drawing)->card;
        children_.push_back(new CanvasAccessibilityElement(view, QAccessible::StaticText,
                                                           CanvasCardDrawing::copyText(card), screenFrame(*frame)));
        for (const NotePoint& point : card.points) {
            auto play = (*drawing)->playFrames.constFind(point.id);
            if (play == (*drawing)->playFrames.constEnd()) continue;
            auto* button = new CanvasPlayAccessibilityElement(
                view, QAccessible::Button,
                QStringLiteral("回放原声：") + (point.zh.isEmpty() ? point.en : point.zh),
                screenFrame(play->offsetBy(frame->x, frame->y)));
            button->help = CanvasContextMenu::playReason(scene, point);
            // A button that cannot play stays in the tree, disabled, with its help text still
            // readable.
            button->enabled = scene.hasRecording() && !point.spans.empty() && bool(host_.onPlay);
            const QUuid cardID = card.id, pointID = point.id;
            button->press = [self, cardID, pointID] {
                if (self && self->view_ && self->scene_)
                    CanvasContextMenu::playPoint(*self->scene_, self->host_, cardID, pointID);
            };
            children_.push_back(button);
        }
    }
}

QString CanvasAccessibility::toolTip(QPointF viewPoint) const {
    if (!scene_) return {};
    const auto hit = scene_->playHitTest(viewPoint);
    if (!hit) return {};
    const auto& cards = scene_->cards();
    // The hit carries just ids, so card and point are looked up afresh; if either is missing the
    // text is empty.
    auto card = std::find_if(cards.begin(), cards.end(), [&](const NoteCard& c) { return c.id == hit->cardID; });
    if (card == cards.end()) return {};
    auto point = std::find_if(card->points.begin(), card->points.end(),
                              [&](const NotePoint& p) { return p.id == hit->pointID; });
    if (point == card->points.end()) return {};
    // Where the playback can start, the double-click's own words say it; otherwise why it cannot.
    QString doubleClick = QStringLiteral("；双击从这里连续播放");
    if (!scene_->canPlayContinuous() && !scene_->continuousPlayHint().isEmpty())
        doubleClick += QStringLiteral(" · ") + scene_->continuousPlayHint();
    return QStringLiteral("单击回放原声 · ") + CanvasContextMenu::playReason(*scene_, *point) + doubleClick;
}

// Takes over the view's tooltip events entirely: returning true keeps them from the view even
// where no play button lies. Other events pass through untouched.
bool CanvasAccessibility::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view_ || event->type() != QEvent::ToolTip) return false;
    const auto* help = static_cast<QHelpEvent*>(event);
    for (const QRectF& area : toolTipAreas_) {
        if (!area.contains(help->pos())) continue;
        // The areas date from the last refresh while toolTip tests the scene as it is now, so a
        // hit here can still give an empty text, which hides the tip. Passing the area to showText
        // makes Qt hide the tip once the cursor leaves it.
        const QString text = toolTip(help->pos());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, view_.data(), area.toAlignedRect());
        return true;
    }
    QToolTip::hideText();
    return true;
}

} // namespace pelmor
