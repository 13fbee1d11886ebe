/*
 * Shows the transcript's sentences, narrowed by an optional filter, above a bar that brings the
 * user back to the newest line. A setter stores its input and, where the rows change, rebuilds the
 * whole item list for the rows view. It then reports the event to follow_, which may answer with a
 * scroll request that apply() carries out. The user's own scrolling enters the same follow_
 * through the adapter, and sync() passes the resulting state to the adapter and the bar.
 * Rebuilding comes before scrolling, because a request can name a row that the rows view must
 * already hold.
 */
#include "transcript/transcript_list_view.h"

#include "transcript/scroll_follow_adapter.h"
#include "transcript/transcript_panel_rules.h"
#include "transcript/transcript_rows_view.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace pelmor {

TranscriptListView::TranscriptListView(Callbacks callbacks, QWidget* parent, std::function<double()> clock)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
    setObjectName(QStringLiteral("transcript-list"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    rows_ = new TranscriptRowsView(TranscriptRowsView::Look::list, this);
    rows_->setObjectName(QStringLiteral("transcript-list-rows"));
    column->addWidget(rows_, 1);

    resumeBar_ = new QWidget(this);
    resumeBar_->setAutoFillBackground(true);
    resumeBar_->setBackgroundRole(QPalette::AlternateBase);
    auto* bar = new QHBoxLayout(resumeBar_);
    bar->setContentsMargins(8, 8, 8, 8);
    resume_ = new QPushButton(QStringLiteral("回到最新 ↓"), resumeBar_);
    resume_->setObjectName(QStringLiteral("transcript-resume"));
    resume_->setDefault(true);
    bar->addStretch(1);
    bar->addWidget(resume_);
    bar->addStretch(1);
    resumeBar_->hide();
    column->addWidget(resumeBar_);

    adapter_ = new ScrollFollowAdapter(rows_, std::move(clock));
    connect(adapter_, &ScrollFollowAdapter::userScrolled, this, [this](bool atBottom) {
        follow_.userScrolled(atBottom);
        sync();
    });
    connect(resume_, &QPushButton::clicked, this, [this] {
        // sync() runs between taking the request and applying it, so the adapter already has the
        // new following state when the rows start to move.
        const std::optional<ScrollRequest> r = follow_.resume();
        sync();
        apply(r);
    });
    connect(rows_, &TranscriptRowsView::clicked, this, [this](const TranscriptRowsView::Hit& hit) {
        // The hit carries an id, so the sentence is looked up at click time; if it has left
        // chunks_, the click does nothing.
        const std::optional<Chunk> c = chunk(hit.chunkID);
        if (!c) return;
        // A click on a word ends here even without an onTapWord callback, so it is not passed on
        // as a tap on the sentence.
        if (hit.part == TranscriptRowsView::Hit::Part::word) {
            if (callbacks_.onTapWord) callbacks_.onTapWord(hit.wordText, *c);
            return;
        }
        if (callbacks_.onTapChunk) callbacks_.onTapChunk(*c);
    });
    connect(rows_, &TranscriptRowsView::contextMenuAt, this, [this](const QUuid& id, const QPoint& at) {
        QMenu* menu = contextMenuFor(id, this);
        // popup() returns at once, so nothing here can delete the menu afterwards. Without this
        // attribute each menu would stay alive as a child of the list until the list is destroyed.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(at);
    });
    rebuild();
    sync();
}

// Searches all sentences, also those the filter hides. It returns a copy, so a callback that
// replaces chunks_ does not pull the sentence from under its own argument.
std::optional<Chunk> TranscriptListView::chunk(const QUuid& id) const {
    for (const Chunk& c : chunks_)
        if (c.id == id) return c;
    return std::nullopt;
}

std::vector<Chunk> TranscriptListView::visibleChunks() const { return TranscriptPanel::visibleChunks(chunks_, filter_); }

// Makes all items again on every call; the rows view matches them to its old entries and keeps the
// layouts of rows that look the same. The unfinished text is not filtered, and while there is any
// it takes the place of the placeholder.
void TranscriptListView::rebuild() {
    std::vector<TranscriptRowsView::Item> items;
    items.reserve(chunks_.size() + 2);
    bool any = false;
    for (const Chunk& c : chunks_) {
        if (filter_ && !filter_->contains(c.id)) continue;
        any = true;
        items.push_back(TranscriptRowsView::Item::row(c, questions_.contains(c.id)));
    }
    if (!partial_.isEmpty()) items.push_back(TranscriptRowsView::Item::partial(partial_));
    else if (!any)
        items.push_back(TranscriptRowsView::Item::placeholder(chunks_.empty() ? QStringLiteral("还没有原文")
                                                                              : QStringLiteral("没有匹配的原文")));
    rows_->setItems(std::move(items));
}

void TranscriptListView::sync() {
    adapter_->setFollowing(follow_.following(followLatest_));
    resumeBar_->setVisible(follow_.resumeShown(followLatest_));
}

void TranscriptListView::apply(const std::optional<ScrollRequest>& request) {
    if (request) rows_->scrollTo(*request);
}

void TranscriptListView::setChunks(std::vector<Chunk> chunks) {
    // The old ends are copied before the move overwrites chunks_. A new first id outranks a
    // changed last sentence, so going from an empty list to three sentences reports firstChanged()
    // alone. The last sentence is compared as a whole Chunk and not by id, and a change in the
    // middle raises no follow event.
    const std::optional<QUuid> oldFirst = chunks_.empty() ? std::nullopt : std::optional(chunks_.front().id);
    const std::optional<Chunk> oldLast = chunks_.empty() ? std::nullopt : std::optional(chunks_.back());
    chunks_ = std::move(chunks);
    const std::optional<QUuid> first = chunks_.empty() ? std::nullopt : std::optional(chunks_.front().id);
    const std::optional<Chunk> last = chunks_.empty() ? std::nullopt : std::optional(chunks_.back());
    rebuild();
    if (first != oldFirst) apply(follow_.firstChanged(followLatest_));
    else if (last != oldLast) apply(follow_.lastChanged(followLatest_));
    sync();
}

void TranscriptListView::setActiveChunkID(const std::optional<QUuid>& id) { rows_->setActiveID(id); }

// Question badges do not alter which sentence comes first or last, so the rows are rebuilt without
// a follow event.
void TranscriptListView::setQuestionIDs(const QSet<QUuid>& ids) {
    if (ids == questions_) return;
    questions_ = ids;
    rebuild();
}

// No scroll is requested here; the adapter and the bar take the new state, and a later change of
// the list can then move the view.
void TranscriptListView::setFollowLatest(bool on) {
    if (on == followLatest_) return;
    followLatest_ = on;
    sync();
}

void TranscriptListView::setFilter(const std::optional<QSet<QUuid>>& filter) {
    if (filter == filter_) return;
    filter_ = filter;
    rebuild();
    // Computed after the filter is stored, so the follow state is told the first sentence that is
    // still shown, or nothing when none is left.
    const std::vector<Chunk> visible = visibleChunks();
    apply(follow_.filterChanged(followLatest_, visible.empty() ? std::nullopt : std::optional(visible.front().id)));
}

void TranscriptListView::setPartial(const QString& text) {
    if (text == partial_) return;
    partial_ = text;
    rebuild();
    // The unfinished text stands below the last sentence, so a change to it counts as a change of
    // the last line.
    apply(follow_.lastChanged(followLatest_));
}

void TranscriptListView::setFontSize(double size) { rows_->setFontSize(size); }

QMenu* TranscriptListView::contextMenuFor(const QUuid& chunkID, QWidget* parent) {
    auto* menu = new QMenu(parent);
    QAction* action = menu->addAction(QStringLiteral("这句的操作"));
    // The action keeps the id and not the sentence. A sentence revised while the menu is open is
    // passed on in its current form, and one that was removed is ignored.
    connect(action, &QAction::triggered, this, [this, chunkID] {
        if (const std::optional<Chunk> c = chunk(chunkID); c && callbacks_.onContextMenu) callbacks_.onContextMenu(*c);
    });
    return menu;
}

void TranscriptListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    // The first scroll waits for the event loop, so that pending layout work can give the rows
    // their size. Later shows leave the scroll position alone, and `this` as context cancels the
    // call if the list is destroyed first.
    QTimer::singleShot(0, this, [this] { apply(follow_.lastChanged(followLatest_)); });
}

} // namespace pelmor
