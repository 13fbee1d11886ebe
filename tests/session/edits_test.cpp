// Card edits, board operations and undo through the model: the optimistic check, log before
// snapshot, the journal cursor, and the arbiter's choice between the two kinds of undo.
#include "session_fixture.h"

#include "records/lesson_store.h"
#include "records/record_bounds.h"
#include "session/failure_text.h"

#include <chrono>
#include <thread>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>

using namespace pelmor;
using namespace pelmor::sessiontest;
using Failure = LessonModel::EditFailure::Case;
using testsupport::waitUntil;

namespace {

const QDateTime T = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);

CardEdit edit(const NoteCard& before, const NoteCard& after, QDateTime at = T) {
    return {newUuid(), at, before.id, CardEdit::Kind::editTitle, before, after};
}
NoteCard retitled(NoteCard c, const QString& title) {
    c.titleZh = title;
    c.userEdited = true;
    return c;
}
BoardOp op(BoardOp::Kind kind, std::optional<BoardItem> before, std::optional<BoardItem> after,
           std::optional<QUuid> batch = std::nullopt, QDateTime at = T) {
    return {newUuid(), at, kind, std::move(before), std::move(after), std::nullopt, batch};
}
BoardItem note(const QUuid& id, const QString& text) {
    return BoardItem::note({id, text, BoardColor::yellow, 0, 0, 240, {}, T});
}
BoardOp deletion(const NoteCard& c, std::int64_t index, std::optional<QUuid> batch = std::nullopt) {
    return op(BoardOp::Kind::deleteCard, BoardItem::card({c, index, T}), std::nullopt, batch);
}
BoardOp restoration(const NoteCard& c, std::int64_t index) {
    return op(BoardOp::Kind::restoreCard, std::nullopt, BoardItem::card({c, index, T}));
}
QStringList titles(const std::vector<NoteCard>& cards) {
    QStringList out;
    for (const auto& c : cards) out << c.titleZh;
    return out;
}

template <typename F>
std::optional<LessonModel::EditFailure> refusal(F f) {
    try {
        f();
    } catch (const LessonModel::EditFailure& e) {
        return e;
    }
    return std::nullopt;
}

class Edits : public ModelTest {
protected:
    NoteCard a = makeCard(QStringLiteral("A"), {QString()});
    NoteCard b = makeCard(QStringLiteral("B"));
    NoteCard c = makeCard(QStringLiteral("C"));

    void SetUp() override {
        ModelTest::SetUp();
        open();
        setCards({a, b, c});
        model->awaitCanvasWrites();
    }
    // What the snapshot file holds once the writes given landed.
    QString cursor() const {
        model->awaitCanvasWrites();
        return jsonFile(lessonFile(QStringLiteral("canvas.json"))).value(QStringLiteral("journalCursor")).toString();
    }
    QStringList savedTitles() const {
        model->awaitCanvasWrites();
        QStringList out;
        for (const auto v : jsonFile(lessonFile(QStringLiteral("canvas.json"))).value(QStringLiteral("cards")).toArray())
            out << v.toObject().value(QStringLiteral("titleZh")).toString();
        return out;
    }
};

TEST_F(Edits, ACommittedEditIsLoggedShownAndNamedAsTheSnapshotCursor) {
    const CardEdit e = edit(a, retitled(a, QStringLiteral("A2")));
    model->commitEdit(e);

    const auto lines = logLines(lessonFile(QStringLiteral("edits.jsonl")));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(decodeLine<CardEdit>(lines[0])->id, e.id);
    ASSERT_EQ(model->edits().size(), 1u);
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A2", "B", "C"}));
    EXPECT_EQ(cursor(), uuidText(e.id));
    EXPECT_EQ(savedTitles(), (QStringList{"A2", "B", "C"}));

    // A later card deletion rewrites the snapshot and keeps the cursor; so does the autosave.
    model->applyBoardOp(deletion(b, 1));
    EXPECT_EQ(savedTitles(), (QStringList{"A2", "C"}));
    EXPECT_EQ(cursor(), uuidText(e.id));
    model->awaitCanvasWrites();
    EXPECT_EQ(cursor(), uuidText(e.id));
}

