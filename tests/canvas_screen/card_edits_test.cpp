// The card edit builders: point, delete and merge edits with their stamping, and the card undo over
// a lesson's edit history.
#include "canvas_screen/canvas_card_edits.h"

#include "records/ids.h"

#include <gtest/gtest.h>

using namespace pelmor;
using Kind = CardEdit::Kind;

namespace {

// A fixed time for cards and history entries. The builders stamp their edits with the current time
// instead, so this value is not what expectStamped looks for.
const QDateTime kEditedAt = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);

AudioSpan span(double start, double end) { return {start, end, newUuid(), AudioSpan::Precision::sentence}; }

// The last field, edited, starts false, so a builder that sets it can be seen to have done so.
NotePoint point(const QString& en, const QString& zh, NoteSource source, bool isKey = false,
                std::vector<AudioSpan> spans = {}) {
    return {newUuid(), en, zh, isKey, source, std::move(spans), false};
}

NoteCard card(std::vector<NotePoint> points) {
    NoteCard c;
    c.id = newUuid();
    c.createdAt = kEditedAt;
    c.startSec = 60;
    c.endSec = 90;
    c.titleEn = QStringLiteral("Eigenvalues");
    c.titleZh = QStringLiteral("特征值");
    c.points = std::move(points);
    // A position other than zero lets the undo tests tell a kept position from a restored one.
    c.x = 100;
    c.y = 200;
    return c;
}

// What every forward edit must satisfy.
void expectStamped(const CardEdit& e, const NoteCard& before, Kind kind) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.cardID, before.id);
    EXPECT_EQ(e.after.id, before.id);
    EXPECT_TRUE(e.before == before);
    EXPECT_TRUE(e.after.userEdited);
    // ASSERT leaves only this helper, not the test that called it; it is here so that the next
    // line does not read an empty optional.
    ASSERT_TRUE(e.after.editedAt.has_value());
    // The card and the edit carry the same time, so the builder must read the clock once for both.
    EXPECT_EQ(*e.after.editedAt, e.at);
    EXPECT_FALSE(e.id.isNull());
    // Within five seconds of now, in either direction.
    EXPECT_LE(qAbs(e.at.secsTo(QDateTime::currentDateTimeUtc())), 5);
}

// The ids in card order, so one comparison checks both which points remain and how they are
// ordered.
QStringList ids(const NoteCard& c) {
    QStringList out;
    for (const auto& p : c.points) out << uuidText(p.id);
    return out;
}

} // namespace

TEST(CardEditBuilders, PointEditsOnlyWhatChangedAndStoresTextsAsTyped) {
    const NoteCard c = card({point("one", "一", NoteSource::teacher, false, {span(61, 62)}), point("two", "二", NoteSource::ai)});
    const QUuid id = c.points[0].id;

    // No change gives no edit, which keeps empty steps out of the history.
    EXPECT_FALSE(CanvasCardEdits::point(c, id, "one", "一", false)) << "unchanged";
    EXPECT_FALSE(CanvasCardEdits::point(c, newUuid(), "x", "y", true)) << "unknown point";

    const auto keyOnly = CanvasCardEdits::point(c, id, "one", "一", true);
    ASSERT_TRUE(keyOnly);
    expectStamped(*keyOnly, c, Kind::editPoint);
    EXPECT_TRUE(keyOnly->after.points[0].isKey);

    // Spaces and line breaks at the ends are kept: texts are compared and stored without trimming.
    const auto typed = CanvasCardEdits::point(c, id, "  one more ", "一\n", false);
    ASSERT_TRUE(typed);
    const NotePoint& p = typed->after.points[0];
    EXPECT_EQ(p.en, "  one more ");
    EXPECT_EQ(p.zh, "一\n");
    EXPECT_TRUE(p.edited);
    EXPECT_EQ(p.id, id);
    // Rewording does not change where a point came from: it stays the teacher's, with its audio
    // spans, and only the edited mark tells that it was touched.
    EXPECT_EQ(p.source, NoteSource::teacher);
    EXPECT_EQ(p.spans, c.points[0].spans);
    EXPECT_TRUE(typed->after.points[1] == c.points[1]);
}

