/*
 * Checks the JSON form of board operations and the records inside them by decoding text, encoding
 * values and comparing both directions. Templates with short placeholders are expanded by fill,
 * then go through decodeLine or decodeRecord, which give an empty result on bad input, or through
 * fromJson when the error text matters. encodeLogLine gives the sorted text that is compared byte
 * for byte where the input is already in its written form. The tests share constants and helpers
 * but no changing state, so their order does not matter.
 */
#include "board/board_records.h"
#include "records/codec.h"
#include "records/ids.h"

#include <gtest/gtest.h>

#include <QSet>

#include <limits>

using namespace pelmor;

namespace {

// The parse result is dereferenced unchecked, here and in at, so both take only literals known to
// be valid.
QUuid uuidOf(const char* text) { return *parseUuid(QString::fromLatin1(text)); }
QDateTime at(const char* text) { return *parseIsoDate(QString::fromLatin1(text)); }

// The letters are upper case because UUIDs are written that way; lower-case constants would break
// the byte comparisons. The differing first letters make mixed-up ids easy to spot in a failure.
const char* const kA = "AAAAAAAA-0000-0000-0000-000000000001";
const char* const kB = "BBBBBBBB-0000-0000-0000-000000000002";
const char* const kC = "CCCCCCCC-0000-0000-0000-000000000003";
const char* const kT = "2025-03-04T01:30:00Z";

// Takes the text by value because replace edits in place. The inserted values contain no dollar
// sign, so the order of the replacements has no effect.
QByteArray fill(QByteArray text) {
    return text.replace("$A", kA).replace("$B", kB).replace("$C", kC).replace("$T", kT);
}

// Decodes a line and checks that it writes back exactly as given.
void expectRoundTrip(const QByteArray& line) {
    auto op = decodeLine<BoardOp>(line);
    // A failed ASSERT leaves only this helper, not the calling test. It still keeps the next line
    // from dereferencing an empty result.
    ASSERT_TRUE(op) << line.toStdString();
    EXPECT_EQ(encodeLogLine(*op).toStdString(), line.toStdString());
}

// The description of the decode error thrown by T::fromJson on this JSON text.
template <typename T>
QString decodeErrorText(const QByteArray& json) {
    // Calls fromJson directly because decodeRecord reports a failure without its message.
    try {
        T::fromJson(parseJsonObject(json));
    } catch (const DecodeError& e) {
        return e.description();
    }
    // Reached only when nothing was thrown, so an unexpected success shows up as a readable
    // mismatch.
    return QStringLiteral("<decoded>");
}

// Still holds placeholders, so it has to be joined into a line before fill runs. Its point leaves
// out source and userEdited, which lets the tests see those defaults being added.
const char* const kCardJson = R"({"createdAt":"$T","endSec":20,"id":"$C","isRaw":true,"points":[{"en":"a","id":"$B","isKey":false,"zh":""}],"startSec":10,"titleEn":"T","titleZh":"t"})";

} // namespace