TEST_F(Edits, RefusedEditsWriteAndChangeNothing) {
    NoteCard olderZh = a;
    olderZh.points[0].zh = QStringLiteral("旧译文"); // differs from the canvas card in one Chinese text only
    model->applyBoardOp(deletion(c, 2));

    struct Case {
        const char* name;
        CardEdit edit;
        Failure failure;
        QString text;
    };
    const Case cases[] = {
        {"stale", edit(olderZh, retitled(olderZh, QStringLiteral("x"))), Failure::stale,
         QStringLiteral("卡片已在后台更新。请取消后重新打开编辑，避免覆盖新内容。")},
        {"trashed card", edit(c, retitled(c, QStringLiteral("x"))), Failure::cardGone, QStringLiteral("卡片已不存在")},
    };
    for (const Case& k : cases) {
        const auto refused = refusal([&] { model->commitEdit(k.edit); });
        ASSERT_TRUE(refused) << k.name;
        EXPECT_EQ(refused->failure(), k.failure) << k.name;
        EXPECT_EQ(refused->description(), k.text) << k.name;
    }
    EXPECT_FALSE(QFile::exists(lessonFile(QStringLiteral("edits.jsonl"))));
    EXPECT_TRUE(model->edits().empty());
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "B"}));

    // Without a lesson the refusal names the (empty) read-only reason.
    model->document().close();
    const auto noLesson = refusal([&] { model->commitEdit(edit(a, retitled(a, QStringLiteral("x")))); });
    ASSERT_TRUE(noLesson);
    EXPECT_EQ(noLesson->description(), QStringLiteral("这节课以只读方式打开（），不能编辑"));
}

TEST_F(Edits, AFailedLogAppendLeavesEverythingAsItWas) {
    block(QStringLiteral("edits.jsonl"));
    const QByteArray snapshot = fileBytes(lessonFile(QStringLiteral("canvas.json")));
    EXPECT_THROW(model->commitEdit(edit(a, retitled(a, QStringLiteral("A2")))), Error);
    EXPECT_TRUE(model->edits().empty());
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "B", "C"}));
    EXPECT_EQ(fileBytes(lessonFile(QStringLiteral("canvas.json"))), snapshot);
    EXPECT_FALSE(model->canvasSavePending());
}

TEST_F(Edits, ASnapshotFailureAfterTheLogKeepsTheEditLoggedAndShown) {
    QFile::remove(lessonFile(QStringLiteral("canvas.json")));
    block(QStringLiteral("canvas.json"));
    const CardEdit e = edit(a, retitled(a, QStringLiteral("A2")));
    // The edit is taken (it is in the log); the snapshot written after it fails on the writer, and the
    // unsaved-content bar says so.
    EXPECT_FALSE(refusal([&] { model->commitEdit(e); }));
    model->awaitCanvasWrites();
    ASSERT_TRUE(model->unsavedWarning().has_value());
    EXPECT_TRUE(model->unsavedWarning()->contains(QStringLiteral("改动已记入编辑日志，但 canvas.json 没写成（")))
        << model->unsavedWarning()->toStdString();
    EXPECT_TRUE(model->unsavedWarning()->endsWith(QStringLiteral("）。下次打开会按日志恢复；请检查磁盘。")));
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("edits.jsonl"))).size(), 1);
    EXPECT_EQ(model->edits().size(), 1u);
    EXPECT_EQ(model->canvas().cards[0].titleZh, QStringLiteral("A2"));
}

TEST_F(Edits, BoardItemsOtherThanCardsLeaveTheSnapshotAlone) {
    QFile::remove(lessonFile(QStringLiteral("canvas.json")));
    const QUuid noteID = newUuid();
    model->applyBoardOp(op(BoardOp::Kind::add, std::nullopt, note(noteID, QStringLiteral("记一下"))));
    model->applyBoardOp(op(BoardOp::Kind::update, std::nullopt, std::nullopt)); // about nothing: ignored
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("board.jsonl"))).size(), 1);
    EXPECT_EQ(model->boardOps().size(), 1u);
    ASSERT_EQ(model->board().notes.size(), 1u);
    EXPECT_EQ(model->board().notes[0].id, noteID);
    EXPECT_FALSE(QFile::exists(lessonFile(QStringLiteral("canvas.json"))));
    EXPECT_FALSE(model->canvasSavePending());
}

