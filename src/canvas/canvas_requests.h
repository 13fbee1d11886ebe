#pragma once
// What the canvas input asks of its host: open the card editor, edit a group or sticky note, or
// show the sentences behind a card. Raised here, completed by the canvas screen.
#include "board/board_records.h"
#include "records/note_card.h"

#include <QUuid>
#include <optional>
#include <variant>

namespace pelmor {

struct CanvasEditorRequest {
    struct Point { QUuid pointID; bool operator==(const Point&) const = default; };
    struct Delete { QUuid pointID; bool operator==(const Delete&) const = default; };
    struct Title { bool operator==(const Title&) const = default; };
    struct AddNote { bool operator==(const AddNote&) const = default; };
    struct Merge { bool operator==(const Merge&) const = default; };
    // In this order: edit a point, delete a point, edit the titles, add an own note, merge points.
    using Mode = std::variant<Point, Delete, Title, AddNote, Merge>;

    QUuid id; // new for every request
    NoteCard card;
    Mode mode;
};

struct CanvasGroupRequest {
    QUuid id;
    BoardGroup group;
    bool isNew = false; // a group still to be created, else an existing group being retitled

    bool operator==(const CanvasGroupRequest&) const = default;
};

struct CanvasNoteRequest {
    QUuid id;
    BoardNote note;
    bool isNew = false; // a note that does not exist yet

    bool operator==(const CanvasNoteRequest&) const = default;
};

struct CanvasSourceRequest {
    QUuid cardID;
    std::optional<QUuid> pointID; // absent: the whole card

    bool operator==(const CanvasSourceRequest&) const = default;
};

} // namespace pelmor