// Covers style, note and card items against literal lines first, then runs the other cases through
// a loop that checks only the parts of the text that vary.
TEST(BoardRecords, ExampleLinesWriteSortedAndRoundTrip) {
    BoardOp colour{uuidOf(kA), at(kT), BoardOp::Kind::update,
                   BoardItem::style(StyleTarget::card(uuidOf(kC)), {BoardColor::red, {}, {}}),
                   BoardItem::style(StyleTarget::card(uuidOf(kC)), {BoardColor::red, BoardColor::yellow, {}}),
                   std::nullopt, uuidOf(kB)};
    // The before style has no background key at all: an unset optional is left out, not written as
    // null. Keys are sorted at each level, so "after" precedes "at".
    const QByteArray colourLine = fill(
        R"({"after":{"style":{"background":"yellow","text":"red"},"target":{"card":"$C"},"type":"style"},"at":"$T","batch":"$B","before":{"style":{"text":"red"},"target":{"card":"$C"},"type":"style"},"id":"$A","kind":"update"})");
    EXPECT_EQ(encodeLogLine(colour).toStdString(), colourLine.toStdString());
    EXPECT_EQ(decodeLine<BoardOp>(colourLine), colour);

    BoardNote note{uuidOf(kB), QStringLiteral("a/b"), BoardColor::yellow, 812.5, 140, 240, std::nullopt, at(kT)};
    BoardOp add{uuidOf(kA), at(kT), BoardOp::Kind::add, std::nullopt, BoardItem::note(note), std::nullopt, std::nullopt};
    // The slash in the text is written as \/, and whole coordinates such as 140 carry no decimal
    // point while 812.5 keeps its fraction.
    const QByteArray addLine = fill(
        R"({"after":{"note":{"color":"yellow","createdAt":"$T","id":"$B","text":"a\/b","width":240,"x":812.5,"y":140},"type":"note"},"at":"$T","id":"$A","kind":"add"})");
    EXPECT_EQ(encodeLogLine(add).toStdString(), addLine.toStdString());
    EXPECT_EQ(decodeLine<BoardOp>(addLine), add);

    const QByteArray deleteLine =
        fill(R"({"at":"$T","batch":"$B","before":{"card":{"card":)" + QByteArray(kCardJson) +
             R"(,"deletedAt":"$T","index":3},"type":"card"},"id":"$A","kind":"deleteCard"})");
    auto deletion = decodeLine<BoardOp>(deleteLine);
    ASSERT_TRUE(deletion);
    // get returns a pointer that is null when the item holds another case, hence the check before
    // its fields are read.
    const TrashedCard* trashed = deletion->before->get<TrashedCard>();
    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->index, 3);
    EXPECT_EQ(trashed->card.id, uuidOf(kC));
    // The note card's own defaults apply inside the trash record, and are written back.
    EXPECT_EQ(trashed->card.points[0].source, NoteSource::teacher);
    // This text is longer than deleteLine because the defaults were added, so the comparison is
    // between decoded values, not bytes.
    const QByteArray written = encodeLogLine(*deletion);
    EXPECT_TRUE(written.contains(R"("source":"teacher")"));
    EXPECT_TRUE(written.contains(R"("userEdited":false)"));
    EXPECT_EQ(decodeLine<BoardOp>(written), deletion);

    // Every item case survives a write and read; the kinds' names are written as given.
    BoardShape arrow{uuidOf(kA), BoardShape::Kind::arrow, {1, 2}, {3.25, -4}, BoardRef{BoardRef::Kind::card, uuidOf(kC)},
                     BoardRef{BoardRef::Kind::note, uuidOf(kB)}, BoardColor::brown, 0.5, at(kT), std::nullopt};
    BoardGroup group{uuidOf(kB), QStringLiteral("组"), {{BoardRef::Kind::note, uuidOf(kA)}}, BoardColor::teal, at(kT)};
    // The snapshot holds an emoji, which takes two UTF-16 units in a QString, so surrogate pairs
    // also go through the write and read.
    BoardTextAnnotation highlight{uuidOf(kA),
                                  {uuidOf(kC), uuidOf(kB), BoardTextAnchor::Field::zh, 1, 2, QStringLiteral("a😀b")},
                                  {{}, {}, BoardColor::pink},
                                  3,
                                  at(kT)};
    // The pairings are arbitrary, such as a group with restoreCard: the codec does not check that
    // an item suits the operation's kind.
    const std::pair<BoardItem, BoardOp::Kind> items[] = {
        {BoardItem::shape(arrow), BoardOp::Kind::remove},
        {BoardItem::group(group), BoardOp::Kind::restoreCard},
        {BoardItem::textAnnotation(highlight), BoardOp::Kind::annotateText},
        {BoardItem::style(StyleTarget::point(uuidOf(kB)), {}), BoardOp::Kind::undo},
    };
    for (const auto& [item, kind] : items) {
        // The same item stands on both sides, so before and after are both exercised; undoes is
        // set even for kinds other than undo.
        BoardOp op{uuidOf(kC), at(kT), kind, item, item, uuidOf(kB), std::nullopt};
        const QByteArray line = encodeLogLine(op);
        EXPECT_TRUE(line.contains(QByteArray("\"kind\":\"" + boardOpKindTexts.text(kind).toUtf8() + "\""))) << line.toStdString();
        // Sorting makes this suffix predictable. "type" comes after shape, group, style, target
        // and textAnnotation, so it closes the before item, and id, kind and undoes then end the
        // line.
        EXPECT_TRUE(line.endsWith(QByteArray(R"("type":")" + boardItemTypeTexts.text(item.itemCase()).toUtf8() +
                                             R"("},"id":")" + kC + R"(","kind":")" +
                                             boardOpKindTexts.text(kind).toUtf8() + R"(","undoes":")" + kB + "\"}")))
            << line.toStdString();
        EXPECT_EQ(decodeLine<BoardOp>(line), op) << line.toStdString();
    }
}

