/*
 * Gives assistive technology a tree for rows that exist only as paint: the list, its sentence rows
 * and the buttons of each row. An interface is made when it is first asked for, registered with
 * QAccessible and remembered by id in maps that the view holds, so later questions get the same
 * object. The row and button elements keep a weak pointer to the view and a sentence id, and read
 * all else from the view when called. prune() has to run when sentences leave the list and before
 * the view's maps are gone.
 */
#include "transcript/transcript_rows_accessible.h"

#include "transcript/transcript_panel_rules.h"
#include "transcript/transcript_rows_view.h"
#include "window/accessible_identifier.h"

#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace pelmor {

namespace {

using Part = TranscriptRowsView::Hit::Part;

// Upper case without braces is also the form that TranscriptRowsView::rowIdentifier() uses, so the
// identifiers of a row and its buttons end alike.
QString upperID(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// The kind is tested as well as the id, because a pause marker carries the id of its sentence too.
std::optional<TranscriptRowsView::Item> rowItem(const TranscriptRowsView* view, const QUuid& id) {
    for (int i = 0; i < view->itemCount(); ++i)
        if (const auto& item = view->item(i); item.kind == TranscriptRowsView::Item::Kind::row && item.chunk.id == id)
            return item;
    return std::nullopt;
}

// The view answers in viewport coordinates and assistive technology expects screen coordinates.
// Only the corner is mapped, the size stays, and an absent rectangle becomes an empty one.
QRect globalRect(const TranscriptRowsView* view, const std::optional<QRect>& r) {
    if (!r) return {};
    return QRect(view->viewport()->mapToGlobal(r->topLeft()), r->size());
}

// A row scrolled out of view stays in the tree but is marked invisible and offscreen: with a
// viewport 400 pixels high, that holds for a row whose top is at 450.
QAccessible::State placeState(const TranscriptRowsView* view, const std::optional<QRect>& r) {
    QAccessible::State s;
    s.invisible = !r || !r->intersects(view->viewport()->rect());
    s.offscreen = s.invisible;
    return s;
}

// Shared plumbing of the row and button elements: no object, no window of their own. Their
// identifiers ("transcript-row-…", "-select-", "-play-" + the sentence id) are answered as
// accessibleIdentifierText and as the description.
class Element : public QAccessibleInterface {
public:
    Element(TranscriptRowsView* view, const QUuid& id) : view_(view), id_(id) {}
    // A client can still hold an element after its sentence has left the list or the view has been
    // destroyed. Methods that read the sentence's data therefore check this first.
    bool isValid() const override { return view_ && view_->contains(id_); }
    // Without an object behind it, an element cannot be looked up by object; it is found again
    // through the id it is registered under.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    void setText(QAccessible::Text, const QString&) override {}
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

protected:
    QPointer<TranscriptRowsView> view_;
    QUuid id_;
};

// The time button ("transcript-select-…") or the play button ("transcript-play-…") of a row.
class ButtonElement : public Element, public QAccessibleActionInterface {
public:
    ButtonElement(TranscriptRowsView* view, const QUuid& id, Part part) : Element(view, id), part_(part) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        // The cast matters: the action interface is the second base class, so its address differs
        // from `this`, and a void pointer to the wrong base would break the caller.
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::Button; }

    QString text(QAccessible::Text t) const override {
        const std::optional<TranscriptRowsView::Item> item = isValid() ? rowItem(view_, id_) : std::nullopt;
        if (!item) return {};
        if (t == accessibleIdentifierText || t == QAccessible::Description)
            return (part_ == Part::play ? QStringLiteral("transcript-play-") : QStringLiteral("transcript-select-")) +
                   upperID(id_);
        const QString time = TranscriptPanel::timestamp(item->chunk.startSec);
        switch (t) {
        case QAccessible::Name:
            return part_ == Part::play ? QStringLiteral("从 ") + time + QStringLiteral(" 连续播放")
                                       : QStringLiteral("选择 ") + time + QStringLiteral(" 的原文");
        case QAccessible::Help: return part_ == Part::play ? view_->playHint() : QString();
        default: return {};
        }
    }
    QRect rect() const override {
        if (!isValid()) return {};
        return globalRect(view_, part_ == Part::play ? view_->playRect(id_) : view_->timeRect(id_));
    }
    QAccessible::State state() const override {
        if (!isValid()) {
            QAccessible::State s;
            s.invalid = true;
            return s;
        }
        QAccessible::State s = placeState(view_, part_ == Part::play ? view_->playRect(id_) : view_->timeRect(id_));
        // Playback being unavailable disables the play button alone. doAction() reads this same
        // state, so a press is then refused as well.
        s.disabled = part_ == Part::play && !view_->playable();
        return s;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // press() emits the view's clicked signal, so an action from assistive technology takes
        // the same path as a mouse click.
        if (name == pressAction() && isValid() && !state().disabled) view_->press(id_, part_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    Part part_;
};

// One sentence row: its label, identifier and text, the question action, the time and play buttons.
class RowElement : public Element, public QAccessibleActionInterface {
public:
    using Element::Element;

    void* interface_cast(QAccessible::InterfaceType t) override {
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QAccessibleInterface* parent() const override { return view_ ? QAccessible::queryAccessibleInterface(view_) : nullptr; }
    // The panel look has a time and a play button, the list look only the time button. An invalid
    // row reports no children, which also makes child() return null for any index.
    int childCount() const override {
        if (!isValid()) return 0;
        return view_->look() == TranscriptRowsView::Look::panel ? 2 : 1;
    }
    // Looks in the view's map first, so one button keeps one interface. If the remembered
    // interface has since been deleted, a new one is made and its id replaces the old. Registering
    // hands the object to QAccessible, which is why it is removed through prune() and not with a
    // plain delete.
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        const Part part = index == 0 ? Part::time : Part::play;
        const std::pair<QUuid, int> key{id_, int(part)};
        if (const auto it = view_->accessibleButtons().constFind(key); it != view_->accessibleButtons().constEnd())
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(*it)) return known;
        QAccessibleInterface* button = new ButtonElement(view_, id_, part);
        view_->accessibleButtons().insert(key, QAccessible::registerAccessibleInterface(button));
        return button;
    }
    // Buttons are compared by registered id. One that was never asked for reads as 0 from the map
    // and is not created by this search.
    int indexOfChild(const QAccessibleInterface* c) const override {
        const QAccessible::Id id = QAccessible::uniqueId(const_cast<QAccessibleInterface*>(c));
        for (int i = 0; i < childCount(); ++i)
            if (view_->accessibleButtons().value({id_, int(i == 0 ? Part::time : Part::play)}, 0) == id) return i;
        return -1;
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        if (t == accessibleIdentifierText || t == QAccessible::Description) return TranscriptRowsView::rowIdentifier(id_);
        switch (t) {
        case QAccessible::Name: return view_->accessibleLabel(id_);
        case QAccessible::Value:
            if (const std::optional<TranscriptRowsView::Item> item = rowItem(view_, id_))
                return item->chunk.zh.isEmpty() ? item->chunk.en : item->chunk.en + QLatin1Char('\n') + item->chunk.zh;
            return {};
        default: return {};
        }
    }
    QRect rect() const override { return isValid() ? globalRect(view_, view_->rowRect(id_)) : QRect(); }
    QAccessible::State state() const override {
        if (!isValid()) {
            QAccessible::State s;
            s.invalid = true;
            return s;
        }
        QAccessible::State s = placeState(view_, view_->rowRect(id_));
        s.selectable = true;
        // Selected means the active sentence here, not the Chinese text marked with the mouse.
        s.selected = view_->activeID() == id_;
        return s;
    }

    // The action is named by the title that the view's row action gives for this sentence, so the
    // name can change between calls. An absent or empty title means no action.
    QStringList actionNames() const override {
        if (!isValid() || !view_->rowAction().title) return {};
        const QString title = view_->rowAction().title(id_);
        return title.isEmpty() ? QStringList{} : QStringList{title};
    }
    void doAction(const QString& name) override {
        // The names are asked for again, so a stale name from an earlier title does nothing.
        if (actionNames().contains(name) && view_->rowAction().perform) view_->rowAction().perform(id_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// Goes through the list's child() and so returns the row's registered interface, not a second one
// for the same row. When the sentence is no longer listed, the list itself stands in as parent.
QAccessibleInterface* ButtonElement::parent() const {
    if (!view_) return nullptr;
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view_);
    const std::vector<QUuid> ids = view_->rowIDs();
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id_) return list->child(int(i));
    return list;
}

// Qt asks its factories by meta-object class name, so the namespace belongs in the comparison.
// Null tells Qt to go on looking elsewhere.
QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (className == QLatin1String("pelmor::TranscriptRowsView") && object && object->isWidgetType())
        return new TranscriptRowsAccessible(static_cast<TranscriptRowsView*>(object));
    return nullptr;
}

} // namespace

TranscriptRowsAccessible::TranscriptRowsAccessible(TranscriptRowsView* view) : QAccessibleWidget(view, QAccessible::List) {}

// The cast holds because the constructor accepts no other widget type.
TranscriptRowsView* TranscriptRowsAccessible::view() const { return static_cast<TranscriptRowsView*>(widget()); }

// Pause markers, the unfinished text and the placeholder are not children. Indexes here are
// positions in rowIDs(), which differ from the view's item indexes once a pause stands between two
// rows.
int TranscriptRowsAccessible::childCount() const { return int(view()->rowIDs().size()); }

// Keeps one interface per sentence id in the same way as RowElement::child(). The map is keyed by
// id and not by position, so a row keeps its interface when sentences are inserted above it.
QAccessibleInterface* TranscriptRowsAccessible::child(int index) const {
    const std::vector<QUuid> ids = view()->rowIDs();
    if (index < 0 || index >= int(ids.size())) return nullptr;
    const QUuid id = ids[std::size_t(index)];
    TranscriptRowsView* v = view();
    if (const auto it = v->accessibleRows_.constFind(id); it != v->accessibleRows_.constEnd())
        if (QAccessibleInterface* known = QAccessible::accessibleInterface(*it)) return known;
    QAccessibleInterface* row = new RowElement(v, id);
    v->accessibleRows_.insert(id, QAccessible::registerAccessibleInterface(row));
    return row;
}

int TranscriptRowsAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const QAccessible::Id id = QAccessible::uniqueId(const_cast<QAccessibleInterface*>(child));
    const std::vector<QUuid> ids = view()->rowIDs();
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (view()->accessibleRows_.value(ids[i], 0) == id) return int(i);
    return -1;
}

