#pragma once
// The canvas host's callbacks, as the input view, its menus and its accessibility elements use them.
#include "board/board_records.h"
#include "canvas/canvas_requests.h"
#include "records/note_card.h"

#include <QPointF>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

namespace pelmor {

// What the host does with the canvas's requests; an absent callback disables the action that needs it.
struct CanvasInputCallbacks {
    std::function<void(const QUuid& cardID, QPointF origin)> onMove; // canvas origin of a dragged card
    std::function<void(const QUuid& cardID)> onReorganize;
    std::function<void(const CanvasEditorRequest&)> onEdit;
    std::function<void()> onUndo;
    std::function<void(const std::vector<AudioSpan>&)> onPlay;
    std::function<void(const QUuid& pageID, QPointF origin)> onMovePage;
    std::function<void(const QString& pdfFile)> onImportPDF; // a local file dropped on the canvas
    std::function<void(const QUuid& pageID)> onOpenPage;
    std::function<void(const QUuid& cardID, std::optional<QUuid> pageID)> onLinkPage;
    std::function<void(const std::vector<QUuid>& cardIDs)> onDeleteCards;
    std::function<void(const BoardOp&)> onBoardOp; // absent: the board is read-only
    std::function<void(const CanvasNoteRequest&)> onNoteEdit;
    std::function<void(const CanvasGroupRequest&)> onGroupEdit;
    std::optional<double> noteAtSec; // lesson second stamped into a new sticky note
    std::function<void(const CanvasSourceRequest&)> onSource;
    std::function<void(double lessonSec)> onPlayFrom;
};

} // namespace pelmor
