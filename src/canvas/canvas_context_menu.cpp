/*
 * Builds the context menu for a point on the canvas and carries out the row chosen from it. Each
 * row stores an action and a small payload, mostly ids, and performing it looks the card, point or
 * page up again in the scene, because the scene may have changed while the menu was open. A row
 * whose subject has gone, or whose host callback is not set, then does nothing. Style rows are
 * built and applied by the style menus.
 */
#include "canvas/canvas_context_menu.h"

#include "canvas/canvas_card_drawing.h"
#include "canvas/canvas_scene.h"
#include "canvas/canvas_style_menus.h"
#include "records/ids.h"
#include "window/canvas_point_style.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>

namespace pelmor::CanvasContextMenu {

namespace {

using Action = CanvasMenuItem::Action;

// Returns a pointer into the scene's own list, or null for an unknown id; it must not be kept
// across anything that may change the cards.
const NoteCard* findCard(const CanvasScene& scene, const QUuid& id) {
    const auto& cards = scene.cards();
    auto it = std::find_if(cards.begin(), cards.end(), [&](const NoteCard& c) { return c.id == id; });
    return it == cards.end() ? nullptr : &*it;
}

// The result points into the given card, so it lives no longer than that card does.
const NotePoint* findPoint(const NoteCard& card, const QUuid& id) {
    auto it = std::find_if(card.points.begin(), card.points.end(), [&](const NotePoint& p) { return p.id == id; });
    return it == card.points.end() ? nullptr : &*it;
}

// The payload type has to match what perform() reads for the action, for instance a list of ids
// for the play and page rows; with another type the row silently does nothing.
CanvasMenuItem row(QString title, bool enabled, Action action, CanvasMenuItem::Represented represented) {
    CanvasMenuItem item;
    item.title = std::move(title);
    item.enabled = enabled;
    item.action = action;
    item.represented = std::move(represented);
    return item;
}

// The request holds the card as it is now, but perform() sends a new request with the current card
// and a new id, and keeps only the mode.
CanvasMenuItem editRow(QString title, bool enabled, const NoteCard& card, CanvasEditorRequest::Mode mode) {
    return row(std::move(title), enabled, Action::editCard, CanvasEditorRequest{newUuid(), card, std::move(mode)});
}

// The (card id, point id) pair carried by the two play rows.
std::optional<std::pair<QUuid, QUuid>> cardAndPoint(const CanvasMenuItem& item) {
    const auto* ids = std::get_if<QList<QUuid>>(&item.represented);
    if (!ids || ids->size() != 2) return std::nullopt;
    return std::pair{(*ids)[0], (*ids)[1]};
}

} // namespace

// The text after the play row's title: what prevents playback, with a missing recording named
// before missing spans, or the point's provenance when it can be played.
QString playReason(const CanvasScene& scene, const NotePoint& point) {
    if (!scene.hasRecording()) return QStringLiteral("这节课没有录音");
    if (point.spans.empty()) return QStringLiteral("这条要点没有对应的原声");
    return CanvasPointStyle::provenance(point);
}

// Returns no menu when the view point hits no card. Otherwise it also selects the card that was
// hit, even if no row is chosen later.
std::optional<std::vector<CanvasMenuItem>> build(CanvasScene& scene, QPointF viewPoint, const CanvasInputCallbacks& host) {
    const std::optional<QUuid> hit = scene.hitTest(viewPoint);
    if (!hit) return std::nullopt;
    const NoteCard* found = findCard(scene, *hit);
    if (!found) return std::nullopt;
    const NoteCard card = *found; // the selection below must not be read through a changing list
    scene.setSelectedID(card.id);

    const std::optional<QUuid> P = scene.pointHitTest(viewPoint, card.id);
    // Points into the local copy of the card. It can be null although a point was hit, if the copy
    // does not hold that id; the play rows are then left out.
    const NotePoint* N = P ? findPoint(card, *P) : nullptr;

    std::vector<CanvasMenuItem> menu;
    if (N) {
        // A point without spans still gets both play rows, but disabled.
        const bool hasSpans = !N->spans.empty();
        const QList<QUuid> ids{card.id, N->id};
        menu.push_back(row(scene.canPlayContinuous() ? QStringLiteral("从这里连续播放")
                                                     : QStringLiteral("从这里连续播放 · ") + scene.continuousPlayHint(),
                           scene.canPlayContinuous() && hasSpans && bool(host.onPlayFrom), Action::playContinuously, ids));
        menu.push_back(row(QStringLiteral("回放原声 · ") + playReason(scene, *N),
                           scene.hasRecording() && hasSpans && bool(host.onPlay), Action::playPoint, ids));
        menu.push_back(CanvasMenuItem::makeSeparator());
    }
    // Left out altogether without a callback, whereas the rows below stay visible and are
    // disabled. With no point hit, the request covers the whole card.
    if (host.onSource)
        menu.push_back(row(P ? QStringLiteral("这条要点的原句") : QStringLiteral("本段原文"), true, Action::showSource,
                           CanvasSourceRequest{card.id, P}));
    menu.push_back(row(QStringLiteral("重新整理"), bool(host.onReorganize), Action::reorganizeCard, card.id));
    menu.push_back(row(QStringLiteral("复制文本"), true, Action::copyCard, card.id));
    menu.push_back(CanvasMenuItem::makeSeparator());
    const bool canEdit = bool(host.onEdit);
    menu.push_back(editRow(QStringLiteral("编辑标题…"), canEdit, card, CanvasEditorRequest::Title{}));
    if (P) menu.push_back(editRow(QStringLiteral("编辑要点…"), canEdit, card, CanvasEditorRequest::Point{*P}));
    menu.push_back(editRow(QStringLiteral("加批注…"), canEdit, card, CanvasEditorRequest::AddNote{}));
    if (P) menu.push_back(editRow(QStringLiteral("删除要点…"), canEdit, card, CanvasEditorRequest::Delete{*P}));
    // Merging needs at least two points to work on.
    menu.push_back(editRow(QStringLiteral("合并要点…"), canEdit && card.points.size() >= 2, card,
                           CanvasEditorRequest::Merge{}));
    CanvasStyleMenus::addStyleMenus(menu, P ? StyleTarget::point(*P) : StyleTarget::card(card.id), host);

    // Page rows appear only when the lesson has a deck.
    if (const auto& deck = scene.deck()) {
        menu.push_back(CanvasMenuItem::makeSeparator());
        CanvasMenuItem pages;
        pages.title = QStringLiteral("关联讲义页");
        std::vector<CanvasMenuItem> items;
        for (const DeckPage& page : deck->pages) {
            // Page indexes count from 0 and labels from 1, so index 4 is shown as page 5.
            CanvasMenuItem item = row(QStringLiteral("第 %1 页").arg(page.index + 1), bool(host.onLinkPage),
                                      Action::linkPage, QList<QUuid>{card.id, page.id});
            item.checked = card.deckPageID == page.id;
            items.push_back(std::move(item));
        }
        pages.submenu = std::move(items);
        menu.push_back(std::move(pages));
        // Offered only while a page is linked. Its list holds the card id alone, and that length
        // of one is how perform() tells unlinking from linking.
        if (card.deckPageID)
            menu.push_back(row(QStringLiteral("取消讲义关联"), bool(host.onLinkPage), Action::linkPage, QList<QUuid>{card.id}));
    }
    return menu;
}

// Checks recording, card, point and spans itself rather than relying on the row having been
// enabled, then hands over all the point's spans.
void playPoint(const CanvasScene& scene, const CanvasInputCallbacks& host, const QUuid& cardID, const QUuid& pointID) {
    if (!scene.hasRecording()) return;
    const NoteCard* card = findCard(scene, cardID);
    const NotePoint* point = card ? findPoint(*card, pointID) : nullptr;
    if (!point || point->spans.empty()) return;
    if (host.onPlay) host.onPlay(point->spans);
}

void playContinuously(const CanvasScene& scene, const CanvasInputCallbacks& host, const QUuid& cardID,
                      const QUuid& pointID) {
    if (!scene.canPlayContinuous()) return;
    const NoteCard* card = findCard(scene, cardID);
    const NotePoint* point = card ? findPoint(*card, pointID) : nullptr;
    if (!point || point->spans.empty()) return;
    // The spans are not assumed to be in time order: with starts at 42, 17 and 63 seconds,
    // playback begins at 17. The empty check above is needed because the minimum of no spans could
    // not be dereferenced.
    const auto earliest = std::min_element(point->spans.begin(), point->spans.end(),
                                           [](const AudioSpan& a, const AudioSpan& b) { return a.startSec < b.startSec; });
    if (host.onPlayFrom) host.onPlayFrom(earliest->startSec);
}

// Dispatches on the action and reads the payload with get_if, so a mismatched payload gives null
// instead of throwing.
void perform(const CanvasMenuItem& item, CanvasScene& scene, const CanvasInputCallbacks& host) {
    switch (item.action) {
    case Action::none: return;
    case Action::playContinuously:
        if (auto ids = cardAndPoint(item)) playContinuously(scene, host, ids->first, ids->second);
        return;
    case Action::playPoint:
        if (auto ids = cardAndPoint(item)) playPoint(scene, host, ids->first, ids->second);
        return;
    case Action::showSource:
        if (const auto* request = std::get_if<CanvasSourceRequest>(&item.represented); request && host.onSource)
            host.onSource(*request);
        return;
    case Action::reorganizeCard:
        // The card may have been removed since the menu was built, so its id is looked up before
        // the host hears of it.
        if (const auto* id = std::get_if<QUuid>(&item.represented); id && findCard(scene, *id) && host.onReorganize)
            host.onReorganize(*id);
        return;
    case Action::copyCard:
        if (const auto* id = std::get_if<QUuid>(&item.represented))
            if (const NoteCard* card = findCard(scene, *id)) {
                QClipboard* clipboard = QGuiApplication::clipboard();
                clipboard->clear();
                // Copies the card's text as it stands now, not as it was when the menu opened.
                clipboard->setText(CanvasCardDrawing::copyText(*card));
            }
        return;
    case Action::editCard:
        // Only the card id and the mode are taken from the stored request, so the editor opens on
        // the current content.
        if (const auto* request = std::get_if<CanvasEditorRequest>(&item.represented))
            if (const NoteCard* card = findCard(scene, request->card.id); card && host.onEdit)
                host.onEdit(CanvasEditorRequest{newUuid(), *card, request->mode});
        return;
    case Action::linkPage: {
        const auto* ids = std::get_if<QList<QUuid>>(&item.represented);
        // The card must still exist for linking and unlinking alike; the emptiness test comes
        // first because front() needs an element.
        if (!ids || ids->isEmpty() || !findCard(scene, ids->front()) || !host.onLinkPage) return;
        if (ids->size() == 1) {
            host.onLinkPage(ids->front(), std::nullopt);
            return;
        }
        const QUuid pageID = (*ids)[1];
        const auto& deck = scene.deck();
        // The page must belong to the deck the scene has now; if the deck was replaced or removed
        // meanwhile, the link is not made.
        if (deck && std::any_of(deck->pages.begin(), deck->pages.end(), [&](const DeckPage& p) { return p.id == pageID; }))
            host.onLinkPage(ids->front(), pageID);
        return;
    }
    case Action::applyStyle: CanvasStyleMenus::applyStyle(item, scene, host); return;
    }
}

} // namespace pelmor::CanvasContextMenu
