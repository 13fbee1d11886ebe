// Replaying the logs onto a snapshot that lags them: card edits after the journal cursor (or by
// content without one), cards the snapshot lost, and the board log's card deletions.
#include "lesson_open.h"
#include "open_fixture.h"

using namespace pelmor;
using namespace pelmor::opentest;

namespace {

// Each test logs edits and board operations, writes a snapshot that disagrees with them, then
// calls open() and checks the printed lines, the cards in memory and the saved canvas. The
// snapshot's second argument is the cursor, the id of the last edit it is supposed to hold.
class Replay : public OpenTest {
protected:
    // Three sentences and three cards, one per sentence.
    Chunk s1 = sentence(0, 4, QStringLiteral("One."));
    Chunk s2 = sentence(5, 9, QStringLiteral("Two."));
    Chunk s3 = sentence(10, 14, QStringLiteral("Three."));
    // The last two arguments are the card's time span. The three spans, 0 to 4, 5 to 9 and 10 to
    // 14, fix the order in which a card put back by the log is expected to land.
    NoteCard a = cardOver(QStringLiteral("A"), {s1}, 0, 4);
    NoteCard b = cardOver(QStringLiteral("B"), {s2}, 5, 9);
    NoteCard c = cardOver(QStringLiteral("C"), {s3}, 10, 14);

    std::unique_ptr<LessonFiles> files;
    void SetUp() override {
        OpenTest::SetUp();
        files = std::make_unique<LessonFiles>(lesson());
        for (const Chunk& s : {s1, s2, s3}) files->add(s);
    }
    // The order of the vector is the order of the log, and the replay depends on it: what comes
    // after the cursor is decided by position in the file.
    void logEdits(const std::vector<CardEdit>& edits) {
        for (const CardEdit& e : edits) files->log(e, QStringLiteral("edits.jsonl"));
    }
    // The files are closed before the model opens the folder, so logs and snapshot must be written
    // before this call. Only what the opening itself prints is returned.
    QString open() {
        files->close();
        return stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    }
};

TEST_F(Replay, ASnapshotLaggingTheLogsOpensWithTheEditsAndDeletionsLaidOn) {
    const NoteCard a2 = retitled(a, QStringLiteral("A2"));
    // Built from a2, not from a, so that the second edit's before equals the first edit's after
    // and the two form a chain A, A2, A3.
    const NoteCard a3 = retitled(a2, QStringLiteral("A3"));
    const CardEdit first = edit(a, a2);
    const CardEdit second = edit(a2, a3); // logged, but the process stopped before the snapshot
    logEdits({first, second});
    files->log(cardDeletion(b, 1), QStringLiteral("board.jsonl")); // the snapshot still shows B
    // The snapshot holds the first edit and names it as cursor, which leaves exactly one edit to
    // replay.
    files->snapshot({a2, b, c}, first.id);

    const QString err = open();
    EXPECT_TRUE(err.contains(QStringLiteral("[edits] 按 edits.jsonl 重放了 1 条未落盘的编辑\n"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("[board] 快照与 board.jsonl 不一致（已删卡复活 / 恢复的卡缺失），按日志修正：2 张卡，垃圾桶 1\n")))
        << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("before 与快照不符"))) << err.toStdString();
    // Sentence Two is now on no visible card. A card line here would mean that the opening had put
    // it on a new one.
    EXPECT_FALSE(err.contains(QStringLiteral("[card"))) << "the deleted card still covers its sentence";
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A3", "C"}));
    EXPECT_EQ(model->canvas().cards[0].x, a.x) << "the card stays where the snapshot had it";
    EXPECT_EQ(model->board().trash.count(b.id), 1u);
    EXPECT_EQ(model->status(), QStringLiteral("已打开：lesson（3 句，2 张卡）"));
    // Saved with the last edit as the cursor.
    EXPECT_EQ(savedTitles(), (QStringList{"A3", "C"}));
    // The cursor has to move on with the replay; left at the first edit, the next opening would
    // lay the second on again.
    EXPECT_EQ(savedCursor(), uuidText(second.id));

    // Up to date now: the next opening lays nothing on and writes nothing.
    model->awaitCanvasWrites();
    // Read only after the pending writes are done, or the comparison below could start from an
    // older file.
    const QByteArray snapshot = fileBytes(lessonFile(QStringLiteral("canvas.json")));
    const QString again = stderrOf([&] { testsupport::openLessonAndWait(*model, lesson()); });
    EXPECT_FALSE(again.contains(QStringLiteral("[edits]"))) << again.toStdString();
    EXPECT_FALSE(again.contains(QStringLiteral("[board]"))) << again.toStdString();
    EXPECT_EQ(fileBytes(lessonFile(QStringLiteral("canvas.json"))), snapshot);
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A3", "C"}));
}

