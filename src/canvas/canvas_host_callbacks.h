#pragma once
// The canvas host's callbacks as the input view's menus, accessibility elements and tooltips use
// them. An unset callback disables the action that needs it.
#include "board/board_records.h"
#include "canvas/canvas_requests.h"
#include "records/note_card.h"

#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

namespace pelmor {

struct CanvasHostCallbacks {
    std::function<void(const std::vector<AudioSpan>&)> onPlay;       // play the audio behind one point
    std::function<void(double)> onPlayFrom;                          // play on from a lesson second
    std::function<void(const CanvasSourceRequest&)> onSource;        // show the sentences behind a card or point
    std::function<void(const QUuid&)> onReorganize;                  // re-organise a card
    std::function<void(const CanvasEditorRequest&)> onEdit;         // open the card editor
    std::function<void(const QUuid&, std::optional<QUuid>)> onLinkPage; // link a card to a deck page, or unlink
    std::function<void(const QUuid&)> onOpenPage;                    // open a deck page in the reader
    std::function<void(const BoardOp&)> onBoardOp;                   // commit one board operation
};

} // namespace pelmor
