/*
 * Checks how a reorganised candidate card is combined with the original. The constructor of
 * ReorganizeSelection preselects which original points to keep, which candidate points to take and
 * whether to use the new titles. These choices are plain fields that can be changed afterwards,
 * and edit() turns them into a CardEdit holding the card before and after, or into nothing. Points
 * are told apart by id, and both steps need the same pair of cards.
 */
#include "assistant/reorganize_selection.h"
#include "records/ids.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

// A span tied to a sentence gets sentence precision, one without gets card-range precision.
AudioSpan span(double start, double end, std::optional<QUuid> chunk = std::nullopt) {
    return {start, end, chunk, chunk ? AudioSpan::Precision::sentence : AudioSpan::Precision::cardRange};
}

// Each call makes a new id, so points count as the same only where a test copies a point or its
// id.
NotePoint point(const char* en, NoteSource source, std::vector<AudioSpan> spans, bool edited = false) {
    return NotePoint(newUuid(), QString::fromUtf8(en), QStringLiteral("中"), false, source, std::move(spans), edited);
}

// Times and position are not zero throughout, so a field lost in an edit shows up when whole cards
// are compared.
NoteCard card(std::vector<NotePoint> points, bool raw = false) {
    NoteCard c;
    c.id = newUuid();
    c.createdAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    c.startSec = 0;
    c.endSec = 100;
    c.titleEn = QStringLiteral("Old");
    c.titleZh = QStringLiteral("旧");
    c.points = std::move(points);
    c.isRaw = raw;
    c.x = 10;
    c.y = 20;
    return c;
}

// Starts as a copy so that the card id stays the same; edit() returns nothing for cards of
// different ids.
NoteCard candidateFor(const NoteCard& original, std::vector<NotePoint> points) {
    NoteCard c = original;
    c.titleEn = QStringLiteral("New");
    c.titleZh = QStringLiteral("新");
    c.points = std::move(points);
    c.isRaw = false;
    return c;
}

std::vector<QString> texts(const NoteCard& c) {
    std::vector<QString> out;
    for (const auto& p : c.points) out.push_back(p.en);
    return out;
}

std::vector<QString> list(std::initializer_list<const char*> items) {
    std::vector<QString> out;
    for (const char* i : items) out.push_back(QString::fromUtf8(i));
    return out;
}

TEST(ReorganizeSelection, DefaultKeepsProtectedPointsAndTakesTheRest) {
    const QUuid s1 = newUuid(), s3 = newUuid();
    // Protected because it was edited. B below is neither edited nor "mine", so it is not kept by
    // default.
    const NotePoint a = point("A", NoteSource::teacher, {span(0, 5, s1)}, true);
    const NotePoint b = point("B", NoteSource::ai, {span(10, 15)});
    const NotePoint c = point("C", NoteSource::mine, {span(30, 35, s3)}, true);
    const NoteCard original = card({a, b, c});
    const NotePoint x = point("X", NoteSource::ai, {span(6, 9, newUuid())});
    const NotePoint y = point("Y", NoteSource::ai, {span(40, 45, newUuid()), span(50, 55, newUuid())});
    const NoteCard candidate = candidateFor(original, {x, y, c}); // the organiser copies "mine" points

    const ReorganizeSelection sel(original, candidate);
    // C is on both cards under one id. It is kept from the original and not preselected from the
    // candidate. X (6 to 9) and Y (40 to 55) stay clear of the protected ranges 0 to 5 and 30 to
    // 35.
    EXPECT_EQ(sel.keepOriginal, (QSet<QUuid>{a.id, c.id}));
    EXPECT_EQ(sel.useCandidate, (QSet<QUuid>{x.id, y.id}));
    EXPECT_TRUE(sel.useTitle);

    const QUuid id = newUuid();
    const QDateTime at = QDateTime::fromSecsSinceEpoch(1700000500, Qt::UTC);
    const auto edit = sel.edit(original, candidate, id, at);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->id, id);
    EXPECT_EQ(edit->at, at);
    EXPECT_EQ(edit->cardID, original.id);
    EXPECT_EQ(edit->kind, CardEdit::Kind::reorganize);
    EXPECT_EQ(edit->before, original);
    const NoteCard& after = edit->after;
    // C starts at 30 and Y at 40, yet C comes last: "mine" points follow all others.
    EXPECT_EQ(after.points, (std::vector<NotePoint>{a, x, y, c})); // points move whole
    EXPECT_EQ(after.titleEn, QStringLiteral("New"));
    EXPECT_EQ(after.titleZh, QStringLiteral("新"));
    EXPECT_TRUE(after.userEdited);
    EXPECT_EQ(after.editedAt, at);
    EXPECT_FALSE(after.isRaw);
    // Puts back the fields that may change and then compares whole cards, so a change to some
    // other field fails here too.
    NoteCard rest = after;
    rest.points = original.points;
    rest.titleEn = original.titleEn;
    rest.titleZh = original.titleZh;
    rest.userEdited = original.userEdited;
    rest.editedAt = original.editedAt;
    EXPECT_EQ(rest, original); // id, times, position and deck page untouched

    // A new id and the current time when none is given.
    EXPECT_NE(sel.edit(original, candidate)->id, sel.edit(original, candidate)->id);
}

