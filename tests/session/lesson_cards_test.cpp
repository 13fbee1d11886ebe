// The lesson's cards on their own, over a lesson folder written through the real store: the canvas
// autosave, card edits with their refusals, undo, and the replay of logged edits a snapshot lacks.
#include "session_fixture.h"

#include "records/migration.h"
#include "session/lesson_cards.h"

using namespace pelmor;
using namespace pelmor::sessiontest;
using testsupport::StderrCapture;
using testsupport::waitUntil;

namespace {

class CardsLesson : public LessonCards::Lesson {
public:
    std::shared_ptr<LessonStore> store_;
    bool readOnly_ = false;
    QString reason_;
    std::vector<Chunk> chunks_;
    QStringList unsaved;
    int canvasUnsaved = 0; // of those, standing until a save lands
    int canvasSavedAgain = 0;

    LessonStore* store() const override { return store_.get(); }
    std::shared_ptr<LessonStore> sharedStore() const override { return store_; }
    bool readOnly() const override { return readOnly_; }
    const QString& readOnlyReason() const override { return reason_; }
    const std::vector<Chunk>& chunks() const override { return chunks_; }
    void reportUnsaved(const QString& message) override { unsaved << message; }
    void reportCanvasUnsaved(const QString& message) override {
        unsaved << message;
        ++canvasUnsaved;
    }
    void canvasSaved() override { ++canvasSavedAgain; }
    void showStatus(const StatusMessage& message) override { statuses << message.text(); }
    QStringList statuses;
};

class LessonCardsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    CardsLesson lesson;
    LessonCards cards{lesson};

    void SetUp() override { lesson.store_ = std::make_unique<LessonStore>(folder()); }
    QString folder() const { return dir.path() + QStringLiteral("/lesson"); }
    QString file(const QString& name) const { return folder() + QLatin1Char('/') + name; }
    void show(std::vector<NoteCard> list) {
        LessonCanvas c = cards.canvas();
        c.cards = std::move(list);
        cards.setCanvas(std::move(c));
    }
    static CardEdit retitle(const NoteCard& before, const QString& title) {
        NoteCard after = before;
        after.titleZh = title;
        after.userEdited = true;
        return {newUuid(), QDateTime::currentDateTimeUtc(), before.id, CardEdit::Kind::editTitle, before, after};
    }
};

TEST_F(LessonCardsTest, TheAutosaveWritesOnlyTheLastValueAfterQuietAndReportsAFailedWrite) {
    EXPECT_FALSE(cards.canvasSavePending());
    show({makeCard(QStringLiteral("one"))});
    show({makeCard(QStringLiteral("one")), makeCard(QStringLiteral("two"))});
    EXPECT_TRUE(cards.canvasSavePending());
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("canvas.json"))));
    ASSERT_TRUE(waitUntil([&] { return !cards.canvasSavePending(); }));
    EXPECT_EQ(jsonFile(file(QStringLiteral("canvas.json"))).value(QStringLiteral("cards")).toArray().size(), 2);

    ASSERT_TRUE(QFile::remove(file(QStringLiteral("canvas.json"))));
    ASSERT_TRUE(QDir().mkpath(file(QStringLiteral("canvas.json/x"))));
    show({});
    cards.awaitWrites();
    ASSERT_EQ(lesson.unsaved.size(), 1);
    EXPECT_TRUE(lesson.unsaved[0].startsWith(QStringLiteral("画布写不进去（"))) << lesson.unsaved[0].toStdString();

    // Written on the cards' writer thread: the failure comes back without anyone waiting for it, and
    // the save counts as pending until it has.
    show({makeCard(QStringLiteral("three"))});
    ASSERT_TRUE(waitUntil([&] { return !cards.canvasSavePending(); }));
    ASSERT_EQ(lesson.unsaved.size(), 2);
    EXPECT_TRUE(lesson.unsaved[1].startsWith(QStringLiteral("画布写不进去（"))) << lesson.unsaved[1].toStdString();
}

