/*
 * Checks when a highlight anchored to a piece of card text still applies. An anchor names a card,
 * a field, perhaps a point, and a range, and keeps a snapshot of the whole text; it matches while
 * the field still reads like the snapshot and the range covers whole characters of it. The board
 * uses this test to list the highlights that have become invalid for a given list of cards.
 */
#include "board/lesson_board.h"
#include "board_fixtures.h"
#include "records/text.h"

#include <gtest/gtest.h>

#include <limits>

using namespace pelmor;
using namespace boardtest;
using Field = BoardTextAnchor::Field;

namespace {

// The English title has four UTF-16 units: a at 0, the emoji as a surrogate pair at 1 and 2, and b
// at 3. The second point has other text, to tell a wrong point from a missing one.
NoteCard pointCard(const QString& en) {
    NoteCard c = card(1, QStringLiteral("a😀b"));
    c.titleZh = QStringLiteral("标题");
    c.points.push_back(NotePoint(uid(50), en, QStringLiteral("甲"), false, NoteSource::ai, {}, false));
    c.points.push_back(NotePoint(uid(51), QStringLiteral("other"), QString(), false, NoteSource::ai, {}, false));
    return c;
}

// The anchor belongs to card 1, the same card that pointCard builds. Without a point id it can fit
// a title but not a point's text.
BoardTextAnchor anchor(Field field, std::int64_t location, std::int64_t length, const QString& snapshot,
                       std::optional<QUuid> point = std::nullopt) {
    return {card(1).id, point, field, location, length, snapshot};
}

// The limits of the type show that the range check survives huge values; adding location and
// length directly would overflow for 1 and kMax.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

} // namespace

TEST(TextHighlights, AnchorMatchesOnlyWholeCharactersOfAnUnchangedText) {
    // Five units: e, accent, t, e, accent. The first visible character therefore takes up units 0
    // and 1.
    const NoteCard c = pointCard(QStringLiteral("e\u0301te\u0301")); // "été" decomposed
    const QString emoji = QStringLiteral("a😀b");
    struct Case { const char* name; BoardTextAnchor anchor; bool expected; };
    // Ranges count UTF-16 units and must begin and end between characters, so 1 with length 2 is
    // the emoji and 1 with length 1 cuts it in half. In the precomposed snapshot the first letter
    // is a single unit, so length 1 is whole there, while the decomposed one needs length 2.
    const Case cases[] = {
        {"whole title", anchor(Field::titleEn, 0, 4, emoji), true},
        {"inside the surrogate pair", anchor(Field::titleEn, 1, 1, emoji), false},
        {"the emoji", anchor(Field::titleEn, 1, 2, emoji), true},
        {"from the second half", anchor(Field::titleEn, 2, 2, emoji), false},
        {"last letter", anchor(Field::titleEn, 3, 1, emoji), true},
        {"empty range", anchor(Field::titleEn, 0, 0, emoji), false},
        {"negative location", anchor(Field::titleEn, -1, 2, emoji), false},
        {"past the end", anchor(Field::titleEn, 3, 2, emoji), false},
        {"starting at the end", anchor(Field::titleEn, 4, 1, emoji), false},
        {"huge length", anchor(Field::titleEn, 1, kMax, emoji), false},
        {"huge location", anchor(Field::titleEn, kMax, kMax, emoji), false},
        {"smallest location", anchor(Field::titleEn, kMin, 1, emoji), false},
        {"title with a point id", anchor(Field::titleEn, 0, 1, emoji, uid(50)), false},
        {"other field", anchor(Field::titleZh, 0, 1, emoji), false},
        {"Chinese title", anchor(Field::titleZh, 1, 1, QStringLiteral("标题")), true},
        {"point text", anchor(Field::zh, 0, 1, QStringLiteral("甲"), uid(50)), true},
        {"point without id", anchor(Field::zh, 0, 1, QStringLiteral("甲")), false},
        {"missing point", anchor(Field::zh, 0, 1, QStringLiteral("甲"), uid(52)), false},
        {"text changed outside the range", anchor(Field::en, 0, 5, QStringLiteral("other!"), uid(51)), false},
        // The stored field is decomposed; the snapshot precomposed: equal text, range measured on the snapshot.
        {"decomposed field, composed snapshot", anchor(Field::en, 0, 1, QStringLiteral("\u00e9t\u00e9"), uid(50)), true},
        {"composed range on the decomposed snapshot", anchor(Field::en, 0, 2, QStringLiteral("e\u0301te\u0301"), uid(50)), true},
        {"base letter without its mark", anchor(Field::en, 0, 1, QStringLiteral("e\u0301te\u0301"), uid(50)), false},
        {"mark without its base letter", anchor(Field::en, 1, 1, QStringLiteral("e\u0301te\u0301"), uid(50)), false},
    };
    for (const auto& k : cases) EXPECT_EQ(k.anchor.matches(c), k.expected) << k.name;

    // Another card never matches; the first of two points with the same id is the one tested.
    NoteCard other = c;
    other.id = uid(2);
    EXPECT_FALSE(anchor(Field::titleEn, 0, 4, emoji).matches(other));
    NoteCard twice = c;
    // Both points now have id 50. The text "other" stands in the second, so an anchor to it fails,
    // while one to the first point's text still matches.
    twice.points[1].id = uid(50);
    EXPECT_FALSE(anchor(Field::en, 0, 5, QStringLiteral("other"), uid(50)).matches(twice));
    EXPECT_TRUE(anchor(Field::en, 0, 2, QStringLiteral("e\u0301te\u0301"), uid(50)).matches(twice));

    // A changed text stops matching, and matches again once it reads as before.
    NoteCard edited = c;
    edited.titleEn = QStringLiteral("a😀c");
    // The range covers the emoji alone, but the edit changes the last letter. The anchor still
    // fails, because the whole text is compared and not just the marked part.
    const BoardTextAnchor emojiAnchor = anchor(Field::titleEn, 1, 2, emoji);
    EXPECT_FALSE(emojiAnchor.matches(edited));
    edited.titleEn = emoji;
    EXPECT_TRUE(emojiAnchor.matches(edited));
}

