// The group and sticky-note editors: the one operation each builds from the typed text, and the
// sheets' save button, failure line and headings.
#include "canvas_screen/canvas_board_editors.h"

#include "typing.h"
#include "records/error.h"
#include "records/ids.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

// A fixed time keeps whole-record comparisons independent of when the test runs.
const QDateTime T0 = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);

// Ids are new on each call, so a test must keep the request to compare against it. The flag isNew
// decides between an add and an update.
CanvasNoteRequest noteRequest(const QString& text, bool isNew) {
    return {newUuid(), BoardNote{newUuid(), text, BoardColor::green, 120, -40, 240, 75.5, T0}, isNew};
}

// Members of two kinds let the equality checks notice if an edit loses or alters either of them.
CanvasGroupRequest groupRequest(const QString& title, bool isNew) {
    BoardGroup g{newUuid(), title, {{BoardRef::Kind::card, newUuid()}, {BoardRef::Kind::note, newUuid()}},
                 BoardColor::blue, T0};
    return {newUuid(), g, isNew};
}

// Both the optional and the result of get are dereferenced directly, so the item must be present
// and hold the type asked for.
const BoardNote& noteOf(const std::optional<BoardItem>& item) { return *item->get<BoardNote>(); }
const BoardGroup& groupOf(const std::optional<BoardItem>& item) { return *item->get<BoardGroup>(); }

} // namespace

TEST(BoardEditOperations, NewNoteTextIsTrimmedAtTheEndsOnly) {
    const CanvasNoteRequest r = noteRequest(QString(), true);
    // Text that trims to nothing yields no operation, so a blank note is never added.
    EXPECT_FALSE(CanvasBoardEdits::operation(r, QStringLiteral(" \n\t  \n"))) << "blank";

    const auto op = CanvasBoardEdits::operation(r, QStringLiteral("  word \n"));
    ASSERT_TRUE(op);
    EXPECT_EQ(op->kind, BoardOp::Kind::add);
    EXPECT_FALSE(op->before);
    EXPECT_FALSE(op->undoes);
    EXPECT_FALSE(op->batch);
    BoardNote expected = r.note;
    expected.text = QStringLiteral("word");
    EXPECT_TRUE(noteOf(op->after) == expected) << "only the text differs from the request's note";

    // The empty line and the indent of the second line survive; only the outer spaces go.
    const auto lines = CanvasBoardEdits::operation(r, QStringLiteral("first\n\n  second  "));
    ASSERT_TRUE(lines);
    EXPECT_EQ(noteOf(lines->after).text, "first\n\n  second");

    // The same request gives a new operation id each time, even though the note inside keeps its
    // own id.
    const auto again = CanvasBoardEdits::operation(r, QStringLiteral("word"));
    EXPECT_NE(again->id, op->id) << "fresh every time";
}

TEST(BoardEditOperations, ExistingNoteUpdatesOnlyOnARealChange) {
    const CanvasNoteRequest r = noteRequest(QStringLiteral("word"), false);
    // The typed text is trimmed before it is compared: "word  " becomes "word", equals the stored
    // text, and no operation results.
    EXPECT_FALSE(CanvasBoardEdits::operation(r, QStringLiteral("word  "))) << "unchanged after trimming";
    EXPECT_FALSE(CanvasBoardEdits::operation(r, QString())) << "cannot be emptied";

    // A stored text with a leading space (written by other means) is tidied by an unchanged save.
    const CanvasNoteRequest spaced = noteRequest(QStringLiteral(" word"), false);
    // Only the typed side is trimmed for the comparison, so "word" differs from the stored " word"
    // and an update follows even though the user changed nothing.
    const auto tidy = CanvasBoardEdits::operation(spaced, QStringLiteral(" word"));
    ASSERT_TRUE(tidy);
    EXPECT_EQ(tidy->kind, BoardOp::Kind::update);
    // The before state keeps the stored text exactly, leading space included.
    EXPECT_TRUE(noteOf(tidy->before) == spaced.note);
    EXPECT_EQ(noteOf(tidy->after).text, "word");
}

TEST(BoardEditOperations, GroupsAreTitledLikeNotes) {
    const CanvasGroupRequest fresh = groupRequest(QString(), true);
    // An empty title is refused for a new group just as blank text is for a new note.
    EXPECT_FALSE(CanvasBoardEdits::operation(fresh, QString()));
    const auto add = CanvasBoardEdits::operation(fresh, QStringLiteral("证明"));
    ASSERT_TRUE(add);
    EXPECT_EQ(add->kind, BoardOp::Kind::add);
    BoardGroup expected = fresh.group;
    expected.title = QStringLiteral("证明");
    EXPECT_TRUE(groupOf(add->after) == expected) << "members, colour and creation time as requested";

    const CanvasGroupRequest existing = groupRequest(QStringLiteral("证明"), false);
    EXPECT_FALSE(CanvasBoardEdits::operation(existing, QStringLiteral("证明")));
    // Trimming happens here too, and the before and after groups differ in the title alone.
    const auto rename = CanvasBoardEdits::operation(existing, QStringLiteral("  定理的证明 "));
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->kind, BoardOp::Kind::update);
    EXPECT_TRUE(groupOf(rename->before) == existing.group);
    BoardGroup renamed = existing.group;
    renamed.title = QStringLiteral("定理的证明");
    EXPECT_TRUE(groupOf(rename->after) == renamed);
    EXPECT_FALSE(rename->undoes);
    EXPECT_FALSE(rename->batch);
}

