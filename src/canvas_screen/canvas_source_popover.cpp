/*
 * Works out which transcript sentences stand behind a card or point and shows them in a filtered
 * list and a play menu. rebuild() derives the sentences from the request and the inputs, decides
 * between the list and the empty notice, and refills the menu. setInputs() calls it only when the
 * transcript or the cards changed; a new playback position or playability takes a cheaper path.
 * Rows and menu items all end in play(), which checks playability before calling the host.
 */
#include "canvas_screen/canvas_source_popover.h"

#include "canvas_screen/sheet_parts.h"
#include "records/transcript_links.h"
#include "transcript/transcript_list_view.h"
#include "transcript/transcript_panel_rules.h"
#include "window/window_style.h"

#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>


namespace pelmor {

namespace CanvasSourceLinks {

QUuid identity(const CanvasSourceRequest& request) { return request.pointID.value_or(request.cardID); }

// Returns an empty set when the card is gone, when the point is no longer on it, or when nothing
// is linked. For a point the cited ids are not checked against the transcript; rebuild() drops
// unknown ones because it walks the transcript and keeps the matches.
QSet<QUuid> chunkIDs(const CanvasSourceRequest& request, const LessonCanvas& canvas, const std::vector<Chunk>& chunks) {
    QSet<QUuid> ids;
    const auto card = std::find_if(canvas.cards.begin(), canvas.cards.end(),
                                   [&](const NoteCard& c) { return c.id == request.cardID; });
    if (card == canvas.cards.end()) return ids;
    if (!request.pointID) {
        for (const Chunk& c : TranscriptLinks::chunks(*card, chunks)) ids.insert(c.id);
        return ids;
    }
    for (const NotePoint& p : card->points) {
        if (p.id != *request.pointID) continue;
        for (const QUuid& id : TranscriptLinks::chunkIDs(p)) ids.insert(id);
        break;
    }
    return ids;
}

} // namespace CanvasSourceLinks

namespace {
constexpr double kListFontSize = 16;
} // namespace

CanvasSourcePopover::CanvasSourcePopover(CanvasSourceRequest request, Inputs inputs,
                                         std::function<void(const QUuid&)> onPlay, QWidget* parent)
    : QFrame(parent), request_(std::move(request)), inputs_(std::move(inputs)), onPlay_(std::move(onPlay)) {
    setObjectName(QStringLiteral("canvas-source-popover"));
    setFixedSize(popoverWidth, popoverHeight);
    setPalette(WindowStyle::lightPalette());
    setAutoFillBackground(true);
    setFrameShape(QFrame::StyledPanel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);

    title_ = SheetParts::label(request_.pointID ? QStringLiteral("这条要点的原句") : QStringLiteral("本段原文"),
                               WindowStyle::headline(font()));
    layout->addWidget(title_);

    empty_ = SheetParts::label(QStringLiteral("没有精确关联的原句。大致位置不冒充逐句出处；可从卡片的「原文」查看整段。"),
                               font(), WindowStyle::secondary(palette()));
    empty_->setObjectName(QStringLiteral("canvas-source-empty"));
    empty_->setContentsMargins(0, 6, 0, 6);
    layout->addWidget(empty_);

    // Clicking a row, or its "这句的操作" item, plays from that sentence; words do nothing here.
    TranscriptListView::Callbacks callbacks;
    callbacks.onTapChunk = [this](const Chunk& c) { play(c.id); };
    callbacks.onContextMenu = [this](const Chunk& c) { play(c.id); };
    list_ = new TranscriptListView(std::move(callbacks));
    list_->setObjectName(QStringLiteral("canvas-source-list"));
    list_->setFollowLatest(false);
    list_->setQuestionIDs({});
    list_->setPartial(QString());
    list_->setFontSize(kListFontSize);
    layout->addWidget(list_, 1);

    playMenu_ = new QToolButton;
    playMenu_->setObjectName(QStringLiteral("canvas-source-play-menu"));
    playMenu_->setText(QStringLiteral("从指定原句连续播放"));
    playMenu_->setIcon(WindowStyle::symbol(WindowStyle::Symbol::playFill, palette().color(QPalette::ButtonText)));
    playMenu_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    playMenu_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(playMenu_);
    // Rebuilt after it closed, never while it is open: the action being chosen stays alive.
    connect(menu, &QMenu::aboutToHide, this, [this] {
        // aboutToHide arrives before the menu is hidden and before the chosen action has run, and
        // fillMenu() deletes the actions, so the refill waits one turn. If the menu is open again
        // by then, menuStale_ stays set and the next closing tries again.
        QTimer::singleShot(0, this, [this] {
            if (menuStale_ && !playMenu_->menu()->isVisible()) fillMenu();
        });
    });
    playMenu_->setMenu(menu);
    layout->addWidget(playMenu_, 0, Qt::AlignLeading);

    hint_ = SheetParts::label(QString(), WindowStyle::caption(font()), WindowStyle::secondary(palette()));
    hint_->setObjectName(QStringLiteral("canvas-source-hint"));
    layout->addWidget(hint_);

    // Must come last: rebuild() uses the list, the menu and the hint without null checks.
    rebuild();
}

void CanvasSourcePopover::setInputs(Inputs inputs) {
    // The host passes its inputs on every change of the lesson or the player (ten times a second
    // during playback): only what changed is shown afresh.
    const bool links = inputs.chunks != inputs_.chunks || inputs.canvas.cards != inputs_.canvas.cards;
    const bool active = inputs.activeChunkID != inputs_.activeChunkID;
    const bool playable = inputs.canPlay != inputs_.canPlay || inputs.playHint != inputs_.playHint;
    // The comparisons above need the old inputs, so they are replaced only here.
    inputs_ = std::move(inputs);
    // rebuild() also sets the active sentence and the playability, so nothing is left to do after
    // it.
    if (links) {
        rebuild();
        return;
    }
    if (active) list_->setActiveChunkID(inputs_.activeChunkID);
    if (playable) refreshPlayability();
}

void CanvasSourcePopover::rebuild() {
    const QSet<QUuid> linked = CanvasSourceLinks::chunkIDs(request_, inputs_.canvas, inputs_.chunks);
    std::vector<Chunk> sentences;
    for (const Chunk& c : inputs_.chunks)
        if (linked.contains(c.id)) sentences.push_back(c);
    // A sentence listed twice in the transcript is shown once.
    QSet<QUuid> seen;
    // Keeps the first occurrence and its place: ids A, B, A become A, B.
    std::erase_if(sentences, [&](const Chunk& c) {
        if (seen.contains(c.id)) return true;
        seen.insert(c.id);
        return false;
    });

    const bool none = sentences.empty();
    empty_->setVisible(none);
    list_->setVisible(!none);
    playMenu_->setVisible(!none);
    hint_->setVisible(!none);

    // The list gets the whole transcript and narrows it by the filter, whereas the menu is filled
    // from sentences_ alone.
    list_->setChunks(inputs_.chunks);
    list_->setFilter(linked);
    list_->setActiveChunkID(inputs_.activeChunkID);

    // The comparison also notices an edited text or time under the same id. menuBuilt_ forces the
    // first fill even when there are no sentences, as an empty list equals the initial sentences_.
    const bool menuChanged = sentences != sentences_ || !menuBuilt_;
    sentences_ = std::move(sentences);
    if (menuChanged) {
        // An open menu stays as it is under the pointer; it takes the new sentences once it closes.
        menuStale_ = true;
        if (!playMenu_->menu()->isVisible()) fillMenu();
    }
    refreshPlayability();
}

// Call only while the menu is hidden, since clear() deletes the actions, including one that is
// just being chosen.
void CanvasSourcePopover::fillMenu() {
    menuStale_ = false;
    menuBuilt_ = true;
    QMenu* menu = playMenu_->menu();
    menu->clear();
    for (const Chunk& c : sentences_) {
        // The action keeps the id by value because sentences_ may be replaced while the menu still
        // shows the old entries.
        const QUuid id = c.id;
        QAction* action =
            menu->addAction(QStringLiteral("▶ ") + TranscriptPanel::timestamp(c.startSec) + QStringLiteral(" · ") + c.en);
        connect(action, &QAction::triggered, this, [this, id] { play(id); });
    }
}

// The hint line carries the usage tip while playback is possible and the host's reason while it is
// not.
void CanvasSourcePopover::refreshPlayability() {
    playMenu_->setEnabled(inputs_.canPlay);
    playMenu_->setToolTip(inputs_.playHint);
    hint_->setText(inputs_.canPlay ? QStringLiteral("也可点句子或时间起播 · 从原声前 3 秒开始") : inputs_.playHint);
}

void CanvasSourcePopover::play(const QUuid& chunkID) {
    // List rows stay clickable when playback is not possible, unlike the disabled menu button, so
    // the check is made here for both.
    if (!inputs_.canPlay || !onPlay_) return;
    onPlay_(chunkID);
}

} // namespace pelmor