TEST(ReorganizeSelection, CandidatesThatTouchProtectedAudioAreNotPreselected) {
    const QUuid s1 = newUuid();
    const NotePoint edited = point("edited", NoteSource::teacher, {span(10, 20, s1)}, true);
    // The protected audio is 10 to 20 in sentence s1. The same sentence is refused even at 50 to
    // 60, and a range starting at exactly 20 counts as touching, while 20.01 does not. A candidate
    // without spans is refused as long as there is protected audio.
    struct Case {
        const char* what;
        std::vector<AudioSpan> spans;
        bool taken;
    } cases[] = {
        {"same sentence, other times", {span(50, 60, s1)}, false},
        {"touching range", {span(20, 25, newUuid())}, false},
        {"overlapping card range", {span(0, 100)}, false},
        {"disjoint", {span(20.01, 25, newUuid())}, true},
        {"no spans", {}, false},
    };
    for (const auto& c : cases) {
        const NoteCard original = card({edited});
        const NotePoint cand = point("cand", NoteSource::ai, c.spans);
        EXPECT_EQ(ReorganizeSelection(original, candidateFor(original, {cand})).useCandidate.contains(cand.id), c.taken)
            << c.what;
    }

    // Without protected audio a candidate point without spans is taken, unless it shares a protected id.
    const NotePoint silent = point("silent", NoteSource::teacher, {}, true);
    // The edited point has no spans and the point with audio is not protected, so this card has no
    // protected audio.
    const NoteCard original = card({silent, point("plain", NoteSource::teacher, {span(0, 5, newUuid())})});
    NotePoint sameId = point("same id", NoteSource::ai, {span(70, 80, newUuid())});
    // The range 70 to 80 meets nothing, so the shared id is the only reason to refuse this point.
    sameId.id = silent.id;
    const NotePoint free = point("free", NoteSource::ai, {});
    // Candidate points marked "mine" are not preselected, even where a point without spans would
    // be.
    const NotePoint mineCand = point("mine", NoteSource::mine, {});
    const ReorganizeSelection sel(original, candidateFor(original, {sameId, free, mineCand}));
    EXPECT_EQ(sel.useCandidate, QSet<QUuid>{free.id});
    EXPECT_EQ(sel.keepOriginal, QSet<QUuid>{silent.id});
}

TEST(ReorganizeSelection, UserEditedCardKeepsItsTitlesByDefault) {
    NoteCard original = card({point("A", NoteSource::teacher, {span(0, 5)})});
    // The flag on the card, not on a point, makes the constructor leave the new titles unticked.
    original.userEdited = true;
    const NoteCard candidate = candidateFor(original, {point("X", NoteSource::ai, {span(10, 15)})});
    ReorganizeSelection sel(original, candidate);
    EXPECT_FALSE(sel.useTitle);
    // There is still an edit, because X is taken, but it carries the old titles.
    auto edit = sel.edit(original, candidate);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->after.titleEn, QStringLiteral("Old"));
    // edit() reads the field when called, so a tick changed after construction takes effect.
    sel.useTitle = true;
    EXPECT_EQ(sel.edit(original, candidate)->after.titleZh, QStringLiteral("新"));
}