TEST(CardEditBuilders, DeleteRemovesThePointAndMayEmptyTheCard) {
    const NoteCard c = card({point("a", "", NoteSource::ai), point("b", "", NoteSource::ai), point("c", "", NoteSource::ai)});
    EXPECT_FALSE(CanvasCardEdits::deletePoint(c, newUuid()));

    const auto e = CanvasCardEdits::deletePoint(c, c.points[1].id);
    ASSERT_TRUE(e);
    expectStamped(*e, c, Kind::deletePoint);
    EXPECT_EQ(ids(e->after), (QStringList{uuidText(c.points[0].id), uuidText(c.points[2].id)}));

    // Removing the last point still gives an edit, with an empty list of points; the card itself
    // stays.
    const NoteCard single = card({point("only", "", NoteSource::mine)});
    const auto last = CanvasCardEdits::deletePoint(single, single.points[0].id);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->after.points.empty());
}

TEST(CardEditBuilders, MergeJoinsTextsKeysAndSpansInCardOrder) {
    const AudioSpan s1 = span(61, 63), s2 = span(70, 72), s3 = span(80, 82);
    NoteCard c = card({point("intro", "", NoteSource::ai),
                       point("first", "", NoteSource::teacher, false, {s1}),
                       point("middle", "中", NoteSource::teacher),
                       point("second", "第二", NoteSource::ai, true, {s2, s3})});
    // Points 1 and 3 are not neighbours, so the test also shows what happens to the one between
    // them.
    const QUuid first = c.points[1].id, second = c.points[3].id;

    // Given in the reverse order; the merged point still takes the first id in card order.
    const auto e = CanvasCardEdits::merge(c, {second, first});
    ASSERT_TRUE(e);
    expectStamped(*e, c, Kind::mergePoints);
    // Four points less the two merged plus the result: intro, the merged point, middle.
    ASSERT_EQ(e->after.points.size(), 3u);
    const NotePoint& m = e->after.points[1];
    EXPECT_EQ(m.id, first);
    EXPECT_EQ(m.en, "first\nsecond");
    EXPECT_EQ(m.zh, "第二") << "no empty line for the empty Chinese text";
    // One key point among those merged is enough to make the result a key point.
    EXPECT_TRUE(m.isKey);
    EXPECT_EQ(m.spans, (std::vector<AudioSpan>{s1, s2, s3}));
    EXPECT_EQ(m.source, NoteSource::mine) << "teacher + ai";
    EXPECT_TRUE(m.edited);
    EXPECT_TRUE(e->after.points[0] == c.points[0]);
    EXPECT_TRUE(e->after.points[2] == c.points[2]);

    // The builder works on a copy, so c still has its four points here. Two teacher points stay
    // the teacher's, unlike the mixed pair above.
    const auto teachers = CanvasCardEdits::merge(c, {first, c.points[2].id});
    ASSERT_TRUE(teachers);
    EXPECT_EQ(teachers->after.points[1].source, NoteSource::teacher);
    EXPECT_EQ(teachers->after.points[1].zh, "中");
}

TEST(CardEditBuilders, MergeNeedsTwoIdsThatAllNamePointsOfTheCard) {
    const NoteCard c = card({point("a", "", NoteSource::ai), point("b", "", NoteSource::ai), point("c", "", NoteSource::ai)});
    const QUuid a = c.points[0].id, b = c.points[1].id;
    // The ids come as a set, so the same id given twice counts once and falls under the one-id
    // case. In the last row two ids are valid, yet the single unknown one refuses the whole merge.
    const std::vector<std::pair<const char*, QSet<QUuid>>> cases = {
        {"empty", {}},
        {"one id", {a}},
        {"an id of no point", {a, b, newUuid()}},
    };
    for (const auto& [name, set] : cases) EXPECT_FALSE(CanvasCardEdits::merge(c, set)) << name;
    EXPECT_TRUE(CanvasCardEdits::merge(c, {a, b}));
}

