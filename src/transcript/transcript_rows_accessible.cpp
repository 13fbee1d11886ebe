#include "transcript/transcript_rows_accessible.h"

#include "transcript/transcript_panel_rules.h"
#include "transcript/transcript_rows_view.h"

#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace pelmor {

namespace {

class RowAccessible : public QAccessibleInterface {
public:
    RowAccessible(TranscriptRowsView* view, const QUuid& id) : view_(view), id_(id) {}

    bool isValid() const override { return view_ && view_->contains(id_); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return view_ ? QAccessible::queryAccessibleInterface(view_) : nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}
    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        switch (t) {
        case QAccessible::Name: return view_->accessibleLabel(id_);
        case QAccessible::Description: return TranscriptRowsView::rowIdentifier(id_);
        case QAccessible::Value:
            for (int i = 0; i < view_->itemCount(); ++i)
                if (const auto& item = view_->item(i); item.kind == TranscriptRowsView::Item::Kind::row && item.chunk.id == id_)
                    return item.chunk.zh.isEmpty() ? item.chunk.en : item.chunk.en + QLatin1Char('\n') + item.chunk.zh;
            return {};
        default: return {};
        }
    }

    QRect rect() const override {
        if (!isValid()) return {};
        const std::optional<QRect> r = view_->rowRect(id_);
        if (!r) return {};
        return QRect(view_->viewport()->mapToGlobal(r->topLeft()), r->size());
    }

    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.selected = view_->activeID() == id_;
        const std::optional<QRect> r = view_->rowRect(id_);
        s.invisible = !r || !r->intersects(view_->viewport()->rect());
        s.offscreen = s.invisible;
        return s;
    }

private:
    QPointer<TranscriptRowsView> view_;
    QUuid id_;
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (className == QLatin1String("pelmor::TranscriptRowsView") && object && object->isWidgetType())
        return new TranscriptRowsAccessible(static_cast<TranscriptRowsView*>(object));
    return nullptr;
}

} // namespace

TranscriptRowsAccessible::TranscriptRowsAccessible(TranscriptRowsView* view) : QAccessibleWidget(view, QAccessible::List) {}

TranscriptRowsView* TranscriptRowsAccessible::view() const { return static_cast<TranscriptRowsView*>(widget()); }

int TranscriptRowsAccessible::childCount() const { return int(view()->rowIDs().size()); }

QAccessibleInterface* TranscriptRowsAccessible::child(int index) const {
    const std::vector<QUuid> ids = view()->rowIDs();
    if (index < 0 || index >= int(ids.size())) return nullptr;
    const QUuid id = ids[std::size_t(index)];
    TranscriptRowsView* v = view();
    if (const auto it = v->accessibleRows_.constFind(id); it != v->accessibleRows_.constEnd())
        if (QAccessibleInterface* known = QAccessible::accessibleInterface(*it)) return known;
    QAccessibleInterface* row = new RowAccessible(v, id);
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
    static const bool installed = [] {
        QAccessible::installFactory(&factory);
        return true;
    }();
    (void)installed;
}

void TranscriptRowsAccessible::prune(TranscriptRowsView* view, bool all) {
    for (auto it = view->accessibleRows_.begin(); it != view->accessibleRows_.end();) {
        if (all || !view->contains(it.key())) {
            if (QAccessible::accessibleInterface(it.value())) QAccessible::deleteAccessibleInterface(it.value());
            it = view->accessibleRows_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace pelmor
