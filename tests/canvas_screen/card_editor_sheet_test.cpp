// The card editor sheet driven as a user would: modes and titles, what enables the confirm button,
// the edit handed to the committer, Return and Escape, and a refusal shown in the open sheet.
#include "canvas_screen/card_editor_sheet.h"

#include "typing.h"
#include "records/error.h"
#include "records/ids.h"
#include "window/window_style.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

using namespace pelmor;
using Mode = CanvasEditorRequest;

namespace {

// The three points differ so that one card serves all the modes: a teacher point in both languages
// with a span from 62 to 65 seconds, an AI point in English only that is already a key point, and
// an own point in Chinese only that is already marked edited. Ids are new on each call, so a test
// has to keep one card and take its point ids from that same card.
NoteCard sampleCard() {
    NoteCard c;
    c.id = newUuid();
    c.createdAt = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);
    c.startSec = 60;
    c.endSec = 90;
    c.titleEn = QStringLiteral("Eigenvalues");
    c.titleZh = QStringLiteral("特征值");
    c.points.emplace_back(newUuid(), QStringLiteral("A matrix scales its eigenvectors."), QStringLiteral("矩阵缩放特征向量。"),
                          false, NoteSource::teacher,
                          std::vector<AudioSpan>{{62, 65, newUuid(), AudioSpan::Precision::sentence}}, false);
    c.points.emplace_back(newUuid(), QStringLiteral("Summary"), QString(), true, NoteSource::ai, std::vector<AudioSpan>{},
                          false);
    c.points.emplace_back(newUuid(), QString(), QStringLiteral("我的想法"), false, NoteSource::mine,
                          std::vector<AudioSpan>{}, true);
    return c;
}

// A sheet over a request, with the edits it committed and the cancels it reported.
struct Harness {
    // Members are destroyed in reverse order, so the sheet goes before the request, the edits and
    // the counter that its callbacks reach. Keep it declared last.
    CanvasEditorRequest request;
    std::vector<CardEdit> committed;
    int cancels = 0;
    // While this holds a text the committer throws it instead of recording the edit; reset it and
    // the next confirm goes through.
    std::optional<QString> refuseWith;
    std::unique_ptr<CardEditorSheet> sheet;

    // Both callbacks capture this, so a harness has to stay where it was built: after a move they
    // would still write to the old object.
    Harness(NoteCard card, CanvasEditorRequest::Mode mode) : request{newUuid(), std::move(card), mode} {
        sheet = std::make_unique<CardEditorSheet>(
            request,
            [this](const CardEdit& e) {
                // The throw comes before the push, so a refused edit leaves the committed list as
                // it was.
                if (refuseWith) throw Error(QStringLiteral("LessonModel.EditFailure"), 4, *refuseWith);
                committed.push_back(e);
            },
            [this] { ++cancels; });
    }
    bool canConfirm() const { return sheet->confirmButton()->isEnabled(); }
    // A disabled button ignores the click, which is why tests assert canConfirm() first: otherwise
    // a missing edit would not say which half failed.
    void confirm() { QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton); }
};

// Selecting everything first makes the typed text replace what the editor holds instead of being
// added to it.
void type(QPlainTextEdit* editor, const QString& text) {
    editor->setFocus();
    editor->selectAll();
    typing::typeText(editor, text);
}

} // namespace

TEST(CardEditorSheet, EachModeHasItsTitleAndConfirmButton) {
    const NoteCard c = sampleCard();
    const struct {
        CanvasEditorRequest::Mode mode;
        const char* title;
        const char* confirm;
        // Whether the mode has text editors. Delete and Merge return a null zhEditor(), so only
        // the other three modes may use it without a check.
        bool texts;
        bool canConfirmAtOnce; // only a deletion needs no input
    } cases[] = {
        {Mode::Point{c.points[0].id}, "编辑要点", "保存", true, false},
        {Mode::Delete{c.points[0].id}, "删除要点", "确认删除", false, true},
        {Mode::Title{}, "编辑卡片标题", "保存", true, false},
        {Mode::AddNote{}, "加批注", "保存", true, false},
        {Mode::Merge{}, "合并要点", "保存", false, false},
    };
    for (const auto& k : cases) {
        // A new sheet per row, so no mode sees input left by the one before.
        Harness h(c, k.mode);
        EXPECT_EQ(h.sheet->windowTitle(), QString::fromUtf8(k.title));
        EXPECT_EQ(h.sheet->confirmButton()->text(), QString::fromUtf8(k.confirm));
        EXPECT_EQ(h.sheet->zhEditor() != nullptr, k.texts) << k.title;
        EXPECT_EQ(h.canConfirm(), k.canConfirmAtOnce) << k.title;
        EXPECT_EQ(h.sheet->size(), QSize(620, 560));
        // The sheet is not shown here, so isVisible() would be false whatever the label's state.
        // isVisibleTo() asks whether the label would appear once the sheet does.
        EXPECT_FALSE(h.sheet->errorLabel()->isVisibleTo(h.sheet.get()));
    }
}

