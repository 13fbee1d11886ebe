// What lies under a point (cards, their buttons, deck pages), marquee and id selection, group drag
// previews, and turning selected cards into delete operations.
#include "scene_fixture.h"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;

// Fills a scene with cards, pages and board data, turns canvas points into view points through the
// current viewport, and compares what the scene answers for them. The selection feeds back into
// the hit tests, since a selected card or page wins over one lying above it, so the order of
// select and hit calls matters. The remaining tests follow the change count, the frames of a group
// preview and the pixels of the selection overlay. Delete operations come from a static function
// that needs only a card list and a time, no scene.
BoardRef cardRef(const QUuid& id) { return BoardRef{BoardRef::Kind::card, id}; }

class HitTest : public SceneTest {
protected:
    // The view point of a canvas point under the current viewport.
    QPointF view(QPointF canvas) const { return scene->viewport().toView(canvas); }
    // The local point is relative to the card's frame, as the frames in a drawing are, so the
    // frame's origin is added before the viewport conversion.
    QPointF viewInside(const QUuid& id, QPointF local = {10, 10}) const {
        return view(scene->frames().value(id).origin() + local);
    }
};

TEST_F(HitTest, SelectedCardsWinThenTheTopmostCardAndCardsCoverPages) {
    // b lies over a (later in the list); both overlap the page at (0, 0).
    NoteCard a = placed(card(0), 0, 0), b = placed(card(1), 100, 50);
    DeckPage p = page(0, 0, 0);
    scene->update(canvasOf({a, b}, deckOf({p})), {});
    scene->zoom(2, {0, 0}); // hit tests convert view points through the viewport
    // a starts at (0, 0) and b at (100, 50), so (150, 100) lies 50 inside b's left and top edges.
    // The two assertions below confirm that both frames really contain it.
    const QPointF overlap = view({150, 100});
    ASSERT_TRUE(scene->frames()[a.id].contains({150, 100}));
    ASSERT_TRUE(scene->frames()[b.id].contains({150, 100}));

    EXPECT_EQ(scene->hitTest(overlap), b.id);
    // Selecting the lower card reverses the answer for the same point: list order only decides
    // while no card under the point is selected.
    scene->select(cardRef(a.id), false);
    EXPECT_EQ(scene->hitTest(overlap), a.id);
    EXPECT_EQ(scene->hitTest(view({-500, -500})), std::nullopt);

    // A card covers the page; beside the cards the page answers.
    EXPECT_EQ(scene->pageHitTest(overlap), std::nullopt);
    const CanvasRect pf = scene->pageFrames()[p.id];
    // Two units in from the page's left and bottom edges, which is below card a. The assertion
    // guards this: if a card reached the point, the page would rightly stay silent.
    const QPointF pageOnly = view({pf.minX() + 2, pf.maxY() - 2});
    ASSERT_FALSE(scene->hitTest(pageOnly));
    EXPECT_EQ(scene->pageHitTest(pageOnly), p.id);
}

TEST_F(HitTest, PagesHitFromTheLastWithTheSelectedPageFirst) {
    DeckPage p0 = page(0, 0, 0), p1 = page(1, 40, 40);
    scene->update(canvasOf({}, deckOf({p0, p1})), {});
    // p1 starts at (40, 40), so (60, 60) is 20 inside it and also inside p0. With nothing
    // selected, the later page answers.
    const QPointF both = view({60, 60});
    EXPECT_EQ(scene->pageHitTest(both), p1.id);
    // setSelectedID takes page ids as well as card ids. Here it changes only which of the two
    // overlapping pages is asked first.
    scene->setSelectedID(p0.id);
    EXPECT_EQ(scene->selectedPageID(), p0.id);
    EXPECT_EQ(scene->pageHitTest(both), p0.id);
    EXPECT_EQ(scene->pageHitTest(view({-100, -100})), std::nullopt);
    EXPECT_EQ(scene->hitTest(both), std::nullopt); // no cards at all
}

