/*
 * Covers the log of card edits: the text form of one CardEdit, and the CardEdits functions that
 * work on a whole log. Each record holds the card before and after, so an undo is itself a record
 * appended to the log, and a card's undo stack follows from the records in order. The tests encode
 * and decode lines, check a save against the present card, derive the stack, revert, cut a log to
 * its lasting part, size a line, and rebase a late save. The helpers build cards with fixed
 * contents, so equal arguments give equal cards.
 */
#include "records/card_edit.h"
#include "records/codec.h"
#include "records/ids.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmor;
using Kind = CardEdit::Kind;

namespace {

QUuid uuid(const char* text) { return *parseUuid(QString::fromLatin1(text)); }

const QUuid kCardX = uuid("0F000000-0000-0000-0000-00000000000A");
const QUuid kCardY = uuid("A1000000-0000-0000-0000-00000000000B");
const QUuid kP1 = uuid("00000000-0000-0000-0000-000000000001");
const QUuid kP2 = uuid("00000000-0000-0000-0000-000000000002");
// A whole second, because the written time drops fractions and would otherwise not compare equal
// after a round trip.
const QDateTime kT0 = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC); // 2025-03-04T01:30:00Z

NotePoint point(QUuid id, const char* en, const char* zh, bool edited = false) {
    return {id, QString::fromUtf8(en), QString::fromUtf8(zh), false, NoteSource::ai, {}, edited};
}

NoteCard card(QUuid id, const char* title, std::vector<NotePoint> points) {
    NoteCard c;
    c.id = id;
    c.createdAt = kT0;
    c.startSec = 10;
    c.endSec = 20;
    c.titleEn = QString::fromUtf8(title);
    c.points = std::move(points);
    c.x = 100;
    c.y = 50;
    return c;
}

// The card id comes from before, so both states must belong to the same card. The record id is new
// on each call.
CardEdit edit(Kind kind, const NoteCard& before, const NoteCard& after, int second = 0) {
    return {newUuid(), kT0.addSecs(second), before.id, kind, before, after};
}

// Sets userEdited and editedAt along with the title, so that an undo has to restore these marks
// too.
NoteCard titled(NoteCard c, const char* title) {
    c.titleEn = QString::fromUtf8(title);
    c.userEdited = true;
    c.editedAt = kT0;
    return c;
}

} // namespace

TEST(CardEdit, LineHasSortedKeysAndRoundTrips) {
    NoteCard before = card(kCardX, "a/b", {point(kP1, "one", "一")});
    NoteCard after = titled(before, "c");
    // The id given in lower case is written in upper case, and the 700 ms are cut, not rounded:
    // 01:30:00.7 becomes 01:30:00.
    CardEdit e{uuid("ffffffff-0000-0000-0000-000000000001"), kT0.addMSecs(700), kCardX, Kind::editTitle, before,
               after};
    const QByteArray line = encodeLogLine(e);
    // Keys stand in byte order, with after ahead of before, and each card is nested exactly as
    // encodeLogLine writes it alone.
    EXPECT_EQ(line, "{\"after\":" + encodeLogLine(after) + R"(,"at":"2025-03-04T01:30:00Z","before":)" +
                        encodeLogLine(before) +
                        R"(,"cardID":"0F000000-0000-0000-0000-00000000000A","id":"FFFFFFFF-0000-0000-0000-000000000001","kind":"editTitle"})");
    EXPECT_TRUE(line.contains(R"("titleEn":"a\/b")"));

    auto back = decodeLine<CardEdit>(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, e.id);
    EXPECT_EQ(back->at, kT0); // the fraction of a second is gone
    EXPECT_EQ(back->cardID, kCardX);
    EXPECT_EQ(back->kind, Kind::editTitle);
    EXPECT_EQ(back->before, before);
    EXPECT_EQ(back->after, after);
    EXPECT_EQ(encodeLogLine(*back), line);

    const std::pair<Kind, const char*> kinds[] = {
        {Kind::editTitle, "editTitle"}, {Kind::editPoint, "editPoint"}, {Kind::addNote, "addNote"},
        {Kind::deletePoint, "deletePoint"}, {Kind::mergePoints, "mergePoints"}, {Kind::reorganize, "reorganize"},
        {Kind::undo, "undo"}};
    for (const auto& [kind, text] : kinds) {
        e.kind = kind;
        const QByteArray l = encodeLogLine(e);
        // kind sorts last among the keys, so the line's ending alone shows how it was written.
        EXPECT_TRUE(l.endsWith(QByteArray(R"("kind":")").append(text).append("\"}"))) << text;
        EXPECT_EQ(decodeLine<CardEdit>(l)->kind, kind) << text;
    }

    CardEdit bad = e;
    bad.after.endSec = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(encodeLogLine(bad), EncodeError);
}

