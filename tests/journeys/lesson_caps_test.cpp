// Lessons at the edges of what the program keeps. A lesson at every bound of what one lesson holds
// opens writable, saves, and opens writable again: nothing the program writes for it is past what it
// reads back. A transcript past the bound of sentences, and a lesson folder that is a symbolic link out
// of the library, open read-only saying why, and nothing is written to them.
#include "journey_fixture.h"
#include "lesson_open.h"
#include "cap_lessons.h"
#include "main_thread_tasks.h"
#include "../session/open_fixture.h"

#include "canvas_screen/canvas_view.h"
#include "records/lesson_store.h"
#include "records/record_bounds.h"
#include "session/lesson_document.h"
#include "session/lesson_model.h"
#include "transcript/transcript_rows_view.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>

using namespace pelmor;
using namespace journey;

namespace {

// The longest the main thread may work at once while a lesson at the bounds opens or is left: what keeps
// the window from answering a click. The faults this is for take 0.2-1 s of CPU in one task: a lesson
// built, copied or laid out whole. A loaded machine stretches a task's CPU time two or three times
// beside busy loops, more under the sanitizer; its waits it stretches without bound (page faults, the X
// server, a busy disk: 430-485 ms of waits around 47-65 ms of CPU beside busy loops), so they are printed,
// not bounded. A wait for the lesson's writes is what the writer-held journeys catch, with the writer held.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kLongestTaskMs = 500;
#else
constexpr double kLongestTaskMs = 250;
#endif

class LessonCaps : public JourneyTest {
protected:
    // Opens the folder as `--open` does at launch, and waits until it is shown (or refused).
    void launchOpening(const QString& folder) {
        launch({QStringLiteral("--open"), folder});
        app->launched();
        ASSERT_TRUE(waitUntil([&] { return !model().opening() && !model().document().folderName().isEmpty(); }, 600000));
    }
};

// A lesson folder that is itself a link to a folder outside the library is not followed, as a linked
// lesson file is not: it opens read-only with the reason in the status, nothing of it is read, and
// what the student does in it writes nothing there, not even the lock.
TEST_F(LessonCaps, ALessonFolderLinkedOutOfTheLibraryOpensReadOnlyAndNothingIsWrittenThere) {
    QTemporaryDir outside;
    const QString target = outside.filePath(QStringLiteral("elsewhere"));
    storeLesson(target, {sentence(1, "Kept where it is."), sentence(6, "Not read through the link.")},
                {card(0, 0, "Outside", "Stays as it is", {})});
    ASSERT_TRUE(QFile::remove(target + QStringLiteral("/.lock"))); // made by the store that wrote it
    QDir().mkpath(root());
    const QString link = lesson(QStringLiteral("2026-05-01 0900 Linked"));
    ASSERT_TRUE(QFile::link(target, link));
    const auto before = opentest::tree(outside.path());

    launchOpening(link);
    const QString reason = QStringLiteral("这节课的文件夹是符号链接，为安全已只读打开，没有读入也没有改动其中的任何文件");
    EXPECT_TRUE(model().readOnly());
    EXPECT_EQ(model().readOnlyReason(), reason);
    EXPECT_TRUE(model().status().contains(QStringLiteral("只读：") + reason)) << model().status().toStdString();
    EXPECT_TRUE(model().chunks().empty()) << "the lesson was read through the link";

    // What a lesson's use writes: a sentence, a mark, a card and the canvas saved.
    model().document().appendChunk(sentence(12, "Said after opening."));
    model().document().addMark(LessonMark::Kind::confused, 12, 0);
    LessonCanvas canvas = model().canvas();
    canvas.cards.push_back(card(400, 0, "New", "Made here", {}));
    model().setCanvas(std::move(canvas));
    model().awaitCanvasWrites();
    app.reset();

    EXPECT_EQ(opentest::tree(outside.path()), before);
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/.lock")));
}

// A transcript whose lines are each a sentence of their own, more of them than a lesson holds, is not
// built: the lesson opens read-only naming the file and the count, and nothing in it is written (where
// the raw card of all its sentences would make a snapshot no opening reads back).
TEST_F(LessonCaps, MoreSentencesThanALessonHoldsOpenReadOnlyAndWriteNothing) {
    const QString folder = lesson(QStringLiteral("2026-05-02 0900 Too many"));
    ASSERT_TRUE(testsupport::writeCapLesson(folder, testsupport::CapLesson::pastSentences));
    const auto before = opentest::tree(folder);

    launchOpening(folder);
    const QString past = QStringLiteral("transcript.jsonl：%1 句，一节课最多 %2 句")
                             .arg(2 * record_bounds::sentences)
                             .arg(record_bounds::sentences);
    EXPECT_TRUE(model().readOnly());
    EXPECT_EQ(model().readOnlyReason(), QStringLiteral("这节课的文件里内容多得异常（") + past +
                                            QStringLiteral("），远超任何一节课会有的数量；已只读打开，没有读入也没有改动任何文件"));
    EXPECT_TRUE(model().canvas().cards.empty());
    app.reset();
    auto after = opentest::tree(folder);
    after.erase(QStringLiteral(".lock")); // the lock file is made by every opening, and never written
    EXPECT_EQ(after, before);
}

// A lesson at the bounds: the sentences (written twice, or once without translations) that opening
// gathers into one raw card, or the most cards with the most points citing them. Opened from another
// lesson with a click in History, the transcript pane showing, it comes writable with what the opening
// saved, the window answering throughout; its canvas is changed and saved, and after another lesson
// (left the same way) it opens writable again with what was saved; every file it wrote is within what
// the program reads.
class LessonAtTheBounds : public LessonCaps, public ::testing::WithParamInterface<testsupport::CapLesson> {};

TEST_P(LessonAtTheBounds, OpensSavesAndOpensWritableAgain) {
    const QString name = QStringLiteral("2026-05-03 0900 At the bounds");
    const QString folder = lesson(name);
    ASSERT_TRUE(testsupport::writeCapLesson(folder, GetParam()));
    const std::size_t cards = GetParam() == testsupport::CapLesson::cards ? std::size_t(record_bounds::cards) : 1;
    storeLesson(lesson(QStringLiteral("2026-05-04 0900 Small")), {sentence(1, "A small lesson.")});

    launchOpening(lesson(QStringLiteral("2026-05-04 0900 Small")));
    ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson(); }));
    ASSERT_NO_FATAL_FAILURE(showTranscript());
    testsupport::MainThreadTasks tasks;
    // Reading a lesson at the bounds takes over a minute under the sanitizer on a loaded machine.
    ASSERT_NO_FATAL_FAILURE(openFromHistory(name, 600000));
    // Shown, and what the opening saves (the raw card of the sentences no card covers) landed.
    ASSERT_TRUE(waitUntil([&] { return !model().opening() && canvasShowsLesson() && !model().canvasSavePending(); },
                          600000));
    std::printf("opening: longest main-thread task %.1f ms CPU, %.1f ms with its waits (after %s) over %d tasks\n",
                tasks.longestMs(), tasks.longestWithWaitsMs(), tasks.longestWithWaitsEvent().toUtf8().constData(),
                tasks.tasks());
    EXPECT_LE(tasks.longestMs(), kLongestTaskMs) << "opening, after " << tasks.longestEvent().toStdString();
    ASSERT_FALSE(model().readOnly()) << model().readOnlyReason().toStdString();
    ASSERT_EQ(model().chunks().size(), std::size_t(record_bounds::sentences));
    ASSERT_EQ(model().canvas().cards.size(), cards);
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/canvas.json"))) << "the opening saved no snapshot";
    // The transcript pane lists every sentence, in order, with its texts.
    const auto panes = window->findChildren<TranscriptRowsView*>(QStringLiteral("linked-transcript-rows"));
    const auto pane = std::find_if(panes.begin(), panes.end(), [](TranscriptRowsView* v) { return v->isVisible(); });
    ASSERT_NE(pane, panes.end());
    const std::vector<QUuid> rows = (*pane)->rowIDs();
    ASSERT_EQ(rows.size(), model().chunks().size());
    for (int i = 0, row = 0; i < (*pane)->itemCount(); ++i) {
        const TranscriptRowsView::Item& item = (*pane)->item(i);
        if (item.kind != TranscriptRowsView::Item::Kind::row) continue;
        const Chunk& c = model().chunks()[std::size_t(row++)];
        ASSERT_EQ(item.chunk.id, c.id) << i;
        ASSERT_EQ(item.chunk.en, c.en) << i;
        ASSERT_EQ(item.chunk.zh, c.zh) << i;
    }
    // The raw card of the sentences no card covers: a point per sentence, citing it at its times.
    if (cards == 1) {
        const NoteCard& raw = model().canvas().cards.front();
        EXPECT_TRUE(raw.isRaw);
        EXPECT_EQ(raw.titleEn, QStringLiteral("Segment 1"));
        ASSERT_EQ(raw.points.size(), model().chunks().size());
        for (std::size_t i = 0; i < raw.points.size(); ++i) {
            const Chunk& c = model().chunks()[i];
            ASSERT_EQ(raw.points[i].spans.size(), 1u) << i;
            ASSERT_EQ(raw.points[i].spans[0].chunkID, c.id) << i;
            ASSERT_EQ(raw.points[i].spans[0].startSec, c.startSec) << i;
            ASSERT_EQ(raw.points[i].en, c.en) << i;
        }
    }

    // Changed and saved: the first card moves.
    LessonCanvas canvas = model().canvas();
    canvas.cards.front().x = 1234;
    canvas.cards.front().y = -567;
    const QUuid moved = canvas.cards.front().id;
    model().setCanvas(std::move(canvas));
    model().awaitCanvasWrites();
    const QFileInfo snapshot(folder + QStringLiteral("/canvas.json"));
    ASSERT_TRUE(snapshot.exists()) << "the canvas was not saved";
    EXPECT_LE(snapshot.size(), LessonStore::canvasFileLimit);
    for (const QString& file : QDir(folder).entryList(QDir::Files))
        EXPECT_LE(QFileInfo(folder + QLatin1Char('/') + file).size(), LessonStore::limitOf(file)) << file.toStdString();

    // Another lesson, then this one again, as a later start of the program would open it. Leaving lets
    // go of this lesson's canvas over later turns, until its tab is gone.
    testsupport::MainThreadTasks leaving;
    ASSERT_NO_FATAL_FAILURE(openFromHistory(QStringLiteral("2026-05-04 0900 Small")));
    ASSERT_EQ(model().chunks().size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson() && window->findChildren<CanvasView*>().size() == 1; }, 600000));
    std::printf("leaving: longest main-thread task %.1f ms CPU, %.1f ms with its waits (after %s) over %d tasks\n",
                leaving.longestMs(), leaving.longestWithWaitsMs(), leaving.longestWithWaitsEvent().toUtf8().constData(),
                leaving.tasks());
    EXPECT_LE(leaving.longestMs(), kLongestTaskMs) << "leaving, after " << leaving.longestEvent().toStdString();
    ASSERT_TRUE(testsupport::openLessonAndWait(model(), folder));
    EXPECT_FALSE(model().readOnly()) << model().readOnlyReason().toStdString();
    EXPECT_EQ(model().chunks().size(), std::size_t(record_bounds::sentences));
    ASSERT_EQ(model().canvas().cards.size(), cards);
    EXPECT_EQ(model().canvas().cards.front().id, moved);
    EXPECT_EQ(model().canvas().cards.front().x, std::optional<double>(1234));
    EXPECT_TRUE(waitUntil([&] { return canvasShowsLesson(); }, 600000));
}

INSTANTIATE_TEST_SUITE_P(Caps, LessonAtTheBounds,
                         ::testing::Values(testsupport::CapLesson::sentences, testsupport::CapLesson::untranslated,
                                           testsupport::CapLesson::cards),
                         [](const ::testing::TestParamInfo<testsupport::CapLesson>& info) {
                             switch (info.param) {
                             case testsupport::CapLesson::sentences: return "Sentences";
                             case testsupport::CapLesson::untranslated: return "Untranslated";
                             case testsupport::CapLesson::cards: return "Cards";
                             case testsupport::CapLesson::pastSentences: return "PastSentences";
                             }
                             return "";
                         });

} // namespace