// The two shape lines differ only in whether color and lineWidth are missing or null; both must
// give the same defaults.
TEST(BoardRecords, DefaultsAreFilledOnReadAndWrittenBack) {
    for (const char* shape : {
             R"({"at":"$T","id":"$A","kind":"add","after":{"type":"shape","shape":{"id":"$B","kind":"line","from":{"x":0,"y":0},"to":{"x":1,"y":1},"createdAt":"$T"}}})",
             R"({"at":"$T","id":"$A","kind":"add","after":{"type":"shape","shape":{"id":"$B","kind":"line","from":{"x":0,"y":0},"to":{"x":1,"y":1},"createdAt":"$T","color":null,"lineWidth":null}}})"}) {
        auto op = decodeLine<BoardOp>(fill(shape));
        ASSERT_TRUE(op) << shape;
        const BoardShape* s = op->after->get<BoardShape>();
        EXPECT_EQ(s->color, BoardColor::red);
        EXPECT_EQ(s->lineWidth, 2);
        EXPECT_FALSE(s->path);
        EXPECT_FALSE(s->fromRef);
        const QByteArray line = encodeLogLine(*op);
        // Including the following key in the search text also proves that color sits in its sorted
        // place.
        EXPECT_TRUE(line.contains(R"("color":"red","createdAt")")) << line.toStdString();
        EXPECT_TRUE(line.contains(R"("lineWidth":2,)")) << line.toStdString();
        EXPECT_FALSE(line.contains("path"));
        // Fields without a default, such as fromRef, stay empty and are dropped on writing, even
        // when other fields were read from null.
        EXPECT_FALSE(line.contains("null"));
    }

    auto note = decodeLine<BoardOp>(fill(
        R"({"at":"$T","id":"$A","kind":"add","after":{"type":"note","note":{"id":"$B","text":"x","x":1,"y":2,"createdAt":"$T","width":null}}})"));
    ASSERT_TRUE(note);
    // A null width becomes 240 and the missing color becomes yellow, whereas atSec has no default
    // and stays empty.
    EXPECT_EQ(note->after->get<BoardNote>()->width, 240);
    EXPECT_EQ(note->after->get<BoardNote>()->color, BoardColor::yellow);
    EXPECT_FALSE(note->after->get<BoardNote>()->atSec);
    EXPECT_FALSE(encodeLogLine(*note).contains("atSec"));

    // The default color depends on the record: blue here, red for a shape, yellow for a note. An
    // empty title and an empty member list are both valid.
    auto group = decodeRecord<BoardGroup>(
        parseJsonObject(fill(R"({"id":"$A","title":"","members":[],"createdAt":"$T"})")));
    ASSERT_TRUE(group);
    EXPECT_EQ(group->color, BoardColor::blue);
    EXPECT_TRUE(group->members.empty());

    // Paths: one point, an empty list and a path on a line shape all stay as read.
    for (const char* path : {R"([{"x":1,"y":2}])", "[]"}) {
        for (const char* kind : {"highlighter", "line"}) {
            QByteArray json = fill(R"({"id":"$B","kind":"KIND","from":{"x":0,"y":0},"to":{"x":1,"y":1},"createdAt":"$T","path":PATH})");
            // The upper-case markers cannot hit the "kind" and "path" keys, since replace is
            // case-sensitive.
            json.replace("KIND", kind).replace("PATH", path);
            auto s = decodeRecord<BoardShape>(parseJsonObject(json));
            ASSERT_TRUE(s && s->path) << json.toStdString();
            // An empty list is a present path of size 0, which is different from having no path;
            // the s->path check above would fail if the two were merged.
            EXPECT_EQ(qsizetype(s->path->size()), QByteArray(path) == "[]" ? 0 : 1);
            EXPECT_TRUE(encodeLogLine(*s).contains(QByteArray(QByteArray(R"("path":)") + path)));
        }
    }

    // Neither side, and "undoes" on a kind other than undo: read back unchanged.
    expectRoundTrip(fill(R"({"at":"$T","id":"$A","kind":"remove","undoes":"$B"})"));
    // Lower-case UUIDs read; they are written upper case.
    auto lower = decodeLine<BoardOp>(R"({"at":"2025-03-04T01:30:00Z","id":"aaaaaaaa-0000-0000-0000-000000000001","kind":"add"})");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->id, uuidOf(kA));
}