TEST(CardEdit, BadLinesDoNotDecode) {
    NoteCard c = card(kCardX, "t", {point(kP1, "one", "")});
    CardEdit e = edit(Kind::editPoint, c, c);
    const QByteArray good = encodeLogLine(e);
    ASSERT_TRUE(decodeLine<CardEdit>(good));

    // Each of the six keys is required, and null is as good as absent.
    for (const char* key : {"id", "at", "cardID", "kind", "before", "after"}) {
        QJsonObject o = parseJsonObject(good);
        o.remove(QLatin1String(key));
        EXPECT_FALSE(decodeRecord<CardEdit>(o)) << key;
        o.insert(QLatin1String(key), QJsonValue::Null);
        EXPECT_FALSE(decodeRecord<CardEdit>(o)) << key;
    }
    const QByteArray id = uuidText(e.id).toLatin1();
    // Dropping the last of an id's 36 characters must fail, and so must a kind in the wrong case.
    // The before row puts an array there and moves the old object to an extra key, so the JSON
    // stays well-formed and only the type is wrong.
    const std::pair<QByteArray, QByteArray> edits[] = {
        {R"("kind":"editPoint")", R"("kind":"EditPoint")"},
        {R"("kind":"editPoint")", R"("kind":"redo")"},
        {R"("kind":"editPoint")", R"("kind":6)"},
        {"\"id\":\"" + id + "\"", "\"id\":\"" + id.left(35) + "\""},
        {"\"id\":\"" + id + "\"", R"("id":1e300)"},
        {R"("cardID":"0F000000-0000-0000-0000-00000000000A")", R"("cardID":"0F000000-0000-0000-0000-00000000000Z")"},
        {R"("at":"2025-03-04T01:30:00Z")", R"("at":"2025-03-04 01:30:00")"},
        {R"("at":"2025-03-04T01:30:00Z")", R"("at":1741051800)"},
        {R"("before":{)", R"("before":[],"x":{)"},
        {R"("startSec":10)", R"("startSec":1e999)"}, // inside `after`, which is written first
        {R"("startSec":10)", R"("startSec":NaN)"},
        {R"("isKey":false)", R"("isKey":"false")"},
        {R"("createdAt":"2025-03-04T01:30:00Z")", R"("createdAt":"2025-03-04T01:30:00.5Z")"},
    };
    for (const auto& [from, to] : edits) {
        QByteArray bad = good;
        // Replaces the first match only. Keys are sorted, so a card field is damaged in after
        // while before stays sound, which shows that one bad card is enough to fail the line.
        bad.replace(bad.indexOf(from), from.size(), to);
        ASSERT_NE(bad, good) << from.toStdString();
        EXPECT_FALSE(decodeLine<CardEdit>(bad)) << to.toStdString();
    }
    for (const char* bad : {"", "null", "[]", "{", "\xff\xfe"})
        EXPECT_FALSE(decodeLine<CardEdit>(bad)) << bad;
}

