/*
 * These tests pin the one-line JSON form of lesson marks, session events and recording segments,
 * and two calculations that read such records in memory. The codec tests send records through
 * encodeLogLine and decodeLine and compare the exact text, so a change in key order, escaping,
 * defaults or date form shows up as a failure. The timeline tests pass small hand-made lists to
 * LessonTimeline::resumeBase, which gives the lesson second to go on from, and to
 * LessonTimeline::breaks, which measures the gaps between a stop and the next start. No state is
 * shared between tests; the helpers below only shorten the building of records.
 */
#include "record_samples.h"

#include "records/codec.h"
#include "records/ids.h"
#include "records/timeline.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <cmath>
#include <limits>

using namespace pelmor;

namespace {
using recordstest::kNaN;
using recordstest::kInf;

// The parse result is dereferenced unchecked, so pass only date strings that parseIsoDate accepts.
QDateTime at(const char* iso) { return *parseIsoDate(QString::fromLatin1(iso)); }

SessionEvent event(SessionEvent::Kind kind, double atSec, const QDateTime& wall) { return {kind, atSec, wall}; }

// Only the id and the two times are set, because resumeBase is tested on times alone.
Chunk sentence(double startSec, double endSec) {
    Chunk c;
    c.id = newUuid();
    c.startSec = startSec;
    c.endSec = endSec;
    return c;
}

// The creation time is fixed, so marks differ only in what a test passes in, apart from their
// generated ids.
LessonMark mark(double atSec, double backSec = 30) {
    return LessonMark::make(LessonMark::Kind::confused, atSec, backSec, at("2025-03-04T01:30:00Z"));
}
} // namespace

TEST(LessonMark, WrittenLineHasAllSevenKeysSorted) {
    LessonMark m;
    // Parsed from lower case on purpose: the expected line below has the same id in upper case, so
    // the writer's case is checked and not merely the input echoed.
    m.id = *parseUuid(u"4f69359f-0136-2f19-9096-46e8c5b6dceb");
    m.kind = LessonMark::Kind::emphasis;
    m.atSec = 12.5;
    m.note = QStringLiteral("a/b");
    m.createdAt = QDateTime::fromMSecsSinceEpoch(1741051800700LL, Qt::UTC); // 01:30:00.7
    // The text is compared byte for byte. Keys come out in alphabetical order, the slash in the
    // note is written as \/, whole numbers have no decimal point, and the .7 second is dropped.
    // backSec was not set above, so its 30 is the record's own default.
    EXPECT_EQ(encodeLogLine(m),
              R"({"atSec":12.5,"backSec":30,"createdAt":"2025-03-04T01:30:00Z","deleted":false,)"
              R"("id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"emphasis","note":"a\/b"})");

    // Read back: the date lost its fraction, everything else is equal.
    auto back = decodeLine<LessonMark>(encodeLogLine(m));
    ASSERT_TRUE(back);
    // The record in memory still has its 0.7 second while the decoded one does not, so the two
    // must differ until the fraction is removed below.
    EXPECT_NE(*back, m);
    m.createdAt = wholeSeconds(m.createdAt);
    EXPECT_EQ(*back, m);
    // Equal records need equal hashes, or hashed containers would treat them as different keys.
    EXPECT_EQ(qHash(*back), qHash(m));

    // JSON has no form for NaN or infinity, so the encoder has to throw instead of writing a line
    // that could not be read back as a number.
    for (double bad : {kNaN, kInf, -kInf}) {
        LessonMark n = m;
        n.atSec = bad;
        EXPECT_THROW(encodeLogLine(n), EncodeError);
        // Starts again from the good mark, so that backSec alone is the reason for the second
        // throw.
        n = m;
        n.backSec = bad;
        EXPECT_THROW(encodeLogLine(n), EncodeError);
    }
}

