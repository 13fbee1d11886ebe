/*
 * Shows a lesson's sentences as a searchable list that can follow playback or the newest sentence.
 * Model signals lead to refresh(), which rebuilds the row items, while follow_ decides from the
 * same events whether to scroll and apply() carries its requests out. Clicks go the other way:
 * they select a sentence through the options callback, then play from it or open a word popup. The
 * first refresh is queued by the constructor, and until a refresh has run the model handlers that
 * would rebuild the rows do nothing.
 */
#include "transcript/linked_transcript_view.h"

#include "records/error.h"
#include "records/transcript_timing.h"
#include "session/lesson_model.h"
#include "transcript/scroll_follow_adapter.h"
#include "transcript/transcript_panel_rules.h"
#include "transcript/transcript_rows_view.h"
#include "transcript/word_popup.h"
#include "transcript/workspace_rules.h"
#include "window/window_style.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelmor {

namespace {

// Puts a caught Error into the model's status text, so a failed play or tag action does not throw
// out of a Qt slot.
void reportFailure(LessonModel& model, const QString& text) { static_cast<PlaybackEntries&>(model).setStatus(text); }

} // namespace

// Builds the column, connects the signals and queues the first refresh. Without showHeader the
// members count_, search_, hint_ and close_ stay null, so code outside the header block has to
// test them before use; close_ also needs a closePanel callback.
LinkedTranscriptView::LinkedTranscriptView(LessonModel& model, TranscriptHost host, Options options, QWidget* parent)
    : QWidget(parent), model_(model), host_(std::move(host)), options_(std::move(options)) {
    setObjectName(QStringLiteral("transcript-panel"));
    setAccessibleName(QStringLiteral("整节课原文"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    if (options_.showHeader) {
        auto* titleRow = new QHBoxLayout;
        titleRow->setContentsMargins(12, 12, 12, 0);
        auto* title = new QLabel(QStringLiteral("整节课原文"), this);
        title->setFont(WindowStyle::headline(font()));
        count_ = new QLabel(this);
        count_->setObjectName(QStringLiteral("transcript-count"));
        count_->setFont(WindowStyle::caption(font()));
        WindowStyle::setTextColor(count_, WindowStyle::secondary(palette()));
        titleRow->addWidget(title);
        titleRow->addStretch(1);
        titleRow->addWidget(count_);
        if (host_.closePanel) {
            close_ = new QToolButton(this);
            close_->setObjectName(QStringLiteral("transcript-close"));
            close_->setAutoRaise(true);
            close_->setIcon(WindowStyle::symbol(WindowStyle::Symbol::xmark, WindowStyle::secondary(palette())));
            close_->setAccessibleName(QStringLiteral("收起原文"));
            close_->setToolTip(QStringLiteral("收起原文"));
            connect(close_, &QToolButton::clicked, this, [this] { host_.closePanel(); });
            titleRow->addWidget(close_);
        }
        column->addLayout(titleRow);

        search_ = new QLineEdit(this);
        search_->setObjectName(QStringLiteral("transcript-search"));
        search_->setPlaceholderText(QStringLiteral("搜索本课原文或译文"));
        search_->setClearButtonEnabled(true);
        auto* searchBox = new QVBoxLayout;
        searchBox->setContentsMargins(12, 12, 12, 12);
        searchBox->addWidget(search_);
        column->addLayout(searchBox);

        hint_ = new QLabel(this);
        hint_->setObjectName(QStringLiteral("transcript-play-hint"));
        hint_->setFont(WindowStyle::caption(font()));
        WindowStyle::setTextColor(hint_, WindowStyle::secondary(palette()));
        hint_->setContentsMargins(12, 0, 12, 8);
        column->addWidget(hint_);

        auto* divider = new QFrame(this);
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(QFrame::Sunken);
        column->addWidget(divider);
    }

    rows_ = new TranscriptRowsView(TranscriptRowsView::Look::panel, this);
    rows_->setObjectName(QStringLiteral("linked-transcript-rows"));
    rows_->setFontSize(options_.fontSize);
    rows_->setActiveID(options_.activeChunkID);
    column->addWidget(rows_, 1);

    // The bar starts hidden, and refreshResume() decides from follow_ when it appears.
    resumeBar_ = new QWidget(this);
    resumeBar_->setAutoFillBackground(true);
    resumeBar_->setBackgroundRole(QPalette::AlternateBase);
    auto* barLayout = new QHBoxLayout(resumeBar_);
    barLayout->setContentsMargins(8, 8, 8, 8);
    resume_ = new QPushButton(resumeBar_);
    resume_->setObjectName(QStringLiteral("transcript-resume"));
    resume_->setDefault(true);
    barLayout->addStretch(1);
    barLayout->addWidget(resume_);
    barLayout->addStretch(1);
    resumeBar_->hide();
    column->addWidget(resumeBar_);

    adapter_ = new ScrollFollowAdapter(rows_);
    // The first function gives the label for a row from its present tag, the second runs when the
    // action is used. The labels match those in contextMenuFor().
    rows_->setRowAction({[this](const QUuid& id) {
                             return model_.questionIDs().contains(id) ? QStringLiteral("不是提问") : QStringLiteral("标为提问");
                         },
                         [this](const QUuid& id) { toggleQuestion(id); }});

    if (search_)
        connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
            // Refreshing comes first because it sets firstVisible_ for the new query, and
            // queryChanged() below is given that value.
            refresh();
            const std::optional<TranscriptReveal> reveal = host_.reveal ? host_.reveal() : std::nullopt;
            apply(follow_.queryChanged(text, reveal ? std::optional(reveal->chunkID) : std::nullopt, firstVisible_).scroll);
        });
    connect(resume_, &QPushButton::clicked, this, [this] {
        // Hands over the sentence under playback, or none when nothing is playing, so the follow
        // rules can choose what to return to.
        apply(follow_.resume(model_.currentChunkID()).scroll);
        refreshResume();
    });
    connect(adapter_, &ScrollFollowAdapter::userScrollStarted, this, [this] {
        follow_.userScrollStarted();
        refreshResume();
    });
    // New scroll geometry only updates the follow state and the resume bar; no scroll is applied
    // here, so a scroll does not set off another one from this handler.
    connect(adapter_, &ScrollFollowAdapter::geometryChanged, this, [this] {
        follow_.geometryChanged(adapter_->geometry(), options_.followLatest, playing());
        refreshResume();
    });
    // Passed on so that whoever draws links to the rows can recompute them after a layout change.
    connect(rows_, &TranscriptRowsView::layoutChanged, this, &LinkedTranscriptView::linkGeometryChanged);
    connect(rows_, &TranscriptRowsView::clicked, this, [this](const TranscriptRowsView::Hit& hit) {
        clicked(hit.chunkID, int(hit.part), hit.word);
    });
    connect(rows_, &TranscriptRowsView::contextMenuAt, this, [this](const QUuid& id, const QPoint& at) {
        QMenu* menu = contextMenuFor(id, this);
        // popup() returns at once, so the menu has to outlive this handler and deletes itself when
        // it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(at);
    });

    connect(&model_, &LessonModel::chunksChanged, this, [this] {
        // Changes that arrive before the first refresh need no work here, as the queued refresh
        // reads the model as it is by then.
        if (firstRefreshPending_) return;
        refresh();
        newestChanged();
    });
    connect(&model_, &LessonModel::partialChanged, this, [this] {
        if (firstRefreshPending_) return;
        refresh();
        // The rows are rebuilt on each signal, but the follow rules hear of it only when the text
        // really differs from the last one seen.
        if (model_.partial() != lastPartial_) {
            lastPartial_ = model_.partial();
            apply(follow_.newestChanged(options_.followLatest, playing()).scroll);
        }
    });
    connect(&model_, &LessonModel::sessionEventsChanged, this, &LinkedTranscriptView::modelChanged);
    connect(&model_, &LessonModel::questionIDsChanged, this, &LinkedTranscriptView::modelChanged);
    // These signals can alter whether playback is possible or which hint applies. The list is
    // deduced as one type, so a signal added here needs the same signature as the others.
    for (auto signal : {&LessonModel::recordingChanged, &LessonModel::sessionStateChanged, &LessonModel::runningChanged,
                        &LessonModel::folderNameChanged, &LessonModel::readOnlyChanged, &LessonModel::isRecordingChanged})
        connect(&model_, signal, this, &LinkedTranscriptView::refreshPlayable);
    connect(&model_.playback(), &Playback::changed, this, [this] {
        refreshSpokenWord();
        refreshResume();
    });

    // Remembering the present state keeps the queued newestChanged() from treating sentences that
    // were there at construction as new; only a last sentence that changes before it runs counts.
    lastPartial_ = model_.partial();
    if (!model_.chunks().empty()) lastChunk_ = model_.chunks().back();
    vocabularyChanged();
    // Queued so that building the panel does not wait for the rows. If a search has refreshed them
    // sooner, the flag is already clear and the call does nothing; if the view is destroyed first,
    // Qt drops the call.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!firstRefreshPending_) return;
            refresh();
            newestChanged();
        },
        Qt::QueuedConnection);
    refreshPlayable();
    refreshResume();
}