TEST_F(Edits, DeletionsAreCheckedRestorationsReturnToTheirPlaceOrTheEnd) {
    const auto stale = refusal([&] { model->applyBoardOp(deletion(retitled(b, QStringLiteral("older")), 1)); });
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->failure(), Failure::stale);
    EXPECT_FALSE(QFile::exists(lessonFile(QStringLiteral("board.jsonl"))));

    model->applyBoardOp(deletion(b, 1));
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "C"}));
    EXPECT_EQ(model->board().trash.count(b.id), 1u);
    model->applyBoardOp(restoration(b, 1));
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "B", "C"}));
    EXPECT_TRUE(model->board().trash.empty());

    model->applyBoardOp(deletion(c, 2));
    setCards({a}); // the list became shorter meanwhile
    model->applyBoardOp(restoration(c, 2));
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "C"}));
    EXPECT_EQ(savedTitles(), (QStringList{"A", "C"}));
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("board.jsonl"))).size(), 4);
}

TEST_F(Edits, UndoOfABatchDeletionRestoresEveryCardWithItsOwnLine) {
    const QUuid batch = newUuid();
    model->applyBoardOp(deletion(a, 0, batch));
    model->applyBoardOp(deletion(b, 0, batch));
    model->applyBoardOp(deletion(c, 0, batch));
    ASSERT_TRUE(model->canvas().cards.empty());
    ASSERT_TRUE(model->canUndoLast());

    model->undoLast();
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "B", "C"}));
    EXPECT_EQ(savedTitles(), (QStringList{"A", "B", "C"}));
    const auto lines = logLines(lessonFile(QStringLiteral("board.jsonl")));
    ASSERT_EQ(lines.size(), 6);
    for (int i = 3; i < 6; ++i) EXPECT_EQ(decodeLine<BoardOp>(lines[i])->kind, BoardOp::Kind::undo);
    EXPECT_FALSE(model->canUndoLast());
    const auto nothing = refusal([&] { model->undoLast(); });
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->failure(), Failure::nothingToUndo);
    EXPECT_EQ(nothing->description(), QStringLiteral("没有可撤销的操作"));
}

TEST_F(Edits, UndoTakesTheNewerSideAndTheBoardOnATie) {
    const CardEdit e = edit(a, retitled(a, QStringLiteral("A2")), T);
    model->commitEdit(e);
    model->applyBoardOp(op(BoardOp::Kind::add, std::nullopt, note(newUuid(), QStringLiteral("n")), std::nullopt, T));

    model->undoLast(); // same second: the board goes first
    EXPECT_TRUE(model->board().notes.empty());
    EXPECT_EQ(model->canvas().cards[0].titleZh, QStringLiteral("A2"));

    model->undoLast(); // then the card edit
    EXPECT_EQ(model->canvas().cards[0].titleZh, QStringLiteral("A"));
    ASSERT_EQ(model->edits().size(), 2u);
    EXPECT_EQ(model->edits()[1].kind, CardEdit::Kind::undo);
    EXPECT_EQ(cursor(), uuidText(model->edits()[1].id));

    // A card edit newer than the board's step wins.
    model->applyBoardOp(op(BoardOp::Kind::add, std::nullopt, note(newUuid(), QStringLiteral("m")), std::nullopt, T));
    const NoteCard current = model->canvas().cards[0];
    model->commitEdit(edit(current, retitled(current, QStringLiteral("A3")), T.addSecs(10)));
    model->undoLast();
    EXPECT_EQ(model->canvas().cards[0].titleZh, QStringLiteral("A"));
    EXPECT_EQ(model->board().notes.size(), 1u);
}

TEST_F(Edits, UndoIsBlockedWhenTheObjectChangedAfterTheStep) {
    model->commitEdit(edit(a, retitled(a, QStringLiteral("A2"))));
    setCards({retitled(model->canvas().cards[0], QStringLiteral("changed elsewhere")), b, c});
    const auto card = refusal([&] { model->undoLast(); });
    ASSERT_TRUE(card);
    EXPECT_EQ(card->failure(), Failure::undoBlocked);
    EXPECT_EQ(card->description(), QStringLiteral("这一步之后对象已被改动，不能撤销（不覆盖新内容）"));
    EXPECT_EQ(model->edits().size(), 1u);

    model->applyBoardOp(deletion(b, 1));
    setCards({model->canvas().cards[0], b, c}); // back on the canvas without a restoration
    const auto board = refusal([&] { model->undoLast(); });
    ASSERT_TRUE(board);
    EXPECT_EQ(board->failure(), Failure::undoBlocked);
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("board.jsonl"))).size(), 1);
}

