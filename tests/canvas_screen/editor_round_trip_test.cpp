// The editors over a real lesson model: every edit made through the card, note and group editors is
// on disk in the lesson's logs and comes back when the lesson is opened again, also when the
// snapshot lags the logs; the source popover plays a sentence through the model's guarded playback.
#include "lesson_open.h"
#include "open_fixture.h"

#include "audio/player_output.h"
#include "canvas_screen/canvas_board_editors.h"
#include "canvas_screen/canvas_source_popover.h"
#include "canvas_screen/card_editor_sheet.h"
#include "typing.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include "transcript/transcript_list_view.h"
#include "transcript/transcript_rows_view.h"
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace pelmor;
using namespace pelmor::opentest;
using Mode = CanvasEditorRequest;

namespace {

// Both helpers work on the fixture's `model`, so a test can edit, replace the model and look at
// the result through `shown()`. `card` keeps the card as it was first written, which a test needs
// to put an old snapshot back.
class EditorRoundTrip : public OpenTest {
protected:
    Chunk s1 = sentence(61, 64, QStringLiteral("An eigenvector keeps its direction."), QStringLiteral("特征向量保持方向。"));
    Chunk s2 = sentence(70, 74, QStringLiteral("Its length is scaled."), QStringLiteral("长度被缩放。"));
    Chunk s3 = sentence(80, 85, QStringLiteral("The factor is the eigenvalue."));
    NoteCard card;

    void SetUp() override {
        OpenTest::SetUp();
        LessonFiles files(lesson());
        for (const Chunk& s : {s1, s2, s3}) files.add(s);
        card = cardOver(QStringLiteral("特征值"), {s1, s2, s3}, 60, 90);
        files.snapshot({card}, std::nullopt);
        files.close();
        testsupport::openLessonAndWait(*model, lesson());
        // `shown()` takes the front of this list, which is undefined on an empty one, so a lesson
        // that failed to open has to stop the test here.
        ASSERT_EQ(model->canvas().cards.size(), 1u);
    }

    // The reference points into the current model's canvas. Copy the card before changing the
    // canvas or replacing the model.
    const NoteCard& shown() const { return model->canvas().cards.front(); }

    // Opens the card editor for the card as the canvas shows it now, lets `act` work the sheet and
    // commits through the model. Returns the refusal text, if any.
    std::optional<QString> edit(CanvasEditorRequest::Mode mode, const std::function<void(CardEditorSheet&)>& act) {
        // The sheet is built from `shown()` at this moment, so each call starts from the result of
        // the edit before it. A sheet kept across edits would hold an old card and be refused.
        CardEditorSheet sheet({newUuid(), shown(), mode}, [&](const CardEdit& e) { model->commitEdit(e); }, [] {});
        sheet.show();
        act(sheet);
        // A click on a disabled button does nothing and leaves no error, so without this check an
        // edit that was never sent would pass for an accepted one.
        EXPECT_TRUE(sheet.confirmButton()->isEnabled());
        QTest::mouseClick(sheet.confirmButton(), Qt::LeftButton);
        return sheet.error();
    }

    // The old model is destroyed before the new one is constructed. Assigning alone would build
    // the second while the first still exists.
    void reopen(std::unique_ptr<LessonModel>& m) {
        m.reset();
        m = std::make_unique<LessonModel>(&translator, &whisper, settings);
        testsupport::openLessonAndWait(*m, lesson());
    }
};

// Selecting everything first makes the typed text replace the old text instead of being inserted
// into it.
void retype(QPlainTextEdit* editor, const QString& text) {
    editor->setFocus();
    editor->selectAll();
    typing::typeText(editor, text);
}

} // namespace

