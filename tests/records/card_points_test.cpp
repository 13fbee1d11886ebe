// A card's points are written by a shortcut that makes no value for each point; what it writes must be
// what the general writer writes of the same card, byte for byte, in every style the files use.
#include "../support/cap_lessons.h"
#include "../support/json_reference.h"
#include "records/codec.h"
#include "records/ids.h"
#include "records/json.h"
#include "records/note_card.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <utility>
#include <vector>

using namespace pelmor;
using testsupport::plainJson;

namespace {

// The parse result is dereferenced unchecked, so pass only well-formed literals.
QUuid id(const char* text) { return *parseUuid(QString::fromLatin1(text)); }

// Everything but the points is fixed, so two cards built from equal points compare equal; the
// decode check and the copy tests rely on that. The time is a whole second in UTC because a
// fraction of a second does not survive being written and read back.
NoteCard cardOf(std::vector<NotePoint> points) {
    NoteCard c;
    c.id = id("11111111-2222-3333-4444-555555555555");
    c.createdAt = QDateTime(QDate(2026, 3, 4), QTime(9, 0, 1), Qt::UTC);
    c.startSec = 1.25;
    c.endSec = 3600.5;
    c.titleEn = QStringLiteral("Segment 1");
    c.titleZh = QStringLiteral("第 1 段");
    c.points = std::move(points);
    return c;
}

// Every style a card is written in: log lines (compact, sorted), the snapshot (pretty, sorted), and
// compact in the order of its members.
void expectAsTheGeneralWriter(const NoteCard& card, const char* what) {
    const JsonStyle styles[] = {{.sortKeys = true, .pretty = false}, {.sortKeys = true, .pretty = true},
                                {.sortKeys = false, .pretty = false}};
    // Both sides start from the same card.toJson() and differ only in plainJson, so a mismatch
    // points at how the points are written, not at the card's content.
    for (const JsonStyle& style : styles)
        EXPECT_EQ(writeJson(card.toJson(), style), writeJson(plainJson(card.toJson()), style))
            << what << " sorted " << style.sortKeys << " pretty " << style.pretty;
    // Ties the log line to the compact, sorted style, so encodeLogLine cannot drift from writeJson
    // unnoticed.
    EXPECT_EQ(encodeLogLine(card), writeJson(plainJson(card.toJson()), {.sortKeys = true, .pretty = false})) << what;
}

} // namespace