// A snapshot that failed (a disk that filled) stands on the bar until one lands: tried again later by
// itself, longer each time it fails, it saves what waits once the disk takes it, without another change;
// a later change that lands ends it too. A failed edit's save is tried again with the edit as its
// journal cursor.
TEST_F(LessonCardsTest, ACanvasWhoseSaveFailedIsSavedOnceADiskTakesItAndTheProblemGoes) {
    cards.setRetryTiming({40, 160});
    const QString snapshot = file(QStringLiteral("canvas.json"));
    const auto blockSnapshot = [&] {
        QFile::remove(snapshot);
        ASSERT_TRUE(QDir().mkpath(snapshot + QStringLiteral("/x")));
    };
    const auto freeSnapshot = [&] { ASSERT_TRUE(QDir(snapshot).removeRecursively()); };
    const auto savedTitles = [&] {
        QStringList titles;
        for (const QJsonValue& c : jsonFile(snapshot).value(QStringLiteral("cards")).toArray())
            titles << c.toObject().value(QStringLiteral("titleZh")).toString();
        return titles;
    };

    struct Case {
        const char* name;
        bool changedAfter; // the student changes the canvas once the disk takes it again
    };
    for (const Case& c : {Case{"left alone", false}, Case{"changed again", true}}) {
        SCOPED_TRACE(c.name);
        lesson.canvasUnsaved = lesson.canvasSavedAgain = 0;
        blockSnapshot();
        StderrCapture err;
        show({makeCard(QStringLiteral("moved"))});
        ASSERT_TRUE(waitUntil([&] { return lesson.canvasUnsaved >= 3; })) << "the save was not tried again";
        EXPECT_EQ(lesson.canvasSavedAgain, 0);
        freeSnapshot();
        if (c.changedAfter) show({makeCard(QStringLiteral("moved")), makeCard(QStringLiteral("added"))});
        ASSERT_TRUE(waitUntil([&] { return lesson.canvasSavedAgain == 1; })) << "what waited was never saved";
        const QStringList expected = c.changedAfter ? QStringList{QStringLiteral("moved"), QStringLiteral("added")}
                                                    : QStringList{QStringLiteral("moved")};
        EXPECT_EQ(savedTitles(), expected);
        const QByteArray said = err.finish();
        EXPECT_EQ(said.count("[store] canvas.json 写入失败"), 1) << "each try told again:\n" << said.toStdString();
        EXPECT_EQ(said.count("[store] canvas.json 已写入"), 1) << said.toStdString();
        waitUntil([] { return false; }, 300);
        EXPECT_EQ(lesson.canvasSavedAgain, 1) << "tried again after it was saved";
    }

    // An edit logged while the snapshot cannot be written: tried again with the edit as its cursor.
    const NoteCard card = cards.canvas().cards.front();
    blockSnapshot();
    StderrCapture err;
    const CardEdit edit = retitle(card, QStringLiteral("retitled"));
    cards.commitEdit(edit);
    ASSERT_TRUE(waitUntil([&] { return lesson.canvasUnsaved > 0 && lesson.unsaved.last().startsWith(QStringLiteral("改动已记入编辑日志")); }));
    const int before = lesson.canvasSavedAgain;
    freeSnapshot();
    ASSERT_TRUE(waitUntil([&] { return lesson.canvasSavedAgain == before + 1; }));
    EXPECT_EQ(jsonFile(snapshot).value(QStringLiteral("journalCursor")).toString(), uuidText(edit.id));
    EXPECT_EQ(savedTitles().value(0), QStringLiteral("retitled"));
    err.finish();
}

// The save tried once more for a quit comes after a save under way that began while the disk was still
// full, and lands once the disk takes it: the one under way does not stand for it.
TEST_F(LessonCardsTest, TheSaveTriedOnceMoreForAQuitIsGivenAfterASaveUnderWay) {
    cards.setRetryTiming({600000, 600000}); // only the quit tries it again in the test's time
    const QString snapshot = file(QStringLiteral("canvas.json"));
    QFile::remove(snapshot);
    ASSERT_TRUE(QDir().mkpath(snapshot + QStringLiteral("/x")));
    StderrCapture err;
    show({makeCard(QStringLiteral("moved"))});
    ASSERT_TRUE(waitUntil([&] { return lesson.canvasUnsaved == 1; }));

    // A change whose save waits for the writer, then runs on the full disk; the quit's try is asked for
    // while it waits, and runs once the disk has room.
    LessonWriter::Hold first = LessonWriter::shared().hold();
    show({makeCard(QStringLiteral("moved")), makeCard(QStringLiteral("added"))});
    cards.flushCanvasSave();
    LessonWriter::Hold second = LessonWriter::shared().hold();
    cards.saveOnceMore();
    QObject context;
    bool landed = false;
    cards.whenWritesLand(&context, [&] { landed = true; });
    first.release();
    ASSERT_TRUE(waitUntil([&] { return lesson.canvasUnsaved == 2; })) << "the save under way did not fail";
    ASSERT_TRUE(QDir(snapshot).removeRecursively());
    second.release();
    ASSERT_TRUE(waitUntil([&] { return landed; }));
    EXPECT_EQ(lesson.canvasSavedAgain, 1) << "the quit's try was not made";
    QStringList titles;
    for (const QJsonValue& c : jsonFile(snapshot).value(QStringLiteral("cards")).toArray())
        titles << c.toObject().value(QStringLiteral("titleZh")).toString();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("moved"), QStringLiteral("added")}));
    err.finish();
}