TEST(LessonMark, MissingOptionalKeysTakeDefaultsAndAreWrittenBack) {
    // The first line leaves the optional keys out; the second gives them as null and adds an
    // unknown key. Both must decode to the same mark, and the unknown key is gone when the mark is
    // written again.
    for (const char* line : {
             R"({"id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"confused","atSec":90,"createdAt":"2025-03-04T01:30:00Z"})",
             R"({"id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"confused","atSec":90,"createdAt":"2025-03-04T01:30:00Z",)"
             R"("backSec":null,"note":null,"deleted":null,"extra":[1]})"}) {
        auto m = decodeLine<LessonMark>(line);
        ASSERT_TRUE(m) << line;
        EXPECT_EQ(m->backSec, 30);
        EXPECT_EQ(m->note, QString());
        EXPECT_FALSE(m->deleted);
        EXPECT_EQ(encodeLogLine(*m),
                  R"({"atSec":90,"backSec":30,"createdAt":"2025-03-04T01:30:00Z","deleted":false,)"
                  R"("id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"confused","note":""})");
    }
    auto deleted = decodeLine<LessonMark>(
        R"({"id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"emphasis","atSec":1,"backSec":5,"note":"n",)"
        R"("createdAt":"2025-03-04T09:30:00+08:00","deleted":true})");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->deleted);
    // 09:30 at +08:00 is 01:30 UTC. QDateTime compares the instant, so the offset in the text does
    // not matter.
    EXPECT_EQ(deleted->createdAt, at("2025-03-04T01:30:00Z"));

    const LessonMark fresh = LessonMark::make(LessonMark::Kind::emphasis, 42, 30);
    EXPECT_FALSE(fresh.id.isNull());
    // Equal arguments must still give separate marks, each with an id of its own.
    EXPECT_NE(fresh.id, LessonMark::make(LessonMark::Kind::emphasis, 42, 30).id);
    EXPECT_TRUE(fresh.note.isEmpty());
    EXPECT_FALSE(fresh.deleted);
    EXPECT_EQ(fresh.createdAt.timeSpec(), Qt::UTC);
}