TEST_F(Replay, AfterTheCursorTheLogWinsEvenOverAMismatchingCard) {
    const CardEdit first = edit(b, retitled(b, QStringLiteral("B2")));
    const CardEdit second = edit(a, retitled(a, QStringLiteral("A2")));
    logEdits({first, second});
    // The snapshot's A differs from the logged before (another title).
    files->snapshot({retitled(a, QStringLiteral("A?")), retitled(b, QStringLiteral("B2")), c}, first.id);

    const QString err = open();
    // The number is the edit's place in the whole log, not among the replayed ones: A's edit is
    // second in the file, yet the only one replayed.
    EXPECT_TRUE(err.contains(QStringLiteral("[edits] 第 2 条（editTitle）的 before 与快照不符，仍按日志重放\n"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("[edits] 按 edits.jsonl 重放了 1 条未落盘的编辑\n"))) << err.toStdString();
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A2", "B2", "C"}));
    EXPECT_EQ(savedCursor(), uuidText(second.id));
}

// With no position to start from, each card is matched by content against the logged states, and
// only a card found in one of them is carried forward.
TEST_F(Replay, WithoutAUsableCursorOnlyMatchingStatesAreContinued) {
    const NoteCard a2 = retitled(a, QStringLiteral("A2"));
    const NoteCard b2 = retitled(b, QStringLiteral("B2"));
    const CardEdit aFirst = edit(a, a2);
    const CardEdit aSecond = edit(a2, retitled(a2, QStringLiteral("A3")));
    const CardEdit bFirst = edit(b, b2);
    // B's edit lies between A's two on purpose: a card that matches nothing must not keep a later
    // edit of another card from being applied.
    logEdits({aFirst, bFirst, aSecond});
    const QUuid stale = newUuid(); // a cursor no edit carries
    // A stands after its first edit; B in a state the log never had.
    files->snapshot({a2, retitled(b, QStringLiteral("B by hand")), c}, stale);

    const QString err = open();
    EXPECT_TRUE(err.contains(QStringLiteral("[edits] 快照游标不在 edits.jsonl 里，按内容比对重放\n"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("[edits] 按 edits.jsonl 重放了 1 条未落盘的编辑\n"))) << err.toStdString();
    // A showed A2, the before of its second edit, and moves on to A3. B matches neither B nor B2,
    // so the hand-made title is kept.
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A3", "B by hand", "C"}));
    // The comparison stopped at B, so the snapshot keeps the cursor it had: the next opening compares again.
    EXPECT_EQ(savedCursor(), uuidText(stale));
    EXPECT_EQ(savedTitles(), (QStringList{"A3", "B by hand", "C"}));
}

// State A is both the before of the first edit and the after of the undo. The later match has to
// count; taking the earlier one would replay both edits.
TEST_F(Replay, ASnapshotWithoutACursorThatHoldsEveryEditIsLeftAlone) {
    const NoteCard a2 = retitled(a, QStringLiteral("A2"));
    // An undo back to the first state: the card shows the undo's after.
    logEdits({edit(a, a2), edit(a2, a, CardEdit::Kind::undo)});
    NoteCard translated = a;
    translated.points[0].zh = QStringLiteral("一"); // a translation that arrived after the edits
    translated.x = 300;                            // and a move
    files->snapshot({translated, b, c}, std::nullopt);
    const QString before = QString::fromUtf8(fileBytes(lessonFile(QStringLiteral("canvas.json"))));

    const QString err = open();
    EXPECT_FALSE(err.contains(QStringLiteral("[edits]"))) << err.toStdString();
    // Equal bytes also show that the move and the translation survived and that no cursor was
    // added.
    EXPECT_EQ(QString::fromUtf8(fileBytes(lessonFile(QStringLiteral("canvas.json")))), before);
}

TEST_F(Replay, ACardTheSnapshotLostComesBackWithAllItsEdits) {
    // D sits between B and C in time; both its edits precede the cursor.
    const NoteCard d = cardOver(QStringLiteral("D"), {}, 7, 8);
    const NoteCard d2 = retitled(d, QStringLiteral("D2"));
    const CardEdit dFirst = edit(d, d2);
    const CardEdit dSecond = edit(d2, retitled(d2, QStringLiteral("D3")));
    // E was edited, then deleted to the trash: it must stay deleted.
    const NoteCard e = cardOver(QStringLiteral("E"), {}, 1, 2);
    const CardEdit eEdit = edit(e, retitled(e, QStringLiteral("E2")));
    const CardEdit cursor = edit(c, retitled(c, QStringLiteral("C2")));
    logEdits({dFirst, eEdit, dSecond, cursor});
    files->log(cardDeletion(retitled(e, QStringLiteral("E2")), 1), QStringLiteral("board.jsonl"));
    // The cursor is the last edit logged, so nothing follows it. D's edits are replayed only
    // because the card itself is missing.
    files->snapshot({a, b, retitled(c, QStringLiteral("C2"))}, cursor.id);

    const QString err = open();
    // The two edits are both D's; E's edit is not counted, as its card is in the trash.
    EXPECT_TRUE(err.contains(QStringLiteral("[edits] 按 edits.jsonl 重放了 2 条未落盘的编辑，补回 1 张快照里缺失的卡\n")))
        << err.toStdString();
    // E is already absent from the snapshot, so its deletion leaves the board log nothing to
    // correct.
    EXPECT_FALSE(err.contains(QStringLiteral("[board]"))) << err.toStdString();
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "B", "D3", "C2"}));
    const NoteCard& restored = model->canvas().cards[2];
    EXPECT_FALSE(restored.x.has_value()) << "the layout places it anew";
    EXPECT_FALSE(restored.y.has_value());
    EXPECT_EQ(savedTitles(), (QStringList{"A", "B", "D3", "C2"}));
    EXPECT_EQ(savedCursor(), uuidText(cursor.id));
}