TEST(CardEdits, CommitNeedsThePresentCardToEqualBefore) {
    NoteCard c = card(kCardX, "t", {point(kP1, "one", "")});
    const CardEdit e = edit(Kind::editTitle, c, titled(c, "u"));
    NoteCard moved = c;
    // Placement counts here: a moved card is stale for a commit, though an undo accepts a move.
    moved.x = 101;
    NoteCard other = card(kCardY, "t", {});
    // The card is found by its id and not by its place in the list, so other standing first with
    // the same title does not matter.
    EXPECT_EQ(CardEdits::commitCheck({other, c}, e), CardEdits::CommitCheck::ok);
    EXPECT_EQ(CardEdits::commitCheck({other, moved}, e), CardEdits::CommitCheck::stale);
    EXPECT_EQ(CardEdits::commitCheck({other}, e), CardEdits::CommitCheck::cardGone);
    EXPECT_EQ(CardEdits::commitCheck({}, e), CardEdits::CommitCheck::cardGone);
}

TEST(CardEdits, UndoStackPushesEditsAndPopsOnUndo) {
    const NoteCard x = card(kCardX, "x", {});
    const NoteCard y = card(kCardY, "y", {});
    // Each case is a log (card, kind) and the expected stack of card X as log positions.
    struct Step { const NoteCard* c; Kind k; };
    // Positions are indexes into the whole log, other cards' records included. With X's edits at 0
    // and 4 and Y's records between them, X's stack is {0, 4}; Y's second undo finds Y's stack
    // empty and does not pop X's edit.
    struct Case { std::vector<Step> log; std::vector<std::size_t> stackX; };
    // Edits at 0, 1 and 2 push their positions and one undo pops 2, leaving {0, 1}; the undo
    // itself is not pushed.
    const Case cases[] = {
        {{}, {}},
        {{{&x, Kind::editTitle}, {&x, Kind::addNote}, {&x, Kind::mergePoints}, {&x, Kind::undo}}, {0, 1}},
        {{{&x, Kind::editTitle}, {&x, Kind::addNote}, {&x, Kind::mergePoints}, {&x, Kind::undo}, {&x, Kind::undo}},
         {0}},
        {{{&x, Kind::editTitle}, {&x, Kind::addNote}, {&x, Kind::mergePoints}, {&x, Kind::undo}, {&x, Kind::undo},
          {&x, Kind::undo}},
         {}},
        // An undo on an empty stack does nothing; a later edit is pushed normally.
        {{{&x, Kind::undo}, {&x, Kind::undo}, {&x, Kind::reorganize}}, {2}},
        // Other cards' edits and undos leave X's stack alone.
        {{{&x, Kind::editPoint}, {&y, Kind::editTitle}, {&y, Kind::undo}, {&y, Kind::undo}, {&x, Kind::deletePoint},
          {&y, Kind::addNote}},
         {0, 4}},
        {{{&y, Kind::editPoint}, {&x, Kind::editTitle}, {&y, Kind::editTitle}, {&x, Kind::undo}}, {}},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        std::vector<CardEdit> log;
        // Before and after are the same card, so the expected stacks rest on card and kind alone.
        for (const Step& s : cases[n].log) log.push_back(edit(s.k, *s.c, *s.c));
        EXPECT_EQ(CardEdits::undoStack(log, kCardX), cases[n].stackX) << "case " << n;
        const CardEdit* top = CardEdits::undoTop(log, kCardX);
        // The pointer leads into log itself, so it is good only while the vector is neither
        // changed nor destroyed.
        EXPECT_EQ(top, cases[n].stackX.empty() ? nullptr : &log[cases[n].stackX.back()]) << "case " << n;

        // The all-cards pass agrees with the one-card walk for every card, and omits empty stacks.
        const auto stacks = CardEdits::undoStacks(log);
        for (const QUuid& id : {kCardX, kCardY}) {
            const auto one = CardEdits::undoStack(log, id);
            EXPECT_EQ(stacks.value(id), one) << "case " << n;
            EXPECT_EQ(stacks.contains(id), !one.empty()) << "case " << n;
        }
    }
}