void LinkedTranscriptView::modelChanged() {
    if (!firstRefreshPending_) refresh();
}

LinkedTranscriptView::~LinkedTranscriptView() {
    // The closed handler from openWord() uses rows_, which still exists while this body runs.
    if (popup_) popup_->close();
}

// Empty without a store; revealChanged() compares this with the folder of the request.
QString LinkedTranscriptView::openFolder() const { return model_.store() ? model_.store()->folder() : QString(); }

// Playing here means that the model names a current sentence, not that the player reports a
// running state.
bool LinkedTranscriptView::playing() const { return model_.currentChunkID().has_value(); }

// Searches the list from the front and returns a copy, so the result stays valid when a callback
// changes the model's list.
std::optional<Chunk> LinkedTranscriptView::chunk(const QUuid& id) const {
    for (const Chunk& c : model_.chunks())
        if (c.id == id) return c;
    return std::nullopt;
}

WordPopup* LinkedTranscriptView::wordPopup() const { return popup_.data(); }

QString LinkedTranscriptView::query() const { return search_ ? search_->text() : QString(); }

void LinkedTranscriptView::setQuery(const QString& text) {
    // A different text emits textChanged, so it refreshes the rows and runs the follow rules just
    // as typing does.
    if (search_) search_->setText(text);
}

