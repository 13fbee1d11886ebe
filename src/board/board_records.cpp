/*
 * Turns the records of the board log into JSON and back, hashes them, and measures the texts an
 * operation carries. Reading runs top down: BoardOp::fromJson reads its optional before and after
 * items, BoardItem::fromJson picks a payload reader by the type tag, and that reader hands nested
 * points, references, styles and anchors to their own readers. A failure thrown at the bottom is
 * caught nowhere on the way, so one bad field fails the whole operation. Writing follows the same
 * nesting and leaves unset optionals out. The text tables below serve both directions, so a
 * changed spelling also changes which stored lines can be read.
 */
#include "board_records.h"

#include "records/codec.h"
#include "records/ids.h"

#include <QHash>

namespace pelmor {

// The count is part of the type: a further colour needs the new size here and in the extern
// declaration, and an entry in allBoardColors.
const EnumTexts<BoardColor, 12> boardColorTexts{{{
    {BoardColor::yellow, "yellow"}, {BoardColor::green, "green"}, {BoardColor::pink, "pink"},
    {BoardColor::red, "red"}, {BoardColor::orange, "orange"}, {BoardColor::blue, "blue"},
    {BoardColor::purple, "purple"}, {BoardColor::gray, "gray"}, {BoardColor::black, "black"},
    {BoardColor::teal, "teal"}, {BoardColor::cyan, "cyan"}, {BoardColor::brown, "brown"}}}};
// Used for references between items. StyleTarget has a similar pair of kinds but writes them as
// the JSON key instead, without a table.
const EnumTexts<BoardRef::Kind, 2> boardRefKindTexts{{{
    {BoardRef::Kind::card, "card"}, {BoardRef::Kind::note, "note"}}}};
const EnumTexts<BoardShape::Kind, 4> boardShapeKindTexts{{{
    {BoardShape::Kind::line, "line"}, {BoardShape::Kind::ellipse, "ellipse"},
    {BoardShape::Kind::arrow, "arrow"}, {BoardShape::Kind::highlighter, "highlighter"}}}};
const EnumTexts<BoardTextAnchor::Field, 4> boardTextFieldTexts{{{
    {BoardTextAnchor::Field::titleZh, "titleZh"}, {BoardTextAnchor::Field::titleEn, "titleEn"},
    {BoardTextAnchor::Field::zh, "zh"}, {BoardTextAnchor::Field::en, "en"}}}};
// Tried in this order when an item is read; the match is exact and case-sensitive.
const EnumTexts<BoardItem::Case, 6> boardItemTypeTexts{{{
    {BoardItem::Case::shape, "shape"}, {BoardItem::Case::note, "note"}, {BoardItem::Case::group, "group"},
    {BoardItem::Case::style, "style"}, {BoardItem::Case::card, "card"},
    {BoardItem::Case::textAnnotation, "textAnnotation"}}}};
// LessonBoard applies an operation by which of before and after is present, and looks at the kind
// only to tell undo from the rest.
const EnumTexts<BoardOp::Kind, 7> boardOpKindTexts{{{
    {BoardOp::Kind::add, "add"}, {BoardOp::Kind::update, "update"}, {BoardOp::Kind::remove, "remove"},
    {BoardOp::Kind::deleteCard, "deleteCard"}, {BoardOp::Kind::restoreCard, "restoreCard"},
    {BoardOp::Kind::undo, "undo"}, {BoardOp::Kind::annotateText, "annotateText"}}}};

namespace {

// An optional colour with a default: missing or null gives the default, any other value must name a colour.
BoardColor colorOr(const JsonReader& r, const char* key, BoardColor fallback) {
    return r.has(key) ? boardColorTexts.decode(r.raw(key), key) : fallback;
}

// An optional colour without a default: a present name outside the twelve still fails.
std::optional<BoardColor> optColor(const JsonReader& r, const char* key) {
    if (!r.has(key)) return std::nullopt;
    return boardColorTexts.decode(r.raw(key), key);
}

// An absent reference stays absent, but a present one is read in full, so a bad kind or id inside
// it fails the shape that holds it.
std::optional<BoardRef> optRef(const JsonReader& r, const char* key) {
    auto o = r.optObject(key);
    if (!o) return std::nullopt;
    return BoardRef::fromJson(*o);
}

// Absence is meaningful here: an operation without an after item is a removal. A present item that
// can't be read therefore has to fail rather than turn into nothing.
std::optional<BoardItem> optItem(const JsonReader& r, const char* key) {
    auto o = r.optObject(key);
    if (!o) return std::nullopt;
    return BoardItem::fromJson(*o);
}

// An empty vector gives an empty list rather than no value, which keeps an empty path distinct
// from a missing one.
JValue pointsJson(const std::vector<BoardPoint>& points) {
    return jsonArray(points, [](const BoardPoint& p) { return p.toJson(); });
}

// Hashes the presence next to the value, so an absent id (false, null id) differs from a present
// null id (true, null id).
size_t hashOptUuid(const std::optional<QUuid>& id, size_t seed) {
    return qHashMulti(seed, id.has_value(), id.value_or(QUuid()));
}

// The shift by one keeps 0 for "unset": yellow, whose value is 0, is hashed as 1, and brown as 12.
template <typename E>
size_t hashOptEnum(const std::optional<E>& e, size_t seed) {
    return qHashMulti(seed, e.has_value(), e ? int(*e) + 1 : 0);
}

} // namespace

// BoardPoint

JValue BoardPoint::toJson() const {
    JValue o = JValue::object();
    o.set("x", x).set("y", y);
    return o;
}

BoardPoint BoardPoint::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    return {r.number("x"), r.number("y")};
}