TEST(CardEdits, UndoWalksBackThroughTheEditsOneByOne) {
    const NoteCard v0 = card(kCardX, "v0", {point(kP1, "one", "一")});
    const NoteCard v1 = titled(v0, "v1");
    const NoteCard v2 = titled(v1, "v2");
    std::vector<CardEdit> log{edit(Kind::editTitle, v0, v1, 1), edit(Kind::editTitle, v1, v2, 2)};

    NoteCard now = v2;
    // At first the stack is {0, 1} and the undo restores v1. Appending that undo record pops
    // position 1, so the next call takes record 0 and restores v0. Without the append the top
    // would still be the edit from v1 to v2, whose after no longer matches the card.
    for (const NoteCard* expected : {&v1, &v0}) {
        const QUuid id = newUuid();
        auto u = CardEdits::undoEdit(now, log, id, kT0.addSecs(10));
        ASSERT_TRUE(u);
        EXPECT_EQ(u->id, id);
        EXPECT_EQ(u->at, kT0.addSecs(10));
        EXPECT_EQ(u->cardID, kCardX);
        EXPECT_EQ(u->kind, Kind::undo);
        EXPECT_EQ(u->before, now);
        EXPECT_EQ(u->after, *expected); // userEdited and editedAt of the restored state
        // The undo names the present card as its before, so it can be committed like an ordinary
        // edit.
        EXPECT_EQ(CardEdits::commitCheck({now}, *u), CardEdits::CommitCheck::ok);
        log.push_back(*u);
        now = u->after;
    }
    // Two edits and two undos leave an empty stack; an undo cannot itself be undone, so nothing is
    // offered.
    EXPECT_FALSE(CardEdits::undoEdit(now, log));
    EXPECT_FALSE(CardEdits::undoEdit(card(kCardY, "y", {}), log)); // a card without edits

    auto fresh = CardEdits::undoEdit(v2, {log[0], log[1]});
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->id.isNull());
    EXPECT_NE(fresh->id, CardEdits::undoEdit(v2, {log[0], log[1]})->id);
}

TEST(CardEdits, UndoKeepsPlacementAndLateTranslations) {
    // T: the user rewrote point 1 by hand and added point 2; point 3 is the organiser's and untouched.
    const QUuid kP3 = uuid("00000000-0000-0000-0000-000000000003");
    const NoteCard before = card(kCardX, "t", {point(kP1, "one", ""), point(kP3, "three", "")});
    NoteCard after = before;
    after.points[0] = point(kP1, "ONE", "", true);
    after.points.push_back(point(kP2, "two", "", true));
    after.userEdited = true;
    after.editedAt = kT0;
    const CardEdit t = edit(Kind::editPoint, before, after);

    // Since T the card moved to another deck page and the translation of point 3 arrived.
    NoteCard now = after;
    now.x = -7;
    now.y.reset();
    now.deckPageID = kP2;
    now.points[1].zh = QStringLiteral("三");

    auto reverted = CardEdits::revertedCard(t, now);
    ASSERT_TRUE(reverted);
    // The result is T.before, including its unset edit marks and without the added point 2, with
    // placement and the late translation taken from the present card.
    NoteCard expected = before;
    expected.x = -7;
    expected.y.reset();
    expected.deckPageID = kP2;
    expected.points[1].zh = QStringLiteral("三");
    EXPECT_EQ(*reverted, expected);

    // A translation only carries over onto a point of T.before that is empty and not edited by hand.
    CardEdit handEdited = t;
    // An empty translation on a hand-edited point counts as the user's own state, so it stays
    // empty.
    handEdited.before.points[1].edited = true;
    EXPECT_TRUE(CardEdits::revertedCard(handEdited, now)->points[1].zh.isEmpty());
    CardEdit hadText = t;
    hadText.before.points[1].zh = QStringLiteral("旧");
    EXPECT_EQ(CardEdits::revertedCard(hadText, now)->points[1].zh, "旧");

    // A position that does not compare equal to itself does not block the undo.
    NoteCard nanPlaced = now;
    // NaN differs from itself, so comparing x directly would refuse this undo every time;
    // placement has to stay out of the comparison.
    nanPlaced.x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(CardEdits::revertedCard(t, nanPlaced));
}