// Rebuilds the full item list from the model and the query, then brings what depends on it up to
// date: the count, an open popup and the spoken word. Clearing the flag first lets later model
// signals through.
void LinkedTranscriptView::refresh() {
    firstRefreshPending_ = false;
    const LessonModel::ChunkList& chunks = model_.chunks();
    // No filter lets each sentence through, while an empty set hides them all and leads to the
    // placeholder.
    const std::optional<QSet<QUuid>> filter = TranscriptPanel::filteredIDs(query(), chunks);
    const QHash<QUuid, QList<double>> breaks = TranscriptPanel::breaksByChunk(model_.sessionEvents(), chunks);
    const QSet<QUuid>& questions = model_.questionIDs();

    std::vector<TranscriptRowsView::Item> items;
    items.reserve(chunks.size() + std::size_t(breaks.size()) + 1);
    int visible = 0;
    firstVisible_.reset();
    for (const Chunk& c : chunks) {
        if (filter && !filter->contains(c.id)) continue;
        if (!firstVisible_) firstVisible_ = c.id;
        ++visible;
        // Pauses are placed above the sentence they are keyed to. A filtered-out sentence was
        // skipped earlier, so its pauses vanish with it.
        if (const auto it = breaks.constFind(c.id); it != breaks.constEnd())
            for (int i = 0; i < it->size(); ++i)
                items.push_back(TranscriptRowsView::Item::pause(c.id, i, TranscriptPanel::breakText(it->at(i))));
        items.push_back(TranscriptRowsView::Item::row(c, questions.contains(c.id)));
    }
    // The partial text is neither matched against the query nor counted as visible, so it can
    // stand beside the placeholder.
    if (options_.followLatest && !model_.partial().isEmpty())
        items.push_back(TranscriptRowsView::Item::partial(model_.partial()));
    // The wording tells an empty lesson from a query without matches.
    if (visible == 0)
        items.push_back(TranscriptRowsView::Item::placeholder(chunks.empty() ? QStringLiteral("还没有原文")
                                                                             : QStringLiteral("没有匹配的原文")));
    rows_->setItems(std::move(items));
    // With 3 of 40 sentences matching, this reads 3 / 40; pauses and partial text are left out of
    // both numbers.
    if (count_) count_->setText(QStringLiteral("%1 / %2 句").arg(visible).arg(chunks.size()));

    // An open popover closes when its sentence changes its words or goes away.
    if (popup_) {
        const std::optional<Chunk> c = chunk(popup_->request().chunk.id);
        if (!c || c->en != popup_->request().chunk.en) popup_->close();
    }
    refreshSpokenWord();
}