TEST_F(LessonCardsTest, AnEditIsLoggedShownAndSavedAndUndoneOnlyFromTheCardItWasMadeFrom) {
    const NoteCard card = makeCard(QStringLiteral("A"));
    show({card});
    const CardEdit first = retitle(card, QStringLiteral("A2"));
    cards.commitEdit(first);
    EXPECT_EQ(cards.canvas().cards[0].titleZh, QStringLiteral("A2"));
    EXPECT_EQ(logLines(file(QStringLiteral("edits.jsonl"))).size(), 1);
    cards.awaitWrites();
    EXPECT_EQ(jsonFile(file(QStringLiteral("canvas.json"))).value(QStringLiteral("journalCursor")).toString(),
              uuidText(first.id));
    EXPECT_TRUE(cards.canUndoLast());

    // Computed from the card as it stood before: refused, nothing written.
    try {
        cards.commitEdit(retitle(card, QStringLiteral("stale")));
        ADD_FAILURE() << "a stale edit went through";
    } catch (const EditFailure& e) {
        EXPECT_EQ(e.failure(), EditFailure::Case::stale);
    }
    EXPECT_EQ(logLines(file(QStringLiteral("edits.jsonl"))).size(), 1);

    cards.undoLast();
    EXPECT_EQ(cards.canvas().cards[0].titleZh, QStringLiteral("A"));
    EXPECT_EQ(logLines(file(QStringLiteral("edits.jsonl"))).size(), 2) << "the undo is an edit of its own";

    // A read-only lesson refuses with its reason and writes nothing.
    lesson.readOnly_ = true;
    lesson.reason_ = QStringLiteral("另一个窗口或进程正打开着这节课");
    EXPECT_FALSE(cards.canUndoLast());
    try {
        cards.commitEdit(retitle(cards.canvas().cards[0], QStringLiteral("A3")));
        ADD_FAILURE() << "a read-only lesson took an edit";
    } catch (const EditFailure& e) {
        EXPECT_EQ(e.failure(), EditFailure::Case::readOnly);
        EXPECT_EQ(e.reason(), lesson.reason_);
    }
    EXPECT_EQ(logLines(file(QStringLiteral("edits.jsonl"))).size(), 2);
}

TEST_F(LessonCardsTest, LoggedEditsTheSnapshotLacksAreLaidOnAndSaved) {
    const NoteCard card = makeCard(QStringLiteral("A"));
    const CardEdit logged = retitle(card, QStringLiteral("A2"));
    lesson.store_->appendLog(logged, QStringLiteral("edits.jsonl"));
    LessonCanvas snapshot = LessonCanvas::fresh(QStringLiteral("T"));
    snapshot.cards = {card};
    Migration::writeCanvas(snapshot, folder(), std::nullopt);

    cards.loadLogs(lesson.store_->loadLog<CardEdit>(QStringLiteral("edits.jsonl")), {});
    cards.setCanvas(*lesson.store_->loadCanvas());
    EXPECT_EQ(cards.replayEdits(), 1);
    EXPECT_EQ(cards.canvas().cards[0].titleZh, QStringLiteral("A2"));
    cards.awaitWrites();
    EXPECT_EQ(jsonFile(file(QStringLiteral("canvas.json"))).value(QStringLiteral("journalCursor")).toString(),
              uuidText(logged.id));
    EXPECT_EQ(cards.replayEdits(), 0) << "nothing left to lay on";
}

} // namespace