// Every decoder rejects a damaged line without letting anything escape.
TEST(TimelineRecords, BadLinesDoNotDecode) {
    const QByteArray goodMark =
        R"({"id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"confused","atSec":90,"backSec":30,"note":"x",)"
        R"("createdAt":"2025-03-04T01:30:00Z","deleted":false})";
    const QByteArray goodEvent = R"({"kind":"pause","atSec":600,"wall":"2025-03-04T10:10:00Z"})";
    const QByteArray goodSegment = R"({"fileName":"rec-0001.caf","startSec":0,"durationSec":60,"external":false})";
    // The unedited lines must decode first; otherwise a refusal further down would not prove that
    // the edit caused it.
    ASSERT_TRUE(decodeLine<LessonMark>(goodMark));
    ASSERT_TRUE(decodeLine<SessionEvent>(goodEvent));
    ASSERT_TRUE(decodeLine<RecordingSegment>(goodSegment));

    // The line is held by pointer, because its address also tells the loop below which record type
    // to decode.
    struct Edit { const QByteArray* line; const char* from; const char* to; };
    // Each entry spoils one thing in a good line: a required key removed, a value of the wrong
    // JSON type, an unknown or wrongly cased kind, a number too large for a double, or a date
    // outside the accepted form. Note the contrast with the optional keys: null is accepted for
    // backSec but refused for atSec. An id in braces is refused as well, and so is 0 in place of
    // false.
    const Edit edits[] = {
        {&goodMark, R"("id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB",)", ""},
        {&goodMark, "4F69359F-0136-2F19-9096-46E8C5B6DCEB", "4F69359F-0136-2F19-9096-46E8C5B6DCEX"},
        {&goodMark, "4F69359F-0136-2F19-9096-46E8C5B6DCEB", "{4F69359F-0136-2F19-9096-46E8C5B6DCEB}"},
        {&goodMark, R"("kind":"confused")", R"("kind":"Confused")"},
        {&goodMark, R"("kind":"confused")", R"("kind":"question")"},
        {&goodMark, R"("kind":"confused")", R"("kind":1)"},
        {&goodMark, R"("atSec":90)", R"("atSec":"90")"},
        {&goodMark, R"("atSec":90)", R"("atSec":NaN)"},
        {&goodMark, R"("atSec":90)", R"("atSec":1e999)"},
        {&goodMark, R"("atSec":90)", R"("atSec":null)"},
        {&goodMark, R"("backSec":30)", R"("backSec":"30")"},
        {&goodMark, R"("note":"x")", R"("note":5)"},
        {&goodMark, R"("deleted":false)", R"("deleted":0)"},
        {&goodMark, R"("deleted":false)", R"("deleted":1e300)"},
        {&goodMark, R"("deleted":false)", R"("deleted":"false")"},
        {&goodMark, "2025-03-04T01:30:00Z", "2025-03-04T01:30:00.5Z"},
        {&goodMark, "2025-03-04T01:30:00Z", "2025-03-04 01:30:00Z"},
        {&goodMark, "2025-03-04T01:30:00Z", "yesterday"},
        {&goodEvent, R"("kind":"pause")", R"("kind":"stop")"},
        {&goodEvent, R"("kind":"pause",)", ""},
        {&goodEvent, R"("wall":"2025-03-04T10:10:00Z")", R"("wall":1741082400)"},
        {&goodEvent, R"("atSec":600)", R"("atSec":[600])"},
        {&goodSegment, R"("fileName":"rec-0001.caf")", R"("fileName":null)"},
        {&goodSegment, R"("durationSec":60)", R"("durationSec":true)"},
        {&goodSegment, R"("external":false)", R"("external":"no")"},
        {&goodSegment, "}", ""},
    };
    for (const auto& e : edits) {
        QByteArray bad = *e.line;
        bad.replace(e.from, e.to);
        // An edit whose search text is not found would leave the good line as it was; this names
        // the faulty entry instead of blaming the decoder.
        ASSERT_NE(bad, *e.line) << e.from;
        const bool decoded = e.line == &goodMark    ? decodeLine<LessonMark>(bad).has_value()
                             : e.line == &goodEvent ? decodeLine<SessionEvent>(bad).has_value()
                                                    : decodeLine<RecordingSegment>(bad).has_value();
        EXPECT_FALSE(decoded) << bad.constData();
    }
    // Covers empty input, valid JSON that is not an object, a cut-off object and bytes that are
    // not UTF-8, each against all three decoders.
    for (const char* junk : {"", "[]", "null", "\"x\"", "{", "\xff\xfe"}) {
        EXPECT_FALSE(decodeLine<LessonMark>(junk)) << junk;
        EXPECT_FALSE(decodeLine<SessionEvent>(junk)) << junk;
        EXPECT_FALSE(decodeLine<RecordingSegment>(junk)) << junk;
    }
    // A NaN that reaches the decoder by another route than JSON text is refused too.
    QJsonObject nanObject = parseJsonObject(goodEvent);
    nanObject.insert(QStringLiteral("atSec"), kNaN);
    // The other keys come from the good event, so the NaN is the only ground for refusal.
    EXPECT_FALSE(decodeRecord<SessionEvent>(nanObject));

    // Huge but finite seconds are ordinary numbers; invalid UTF-8 in text becomes U+FFFD.
    QByteArray huge = goodMark;
    // The note is an ordinary literal, not a raw one, so that \xff becomes a single invalid byte
    // instead of four characters.
    huge.replace(R"("atSec":90)", R"("atSec":1e300)").replace(R"("note":"x")", "\"note\":\"a\xffz\"");
    auto m = decodeLine<LessonMark>(huge);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->atSec, 1e300);
    EXPECT_EQ(m->note, QStringLiteral("a\uFFFDz"));
}