void LinkedTranscriptView::newestChanged() {
    const LessonModel::ChunkList& chunks = model_.chunks();
    const std::optional<Chunk> last = chunks.empty() ? std::nullopt : std::optional(chunks.back());
    // Compares the last sentence with the remembered one, so an edit further up refreshes the rows
    // without making the list follow. Two empty lists also count as unchanged.
    if (last == lastChunk_) return;
    lastChunk_ = last;
    apply(follow_.newestChanged(options_.followLatest, playing()).scroll);
}

void LinkedTranscriptView::refreshPlayable() {
    const bool can = model_.canPlayContinuous();
    const QString hint = model_.continuousPlayHint();
    rows_->setPlayable(can, hint);
    if (hint_) {
        hint_->setText(hint);
        // When the owner already shows a note about the missing recording, the hint is hidden so
        // the panel does not say it twice. It is also hidden whenever playback is possible.
        const bool noted = options_.missingRecordingNoted &&
                           WorkspaceRules::showsNoRecordingNote(model_.store() != nullptr, !model_.recording().empty(),
                                                                model_.isRecording());
        hint_->setVisible(!can && !noted);
    }
}

void LinkedTranscriptView::refreshResume() {
    const bool play = playing();
    const bool shown = follow_.resumeShown(options_.followLatest, play);
    resume_->setText(PanelFollow::resumeTitle(play));
    // isVisibleTo() asks about the bar's own state within the panel; isVisible() would report
    // false for as long as the panel itself is hidden.
    if (resumeBar_->isVisibleTo(this) != shown) resumeBar_->setVisible(shown);
}

void LinkedTranscriptView::refreshSpokenWord() {
    // Stays empty, which clears the mark, when no sentence is active, playback has no position or
    // the active sentence is no longer in the model.
    std::optional<std::size_t> spoken;
    if (options_.activeChunkID)
        if (const std::optional<double> at = model_.playback().positionSec())
            if (const std::optional<Chunk> c = chunk(*options_.activeChunkID)) spoken = TranscriptTiming::activeIndex(at, *c);
    rows_->setSpokenWord(spoken);
}

void LinkedTranscriptView::apply(const std::optional<ScrollRequest>& request) {
    // While a word click is being handled, requests to scroll to the clicked row are dropped;
    // requests for other rows still go through.
    if (!request || (keepInPlace_ && request->item == *keepInPlace_)) return;
    rows_->scrollTo(*request);
}

