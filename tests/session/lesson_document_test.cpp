// The lesson document on its own, over a host that records what it is told: opening a stored lesson,
// who may write it, the transcript's writes and what the document reports when one fails.
#include "session_fixture.h"

#include "records/codec.h"
#include "session/lesson_document.h"

using namespace pelmor;
using namespace pelmor::sessiontest;

namespace {

class RecordingHost : public LessonDocument::Host {
public:
    QStringList statuses;
    QStringList unsaved;
    void showStatus(const StatusMessage& message) override { statuses << message.text(); }
    void reportUnsaved(const QString& message) override { unsaved << message; }
};

class LessonDocumentTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    RecordingHost host;
    LessonDocument document{host};

    QString folder(const QString& name = QStringLiteral("lesson")) const { return dir.path() + QLatin1Char('/') + name; }
    static Chunk sentence(double start, const QString& en) { return {newUuid(), start, start + 3, en, {}, std::nullopt}; }
};

TEST_F(LessonDocumentTest, AStoredLessonOpensWholeAndEachOpeningIsANewGeneration) {
    const QDateTime at = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);
    const Chunk a = sentence(0, QStringLiteral("Any questions?"));
    {
        LessonStore store(folder());
        store.append(a);
        store.appendLog(SessionEvent{SessionEvent::Kind::start, 0, at}, QStringLiteral("sessions.jsonl"));
        store.appendLog(RecordingSegment{QStringLiteral("rec-0001.caf"), 0, 3, false}, QStringLiteral("recording.jsonl"));
        store.appendLog(ChunkTag{a.id, ChunkTag::Kind::question, true, ChunkTag::By::user, at}, QStringLiteral("tags.jsonl"));
    }
    EXPECT_EQ(document.store(), nullptr);
    const quint64 before = document.storeGeneration();
    int storeChanges = 0;
    QObject::connect(&document, &LessonDocument::storeChanged, [&] { ++storeChanges; });

    document.open(folder());
    ASSERT_NE(document.store(), nullptr);
    EXPECT_EQ(document.storeGeneration(), before + 1);
    EXPECT_EQ(document.folderName(), QStringLiteral("lesson"));
    EXPECT_EQ(document.title(), QStringLiteral("lesson")) << "no snapshot: the folder names the lesson";
    EXPECT_FALSE(document.readOnly());
    ASSERT_EQ(document.chunks().size(), 1u);
    EXPECT_EQ(document.chunks()[0].id, a.id);
    EXPECT_EQ(document.sessionEvents().size(), 1u);
    EXPECT_EQ(document.recording().size(), 1u);
    EXPECT_TRUE(document.questionIDs().contains(a.id));

    // The same folder again: its lock is given back first (a replacement of its own), so the reopened
    // lesson is writable.
    document.open(folder());
    EXPECT_EQ(document.storeGeneration(), before + 3);
    EXPECT_FALSE(document.readOnly());
    document.close();
    EXPECT_EQ(document.store(), nullptr);
    EXPECT_EQ(document.chunks().size(), 1u) << "what was loaded stays shown";
    EXPECT_EQ(storeChanges, 4);
}

TEST_F(LessonDocumentTest, ReadOnlyFollowsTheLockAndTheOwnersWord) {
    {
        auto holder = std::make_unique<LessonStore>(folder());
        document.open(folder());
        EXPECT_TRUE(document.readOnly());
        EXPECT_FALSE(document.readOnlyReason().isEmpty());
        document.setReadOnly(false, {});
        EXPECT_TRUE(document.readOnly()) << "another holder keeps the lock";
        EXPECT_THROW(document.setQuestion(newUuid(), true, ChunkTag::By::user), EditFailure);
        // A fresh folder must be this process's alone: refused, and nothing changes.
        const quint64 generation = document.storeGeneration();
        const LessonStore taken(folder(QStringLiteral("taken")));
        EXPECT_THROW(document.open(folder(QStringLiteral("taken")), true), Error);
        EXPECT_EQ(document.store()->folder(), folder());
        EXPECT_EQ(document.storeGeneration(), generation);
    }
    document.open(folder());
    ASSERT_FALSE(document.readOnly());
    document.setReadOnly(true, QStringLiteral("存档迁移失败"));
    try {
        document.recordSession({SessionEvent::Kind::start, 0, QDateTime::currentDateTimeUtc()});
        ADD_FAILURE() << "a read-only lesson takes no session event";
    } catch (const EditFailure& e) {
        EXPECT_EQ(e.failure(), EditFailure::Case::readOnly);
        EXPECT_EQ(e.reason(), QStringLiteral("存档迁移失败"));
    }
    EXPECT_THROW(document.recordSegment({QStringLiteral("rec-0001.caf"), 0, 1, false}), std::exception)
        << "the store refuses it";
    document.setReadOnly(false, {});
    document.recordSession({SessionEvent::Kind::start, 0, QDateTime::currentDateTimeUtc()});
    EXPECT_EQ(logLines(folder() + QStringLiteral("/sessions.jsonl")).size(), 1);
}

TEST_F(LessonDocumentTest, TheTranscriptIsWrittenAsItGrowsAndAFailedLineIsCountedAndReported) {
    document.open(folder());
    const Chunk a = sentence(0, QStringLiteral("Heat flows."));
    EXPECT_EQ(document.appendChunk(a), 0);
    EXPECT_TRUE(document.setTranslation(0, a.id, QStringLiteral("热量流动。")));
    EXPECT_FALSE(document.setTranslation(0, newUuid(), QStringLiteral("别的句子"))) << "not the sentence at 0";
    EXPECT_FALSE(document.setTranslation(5, a.id, QStringLiteral("越界")));
    const auto lines = logLines(folder() + QStringLiteral("/transcript.jsonl"));
    ASSERT_EQ(lines.size(), 2) << "the sentence, then its translated line";
    EXPECT_EQ(decodeLine<Chunk>(lines[1])->zh, QStringLiteral("热量流动。"));
    EXPECT_TRUE(fileBytes(folder() + QStringLiteral("/transcript.md")).contains("热量流动。"));
    EXPECT_EQ(document.chunks()[0].zh, QStringLiteral("热量流动。"));

    // A transcript that cannot be written: shown all the same, counted, and reported once per line.
    document.open(folder(QStringLiteral("blocked")));
    ASSERT_TRUE(QDir().mkpath(folder(QStringLiteral("blocked")) + QStringLiteral("/transcript.jsonl/x")));
    int counted = 0;
    QObject::connect(&document, &LessonDocument::unsavedChunkCountChanged, [&] { ++counted; });
    document.appendChunk(sentence(4, QStringLiteral("Entropy grows.")));
    EXPECT_EQ(document.chunks().size(), 1u);
    EXPECT_EQ(document.unsavedChunkCount(), 1);
    EXPECT_EQ(counted, 1);
    ASSERT_EQ(host.unsaved.size(), 1);
    EXPECT_TRUE(host.unsaved[0].endsWith(QStringLiteral("已有 1 句没保存"))) << host.unsaved[0].toStdString();
    ASSERT_FALSE(host.statuses.isEmpty());
    EXPECT_TRUE(host.statuses.back().startsWith(QStringLiteral("逐字稿未能写入："))) << host.statuses.back().toStdString();

    // Another opening starts the count again.
    document.open(folder(QStringLiteral("other")));
    EXPECT_EQ(document.unsavedChunkCount(), 0);
    EXPECT_EQ(counted, 2);
}

} // namespace