TEST_F(EditorRoundTrip, EveryEditorEditSurvivesReopeningTheLesson) {
    EXPECT_FALSE(edit(Mode::Title{}, [](CardEditorSheet& s) { retype(s.zhEditor(), QStringLiteral("特征值与特征向量")); }));
    // The ids are copied because merging and deleting shift the positions: an index taken now
    // would name another point later.
    const QUuid p0 = shown().points[0].id, p1 = shown().points[1].id, p2 = shown().points[2].id;
    EXPECT_FALSE(edit(Mode::Point{p0}, [](CardEditorSheet& s) {
        retype(s.enEditor(), QStringLiteral("An eigenvector keeps its line."));
        s.keyToggle()->click();
    }));
    EXPECT_FALSE(edit(Mode::AddNote{}, [](CardEditorSheet& s) { retype(s.zhEditor(), QStringLiteral("问老师：零特征值？")); }));
    // The points go from p0, p1, p2, note to p0, merged, note. Deleting p0 below then leaves two:
    // the merged one and the note.
    EXPECT_FALSE(edit(Mode::Merge{}, [&](CardEditorSheet& s) {
        s.mergeBox(p1)->click();
        s.mergeBox(p2)->click();
    }));
    EXPECT_FALSE(edit(Mode::Delete{p0}, [](CardEditorSheet&) {}));

    const CanvasNoteRequest noteRequest{newUuid(), {newUuid(), {}, BoardColor::yellow, 300, 80, 240, 66.0, kAt}, true};
    CanvasNoteEditor noteEditor(noteRequest, [&](const BoardOp& op) { model->applyBoardOp(op); }, [] {});
    // The leading space and the final line break are typed on purpose: the saved text is expected
    // without them.
    typing::typeText(noteEditor.textEditor(), QStringLiteral(" 复习第三章\n"));
    QTest::mouseClick(noteEditor.saveButton(), Qt::LeftButton);
    EXPECT_FALSE(noteEditor.error());

    // The group refers to the note by the id given in `noteRequest`, so the note has to be saved
    // under that id first.
    const CanvasGroupRequest groupRequest{
        newUuid(), {newUuid(), {}, {{BoardRef::Kind::card, card.id}, {BoardRef::Kind::note, noteRequest.note.id}},
                    BoardColor::blue, kAt},
        true};
    CanvasGroupEditor groupEditor(groupRequest, [&](const BoardOp& op) { model->applyBoardOp(op); }, [] {});
    typing::typeText(groupEditor.titleField(), QStringLiteral("第三章"));
    QTest::mouseClick(groupEditor.saveButton(), Qt::LeftButton);
    EXPECT_FALSE(groupEditor.error());

    // A copy, since reopening destroys the model that `shown()` refers into.
    const NoteCard edited = shown();
    ASSERT_EQ(edited.titleZh, "特征值与特征向量");
    ASSERT_EQ(edited.points.size(), 2u);
    EXPECT_EQ(edited.points[0].en, "Its length is scaled.\nThe factor is the eigenvalue.");
    EXPECT_EQ(edited.points[1].zh, "问老师：零特征值？");
    // Title, point, added note, merge and delete make five. The sticky note and the group go
    // through `applyBoardOp` and are not counted here.
    EXPECT_EQ(model->edits().size(), 5u);
    const LessonBoard board = model->board();
    ASSERT_EQ(board.notes.size(), 1u);
    EXPECT_EQ(board.notes[0].text, "复习第三章");

    // Reopened as saved.
    reopen(model);
    ASSERT_EQ(model->canvas().cards.size(), 1u);
    // Dates are stored in whole seconds.
    NoteCard stored = edited;
    // Only this field is adjusted; the rest of the card must match exactly. The dereference relies
    // on the edits above having set the date.
    stored.editedAt = wholeSeconds(*edited.editedAt);
    EXPECT_TRUE(shown() == stored);
    EXPECT_TRUE(model->board() == board);

    // Reopened from a snapshot that lags every edit: the edit log brings the card back.
    model.reset();
    {
        // The model is gone before the folder is written by hand, and the block ends this writer
        // before the lesson is opened again.
        LessonFiles files(lesson());
        files.snapshot({card}, std::nullopt);
    }
    reopen(model);
    ASSERT_EQ(model->canvas().cards.size(), 1u);
    EXPECT_EQ(shown().titleZh, edited.titleZh);
    EXPECT_EQ(shown().points, edited.points);
    EXPECT_TRUE(model->board() == board);
}