// Each point is first written alone in a card, so that a failure names its case, and then together
// with the others, which also covers what is written between points.
TEST(CardJson, HostilePointsAreWrittenAsTheGeneralWriterWritesThem) {
    // The literal is split before b because a hex escape takes every hex digit that follows it:
    // "\x7fb" would be one escape, not DEL and a letter.
    const QString controls = QString::fromUtf8("a\x01\x08\x0c\n\r\t\x1f\x7f" "b");
    const QString escapes = QStringLiteral("\"quoted\" back\\slash a/b </script>");
    // These characters take two UTF-16 units each in a QString. U+1F600, for example, is held as
    // 0xD83D 0xDE00, and a writer that goes unit by unit must join the two again.
    const QString nonBmp = QString::fromUcs4(U"\U0001F600 \U00020BB7 𝑥");
    const QString loneHigh = QStringLiteral("x") + QChar(0xD800) + QStringLiteral("y");
    const QString loneLow = QString(QChar(0xDC00)) + QStringLiteral("z");
    const QString highAtEnd = QStringLiteral("end") + QChar(0xDBFF);
    // Low before high, so these two units do not pair with each other. Appended to highAtEnd in
    // the table, the low one does pair with the 0xDBFF before it, giving U+10FC00, and 0xD800 is
    // left alone at the end of the text.
    const QString swapped = QString(QChar(0xDC00)) + QChar(0xD800);
    const QString wide = QStringLiteral("能量守恒 — «ü» \u2028\u2029 \uFEFF\uFFFF");
    const QUuid chunk = id("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    // The values cover signed zero, fractions with no exact binary form, very large and very small
    // exponents, the smallest subnormal (5e-324) and the largest double. 9007199254740993 is 2^53
    // + 1, which a double cannot hold, so the literal is already 9007199254740992 here.
    const double numbers[] = {0.0, -0.0, 1.0, -1.5, 0.1, 0.30000000000000004, 1e-7, 2.5e-5, 100.0, 1e21, 1e300,
                              -1e-300, 5e-324, std::numeric_limits<double>::max(), 9007199254740993.0,
                              123456789012345680.0, 3599.999999999};
    // The order matters at the end of the test: entries 0 and 7 are picked by index for the decode
    // check, as they carry spans with and without a chunk and in both precisions.
    const struct {
        const char* what;
        NotePoint point;
    } cases[] = {
        {"plain", NotePoint(id("00000000-0000-0000-0000-000000000001"), QStringLiteral("The energy is conserved."),
                            QStringLiteral("能量守恒。"), false, NoteSource::teacher,
                            {{10, 14.5, chunk, AudioSpan::Precision::sentence}}, false)},
        {"empty texts, no spans, nil id", NotePoint(QUuid(), QString(), QString(), true, NoteSource::ai, {}, true)},
        {"controls", NotePoint(newUuid(), controls, controls, false, NoteSource::mine, {}, false)},
        {"escapes", NotePoint(newUuid(), escapes, escapes, true, NoteSource::ai, {}, true)},
        {"outside the basic plane", NotePoint(newUuid(), nonBmp, nonBmp, false, NoteSource::teacher, {}, false)},
        {"lone surrogates", NotePoint(newUuid(), loneHigh + loneLow, highAtEnd + swapped, false, NoteSource::mine, {}, true)},
        {"wide", NotePoint(newUuid(), wide, wide, false, NoteSource::ai, {}, false)},
        {"spans with and without a chunk, both precisions",
         NotePoint(newUuid(), QStringLiteral("a"), QStringLiteral("b"), false, NoteSource::teacher,
                   {{1, 2, std::nullopt, AudioSpan::Precision::cardRange}, {3, 4, chunk, AudioSpan::Precision::sentence},
                    {5, 6, std::nullopt, AudioSpan::Precision::sentence}},
                   false)},
    };
    std::vector<NotePoint> all;
    for (const auto& c : cases) {
        expectAsTheGeneralWriter(cardOf({c.point}), c.what);
        all.push_back(c.point);
    }
    // Seventeen starts with three ends each give 51 points, so the combined card holds 59 with the
    // eight cases above. The end of -start tries the same digits with the other sign, and 0.0
    // becomes -0.0.
    for (double start : numbers)
        for (double end : {start, -start, 0.5})
            all.push_back(NotePoint(newUuid(), QStringLiteral("n"), QString(), false, NoteSource::teacher,
                                    {{start, end, chunk, AudioSpan::Precision::sentence}}, false));
    // An empty list has no first or last element, so its brackets are checked apart, above all in
    // the pretty style.
    expectAsTheGeneralWriter(cardOf({}), "no points");
    NoteCard every = cardOf(all);
    expectAsTheGeneralWriter(every, "every case in one card");
    // The card's own optional members, present and absent, around its points.
    every.x = -0.0;
    every.y = 1e-9;
    // The same chunk id also stands in several spans, so it is written both as a member of the
    // card and inside its points.
    every.deckPageID = chunk;
    every.userEdited = true;
    every.editedAt = every.createdAt.addSecs(60);
    every.isRaw = true;
    every.titleEn = escapes + controls;
    every.titleZh = loneHigh + nonBmp;
    expectAsTheGeneralWriter(every, "every optional member present");
    // What decodes back is the card written.
    EXPECT_EQ(*decodeRecord<NoteCard>(parseJsonObject(encodeLogLine(cardOf({cases[0].point, cases[7].point})))),
              cardOf({cases[0].point, cases[7].point}));
}

// JSON has no form for infinity or NaN. The writer has to throw rather than return a line that
// could not be read back.
TEST(CardJson, ANumberThatIsNotFiniteInAPointStillRefusesTheWholeLine) {
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        // Only one end of the span is bad at a time, so a check that looks at just the start or
        // just the end fails here.
        for (bool atStart : {true, false}) {
            AudioSpan span{1, 2, std::nullopt, AudioSpan::Precision::sentence};
            (atStart ? span.startSec : span.endSec) = bad;
            const NoteCard card = cardOf({NotePoint(newUuid(), QStringLiteral("a"), QString(), false, NoteSource::ai,
                                                    {span}, false)});
            EXPECT_THROW(encodeLogLine(card), EncodeError);
            // The pretty style must refuse as well, not only the log line.
            EXPECT_THROW(writeJson(card.toJson(), {.sortKeys = true, .pretty = true}), EncodeError);
        }
    }
}

// The raw card of a lesson at the bound of sentences, as its opening gathers them.
TEST(CardJson, TheRawCardOfALessonAtTheBoundIsWrittenAsTheGeneralWriterWritesIt) {
    std::vector<NotePoint> points;
    points.reserve(std::size_t(record_bounds::sentences));
    for (qsizetype i = 0; i < record_bounds::sentences; ++i) {
        // The flag is false for i = 0, 3, 6 and so on and true for the two between, so both forms
        // of sentence are mixed through the card.
        const Chunk c = testsupport::capSentence(i, i % 3 != 0);
        points.emplace_back(newUuid(), c.en, c.zh, false, NoteSource::teacher,
                            std::vector<AudioSpan>{{c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence}}, false);
    }
    NoteCard card = cardOf(std::move(points));
    card.isRaw = true;
    const QByteArray line = encodeLogLine(card);
    EXPECT_EQ(line, writeJson(plainJson(card.toJson()), {.sortKeys = true, .pretty = false}));
    // Equality covers the point ids made above, so they have to come back from the line and not be
    // made anew.
    EXPECT_EQ(*decodeRecord<NoteCard>(parseJsonObject(line)), card);
}

