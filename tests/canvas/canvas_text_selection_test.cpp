// Selecting card text by caret positions, drawing the selection, and turning it into text highlights.
#include "scene_fixture.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;
using Field = BoardTextAnchor::Field;
using TextRun = CanvasCardDrawing::TextRun;

class TextSelection : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        first = point(QStringLiteral("第一条要点的中文"), QStringLiteral("First point in English"), NoteSource::teacher);
        second = point(QStringLiteral("第二条"), QStringLiteral("Second"));
        c = placed(card(0, 0, {first, second}), 0, 0);
        other = placed(card(1, 0, {point(QStringLiteral("别的卡"), QStringLiteral("other"))}), 600, 0);
        scene->update(canvasOf({c, other}), {});
    }

    int runIndex(const QUuid& cardID, Field field, std::optional<QUuid> pointID = {}) const {
        const auto& runs = scene->drawings()[cardID]->texts;
        for (int i = 0; i < int(runs.size()); ++i)
            if (runs[size_t(i)].anchor && runs[size_t(i)].anchor->field == field && runs[size_t(i)].anchor->pointID == pointID)
                return i;
        ADD_FAILURE() << "no run";
        return -1;
    }
    const TextRun& run(const QUuid& cardID, int index) const { return scene->drawings()[cardID]->texts[size_t(index)]; }

    // The view point in the middle of the UTF-16 unit `index` of a field's text.
    QPointF glyph(const QUuid& cardID, int runIdx, int index, double dx = 0) const {
        const TextRun& r = run(cardID, runIdx);
        const CanvasRect box = r.rectangles(index + r.contentOffset, 1).front();
        return scene->viewport().toView(scene->frames()[cardID].origin() + box.center() + QPointF(dx, 0));
    }

    // Presses at one view point and drags to another, as the input view does.
    void drag(QPointF from, QPointF to) {
        const auto start = scene->textHit(from, std::nullopt, false);
        ASSERT_TRUE(start);
        const auto end = scene->textHit(to, start->cardID, true);
        ASSERT_TRUE(end);
        scene->selectText(*start, *end);
    }

    void applyToBoard(const std::vector<BoardOp>& ops) {
        std::vector<NoteCard> cards = scene->cards();
        for (const BoardOp& op : ops) board.apply(op, cards);
        scene->updateBoard(board);
    }

    NotePoint first, second;
    NoteCard c, other;
    LessonBoard board;
};

TEST_F(TextSelection, DraggingAcrossThreeGlyphsSelectsThemInTheField) {
    const int zh = runIndex(c.id, Field::zh, first.id);
    ASSERT_EQ(run(c.id, zh).contentOffset, 1); // a teacher's point is quoted
    // From the left half of the first glyph to the right half of the third.
    const double w = run(c.id, zh).rectangles(1, 1).front().width;
    takeChanges();
    drag(glyph(c.id, zh, 0, -w / 4), glyph(c.id, zh, 2, w / 4));

    ASSERT_EQ(scene->textSelection().size(), 1u);
    const BoardTextAnchor& a = scene->textSelection().front();
    EXPECT_EQ(a.cardID, c.id);
    EXPECT_EQ(a.pointID, first.id);
    EXPECT_EQ(a.field, Field::zh);
    EXPECT_EQ(a.location, 0);
    EXPECT_EQ(a.length, 3);
    EXPECT_EQ(a.snapshot, first.zh);
    EXPECT_EQ(takeChanges(), 1);

    // The same selection again announces nothing; equal ends select nothing.
    drag(glyph(c.id, zh, 0, -w / 4), glyph(c.id, zh, 2, w / 4));
    EXPECT_EQ(takeChanges(), 0);
    const auto p = scene->textHit(glyph(c.id, zh, 1, -w / 4), std::nullopt, false);
    ASSERT_TRUE(p);
    scene->selectText(*p, *p);
    EXPECT_TRUE(scene->textSelection().empty());
}

