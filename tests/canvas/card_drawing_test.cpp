// Card layout: where each text, row and button goes, how styles and text highlights colour it, the
// geometry of its text runs, and the card as plain text.
#include "canvas/board_colors.h"
#include "canvas/canvas_card_drawing.h"

#include "canvas_fixtures.h"

#include <QFontInfo>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace pelmor {
namespace {

using namespace test;
using TextRun = CanvasCardDrawing::TextRun;

CanvasCardDrawing layOut(const NoteCard& card, const BoardStyle& style = {}, const QHash<QUuid, BoardStyle>& points = {},
                         const std::vector<BoardTextAnnotation>& highlights = {},
                         const std::vector<LessonMark>& marks = {}) {
    return CanvasCardDrawing(card, marks, style, points, highlights);
}

// The run showing a field of the card, if any.
const TextRun* runOf(const CanvasCardDrawing& d, BoardTextAnchor::Field field, std::optional<QUuid> pointID = {}) {
    for (const TextRun& run : d.texts)
        if (run.anchor && run.anchor->field == field && run.anchor->pointID == pointID) return &run;
    return nullptr;
}

// The colour of the UTF-16 unit at `index` of a run.
QColor colourAt(const TextRun& run, int index) {
    for (const QTextLayout::FormatRange& r : run.layout()->formats())
        if (index >= r.start && index < r.start + r.length && r.format.hasProperty(QTextFormat::ForegroundBrush))
            return r.format.foreground().color();
    return index < run.text.size() ? run.color : QColor();
}

BoardTextAnnotation highlight(const NoteCard& card, const NotePoint& p, BoardTextAnchor::Field field, int location,
                              int length, BoardStyle style) {
    const QString& text = field == BoardTextAnchor::Field::zh ? p.zh : p.en;
    return {QUuid::createUuid(), BoardTextAnchor{card.id, p.id, field, location, length, text}, style, 14, baseTime()};
}

TEST(CardLayout, RunsSitWhereTheCardPutsThem) {
    NoteCard c = card(0);
    c.startSec = 65;
    c.endSec = 130;
    NotePoint teacher = point(QStringLiteral("供给"), QStringLiteral("supply"), NoteSource::teacher, {span(65, 70)});
    NotePoint mine = point(QStringLiteral("我的"), QStringLiteral("mine"), NoteSource::mine);
    c.points = {teacher, mine};
    const CanvasCardDrawing d = layOut(c);

    const TextRun& header = d.texts[0];
    EXPECT_EQ(header.text, QStringLiteral("01:05 – 02:10   ·   课堂笔记"));
    EXPECT_EQ(header.rect.x, 24);
    EXPECT_EQ(header.rect.y, 22);
    EXPECT_EQ(header.rect.width, 256);
    EXPECT_FALSE(header.anchor);

    const TextRun* zhTitle = runOf(d, BoardTextAnchor::Field::titleZh);
    ASSERT_TRUE(zhTitle);
    EXPECT_EQ(zhTitle->rect.x, 24);
    EXPECT_EQ(zhTitle->rect.width, 312);
    EXPECT_EQ(zhTitle->rect.y, header.rect.maxY() + 13);
    const TextRun* enTitle = runOf(d, BoardTextAnchor::Field::titleEn);
    ASSERT_TRUE(enTitle);
    EXPECT_EQ(enTitle->rect.y, zhTitle->rect.maxY() + 5);
    EXPECT_EQ(d.dividerY, enTitle->rect.maxY() + 4 + 10);

    // First point row: marker, label, provenance, Chinese, English.
    const CanvasRect row = d.pointFrames[teacher.id];
    EXPECT_EQ(row.y, d.dividerY + 18);
    EXPECT_EQ(row.x, 18);
    EXPECT_EQ(row.width, 324);
    const TextRun& marker = d.texts[3];
    EXPECT_EQ(marker.text, QStringLiteral("1"));
    EXPECT_EQ(marker.rect.x, 27);
    EXPECT_EQ(marker.rect.y, row.y + 9);
    const TextRun& label = d.texts[4];
    EXPECT_EQ(label.text, QStringLiteral("老师原话"));
    EXPECT_EQ(label.rect.x, 52);
    EXPECT_EQ(label.rect.y, row.y + 8);
    EXPECT_EQ(d.texts[5].text, QStringLiteral("01:05–01:10"));
    const TextRun* zh = runOf(d, BoardTextAnchor::Field::zh, teacher.id);
    const TextRun* en = runOf(d, BoardTextAnchor::Field::en, teacher.id);
    ASSERT_TRUE(zh && en);
    EXPECT_EQ(zh->rect.x, 52);
    EXPECT_EQ(zh->rect.width, 282);
    EXPECT_EQ(en->rect.x, 52);
    EXPECT_EQ(en->rect.width, 282);
    // A teacher's words are quoted; the field text begins after the opening quote.
    EXPECT_EQ(zh->text, QStringLiteral("“供给”"));
    EXPECT_EQ(zh->contentOffset, 1);
    EXPECT_EQ(zh->anchor->snapshot, QStringLiteral("供给"));
    EXPECT_EQ(zh->anchor->length, 2);
    const auto quote = zh->rectangles(0, 1);
    const auto first = zh->rectangles(zh->contentOffset, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_GT(first[0].x, zh->rect.x);
    EXPECT_NEAR(first[0].x, quote[0].maxX(), 0.5);

    EXPECT_EQ(d.playFrames[teacher.id], CanvasRect(304, row.y + 4, 32, 32));
    EXPECT_EQ(d.sourceFrames[teacher.id], CanvasRect(270, row.y + 4, 32, 32));
    EXPECT_EQ(d.cardSourceFrame, CanvasRect(290, 16, 48, 26));
    EXPECT_EQ(d.pointFrames[mine.id].y, row.maxY() + 15);
    ASSERT_EQ(d.sourceBackgrounds.size(), 2u);
    EXPECT_EQ(d.sourceBackgrounds[0].second, QColor(Qt::white));
    EXPECT_EQ(d.sourceBackgrounds[1].second, QColor::fromRgbF(0.92f, 0.96f, 0.99f));
    EXPECT_EQ(d.height, std::ceil(std::max(d.pointFrames[mine.id].maxY() + 15 + 12, 156.0)));
}

TEST(CardLayout, RawCardsSayUnorganisedAndEmptyCardsAre156High) {
    NoteCard c = card(0);
    c.titleZh.clear();
    c.titleEn.clear();
    c.isRaw = true;
    const CanvasCardDrawing d = layOut(c);
    ASSERT_EQ(d.texts.size(), 1u);
    EXPECT_TRUE(d.texts[0].text.endsWith(QStringLiteral("   ·   未整理")));
    EXPECT_EQ(d.height, 156);
    EXPECT_EQ(d.dividerY, d.texts[0].rect.maxY() + 23);

    // Card badges push the divider to 18 below their bottom.
    NoteCard marked = c;
    marked.points = {point(QStringLiteral("甲"), {}, NoteSource::ai, {span(5, 8)})};
    const CanvasCardDrawing m = layOut(marked, {}, {}, {}, {LessonMark::make(LessonMark::Kind::confused, 9, 5, baseTime())});
    EXPECT_EQ(m.texts[1].text, QStringLiteral("🔴 没听懂"));
    EXPECT_EQ(m.dividerY, m.texts[1].rect.maxY() + 18);
}

TEST(CardLayout, PointsWithoutTextKeepTheirRowAndNumbersCountKeyPoints) {
    NoteCard c = card(0);
    c.points = {point({}, {}), point(QStringLiteral("重点"), {}, NoteSource::ai, {}, true), point({}, QStringLiteral("x"))};
    const CanvasCardDrawing d = layOut(c);
    QStringList markers;
    for (const TextRun& r : d.texts)
        if (r.rect.x == 27) markers << r.text;
    EXPECT_EQ(markers, (QStringList{QStringLiteral("1"), QStringLiteral("⭐"), QStringLiteral("3")}));
    const CanvasRect empty = d.pointFrames[c.points[0].id];
    EXPECT_GE(empty.height, 24 + 8);
    EXPECT_TRUE(d.playFrames.contains(c.points[0].id));
    EXPECT_TRUE(d.sourceFrames.contains(c.points[0].id));
    ASSERT_EQ(d.highlights.size(), 1u);
    const CanvasRect keyRow = d.pointFrames[c.points[1].id];
    EXPECT_EQ(d.highlights[0], CanvasRect(18, keyRow.y, 5, keyRow.height));
}

TEST(CardLayout, OwnNotesAreHandwritten) {
    NoteCard c = card(0);
    c.points = {point(QStringLiteral("我的想法"), QStringLiteral("my idea"), NoteSource::mine)};
    const CanvasCardDrawing d = layOut(c);
    const TextRun* zh = runOf(d, BoardTextAnchor::Field::zh, c.points[0].id);
    ASSERT_TRUE(zh);
    const QString family = QFontInfo(zh->layout()->font()).family();
    if (QFontDatabase::families().contains(CanvasFonts::handwrittenFamily))
        EXPECT_EQ(family, CanvasFonts::handwrittenFamily);
    else
        EXPECT_EQ(family, CanvasFonts::systemFamily);
    EXPECT_EQ(colourAt(*zh, 0), QColor::fromRgbF(0.12f, 0.37f, 0.57f));
}

TEST(CardLayout, LatinRunsOfOwnNotesKeepTheCardsLatinFaceAndHanStaysHandwritten) {
    using Runs = std::vector<std::pair<qsizetype, qsizetype>>;
    const std::pair<QString, Runs> cases[] = {
        {QStringLiteral("复习 elasticity 的定义"), Runs{{2, 12}}}, // the spaces around the word go with it
        {QStringLiteral("Review p. 42, then 做题"), Runs{{0, 19}}},
        {QStringLiteral("第 3 章"), Runs{}}, // digits alone among Han stay handwritten
        {QStringLiteral("café 和 naïve"), Runs{{0, 5}, {6, 6}}},
        {QString(), Runs{}},
    };
    for (const auto& [text, runs] : cases) EXPECT_EQ(CanvasFonts::latinRuns(text), runs) << text.toStdString();

    if (!QFontDatabase::families().contains(CanvasFonts::handwrittenFamily)) GTEST_SKIP() << "no handwriting face";
    NoteCard c = card(0);
    c.points = {point(QStringLiteral("复习 elasticity 的定义"), QStringLiteral("see p. 42"), NoteSource::mine)};
    const CanvasCardDrawing d = layOut(c);
    for (auto field : {BoardTextAnchor::Field::zh, BoardTextAnchor::Field::en}) {
        const TextRun* run = runOf(d, field, c.points[0].id);
        ASSERT_TRUE(run);
        const auto layout = run->layout();
        EXPECT_EQ(QFontInfo(layout->font()).family(), CanvasFonts::handwrittenFamily);
        const QList<QTextLayout::FormatRange> formats = layout->formats();
        ASSERT_EQ(formats.size(), 1);
        EXPECT_EQ(formats[0].format.font().family(), CanvasFonts::systemFamily);
        EXPECT_FALSE(formats[0].format.hasProperty(QTextFormat::ForegroundBrush)) << "drawn in the run's colour";
    }
    const TextRun* zh = runOf(d, BoardTextAnchor::Field::zh, c.points[0].id);
    EXPECT_EQ(zh->layout()->formats()[0].start, 2);
    EXPECT_EQ(zh->layout()->formats()[0].length, 12);
}

TEST(CardLayout, MarkersPreferTheColourEmojiFace) {
    NoteCard c = card(0);
    c.points = {point(QStringLiteral("重点"), QStringLiteral("key"), NoteSource::teacher, {span(0, 10)}, true)};
    const CanvasCardDrawing d = layOut(c, {}, {}, {}, {LessonMark::make(LessonMark::Kind::confused, 5, 10, baseTime())});
    int markers = 0;
    for (const TextRun& run : d.texts)
        if (run.text == QStringLiteral("⭐") || run.text.contains(QStringLiteral("🔴"))) {
            ++markers;
            EXPECT_EQ(run.font.families(), (QStringList{CanvasFonts::systemFamily, CanvasFonts::emojiFamily}));
        } else {
            EXPECT_EQ(run.font.families(), QStringList{CanvasFonts::systemFamily}) << run.text.toStdString();
        }
    EXPECT_EQ(markers, 3); // the key-point star, the card's badge line and the point's
}

TEST(CardLayout, TextHighlightsColourTheirRangeInOrder) {
    NoteCard c = card(0);
    NotePoint p = point(QStringLiteral("abc"), QStringLiteral("hello world"), NoteSource::teacher);
    c.points = {p};
    // On the quoted "“abc”", location 0 length 1 is the second unit shown.
    const auto red = highlight(c, p, BoardTextAnchor::Field::zh, 0, 1, BoardStyle{BoardColor::red, {}, {}});
    const auto blueAll = highlight(c, p, BoardTextAnchor::Field::zh, 0, 2, BoardStyle{BoardColor::blue, BoardColor::green, {}});
    const auto redAgain = highlight(c, p, BoardTextAnchor::Field::zh, 1, 1, BoardStyle{BoardColor::red, {}, {}});
    auto stale = highlight(c, p, BoardTextAnchor::Field::en, 0, 5, BoardStyle{BoardColor::purple, {}, BoardColor::yellow});
    stale.anchor.snapshot = QStringLiteral("hello there");
    const CanvasCardDrawing d = layOut(c, {}, {}, {red, blueAll, redAgain, stale});
    ASSERT_EQ(d.annotations.size(), 3u); // the stale one no longer matches
    const TextRun* zh = runOf(d, BoardTextAnchor::Field::zh, p.id);
    ASSERT_TRUE(zh);
    EXPECT_EQ(colourAt(*zh, 0), CanvasCardDrawing::ink());
    EXPECT_EQ(colourAt(*zh, 1), boardColorInk(BoardColor::blue)); // later highlight wins
    EXPECT_EQ(colourAt(*zh, 2), boardColorInk(BoardColor::red));
    EXPECT_EQ(colourAt(*zh, 3), CanvasCardDrawing::ink());
    const TextRun* en = runOf(d, BoardTextAnchor::Field::en, p.id);
    EXPECT_EQ(colourAt(*en, 1), CanvasCardDrawing::ink());
    // Only the green background of blueAll adds a rectangle, at alpha 0.18, over its range.
    ASSERT_EQ(d.styleBackgrounds.size(), 1u);
    QColor green = boardColorInk(BoardColor::green);
    green.setAlphaF(0.18f);
    EXPECT_EQ(d.styleBackgrounds[0].second, green);
    EXPECT_EQ(d.styleBackgrounds[0].first, zh->rectangles(1, 2)[0]);
}

TEST(CardLayout, PointStylesOverrideTheCardStyleComponentByComponent) {
    NoteCard c = card(0);
    NotePoint p = point(QStringLiteral("中文"), QStringLiteral("english"));
    c.points = {p};
    const BoardStyle cardStyle{BoardColor::red, {}, BoardColor::yellow};
    const CanvasCardDrawing d = layOut(c, cardStyle, {{p.id, BoardStyle{{}, BoardColor::blue, {}}}});
    const TextRun* zh = runOf(d, BoardTextAnchor::Field::zh, p.id);
    EXPECT_EQ(colourAt(*zh, 0), boardColorInk(BoardColor::red));
    // Titles: a highlight bar per line. Point texts: background then bars.
    bool backgroundBehindZh = false, barOnZh = false;
    for (const auto& [rect, color] : d.styleBackgrounds) {
        if (rect == zh->rect) backgroundBehindZh = std::abs(color.alphaF() - 0.16) < 0.01;
        if (rect.y > zh->rect.y && rect.maxY() < zh->rect.maxY() && std::abs(rect.height - 0.85 * 14) < 1e-9) barOnZh = true;
    }
    EXPECT_TRUE(backgroundBehindZh);
    EXPECT_TRUE(barOnZh);
}

TEST(TextRunGeometry, RectanglesFollowLinesAndCaretsLandOnCharacters) {
    NoteCard c = card(0);
    NotePoint p = point(QStringLiteral("第一行\n第二行 😀 end"), QStringLiteral("english"));
    c.points = {p};
    const CanvasCardDrawing d = layOut(c);
    const TextRun* zh = runOf(d, BoardTextAnchor::Field::zh, p.id);
    ASSERT_TRUE(zh);
    ASSERT_EQ(zh->layout()->lineCount(), 2);
    EXPECT_EQ(zh->text.size(), p.zh.size()); // the line break keeps its index

    const auto across = zh->rectangles(1, 5); // "一行\n第二"
    ASSERT_EQ(across.size(), 2u);
    EXPECT_LT(across[0].maxY(), across[1].y + 1);
    EXPECT_LT(across[1].width, across[0].width + 20);
    const auto caret = zh->rectangles(4, 0); // start of the second line
    ASSERT_EQ(caret.size(), 1u);
    EXPECT_EQ(caret[0].width, 1);
    EXPECT_EQ(caret[0].y, across[1].y);

    const QTextLine second = zh->layout()->lineAt(1);
    const double secondBaseline = zh->rect.y + second.y() + second.ascent();
    EXPECT_EQ(zh->insertion({zh->rect.x - 50, zh->rect.y - 100}), 0);        // above and left: first line start
    EXPECT_EQ(zh->insertion({zh->rect.maxX() + 100, secondBaseline + 500}), p.zh.size()); // below, right: end
    // Between the two halves of the emoji: its start.
    const qsizetype emoji = p.zh.indexOf(QStringLiteral("😀"));
    const double inside = zh->rect.x + second.cursorToX(int(emoji)) + 1;
    const qsizetype at = zh->insertion({inside, secondBaseline});
    EXPECT_TRUE(at == emoji || at == emoji + 2) << at;
    EXPECT_NE(at, emoji + 1);

    // A quoted run never answers a negative offset.
    NoteCard q = card(1);
    q.points = {point(QStringLiteral("引用"), {}, NoteSource::teacher)};
    const CanvasCardDrawing qd = layOut(q);
    const TextRun* quoted = runOf(qd, BoardTextAnchor::Field::zh, q.points[0].id);
    EXPECT_EQ(quoted->insertion({quoted->rect.x - 10, quoted->rect.y + 5}), 0);
    // Runs that show no field answer 0.
    EXPECT_EQ(qd.texts[0].insertion({200, 30}), 0);
}

// A lesson's raw card gains a point with every sentence, and a long lesson keeps a drawing of every card: a
// drawing made again typesets only the texts it did not have, and the typeset texts kept stay bounded.
TEST(CardTypesetting, AGrowingCardTypesetsOnlyItsNewTextsAndTheKeptTextsStayBounded) {
    const auto sentence = [](int i) {
        return point({}, QStringLiteral("sentence number %1 of a long lecture about heat").arg(i), NoteSource::teacher,
                     {span(10.0 * i, 10.0 * i + 8)});
    };
    NoteCard raw = card(0);
    raw.isRaw = true;
    for (int i = 0; i < 30; ++i) raw.points.push_back(sentence(i));
    const CanvasCardDrawing before = layOut(raw);

    raw.points.push_back(sentence(30));
    raw.endSec = 308;
    const std::uint64_t typeset = CanvasTypeset::typesetCount();
    const CanvasCardDrawing after = layOut(raw);
    // The header (its end time changed) and the new point's number, provenance and text; not the 120 others.
    EXPECT_LE(CanvasTypeset::typesetCount() - typeset, 4u);
    ASSERT_EQ(after.texts.size(), before.texts.size() + 4);
    for (std::size_t i = 1; i < before.texts.size(); ++i) EXPECT_EQ(after.texts[i].rect, before.texts[i].rect) << i;

    // Far more texts than are kept: the oldest go, and come back typeset exactly as before.
    const TextRun* first = runOf(after, BoardTextAnchor::Field::en, raw.points[0].id);
    ASSERT_TRUE(first);
    const std::vector<CanvasRect> lines = first->rectangles(0, first->text.size());
    std::vector<CanvasCardDrawing> others;
    for (int c = 1; c <= 30; ++c) {
        NoteCard other = card(c, 1000.0 * c);
        for (int i = 0; i < 30; ++i) other.points.push_back(sentence(1000 * c + i));
        others.push_back(layOut(other));
    }
    EXPECT_LE(CanvasTypeset::keptCount(), CanvasTypeset::kept);
    // The drawing holds its own texts, whatever the shared cache let go.
    const std::uint64_t again = CanvasTypeset::typesetCount();
    EXPECT_TRUE(after.holdsTypeset());
    EXPECT_EQ(first->rectangles(0, first->text.size()), lines);
    EXPECT_EQ(CanvasTypeset::typesetCount() - again, 0u);
    // Let go, a text is typeset again when measured, exactly as before.
    after.releaseTypeset();
    EXPECT_FALSE(after.holdsTypeset());
    EXPECT_EQ(first->rectangles(0, first->text.size()), lines);
    EXPECT_EQ(CanvasTypeset::typesetCount() - again, 1u);
    EXPECT_EQ(first->layout()->lineCount(), int(lines.size()));
}

// A card of hundreds of points laid out a slice at a time (a raw card gathers every sentence a lesson
// left uncovered) comes out as laid out at once, and every slice lays out at least one point.
TEST(CardLayout, ACardLaidOutInSlicesIsTheCardLaidOutWhole) {
    NoteCard c = card(0, 12);
    for (int i = 0; i < 120; ++i)
        c.points.push_back(point(QStringLiteral("第 %1 点，说了一点。").arg(i), QStringLiteral("Point %1 says a little more.").arg(i),
                                 i % 3 == 0 ? NoteSource::teacher : (i % 3 == 1 ? NoteSource::ai : NoteSource::mine),
                                 {span(i, i + 1)}));
    c.points[7].isKey = true;
    LessonMark confused;
    confused.id = QUuid::createUuid();
    confused.atSec = 7.5;
    confused.backSec = 1;
    const std::vector<LessonMark> marks = {confused};
    const CanvasCardDrawing whole(c, marks, {}, {}, {});
    CanvasCardDrawing sliced(CanvasCardDrawing::InSlices{}, c, marks, {}, {}, {});
    int slices = 1;
    while (!sliced.layOut(marks, 0)) ++slices; // no time at all: one point a slice
    EXPECT_EQ(slices, 120);

    EXPECT_EQ(sliced.height, whole.height);
    EXPECT_EQ(sliced.dividerY, whole.dividerY);
    ASSERT_EQ(sliced.texts.size(), whole.texts.size());
    for (std::size_t i = 0; i < whole.texts.size(); ++i) {
        SCOPED_TRACE(whole.texts[i].text.toStdString());
        EXPECT_EQ(sliced.texts[i].text, whole.texts[i].text);
        EXPECT_EQ(sliced.texts[i].rect, whole.texts[i].rect);
        EXPECT_EQ(sliced.texts[i].anchor, whole.texts[i].anchor);
    }
    EXPECT_EQ(sliced.pointFrames, whole.pointFrames);
    EXPECT_EQ(sliced.playFrames, whole.playFrames);
    EXPECT_EQ(sliced.sourceFrames, whole.sourceFrames);
    EXPECT_EQ(sliced.highlights, whole.highlights);
    EXPECT_EQ(sliced.sourceBackgrounds, whole.sourceBackgrounds);
}

// A drawing reads its card's points from the list it shares with the card it was made from, laid out
// whole or in slices: a copy of its own cost the raw card of a day of sentences a copy of every point,
// and every later comparison with the lesson's card a comparison of every point. Taking the drawing apart
// leaves the card's list as it was.
TEST(CardLayout, ADrawingSharesItsCardsPointsAndTakingItApartLeavesThemAlone) {
    NoteCard c = card(0, 12);
    for (int i = 0; i < 300; ++i)
        c.points.push_back(point(QStringLiteral("第 %1 句").arg(i), QStringLiteral("Sentence %1.").arg(i), NoteSource::teacher, {span(i, i + 1)}));
    const NotePoint* list = std::as_const(c.points).data();
    for (const bool inSlices : {false, true}) {
        SCOPED_TRACE(inSlices ? "in slices" : "whole");
        auto drawing = inSlices ? std::make_unique<CanvasCardDrawing>(CanvasCardDrawing::InSlices{}, c, std::vector<LessonMark>{},
                                                                      BoardStyle{}, QHash<QUuid, BoardStyle>{},
                                                                      std::vector<BoardTextAnnotation>{})
                                : std::make_unique<CanvasCardDrawing>(layOut(c));
        while (!drawing->layOut({}, 0)) {}
        EXPECT_EQ(std::as_const(drawing->card.points).data(), list);
        EXPECT_TRUE(drawing->shows(c));
        while (!drawing->takeApart(0)) {}
        EXPECT_TRUE(drawing->card.points.empty());
        EXPECT_TRUE(drawing->texts.empty());
        EXPECT_EQ(std::as_const(c.points).data(), list);
        ASSERT_EQ(c.points.size(), 300u);
        EXPECT_EQ(c.points[299].en, QStringLiteral("Sentence 299."));
    }
}

TEST(CardText, BlocksJoinedByAnEmptyLine) {
    NoteCard c = card(0);
    c.titleZh = QStringLiteral("T");
    c.titleEn = QStringLiteral("E");
    c.startSec = 65;
    c.endSec = 130;
    c.points = {point(QStringLiteral("C"), QStringLiteral("N"), NoteSource::teacher, {span(65, 70)}, true)};
    EXPECT_EQ(CanvasCardDrawing::copyText(c),
              QStringLiteral("T\n\nE\n\n01:05 – 02:10\n\n⭐ 老师原话 · 01:05–01:10\nC\nN"));

    NoteCard bare = card(1);
    bare.titleZh.clear();
    bare.titleEn.clear();
    bare.startSec = std::nan("");
    bare.endSec = std::ldexp(1.0, 62);
    NotePoint empty = point({}, {}, NoteSource::mine);
    empty.edited = true;
    bare.points = {empty, point(QStringLiteral("中"), {})};
    EXPECT_EQ(CanvasCardDrawing::copyText(bare),
              QStringLiteral("--:-- – --:--\n\n• 我的批注 · 已编辑 · 无原声\n\n\n• AI 总结 · 无原声\n中"));
}

} // namespace
} // namespace pelmor
