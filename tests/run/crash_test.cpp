// The whole program killed without warning in the middle of a recorded file lesson, then the lesson
// opened again: nothing written before the kill is lost, the open recording segment is repaired, the
// sentences no card held come back on a recovery card, and every file reads.
#include "run_support.h"

#include "records/chunk.h"
#include "records/codec.h"
#include "records/lesson_store.h"
#include "records/note_card.h"
#include "records/timeline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

using namespace runtest;

namespace {

QString closedEndpoint() { return QStringLiteral("http://127.0.0.1:1"); }

QByteArray bytesOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(Crash, AKilledRecordedFileLessonOpensWholeAgain) {
    QString why;
    // The long lecture: on a busy machine the first sentences may take a while, and the kill must still come
    // before the file ends.
    const QString wav = lecture(&why, Lecture::withLongPause);
    if (wav.isEmpty()) GTEST_SKIP() << why.toStdString();
    Pelmor run;
    const QString out = run.home() + QStringLiteral("/out");
    run.start({QStringLiteral("--file"), wav, QStringLiteral("--out"), out, QStringLiteral("--speed"), QStringLiteral("1"),
               QStringLiteral("-saveAudio"), QStringLiteral("true"), QStringLiteral("-recordFileAudio"), QStringLiteral("true"),
               QStringLiteral("-recordSegmentSec"), QStringLiteral("10"), QStringLiteral("-translationEndpoint"), closedEndpoint()});
    // Killed once a few sentences are written and the recorder is past its first segment: the second file's
    // "opened" line is indexed. The first file's "closed" line comes before it, on its own synced write, so
    // two lines alone may be that closed line with the next one still on its way.
    ASSERT_TRUE(run.waitUntil([&] {
        const auto index = pelmor::decodeLines<pelmor::RecordingSegment>(bytesOf(out + QStringLiteral("/recording.jsonl")));
        return lines(out + QStringLiteral("/transcript.jsonl")).size() >= 3 && index.size() >= 3 &&
               index.back().durationSec == 0;
    }, kPacedRunMs)) << run.err().toStdString();
    run.kill();
    ASSERT_TRUE(run.waitForExit(10000));
    ASSERT_EQ(run.exitStatus(), QProcess::CrashExit);

    std::vector<pelmor::Chunk> before;
    pelmor::forEachLine(bytesOf(out + QStringLiteral("/transcript.jsonl")), [&](QByteArrayView line) {
        if (auto c = pelmor::decodeLine<pelmor::Chunk>(line)) before.push_back(*c);
    });
    ASSERT_FALSE(before.empty());
    const auto segmentsBefore = pelmor::decodeLines<pelmor::RecordingSegment>(bytesOf(out + QStringLiteral("/recording.jsonl")));
    ASSERT_FALSE(segmentsBefore.empty());
    EXPECT_EQ(segmentsBefore.back().durationSec, 0) << "the segment open at the kill is indexed without a length";

    // Opened again by the program: it repairs and recovers, then quits on request.
    Pelmor again;
    again.start({QStringLiteral("--open"), out, QStringLiteral("-translationEndpoint"), closedEndpoint()});
    ASSERT_TRUE(again.waitUntil([&] {
        const QByteArray err = again.err();
        return err.contains("[card ") && err.contains("[recording] 恢复");
    }, 60000)) << again.err().toStdString();
    again.terminate();
    ASSERT_TRUE(again.waitForExit(10000)) << again.err().toStdString();
    EXPECT_EQ(again.exitCode(), 0);
    const QStringList err = again.errLines();
    const qsizetype card = find(err, QStringLiteral("[card "));
    ASSERT_GE(card, 0);
    EXPECT_TRUE(err[card].contains(QStringLiteral("] 恢复："))) << err[card].toStdString();

    // Every lesson file reads, and no log holds a line that does not decode.
    EXPECT_TRUE(pelmor::LessonStore::readProblems(out).isEmpty()) << pelmor::LessonStore::readProblems(out).join(u'\n').toStdString();

    // Every sentence written before the kill is there, and the recovery card cites each of them.
    pelmor::LessonStore store(out);
    const std::vector<pelmor::Chunk> after = store.loadChunks();
    QSet<QUuid> ids;
    for (const pelmor::Chunk& c : after) ids.insert(c.id);
    for (const pelmor::Chunk& c : before) EXPECT_TRUE(ids.contains(c.id)) << c.en.toStdString();
    const auto canvas = store.loadCanvas();
    ASSERT_TRUE(canvas);
    QSet<QUuid> cited;
    for (const pelmor::NoteCard& c : canvas->cards)
        for (const pelmor::NotePoint& p : c.points)
            for (const pelmor::AudioSpan& s : p.spans)
                if (s.chunkID) cited.insert(*s.chunkID);
    for (const pelmor::Chunk& c : before) EXPECT_TRUE(cited.contains(c.id)) << c.en.toStdString();

    // The segment open at the kill has its length now, from its file; every indexed file exists, and every
    // file the recorder made is indexed (also one it opened just before the kill).
    const auto segments = store.loadRecording();
    QSet<QString> files;
    for (const pelmor::RecordingSegment& s : segmentsBefore) files.insert(s.fileName);
    QSet<QString> indexed;
    for (const pelmor::RecordingSegment& s : segments) {
        indexed.insert(s.fileName);
        EXPECT_GT(s.durationSec, 0) << s.fileName.toStdString();
        EXPECT_TRUE(QFileInfo::exists(out + u'/' + s.fileName)) << s.fileName.toStdString();
    }
    EXPECT_TRUE(indexed.contains(files));
    for (const QString& f : QDir(out).entryList({QStringLiteral("rec-*.caf")}, QDir::Files))
        EXPECT_TRUE(indexed.contains(f)) << f.toStdString();
}