TEST_F(EditorRoundTrip, AStaleEditIsRefusedInTheOpenSheet) {
    CardEditorSheet sheet({newUuid(), shown(), Mode::Title{}}, [&](const CardEdit& e) { model->commitEdit(e); }, [] {});
    sheet.show();
    // The card changes in the background while the sheet is open.
    LessonCanvas changed = model->canvas();
    // The background change touches the English title while the sheet retypes the Chinese one, so
    // the refusal does not depend on both changing the same field.
    changed.cards[0].titleEn = QStringLiteral("Changed elsewhere");
    model->setCanvas(changed);

    retype(sheet.zhEditor(), QStringLiteral("新标题"));
    QTest::mouseClick(sheet.confirmButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.error(), QStringLiteral("卡片已在后台更新。请取消后重新打开编辑，避免覆盖新内容。"));
    // A child widget counts as visible only while its window is shown, hence the `sheet.show()`
    // above.
    EXPECT_TRUE(sheet.errorLabel()->isVisible());
    // The refused edit leaves no trace: nothing is recorded, and the background change stays.
    EXPECT_TRUE(model->edits().empty());
    EXPECT_EQ(shown().titleEn, "Changed elsewhere");
}

TEST_F(EditorRoundTrip, ClickingASourceSentencePlaysThroughTheModel) {
    // A lesson whose 120 s recording plays through the device-free output.
    model.reset();
    {
        LessonFiles files(lesson());
        // The segment starts at 0 and lasts 120 s, so it covers all three sentences and a position
        // in the recording equals the lesson time.
        files.log(RecordingSegment{QStringLiteral("rec-0000.caf"), 0, 120, false}, QStringLiteral("recording.jsonl"));
    }
    ASSERT_TRUE(makeTone(lessonFile(QStringLiteral("rec-0000.caf")), 120));
    model = std::make_unique<LessonModel>(&translator, &whisper, settings);
    model->playback().replaceOutput(std::make_unique<ManualPlayerOutput>());
    testsupport::openLessonAndWait(*model, lesson());

    std::optional<QString> failure;
    // Each call reads the model afresh, but the popover keeps what it was given until `setInputs`
    // is called.
    const auto inputs = [&] {
        return CanvasSourcePopover::Inputs{model->canvas(), model->chunks(), std::nullopt, model->canPlayContinuous(),
                                           model->continuousPlayHint()};
    };
    // The refusal is caught here because Qt does not support exceptions passing through its event
    // handling, and a click ends up in this callback.
    const auto play = [&](const QUuid& id) {
        try {
            model->playFrom(id);
        } catch (const Error& e) {
            failure = e.description();
        }
    };
    // The second point rests on s2 alone, so exactly one sentence is listed.
    CanvasSourcePopover popover({shown().id, shown().points[1].id}, inputs(), play);
    popover.show();
    ASSERT_EQ(popover.sentences().size(), 1u);
    TranscriptRowsView* rows = popover.list()->rows();
    const auto row = rows->timeRect(s2.id);
    ASSERT_TRUE(row);
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, row->center());
    EXPECT_FALSE(failure);
    EXPECT_TRUE(model->playback().isPlaying());
    // s2 starts at 70 s, so playback begins at 67 s.
    EXPECT_EQ(model->playback().positionSec(), s2.startSec - 3) << "from three seconds before the sentence";

    // While listening the model refuses; the popover, told so, offers nothing.
    model->playback().stop();
    model->sessionMachine().assume(LessonModel::SessionState::listening);
    // Called directly, not by a click, so that the model's own refusal is tested while the popover
    // still holds its old inputs.
    play(s2.id);
    EXPECT_EQ(failure, QStringLiteral("暂停听课后可回放"));
    popover.setInputs(inputs());
    EXPECT_FALSE(popover.playMenuButton()->isEnabled());
    EXPECT_EQ(popover.hintLabel()->text(), "暂停听课后可回放");
}