TEST(ReorganizeSelection, EditsOfHandMadeChoices) {
    const NotePoint t1 = point("T1", NoteSource::teacher, {span(0, 5)});
    const NotePoint m = point("M", NoteSource::mine, {});
    const NotePoint t2 = point("T2", NoteSource::teacher, {span(10, 15)});
    // The same kinds of points in two orders: as "mine" points are moved to the end, keeping
    // everything changes this card but not the next one.
    const NoteCard mineInside = card({t1, m, t2}, /*raw=*/true);
    const NoteCard mineLast = card({t1, t2, m}, /*raw=*/true);
    NotePoint dup = point("dup of T1", NoteSource::ai, {span(90, 95)});
    // Text and audio differ from T1, so only the id can mark this point as a repeat. The next one
    // does the same for M.
    dup.id = t1.id;
    NotePoint dupMine = point("dup of M", NoteSource::ai, {span(90, 95)});
    dupMine.id = m.id;
    const NotePoint x = point("X", NoteSource::ai, {span(60, 65)});

    // Each row gives the ticked ids and the title choice, then the expected texts and raw flag. M
    // is never ticked but appears in each expected list. In "no point twice", T1 is kept and all
    // three candidates are ticked; the two with the ids of T1 and M drop out, leaving T1, X, M.
    struct Case {
        const char* what;
        const NoteCard* original;
        QSet<QUuid> keep, take;
        bool title;
        std::optional<std::vector<QString>> points; // none: no edit
        bool raw;
    } cases[] = {
        {"nothing ticked", &mineLast, {}, {}, false, list({"M"}), true},
        {"all originals, mine already last", &mineLast, {t1.id, t2.id}, {}, false, std::nullopt, true},
        {"all originals, mine moves last", &mineInside, {t1.id, t2.id}, {}, false, list({"T1", "T2", "M"}), true},
        {"mine cannot be unticked", &mineLast, {t1.id}, {}, false, list({"T1", "M"}), true},
        {"only teacher points keep raw", &mineLast, {t2.id}, {}, true, list({"T2", "M"}), true},
        {"a taken ai point ends raw", &mineLast, {}, {x.id}, false, list({"X", "M"}), false},
        {"no point twice", &mineLast, {t1.id}, {dup.id, dupMine.id, x.id}, false, list({"T1", "X", "M"}), false},
        {"titles alone", &mineLast, {t1.id, t2.id}, {}, true, list({"T1", "T2", "M"}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const NoteCard candidate = candidateFor(*c.original, {dup, dupMine, x});
        // Built without cards, so no preselection mixes with the row's choices.
        ReorganizeSelection sel;
        sel.keepOriginal = c.keep;
        sel.useCandidate = c.take;
        sel.useTitle = c.title;
        const auto edit = sel.edit(*c.original, candidate);
        // Stops unless both are present or both absent, so the list can be read below once an edit
        // exists.
        ASSERT_EQ(edit.has_value(), c.points.has_value());
        if (!edit) continue;
        EXPECT_EQ(texts(edit->after), *c.points);
        // The candidate is never raw, yet the result stays raw until one of its points is really
        // taken; new titles alone do not end it.
        EXPECT_EQ(edit->after.isRaw, c.raw);
        EXPECT_TRUE(edit->after.userEdited);
    }

    // Cards of different ids make no edit.
    const NoteCard other = card({x});
    ReorganizeSelection all(mineLast, other);
    // With X ticked there would be something to change, so the differing card ids are what
    // prevents the edit.
    all.useCandidate.insert(x.id);
    EXPECT_FALSE(all.edit(mineLast, other));
}

} // namespace
