/*
 * Lists the lesson's sentences, one item per sentence in the model's order, and refills the list
 * when the model reports a change. Following the newest sentence rests while an active id is set,
 * since the list then belongs to the highlighted one. The panel scrolls itself under the
 * scrolling_ flag, so that the scroll bar's handler can tell this from the user's scrolling.
 */
#include "app/windows/linked_transcript_view.h"

#include "app/windows/lesson_presentation.h"
#include "session/lesson_model.h"

#include <QListWidget>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QVBoxLayout>

namespace pelmor {

LinkedTranscriptView::LinkedTranscriptView(LessonModel& model, LessonPresentation& presentation, Options options,
                                           QWidget* parent)
    : QWidget(parent), model_(model), presentation_(presentation), options_(std::move(options)) {
    setObjectName(QStringLiteral("linked-transcript"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("linked-transcript-list"));
    list_->setWordWrap(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSpacing(4);
    layout->addWidget(list_);

    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const int row = list_->row(item);
        const auto& chunks = model_.chunks();
        // Rows and sentences share an index because rebuild() adds them in order; the bounds check
        // covers a model that has changed since.
        if (row >= 0 && row < int(chunks.size()) && options_.onSelect) options_.onSelect(chunks[size_t(row)]);
        highlight(); // the highlight follows the active sentence, not the click
    });
    // Only the user's own scrolling pauses or resumes following; the panel's scrolling does not.
    auto* bar = list_->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        // With a maximum of 500, a value of 480 pauses following and 500 resumes it.
        if (!scrolling_) followingPaused_ = value < bar->maximum();
    });
    // The range can change after a refill, when items are laid out or wrapped anew, so the bottom
    // is sought again.
    connect(bar, &QScrollBar::rangeChanged, this, [this] { follow(); });
    connect(&model_, &LessonModel::chunksChanged, this, &LinkedTranscriptView::rebuild);
    setFontSize(options_.fontSize);
    rebuild();
}

void LinkedTranscriptView::setActiveChunkID(const std::optional<QUuid>& id) {
    if (id == options_.activeChunkID) return;
    options_.activeChunkID = id;
    highlight();
    follow();
}

void LinkedTranscriptView::setFontSize(double size) {
    options_.fontSize = size;
    QFont f = font();
    // A pixel size must be above zero, so 0.3 becomes 1.
    f.setPixelSize(qMax(1, qRound(size)));
    list_->setFont(f);
}

void LinkedTranscriptView::rebuild() {
    auto* bar = list_->verticalScrollBar();
    const int value = bar->value();
    {
        // Scrolling caused by the refill must not count as the user's, or a new sentence could
        // pause following.
        const QScopedValueRollback guard(scrolling_, true);
        list_->clear();
        for (const Chunk& c : model_.chunks()) {
            auto* item = new QListWidgetItem(c.zh.isEmpty() ? c.en : c.en + QLatin1Char('\n') + c.zh, list_);
            item->setData(Qt::UserRole, c.id);
        }
        // Returns a reader who scrolled away to the old offset; highlight() and follow() may still
        // move the list.
        bar->setValue(value);
    }
    highlight();
    follow();
}

void LinkedTranscriptView::follow() {
    if (!options_.followLatest || followingPaused_ || options_.activeChunkID) return;
    const QScopedValueRollback guard(scrolling_, true);
    list_->scrollToBottom();
}

void LinkedTranscriptView::highlight() {
    // Blocking the list does not silence its scroll bar, a separate object, so scrolling_ is
    // needed as well.
    const QSignalBlocker block(list_);
    const QScopedValueRollback guard(scrolling_, true);
    list_->clearSelection();
    if (!options_.activeChunkID) return;
    for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->data(Qt::UserRole).toUuid() == *options_.activeChunkID) {
            list_->item(i)->setSelected(true);
            list_->scrollToItem(list_->item(i));
            return;
        }
}

} // namespace pelmor
