// Board shapes, groups, sticky notes and the lecture chain: hit geometry, the note and group hit tests
// of the scene, note layout kept across moves, and the painted look where its numbers matter.
#include "canvas/board_colors.h"
#include "canvas/canvas_board_drawing.h"
#include "canvas/canvas_chain_drawing.h"
#include "canvas/canvas_note_drawing.h"

#include "scene_fixture.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;

BoardShape shape(BoardShape::Kind kind, QPointF from, QPointF to, double lineWidth = 2) {
    BoardShape s;
    s.id = QUuid::createUuid();
    s.kind = kind;
    s.from = {from.x(), from.y()};
    s.to = {to.x(), to.y()};
    s.lineWidth = lineWidth;
    s.color = BoardColor::red;
    return s;
}

BoardNote note(double x, double y, double width = 240, QString text = {}) {
    BoardNote n;
    n.id = QUuid::createUuid();
    n.x = x;
    n.y = y;
    n.width = width;
    n.text = std::move(text);
    return n;
}

QImage canvasImage(int w = 200, int h = 120) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    return image;
}

bool isReddish(QRgb c) { return qRed(c) > 200 && qGreen(c) < 150 && qBlue(c) < 150; }

TEST(BoardShapeHit, EllipsesHitNearTheirOutlineLinesAndHighlightersAlongTheirStroke) {
    const SelectableFrames none;
    const BoardShape ellipse = shape(BoardShape::Kind::ellipse, {0, 0}, {100, 50});
    EXPECT_FALSE(CanvasBoardDrawing::hit(ellipse, {50, 25}, none, 6)); // the inside does not hit
    EXPECT_TRUE(CanvasBoardDrawing::hit(ellipse, {0, 25}, none, 6));
    EXPECT_TRUE(CanvasBoardDrawing::hit(ellipse, {50, 3}, none, 6));
    EXPECT_FALSE(CanvasBoardDrawing::hit(shape(BoardShape::Kind::ellipse, {0, 0}, {100, 0}), {50, 0}, none, 6));

    const BoardShape line = shape(BoardShape::Kind::line, {0, 0}, {100, 0});
    EXPECT_TRUE(CanvasBoardDrawing::hit(line, {50, 6}, none, 6));
    EXPECT_FALSE(CanvasBoardDrawing::hit(line, {50, 6.1}, none, 6));
    EXPECT_FALSE(CanvasBoardDrawing::hit(line, {107, 0}, none, 6)); // beyond the end, measured from the end
    EXPECT_TRUE(CanvasBoardDrawing::hit(shape(BoardShape::Kind::line, {5, 5}, {5, 5}), {8, 9}, none, 5));

    BoardShape stroke = shape(BoardShape::Kind::highlighter, {0, 0}, {0, 0}, 14);
    stroke.path = std::vector<BoardPoint>{{0, 100}, {100, 100}};
    EXPECT_TRUE(CanvasBoardDrawing::hit(stroke, {50, 113}, none, 6)); // 7 + 6
    EXPECT_FALSE(CanvasBoardDrawing::hit(stroke, {50, 113.5}, none, 6));
    EXPECT_FALSE(CanvasBoardDrawing::hit(stroke, {0, 0}, none, 6)); // its path, not its ends, counts
    stroke.path = std::vector<BoardPoint>{{0, 100}};
    EXPECT_TRUE(CanvasBoardDrawing::hit(stroke, {0, 0}, none, 1)); // too short a path: a line between the ends

    // An anchored arrow is hit where it is drawn, between the frames' borders.
    const BoardRef a{BoardRef::Kind::card, QUuid::createUuid()}, b{BoardRef::Kind::card, QUuid::createUuid()};
    const SelectableFrames frames{{a, CanvasRect{0, 0, 100, 100}}, {b, CanvasRect{300, 0, 100, 100}}};
    BoardShape arrow = shape(BoardShape::Kind::arrow, {0, 500}, {0, 600});
    arrow.fromRef = a;
    arrow.toRef = b;
    EXPECT_TRUE(CanvasBoardDrawing::hit(arrow, {200, 52}, frames, 6));
    EXPECT_FALSE(CanvasBoardDrawing::hit(arrow, {0, 550}, frames, 6));
}

