// The lesson's cards on their own, over a lesson folder written through the real store: the canvas
// autosave, card edits with their refusals, undo, and the replay of logged edits a snapshot lacks.
#include "session_fixture.h"

#include "records/migration.h"
#include "session/lesson_cards.h"

using namespace pelmor;
using namespace pelmor::sessiontest;
using testsupport::waitUntil;

namespace {

class CardsLesson : public LessonCards::Lesson {
public:
    std::shared_ptr<LessonStore> store_;
    bool readOnly_ = false;
    QString reason_;
    std::vector<Chunk> chunks_;
    QStringList unsaved;

    LessonStore* store() const override { return store_.get(); }
    std::shared_ptr<LessonStore> sharedStore() const override { return store_; }
    bool readOnly() const override { return readOnly_; }
    const QString& readOnlyReason() const override { return reason_; }
    const std::vector<Chunk>& chunks() const override { return chunks_; }
    void reportUnsaved(const QString& message) override { unsaved << message; }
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