TEST(BoardRecords, StyleTargetReadsCardFirst) {
    // An empty expected value means that decoding must fail.
    struct Case { const char* json; std::optional<StyleTarget> expected; };
    // A usable card decides the result and the point is not even validated, so "no uuid" passes. A
    // null card counts as absent and falls through to the point, but a malformed card is an error
    // and does not fall back to a valid point.
    const Case cases[] = {
        {R"({"card":"$A","point":"no uuid"})", StyleTarget::card(uuidOf(kA))},
        {R"({"card":"$A","point":"$B"})", StyleTarget::card(uuidOf(kA))},
        {R"({"point":"$B"})", StyleTarget::point(uuidOf(kB))},
        {R"({"card":null,"point":"$B"})", StyleTarget::point(uuidOf(kB))},
        {R"({"card":"nope","point":"$B"})", std::nullopt},
        {R"({"card":7})", std::nullopt},
        {R"({"point":"$B-"})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeRecord<StyleTarget>(parseJsonObject(fill(c.json))), c.expected) << c.json;
    // Null values count as missing, and "Card" is not accepted for "card" because keys are
    // case-sensitive.
    for (const char* neither : {"{}", R"({"card":null,"point":null})", R"({"Card":"$A"})"})
        EXPECT_EQ(decodeErrorText<StyleTarget>(fill(neither)), QStringLiteral("StyleTarget 既没有 card 也没有 point"));
    // The error travels out of an item and an operation unchanged.
    EXPECT_EQ(decodeErrorText<BoardOp>(fill(R"({"at":"$T","id":"$A","kind":"update","after":{"type":"style","target":{},"style":{}}})")),
              QStringLiteral("StyleTarget 既没有 card 也没有 point"));

    // The key is the target's kind, a colon and the upper-case UUID. The prefix keeps a card and a
    // point with the same UUID apart.
    EXPECT_EQ(StyleTarget::point(uuidOf("aaaaaaaa-0000-0000-0000-00000000000f")).key(),
              QStringLiteral("point:AAAAAAAA-0000-0000-0000-00000000000F"));
    EXPECT_EQ(StyleTarget::card(uuidOf(kA)).key(), QStringLiteral("card:") + kA);
    EXPECT_NE(StyleTarget::card(uuidOf(kA)), StyleTarget::point(uuidOf(kA)));
    EXPECT_NE(StyleTarget::card(uuidOf(kA)).key(), StyleTarget::point(uuidOf(kA)).key());
}

TEST(BoardRecords, ItemTypeIsExactAndPayloadRequired) {
    // The type is matched case-sensitively and the message repeats it as given, even when it is
    // empty or not ASCII.
    EXPECT_EQ(decodeErrorText<BoardItem>(R"({"type":"Shape","shape":{}})"), QStringLiteral("未知 BoardItem type: Shape"));
    EXPECT_EQ(decodeErrorText<BoardItem>(R"({"type":"贴纸"})"), QStringLiteral("未知 BoardItem type: 贴纸"));
    EXPECT_EQ(decodeErrorText<BoardItem>(R"({"type":""})"), QStringLiteral("未知 BoardItem type: "));

    // A style item spreads its payload over two sibling keys, target and style, and both are
    // needed; the style itself may be an empty object.
    EXPECT_FALSE(decodeRecord<BoardItem>(parseJsonObject(R"({"type":"style","style":{}})")));
    auto bare = decodeRecord<BoardItem>(parseJsonObject(fill(R"({"type":"style","target":{"card":"$A"},"style":{}})")));
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, BoardItem::style(StyleTarget::card(uuidOf(kA)), {}));
    EXPECT_EQ(writeJson(bare->toJson()), fill(R"({"style":{},"target":{"card":"$A"},"type":"style"})"));
    // The writer puts "type" first, then the payload; "target" before "style".
    EXPECT_EQ(writeJson(bare->toJson(), {.sortKeys = false}), fill(R"({"type":"style","target":{"card":"$A"},"style":{}})"));
    // Keys of other cases are ignored; the case's own key is required.
    EXPECT_FALSE(decodeRecord<BoardItem>(parseJsonObject(fill(R"({"type":"note","shape":{}})"))));
    EXPECT_TRUE(decodeRecord<BoardItem>(parseJsonObject(
        fill(R"({"type":"style","target":{"card":"$A"},"style":{},"note":7,"shape":"x"})"))));

    EXPECT_EQ(boardColorTexts.parse(u"cyan"), BoardColor::cyan);
    EXPECT_FALSE(boardColorTexts.parse(u"Cyan"));
    EXPECT_EQ(allBoardColors.front(), BoardColor::yellow);
    EXPECT_EQ(allBoardColors.back(), BoardColor::brown);
    // Ties each color's position in the list to its enum value, so yellow must be 0; reordering
    // only one of the two breaks this.
    for (std::size_t i = 0; i < allBoardColors.size(); ++i) EXPECT_EQ(int(allBoardColors[i]), int(i));
}

// Unlike a shape, a text annotation has no default for lineWidth. Of the anchor's fields, pointID
// may be missing, as it is in this good record.
TEST(BoardRecords, HighlightRecordsNeedEveryField) {
    const QByteArray good = fill(R"({"id":"$A","anchor":{"cardID":"$C","field":"titleEn","location":0,"length":1,"snapshot":"x"},"style":{"highlight":"green"},"lineWidth":2,"createdAt":"$T"})");
    auto a = decodeRecord<BoardTextAnnotation>(parseJsonObject(good));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->anchor.pointID);
    EXPECT_EQ(a->anchor.field, BoardTextAnchor::Field::titleEn);
    EXPECT_EQ(a->style, (BoardStyle{{}, {}, BoardColor::green}));
    EXPECT_FALSE(encodeLogLine(*a).contains("pointID"));
    // Each pair spoils one detail: a missing field, an unknown name, a fraction or string where an
    // integer belongs, a null, a wrong-case color. The last shows that an optional pointID must
    // still be a valid UUID when present.
    const std::pair<const char*, const char*> edits[] = {
        {R"("lineWidth":2,)", ""}, {R"(,"createdAt":"$T")", ""}, {R"("titleEn")", R"("title")"},
        {R"("location":0)", R"("location":0.5)"}, {R"("length":1)", R"("length":"1")"},
        {R"("snapshot":"x")", R"("snapshot":null)"}, {R"("highlight":"green")", R"("highlight":"Green")"},
        {R"("cardID":"$C")", R"("cardID":"$C","pointID":"x")"},
    };
    for (const auto& [from, to] : edits) {
        QByteArray bad = good;
        bad.replace(fill(from), fill(to));
        // If the search text were not found, the record would still be good and the row would test
        // nothing; this stops such a row.
        ASSERT_NE(bad, good) << from;
        EXPECT_FALSE(decodeRecord<BoardTextAnnotation>(parseJsonObject(bad))) << bad.toStdString();
    }
}

