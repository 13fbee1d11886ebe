/*
 * Checks how transcript chunks and note cards are read from JSON and written back. Chunks go
 * through decodeLine and encodeTranscriptLine, cards through parseJsonObject, decodeRecord and
 * encodeLogLine. The tests fix what a reader fills in for a missing member, which members are
 * written or left out, and which input is refused whole. The card tests share one text with two
 * placeholders, which card() must fill before it is parsed.
 */
#include "records/chunk.h"
#include "records/codec.h"
#include "records/ids.h"
#include "records/migration.h"
#include "records/note_card.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmor;

TEST(Chunk, DerivedIdWhenAbsentOrNull) {
    // A null id counts as an absent one. The id is then worked out from the start and the English
    // text, so the same line gives the same id on every read; the literal below pins it, since any
    // change to the derivation would change the id of such lines.
    for (const char* line : {R"({"startSec":3,"endSec":4,"en":"Good morning","zh":""})",
                             R"({"id":null,"startSec":3,"endSec":4,"en":"Good morning","zh":""})"}) {
        auto c = decodeLine<Chunk>(line);
        ASSERT_TRUE(c) << line;
        EXPECT_EQ(uuidText(c->id), "4F69359F-0136-2F19-9096-46E8C5B6DCEB");
        EXPECT_EQ(decodeLine<Chunk>(line)->id, c->id);
    }
    EXPECT_NE(decodeLine<Chunk>(R"({"startSec":3,"endSec":4,"en":"Good mornin","zh":""})")->id,
              Migration::derivedChunkID(3, QStringLiteral("Good morning")));
    // The derived id uses the digest bytes as they are: no version or variant bits.
    const QByteArray digest = sha256("0.0|x");
    // The hashed text is the start, a bar and the English text. A whole number of seconds keeps
    // one decimal, 0 as "0.0" and 12 as "12.0", and the id is the first 16 of the digest's 32
    // bytes.
    EXPECT_EQ(Migration::derivedChunkID(0, QStringLiteral("x")).toRfc4122(), digest.left(16));
    EXPECT_EQ(Migration::derivedChunkID(12, QStringLiteral("x")).toRfc4122(), sha256("12.0|x").left(16));
}

TEST(Chunk, RoundTripKeepsFieldOrderAndWordTimingPresence) {
    // The id goes in lowercase and comes out uppercase, the slash is escaped, and the members keep
    // their own order instead of being sorted. With no word timings read, no such member is
    // written.
    auto absent = decodeLine<Chunk>(R"({"id":"4f69359f-0136-2f19-9096-46e8c5b6dceb","startSec":3,"endSec":4.5,"en":"a/b","zh":"早"})");
    ASSERT_TRUE(absent);
    EXPECT_EQ(encodeTranscriptLine(*absent),
              R"({"id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","startSec":3,"endSec":4.5,"en":"a\/b","zh":"早"})");
    // An empty list is not the same as none: it is written as [] and makes the chunk unequal to
    // one without the member.
    auto empty = decodeLine<Chunk>(R"({"startSec":3,"endSec":4,"en":"x","zh":"","wordTimings":[]})");
    ASSERT_TRUE(empty && empty->wordTimings && empty->wordTimings->empty());
    EXPECT_TRUE(encodeTranscriptLine(*empty).endsWith(R"("wordTimings":[]})"));
    Chunk noList = *empty;
    noList.wordTimings.reset();
    EXPECT_NE(noList, *empty);

    Chunk full = *empty;
    full.wordTimings = std::vector<TranscriptWordTiming>{{QStringLiteral("x"), 3, 3.5}};
    auto back = decodeLine<Chunk>(encodeTranscriptLine(full));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
    Chunk other = full;
    (*other.wordTimings)[0].endSec = 3.6;
    // The chunks differ only inside one word timing, 3.5 against 3.6, so equality must look into
    // the list.
    EXPECT_NE(other, full);
}

TEST(Chunk, BadLinesDoNotDecode) {
    // Among these are a missing member, a number given as text, a malformed id, a word timing
    // without its end, and 1e999, which is beyond the range of a double.
    for (const char* line : {
             R"({"endSec":4,"en":"x","zh":""})", R"({"startSec":3,"en":"x","zh":""})",
             R"({"startSec":3,"endSec":4,"zh":""})", R"({"startSec":3,"endSec":4,"en":"x"})",
             R"({"startSec":"3","endSec":4,"en":"x","zh":""})", R"({"id":"nope","startSec":3,"endSec":4,"en":"x","zh":""})",
             R"({"startSec":3,"endSec":4,"en":"x","zh":"","wordTimings":[{"text":"x","startSec":1}]})",
             R"({"startSec":3,"endSec":4,"en":"x","zh":"","wordTimings":{}})", R"({"startSec":1e999,"endSec":4,"en":"x","zh":""})",
             "{\"startSec\":3,\"endSec\":4,\"en\":\"x\xff\",\"zh\":\"\"", "not json", "[]"})
        EXPECT_FALSE(decodeLine<Chunk>(line)) << line;
    Chunk c;
    c.startSec = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(encodeTranscriptLine(c), EncodeError);
}

namespace {
// Not JSON until RAW and SOURCE are replaced. The first point leaves out its id, its edited flag
// and its span's precision to bring out the defaults; the second spells them out.
const char* kCard = R"({"id":"11111111-1111-1111-1111-111111111111","createdAt":"2025-03-04T01:30:00Z",
 "startSec":10,"endSec":20,"titleEn":"T","titleZh":"标题","isRaw":RAW,
 "points":[{"en":"a","zh":"甲","isKey":true,"source":SOURCE,"spans":[{"startSec":10,"endSec":12}]},
           {"id":"22222222-2222-2222-2222-222222222222","en":"b","zh":"乙","isKey":false,"source":"mine",
            "spans":[{"startSec":3,"endSec":5,"chunkID":"33333333-3333-3333-3333-333333333333","precision":"cardRange"}],"edited":true}],
 "x":5})";