TEST(CardEdits, UndoIsRefusedWhenTheCardChangedOtherwise) {
    const NoteCard before = card(kCardX, "t", {point(kP1, "one", ""), point(kP2, "two", "二")});
    NoteCard after = titled(before, "u");
    const CardEdit t = edit(Kind::editTitle, before, after);
    const std::vector<CardEdit> log{t};
    // The unchanged card can be undone, so each refusal below comes from its mutation.
    ASSERT_TRUE(CardEdits::undoEdit(after, log));

    auto changed = [&](auto mutate) {
        NoteCard c = after;
        mutate(c);
        return c;
    };
    // A late translation may fill an empty zh and nothing else. The rows that also set isKey or
    // edited show that the allowed change does not excuse another on the same point. Reordering,
    // removing and adding points are refused as well, since going back to T.before would silently
    // discard those changes.
    const NoteCard refused[] = {
        changed([](NoteCard& c) { c.titleZh = QStringLiteral("新"); }),
        changed([](NoteCard& c) { c.editedAt = kT0.addSecs(1); }),
        changed([](NoteCard& c) { c.points[1].zh = QStringLiteral("两"); }),   // not a late translation: T had one
        changed([](NoteCard& c) { c.points[0].zh = QStringLiteral("一"); c.points[0].isKey = true; }),
        changed([](NoteCard& c) { c.points[0].zh = QStringLiteral("一"); c.points[0].edited = true; }),
        changed([](NoteCard& c) { std::swap(c.points[0], c.points[1]); }),
        changed([](NoteCard& c) { c.points.pop_back(); }),
        changed([](NoteCard& c) { c.points.push_back(point(newUuid(), "new", "")); }),
        changed([](NoteCard& c) { c.points[0].spans.push_back({10, 12, std::nullopt, AudioSpan::Precision::sentence}); }),
    };
    for (std::size_t n = 0; n < std::size(refused); ++n) {
        EXPECT_FALSE(CardEdits::revertedCard(t, refused[n])) << "case " << n;
        EXPECT_FALSE(CardEdits::undoEdit(refused[n], log)) << "case " << n;
    }
    // A translation that T.after was waiting for is fine.
    EXPECT_TRUE(CardEdits::undoEdit(changed([](NoteCard& c) { c.points[0].zh = QStringLiteral("一"); }), log));
}