// Starts from one good line and breaks it in a single place per row, so a rejection can be traced
// to that change.
TEST(BoardRecords, BadLinesAreRejectedWithoutThrowing) {
    const QByteArray good = fill(
        R"({"at":"$T","id":"$A","kind":"add","batch":"$C","after":{"type":"shape","shape":{"id":"$B","kind":"arrow","from":{"x":0,"y":0},"to":{"x":1,"y":1},"createdAt":"$T","color":"red","fromRef":{"kind":"card","id":"$C"}}}})");
    ASSERT_TRUE(decodeLine<BoardOp>(good));
    // An optional field with a bad value rejects the whole line and is not treated as absent, as
    // the batch and color rows show. Times must be text without fractional seconds, and UUIDs need
    // their dashes and no braces.
    const std::pair<const char*, const char*> edits[] = {
        {R"("kind":"add")", R"("kind":"Add")"},
        {R"("kind":"add")", R"("kind":"delete")"},
        {R"("kind":"add",)", ""},
        {R"("at":"$T")", R"("at":"2025-03-04T01:30:00.5Z")"},
        {R"("at":"$T")", R"("at":1741051800)"},
        {R"("id":"$A")", R"("id":"AAAAAAAA000000000000000000000001")"},
        {R"("id":"$A")", R"("id":null)"},
        {R"("batch":"$C")", R"("batch":"{$C}")"},
        {R"("batch":"$C")", R"("batch":3)"},
        {R"("kind":"arrow")", R"("kind":"curve")"},
        {R"("color":"red")", R"("color":"crimson")"},
        {R"("color":"red")", R"("color":0)"},
        {R"("kind":"card")", R"("kind":"point")"},
        {R"("id":"$C"})", R"("id":"not-a-uuid"})"},
        {R"("x":1)", R"("x":"1")"},
        {R"("x":1)", R"("x":1e999)"},
        {R"("x":1)", R"("x":NaN)"},
        {R"("y":1})", R"("y":true})"},
        {R"("from":{"x":0,"y":0},)", ""},
        {R"("createdAt":"$T",)", ""},
        {R"("type":"shape")", R"("type":"shapes")"},
        {R"("after":{)", R"("after":[{)"},
    };
    for (const auto& [from, to] : edits) {
        QByteArray bad = good;
        bad.replace(fill(from), fill(to));
        ASSERT_NE(bad, good) << from;
        EXPECT_FALSE(decodeLine<BoardOp>(bad)) << bad.toStdString();
    }
    // A finite but huge coordinate is an ordinary number; a huge index or location is not an integer.
    QByteArray huge = good;
    huge.replace(R"("x":1)", R"("x":1e300)");
    auto hugeOp = decodeLine<BoardOp>(huge);
    ASSERT_TRUE(hugeOp);
    EXPECT_EQ(hugeOp->after->get<BoardShape>()->to.x, 1e300);
    // Compares values because the written text may spell 1e300 differently from the input.
    EXPECT_EQ(decodeLine<BoardOp>(encodeLogLine(*hugeOp)), hugeOp);

    const QByteArray trash = fill(R"({"at":"$T","id":"$A","kind":"deleteCard","before":{"type":"card","card":{"card":)" +
                                  QByteArray(kCardJson) + R"(,"deletedAt":"$T","index":INDEX}}})");
    // A negative index is accepted: the reader asks only for a 64-bit integer and sets no lower
    // bound at zero.
    ASSERT_TRUE(decodeLine<BoardOp>(QByteArray(trash).replace("INDEX", "-3")));
    // 9223372036854775808 is one more than the largest signed 64-bit value, so it must fail and
    // not wrap or be clamped.
    for (const char* index : {"1e300", "-1e300", "9223372036854775808", "1.5", "\"3\"", "null"})
        EXPECT_FALSE(decodeLine<BoardOp>(QByteArray(trash).replace("INDEX", index))) << index;
    QByteArray badCard = QByteArray(trash).replace("INDEX", "0");
    // The fault lies three levels down, inside the card of the trash record, and still rejects the
    // whole operation.
    badCard.replace(R"("isRaw":true)", R"("isRaw":"true")");
    EXPECT_FALSE(decodeLine<BoardOp>(badCard));

    // Covers empty input, valid JSON that is not an object, a cut-off object, invalid UTF-8 and an
    // item given as a string.
    for (const QByteArray& junk : {QByteArray(), QByteArray("null"), QByteArray("[]"), QByteArray("{"),
                                   QByteArray("{\"at\":\"\xff\xfe\"}"), fill(R"({"at":"$T","id":"$A","kind":"add","after":"x"})")})
        EXPECT_FALSE(decodeLine<BoardOp>(junk)) << junk.toStdString();

    // Writing refuses numbers that are not finite, wherever they sit.
    BoardNote note{uuidOf(kA), {}, BoardColor::yellow, 0, 0, 240, std::numeric_limits<double>::quiet_NaN(), at(kT)};
    BoardOp op{uuidOf(kB), at(kT), BoardOp::Kind::add, std::nullopt, BoardItem::note(note), std::nullopt, std::nullopt};
    EXPECT_THROW(encodeLogLine(op), EncodeError);
    // Clearing the NaN first means the second throw can only come from the infinite width.
    note.atSec.reset();
    note.width = std::numeric_limits<double>::infinity();
    op.after = BoardItem::note(note);
    EXPECT_THROW(encodeLogLine(op), EncodeError);
}