TEST_F(HitTest, PointPlayAndSourceButtonsAnswerTheirPoint) {
    NotePoint p = point(QStringLiteral("中文"), QStringLiteral("english"), NoteSource::ai, {span(1, 2)});
    NotePoint q = point(QStringLiteral("第二"), QStringLiteral("second"), NoteSource::ai, {span(3, 4)});
    NoteCard a = placed(card(0, 0, {p, q}), 0, 0);
    scene->update(canvasOf({a}), {});
    const auto drawing = scene->drawings()[a.id];
    ASSERT_TRUE(drawing->pointFrames.contains(q.id));

    // Frames in a drawing are local to the card, so their centres go through viewInside and not
    // straight through view.
    const QPointF inQ = drawing->pointFrames[q.id].center();
    EXPECT_EQ(scene->pointHitTest(viewInside(a.id, inQ), a.id), q.id);
    EXPECT_EQ(scene->pointHitTest(viewInside(a.id, {1, 1}), a.id), std::nullopt);
    // The card id limits the search: the point that just found q finds nothing under an unknown
    // card id.
    EXPECT_EQ(scene->pointHitTest(viewInside(a.id, inQ), QUuid::createUuid()), std::nullopt);

    ASSERT_TRUE(drawing->playFrames.contains(p.id));
    EXPECT_EQ(scene->playHitTest(viewInside(a.id, drawing->playFrames[p.id].center())),
              (CanvasScene::PlayHit{a.id, p.id}));
    EXPECT_EQ(scene->playHitTest(viewInside(a.id, {1, 1})), std::nullopt);

    // A request without a point id means the card's own source button, while a point's button
    // gives both ids.
    EXPECT_EQ(scene->sourceHitTest(viewInside(a.id, drawing->cardSourceFrame.center())),
              (CanvasSourceRequest{a.id, std::nullopt}));
    ASSERT_TRUE(drawing->sourceFrames.contains(q.id));
    EXPECT_EQ(scene->sourceHitTest(viewInside(a.id, drawing->sourceFrames[q.id].center())),
                  (CanvasSourceRequest{a.id, q.id}));
    EXPECT_EQ(scene->sourceHitTest(view({-500, -500})), std::nullopt);
}

TEST_F(HitTest, MarqueeAddsEveryTouchedCardAndNoteToTheBase) {
    NoteCard a = placed(card(0), 0, 0), b = placed(card(1), 1000, 0), c = placed(card(2), 2000, 0);
    scene->update(canvasOf({a, b, c}), {});
    const CanvasRect a0 = scene->frames()[a.id];
    LessonBoard board;
    BoardNote note;
    note.id = QUuid::createUuid();
    // The note runs from 100 left of a's right edge to 100 right of it, so the marquee's strip
    // from maxX - 5 to maxX + 5 falls within its width. Its top at 800 lies above the marquee's
    // bottom at 850, so the two meet.
    note.x = a0.maxX() - 100;
    note.y = 800;
    note.width = 200;
    board.notes.push_back(note);
    scene->updateBoard(board);

    // Touches the right edge of a partly and the note; c is the base.
    const CanvasRect rect{a0.maxX() - 5, 0, 10, 850};
    // Reading the count also resets it, so this drops the changes of the setup and the next
    // reading covers selectIn alone.
    takeChanges();
    scene->selectIn(rect, {cardRef(c.id)});
    EXPECT_EQ(scene->selection(),
              (QSet<BoardRef>{cardRef(a.id), cardRef(c.id), BoardRef{BoardRef::Kind::note, note.id}}));
    EXPECT_EQ(scene->marquee(), rect);
    // The marquee and the selection both took new values, and two changes are counted.
    EXPECT_EQ(takeChanges(), 2);
    scene->selectIn(rect, {cardRef(c.id)});
    EXPECT_EQ(takeChanges(), 0); // same marquee, same selection
    // The note is left out, and the cards come in a fixed order, a before c, although the
    // selection itself is an unordered set.
    EXPECT_EQ(scene->selectedCardIDs(), (std::vector<QUuid>{a.id, c.id}));
}

TEST_F(HitTest, SelectedIDSelectsACardAloneOrAPage) {
    NoteCard a = placed(card(0), 0, 0), b = placed(card(1), 1000, 0);
    DeckPage p = page(0, 0, 1000);
    scene->update(canvasOf({a, b}, deckOf({p})), {});
    scene->select(cardRef(a.id), false);
    scene->select(cardRef(b.id), true);
    // Picking the page drops both selected cards, and picking b afterwards drops the page, so
    // neither kind of selection lingers beside the other.
    scene->setSelectedID(p.id);
    EXPECT_TRUE(scene->selection().isEmpty());
    EXPECT_EQ(scene->selectedPageID(), p.id);
    scene->setSelectedID(b.id);
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(b.id)});
    EXPECT_EQ(scene->selectedPageID(), std::nullopt);
    scene->setSelectedID(std::nullopt);
    EXPECT_TRUE(scene->selection().isEmpty());
}

TEST_F(HitTest, GroupPreviewMovesOnlyFramesAndLayoutSurvivesUntilItEnds) {
    NoteCard a = placed(card(0), 0, 0), b = placed(card(1), 1000, 0);
    scene->update(canvasOf({a, b}), {});
    takeChanges();
    // The map holds absolute canvas origins by card id, not offsets. A card that is not in it,
    // such as b, keeps its place.
    scene->previewGroup({{a.id, QPointF(300, 400)}});
    EXPECT_EQ(takeChanges(), 1);
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(300, 400));
    EXPECT_EQ(scene->frames()[b.id].origin(), QPointF(1000, 0));
    scene->relayout(); // a layout in between keeps the dragged card where the drag put it
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(300, 400));
    scene->finishGroupPreview();
    EXPECT_TRUE(scene->groupOrigins().isEmpty());
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0)); // back to the stored place until the host stores it
}