// Copies of a card share its points until one changes them: a change through any way of changing a list
// leaves the other copy as it was, and a list the change was made on keeps its own points after.
TEST(CardPoints, AChangeToOneCopyOfACardLeavesTheOtherAsItWas) {
    // Each call makes a new id, so two points with the same text still differ.
    auto point = [](const char* en) {
        return NotePoint(newUuid(), QString::fromLatin1(en), QString(), false, NoteSource::mine, {}, false);
    };
    const NoteCard original = cardOf({point("a"), point("b"), point("c")});
    // The lambdas capture nothing, which lets them convert to plain function pointers; what they
    // need comes in as arguments.
    const struct {
        const char* what;
        void (*change)(NoteCard&, const NotePoint&);
    } changes[] = {
        {"index", [](NoteCard& c, const NotePoint&) { c.points[1].en = QStringLiteral("B"); }},
        {"at", [](NoteCard& c, const NotePoint&) { c.points.at(0).isKey = true; }},
        {"front", [](NoteCard& c, const NotePoint&) { c.points.front().edited = true; }},
        {"back", [](NoteCard& c, const NotePoint&) { c.points.back().zh = QStringLiteral("丙"); }},
        {"iteration", [](NoteCard& c, const NotePoint&) { for (NotePoint& p : c.points) p.source = NoteSource::ai; }},
        {"push_back", [](NoteCard& c, const NotePoint& p) { c.points.push_back(p); }},
        {"emplace_back", [](NoteCard& c, const NotePoint& p) { c.points.emplace_back(p); }},
        {"insert before a position read first",
         [](NoteCard& c, const NotePoint& p) { c.points.insert(std::as_const(c.points).begin() + 1, p); }},
        {"erase a position read first",
         [](NoteCard& c, const NotePoint&) { c.points.erase(std::as_const(c.points).begin()); }},
        {"erase a range", [](NoteCard& c, const NotePoint&) {
             // Both positions are taken through the const view while the points are still shared.
             // The erase must carry them over to the list's own points, leaving a alone out of a,
             // b, c.
             c.points.erase(std::as_const(c.points).begin() + 1, std::as_const(c.points).end());
         }},
        {"pop_back", [](NoteCard& c, const NotePoint&) { c.points.pop_back(); }},
        {"clear", [](NoteCard& c, const NotePoint&) { c.points.clear(); }},
        {"assign", [](NoteCard& c, const NotePoint& p) { c.points = {p}; }},
        {"the list itself", [](NoteCard& c, const NotePoint&) { std::reverse(c.points.edit().begin(), c.points.edit().end()); }},
    };
    const NotePoint added = point("d");
    for (const auto& c : changes) {
        // Each change starts from a fresh copy of the original, so the entries do not depend on
        // their order. When the change runs, three cards hold the same points: original, copy and
        // kept.
        NoteCard copy = original;
        const NoteCard kept = copy;
        EXPECT_EQ(copy, original) << c.what;
        c.change(copy, added);
        // Every entry must make a visible difference; one that changed nothing would prove nothing
        // about sharing.
        EXPECT_NE(copy, original) << c.what;
        EXPECT_EQ(kept, original) << c.what;
        // This stops the test before the indexes below could run past a shortened list.
        ASSERT_EQ(original.points.size(), 3u) << c.what;
        // The original's members are also read directly, so a leak shows even if the comparison of
        // cards missed it. They match the changes above: en by index, isKey through at, edited
        // through front, zh through back, source by iteration.
        EXPECT_EQ(original.points[0].en, QStringLiteral("a")) << c.what;
        EXPECT_EQ(original.points[1].en, QStringLiteral("b")) << c.what;
        EXPECT_FALSE(original.points[0].isKey || original.points[0].edited) << c.what;
        EXPECT_EQ(original.points[2].zh, QString()) << c.what;
        EXPECT_EQ(original.points[2].source, NoteSource::mine) << c.what;
        // The changed copy's points are its own now: changed again, the card it was copied from stays.
        NoteCard again = copy;
        // again shares the changed points until this push_back, which must give copy a list of its
        // own once more.
        copy.points.push_back(added);
        EXPECT_NE(copy, again) << c.what;
        EXPECT_EQ(original.points.size(), 3u) << c.what;
    }
    // Equal points in lists of their own are equal; an empty card equals one emptied.
    EXPECT_EQ(cardOf({original.points[0], original.points[1], original.points[2]}), original);
    NoteCard emptied = original;
    // Clearing must compare equal to a card that never had points, whatever list it held before.
    emptied.points.clear();
    EXPECT_EQ(emptied, cardOf({}));
}