TEST(BoardShapeDrawing, ArrowHeadsGrowWithTheStoredWidthAndLinesIgnoreReferences) {
    auto paint = [](const BoardShape& s, const SelectableFrames& frames = {}) {
        QImage image = canvasImage();
        QPainter p(&image);
        CanvasBoardDrawing::draw(p, s, frames);
        return image;
    };
    // Arrow from (10, 50) to (110, 50): a head of 10 (width 1) does not reach (85, 60); one of 32 (width 8) does.
    EXPECT_FALSE(isReddish(paint(shape(BoardShape::Kind::arrow, {10, 50}, {110, 50}, 1)).pixel(85, 60)));
    EXPECT_TRUE(isReddish(paint(shape(BoardShape::Kind::arrow, {10, 50}, {110, 50}, 8)).pixel(85, 60)));
    EXPECT_TRUE(isReddish(paint(shape(BoardShape::Kind::arrow, {10, 50}, {110, 50}, 1)).pixel(106, 51)));

    // A line with references is drawn between its stored ends.
    const BoardRef a{BoardRef::Kind::card, QUuid::createUuid()};
    BoardShape line = shape(BoardShape::Kind::line, {10, 20}, {190, 20}, 4);
    line.fromRef = a;
    const QImage drawn = paint(line, {{a, CanvasRect{0, 80, 50, 30}}});
    EXPECT_TRUE(isReddish(drawn.pixel(100, 20)));
    EXPECT_EQ(drawn.pixel(25, 95), qRgb(255, 255, 255));

    // A highlighter multiplies its colour in faintly and follows its path, not its ends.
    BoardShape stroke = shape(BoardShape::Kind::highlighter, {0, 0}, {0, 0}, 14);
    stroke.color = BoardColor::blue;
    stroke.path = std::vector<BoardPoint>{{20, 60}, {180, 60}};
    const QRgb mark = paint(stroke).pixel(100, 60);
    EXPECT_LT(qRed(mark), 255);
    EXPECT_GT(qRed(mark), 150); // 28 % of the ink over white
    EXPECT_EQ(qBlue(mark), 255);
}

TEST(BoardShapeDrawing, ShapesCutToTheViewLookTheSameAndShapesOutsideItAreSkipped) {
    QPointF a(-50, 10), b(250, 110);
    ASSERT_TRUE(clipSegment(a, b, CanvasRect{0, 0, 200, 120}));
    EXPECT_NEAR(a.x(), 0, 1e-9);
    EXPECT_NEAR(a.y(), 10 + 50.0 / 3, 1e-9);
    EXPECT_NEAR(b.x(), 200, 1e-9);
    QPointF c(10, 10), d(20, 20);
    ASSERT_TRUE(clipSegment(c, d, CanvasRect{0, 0, 200, 120}));
    EXPECT_EQ(c, QPointF(10, 10)); // ends inside stay exactly
    EXPECT_EQ(d, QPointF(20, 20));
    QPointF e(-10, 500), f(300, 500);
    EXPECT_FALSE(clipSegment(e, f, CanvasRect{0, 0, 200, 120}));

    const CanvasRect view{0, 0, 200, 120};
    auto paint = [&](const BoardShape& shape, std::optional<CanvasRect> visible) {
        QImage image = canvasImage();
        QPainter p(&image);
        CanvasBoardDrawing::draw(p, shape, {}, visible);
        return image;
    };
    auto maxDifference = [](const QImage& x, const QImage& y) {
        int most = 0;
        for (int j = 0; j < x.height(); ++j)
            for (int i = 0; i < x.width(); ++i) {
                const QRgb p = x.pixel(i, j), q = y.pixel(i, j);
                most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                 std::abs(qBlue(p) - qBlue(q))});
            }
        return most;
    };
    for (auto kind : {BoardShape::Kind::line, BoardShape::Kind::arrow}) {
        const BoardShape across = shape(kind, {-100000, 20}, {100000, 100}, 6);
        EXPECT_LE(maxDifference(paint(across, view), paint(across, std::nullopt)), 2);
        const BoardShape ending = shape(kind, {-100000, 20}, {120, 60}, 6);
        EXPECT_LE(maxDifference(paint(ending, view), paint(ending, std::nullopt)), 2);
    }
    const BoardShape away = shape(BoardShape::Kind::ellipse, {5000, 5000}, {5100, 5100});
    EXPECT_EQ(paint(away, view), canvasImage());
}