// BoardRef

JValue BoardRef::toJson() const {
    JValue o = JValue::object();
    o.set("kind", boardRefKindTexts.text(kind)).set("id", uuidText(id));
    return o;
}

BoardRef BoardRef::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    BoardRef ref;
    ref.kind = boardRefKindTexts.decode(r.raw("kind"), "kind");
    ref.id = r.uuid("id");
    return ref;
}

// BoardShape

JValue BoardShape::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("kind", boardShapeKindTexts.text(kind)).set("from", from.toJson())
        .set("to", to.toJson());
    // The two ends are independent: a shape may have a reference at one end and none at the other.
    if (fromRef) o.set("fromRef", fromRef->toJson());
    if (toRef) o.set("toRef", toRef->toJson());
    o.set("color", boardColorTexts.text(color)).set("lineWidth", lineWidth)
        .set("createdAt", isoDateText(createdAt));
    // Tests presence, not emptiness, so an empty path is still written and compares equal after
    // reading.
    if (path) o.set("path", pointsJson(*path));
    return o;
}

BoardShape BoardShape::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    BoardShape s;
    s.id = r.uuid("id");
    s.kind = boardShapeKindTexts.decode(r.raw("kind"), "kind");
    s.from = BoardPoint::fromJson(r.object("from"));
    s.to = BoardPoint::fromJson(r.object("to"));
    s.fromRef = optRef(r, "fromRef");
    s.toRef = optRef(r, "toRef");
    // The fallbacks for colour and line width repeat the member initialisers in the header. Both
    // places must change together, or a shape built in code and one read from a line without these
    // keys would differ.
    s.color = colorOr(r, "color", BoardColor::red);
    s.lineWidth = r.optNumber("lineWidth").value_or(2);
    s.createdAt = r.date("createdAt");
    s.path = r.optList("path", [](const QJsonValue& v) { return decodeNested<BoardPoint>(v, "path"); });
    return s;
}

// BoardNote

JValue BoardNote::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("text", text).set("color", boardColorTexts.text(color)).set("x", x)
        .set("y", y).set("width", width);
    if (atSec) o.set("atSec", *atSec);
    o.set("createdAt", isoDateText(createdAt));
    return o;
}

// Colour and width may be missing and then become yellow and 240, as in the struct's initialisers.
// The position has no fallback, so a note without x or y isn't silently placed at the origin.
BoardNote BoardNote::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    BoardNote n;
    n.id = r.uuid("id");
    n.text = r.string("text");
    n.color = colorOr(r, "color", BoardColor::yellow);
    n.x = r.number("x");
    n.y = r.number("y");
    n.width = r.optNumber("width").value_or(240);
    // Stays unset when missing instead of becoming 0, since 0 is a value of its own.
    n.atSec = r.optNumber("atSec");
    n.createdAt = r.date("createdAt");
    return n;
}