// Each variant changes one aspect of the same operation, and both equality and hash must notice
// it.
TEST(BoardRecords, EqualityAndHashing) {
    auto op = decodeLine<BoardOp>(fill(
        R"({"at":"$T","id":"$A","kind":"update","batch":"$C","before":{"type":"style","target":{"point":"$B"},"style":{"text":"red"}},"after":{"type":"style","target":{"point":"$B"},"style":{"text":"red","highlight":"blue"}}})"));
    ASSERT_TRUE(op);
    BoardOp same = *decodeLine<BoardOp>(encodeLogLine(*op));
    EXPECT_EQ(same, *op);
    EXPECT_EQ(qHash(same), qHash(*op));

    BoardOp noBatch = *op;
    noBatch.batch.reset();
    BoardOp swapped = *op;
    // A hash that combined the two sides without regard to order would give the same value here.
    std::swap(swapped.before, swapped.after);
    BoardOp otherCase = *op;
    // Keeps the UUID and the style but makes the target a card where it was a point, so the kind
    // of target must take part in the comparison.
    otherCase.after = BoardItem::style(StyleTarget::card(uuidOf(kB)), otherCase.after->get<BoardItem::Style>()->style);
    BoardOp noBefore = *op;
    noBefore.before.reset();
    QSet<size_t> hashes{qHash(*op)};
    for (const BoardOp* other : {&noBatch, &swapped, &otherCase, &noBefore}) {
        EXPECT_NE(*other, *op);
        hashes.insert(qHash(*other));
    }
    // One original and four variants give five distinct hashes; a collision would leave the set
    // smaller.
    EXPECT_EQ(hashes.size(), 5);
    // Numeric equality: -0 equals 0 and hashes the same.
    BoardPoint zero{0, 0}, negZero{-0.0, 0};
    EXPECT_EQ(zero, negZero);
    // The two zeros differ in their sign bit, so hashing the raw bytes would give equal points
    // different hashes and break lookups in a hash container.
    EXPECT_EQ(qHash(zero), qHash(negZero));
    // A style with only a background differs from one with only a text colour of the same value.
    EXPECT_NE(qHash(BoardStyle{BoardColor::red, {}, {}}), qHash(BoardStyle{{}, BoardColor::red, {}}));
}