void LinkedTranscriptView::setActiveChunkID(const std::optional<QUuid>& id) {
    // Repeating the same ID must not scroll again, or the list would be pulled back after the user
    // has moved it.
    if (id == options_.activeChunkID) return;
    options_.activeChunkID = id;
    rows_->setActiveID(id);
    refreshSpokenWord();
    // The rules are told whether the row is in the list, because the query may have filtered the
    // active sentence out.
    apply(follow_.activeChanged(id, id && rows_->contains(*id)).scroll);
    refreshResume();
    Q_EMIT linkGeometryChanged();
}

void LinkedTranscriptView::setFontSize(double size) {
    options_.fontSize = size;
    rows_->setFontSize(size);
}

void LinkedTranscriptView::vocabularyChanged() {
    // Without a callback the set is empty, which removes earlier vocabulary marks.
    rows_->setVocabulary(host_.vocabularyWords ? host_.vocabularyWords() : QSet<QString>{});
}

// Acts once per request, told apart by its token: asking again for the same sentence under a new
// token scrolls again, while a repeated notification with the old token does nothing. A withdrawn
// request clears the remembered token.
void LinkedTranscriptView::revealChanged() {
    const std::optional<TranscriptReveal> reveal = host_.reveal ? host_.reveal() : std::nullopt;
    if (!reveal) {
        lastRevealToken_.reset();
        return;
    }
    if (lastRevealToken_ == reveal->token) return;
    lastRevealToken_ = reveal->token;
    const PanelFollow::Effects effects =
        follow_.revealChanged(reveal->chunkID, WorkspaceRules::sameFolder(reveal->folder, openFolder()),
                              rows_->contains(reveal->chunkID));
    // Clearing comes before the scroll because it refreshes the rows through textChanged right
    // away. A sentence hidden by the query is then back in the list when apply() asks for its row.
    if (effects.clearQuery && search_) search_->clear();
    apply(effects.scroll);
    refreshResume();
}

void LinkedTranscriptView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs for the first show only, so hiding and showing the panel again keeps the user's scroll
    // position.
    if (appeared_) return;
    appeared_ = true;
    // The rules that also act on first appearance, once the rows have their size.
    QTimer::singleShot(0, this, [this] {
        apply(follow_.activeChanged(options_.activeChunkID,
                                    options_.activeChunkID && rows_->contains(*options_.activeChunkID))
                  .scroll);
        apply(follow_.newestChanged(options_.followLatest, playing()).scroll);
        // Forgetting the token lets a request that came in before the panel was shown be carried
        // out now; otherwise revealChanged() would take it as done.
        lastRevealToken_.reset();
        revealChanged();
    });
}

void LinkedTranscriptView::select(const QUuid& chunkID) {
    // The callback gets a copy of the sentence, and an ID no longer in the model is ignored.
    if (options_.onSelect)
        if (const std::optional<Chunk> c = chunk(chunkID)) options_.onSelect(*c);
}

// Selects the sentence first for any part of a row, then does what the part asks for. The part
// arrives as an int and is turned back into the enum here.
void LinkedTranscriptView::clicked(const QUuid& chunkID, int part, std::size_t word) {
    using Part = TranscriptRowsView::Hit::Part;
    if (Part(part) == Part::word) {
        // The word's popover opens beside it: its row stays under the pointer, also where choosing it
        // changes the list.
        const std::optional<QRect> row = rows_->rowRect(chunkID);
        keepInPlace_ = chunkID;
        select(chunkID);
        keepInPlace_.reset();
        // Puts the row back where it was: if its top was at 120 and the list grew above it, it is
        // scrolled to 120 again, ahead of openWord() measuring the word.
        if (row) rows_->scrollRowTo(chunkID, row->top());
    } else {
        select(chunkID);
    }
    switch (Part(part)) {
    case Part::play:
        // Tested at the time of the click; the sentence stays selected even when playback is not
        // possible.
        if (!model_.canPlayContinuous()) return;
        try {
            model_.playFrom(chunkID);
        } catch (const Error& e) {
            reportFailure(model_, e.description());
        }
        return;
    case Part::word: openWord(chunkID, word); return;
    default: return;
    }
}