TEST_F(Edits, AReadOnlyLessonRefusesUndo) {
    model->commitEdit(edit(a, retitled(a, QStringLiteral("A2"))));
    model->document().close();
    auto holder = openReadOnly();
    ASSERT_TRUE(model->readOnly());
    EXPECT_FALSE(model->canUndoLast());
    const auto refused = refusal([&] { model->undoLast(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->failure(), Failure::readOnly);
    EXPECT_EQ(refused->description(), QStringLiteral("这节课以只读方式打开（另一个窗口或进程正打开着这节课），不能编辑"));
}

// The raw card of a lesson at the most sentences: lecture-length English with its Chinese, each
// point citing its sentence. Each deletion or undo of it is a log line of megabytes.
NoteCard dayOfSentences() {
    NoteCard c = makeCard(QStringLiteral("整天的句子"));
    c.isRaw = true;
    const QString en = QStringLiteral(
        "So the second thing we want to look at today is how the market responds when the supply curve shifts to the left");
    const QString zh = QStringLiteral("所以今天我们要看的第二件事是当供给曲线向左移动时市场如何反应");
    c.points.reserve(std::size_t(record_bounds::sentences));
    for (int i = 0; i < record_bounds::sentences; ++i) {
        NotePoint p;
        p.id = newUuid();
        p.en = en;
        p.zh = zh;
        p.spans.push_back({i * 6.0, i * 6.0 + 5.5, newUuid(), AudioSpan::Precision::sentence});
        c.points.push_back(std::move(p));
    }
    return c;
}

TEST_F(Edits, TheCardOfADayOfSentencesIsDeletedAndBroughtBackOftenAndTheLessonStaysWritable) {
    const NoteCard day = dayOfSentences();
    setCards({day, b});
    model->awaitCanvasWrites();
    const QUuid noteID = newUuid();
    model->applyBoardOp(op(BoardOp::Kind::add, std::nullopt, note(noteID, QStringLiteral("记一下")), std::nullopt, T));

    // Deleted and brought back three times: each step is a line of the whole card.
    for (int round = 0; round < 3; ++round) {
        model->applyBoardOp(deletion(day, 0));
        ASSERT_EQ(titles(model->canvas().cards), (QStringList{"B"})) << round;
        model->undoLast();
        ASSERT_EQ(titles(model->canvas().cards), (QStringList{"整天的句子", "B"})) << round;
    }
    const qint64 limit = LessonStore::limitOf(QStringLiteral("board.jsonl"));
    EXPECT_LE(QFileInfo(lessonFile(QStringLiteral("board.jsonl"))).size(), limit);

    // Opened again, the lesson is writable, with its card, its note and the note's step to undo.
    model->awaitCanvasWrites();
    model->document().close();
    open();
    ASSERT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    ASSERT_EQ(titles(model->canvas().cards), (QStringList{"整天的句子", "B"}));
    EXPECT_TRUE(model->canvas().cards.front() == day);
    ASSERT_EQ(model->board().notes.size(), 1u);
    EXPECT_TRUE(model->board().trash.empty());

    // Deleted once more and left: the next opening has it in the trash, and undo brings it back.
    model->applyBoardOp(deletion(model->canvas().cards.front(), 0));
    model->awaitCanvasWrites();
    model->document().close();
    open();
    ASSERT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"B"}));
    ASSERT_EQ(model->board().trash.count(day.id), 1u);
    model->undoLast();
    ASSERT_EQ(titles(model->canvas().cards), (QStringList{"整天的句子", "B"}));
    EXPECT_TRUE(model->canvas().cards.front() == day);
    model->undoLast(); // then the note
    EXPECT_TRUE(model->board().notes.empty());
    EXPECT_FALSE(model->canUndoLast());
    EXPECT_LE(QFileInfo(lessonFile(QStringLiteral("board.jsonl"))).size(), limit);
}

// One point of a card edited by hand, as the card editor commits it.
CardEdit pointEdited(const NoteCard& card, std::size_t point, const QString& en, const QDateTime& at) {
    NoteCard after = card;
    after.points[point].en = en;
    after.points[point].edited = true;
    after.userEdited = true;
    after.editedAt = at;
    return {newUuid(), at, card.id, CardEdit::Kind::editPoint, card, after};
}

