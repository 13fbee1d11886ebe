/*
 * Builds an original note card and a reorganized candidate, drives the sheet that compares them,
 * and checks the texts for times and audio sources of single points. Each sheet test passes the
 * two cards, a selection made from them and its callbacks to a ReorganizeDiffSheet, then finds
 * widgets by object name and works them with clicks and keys. The ticked boxes decide the CardEdit
 * handed to the confirm callback, and an Error thrown there comes back as text in the sheet. The
 * last test needs no widget.
 */
#include "records/ids.h"
#include "window/canvas_point_style.h"
#include "window/reorganize_diff_sheet.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmor;

namespace {

AudioSpan sentenceSpan(double start, double end) { return {start, end, newUuid(), AudioSpan::Precision::sentence}; }

// Each call makes a new id, and box() finds a point's checkbox by that id. An empty zh leaves a
// point with English text only.
NotePoint point(const char* en, const char* zh, NoteSource source, std::vector<AudioSpan> spans, bool edited = false) {
    return NotePoint(newUuid(), QString::fromUtf8(en), QString::fromUtf8(zh), false, source, std::move(spans), edited);
}

// The points are kept beside the cards so that a test can look up their boxes and state the
// expected result by the same ids.
struct Pair {
    NoteCard original;
    NoteCard candidate;
    NotePoint editedA, plainB, mineC, x, y;
};

// An original card with an edited teacher point, a plain AI point and the user's own note; the
// candidate with two AI points away from their audio and the copied note.
Pair pair() {
    // The order follows the members of Pair: both cards start empty and are filled below.
    Pair p{{}, {}, point("Heaps are trees", "堆是树", NoteSource::teacher, {sentenceSpan(0, 5)}, true),
           point("Old summary", "旧总结", NoteSource::ai, {sentenceSpan(6, 9)}),
           point("my note", "", NoteSource::mine, {}, true),
           point("Insertion is log n", "插入是 log n", NoteSource::ai, {sentenceSpan(10, 14)}),
           point("Heapify is linear", "", NoteSource::ai, {sentenceSpan(20, 24), sentenceSpan(25, 28)})};
    p.original.id = newUuid();
    p.original.createdAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    p.original.endSec = 30;
    p.original.titleEn = QStringLiteral("Segment 2");
    p.original.titleZh = QStringLiteral("第 2 段（未整理）· Heaps…");
    p.original.points = {p.editedA, p.plainB, p.mineC};
    p.original.isRaw = true;
    // Copied only after the id, date and end are set, so both cards share them; the sheet does not
    // apply a candidate with another id.
    p.candidate = p.original;
    p.candidate.titleEn = QStringLiteral("Binary heaps");
    p.candidate.titleZh = QStringLiteral("二叉堆");
    p.candidate.points = {p.x, p.y, p.mineC};
    p.candidate.isRaw = false;
    return p;
}

// A missing name is reported here as a failure, unlike in box(), where null can be the expected
// answer.
template <typename W>
W* child(QWidget& sheet, const QString& name) {
    W* w = sheet.findChild<W*>(name);
    EXPECT_TRUE(w) << name.toStdString();
    return w;
}

// The user's note has the same id in both cards, so the prefix is what tells the two sides apart.
// Null means the point has no box on that side.
QCheckBox* box(QWidget& sheet, bool original, const NotePoint& p) {
    return sheet.findChild<QCheckBox*>((original ? QStringLiteral("original-") : QStringLiteral("candidate-")) +
                                       uuidText(p.id));
}

// The search is recursive, so labels nested anywhere inside a scroll area are found.
QStringList labelsIn(QWidget* w) {
    QStringList out;
    for (QLabel* l : w->findChildren<QLabel*>()) out << l->text();
    return out;
}

TEST(ReorganizeDiffSheet, ShowsBothCardsWithTheDefaultChoice) {
    const Pair p = pair();
    ReorganizeDiffSheet sheet(p.original, p.candidate, ReorganizeSelection(p.original, p.candidate), {}, {});
    sheet.show();
    EXPECT_EQ(sheet.size(), QSize(880, 620));

    // Stops the test before a missing box is dereferenced below.
    ASSERT_TRUE(box(sheet, true, p.editedA) && box(sheet, true, p.plainB) && box(sheet, true, p.mineC));
    EXPECT_TRUE(box(sheet, true, p.editedA)->isChecked());
    EXPECT_EQ(box(sheet, true, p.editedA)->text(), QStringLiteral("老师原话 · 已编辑"));
    EXPECT_FALSE(box(sheet, true, p.plainB)->isChecked());
    EXPECT_EQ(box(sheet, true, p.plainB)->text(), QStringLiteral("AI 总结"));
    QCheckBox* mine = box(sheet, true, p.mineC);
    EXPECT_TRUE(mine->isChecked());
    EXPECT_FALSE(mine->isEnabled()); // the user's own note cannot be unticked
    EXPECT_EQ(mine->text(), QStringLiteral("我的批注 · 已编辑"));

    ASSERT_TRUE(box(sheet, false, p.x) && box(sheet, false, p.y));
    EXPECT_TRUE(box(sheet, false, p.x)->isChecked());
    EXPECT_TRUE(box(sheet, false, p.y)->isChecked());
    EXPECT_FALSE(box(sheet, false, p.mineC)); // the candidate's copy of the note is not listed
    EXPECT_TRUE(child<QCheckBox>(sheet, QStringLiteral("reorganize-use-title"))->isChecked());

    const QStringList right = labelsIn(child<QScrollArea>(sheet, QStringLiteral("reorganize-candidate")));
    EXPECT_TRUE(right.contains(QStringLiteral("插入是 log n")));
    EXPECT_TRUE(right.contains(QStringLiteral("Heapify is linear")));
    EXPECT_TRUE(right.contains(QStringLiteral("00:10–00:14")));
    // The range is that of the first span, 20 to 24, with the number of spans after it; it is not
    // stretched to 28.
    EXPECT_TRUE(right.contains(QStringLiteral("00:20–00:24 · 2 段")));
    const QStringList left = labelsIn(child<QScrollArea>(sheet, QStringLiteral("reorganize-original")));
    EXPECT_TRUE(left.contains(QStringLiteral("无原声")));
    EXPECT_FALSE(child<QLabel>(sheet, QStringLiteral("reorganize-error"))->isVisible());
    EXPECT_TRUE(child<QPushButton>(sheet, QStringLiteral("reorganize-apply"))->isEnabled());
}

TEST(ReorganizeDiffSheet, ApplyFollowsTheBoxesAndCommitsOneEdit) {
    const Pair p = pair();
    std::vector<CardEdit> committed;
    int cancels = 0;
    ReorganizeDiffSheet sheet(p.original, p.candidate, ReorganizeSelection(p.original, p.candidate),
                              [&](const CardEdit& e) { committed.push_back(e); }, [&] { ++cancels; });
    sheet.show();
    auto* apply = child<QPushButton>(sheet, QStringLiteral("reorganize-apply"));

    // Ticking back exactly the original card, titles off: nothing to apply.
    box(sheet, true, p.plainB)->click();
    box(sheet, false, p.x)->click();
    box(sheet, false, p.y)->click();
    child<QCheckBox>(sheet, QStringLiteral("reorganize-use-title"))->click();
    EXPECT_FALSE(apply->isEnabled());
    // A disabled button ignores click(), so the callback must not run.
    apply->click();
    EXPECT_TRUE(committed.empty());

    box(sheet, false, p.y)->click();
    EXPECT_TRUE(apply->isEnabled());
    QTest::keyClick(&sheet, Qt::Key_Return); // the default button
    ASSERT_EQ(committed.size(), 1u);
    const CardEdit& e = committed[0];
    EXPECT_EQ(e.kind, CardEdit::Kind::reorganize);
    EXPECT_EQ(e.before, p.original);
    // Ticked original points come first, then the ticked candidate point, and the user's note
    // stays last although it was third in the original.
    EXPECT_EQ(e.after.points, (std::vector<NotePoint>{p.editedA, p.plainB, p.y, p.mineC}));
    // The title box is off, so the old title stays, yet the card still stops being raw.
    EXPECT_EQ(e.after.titleEn, p.original.titleEn);
    EXPECT_FALSE(e.after.isRaw);
    EXPECT_TRUE(e.after.userEdited);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(cancels, 0);
}

TEST(ReorganizeDiffSheet, FailedCommitStaysOpenWithTheReason) {
    const Pair p = pair();
    const QString stale = QStringLiteral("卡片已在后台更新。请取消后重新打开编辑，避免覆盖新内容。");
    int confirms = 0, cancels = 0;
    ReorganizeDiffSheet sheet(
        p.original, p.candidate, ReorganizeSelection(p.original, p.candidate),
        [&](const CardEdit&) {
            ++confirms;
            // The sheet has to catch this and show the message alone, without the domain or code.
            throw Error(QStringLiteral("LessonModel.EditFailure"), 3, stale);
        },
        [&] { ++cancels; });
    sheet.show();
    // A copy taken before the failure, to prove that the ticks survive it.
    const ReorganizeSelection before = sheet.selection();
    child<QPushButton>(sheet, QStringLiteral("reorganize-apply"))->click();
    EXPECT_EQ(confirms, 1);
    EXPECT_TRUE(sheet.isVisible());
    auto* line = child<QLabel>(sheet, QStringLiteral("reorganize-error"));
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), stale);
    EXPECT_EQ(sheet.selection(), before);

    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(confirms, 1);
    EXPECT_FALSE(sheet.isVisible());
}