TEST_F(TextSelection, ExactHitsNeedTextWhileNearestHitsTakeTheClosestRunOfTheCard) {
    const auto& frame = scene->frames()[c.id];
    auto view = [&](QPointF local) { return scene->viewport().toView(frame.origin() + local); };
    // The card's empty margin and the header (no anchor) start no selection.
    EXPECT_FALSE(scene->textHit(view({4, 4}), std::nullopt, false));
    EXPECT_FALSE(scene->textHit(view({30, 26}), std::nullopt, false));
    // Empty canvas neither; with a card given, nearest mode answers even outside it.
    EXPECT_FALSE(scene->textHit(scene->viewport().toView({-300, -300}), std::nullopt, true));

    // A short last line: inside the run's rectangle but far beyond the line's end gives nothing.
    const int en2 = runIndex(c.id, Field::en, second.id);
    const TextRun& r = run(c.id, en2);
    const CanvasRect line = r.rectangles(0, r.text.size()).back();
    ASSERT_LT(line.maxX() + 10, r.rect.maxX());
    EXPECT_FALSE(scene->textHit(view({line.maxX() + 8, line.midY()}), std::nullopt, false));
    const auto close = scene->textHit(view({line.maxX() + 1, line.midY()}), std::nullopt, false);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->run, en2);
    EXPECT_EQ(close->offset, second.en.size()); // beyond the end: the end of the text

    // Dragging onto another card keeps the press's card: its nearest run answers.
    const QPointF onOther = scene->viewport().toView(scene->frames()[other.id].center());
    const auto kept = scene->textHit(onOther, c.id, true);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->cardID, c.id);
    // Far below the card the last selectable run wins; far above, the first.
    EXPECT_EQ(scene->textHit(view({60, frame.height + 500}), c.id, true)->run, en2);
    EXPECT_EQ(scene->textHit(view({60, -500}), c.id, true)->run, runIndex(c.id, Field::titleZh));
    // A point left of a quoted run gives offset 0, never negative.
    const int zh = runIndex(c.id, Field::zh, first.id);
    const auto left = scene->textHit(view({0, run(c.id, zh).rect.midY()}), c.id, true);
    EXPECT_EQ(left->run, zh);
    EXPECT_EQ(left->offset, 0);
}

TEST_F(TextSelection, BackwardDragsAcrossRunsSkipRunsWithoutText) {
    // From the English title into the first point's Chinese: the number, label and provenance runs
    // between them cannot be selected.
    const int titleEn = runIndex(c.id, Field::titleEn), zh = runIndex(c.id, Field::zh, first.id);
    const QPointF a = glyph(c.id, titleEn, 2), b = glyph(c.id, zh, 1);
    drag(a, b);
    const auto forward = scene->textSelection();
    ASSERT_EQ(forward.size(), 2u);
    EXPECT_EQ(forward[0].field, Field::titleEn);
    EXPECT_EQ(forward[0].location + forward[0].length, c.titleEn.size());
    EXPECT_EQ(forward[1].field, Field::zh);
    EXPECT_EQ(forward[1].location, 0);
    drag(b, a);
    EXPECT_EQ(scene->textSelection(), forward);

    // Positions in two cards select nothing.
    scene->selectText(CanvasTextPosition{c.id, zh, 0}, CanvasTextPosition{other.id, zh, 2});
    EXPECT_TRUE(scene->textSelection().empty());
}