void LinkedTranscriptView::openWord(const QUuid& chunkID, std::size_t index) {
    const std::optional<Chunk> c = chunk(chunkID);
    if (!c) return;
    // The text is split again from the current sentence, so an index taken from earlier words may
    // be past the end and is then ignored.
    const TranscriptWords words(c->en);
    if (index >= words.words().size()) return;
    // Closed before the new word is marked, so that its handler clears the old mark and not the
    // new one.
    if (popup_) popup_->close();
    const TranscriptWordRequest request{words.words()[index], *c, model_.folderName()};
    QWidget* content = host_.wordPopover ? host_.wordPopover(request, nullptr) : nullptr;
    auto* popup = new WordPopup(request, content, this);
    popup_ = popup;
    rows_->setSelectedWord(chunkID, index);
    connect(popup, &WordPopup::closed, this, [this, popup] {
        // If an older popup closes late, popup_ already points to its successor, and the
        // successor's word must stay marked. A null popup_ means none is left, so the mark goes.
        if (popup_ == popup || !popup_) rows_->setSelectedWord(std::nullopt, std::nullopt);
    });
    // When the word has no rectangle, the popup opens beside a 1 × 1 spot in the middle of the
    // viewport. Word rectangles are in viewport coordinates and are mapped to the screen for
    // showBeside().
    const QRect local = rows_->wordRect(chunkID, index).value_or(QRect(rows_->viewport()->rect().center(), QSize(1, 1)));
    popup->showBeside(QRect(rows_->viewport()->mapToGlobal(local.topLeft()), local.size()));
}

void LinkedTranscriptView::toggleQuestion(const QUuid& chunkID) {
    // Repeats the condition that enables the menu action, since the row action comes here directly
    // and the lesson's state may change while a menu is open.
    if (model_.readOnly() || !model_.store()) return;
    // The new value is worked out from the tag as it is now, not from the label the user saw when
    // the menu opened.
    const bool on = !model_.questionIDs().contains(chunkID);
    try {
        model_.setQuestion(chunkID, on, ChunkTag::By::user);
    } catch (const Error& e) {
        reportFailure(model_, e.description());
    }
}

// The menu belongs to the given parent; a caller that wants it gone sooner has to arrange that, as
// the contextMenuAt handler does.
QMenu* LinkedTranscriptView::contextMenuFor(const QUuid& chunkID, QWidget* parent) {
    auto* menu = new QMenu(parent);
    const bool tagged = model_.questionIDs().contains(chunkID);
    QAction* action = menu->addAction(tagged ? QStringLiteral("不是提问") : QStringLiteral("标为提问"));
    action->setEnabled(!model_.readOnly() && model_.store());
    connect(action, &QAction::triggered, this, [this, chunkID] { toggleQuestion(chunkID); });
    return menu;
}

std::optional<QRect> LinkedTranscriptView::activeRowRect() const {
    if (!options_.activeChunkID) return std::nullopt;
    const std::optional<QRect> r = rows_->rowRect(*options_.activeChunkID);
    if (!r) return std::nullopt;
    // Mapped from the viewport to this panel, the same coordinates as scrollAreaRect(), so the two
    // can be intersected to find the visible part of the row.
    return QRect(rows_->viewport()->mapTo(this, r->topLeft()), r->size());
}

// Covers the viewport alone, without the header and the resume bar, so a row clipped to it cannot
// reach under either.
QRect LinkedTranscriptView::scrollAreaRect() const {
    const QWidget* vp = rows_->viewport();
    return QRect(vp->mapTo(this, QPoint(0, 0)), vp->size());
}

} // namespace pelmor