// BoardGroup

JValue BoardGroup::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("title", title)
        .set("members", jsonArray(members, [](const BoardRef& m) { return m.toJson(); }))
        .set("color", boardColorTexts.text(color)).set("createdAt", isoDateText(createdAt));
    return o;
}

BoardGroup BoardGroup::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    BoardGroup g;
    g.id = r.uuid("id");
    g.title = r.string("title");
    // Read with list, not optList as for the path of a shape: a group has no state for "no member
    // list", just a vector that may be empty.
    g.members = r.list("members", [](const QJsonValue& v) { return decodeNested<BoardRef>(v, "members"); });
    g.color = colorOr(r, "color", BoardColor::blue);
    g.createdAt = r.date("createdAt");
    return g;
}

// BoardStyle

JValue BoardStyle::toJson() const {
    // With no colour set this gives an empty object, which reads back as an equal style.
    JValue o = JValue::object();
    if (text) o.set("text", boardColorTexts.text(*text));
    if (background) o.set("background", boardColorTexts.text(*background));
    if (highlight) o.set("highlight", boardColorTexts.text(*highlight));
    return o;
}

BoardStyle BoardStyle::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    // The values fill the struct by position. All three have the same type, so swapping two of
    // them would still compile and would exchange the colours.
    return {optColor(r, "text"), optColor(r, "background"), optColor(r, "highlight")};
}

// StyleTarget

QString StyleTarget::key() const {
    // The prefix keeps a card and a point with the same id apart, and puts cards before points in
    // a text sort, as StyleTargetOrder does by kind.
    return (kind == Kind::card ? QStringLiteral("card:") : QStringLiteral("point:")) + uuidText(id);
}

JValue StyleTarget::toJson() const {
    JValue o = JValue::object();
    // The kind is the key itself, so a card target is an object with the single key "card" and the
    // id as its value.
    o.set(kind == Kind::card ? "card" : "point", uuidText(id));
    return o;
}

StyleTarget StyleTarget::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    // A null counts as missing for has(), so a null "card" beside a real "point" reads as the
    // point.
    if (r.has("card")) return card(r.uuid("card"));
    if (r.has("point")) return point(r.uuid("point"));
    throw DecodeError(QStringLiteral("StyleTarget 既没有 card 也没有 point"));
}

// TrashedCard

JValue TrashedCard::toJson() const {
    JValue o = JValue::object();
    o.set("card", card.toJson()).set("index", index).set("deletedAt", isoDateText(deletedAt));
    return o;
}

TrashedCard TrashedCard::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    TrashedCard t;
    t.card = NoteCard::fromJson(r.object("card"));
    // Taken as it stands, even when negative or past the end of the list; LessonBoard::apply
    // clamps it when the card is put back.
    t.index = r.integer("index");
    t.deletedAt = r.date("deletedAt");
    return t;
}

// BoardTextAnchor and BoardTextAnnotation

JValue BoardTextAnchor::toJson() const {
    JValue o = JValue::object();
    o.set("cardID", uuidText(cardID));
    if (pointID) o.set("pointID", uuidText(*pointID));
    o.set("field", boardTextFieldTexts.text(field)).set("location", location).set("length", length)
        .set("snapshot", snapshot);
    return o;
}

BoardTextAnchor BoardTextAnchor::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    BoardTextAnchor a;
    a.cardID = r.uuid("cardID");
    a.pointID = r.optUuid("pointID");
    a.field = boardTextFieldTexts.decode(r.raw("field"), "field");
    // The range is not compared with the snapshot here, so reading an anchor doesn't prove that
    // the range fits. That question belongs to matches().
    a.location = r.integer("location");
    a.length = r.integer("length");
    a.snapshot = r.string("snapshot");
    return a;
}

JValue BoardTextAnnotation::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("anchor", anchor.toJson()).set("style", style.toJson())
        .set("lineWidth", lineWidth).set("createdAt", isoDateText(createdAt));
    return o;
}