TEST_F(Edits, APointOfTheCardOfADayOfSentencesIsEditedOftenAndEveryEditIsKept) {
    const NoteCard day = dayOfSentences();
    setCards({day, b});
    model->commitEdit(edit(b, retitled(b, QStringLiteral("B2"))));
    model->awaitCanvasWrites();
    const QString edits = lessonFile(QStringLiteral("edits.jsonl"));
    const qint64 limit = LessonStore::limitOf(QStringLiteral("edits.jsonl"));
    const auto text = [](const NoteCard& card, std::size_t point) { return card.points[point].en; };
    const auto dayCard = [&] { return model->canvas().cards.front(); };

    // Each edit is a line holding the whole card twice; the student takes a moment between edits.
    for (int i = 0; i < 4; ++i) {
        model->commitEdit(pointEdited(dayCard(), std::size_t(i), QStringLiteral("edited %1").arg(i), T.addSecs(i + 1)));
        model->awaitCanvasWrites();
        ASSERT_LE(QFileInfo(edits).size(), limit) << i;
    }
    // The newest edit is taken back.
    ASSERT_TRUE(model->canUndoLast());
    model->undoLast();
    EXPECT_EQ(text(dayCard(), 2), QStringLiteral("edited 2"));
    EXPECT_EQ(text(dayCard(), 3), text(day, 3));
    EXPECT_LE(QFileInfo(edits).size(), limit);

    // Opened again: writable, with every edit and the undo in place.
    model->awaitCanvasWrites();
    model->document().close();
    open();
    ASSERT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    ASSERT_EQ(titles(model->canvas().cards), (QStringList{"整天的句子", "B2"}));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(text(dayCard(), i), QStringLiteral("edited %1").arg(i)) << i;
    EXPECT_EQ(text(dayCard(), 3), text(day, 3));
    EXPECT_EQ(text(dayCard(), 4), text(day, 4));

    // Edited and undone again there; the small card's older edit can still be taken back after it.
    model->commitEdit(pointEdited(dayCard(), 4, QStringLiteral("edited 4"), T.addSecs(10)));
    EXPECT_EQ(text(dayCard(), 4), QStringLiteral("edited 4"));
    model->undoLast();
    EXPECT_EQ(text(dayCard(), 4), text(day, 4));
    EXPECT_EQ(text(dayCard(), 2), QStringLiteral("edited 2"));
    model->undoLast();
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"整天的句子", "B"}));
    model->awaitCanvasWrites();
    model->document().close();
    open();
    ASSERT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"整天的句子", "B"}));
    EXPECT_EQ(text(dayCard(), 2), QStringLiteral("edited 2"));
    EXPECT_EQ(text(dayCard(), 4), text(day, 4));
    EXPECT_LE(QFileInfo(edits).size(), limit);
}

TEST_F(Edits, AnEditOfTheCardOfADayOfSentencesThatOnlyTheLogWouldHoldIsRefusedAndLosesNothing) {
    const NoteCard day = dayOfSentences();
    setCards({day, b});
    model->awaitCanvasWrites();
    QFile::remove(lessonFile(QStringLiteral("canvas.json")));
    block(QStringLiteral("canvas.json"));
    const QString edits = lessonFile(QStringLiteral("edits.jsonl"));

    // The snapshot no longer lands: the first edit is only in the log, and the log has no room for a
    // second one beside it.
    model->commitEdit(pointEdited(day, 0, QStringLiteral("edited 0"), T.addSecs(1)));
    model->awaitCanvasWrites();
    const QByteArray logged = fileBytes(edits);
    const NoteCard first = model->canvas().cards.front();
    try {
        model->commitEdit(pointEdited(first, 1, QStringLiteral("edited 1"), T.addSecs(2)));
        ADD_FAILURE() << "the second edit was taken";
    } catch (const Error& e) {
        EXPECT_TRUE(e.description().startsWith(QStringLiteral("edits.jsonl 放不下这次编辑"))) << e.description().toStdString();
    }
    EXPECT_EQ(fileBytes(edits), logged);
    EXPECT_EQ(model->edits().size(), 1u);
    EXPECT_TRUE(model->canvas().cards.front() == first);

    // Opened again with the snapshot as it was, the first edit comes back from the log.
    model->awaitCanvasWrites();
    model->document().close();
    ASSERT_TRUE(QDir(lessonFile(QStringLiteral("canvas.json"))).removeRecursively());
    open();
    ASSERT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    EXPECT_EQ(model->canvas().cards.front().points[0].en, QStringLiteral("edited 0"));
    EXPECT_EQ(model->canvas().cards.front().points[1].en, day.points[1].en);
}