TEST(SessionEventAndSegment, RoundTripAndDefaults) {
    auto seg = decodeLine<RecordingSegment>(R"({"fileName":"rec-0002.caf","startSec":1200,"durationSec":0})");
    ASSERT_TRUE(seg);
    // external was left out of the line and falls back to false, while a duration of 0 is a valid
    // length.
    EXPECT_FALSE(seg->external);
    EXPECT_EQ(encodeLogLine(*seg), R"({"durationSec":0,"external":false,"fileName":"rec-0002.caf","startSec":1200})");
    RecordingSegment ext{QStringLiteral("/home/u/Lecture 1.m4a"), 0, 3600.25, true};
    EXPECT_EQ(encodeLogLine(ext),
              R"({"durationSec":3600.25,"external":true,"fileName":"\/home\/u\/Lecture 1.m4a","startSec":0})");
    // 3600.25 has an exact binary form, so the round trip can be compared for plain equality.
    EXPECT_EQ(decodeLine<RecordingSegment>(encodeLogLine(ext)), ext);

    const SessionEvent e{SessionEvent::Kind::resume, 61.5, at("2025-03-04T10:25:00Z")};
    EXPECT_EQ(encodeLogLine(e), R"({"atSec":61.5,"kind":"resume","wall":"2025-03-04T10:25:00Z"})");
    EXPECT_EQ(decodeLine<SessionEvent>(encodeLogLine(e)), e);
    SessionEvent other = e;
    other.kind = SessionEvent::Kind::start;
    EXPECT_NE(other, e);
}

TEST(LessonTimeline, ResumeBaseTakesTheLargestFiniteTime) {
    const QDateTime w = at("2025-03-04T10:00:00Z");
    using K = SessionEvent::Kind;
    const std::vector<SessionEvent> events{event(K::start, 0, w), event(K::end, 1255, w)};
    const std::vector<Chunk> chunks{sentence(10, 20), sentence(1245, 1250.5)};
    const std::vector<RecordingSegment> rec{{QStringLiteral("rec-0001.caf"), 0, 1200, false},
                                            {QStringLiteral("rec-0002.caf"), 1200, 60, false}};
    // The candidates are 1255 from the end event, 1250.5 from the last sentence and 1200 + 60 =
    // 1260 from the second segment, so the segment wins.
    EXPECT_EQ(LessonTimeline::resumeBase(events, chunks, rec, {}), 1260);
    EXPECT_EQ(LessonTimeline::resumeBase({}, {}, {}, {}), 0);

    // Marks count by their atSec alone.
    const std::vector<LessonMark> marks{mark(1300, 5000)};
    // If backSec were added or subtracted, its 5000 would push the result far from 1300.
    EXPECT_EQ(LessonTimeline::resumeBase(events, chunks, rec, marks), 1300);

    // A segment whose length is unusable counts by its start; an infinite one not at all.
    for (double d : {kNaN, -10.0}) {
        const std::vector<RecordingSegment> s{{QStringLiteral("rec-0003.caf"), 1400, d, false}};
        // A length of -10 must not pull the segment back to 1390, and NaN must not spread into the
        // result.
        EXPECT_EQ(LessonTimeline::resumeBase(events, chunks, s, {}), 1400) << d;
    }
    const std::vector<RecordingSegment> endless{{QStringLiteral("rec-0003.caf"), 1400, kInf, false}};
    // The whole segment is dropped, its finite start of 1400 included, which leaves the end event
    // at 1255.
    EXPECT_EQ(LessonTimeline::resumeBase(events, chunks, endless, {}), 1255);

    // Non-finite sentence times are skipped, the sentence's finite start still counts.
    const std::vector<Chunk> odd{sentence(1500, kInf), sentence(kNaN, 1501)};
    // The usable times are the first start, 1500, and the second end, 1501; the larger one is
    // taken.
    EXPECT_EQ(LessonTimeline::resumeBase({}, odd, {}, {}), 1501);

    // Nothing positive gives 0, never a negative second.
    const std::vector<SessionEvent> negative{event(K::start, -5, w)};
    const std::vector<Chunk> negChunks{sentence(-3, -1)};
    const std::vector<RecordingSegment> negRec{{QStringLiteral("x"), -100, 50, false}};
    const std::vector<LessonMark> negMarks{mark(-kInf), mark(kNaN)};
    const double r = LessonTimeline::resumeBase(negative, negChunks, negRec, negMarks);
    EXPECT_EQ(r, 0);
    // -0.0 compares equal to 0, so only the sign bit can tell them apart.
    EXPECT_FALSE(std::signbit(r));
}

