#pragma once
// The records of the board log ("board.jsonl"): one BoardOp per line, each about one BoardItem.
// The board itself is never stored; it is rebuilt from these operations (lesson_board.h).
#include "records/json.h"
#include "records/note_card.h"
#include "records/record_bounds.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace pelmor {

enum class BoardColor { yellow, green, pink, red, orange, blue, purple, gray, black, teal, cyan, brown };
extern const EnumTexts<BoardColor, 12> boardColorTexts;
// All twelve colours in their declared order.
inline constexpr std::array<BoardColor, 12> allBoardColors{
    BoardColor::yellow, BoardColor::green, BoardColor::pink,   BoardColor::red,   BoardColor::orange,
    BoardColor::blue,   BoardColor::purple, BoardColor::gray,  BoardColor::black, BoardColor::teal,
    BoardColor::cyan,   BoardColor::brown};

struct BoardPoint {
    double x = 0;
    double y = 0;

    bool operator==(const BoardPoint&) const = default;
    JValue toJson() const;
    static BoardPoint fromJson(const QJsonObject& o);
};

struct BoardRef {
    enum class Kind { card, note };

    Kind kind = Kind::card;
    QUuid id;

    bool operator==(const BoardRef&) const = default;
    JValue toJson() const;
    static BoardRef fromJson(const QJsonObject& o);
};
extern const EnumTexts<BoardRef::Kind, 2> boardRefKindTexts;

struct BoardShape {
    enum class Kind { line, ellipse, arrow, highlighter };

    QUuid id;
    Kind kind = Kind::line;
    BoardPoint from;
    BoardPoint to;
    std::optional<BoardRef> fromRef;
    std::optional<BoardRef> toRef;
    BoardColor color = BoardColor::red;
    double lineWidth = 2;
    QDateTime createdAt;
    std::optional<std::vector<BoardPoint>> path; // an empty path is present and differs from none

    bool operator==(const BoardShape&) const = default;
    JValue toJson() const;
    static BoardShape fromJson(const QJsonObject& o);
};
extern const EnumTexts<BoardShape::Kind, 4> boardShapeKindTexts;

struct BoardNote {
    QUuid id;
    QString text;
    BoardColor color = BoardColor::yellow;
    double x = 0;
    double y = 0;
    double width = 240;
    std::optional<double> atSec;
    QDateTime createdAt;

    bool operator==(const BoardNote&) const = default;
    JValue toJson() const;
    static BoardNote fromJson(const QJsonObject& o);
};

struct BoardGroup {
    QUuid id;
    QString title;
    std::vector<BoardRef> members;
    BoardColor color = BoardColor::blue;
    QDateTime createdAt;

    bool operator==(const BoardGroup&) const = default;
    JValue toJson() const;
    static BoardGroup fromJson(const QJsonObject& o);
};

// Colours of a whole card, a note point or a text highlight; an unset colour is absent.
struct BoardStyle {
    std::optional<BoardColor> text;
    std::optional<BoardColor> background;
    std::optional<BoardColor> highlight;

    bool operator==(const BoardStyle&) const = default;
    JValue toJson() const;
    static BoardStyle fromJson(const QJsonObject& o);
};

// What a style applies to: a card or a note point. A card and a point with the same id differ.
struct StyleTarget {
    enum class Kind { card, point };

    Kind kind = Kind::card;
    QUuid id;

    static StyleTarget card(const QUuid& id) { return {Kind::card, id}; }
    static StyleTarget point(const QUuid& id) { return {Kind::point, id}; }

    // "card:<UUID>" or "point:<UUID>", upper case; the canvas sorts targets by it.
    QString key() const;

    bool operator==(const StyleTarget&) const = default;
    JValue toJson() const;
    // "card" wins when present; "point" is read only without it; neither fails.
    static StyleTarget fromJson(const QJsonObject& o);
};

// A deleted card as the trash keeps it, with its place in the card list at deletion.
struct TrashedCard {
    NoteCard card;
    std::int64_t index = 0;
    QDateTime deletedAt;

    bool operator==(const TrashedCard&) const = default;
    JValue toJson() const;
    static TrashedCard fromJson(const QJsonObject& o);
};