TEST(CardEdits, TheLastingPartOfALogUndoesAsTheWholeLogAsFarBackAsItReaches) {
    const NoteCard x = card(kCardX, "x", {});
    const NoteCard y = card(kCardY, "y", {});
    // Each case is a log (card, kind, bytes of its line), the first record a snapshot may not hold,
    // the budgets (all and older records), and the records kept (none: those from `from` on do not fit).
    struct Step { const NoteCard* c; Kind k; qint64 bytes; };
    struct Case {
        const char* name;
        std::vector<Step> log;
        // Records at this position and later must all be kept; if they exceed the budget there is
        // no answer at all, as with 60 + 60 against 100.
        std::size_t from;
        // Limits the sum of all kept lines and may be met exactly: 10 + 50 + 10 fills 70 in the
        // second case.
        qint64 budget;
        std::optional<std::vector<std::size_t>> kept;
        // Applies to the records before `from`. It yields for a card's last standing save, which
        // is kept as long as the whole budget allows.
        qint64 olderBudget = std::numeric_limits<qint64>::max();
    };
    // Older records are taken newest first. In the third case 10 + 5 uses 15 of 30, the 60 does
    // not fit, and the first record is then left out although its 5 would fit: keeping it would
    // put a hole in the card's stack. With an older budget of 25, only two of three older lines of
    // 10 fit, so Y's first record goes.
    const Case cases[] = {
        {"an edit undone before `from` goes with its undo",
         {{&x, Kind::editTitle, 10}, {&x, Kind::addNote, 10}, {&x, Kind::undo, 10}, {&y, Kind::editPoint, 10}}, 3, 100,
         std::vector<std::size_t>{0, 3}},
        {"the newest entries of every card while they fit",
         {{&x, Kind::editPoint, 50}, {&y, Kind::editTitle, 10}, {&x, Kind::editPoint, 50}, {&y, Kind::editPoint, 10}},
         3, 70, std::vector<std::size_t>{1, 2, 3}},
        {"a card's older entry is not kept once a newer one did not fit",
         {{&x, Kind::editTitle, 5}, {&x, Kind::editPoint, 60}, {&x, Kind::editTitle, 5}, {&y, Kind::editPoint, 10}}, 3,
         30, std::vector<std::size_t>{2, 3}},
        {"an undo after `from` that reaches below what is kept",
         {{&x, Kind::editTitle, 5}, {&x, Kind::editPoint, 60}, {&x, Kind::undo, 60}}, 2, 70,
         std::vector<std::size_t>{2}},
        {"an undo after `from` with what it takes back kept",
         {{&x, Kind::editTitle, 5}, {&x, Kind::editPoint, 5}, {&x, Kind::undo, 5}}, 2, 100,
         std::vector<std::size_t>{0, 1, 2}},
        {"everything from `from` on is kept, undone or not",
         {{&y, Kind::editTitle, 5}, {&x, Kind::editPoint, 40}, {&x, Kind::undo, 40}}, 1, 90,
         std::vector<std::size_t>{0, 1, 2}},
        {"what `from` leaves does not fit", {{&x, Kind::editPoint, 60}, {&x, Kind::undo, 60}}, 0, 100, std::nullopt},
        {"older records within their own budget, the rest of the room left for the lines to come",
         {{&y, Kind::editTitle, 10}, {&x, Kind::editTitle, 10}, {&x, Kind::editPoint, 10}, {&y, Kind::editPoint, 50}}, 3,
         100, std::vector<std::size_t>{1, 2, 3}, 25},
        {"a card's last save is kept though its line alone passes the older budget",
         {{&x, Kind::editTitle, 5}, {&x, Kind::editPoint, 60}, {&y, Kind::editPoint, 10}}, 2, 100,
         std::vector<std::size_t>{1, 2}, 25},
        {"a card's last save standing after an undo is kept with the save the undo takes back",
         {{&x, Kind::editTitle, 5}, {&x, Kind::editPoint, 40}, {&x, Kind::undo, 40}}, 2, 100,
         std::vector<std::size_t>{0, 1, 2}, 10},
        {"a card's last save that does not fit at all goes, and what is older with it",
         {{&x, Kind::editTitle, 5}, {&x, Kind::editPoint, 60}, {&y, Kind::editPoint, 50}}, 2, 100,
         std::vector<std::size_t>{2}, 25},
    };
    for (const Case& k : cases) {
        std::vector<CardEdit> log;
        for (const Step& s : k.log) log.push_back(edit(s.k, *s.c, *s.c));
        // The sizes come from the table through the callback and have nothing to do with the
        // length of the records' real lines.
        const auto kept =
            CardEdits::lasting(log, k.from, k.budget, k.olderBudget, [&](std::size_t i) { return k.log[i].bytes; });
        ASSERT_EQ(kept, k.kept) << k.name;
        if (!kept) continue;
        qint64 bytes = 0;
        std::vector<CardEdit> lasting;
        for (std::size_t i : *kept) {
            bytes += k.log[i].bytes;
            lasting.push_back(log[i]);
        }
        EXPECT_LE(bytes, k.budget) << k.name;
        // Each card's undo stack over the kept records is the newest part of its stack over the whole log.
        for (const QUuid& id : {kCardX, kCardY}) {
            const auto whole = CardEdits::undoStack(log, id);
            std::vector<std::size_t> part;
            // Positions in the shortened log are translated back through kept, so both stacks
            // speak of the same records.
            for (std::size_t i : CardEdits::undoStack(lasting, id)) part.push_back((*kept)[i]);
            // Has to stop the test here, as a longer part would put the iterator below before the
            // start of whole.
            ASSERT_LE(part.size(), whole.size()) << k.name;
            // Compares with the tail of whole: a shortened log may forget the oldest undos but
            // must not skip or alter newer ones.
            EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.end() - std::ptrdiff_t(part.size()))) << k.name;
        }
    }
}