TEST(CanvasSelection, DeleteOperationsRunFromTheHighestIndexInOneBatch) {
    std::vector<NoteCard> cards{card(0), card(1), card(2)};
    const QDateTime at = baseTime().addSecs(99);
    // The third id belongs to no card and yields no operation, which is why three ids give two
    // operations.
    const auto ops = CanvasSelection::deleteOperations({cards[0].id, cards[2].id, QUuid::createUuid()}, cards, at);
    ASSERT_EQ(ops.size(), 2u);
    // Index 2 goes before index 0, because removing a lower index first would shift the cards
    // behind it and make the recorded indices wrong.
    EXPECT_EQ(ops[0].before, BoardItem::card(TrashedCard{cards[2], 2, at}));
    EXPECT_EQ(ops[1].before, BoardItem::card(TrashedCard{cards[0], 0, at}));
    for (const BoardOp& op : ops) {
        EXPECT_EQ(op.kind, BoardOp::Kind::deleteCard);
        EXPECT_EQ(op.at, at);
        EXPECT_FALSE(op.after);
        EXPECT_FALSE(op.undoes);
        EXPECT_TRUE(op.batch);
        EXPECT_EQ(op.batch, ops[0].batch);
    }
    // The operations share a batch but keep ids of their own.
    EXPECT_NE(ops[0].id, ops[1].id);

    const auto single = CanvasSelection::deleteOperations({cards[1].id}, cards, at);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_TRUE(single[0].batch); // a single deletion still carries its batch
    EXPECT_NE(single[0].batch, ops[0].batch);
    EXPECT_TRUE(CanvasSelection::deleteOperations({}, cards, at).empty());
}

} // namespace
} // namespace pelmor

namespace pelmor {
namespace {

using namespace test;

TEST_F(HitTest, SelectionOverlayOutlinesHandlesAndMarqueeAtConstantScreenWidth) {
    NoteCard a = placed(card(0), 0, 0), b = placed(card(1), 600, 0);
    // The view has the size of the image below, so a view point is at the same time a pixel
    // position.
    scene->updateSize({800, 600});
    scene->update(canvasOf({a, b}), {});
    scene->fitAll(false); // both in view
    LessonBoard board;
    BoardShape line;
    line.id = QUuid::createUuid();
    line.kind = BoardShape::Kind::line;
    line.from = {100, 400};
    line.to = {300, 400};
    board.shapes.push_back(line);
    scene->updateBoard(board);
    scene->zoom(0.5, {0, 0});
    scene->select(cardRef(a.id), false);
    scene->setSelectedShapeIDs({line.id});
    // Passing the current selection as the base keeps a selected. The marquee starts at b's left
    // edge, x = 600, but at y = 300, and must stay below b or b would join the selection and fail
    // the check for white further down.
    scene->selectIn(CanvasRect{600, 300, 200, 100}, scene->selection());

    QImage image(800, 600, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The painter gets the viewport's offset and scale, so drawSelection can work in canvas
        // coordinates. The enclosing block ends the painter before any pixel is read.
        QPainter p(&image);
        p.translate(scene->viewport().offset);
        p.scale(scene->viewport().scale, scene->viewport().scale);
        scene->drawSelection(p);
    }
    auto at = [&](QPointF canvas) { return QColor(image.pixel(view(canvas).toPoint())); };
    // White also has a high blue value (255), so the limit on red is what tells the two apart.
    // Thresholds let blended edge pixels count as blue.
    auto isBlue = [](QColor c) { return c.blue() > 200 && c.red() < 120; };
    const CanvasRect fa = scene->frames()[a.id];
    EXPECT_TRUE(isBlue(at({fa.midX(), fa.minY()}))); // the outline of the selected card
    EXPECT_EQ(at({fa.midX(), fa.midY()}), QColor(Qt::white));
    const CanvasRect fb = scene->frames()[b.id];
    EXPECT_EQ(at({fb.midX(), fb.minY()}), QColor(Qt::white)); // b is not selected
    // The outline is 2 screen pixels wide at half zoom.
    const QPoint top = view({fa.midX(), fa.minY()}).toPoint();
    int blueRows = 0;
    // Counts blue pixels in one column from 4 above the card's top edge to 4 below it. Two are
    // expected, and one more or less is allowed for where the edge falls on the pixel grid.
    for (int dy = -4; dy <= 4; ++dy) blueRows += isBlue(QColor(image.pixel(top.x(), top.y() + dy)));
    EXPECT_GE(blueRows, 1);
    EXPECT_LE(blueRows, 3);
    // Shape handles: white inside, blue ring; the marquee: faint blue fill.
    EXPECT_EQ(at({100, 400}), QColor(Qt::white));
    // The 5 is added after the conversion to view coordinates, so it is a distance in screen
    // pixels and not in canvas units.
    EXPECT_TRUE(isBlue(QColor(image.pixel((view({100, 400}) + QPointF(5, 0)).toPoint()))));
    // (700, 350) is the centre of the marquee, which spans 600 to 800 and 300 to 400. A faint blue
    // over white lowers red a little below 255; a strong fill would take it under 220.
    const QColor inside = at({700, 350});
    EXPECT_LT(inside.red(), 255);
    EXPECT_GT(inside.red(), 220);
}

} // namespace
} // namespace pelmor