// Both arguments are put in as raw JSON, so a source that is text must bring its own quotes:
// "\"mine\"", but "null".
QByteArray card(const char* raw, const char* source) {
    return QByteArray(kCard).replace("RAW", raw).replace("SOURCE", source);
}
} // namespace

TEST(NoteCard, PointDefaultsDependOnRawFlag) {
    // With a null source the card's raw flag decides: teacher on a raw card, ai on any other. A
    // source that is given wins over both.
    struct Case { const char* raw; const char* source; NoteSource expected; } cases[] = {
        {"true", "null", NoteSource::teacher}, {"false", "null", NoteSource::ai}, {"false", "\"mine\"", NoteSource::mine}};
    for (const auto& c : cases) {
        auto parsed = decodeRecord<NoteCard>(parseJsonObject(card(c.raw, c.source)));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->points[0].source, c.expected);
        EXPECT_FALSE(parsed->points[0].edited);
        EXPECT_EQ(parsed->points[0].spans[0].precision, AudioSpan::Precision::sentence);
        EXPECT_EQ(parsed->x, 5.0);
        EXPECT_FALSE(parsed->y);
        EXPECT_FALSE(parsed->userEdited);
    }
    // A point without id gets a fresh id on each read.
    auto a = decodeRecord<NoteCard>(parseJsonObject(card("true", "null")));
    auto b = decodeRecord<NoteCard>(parseJsonObject(card("true", "null")));
    // The id is part of equality, so two reads of the same text give unequal cards.
    EXPECT_NE(a->points[0].id, b->points[0].id);
    EXPECT_NE(*a, *b);
    // After a write the id is stable.
    auto c = decodeRecord<NoteCard>(parseJsonObject(encodeLogLine(*a)));
    EXPECT_EQ(*c, *a);
}

TEST(NoteCard, WrittenFormAndAllSpans) {
    auto c = decodeRecord<NoteCard>(parseJsonObject(card("false", "\"ai\"")));
    ASSERT_TRUE(c);
    const QByteArray line = encodeLogLine(*c);
    EXPECT_TRUE(line.contains(R"("x":5)"));
    EXPECT_FALSE(line.contains(R"("y")"));
    // Optional members without a value are left out, not written as null, while the flags are
    // written even when false.
    EXPECT_FALSE(line.contains("deckPageID"));
    EXPECT_FALSE(line.contains("editedAt"));
    EXPECT_FALSE(line.contains("null"));
    EXPECT_TRUE(line.contains(R"("userEdited":false)"));
    EXPECT_TRUE(line.contains(R"("edited":false)"));
    // Spans come in the order of the points, not of time: the one at 10 seconds stands before the
    // one at 3.
    const auto spans = c->allSpans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].startSec, 10);
    EXPECT_EQ(spans[1].startSec, 3);
    EXPECT_EQ(uuidText(*spans[1].chunkID), "33333333-3333-3333-3333-333333333333");

    // One flag in one point must change both equality and the hash.
    NoteCard d = *c;
    d.points[1].edited = false;
    EXPECT_NE(d, *c);
    EXPECT_NE(qHash(d), qHash(*c));

    NoteCard frac = *c;
    // The written time has whole seconds only, so the 300 ms are lost and the card read back
    // differs.
    frac.createdAt = frac.createdAt.addMSecs(300);
    EXPECT_NE(*decodeRecord<NoteCard>(parseJsonObject(encodeLogLine(frac))), frac);
    frac.startSec = std::numeric_limits<double>::infinity();
    EXPECT_THROW(encodeLogLine(frac), EncodeError);
}

TEST(NoteCard, BadCardsFailWhole) {
    QByteArray good = card("false", "\"ai\"");
    ASSERT_TRUE(decodeRecord<NoteCard>(parseJsonObject(good)));
    // Each edit spoils one member of a good card, and the whole card must be refused, not just the
    // point concerned. Names are matched with their case, and 1 does not pass for true.
    const std::pair<const char*, const char*> edits[] = {
        {R"("isRaw":false,)", ""},                     // missing isRaw
        {R"("precision":"cardRange")", R"("precision":"CardRange")"},
        {R"("source":"mine")", R"("source":"Mine")"},
        {R"("titleZh":"标题")", R"("titleZh":null)"},
        {R"("isKey":true)", R"("isKey":1)"},
        {R"("createdAt":"2025-03-04T01:30:00Z")", R"("createdAt":"2025-03-04")"},
        {R"("x":5)", R"("x":"5")"},
    };
    for (const auto& [from, to] : edits) {
        QByteArray bad = good;
        bad.replace(from, to);
        // Guards against an edit that no longer matches the text, which would leave the card good.
        ASSERT_NE(bad, good) << from;
        EXPECT_FALSE(decodeRecord<NoteCard>(parseJsonObject(bad))) << to;
    }
    // Renaming the key makes the list missing, which is refused; the empty list below is accepted.
    QByteArray noPoints = good;
    noPoints.replace(R"("points":[)", R"("pts":[)");
    EXPECT_FALSE(decodeRecord<NoteCard>(parseJsonObject(noPoints)));
    auto empty = decodeRecord<NoteCard>(parseJsonObject(R"({"id":"11111111-1111-1111-1111-111111111111","createdAt":"2025-03-04T01:30:00Z",
      "startSec":1,"endSec":2,"titleEn":"","titleZh":"","isRaw":true,"points":[]})"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->allSpans().empty());
}