TEST_F(SceneTest, GroupsAreHitOnlyByTheirTitleBand) {
    NoteCard c = placed(card(0), 100, 100);
    scene->update(canvasOf({c}), {});
    ASSERT_EQ(scene->frames()[c.id].height, 156);
    BoardGroup first, second;
    first.id = QUuid::createUuid();
    first.title = QStringLiteral("供给");
    first.members = {BoardRef{BoardRef::Kind::card, c.id}};
    second = first;
    second.id = QUuid::createUuid();
    LessonBoard board;
    board.groups = {first, second};
    BoardGroup empty;
    empty.id = QUuid::createUuid();
    empty.members = {BoardRef{BoardRef::Kind::note, QUuid::createUuid()}};
    board.groups.push_back(empty);
    scene->updateBoard(board);

    const auto frames = scene->groupFrames();
    EXPECT_EQ(frames.value(first.id), CanvasRect(82, 62, 396, 212));
    EXPECT_FALSE(frames.contains(empty.id));
    const QPointF offset = scene->viewport().offset;
    EXPECT_EQ(scene->groupHitTest(QPointF(83, 63) + offset)->id, second.id); // the later group wins
    EXPECT_TRUE(scene->groupHitTest(QPointF(477, 89) + offset));
    EXPECT_FALSE(scene->groupHitTest(QPointF(83, 90) + offset)); // below the 28-unit band
    EXPECT_FALSE(scene->groupHitTest(QPointF(200, 200) + offset)); // the inside is not hit
}

TEST_F(SceneTest, NotesAreLaidOutOnceLieAboveCardsAndTheLaterNoteWins) {
    NoteCard c = placed(card(0), 0, 0);
    scene->update(canvasOf({c}), {});
    BoardNote low = note(100, 50), high = note(150, 60);
    LessonBoard board;
    board.notes = {low, high};
    scene->updateBoard(board);
    ASSERT_EQ(scene->noteDrawings().size(), 2);
    const auto lowDrawing = scene->noteDrawings()[low.id];
    EXPECT_EQ(lowDrawing->height, 110); // an empty note keeps the minimum height
    EXPECT_EQ(scene->noteFrames()[low.id], CanvasRect(100, 50, 240, 110));

    const QPointF offset = scene->viewport().offset;
    EXPECT_EQ(scene->noteHitTest(QPointF(160, 70) + offset)->id, high.id);
    EXPECT_EQ(scene->noteHitTest(QPointF(110, 55) + offset)->id, low.id);
    EXPECT_EQ(scene->boardRef(QPointF(160, 70) + offset), (BoardRef{BoardRef::Kind::note, high.id}));
    EXPECT_EQ(scene->boardRef(QPointF(20, 20) + offset), (BoardRef{BoardRef::Kind::card, c.id}));
    EXPECT_FALSE(scene->boardRef(QPointF(-20, -20) + offset));

    // Moving keeps the drawing (which still holds the old position); the frame follows the board.
    board.notes[0].x = 400;
    board.notes[0].atSec = 12;
    scene->updateBoard(board);
    EXPECT_EQ(scene->noteDrawings()[low.id], lowDrawing);
    EXPECT_EQ(scene->noteFrames()[low.id].x, 400);

    // New text lays the note out again, taller for a long text.
    board.notes[0].text = QStringLiteral("第一行\n第二行\n第三行\n第四行\n第五行");
    scene->updateBoard(board);
    const auto tall = scene->noteDrawings()[low.id];
    EXPECT_NE(tall, lowDrawing);
    EXPECT_GT(tall->height, 110);
    EXPECT_EQ(scene->noteFrames()[low.id].height, tall->height);
    for (auto change : {+[](BoardNote& n) { n.width = 300; }, +[](BoardNote& n) { n.color = BoardColor::green; }}) {
        const auto before = scene->noteDrawings()[low.id];
        change(board.notes[0]);
        scene->updateBoard(board);
        EXPECT_NE(scene->noteDrawings()[low.id], before);
    }

    // Deleting a selected note drops its drawing and its selection.
    scene->select(BoardRef{BoardRef::Kind::note, high.id}, false);
    board.notes.pop_back();
    scene->updateBoard(board);
    EXPECT_FALSE(scene->noteDrawings().contains(high.id));
    EXPECT_TRUE(scene->selection().isEmpty());
}