// Trash indexes are 64-bit integers in the log: a line with the largest ones reads back as written.
TEST(BoardRecords, LargeIntegersInALineRoundTripExactly) {
    // The first row is 2^53 + 1, the smallest positive integer a double cannot hold: passing
    // through one would turn it into 9007199254740992. The other rows are the two ends of the
    // 64-bit range.
    const std::pair<const char*, std::int64_t> table[] = {
        {"9007199254740993", (std::int64_t(1) << 53) + 1},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& [number, value] : table) {
        // Adds the number to failure messages, since the assertions below are the same for each
        // row.
        SCOPED_TRACE(number);
        const QByteArray line = fill(R"({"at":"$T","before":{"card":{"card":)" + QByteArray(kCardJson) +
                                     R"(,"deletedAt":"$T","index":)" + number + R"(},"type":"card"},"id":"$A","kind":"deleteCard"})");
        auto op = decodeLine<BoardOp>(line);
        ASSERT_TRUE(op);
        ASSERT_TRUE(op->before && op->before->get<TrashedCard>());
        EXPECT_EQ(op->before->get<TrashedCard>()->index, value);
        const QByteArray written = encodeLogLine(*op);
        // Looks for the exact digits, which rules out rounding and exponent notation. The whole
        // line cannot be compared because the card's defaults are added on writing.
        EXPECT_TRUE(written.contains(QByteArray(QByteArray("\"index\":") + number))) << written.toStdString();
        EXPECT_EQ(decodeLine<BoardOp>(written), op);
    }
}