BoardTextAnnotation BoardTextAnnotation::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    BoardTextAnnotation a;
    a.id = r.uuid("id");
    a.anchor = BoardTextAnchor::fromJson(r.object("anchor"));
    a.style = BoardStyle::fromJson(r.object("style"));
    // Required, unlike the line width of a shape, which falls back to 2.
    a.lineWidth = r.number("lineWidth");
    a.createdAt = r.date("createdAt");
    return a;
}

// BoardItem

JValue BoardItem::toJson() const {
    JValue o = JValue::object();
    // The tag comes from the variant's index, so the alternatives of value must stay in the order
    // of Case. Reordering one alone would label payloads with the wrong type.
    o.set("type", boardItemTypeTexts.text(itemCase()));
    std::visit(
        [&o](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // The payload goes under a key spelled like its type text, except a style, which is
            // spread over "target" and "style". The last branch takes whatever is left, today the
            // text annotation; a new alternative without its own branch would land there.
            if constexpr (std::is_same_v<T, BoardShape>) o.set("shape", payload.toJson());
            else if constexpr (std::is_same_v<T, BoardNote>) o.set("note", payload.toJson());
            else if constexpr (std::is_same_v<T, BoardGroup>) o.set("group", payload.toJson());
            else if constexpr (std::is_same_v<T, Style>)
                o.set("target", payload.target.toJson()).set("style", payload.style.toJson());
            else if constexpr (std::is_same_v<T, TrashedCard>) o.set("card", payload.toJson());
            else o.set("textAnnotation", payload.toJson());
        },
        value);
    return o;
}

BoardItem BoardItem::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    const QString type = r.string("type");
    // Uses parse, which reports an unknown text as an empty result, so that the error can quote
    // the type that was found.
    const auto c = boardItemTypeTexts.parse(type);
    if (!c) throw DecodeError(QStringLiteral("未知 BoardItem type: ") + type);
    // Reads just the payload the tag names. A "note" item that also has a "shape" key is read as a
    // note and the shape is ignored.
    switch (*c) {
    case Case::shape: return shape(BoardShape::fromJson(r.object("shape")));
    case Case::note: return note(BoardNote::fromJson(r.object("note")));
    case Case::group: return group(BoardGroup::fromJson(r.object("group")));
    case Case::style: {
        const StyleTarget target = StyleTarget::fromJson(r.object("target"));
        return style(target, BoardStyle::fromJson(r.object("style")));
    }
    case Case::card: return card(TrashedCard::fromJson(r.object("card")));
    case Case::textAnnotation: return textAnnotation(BoardTextAnnotation::fromJson(r.object("textAnnotation")));
    }
    // The switch returns for each Case in the table; this covers the path after it, where the
    // function would otherwise end without a value.
    throw DecodeError(QStringLiteral("未知 BoardItem type: ") + type);
}

// BoardOp

JValue BoardOp::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("at", isoDateText(at)).set("kind", boardOpKindTexts.text(kind));
    // Which of the two keys is written carries the meaning: after alone creates, before alone
    // removes, both together change an item.
    if (before) o.set("before", before->toJson());
    if (after) o.set("after", after->toJson());
    if (undoes) o.set("undoes", uuidText(*undoes));
    if (batch) o.set("batch", uuidText(*batch));
    return o;
}

BoardOp BoardOp::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    BoardOp op;
    op.id = r.uuid("id");
    op.at = r.date("at");
    op.kind = boardOpKindTexts.decode(r.raw("kind"), "kind");
    // Both may be missing and the operation still reads. item() is then null, and LessonBoard
    // passes over it.
    op.before = optItem(r, "before");
    op.after = optItem(r, "after");
    op.undoes = r.optUuid("undoes");
    op.batch = r.optUuid("batch");
    return op;
}

// Hashing: memberwise in declared order.

size_t qHash(const BoardPoint& p, size_t seed) { return qHashMulti(seed, p.x, p.y); }

size_t qHash(const BoardRef& r, size_t seed) { return qHashMulti(seed, int(r.kind), r.id); }

