// The workspace's choices: pane sizes, the linked sentence, the link curves' inputs and source requests.
#include "transcript/workspace_rules.h"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

// Ends three seconds after it starts, so sentences ten seconds apart leave gaps. The random id
// lets a test tell sentences apart by id alone.
Chunk chunk(double start) {
    Chunk c;
    c.id = QUuid::createUuid();
    c.startSec = start;
    c.endSec = start + 3;
    c.en = QStringLiteral("sentence");
    return c;
}

TEST(WorkspaceRules, HistoryPanelHeight) {
    // The height is the given one less 24, held between 280 and 440: 400 gives 376. The inputs 304
    // and 464 land exactly on the two limits.
    const std::pair<double, int> cases[] = {{200, 280}, {400, 376}, {600, 440}, {0, 280}, {464, 440}, {304, 280}};
    for (const auto& [h, expected] : cases) EXPECT_EQ(WorkspaceRules::historyPanelHeight(h), expected) << h;
}

TEST(WorkspaceRules, PlaybackWinsOverTheSelection) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    // Both arguments have the same type, so a swapped call would still compile; two distinct ids
    // expose it.
    EXPECT_EQ(WorkspaceRules::linkedChunkID(a, b), a);
    EXPECT_EQ(WorkspaceRules::linkedChunkID(std::nullopt, b), b);
    EXPECT_EQ(WorkspaceRules::linkedChunkID(std::nullopt, std::nullopt), std::nullopt);
}

TEST(WorkspaceRules, NoRecordingNote) {
    // The one case that shows the note; each call below flips a single flag of it.
    EXPECT_TRUE(WorkspaceRules::showsNoRecordingNote(true, false, false));
    EXPECT_FALSE(WorkspaceRules::showsNoRecordingNote(true, false, true)); // the recorder runs
    EXPECT_FALSE(WorkspaceRules::showsNoRecordingNote(true, true, false)); // a segment exists
    EXPECT_FALSE(WorkspaceRules::showsNoRecordingNote(false, false, false));
}

TEST(WorkspaceRules, CurvesNeedEveryPieceAndUseThePlaybackSecond) {
    const std::vector<Chunk> chunks = {chunk(0), chunk(10)};
    NoteCard card;
    card.id = QUuid::createUuid();
    NotePoint p;
    p.id = QUuid::createUuid();
    AudioSpan range;
    // This span names no sentence, only seconds 40 to 50, so it can tie the point to a moment only
    // approximately.
    range.precision = AudioSpan::Precision::cardRange;
    range.startSec = 40;
    range.endSec = 50;
    p.spans = {range};
    card.points = {p};
    const std::vector<NoteCard> cards{card};
    const QUuid linked = chunks[1].id;

    // Each refusal takes one piece away from the working call below; the last passes an id that no
    // sentence in the list has.
    EXPECT_FALSE(WorkspaceRules::curvePlan(false, true, true, linked, chunks, std::nullopt, cards));
    EXPECT_FALSE(WorkspaceRules::curvePlan(true, false, true, linked, chunks, std::nullopt, cards));
    EXPECT_FALSE(WorkspaceRules::curvePlan(true, true, false, linked, chunks, std::nullopt, cards));
    EXPECT_FALSE(WorkspaceRules::curvePlan(true, true, true, std::nullopt, chunks, std::nullopt, cards));
    EXPECT_FALSE(WorkspaceRules::curvePlan(true, true, true, QUuid::createUuid(), chunks, std::nullopt, cards));

    const auto still = WorkspaceRules::curvePlan(true, true, true, linked, chunks, std::nullopt, cards);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->chunk.id, linked);
    // Without a playback second the linked sentence's own start, 10, is used. It lies outside 40
    // to 50, so the point is not matched.
    EXPECT_EQ(still->at, 10);
    EXPECT_TRUE(still->points.approximate.isEmpty());
    const auto playing = WorkspaceRules::curvePlan(true, true, true, linked, chunks, 45.0, cards);
    ASSERT_TRUE(playing);
    // The playback second replaces the start even though the linked sentence covers only 10 to 13;
    // 45 falls inside the span.
    EXPECT_EQ(playing->at, 45);
    EXPECT_EQ(playing->points.approximate, QSet<QUuid>{p.id});
}

TEST(WorkspaceRules, SourceRequestSelectsTheFirstSentenceInTranscriptOrder) {
    std::vector<Chunk> chunks;
    for (int i = 0; i < 8; ++i) chunks.push_back(chunk(i * 10));
    // The ids are given with the later sentence first, so a result taken in argument order would
    // fail.
    EXPECT_EQ(WorkspaceRules::firstSource({chunks[7].id, chunks[3].id}, chunks)->id, chunks[3].id);
    EXPECT_EQ(WorkspaceRules::firstSource({QUuid::createUuid()}, chunks), std::nullopt);

    LessonCanvas canvas;
    NoteCard card;
    card.id = QUuid::createUuid();
    card.startSec = 19.995;
    card.endSec = 40;
    NotePoint p;
    p.id = QUuid::createUuid();
    AudioSpan s;
    s.chunkID = chunks[7].id;
    p.spans = {s};
    card.points = {p};
    canvas.cards = {card};
    // The cited sentence starts at 70, far outside the card's range: a point's own spans decide,
    // not the card's times.
    EXPECT_EQ(WorkspaceRules::sourceChunkIDs(card.id, p.id, canvas, chunks), QSet<QUuid>{chunks[7].id});
    // Without a point the card's range decides: the sentences at 20, 30 and 40 count, the last one
    // starting exactly at the range's end, while the one at 10 ends at 13, before it.
    EXPECT_EQ(WorkspaceRules::sourceChunkIDs(card.id, std::nullopt, canvas, chunks),
              (QSet<QUuid>{chunks[2].id, chunks[3].id, chunks[4].id}));
    // An unknown point yields nothing rather than falling back to the card's range.
    EXPECT_TRUE(WorkspaceRules::sourceChunkIDs(card.id, QUuid::createUuid(), canvas, chunks).isEmpty());
    EXPECT_TRUE(WorkspaceRules::sourceChunkIDs(QUuid::createUuid(), std::nullopt, canvas, chunks).isEmpty());
    EXPECT_EQ(WorkspaceRules::noSourceText(), u"这条要点没有精确关联的原句，可查看本段原文"_qs);
}

TEST(WorkspaceRules, Folders) {
    EXPECT_TRUE(WorkspaceRules::sameFolder({}, {}));
    EXPECT_FALSE(WorkspaceRules::sameFolder(u"/a/b"_qs, {}));
    // A trailing slash does not make another folder.
    EXPECT_TRUE(WorkspaceRules::sameFolder(u"/a/b/"_qs, u"/a/b"_qs));
    EXPECT_FALSE(WorkspaceRules::sameFolder(u"/a/b"_qs, u"/a/c"_qs));
}

} // namespace
} // namespace pelmor
