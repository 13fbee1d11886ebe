#include "record_samples.h"

#include "records/transcript_links.h"

#include <gtest/gtest.h>

#include <limits>

using namespace pelmor;
using namespace pelmor::TranscriptLinks;
using Precision = AudioSpan::Precision;

namespace {

using recordstest::kNaN;

QUuid id(int n) { return QUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QChar('0'))); }

std::vector<Chunk> startingAt(std::initializer_list<double> starts) {
    std::vector<Chunk> out;
    int n = 0;
    for (double s : starts) out.push_back(Chunk{id(++n), s, s + 1, QStringLiteral("s%1").arg(n), {}, std::nullopt});
    return out;
}

AudioSpan cites(int chunk, double from = 0, double to = 1) { return {from, to, id(chunk), Precision::sentence}; }
AudioSpan cardRange(double from, double to) { return {from, to, std::nullopt, Precision::cardRange}; }

NotePoint point(int n, std::vector<AudioSpan> spans) {
    return NotePoint(id(n), QStringLiteral("p"), QStringLiteral("点"), false, NoteSource::ai, std::move(spans), false);
}

NoteCard card(int n, double start, double end, std::vector<NotePoint> points) {
    NoteCard c;
    c.id = id(n);
    c.createdAt = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    c.startSec = start;
    c.endSec = end;
    c.points = std::move(points);
    return c;
}

} // namespace

TEST(TranscriptLinks, ChunkIndexSearchesThenScansForward) {
    const auto sorted = startingAt({0, 2, 6, 9});
    const auto shuffled = startingAt({0, 2, 6, 4, 9});
    struct Case { const std::vector<Chunk>* list; double t; std::optional<std::size_t> expected; } cases[] = {
        {&sorted, -0.5, std::nullopt}, {&sorted, 0, 0u},    {&sorted, 1.9, 0u},  {&sorted, 2, 1u},
        {&sorted, 8.9, 2u},            {&sorted, 1e9, 3u},  {&sorted, kNaN, std::nullopt},
        // The search stops at low = 2; the scan over 2..4 finds the late sentence at index 3.
        {&shuffled, 5, 3u},            {&shuffled, 3, 1u},  {&shuffled, 6, 3u},
    };
    for (const Case& c : cases) EXPECT_EQ(chunkIndex(c.t, *c.list), c.expected) << c.t;
    EXPECT_FALSE(chunkIndex(5, {}));

    // A start that is not a number counts as later than any t.
    EXPECT_EQ(chunkIndex(5, startingAt({0, kNaN, 3})), 2u);
    EXPECT_EQ(chunkIndex(5, startingAt({kNaN, kNaN})), std::nullopt);
}

TEST(TranscriptLinks, ChunkIndexScanReachesThirtyTwoPlaces) {
    // The search answers index 0 (index 1 already starts after t); a late sentence at 0.5 is found
    // up to 32 places past index 1 and not beyond.
    for (std::size_t late : {1u, 2u, 17u, 32u, 33u, 40u}) {
        std::vector<double> starts(41, 100.0);
        starts[0] = 0;
        starts[late] = 0.5;
        std::vector<Chunk> list;
        for (double s : starts) list.push_back(Chunk{QUuid::createUuid(), s, s + 1, {}, {}, std::nullopt});
        const auto found = chunkIndex(1, list);
        EXPECT_EQ(found, late <= 32 ? late : 0u) << late;
    }
}

TEST(TranscriptLinks, PointsCitingAndCovering) {
    const std::vector<NoteCard> cards = {
        card(100, 0, 30, {point(1, {cites(7), cites(8), cites(7)}),
                          point(2, {cardRange(10, 20), cardRange(15, 25)}),
                          point(3, {cites(8, 10, 20)})}),
        card(200, 30, 60, {point(4, {}), point(5, {cites(7), cardRange(20, 40)})}),
    };
    EXPECT_EQ(pointIDs(id(7), cards), (std::vector<QUuid>{id(1), id(5)}));
    EXPECT_EQ(pointIDs(id(8), cards), (std::vector<QUuid>{id(1), id(3)}));
    EXPECT_TRUE(pointIDs(id(9), cards).empty());
    EXPECT_TRUE(pointIDs(QUuid(), cards).empty()); // card-range spans carry no id and never match

    struct Case { double t; std::vector<QUuid> expected; } cases[] = {
        {10, {id(2)}},                 // a span's start counts; the sentence span 10-20 of point 3 does not
        {20, {id(2), id(5)}},          // so does its end; point 2 is listed once
        {25, {id(2), id(5)}},
        {25.001, {id(5)}},
        {9.999, {}},
        {kNaN, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(approxPointIDs(c.t, cards), c.expected) << c.t;
}

TEST(TranscriptLinks, ChunkIDsOfPoint) {
    EXPECT_EQ(chunkIDs(point(1, {cites(8), cardRange(0, 5), cites(7), cites(8)})), (std::vector<QUuid>{id(8), id(7)}));
    EXPECT_TRUE(chunkIDs(point(1, {cardRange(0, 5), cardRange(5, 9)})).empty());
    // Precision is not consulted: a card-range span that does carry an id still cites it.
    EXPECT_EQ(chunkIDs(point(1, {{0, 5, id(3), Precision::cardRange}})), (std::vector<QUuid>{id(3)}));
}

TEST(TranscriptLinks, ChunksOfCardCompareStartsWithTolerance) {
    const auto sentences = startingAt({9.98, 9.99, 10, 15, 20, 20.01, 20.02});
    std::vector<double> starts;
    for (const Chunk& c : chunks(card(1, 10, 20, {}), sentences)) starts.push_back(c.startSec);
    EXPECT_EQ(starts, (std::vector<double>{9.99, 10, 15, 20, 20.01}));

    // Only starts count, in list order, and a range that is not a number holds nothing.
    const auto unordered = startingAt({15, 3, 12});
    const auto inCard = chunks(card(1, 10, 20, {}), unordered);
    ASSERT_EQ(inCard.size(), 2u);
    EXPECT_EQ(inCard[0].id, unordered[0].id);
    EXPECT_EQ(inCard[1].id, unordered[2].id);
    EXPECT_TRUE(chunks(card(1, kNaN, 20, {}), unordered).empty());
}