size_t qHash(const BoardShape& s, size_t seed) {
    size_t h = qHashMulti(seed, s.id, int(s.kind), s.from, s.to, s.fromRef.has_value(),
                          s.fromRef.value_or(BoardRef{}), s.toRef.has_value(), s.toRef.value_or(BoardRef{}),
                          int(s.color), s.lineWidth, s.createdAt, s.path.has_value());
    // The points are mixed in one by one, so their order counts, as it does in the comparison. An
    // empty path adds nothing here and differs from a missing one through has_value above.
    if (s.path)
        for (const BoardPoint& p : *s.path) h = hashMix(h, qHash(p));
    return h;
}

size_t qHash(const BoardNote& n, size_t seed) {
    return qHashMulti(seed, n.id, n.text, int(n.color), n.x, n.y, n.width, n.atSec.has_value(),
                      n.atSec.value_or(0), n.createdAt);
}

size_t qHash(const BoardGroup& g, size_t seed) {
    size_t h = qHashMulti(seed, g.id, g.title, int(g.color), g.createdAt);
    // Order-sensitive like the vector comparison: the same members in another order make a
    // different group.
    for (const BoardRef& m : g.members) h = hashMix(h, qHash(m));
    return h;
}

size_t qHash(const BoardStyle& s, size_t seed) {
    // Runs from the inside out, text first, each result seeding the next. The place in the chain
    // is what tells red text from a red background.
    return hashOptEnum(s.highlight, hashOptEnum(s.background, hashOptEnum(s.text, seed)));
}

size_t qHash(const StyleTarget& t, size_t seed) { return qHashMulti(seed, int(t.kind), t.id); }

size_t qHash(const TrashedCard& t, size_t seed) { return qHashMulti(seed, t.card, t.index, t.deletedAt); }

size_t qHash(const BoardTextAnchor& a, size_t seed) {
    // Card id first, then the optional point id, then the rest, each step seeding the next.
    return qHashMulti(hashOptUuid(a.pointID, qHash(a.cardID, seed)), int(a.field), a.location, a.length,
                      a.snapshot);
}

size_t qHash(const BoardTextAnnotation& a, size_t seed) {
    return qHashMulti(seed, a.id, a.anchor, a.style, a.lineWidth, a.createdAt);
}

size_t qHash(const BoardItem& i, size_t seed) {
    // The case goes in before the payload, so payloads of different cases start from different
    // seeds.
    const size_t h = qHashMulti(seed, int(i.itemCase()));
    return std::visit(
        [h](const auto& payload) -> size_t {
            using T = std::decay_t<decltype(payload)>;
            // BoardItem::Style has no qHash of its own, so its two parts are hashed here.
            if constexpr (std::is_same_v<T, BoardItem::Style>) return qHashMulti(h, payload.target, payload.style);
            else return qHash(payload, h);
        },
        i.value);
}

size_t qHash(const BoardOp& o, size_t seed) {
    // Presence is mixed in ahead of each item. An operation with an item as before and one with
    // the same item as after thus take different paths: true, item, false against false, true,
    // item.
    size_t h = qHashMulti(seed, o.id, o.at, int(o.kind), o.before.has_value());
    if (o.before) h = qHash(*o.before, h);
    h = qHashMulti(h, o.after.has_value());
    if (o.after) h = qHash(*o.after, h);
    return hashOptUuid(o.batch, hashOptUuid(o.undoes, h));
}

namespace {
// Shapes and styles hold no free text and fall through to false. The limit itself is allowed, as
// only a longer text counts as over, and the length is in UTF-16 units, as QString counts. A
// trashed card is judged by the check for cards.
bool itemExceedsBounds(const std::optional<BoardItem>& item) {
    if (!item) return false;
    const auto over = [](const QString& t) { return t.size() > record_bounds::text; };
    if (const auto* note = item->get<BoardNote>()) return over(note->text);
    if (const auto* group = item->get<BoardGroup>()) return over(group->title);
    if (const auto* card = item->get<TrashedCard>()) return exceedsBounds(card->card);
    if (const auto* annotation = item->get<BoardTextAnnotation>()) return over(annotation->anchor.snapshot);
    return false;
}
} // namespace

// An update carries the old and the new text, so shortening an overlong note still gives an
// operation that exceeds the bounds.
bool exceedsBounds(const BoardOp& op) { return itemExceedsBounds(op.before) || itemExceedsBounds(op.after); }

} // namespace pelmor
