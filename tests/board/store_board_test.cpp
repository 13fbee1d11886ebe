// The lesson store judges and loads "board.jsonl" through a BoardOp decoder handed in by the caller.
#include "board/board_records.h"
#include "records/codec.h"
#include "records/ids.h"
#include "records/lesson_store.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

// The store wants a yes or no for each line, so the decoded operation is dropped and only its
// presence is reported.
bool boardOpDecodes(QByteArrayView line) { return decodeLine<BoardOp>(line).has_value(); }

// The ids are new on each call while the time is fixed, so two notes with the same text are still
// separate operations.
BoardOp addNote(const QString& text) {
    const QDateTime at = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);
    BoardNote note;
    note.id = newUuid();
    note.text = text;
    note.createdAt = at;
    return BoardOp{newUuid(), at, BoardOp::Kind::add, std::nullopt, BoardItem::note(note), std::nullopt, std::nullopt};
}

// Truncating replaces the whole log, and the bytes reach the disk when f is destroyed on return.
// The function returns void because ASSERT_TRUE needs that.
void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

TEST(StoreBoardLog, ReadabilityAndLoadThroughTheBoardDecoder) {
    QTemporaryDir tmp;
    const QString folder = tmp.filePath("lesson");
    {
        // The inner scope ends this store before the file is overwritten behind its back.
        LessonStore store(folder, boardOpDecodes);
        store.appendLog(addNote("a/b"), "board.jsonl");
        store.appendLog(addNote("二"), "board.jsonl");
        const auto ops = store.loadLog<BoardOp>("board.jsonl");
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(std::get<BoardNote>(ops[0].after->value).text, "a/b");
    }
    const QByteArray good = encodeLogLine(addNote("x"));
    // One line that decodes is enough for the log to count as readable, even between two broken
    // ones.
    put(folder + "/board.jsonl", "x\n" + good + "\ny\n");
    EXPECT_TRUE(LessonStore::readProblems(folder, boardOpDecodes).isEmpty());
    // The second line is valid JSON but not a complete operation, so both lines count as
    // undecodable.
    put(folder + "/board.jsonl", "x\n{\"kind\":\"add\"}\n");
    EXPECT_EQ(LessonStore::readProblems(folder, boardOpDecodes), QStringList{"board.jsonl（2 行都解不开）"});
    ::testing::internal::CaptureStderr();
    LessonStore store(folder, boardOpDecodes);
    ::testing::internal::GetCapturedStderr();
    // An unreadable log does not stop the store from opening; it opens read-only and refuses to
    // append, which keeps the damaged file as it is.
    EXPECT_TRUE(store.readOnly());
    EXPECT_THROW(store.appendLog(addNote("z"), "board.jsonl"), LessonStore::Failure);
}