// Screen coordinates are turned into viewport coordinates for the hit test. A gap or a pause
// marker gives null, and a point on a button gives the row around it.
QAccessibleInterface* TranscriptRowsAccessible::childAt(int x, int y) const {
    const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
    const TranscriptRowsView::Hit hit = view()->hitTest(local);
    if (hit.part == TranscriptRowsView::Hit::Part::none) return nullptr;
    const std::vector<QUuid> ids = view()->rowIDs();
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == hit.chunkID) return child(int(i));
    return nullptr;
}

void TranscriptRowsAccessible::install() {
    // The initialiser of a function-local static runs once, so the constructor of every rows view
    // may call this.
    static const bool installed = [] {
        QAccessible::installFactory(&factory);
        return true;
    }();
    (void)installed;
}

// With `all` set, contains() is not consulted and both maps are emptied.
void TranscriptRowsAccessible::prune(TranscriptRowsView* view, bool all) {
    const auto drop = [](unsigned id) {
        // The interface may already have been deleted elsewhere, so its id is looked up before it
        // is deleted.
        if (QAccessible::accessibleInterface(id)) QAccessible::deleteAccessibleInterface(id);
    };
    for (auto it = view->accessibleButtons_.begin(); it != view->accessibleButtons_.end();) {
        if (all || !view->contains(it.key().first)) {
            drop(it.value());
            // erase() returns the next position, so the iterator is advanced separately only for
            // entries that stay.
            it = view->accessibleButtons_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = view->accessibleRows_.begin(); it != view->accessibleRows_.end();) {
        if (all || !view->contains(it.key())) {
            drop(it.value());
            it = view->accessibleRows_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace pelmor