TEST(BoardEditorSheets, NoteEditorSavesThroughItsCommitAndKeepsAFailure) {
    std::vector<BoardOp> committed;
    // Captured by reference in the commit callback, so one editor can first be refused and later
    // succeed once this is reset.
    std::optional<QString> refuse = QStringLiteral("标注已改变，请重新打开编辑。");
    int cancels = 0;
    CanvasNoteEditor editor(
        noteRequest(QString(), true),
        [&](const BoardOp& op) {
            // A refusal reaches the sheet as an exception from the commit callback. The editor has
            // to catch it and show its message, otherwise it would escape through Qt's event
            // handling.
            if (refuse) throw Error(QStringLiteral("CanvasBoard"), 2, *refuse);
            committed.push_back(op);
        },
        [&] { ++cancels; });
    editor.show();
    EXPECT_EQ(editor.windowTitle(), "新建便利贴");
    EXPECT_EQ(editor.size(), QSize(460, 340));
    EXPECT_EQ(editor.textEditor()->accessibleName(), "便利贴文字");
    EXPECT_FALSE(editor.saveButton()->isEnabled());

    // Two spaces are typed first and the word is added after them, so the field holds "
    // remember". The save button follows the trimmed text and turns on only with the word.
    typing::typeText(editor.textEditor(), QStringLiteral("  "));
    EXPECT_FALSE(editor.saveButton()->isEnabled()) << "spaces only";
    typing::typeText(editor.textEditor(), QStringLiteral("remember"));
    ASSERT_TRUE(editor.saveButton()->isEnabled());

    QTest::mouseClick(editor.saveButton(), Qt::LeftButton);
    EXPECT_TRUE(committed.empty());
    EXPECT_EQ(editor.errorLabel()->text(), *refuse);
    EXPECT_TRUE(editor.errorLabel()->isVisible());
    EXPECT_EQ(editor.text(), "  remember") << "typed text kept";

    refuse.reset();
    QTest::mouseClick(editor.saveButton(), Qt::LeftButton);
    ASSERT_EQ(committed.size(), 1u);
    // The operation is built from trimmed text, while the field itself still held the leading
    // spaces after the failed attempt.
    EXPECT_EQ(noteOf(committed[0].after).text, "remember");
    EXPECT_TRUE(editor.errorLabel()->isVisible()) << "the last failure stays until the sheet closes";

    QTest::keyClick(&editor, Qt::Key_Escape);
    // A count of exactly one also shows that neither the refused nor the successful save called
    // the cancel callback.
    EXPECT_EQ(cancels, 1);
}

TEST(BoardEditorSheets, GroupEditorHeadingsAndReturnKey) {
    // Empty callbacks are enough for these temporaries, since only their headings are read and
    // nothing is saved or cancelled.
    EXPECT_EQ(CanvasGroupEditor(groupRequest({}, true), {}, {}).windowTitle(), "创建分组");
    EXPECT_EQ(CanvasNoteEditor(noteRequest("x", false), {}, {}).windowTitle(), "编辑便利贴");

    std::vector<BoardOp> committed;
    CanvasGroupEditor editor(groupRequest(QStringLiteral("旧标题"), false), [&](const BoardOp& op) { committed.push_back(op); },
                             [] {});
    editor.show();
    EXPECT_EQ(editor.windowTitle(), "修改分组标题");
    EXPECT_EQ(editor.width(), 440);
    EXPECT_EQ(editor.titleField()->text(), "旧标题");
    EXPECT_EQ(editor.titleField()->placeholderText(), "分组标题");
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    // Return obeys the same rule as the disabled button: with the title unchanged, nothing is
    // committed.
    QTest::keyClick(editor.titleField(), Qt::Key_Return);
    EXPECT_TRUE(committed.empty());

    // Selecting the old title makes the typed text replace it; otherwise the two would be joined
    // and the final check would fail.
    editor.titleField()->selectAll();
    typing::typeText(editor.titleField(), QStringLiteral("新标题"));
    QTest::keyClick(editor.titleField(), Qt::Key_Return);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(groupOf(committed[0].after).title, "新标题");
}