TEST(CardEditorSheet, TitleModeStartsWithTheTitlesAndSavesAChange) {
    Harness h(sampleCard(), Mode::Title{});
    EXPECT_EQ(h.sheet->zhEditor()->toPlainText(), "特征值");
    EXPECT_EQ(h.sheet->enEditor()->toPlainText(), "Eigenvalues");
    EXPECT_EQ(h.sheet->keyToggle(), nullptr);

    type(h.sheet->zhEditor(), QStringLiteral("特征值与特征向量"));
    ASSERT_TRUE(h.canConfirm());
    h.confirm();
    ASSERT_EQ(h.committed.size(), 1u);
    const CardEdit& e = h.committed[0];
    EXPECT_EQ(e.kind, CardEdit::Kind::editTitle);
    EXPECT_EQ(e.after.titleZh, "特征值与特征向量");
    EXPECT_EQ(e.after.titleEn, "Eigenvalues");
    EXPECT_TRUE(e.after.userEdited);
    // The edit carries the whole card as it was when the sheet opened, not only the changed title;
    // this is the state a committer can compare with its own.
    EXPECT_TRUE(e.before == h.request.card);

    // The harness leaves the sheet open after a commit, and the sheet still measures changes
    // against the card in the request, not against the edit just saved.
    type(h.sheet->zhEditor(), QStringLiteral("特征值"));
    EXPECT_FALSE(h.canConfirm()) << "back to the stored titles";
}

TEST(CardEditorSheet, PointModeKeyToggleAloneMakesAnEdit) {
    const NoteCard c = sampleCard();
    Harness h(c, Mode::Point{c.points[0].id});
    EXPECT_EQ(h.sheet->enEditor()->toPlainText(), c.points[0].en);
    EXPECT_EQ(h.sheet->zhEditor()->toPlainText(), c.points[0].zh);
    auto* provenance = h.sheet->findChild<QLabel*>(QStringLiteral("canvas-card-editor-provenance"));
    ASSERT_NE(provenance, nullptr);
    // The times are the span's seconds as minutes and seconds: 62 gives 01:02 and 65 gives 01:05.
    EXPECT_EQ(provenance->text(), "老师原话 · 01:02–01:05");

    // Without a position QTest clicks the centre, which on a wide toggle can lie beyond the part
    // that reacts; 6 pixels from the left at half height stays near its start.
    QTest::mouseClick(h.sheet->keyToggle(), Qt::LeftButton, {}, QPoint(6, h.sheet->keyToggle()->height() / 2));
    ASSERT_TRUE(h.sheet->isKey());
    ASSERT_TRUE(h.canConfirm());
    h.confirm();
    ASSERT_EQ(h.committed.size(), 1u);
    EXPECT_EQ(h.committed[0].kind, CardEdit::Kind::editPoint);
    EXPECT_TRUE(h.committed[0].after.points[0].isKey);
    EXPECT_EQ(h.committed[0].after.points[0].en, c.points[0].en);
}

TEST(CardEditorSheet, AddNoteNeedsTextAndAppendsAnOwnPoint) {
    const NoteCard c = sampleCard();
    Harness h(c, Mode::AddNote{});
    EXPECT_EQ(h.sheet->zhEditor()->toPlainText(), "");
    // Spaces in one editor and a line break in the other: neither counts as text, so no edit is
    // proposed and the button stays off.
    type(h.sheet->zhEditor(), QStringLiteral("   "));
    h.sheet->enEditor()->setPlainText(QStringLiteral("\n"));
    EXPECT_FALSE(h.canConfirm()) << "blank";
    EXPECT_FALSE(h.sheet->proposedEdit());

    // The spaces go first, because the new point's Chinese text is expected to be exactly empty.
    // Text in one language is enough for a note.
    h.sheet->zhEditor()->clear();
    type(h.sheet->enEditor(), QStringLiteral("Ask about the proof"));
    ASSERT_TRUE(h.canConfirm());
    h.confirm();
    ASSERT_EQ(h.committed.size(), 1u);
    const CardEdit& e = h.committed[0];
    EXPECT_EQ(e.kind, CardEdit::Kind::addNote);
    // The sample card has three points, so the note becomes the fourth, at the end.
    ASSERT_EQ(e.after.points.size(), c.points.size() + 1);
    const NotePoint& p = e.after.points.back();
    EXPECT_EQ(p.en, "Ask about the proof");
    EXPECT_EQ(p.zh, "");
    EXPECT_EQ(p.source, NoteSource::mine);
    EXPECT_TRUE(p.spans.empty());
    EXPECT_TRUE(p.edited);
    EXPECT_FALSE(p.isKey);
    EXPECT_FALSE(p.id.isNull());
}

