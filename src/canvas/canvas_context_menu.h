#pragma once
// The menu of a secondary click on a note card: play the point's audio or play on from it, show the
// sentences behind the card or point, re-organise, copy, the card editor's modes, the colour
// submenus and the links to the deck's pages. It edits nothing itself: every row hands a value to a
// host callback or, for copying, writes the clipboard.
#include "canvas/canvas_input_callbacks.h"
#include "canvas/canvas_menu_item.h"

#include <QPointF>

#include <optional>
#include <vector>

namespace pelmor {

class CanvasScene;

namespace CanvasContextMenu {

// The rows for a secondary click at a view point, or none when no card of the scene is there. The
// clicked card becomes the only selected one before the menu shows, whatever is chosen later.
std::optional<std::vector<CanvasMenuItem>> build(CanvasScene& scene, QPointF viewPoint, const CanvasInputCallbacks& host);

// Runs a chosen row against the scene and the callbacks as they are now: a card, point or page that
// has gone meanwhile makes it do nothing, and an editor always opens on the card's current value.
void perform(const CanvasMenuItem& item, CanvasScene& scene, const CanvasInputCallbacks& host);

// The two ways a point's audio plays; each checks the recording, card, point and spans again.
// onPlay gets the point's spans; onPlayFrom the earliest start of its spans.
void playPoint(const CanvasScene& scene, const CanvasInputCallbacks& host, const QUuid& cardID, const QUuid& pointID);
void playContinuously(const CanvasScene& scene, const CanvasInputCallbacks& host, const QUuid& cardID,
                      const QUuid& pointID);

// Why a point's audio can or cannot be played: "这节课没有录音", "这条要点没有对应的原声" or the
// point's provenance line.
QString playReason(const CanvasScene& scene, const NotePoint& point);

} // namespace CanvasContextMenu
} // namespace pelmor