TEST_F(TextSelection, CaretsAndSelectionsKeepEmojiWhole) {
    NotePoint p = point(QStringLiteral("好😀好"), QStringLiteral("x"));
    NoteCard e = placed(card(2, 0, {p}), 0, 900);
    scene->update(canvasOf({c, other, e}), {});
    const int zh = runIndex(e.id, Field::zh, p.id);
    const TextRun& r = run(e.id, zh);
    // The emoji is UTF-16 units 1 and 2; a point over its right half lands at 1 or 3, never at 2.
    const CanvasRect emoji = r.rectangles(1, 2).front();
    for (double f : {0.3, 0.5, 0.7}) {
        const qsizetype at = r.insertion({emoji.minX() + f * emoji.width, emoji.midY()});
        EXPECT_NE(at, 2) << f;
    }
    // A selection ending inside it is widened to hold all of it.
    scene->selectText(CanvasTextPosition{e.id, zh, 0}, CanvasTextPosition{e.id, zh, 2});
    ASSERT_EQ(scene->textSelection().size(), 1u);
    EXPECT_EQ(scene->textSelection().front().location, 0);
    EXPECT_EQ(scene->textSelection().front().length, 3);
}

TEST_F(TextSelection, HighlightsAreAddedRestyledAndRemovedInOneBatch) {
    const int titleZh = runIndex(c.id, Field::titleZh), zh = runIndex(c.id, Field::zh, first.id);
    scene->setStrokeWidth(CanvasStrokeWidth::thin);
    scene->selectText(CanvasTextPosition{c.id, titleZh, 1}, CanvasTextPosition{c.id, zh, 3});
    const auto selection = scene->textSelection();
    ASSERT_EQ(selection.size(), 3u); // both titles and the point's Chinese
    const size_t n = selection.size();

    const auto add = scene->textStyleOperations(CanvasStyleAction::highlight(BoardColor::yellow));
    ASSERT_EQ(add.size(), n);
    for (size_t i = 0; i < add.size(); ++i) {
        EXPECT_EQ(add[i].kind, BoardOp::Kind::annotateText);
        EXPECT_FALSE(add[i].before);
        EXPECT_FALSE(add[i].undoes);
        EXPECT_EQ(add[i].batch, add[0].batch);
        const auto* a = add[i].after->get<BoardTextAnnotation>();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->anchor, selection[i]); // selection order
        EXPECT_EQ(a->style, (BoardStyle{std::nullopt, std::nullopt, BoardColor::yellow}));
        EXPECT_EQ(a->lineWidth, 8);
    }
    EXPECT_TRUE(add[0].batch);
    EXPECT_EQ(scene->textSelection(), selection); // producing operations keeps the selection
    applyToBoard(add);
    EXPECT_TRUE(scene->textStyleOperations(CanvasStyleAction::highlight(BoardColor::yellow)).empty());

    // Restyled at another width: same id and date, the new width, the old style as before.
    scene->setStrokeWidth(CanvasStrokeWidth::thick);
    const auto restyle = scene->textStyleOperations(CanvasStyleAction::text(BoardColor::red));
    ASSERT_EQ(restyle.size(), n);
    const auto* before = restyle[0].before->get<BoardTextAnnotation>();
    const auto* after = restyle[0].after->get<BoardTextAnnotation>();
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->id, before->id);
    EXPECT_EQ(after->createdAt, before->createdAt);
    EXPECT_EQ(after->lineWidth, 22);
    EXPECT_EQ(after->style, (BoardStyle{BoardColor::red, std::nullopt, BoardColor::yellow}));
    EXPECT_NE(restyle[0].batch, add[0].batch);
    applyToBoard(restyle);

    // Clearing removes each highlight; with none left clearing gives nothing.
    const auto clear = scene->textStyleOperations(CanvasStyleAction::clear());
    ASSERT_EQ(clear.size(), n);
    EXPECT_FALSE(clear[0].after);
    EXPECT_EQ(clear[0].before->get<BoardTextAnnotation>()->style, after->style);
    applyToBoard(clear);
    EXPECT_TRUE(board.textAnnotations.empty());
    EXPECT_TRUE(scene->textStyleOperations(CanvasStyleAction::clear()).empty());
}