TEST_F(Replay, ARestorationTheSnapshotLacksIsPutBack) {
    files->log(cardDeletion(b, 1), QStringLiteral("board.jsonl"));
    // The later operation decides: deleted, then restored, B belongs on the canvas. No edit is
    // logged in this test, so the card's content can only come from the board log.
    files->log(BoardOp{newUuid(), kAt, BoardOp::Kind::restoreCard, std::nullopt, BoardItem::card({b, 1, kAt}),
                       std::nullopt, std::nullopt},
               QStringLiteral("board.jsonl"));
    files->snapshot({a, c}, std::nullopt);

    const QString err = open();
    EXPECT_TRUE(err.contains(QStringLiteral("按日志修正：3 张卡，垃圾桶 0\n"))) << err.toStdString();
    EXPECT_EQ(titles(model->canvas().cards), (QStringList{"A", "B", "C"}));
    EXPECT_EQ(savedTitles(), (QStringList{"A", "B", "C"}));
}

// Position and slide are ignored, while title, number of points and their order count. A Chinese
// text missing on one side is no difference unless the point was edited by hand.
TEST(ReplayState, WhatCountsAsTheSameCardState) {
    // One point is translated and one is not, so the cases can both add a missing translation and
    // remove or replace an existing one.
    NoteCard card = makeCard(QStringLiteral("A"), {QStringLiteral("一"), QString()});
    // Changes a fresh copy, so each case differs from the base card only by its own change.
    const auto with = [&](auto change) {
        NoteCard c = card;
        change(c);
        return c;
    };
    struct Case {
        const char* name;
        NoteCard logged;
        NoteCard shown;
        bool same;
    };
    const Case cases[] = {
        {"identical", card, card, true},
        {"moved and placed on a slide", card, with([](NoteCard& c) { c.x = 99; c.y.reset(); c.deckPageID = newUuid(); }), true},
        {"a translation arrived since", card, with([](NoteCard& c) { c.points[1].zh = QStringLiteral("二"); }), true},
        {"the log has a translation the card lacks", card, with([](NoteCard& c) { c.points[0].zh.clear(); }), true},
        {"two different translations", card, with([](NoteCard& c) { c.points[0].zh = QStringLiteral("壹"); }), false},
        {"a hand-edited Chinese text differs",
         with([](NoteCard& c) { c.points[1].edited = true; }),
         with([](NoteCard& c) { c.points[1].edited = true; c.points[1].zh = QStringLiteral("改"); }), false},
        {"another title", card, with([](NoteCard& c) { c.titleZh = QStringLiteral("B"); }), false},
        {"a point fewer", card, with([](NoteCard& c) { c.points.pop_back(); }), false},
        {"points in another order", card, with([](NoteCard& c) { std::swap(c.points[0], c.points[1]); }), false},
    };
    // The logged state goes first and the shown card second.
    for (const Case& k : cases) EXPECT_EQ(LessonCards::sameState(k.logged, k.shown), k.same) << k.name;
}

} // namespace