// A card of `points` points citing sentences, as gathered from a lecture.
NoteCard gathered(const QString& title, int points) {
    NoteCard c = makeCard(title);
    c.isRaw = true;
    for (int i = 0; i < points; ++i)
        c.points.emplace_back(newUuid(), QStringLiteral("Sentence %1 of the lecture on the market.").arg(i),
                              QStringLiteral("关于市场的讲座第 %1 句。").arg(i), false, NoteSource::teacher,
                              std::vector<AudioSpan>{{i * 6.0, i * 6.0 + 5, newUuid(), AudioSpan::Precision::sentence}},
                              false);
    return c;
}

// What the card editor says of a card's undo, by how much of the edit log a line of the card takes.
TEST_F(Edits, TheEditorSaysOfACardWhoseLogKeepsOnlyItsLastSaveThatItDoes) {
    LessonCards& cards = model->document().cards();
    const NoteCard card = gathered(QStringLiteral("讲座"), 200);
    const qint64 line = CardEdits::approximateLineBytes(card);
    const struct {
        const char* name;
        qint64 limit;
        QString said; // empty: nothing said
    } cases[] = {
        {"every save kept", 4 * line + 1, {}},
        {"only the last save is sure", 4 * line - 1,
         QStringLiteral("这张卡有 200 个要点，编辑历史只保证能撤销它最近的一次保存，更早的保存不一定能撤销。")},
        {"never two saves in the log", line + 1,
         QStringLiteral("这张卡有 200 个要点，编辑历史只保证能撤销它最近的一次保存，更早的保存不一定能撤销。")},
    };
    for (const auto& k : cases) {
        cards.setLogLimit(k.limit);
        EXPECT_EQ(cards.editHistoryNote(card).value_or(QString()), k.said) << k.name;
    }
    // At the reader's cap, the card of a day of sentences keeps only its last save for sure, and a card of
    // a lecture every one.
    cards.setLogLimit(LessonStore::limitOf(QStringLiteral("edits.jsonl")));
    EXPECT_TRUE(cards.editHistoryNote(dayOfSentences()));
    EXPECT_FALSE(cards.editHistoryNote(gathered(QStringLiteral("一节课"), 800)));
}

// A card's last save stays undoable, in the same sitting and after reopening, though the saves of other
// cards cut the edit log and its line alone passes what the log keeps of older saves.
TEST_F(Edits, ACardsLastSaveStaysUndoableThoughOtherSavesCutTheLog) {
    const NoteCard big = gathered(QStringLiteral("讲座"), 200);
    const NoteCard notes = gathered(QStringLiteral("笔记"), 10);
    setCards({big, notes});
    model->awaitCanvasWrites();
    const qint64 line = CardEdits::approximateLineBytes(big);
    model->document().cards().setLogLimit(line + line / 2); // two of its saves never fit, one does
    const CardEdit saved = pointEdited(big, 0, QStringLiteral("edited"), T.addSecs(1));
    model->commitEdit(saved);
    model->awaitCanvasWrites();

    // The other card is saved again and again: the log is cut more than once.
    testsupport::StderrCapture err;
    for (int i = 0; i < 40; ++i) {
        model->commitEdit(pointEdited(model->canvas().cards[1], 0, QStringLiteral("note %1").arg(i), T.addSecs(2 + i)));
        model->awaitCanvasWrites();
    }
    const QString said = QString::fromUtf8(err.finish());
    EXPECT_GE(said.count(QStringLiteral("已精简")), 2) << said.toStdString();
    EXPECT_LE(QFileInfo(lessonFile(QStringLiteral("edits.jsonl"))).size(), line + line / 2);
    const auto top = [&] {
        const CardEdit* edit = CardEdits::undoTop(model->edits(), big.id);
        return edit ? edit->id : QUuid();
    };
    EXPECT_EQ(top(), saved.id);

    model->document().close();
    open();
    ASSERT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    EXPECT_EQ(top(), saved.id);
    // Undone, once the other card's newer saves still held are.
    for (int i = 0; i < 40 && model->canvas().cards[0].points[0].en != big.points[0].en; ++i) model->undoLast();
    EXPECT_EQ(model->canvas().cards[0].points[0].en, big.points[0].en);
}