// A Break holds the lesson second of the stop and the wall-clock seconds until the next start or
// resume.
TEST(LessonTimeline, BreaksPairEachStopWithTheNextStart) {
    using K = SessionEvent::Kind;
    using B = LessonTimeline::Break;
    const QDateTime w = at("2025-03-04T10:10:00Z");
    struct Case {
        const char* name;
        std::vector<SessionEvent> events;
        std::vector<B> expected;
    };
    // In the two-stops case the later pause is at wall +50 and the resume at +80, which gives 30
    // and not 80. A clock that ran backwards or an invalid wall time still yields a break, with
    // length 0. A stop that no start follows yields none, and a start without a stop before it is
    // ignored.
    const Case cases[] = {
        {"pause then resume",
         {event(K::start, 0, w.addSecs(-600)), event(K::pause, 600, w), event(K::resume, 600, w.addSecs(900)),
          event(K::end, 700, w.addSecs(1000))},
         {{600, 900}}},
        {"two stops count from the later",
         {event(K::pause, 100, w), event(K::pause, 120, w.addSecs(50)), event(K::resume, 120, w.addSecs(80))},
         {{120, 30}}},
        {"end then start again", {event(K::end, 50, w), event(K::start, 50, w.addSecs(7))}, {{50, 7}}},
        {"clock went backwards", {event(K::pause, 10, w), event(K::resume, 10, w.addSecs(-30))}, {{10, 0}}},
        {"invalid wall", {event(K::pause, 10, w), event(K::resume, 10, QDateTime())}, {{10, 0}}},
        {"resume without stop", {event(K::resume, 5, w), event(K::start, 6, w)}, {}},
        {"still paused", {event(K::start, 0, w), event(K::pause, 30, w.addSecs(30))}, {}},
        {"ended", {event(K::start, 0, w), event(K::end, 30, w.addSecs(30))}, {}},
        {"several", {event(K::pause, 1, w), event(K::resume, 1, w.addSecs(2)), event(K::pause, 5, w.addSecs(10)),
                     event(K::start, 5, w.addSecs(13))},
         {{1, 2}, {5, 3}}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(LessonTimeline::breaks(c.events), c.expected) << c.name;

    // Wall times in memory may hold fractions; after a write and read they are whole seconds.
    std::vector<SessionEvent> live{event(K::pause, 3, QDateTime::fromMSecsSinceEpoch(1741082400900LL, Qt::UTC)),
                                   event(K::resume, 3, QDateTime::fromMSecsSinceEpoch(1741082410200LL, Qt::UTC))};
    // From .900 to .200 ten seconds later on the clock face is 9300 ms, hence 9.3.
    EXPECT_EQ(LessonTimeline::breaks(live), (std::vector<B>{{3, 9.3}}));
    for (auto& e : live) e = *decodeLine<SessionEvent>(encodeLogLine(e));
    // Both times lost their fractions separately, 0.9 and 0.2, so the same break now measures 10
    // seconds.
    EXPECT_EQ(LessonTimeline::breaks(live), (std::vector<B>{{3, 10}}));
}