TEST_F(TextSelection, AHighlightOverAnOverlappingRangeIsLeftAlone) {
    const int zh = runIndex(c.id, Field::zh, first.id);
    scene->selectText(CanvasTextPosition{c.id, zh, 0}, CanvasTextPosition{c.id, zh, 3});
    applyToBoard(scene->textStyleOperations(CanvasStyleAction::background(BoardColor::green)));
    scene->selectText(CanvasTextPosition{c.id, zh, 1}, CanvasTextPosition{c.id, zh, 4});
    const auto ops = scene->textStyleOperations(CanvasStyleAction::background(BoardColor::green));
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_FALSE(ops[0].before); // a new highlight beside the first
    applyToBoard(ops);
    EXPECT_EQ(board.textAnnotations.size(), 2u);
}

// Whether any selection colour was painted over a white canvas.
bool paintsSelection(const CanvasScene& scene) {
    QImage image(1400, 1400, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    scene.drawTextSelection(painter);
    painter.end();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != qRgb(255, 255, 255)) return true;
    return false;
}

TEST_F(TextSelection, AStaleSelectionIsNeitherDrawnNorStyled) {
    const int zh = runIndex(c.id, Field::zh, first.id);
    scene->selectText(CanvasTextPosition{c.id, zh, 0}, CanvasTextPosition{c.id, zh, 3});
    EXPECT_TRUE(paintsSelection(*scene));
    // The selected text drawn where the run shows it.
    const TextRun& r = run(c.id, zh);
    const CanvasRect box = r.rectangles(1, 3).front().offsetBy(scene->frames()[c.id].x, scene->frames()[c.id].y);
    QImage image(1400, 1400, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    scene->drawTextSelection(painter);
    painter.end();
    EXPECT_NE(image.pixel(box.center().toPoint()), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(QPointF(box.maxX() + 30, box.midY()).toPoint()), qRgb(255, 255, 255));

    // The selection still names the old text but the card no longer shows it.
    const std::vector<BoardTextAnchor> stale = scene->textSelection();
    NoteCard edited = c;
    edited.points[0].zh = QStringLiteral("改过的文字");
    scene->update(canvasOf({edited, other}), {});
    scene->setTextSelection(stale);
    EXPECT_FALSE(paintsSelection(*scene));
    EXPECT_TRUE(scene->textStyleOperations(CanvasStyleAction::highlight(BoardColor::yellow)).empty());
}

TEST_F(TextSelection, ThePaintPassDrawsTheSelectionOverTheCard) {
    scene->updateSize({900, 700});
    scene->fitAll(false); // both cards in view
    const int zh = runIndex(c.id, Field::zh, first.id);
    const TextRun& r = run(c.id, zh);
    const CanvasRect box = r.rectangles(1, 3).front().offsetBy(scene->frames()[c.id].x, scene->frames()[c.id].y);
    auto paint = [&] {
        QImage image(900, 700, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        scene->draw(painter);
        return image;
    };
    // Between the glyphs' strokes at the selection's lower edge, and beside the selection.
    const QPoint inside = scene->viewport().toView(QPointF(box.midX(), box.maxY() - 1)).toPoint();
    const QPoint beside = scene->viewport().toView(QPointF(box.maxX() + 40, box.maxY() - 1)).toPoint();
    const QImage plain = paint();
    scene->selectText(CanvasTextPosition{c.id, zh, 0}, CanvasTextPosition{c.id, zh, 3});
    const QImage selected = paint();
    EXPECT_EQ(selected.pixel(beside), plain.pixel(beside));
    EXPECT_LT(qRed(selected.pixel(inside)), qRed(plain.pixel(inside)) - 30);
    EXPECT_GE(qBlue(selected.pixel(inside)), qBlue(plain.pixel(inside)) - 10);
}

// --- Style operations of cards and points ---------------------------------------------------------

class StyleOperations : public SceneTest {
protected:
    void setStyles(std::vector<std::pair<StyleTarget, BoardStyle>> styles) {
        LessonBoard board;
        for (auto& [t, s] : styles) board.styles[t] = s;
        scene->updateBoard(board);
    }
};

TEST_F(StyleOperations, EachActionChangesItsOwnColourAndPicksAddUpdateOrRemove) {
    const QUuid id = newUuid();
    const StyleTarget target = StyleTarget::card(id);
    const BoardStyle red{BoardColor::red, std::nullopt, std::nullopt};
    struct Case {
        const char* name;
        std::optional<BoardStyle> old;
        CanvasStyleAction action;
        std::optional<BoardOp::Kind> kind; // none: no operation
        BoardStyle after;
    };
    const std::vector<Case> cases{
        {"clear text of text red", red, CanvasStyleAction::text(std::nullopt), BoardOp::Kind::remove, {}},
        {"clear text of nothing", std::nullopt, CanvasStyleAction::text(std::nullopt), std::nullopt, {}},
        {"highlight yellow on nothing", std::nullopt, CanvasStyleAction::highlight(BoardColor::yellow), BoardOp::Kind::add,
         {std::nullopt, std::nullopt, BoardColor::yellow}},
        {"background blue on text red", red, CanvasStyleAction::background(BoardColor::blue), BoardOp::Kind::update,
         {BoardColor::red, BoardColor::blue, std::nullopt}},
        {"the colour it has", red, CanvasStyleAction::text(BoardColor::red), std::nullopt, {}},
        {"clear all", BoardStyle{BoardColor::red, BoardColor::blue, BoardColor::green}, CanvasStyleAction::clear(),
         BoardOp::Kind::remove, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        setStyles(k.old ? std::vector<std::pair<StyleTarget, BoardStyle>>{{target, *k.old}}
                        : std::vector<std::pair<StyleTarget, BoardStyle>>{});
        const auto ops = scene->styleOperations({target}, k.action);
        if (!k.kind) {
            EXPECT_TRUE(ops.empty());
            continue;
        }
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].kind, *k.kind);
        EXPECT_TRUE(ops[0].batch);
        EXPECT_FALSE(ops[0].undoes);
        if (k.old)
            EXPECT_EQ(ops[0].before, BoardItem::style(target, *k.old));
        else
            EXPECT_FALSE(ops[0].before);
        if (*k.kind == BoardOp::Kind::remove)
            EXPECT_FALSE(ops[0].after);
        else
            EXPECT_EQ(ops[0].after, BoardItem::style(target, k.after));
    }
}

TEST_F(StyleOperations, TargetsAreDeduplicatedSortedByKeyAndShareABatch) {
    const QUuid a = newUuid(), b = newUuid(), c = newUuid(), p = newUuid();
    const BoardStyle s{BoardColor::red, std::nullopt, std::nullopt};
    setStyles({{StyleTarget::card(a), s}, {StyleTarget::card(c), s}, {StyleTarget::point(p), s}});
    // Clear on three cards of which one has no style: two removals in key order.
    std::vector<StyleTarget> targets{StyleTarget::card(c), StyleTarget::card(b), StyleTarget::card(a), StyleTarget::card(c)};
    auto ops = scene->styleOperations(targets, CanvasStyleAction::clear());
    ASSERT_EQ(ops.size(), 2u);
    const QString k0 = ops[0].before->get<BoardItem::Style>()->target.key();
    const QString k1 = ops[1].before->get<BoardItem::Style>()->target.key();
    EXPECT_LT(k0, k1);
    EXPECT_EQ(ops[0].batch, ops[1].batch);
    EXPECT_NE(ops[0].id, ops[1].id);

    // Cards come before points, whatever the ids.
    ops = scene->styleOperations({StyleTarget::point(p), StyleTarget::card(b)}, CanvasStyleAction::text(BoardColor::blue));
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].after->get<BoardItem::Style>()->target, StyleTarget::card(b));
    EXPECT_EQ(ops[1].after->get<BoardItem::Style>()->target, StyleTarget::point(p));
    EXPECT_TRUE(scene->styleOperations({}, CanvasStyleAction::clear()).empty());
}

} // namespace
} // namespace pelmor