TEST(NoteDrawing, TextSitsSixteenInOnTintedPaperAndNarrowNotesKeepFortyForText) {
    EXPECT_EQ(CanvasNoteDrawing(note(0, 0, 50)).textWidth, 40);
    EXPECT_EQ(CanvasNoteDrawing(note(0, 0, 240)).textWidth, 208);

    BoardNote n = note(0, 0, 180, QStringLiteral("needs"));
    n.color = BoardColor::blue;
    const CanvasNoteDrawing drawing(n);
    QImage image = canvasImage();
    image.fill(Qt::black);
    {
        QPainter p(&image);
        drawing.draw(p, CanvasRect{10, 5, 180, drawing.height});
    }
    // Opaque paper: white tinted with 28 % of the blue ink, whatever lies below.
    const QRgb paper = image.pixel(180, 100);
    EXPECT_NEAR(qRed(paper), 255 * 0.72, 3);
    EXPECT_EQ(qBlue(paper), 255);
    // Nothing is written in the 16-unit margin; the title's ink starts right after it.
    bool inkInMargin = false, inkInText = false;
    for (int y = 6; y < 60; ++y) {
        for (int x = 11; x < 26; ++x) inkInMargin |= qRed(image.pixel(x, y)) < 120;
        for (int x = 26; x < 100; ++x) inkInText |= qRed(image.pixel(x, y)) < 120;
    }
    EXPECT_FALSE(inkInMargin);
    EXPECT_TRUE(inkInText);
}

TEST(LectureChain, LinksJoinConsecutiveFramedCardsBorderToBorder) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid(), gone = QUuid::createUuid();
    const QHash<QUuid, CanvasRect> frames{{a, {0, 0, 100, 100}}, {b, {300, 0, 100, 100}}, {c, {300, 300, 100, 100}}};
    const auto links = CanvasChainDrawing::links({a, b, c}, frames);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0], (CanvasChainDrawing::Link{a, b, {100, 50}, {300, 50}}));
    EXPECT_EQ(links[1], (CanvasChainDrawing::Link{b, c, {350, 100}, {350, 300}}));
    EXPECT_TRUE(CanvasChainDrawing::links({a}, frames).empty());
    EXPECT_TRUE(CanvasChainDrawing::links({gone, QUuid::createUuid()}, frames).empty());
    EXPECT_EQ(CanvasChainDrawing::links({a, gone, b}, frames).size(), 0u); // a missing card breaks the chain

    // Unlike the shape border point, the chain has no fallback for a target at the centre.
    EXPECT_EQ(CanvasBoardDrawing::edge({0, 0, 100, 100}, {50, 50}), QPointF(100, 50));
    EXPECT_FALSE(CanvasChainDrawing::edge({0, 0, 100, 100}, {50, 50}));
    EXPECT_FALSE(CanvasChainDrawing::edge({0, 0, 0, 100}, {500, 50}));
    EXPECT_FALSE(CanvasChainDrawing::edge({0, 0, 100, 100}, {qInf(), 50}));
    const QUuid twin = QUuid::createUuid();
    EXPECT_TRUE(CanvasChainDrawing::links({a, twin}, {{a, {0, 0, 100, 100}}, {twin, {0, 0, 100, 100}}}).empty());

    // One view point wide at every zoom, with an open head at the next card.
    for (double zoom : {1.0, 2.0}) {
        QImage image = canvasImage(int(420 * zoom), int(120 * zoom));
        QPainter p(&image);
        p.scale(zoom, zoom);
        CanvasChainDrawing::draw(p, {links[0]}, zoom);
        p.end();
        int dark = 0;
        for (int y = 0; y < image.height(); ++y) dark += qRed(image.pixel(int(200 * zoom), y)) < 235;
        EXPECT_LE(dark, 2) << zoom;
        EXPECT_GE(dark, 1) << zoom;
        const double head = 7 / zoom; // the middle of the upper head arm
        EXPECT_LT(qRed(image.pixel(QPointF((300 - head / 2) * zoom, (50 - head / 4) * zoom).toPoint())), 235) << zoom;
    }
}

} // namespace
} // namespace pelmor