// Where a text highlight sits: a UTF-16 range of one text of one card, with a copy of that whole text.
struct BoardTextAnchor {
    enum class Field { titleZh, titleEn, zh, en };

    QUuid cardID;
    std::optional<QUuid> pointID;
    Field field = Field::titleZh;
    std::int64_t location = 0;
    std::int64_t length = 0;
    QString snapshot;

    // True while the card's text reads as the snapshot and the range falls on whole characters of it.
    bool matches(const NoteCard& card) const;

    bool operator==(const BoardTextAnchor&) const = default;
    JValue toJson() const;
    static BoardTextAnchor fromJson(const QJsonObject& o);
};
extern const EnumTexts<BoardTextAnchor::Field, 4> boardTextFieldTexts;

struct BoardTextAnnotation {
    QUuid id;
    BoardTextAnchor anchor;
    BoardStyle style;
    double lineWidth = 0;
    QDateTime createdAt;

    bool operator==(const BoardTextAnnotation&) const = default;
    JValue toJson() const;
    static BoardTextAnnotation fromJson(const QJsonObject& o);
};

// The thing an operation is about: exactly one of six cases, tagged by "type" in JSON.
struct BoardItem {
    enum class Case { shape, note, group, style, card, textAnnotation };

    struct Style {
        StyleTarget target;
        BoardStyle style;
        bool operator==(const Style&) const = default;
    };

    // Alternatives in the order of Case.
    std::variant<BoardShape, BoardNote, BoardGroup, Style, TrashedCard, BoardTextAnnotation> value;

    static BoardItem shape(BoardShape s) { return {std::move(s)}; }
    static BoardItem note(BoardNote n) { return {std::move(n)}; }
    static BoardItem group(BoardGroup g) { return {std::move(g)}; }
    static BoardItem style(StyleTarget target, BoardStyle style) { return {Style{target, style}}; }
    static BoardItem card(TrashedCard t) { return {std::move(t)}; }
    static BoardItem textAnnotation(BoardTextAnnotation a) { return {std::move(a)}; }

    Case itemCase() const { return Case(value.index()); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&value); }

    bool operator==(const BoardItem&) const = default;
    JValue toJson() const;
    static BoardItem fromJson(const QJsonObject& o);
};
extern const EnumTexts<BoardItem::Case, 6> boardItemTypeTexts;

// One operation, one line of "board.jsonl".
struct BoardOp {
    enum class Kind { add, update, remove, deleteCard, restoreCard, undo, annotateText };

    QUuid id;
    QDateTime at;
    Kind kind = Kind::add;
    std::optional<BoardItem> before;
    std::optional<BoardItem> after;
    std::optional<QUuid> undoes;
    std::optional<QUuid> batch;

    // A whole card to a line.
    static constexpr qsizetype logLineBound = record_bounds::boardLogLine;

    // The item the operation is about: its after state, else its before state.
    const BoardItem* item() const { return after ? &*after : before ? &*before : nullptr; }

    bool operator==(const BoardOp&) const = default;
    JValue toJson() const;
    static BoardOp fromJson(const QJsonObject& o);
};
extern const EnumTexts<BoardOp::Kind, 7> boardOpKindTexts;

size_t qHash(const BoardPoint& p, size_t seed = 0);
size_t qHash(const BoardRef& r, size_t seed = 0);
size_t qHash(const BoardShape& s, size_t seed = 0);
size_t qHash(const BoardNote& n, size_t seed = 0);
size_t qHash(const BoardGroup& g, size_t seed = 0);
size_t qHash(const BoardStyle& s, size_t seed = 0);
size_t qHash(const StyleTarget& t, size_t seed = 0);
size_t qHash(const TrashedCard& t, size_t seed = 0);
size_t qHash(const BoardTextAnchor& a, size_t seed = 0);
size_t qHash(const BoardTextAnnotation& a, size_t seed = 0);
size_t qHash(const BoardItem& i, size_t seed = 0);
size_t qHash(const BoardOp& o, size_t seed = 0);

// A text the operation carries (a note, a card, a group title, a highlighted text) past record_bounds.
bool exceedsBounds(const BoardOp& op);

} // namespace pelmor