// A cut that takes back the undo of a save the editor promised (a small card's, past what the log keeps
// of older saves) says so at the save that made it.
TEST_F(Edits, ACutThatTakesBackThePromisedUndoOfASaveSaysSo) {
    const NoteCard notes = gathered(QStringLiteral("笔记"), 20);
    setCards({notes});
    model->awaitCanvasWrites();
    const qint64 line = CardEdits::approximateLineBytes(notes);
    model->document().cards().setLogLimit(6 * line);
    testsupport::StderrCapture err;
    for (int i = 0; i < 7; ++i) {
        model->commitEdit(pointEdited(model->canvas().cards[0], std::size_t(i), QStringLiteral("note %1").arg(i), T.addSecs(1 + i)));
        model->awaitCanvasWrites();
    }
    const QString said = QString::fromUtf8(err.finish());
    EXPECT_TRUE(said.contains(QStringLiteral("次保存不能再撤销"))) << said.toStdString();
    EXPECT_TRUE(model->statusMessage().text().startsWith(QStringLiteral("编辑历史已满：更早的 ")))
        << model->statusMessage().text().toStdString();
    EXPECT_TRUE(model->statusMessage().text().endsWith(QStringLiteral(" 次保存不能再撤销")));
}

// The window's changes, whose lines of a large card are written on the log thread: what each caller
// heard, in the order heard, with the refusal's text.
class Heard {
public:
    LessonModel::ChangeDone operator()(const QString& what) {
        return [this, what](std::exception_ptr failure) {
            said << (failure ? what + QStringLiteral(": ") + failureText(failure) : what);
        };
    }
    QStringList said;
};

TEST_F(Edits, ChangesAskedForWhileALineIsOnItsWayApplyAfterItInOrderAndAgainstWhatItLeft) {
    model->document().cards().setLargeLinePoints(0); // every line goes to the log thread
    const QString board = lessonFile(QStringLiteral("board.jsonl"));
    const QString edits = lessonFile(QStringLiteral("edits.jsonl"));
    Heard heard;
    std::optional<LessonWriter::Hold> hold(LessonWriter::shared().holdLogs());
    model->applyBoardOpsLater({deletion(b, 1)}, heard(QStringLiteral("delete B")));
    model->commitEditLater(edit(a, retitled(a, QStringLiteral("A2")), T.addSecs(5)), heard(QStringLiteral("edit A")));
    model->undoLastLater(heard(QStringLiteral("undo")));
    // Made from B as it stands now, which the deletion takes away first.
    model->commitEditLater(edit(b, retitled(b, QStringLiteral("B2")), T.addSecs(6)), heard(QStringLiteral("edit B")));
    QCoreApplication::processEvents();
    EXPECT_TRUE(heard.said.isEmpty()) << heard.said.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "B", "C"})) << "applied before its line landed";
    EXPECT_FALSE(QFile::exists(board));
    EXPECT_FALSE(QFile::exists(edits));

    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return heard.said.size() == 4; })) << heard.said.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(heard.said.mid(0, 3), (QStringList{"delete B", "edit A", "undo"}));
    EXPECT_EQ(heard.said[3], QStringLiteral("edit B: ") + LessonModel::EditFailure::cardGone().description());
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "C"})) << "the undo took back the newer edit of A";
    EXPECT_EQ(logLines(board).size(), 1);
    EXPECT_EQ(logLines(edits).size(), 2);
    EXPECT_EQ(savedTitles(), (QStringList{"A", "C"}));

    // A synchronous change (the organizer's, a tool's) waits for the one on its way and applies after it.
    hold.emplace(LessonWriter::shared().holdLogs());
    model->applyBoardOpsLater({deletion(c, 1)}, heard(QStringLiteral("delete C")));
    std::thread release([&hold] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hold.reset();
    });
    model->applyBoardOp(restoration(b, 1));
    release.join();
    EXPECT_EQ(heard.said.back(), QStringLiteral("delete C"));
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "B"}));
    EXPECT_EQ(logLines(board).size(), 3);
    EXPECT_EQ(savedTitles(), (QStringList{"A", "B"}));
}

