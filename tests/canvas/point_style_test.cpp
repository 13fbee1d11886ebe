// How a note point is presented: mark badges, source labels, text colour; and the board colours.
#include "canvas/board_colors.h"
#include "canvas/canvas_card_drawing.h"
#include "window/canvas_point_style.h"

#include "canvas_fixtures.h"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;

// The default id is evaluated on each call, so marks are distinct unless a test passes the same id
// to make two records of one mark.
LessonMark mark(LessonMark::Kind kind, double at, double back, bool deleted = false, QUuid id = QUuid::createUuid()) {
    LessonMark m = LessonMark::make(kind, at, back, baseTime());
    m.id = id;
    m.deleted = deleted;
    return m;
}

TEST(CanvasPointStyle, BadgesCountMarksWhoseLookBackMeetsASpan) {
    using K = LessonMark::Kind;
    const QString confused = QStringLiteral("🔴 没听懂");
    const QString emphasis = QStringLiteral("⭐ 老师强调");
    struct Case {
        const char* name;
        std::vector<AudioSpan> spans;
        std::vector<LessonMark> marks;
        QString badges;
    };
    // Shared by the records in the delete and restore cases: the last one in the list decides
    // whether the mark counts.
    const QUuid twice = QUuid::createUuid();
    // A mark's window runs from its time minus the look-back up to its time, both ends included. A
    // mark at 100 looking back 30 covers 70 to 100, so a span of 60 to 70 just touches it and one
    // starting at 101 misses. A span of no length, such as 0 to 0, can still match.
    const Case cases[] = {
        {"span ends where the window starts", {span(60, 70)}, {mark(K::confused, 100, 30)}, confused},
        {"span starts after the mark", {span(101, 110)}, {mark(K::confused, 100, 30)}, {}},
        {"window clipped at zero", {span(0, 0)}, {mark(K::emphasis, 10, 30)}, emphasis},
        {"both kinds, confused first", {span(5, 8)}, {mark(K::emphasis, 10, 30), mark(K::confused, 9, 5)},
         confused + QStringLiteral("  ") + emphasis},
        {"later record deletes", {span(5, 8)}, {mark(K::confused, 9, 5, false, twice), mark(K::confused, 9, 5, true, twice)}, {}},
        {"later record restores", {span(5, 8)}, {mark(K::confused, 9, 5, true, twice), mark(K::confused, 9, 5, false, twice)},
         confused},
        {"no spans", {}, {mark(K::confused, 9, 5)}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(CanvasPointStyle::badges(c.spans, c.marks), c.badges) << c.name;
}

TEST(CanvasPointStyle, LabelsAndInk) {
    NotePoint p = point(QStringLiteral("中"), QStringLiteral("en"), NoteSource::ai);
    p.edited = true;
    // The edited suffix is added to the source's own label, so the flag is cleared before the
    // plain labels are checked.
    EXPECT_EQ(CanvasPointStyle::label(p), QStringLiteral("AI 总结 · 已编辑"));
    p.edited = false;
    p.source = NoteSource::teacher;
    EXPECT_EQ(CanvasPointStyle::label(p), QStringLiteral("老师原话"));
    // Teacher points share the cards' ordinary ink, while the user's own points below get a
    // separate blue.
    EXPECT_EQ(CanvasPointStyle::ink(p), CanvasCardDrawing::ink());
    p.source = NoteSource::mine;
    EXPECT_EQ(CanvasPointStyle::label(p), QStringLiteral("我的批注"));
    EXPECT_EQ(CanvasPointStyle::ink(p), QColor::fromRgbF(0.12f, 0.37f, 0.57f));
}

TEST(BoardColors, LabelsAndInks) {
    for (BoardColor c : allBoardColors) {
        // Cyan is the one colour whose label has two characters, so it is excepted from the
        // single-character rule.
        EXPECT_EQ(boardColorLabel(c).size(), c == BoardColor::cyan ? 2 : 1) << int(c);
        EXPECT_TRUE(boardColorInk(c).isValid());
    }
    EXPECT_EQ(boardColorLabel(BoardColor::cyan), QStringLiteral("天蓝"));
    EXPECT_EQ(boardColorLabel(BoardColor::brown), QStringLiteral("棕"));
    EXPECT_EQ(boardColorInk(BoardColor::black), CanvasCardDrawing::ink());
    EXPECT_EQ(boardColorInk(BoardColor::yellow), QColor::fromRgbF(0.87f, 0.67f, 0.04f));
}

} // namespace
} // namespace pelmor