TEST(ReorganizeDiffSheet, CardsOfDifferentIdsCannotBeApplied) {
    Pair p = pair();
    p.candidate.id = newUuid();
    int confirms = 0;
    ReorganizeDiffSheet sheet(p.original, p.candidate, ReorganizeSelection(p.original, p.candidate),
                              [&](const CardEdit&) { ++confirms; }, {});
    sheet.show();
    auto* apply = child<QPushButton>(sheet, QStringLiteral("reorganize-apply"));
    EXPECT_FALSE(apply->isEnabled());
    // Called directly to get past the disabled button: apply() must refuse by itself.
    sheet.apply();
    EXPECT_EQ(confirms, 0);
    EXPECT_TRUE(sheet.isVisible());
}

TEST(CanvasPointStyle, TimestampsAndProvenance) {
    // Seconds are cut, not rounded, and minutes run past 59: 3725.9 is 62 minutes and 5.9 seconds,
    // so 62:05. Negative, non-finite and huge values give dashes, while -0.0 counts as zero.
    struct Case {
        double sec;
        const char* text;
    } cases[] = {{0, "00:00"}, {-0.0, "00:00"}, {59.99, "00:59"}, {3725.9, "62:05"}, {-0.5, "--:--"},
                 {std::nan(""), "--:--"}, {std::numeric_limits<double>::infinity(), "--:--"},
                 {std::ldexp(1.0, 62), "--:--"}};
    for (const auto& c : cases) EXPECT_EQ(CanvasPointStyle::timestamp(c.sec), QString::fromUtf8(c.text)) << c.sec;

    NotePoint p = point("x", "y", NoteSource::ai, {});
    EXPECT_EQ(CanvasPointStyle::provenance(p), QStringLiteral("无原声"));
    p.spans = {sentenceSpan(61, 65.5)};
    EXPECT_EQ(CanvasPointStyle::provenance(p), QStringLiteral("01:01–01:05"));
    // One cardRange span is enough to mark the whole text as approximate, even though the first
    // span is exact. The range still comes from that first span, 61 to 65.5, and the count
    // includes all three.
    p.spans.push_back({0, 90, std::nullopt, AudioSpan::Precision::cardRange});
    p.spans.push_back(sentenceSpan(70, 72));
    EXPECT_EQ(CanvasPointStyle::provenance(p), QStringLiteral("大致位置 · 01:01–01:05 · 3 段"));
}

} // namespace