namespace {

// A history entry for a card.
CardEdit logged(const NoteCard& before, const NoteCard& after, Kind kind = Kind::editPoint) {
    return {newUuid(), kEditedAt, before.id, kind, before, after};
}
// For an undo, before is the card at the moment of undoing and after is the state it went back to.
CardEdit undoRecord(const NoteCard& current, const NoteCard& after) { return logged(current, after, Kind::undo); }

// Takes the card by value, so the caller's stays as it was. Only the Chinese title and the edited
// mark change, which makes c1 and c2 below differ in the title alone.
NoteCard withTitle(NoteCard c, const QString& zh) {
    c.titleZh = zh;
    c.userEdited = true;
    return c;
}

} // namespace

TEST(CardEditBuilders, UndoWalksBackOneEditPerUndo) {
    const NoteCard c0 = card({point("a", "甲", NoteSource::ai)});
    const NoteCard c1 = withTitle(c0, "E1");
    const NoteCard c2 = withTitle(c0, "E2");
    EXPECT_FALSE(CanvasCardEdits::undo(c0, {})) << "no history";

    // E1, E2, then an undo of E2 (back to c1): the next undo reverts E1.
    const NoteCard other = card({});
    // Read from the end, the undo from c2 to c1 cancels E2, which leaves E1 as the next to revert.
    // The undo of the other card must be passed over: if it counted too, both edits would be
    // cancelled and nothing would be left to undo.
    const std::vector<CardEdit> history = {logged(c0, c1), logged(c1, c2), logged(other, other, Kind::undo),
                                           undoRecord(c2, c1)};
    const auto u = CanvasCardEdits::undo(c1, history);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->kind, Kind::undo);
    EXPECT_TRUE(u->before == c1);
    EXPECT_TRUE(u->after == c0) << "restored, not stamped";
    EXPECT_EQ(u->cardID, c0.id);

    // E1 is still the next to revert, but it left the title "E1" and this card shows "E2", so
    // undoing it would overwrite something else.
    EXPECT_FALSE(CanvasCardEdits::undo(c2, history)) << "the card no longer shows E1's result";
}

TEST(CardEditBuilders, UndoIgnoresPositionSlideLinkAndLateTranslations) {
    NoteCard before = card({point("a", "", NoteSource::ai), point("b", "", NoteSource::ai)});
    NoteCard after = withTitle(before, "新标题");
    const std::vector<CardEdit> history = {logged(before, after)};

    // These changes are not part of the recorded edit. Undo must neither be refused because of
    // them nor take them back.
    NoteCard moved = after;
    moved.x = 900;
    moved.y = -40;
    moved.deckPageID = newUuid();
    moved.points[1].zh = "乙"; // translated after the edit
    // The result mixes two states: the title comes from the card before the edit, while position,
    // slide link and the translation come from the card as it is now.
    const auto u = CanvasCardEdits::undo(moved, history);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->after.titleZh, before.titleZh);
    EXPECT_EQ(u->after.x, 900);
    EXPECT_EQ(u->after.y, -40);
    EXPECT_EQ(u->after.deckPageID, moved.deckPageID);
    EXPECT_EQ(u->after.points[1].zh, "乙") << "the late translation stays";
    // This point had no translation before or after the edit, so nothing is filled in.
    EXPECT_EQ(u->after.points[0].zh, "");
}

TEST(CardEditBuilders, UndoRefusesWhenTheCardChangedOtherwise) {
    const NoteCard before = card({point("a", "", NoteSource::ai), point("b", "", NoteSource::ai)});
    const NoteCard after = withTitle(before, "E1");
    const std::vector<CardEdit> history = {logged(before, after)};
    // Differences that do block an undo. English text counts here, while Chinese text filled in
    // where the edit had none does not, as the test above shows.
    const std::vector<std::pair<const char*, std::function<void(NoteCard&)>>> changes = {
        {"title", [](NoteCard& c) { c.titleEn = "other"; }},
        {"point text", [](NoteCard& c) { c.points[0].en = "changed"; }},
        {"point count", [](NoteCard& c) { c.points.pop_back(); }},
        {"key flag", [](NoteCard& c) { c.points[1].isKey = true; }},
    };
    for (const auto& [name, change] : changes) {
        // A new copy for each row, so one row's change cannot cause the next one's refusal.
        NoteCard current = after;
        change(current);
        EXPECT_FALSE(CanvasCardEdits::undo(current, history)) << name;
    }
}