// The size of an edit's line is told from the card without encoding it: close to the line itself for
// the sentences of a lecture, translated or not, and for texts full of quotes and control characters.
TEST(CardEdits, TheLineOfAnEditIsSizedWithoutEncodingIt) {
    // The extra text goes into both languages, and each point carries a span with an id of its
    // own, so the fixed cost per point is measured beside the text.
    const auto lecture = [](int points, bool translated, const QString& extra) {
        NoteCard c = card(kCardX, "一天的句子", {});
        c.isRaw = true;
        for (int i = 0; i < points; ++i) {
            NotePoint p;
            p.id = newUuid();
            p.en = QStringLiteral("So the %1th thing we look at today is how the market responds when supply shifts").arg(i) + extra;
            if (translated) p.zh = QStringLiteral("所以今天我们要看的第 %1 件事是供给变化时市场如何反应").arg(i) + extra;
            p.spans.push_back({i * 6.0, i * 6.0 + 5.5, newUuid(), AudioSpan::Precision::sentence});
            c.points.push_back(std::move(p));
        }
        return c;
    };
    const struct {
        const char* name;
        NoteCard card;
    } cases[] = {
        {"translated sentences", lecture(3000, true, {})},
        {"sentences not yet translated", lecture(3000, false, {})},
        {"quotes, backslashes and control characters", lecture(500, true, QStringLiteral("\"\\\t\x01 𝑥²"))},
        {"a card without points", card(kCardX, "标题", {})},
    };
    for (const auto& k : cases) {
        // The card stands in the line twice, as before and after, though the estimate below takes
        // it once.
        const qint64 line = encodeLogLine(CardEdit{newUuid(), kT0, kCardX, Kind::editPoint, k.card, k.card}).size() + 1;
        const qint64 told = CardEdits::approximateLineBytes(k.card);
        // The 200 carries short lines, where 5% is next to nothing, and the 5% carries long ones:
        // a line of 1,000,000 bytes may be off by 50,200.
        EXPECT_NEAR(double(told), double(line), 0.05 * double(line) + 200) << k.name << ": line " << line;
        // Whether it passes a mark, told from the lengths alone far from it, is told as the size is.
        for (const qint64 mark : {told / 8, told / 2, told - 1, told, told * 2, told * 8})
            EXPECT_EQ(CardEdits::linePasses(k.card, mark), told > mark) << k.name << ": mark " << mark;
    }
}