TEST_F(Edits, ALineOnItsWayWhenItsLessonIsLeftLandsThereAndWhatWaitedBehindItIsRefused) {
    model->document().cards().setLargeLinePoints(0);
    Heard heard;
    std::optional<LessonWriter::Hold> hold(LessonWriter::shared().holdLogs());
    model->applyBoardOpsLater({deletion(b, 1)}, heard(QStringLiteral("delete B")));
    model->undoLastLater(heard(QStringLiteral("undo")));
    const QString other = dir.path() + QStringLiteral("/other");
    model->document().open(other, true);
    setCards({makeCard(QStringLiteral("D"))});
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return heard.said.size() == 2; })) << heard.said.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(heard.said[0], QStringLiteral("delete B"));
    EXPECT_TRUE(heard.said[1].startsWith(QStringLiteral("undo: "))) << heard.said[1].toStdString();
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"D"})) << "the other lesson's cards were changed";
    EXPECT_FALSE(QFile::exists(other + QStringLiteral("/board.jsonl")));
    EXPECT_TRUE(model->boardOps().empty());

    // The lesson left holds the deletion, and nothing of the undo.
    model->awaitCanvasWrites();
    open();
    ASSERT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "C"}));
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("board.jsonl"))).size(), 1);
}

// The card edit log has room for the second edit of the card of a day of sentences only once the first
// one's snapshot landed: the edit waits for it without holding the window's thread.
TEST_F(Edits, ASecondEditOfTheCardOfADayOfSentencesWaitsForTheFirstOnesSnapshotWithoutHoldingTheCaller) {
    const NoteCard day = dayOfSentences();
    setCards({day, b});
    model->awaitCanvasWrites();
    const QString edits = lessonFile(QStringLiteral("edits.jsonl"));
    std::optional<LessonWriter::Hold> writer(LessonWriter::shared().hold());
    Heard heard;
    model->commitEditLater(pointEdited(day, 0, QStringLiteral("edited 0"), T.addSecs(1)), heard(QStringLiteral("first")));
    ASSERT_TRUE(waitUntil([&] { return heard.said.size() == 1; }));
    const NoteCard first = model->canvas().cards.front();
    ASSERT_EQ(first.points[0].en, QStringLiteral("edited 0"));
    const QByteArray logged = fileBytes(edits);

    model->commitEditLater(pointEdited(first, 1, QStringLiteral("edited 1"), T.addSecs(2)), heard(QStringLiteral("second")));
    QElapsedTimer waited;
    waited.start();
    waitUntil([&] { return waited.elapsed() >= 300; }); // the window's turns go on meanwhile
    EXPECT_EQ(heard.said, (QStringList{"first"}));
    EXPECT_EQ(fileBytes(edits), logged);
    EXPECT_TRUE(model->canvas().cards.front() == first);

    writer.reset();
    ASSERT_TRUE(waitUntil([&] { return heard.said.size() == 2; }, 600000));
    EXPECT_EQ(heard.said[1], QStringLiteral("second"));
    EXPECT_EQ(model->canvas().cards.front().points[1].en, QStringLiteral("edited 1"));
    EXPECT_LE(QFileInfo(edits).size(), LessonStore::limitOf(QStringLiteral("edits.jsonl")));
    model->awaitCanvasWrites();
    model->document().close();
    open();
    ASSERT_FALSE(model->readOnly()) << model->readOnlyReason().toStdString();
    EXPECT_EQ(model->canvas().cards.front().points[0].en, QStringLiteral("edited 0"));
    EXPECT_EQ(model->canvas().cards.front().points[1].en, QStringLiteral("edited 1"));
}

TEST(ApplyingALoggedCard, KeepsThePresentPlacementAndLateTranslations) {
    NoteCard logged = makeCard(QStringLiteral("logged"), {QString(), QString(), QStringLiteral("已有")});
    logged.points[1].edited = true;
    NoteCard current = logged;
    current.titleZh = QStringLiteral("current");
    current.x = 300;
    current.y = 400;
    current.deckPageID = newUuid();
    current.points[0].zh = QStringLiteral("后来的译文");
    current.points[1].zh = QStringLiteral("不该用");
    current.points[2].zh = QStringLiteral("不覆盖");
    NotePoint duplicate = current.points[0];
    duplicate.zh = QStringLiteral("第二个同 id");
    current.points.push_back(duplicate);

    const NoteCard result = LessonModel::applying(logged, current);
    EXPECT_EQ(result.titleZh, QStringLiteral("logged"));
    EXPECT_EQ(result.x, current.x);
    EXPECT_EQ(result.y, current.y);
    EXPECT_EQ(result.deckPageID, current.deckPageID);
    ASSERT_EQ(result.points.size(), 3u);
    EXPECT_EQ(result.points[0].zh, QStringLiteral("后来的译文"));
    EXPECT_EQ(result.points[1].zh, QString()) << "a point edited by hand keeps its empty text";
    EXPECT_EQ(result.points[2].zh, QStringLiteral("已有"));
}

} // namespace