TEST(CardEditorSheet, MergeEnablesWithTheSecondTick) {
    const NoteCard c = sampleCard();
    Harness h(c, Mode::Merge{});
    // Shown so that the rows are laid out: the click further down is placed from the row's real
    // width.
    h.sheet->show();
    QCheckBox* first = h.sheet->mergeBox(c.points[0].id);
    QCheckBox* third = h.sheet->mergeBox(c.points[2].id);
    ASSERT_TRUE(first && third);
    first->click();
    EXPECT_FALSE(h.canConfirm());
    // A click on the row's text ticks its box too.
    QTest::mouseClick(third->parentWidget(), Qt::LeftButton, {}, QPoint(third->parentWidget()->width() - 4, 4));
    EXPECT_TRUE(third->isChecked());
    ASSERT_TRUE(h.canConfirm());
    h.confirm();
    ASSERT_EQ(h.committed.size(), 1u);
    const CardEdit& e = h.committed[0];
    EXPECT_EQ(e.kind, CardEdit::Kind::mergePoints);
    // Points 0 and 2 become one and the AI point between them stays, so three points leave two.
    // The merged one takes the place of the first.
    ASSERT_EQ(e.after.points.size(), 2u);
    // A teacher point merged with an own point counts as the user's own.
    EXPECT_EQ(e.after.points[0].source, NoteSource::mine);
    EXPECT_EQ(e.after.points[0].zh, "矩阵缩放特征向量。\n我的想法");
}

TEST(CardEditorSheet, DeleteConfirmsWithReturnAndCancelsWithEscape) {
    const NoteCard c = sampleCard();
    {
        Harness h(c, Mode::Delete{c.points[0].id});
        // Chinese comes first, then an empty line, then the English.
        EXPECT_EQ(h.sheet->deletedText()->text(), "矩阵缩放特征向量。\n\nA matrix scales its eigenvectors.");
        const QColor face = h.sheet->confirmButton()->palette().color(QPalette::Button);
        // Red must be more than twice the stronger of the other two: a red of 180 passes only with
        // green and blue both below 90.
        EXPECT_GT(face.red(), 2 * std::max(face.green(), face.blue())) << "tinted red";
        EXPECT_GE(WindowStyle::contrast(Qt::white, face), 4.5) << "its white text does not read";
        ASSERT_TRUE(h.canConfirm());
        h.sheet->show();
        // The key goes to the sheet itself, not to the button, so this covers Return as the sheet
        // handles it.
        QTest::keyClick(h.sheet.get(), Qt::Key_Return);
        ASSERT_EQ(h.committed.size(), 1u);
        EXPECT_EQ(h.committed[0].kind, CardEdit::Kind::deletePoint);
        EXPECT_EQ(h.committed[0].after.points.size(), c.points.size() - 1);
        // Committing did not close the sheet, so the same one can still report a cancel.
        QTest::keyClick(h.sheet.get(), Qt::Key_Escape);
        EXPECT_EQ(h.cancels, 1);
    }
    {
        // An id that names no point of the card, as when the point has gone before the sheet
        // opens. Calling commit() directly bypasses the disabled button and must still hand over
        // nothing.
        Harness gone(c, Mode::Delete{newUuid()});
        EXPECT_EQ(gone.sheet->deletedText()->text(), "");
        EXPECT_FALSE(gone.canConfirm());
        gone.sheet->commit();
        EXPECT_TRUE(gone.committed.empty());
    }
    {
        // Editing a missing point behaves alike: empty editors and nothing to save.
        Harness gone(c, Mode::Point{newUuid()});
        EXPECT_EQ(gone.sheet->zhEditor()->toPlainText(), "");
        EXPECT_EQ(gone.sheet->enEditor()->toPlainText(), "");
        EXPECT_FALSE(gone.canConfirm());
    }
}

TEST(CardEditorSheet, ARefusalIsShownInRedAndTheSheetStaysOpen) {
    const NoteCard c = sampleCard();
    // The AI point, which starts as "Summary" with no Chinese text.
    Harness h(c, Mode::Point{c.points[1].id});
    // isVisible() on the error label further down is true only if the sheet itself is on screen.
    h.sheet->show();
    const QString stale = QStringLiteral("卡片已在后台更新。请取消后重新打开编辑，避免覆盖新内容。");
    h.refuseWith = stale;
    type(h.sheet->enEditor(), QStringLiteral("Summary, revised"));
    h.confirm();
    EXPECT_TRUE(h.committed.empty());
    EXPECT_EQ(h.sheet->error(), stale);
    EXPECT_TRUE(h.sheet->errorLabel()->isVisible());
    EXPECT_EQ(h.sheet->errorLabel()->text(), stale);
    const QColor red = h.sheet->errorLabel()->palette().color(QPalette::WindowText);
    EXPECT_GT(red.red(), 2 * std::max(red.green(), red.blue()));
    EXPECT_GE(WindowStyle::contrast(red, h.sheet->palette().color(QPalette::Window)), 4.5) << "the reason does not read";
    EXPECT_TRUE(h.sheet->isVisible());
    EXPECT_EQ(h.sheet->enEditor()->toPlainText(), "Summary, revised") << "the typed text stays";
    EXPECT_EQ(h.cancels, 0);

    h.refuseWith.reset();
    // The same text is confirmed again without retyping, so the refusal must have left both the
    // editor and the confirm button usable.
    h.confirm();
    EXPECT_EQ(h.committed.size(), 1u);
}