// A save made from the card as it stood before the user's own save of it that the canvas did not show yet
// follows that save, where the two change different things; anything else that changed the card, or the
// same thing changed by both, keeps it stale.
TEST(CardEdits, ASaveMadeBeforeTheUsersOwnLaterSaveFollowsIt) {
    const QUuid p3 = uuid("00000000-0000-0000-0000-000000000003");
    const NoteCard base = card(kCardX, "x", {point(kP1, "one", "一"), point(kP2, "two", "二"), point(p3, "three", "三")});
    // Both saves get the same stamp, kT0 plus one second, so the merged card's editedAt is the
    // same whichever save it is taken from.
    const auto with = [](NoteCard c, const std::function<void(NoteCard&)>& change) {
        change(c);
        c.userEdited = true;
        c.editedAt = kT0.addSecs(1);
        return c;
    };
    // The index is looked up when the change is applied, so an edit must run before an erase that
    // shifts the points.
    const auto pointText = [](std::size_t i, const char* en) {
        return [i, en](NoteCard& c) {
            c.points[i].en = QString::fromUtf8(en);
            c.points[i].edited = true;
        };
    };
    const auto added = [](const QUuid& id, const char* en) {
        return [id, en](NoteCard& c) { c.points.push_back(point(id, en, "", true)); };
    };
    const QUuid n1 = uuid("00000000-0000-0000-0000-0000000000a1"), n2 = uuid("00000000-0000-0000-0000-0000000000a2");
    struct Case {
        const char* name;
        std::function<void(NoteCard&)> first;  // the user's earlier save
        Kind firstKind;
        std::function<void(NoteCard&)> second; // the save made from the card before it
        // Applied to the current card without a record in the history. A move or a late
        // translation may pass; a changed title may not.
        std::function<void(NoteCard&)> since;  // what else changed the card since, not by a save
        std::optional<std::function<void(NoteCard&)>> both; // what the card becomes; none: stale
    };
    // The delete row merges in the opposite order to the saves: point three is at index 2 in base
    // but at 1 after the erase. The organised row touches two different points and is stale all
    // the same, because the record in between is a reorganize and not a user's own save.
    const Case cases[] = {
        {"two points", pointText(0, "ONE"), Kind::editPoint, pointText(1, "TWO"), {},
         [&](NoteCard& c) { pointText(0, "ONE")(c); pointText(1, "TWO")(c); }},
        {"the title, then a point", [](NoteCard& c) { c.titleEn = "X"; }, Kind::editTitle, pointText(2, "THREE"), {},
         [&](NoteCard& c) { c.titleEn = "X"; pointText(2, "THREE")(c); }},
        {"a point deleted, then another edited", [](NoteCard& c) { c.points.erase(c.points.begin()); }, Kind::deletePoint,
         pointText(2, "THREE"), {}, [&](NoteCard& c) { pointText(2, "THREE")(c); c.points.erase(c.points.begin()); }},
        {"two notes added", added(n1, "mine"), Kind::addNote, added(n2, "mine too"), {},
         [&](NoteCard& c) { added(n1, "mine")(c); added(n2, "mine too")(c); }},
        {"moved and translated since", pointText(0, "ONE"), Kind::editPoint, pointText(1, "TWO"),
         [](NoteCard& c) { c.x = 300; c.points[2].zh = QStringLiteral("三个"); },
         [&](NoteCard& c) { pointText(0, "ONE")(c); pointText(1, "TWO")(c); c.x = 300; c.points[2].zh = QStringLiteral("三个"); }},
        {"the same point twice", pointText(0, "ONE"), Kind::editPoint, pointText(0, "UNO"), {}, std::nullopt},
        {"a point deleted, then edited", [](NoteCard& c) { c.points.erase(c.points.begin()); }, Kind::deletePoint,
         pointText(0, "ONE"), {}, std::nullopt},
        {"the same title twice", [](NoteCard& c) { c.titleEn = "X"; }, Kind::editTitle, [](NoteCard& c) { c.titleEn = "Y"; },
         {}, std::nullopt},
        {"organised meanwhile", pointText(0, "ONE"), Kind::reorganize, pointText(1, "TWO"), {}, std::nullopt},
        {"changed with no save", {}, Kind::editPoint, pointText(1, "TWO"), [](NoteCard& c) { c.titleZh = "别处"; },
         std::nullopt},
    };
    for (const Case& k : cases) {
        std::vector<CardEdit> history{edit(Kind::editTitle, card(kCardY, "y", {}), titled(card(kCardY, "y", {}), "y2"))};
        NoteCard current = base;
        // An empty std::function throws when called, so rows without a first save or a later
        // change skip the step.
        if (k.first) {
            const NoteCard after = with(base, k.first);
            history.push_back(edit(k.firstKind, base, after, 1));
            current = after;
        }
        if (k.since) k.since(current);
        const CardEdit late = edit(Kind::editPoint, base, with(base, k.second), 2);
        const std::optional<CardEdit> again = CardEdits::rebased(late, current, history);
        ASSERT_EQ(again.has_value(), k.both.has_value()) << k.name;
        if (!again) continue;
        // The next statement assigns base to expected and passes it on by reference, so the merge
        // is built on base; since is then applied again because base lacks it.
        NoteCard expected = current;
        (*k.both)(expected = base);
        if (k.since) k.since(expected);
        expected.userEdited = true;
        expected.editedAt = kT0.addSecs(1);
        // The rebased save is still the same save, so its id and time stay, while its before
        // becomes the present card, as a commit check requires.
        EXPECT_EQ(again->id, late.id) << k.name;
        EXPECT_EQ(again->at, late.at) << k.name;
        EXPECT_TRUE(again->before == current) << k.name;
        EXPECT_TRUE(again->after == expected) << k.name;
    }
}