TEST(TextHighlights, InvalidHighlightsAreThoseOnListedCardsThatNoLongerMatch) {
    const NoteCard c = pointCard(QStringLiteral("text"));
    NoteCard gone = card(3);
    auto highlight = [](int n, BoardTextAnchor a) {
        return BoardTextAnnotation{uid(n), std::move(a), {{}, {}, BoardColor::yellow}, 2, t0()};
    };
    LessonBoard board;
    // Numbers 60, 63 and 64 fail for three different reasons, and 61 matches. Number 62 belongs to
    // a card that is not passed in, so it cannot be judged and is not reported.
    board.textAnnotations = {
        highlight(60, anchor(Field::en, 0, 1, QStringLiteral("text!"), uid(50))), // text changed
        highlight(61, anchor(Field::titleEn, 1, 2, QStringLiteral("a😀b"))),      // valid
        highlight(62, {gone.id, {}, Field::titleEn, 0, 1, QStringLiteral("x")}),    // card not in the list
        highlight(63, anchor(Field::zh, 0, 1, QStringLiteral("乙"), uid(59))),      // point removed
        highlight(64, anchor(Field::titleEn, 1, 1, QStringLiteral("a😀b"))),      // splits a character
    };
    // Card 7 has no highlights and stands first, so the right card has to be found by id. The
    // result keeps the order of the board.
    const auto invalid = board.invalidTextAnnotations({card(7), c});
    std::vector<QUuid> got;
    for (const auto& a : invalid) got.push_back(a.id);
    EXPECT_EQ(got, (std::vector<QUuid>{uid(60), uid(63), uid(64)}));
    // Without any cards no highlight is judged, so none is called invalid.
    EXPECT_TRUE(board.invalidTextAnnotations({}).empty());
    EXPECT_TRUE(LessonBoard{}.invalidTextAnnotations({c}).empty());
}
