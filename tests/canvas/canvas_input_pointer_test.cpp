// Pointer gestures of the canvas input view: moves, marquee, panning, note drags, play and source
// buttons, double clicks that ask for editors, hover, and gestures cut short.
#include "input_view_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pelmor {
namespace {

using namespace test;

using InputPointer = InputViewTest;

// At scale 0.5 one view point covers two canvas units, so the view offset (100, 60) has to arrive
// in the scene and in the callback as (200, 120). The first press stays under the threshold and
// must only select; the second crosses it and must report exactly one move for the pressed card.
TEST_F(InputPointer, LayoutDragMovesACardByTheDragOverTheScaleOnlyPastThreePoints) {
    NoteCard a = addCard({0, 0});
    NoteCard b = addCard({1000, 0});
    setScale(0.5);
    scene->setLayoutMode(true);
    const QPointF start = inCard(a.id, {100, 20});

    // 2.8 view points: still a click.
    press(start);
    moveTo(start + QPointF(2, 2));
    EXPECT_FALSE(scene->movePreview());
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(a.id)});
    release(start + QPointF(2, 2));
    EXPECT_TRUE(calls.moves.empty());
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0));

    press(start);
    // Two steps tell an absolute offset from an accumulated one: (100, 60) / 0.5 gives (200, 120),
    // while adding both offsets up would give (140, 70) / 0.5 = (280, 140).
    moveTo(start + QPointF(40, 10));
    moveTo(start + QPointF(100, 60));
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(200, 120)); // live, absolute from the press
    EXPECT_TRUE(scene->interactions().contains(CanvasInteraction::pointer));
    release(start + QPointF(100, 60));
    ASSERT_EQ(calls.moves.size(), 1u); // one move, one undo step for the host
    EXPECT_EQ(calls.moves[0].first, a.id);
    EXPECT_EQ(calls.moves[0].second, QPointF(200, 120));
    // Card moves have their own callback and must not also show up as a board operation.
    EXPECT_TRUE(calls.ops.empty());
    EXPECT_EQ(scene->frames()[b.id].origin(), QPointF(1000, 0));
    EXPECT_FALSE(scene->interactions().contains(CanvasInteraction::pointer));
    EXPECT_FALSE(input->pointerIsDown());
}

// Cancelling has to undo the live preview and also close the gesture, because the button is still
// down and more move and release events follow. Those late events must find no open gesture and so
// change nothing.
TEST_F(InputPointer, EscapeBeforeTheReleasePutsTheCardBackAndIgnoresTheRelease) {
    NoteCard a = addCard({0, 0});
    scene->setLayoutMode(true);
    const QPointF start = inCard(a.id, {100, 20});
    press(start);
    moveTo(start + QPointF(100, 60));
    // Makes sure the card has really moved, otherwise the check after Escape would pass without
    // anything being put back.
    ASSERT_NE(scene->frames()[a.id].origin(), QPointF(0, 0));
    key(Qt::Key_Escape);
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0));
    EXPECT_FALSE(scene->movePreview());
    EXPECT_FALSE(input->pointerIsDown());
    EXPECT_TRUE(scene->interactions().isEmpty());
    moveTo(start + QPointF(150, 60));
    release(start + QPointF(150, 60));
    EXPECT_TRUE(calls.moves.empty());
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0));
}

// The page starts at (0, 900) and the drag of (50, -20) at scale 0.5 is (100, -40) in canvas
// units, hence the reported origin (100, 860). A page must not be reported through the callback
// for cards.
TEST_F(InputPointer, DeckPagesMoveThroughTheirOwnCallbackAndOpenOnADoubleClick) {
    DeckPage p = page(0, 0, 900);
    deck = deckOf({p});
    addCard({0, 0});
    setScale(0.5);
    scene->setLayoutMode(true);
    const QPointF start = inPage(p.id, {30, 30});
    dragFrom(start, start + QPointF(50, -20));
    ASSERT_EQ(calls.pageMoves.size(), 1u);
    EXPECT_EQ(calls.pageMoves[0], std::pair(p.id, QPointF(100, 860)));
    EXPECT_TRUE(calls.moves.empty());

    doubleClick(inPage(p.id, {30, 30}));
    EXPECT_EQ(calls.openedPages, std::vector<QUuid>{p.id});
    EXPECT_FALSE(input->pointerIsDown());

    // Opening a page does not depend on the mode: the same double click adds a second entry in
    // reading mode.
    scene->setLayoutMode(false);
    doubleClick(inPage(p.id, {30, 30}));
    EXPECT_EQ(calls.openedPages.size(), 2u);
}

// Toggling happens at the press, so a Shift press on a card leaves no gesture behind and its
// release must not toggle again. A second Shift click on a selected card takes it out and keeps
// the others.
TEST_F(InputPointer, ShiftClicksToggleCardsAndPlainClicksOnEmptyCanvasClear) {
    NoteCard a = addCard({0, 0});
    NoteCard b = addCard({1000, 0});
    scene->setLayoutMode(true);
    click(inCard(a.id));
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(a.id)});
    press(inCard(b.id), Qt::ShiftModifier);
    EXPECT_FALSE(input->pointerIsDown()); // complete at the press
    release(inCard(b.id), Qt::ShiftModifier);
    EXPECT_EQ(scene->selection(), (QSet<BoardRef>{cardRef(a.id), cardRef(b.id)}));
    click(inCard(a.id), Qt::ShiftModifier);
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(b.id)});
    click(view({600, -300}));
    EXPECT_TRUE(scene->selection().isEmpty());

    // Shift on a deck page only clears the page (and group) selection; the cards stay selected.
    DeckPage p = page(0, 0, 900);
    deck = deckOf({p});
    // Hands the scene the cards together with the newly assigned deck, so that the page can be hit
    // by the clicks below.
    scene->update(canvasOf(cards, deck), {});
    click(inPage(p.id));
    EXPECT_EQ(scene->selectedPageID(), p.id);
    click(inCard(a.id), Qt::ShiftModifier);
    EXPECT_EQ(scene->selectedPageID(), std::nullopt);
    // Passing false replaces the selection: the Shift click above had added a, yet only b may be
    // left at the end. The two setters build a state with a card and a page selected at once,
    // which the clicks above do not leave behind.
    scene->select(cardRef(b.id), false);
    scene->setSelectedPageID(p.id);
    press(inPage(p.id), Qt::ShiftModifier);
    EXPECT_FALSE(input->pointerIsDown());
    EXPECT_EQ(scene->selectedPageID(), std::nullopt);
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(b.id)});
}

// During a Shift marquee the selection is worked out anew at each move as the earlier selection
// plus what the rectangle covers now. With a selected first, growing over b gives {a, b} and
// shrinking gives {a} again, so b must not stick once it was touched.
TEST_F(InputPointer, AShiftMarqueeKeepsTheEarlierSelectionAndEscapeRestoresIt) {
    NoteCard a = addCard({0, 0});
    NoteCard b = addCard({1000, 0});
    scene->setLayoutMode(true);
    click(inCard(a.id));

    const QPointF start = view({900, -50});
    press(start, Qt::ShiftModifier);
    moveTo(inCard(b.id, {20, 20}), Qt::ShiftModifier);
    EXPECT_EQ(scene->selection(), (QSet<BoardRef>{cardRef(a.id), cardRef(b.id)}));
    ASSERT_TRUE(scene->marquee());
    moveTo(start + QPointF(5, 5), Qt::ShiftModifier); // shrinks away from b, a stays
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(a.id)});
    // Covers b once more so that Escape has an addition to take back; without this step the
    // selection would already equal the earlier one.
    moveTo(inCard(b.id, {20, 20}), Qt::ShiftModifier);
    key(Qt::Key_Escape);
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(a.id)});
    EXPECT_FALSE(scene->marquee());

    // A plain marquee replaces the selection, and the selection outlives the rectangle.
    dragFrom(start, inCard(b.id, {20, 20}));
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(b.id)});
    EXPECT_FALSE(scene->marquee());
}

// The viewport offset is in view points, so a pan adds the drag as it is, without dividing by the
// scale. In layout mode Alt keeps a drag on empty canvas from becoming a marquee, which is why
// marquee and selection are checked too.
TEST_F(InputPointer, AltDragOnEmptyCanvasPansInLayoutModeAndAnyDragPansInReadingMode) {
    NoteCard a = addCard({0, 0});
    scene->setLayoutMode(true);
    QPointF offset = scene->viewport().offset;
    const QPointF start = view({600, -300});
    press(start, Qt::AltModifier);
    moveTo(start + QPointF(1, 1), Qt::AltModifier); // below the threshold: nothing yet
    EXPECT_EQ(scene->viewport().offset, offset);
    moveTo(start + QPointF(40, 30), Qt::AltModifier);
    release(start + QPointF(40, 30), Qt::AltModifier);
    EXPECT_EQ(scene->viewport().offset, offset + QPointF(40, 30)); // the first step includes the dead zone
    EXPECT_FALSE(scene->marquee());
    EXPECT_TRUE(scene->selection().isEmpty());

    // Reading mode: a drag from a card, but not from its text, pans too.
    scene->setLayoutMode(false);
    offset = scene->viewport().offset;
    const CanvasRect frame = scene->frames()[a.id];
    const QPointF blank = inCard(a.id, {frame.width - 4, frame.height - 4});
    // The spot near the card's lower right corner must be free of text, because in reading mode a
    // drag that starts on text selects it and does not pan.
    ASSERT_FALSE(scene->textHit(blank, std::nullopt, false));
    dragFrom(blank, blank + QPointF(-25, 70));
    EXPECT_EQ(scene->viewport().offset, offset + QPointF(-25, 70));
    EXPECT_TRUE(calls.moves.empty());
    EXPECT_TRUE(scene->textSelection().empty());
}

// The drag runs from just inside the left edge of the first character to just inside the right
// edge of the third, so the anchor must cover units 0 to 2: location 0, length 3.
TEST_F(InputPointer, InReadingModeADragOverCardTextSelectsItAndTheSelectionOutlivesTheRelease) {
    NotePoint p = point(QStringLiteral("第一条要点"), QStringLiteral("first point"));
    NoteCard a = addCard({0, 0}, {p});
    const auto drawing = scene->drawings()[a.id];
    auto run = std::find_if(drawing->texts.begin(), drawing->texts.end(), [&](const CanvasCardDrawing::TextRun& r) {
        return r.anchor && r.anchor->pointID == p.id && r.anchor->field == BoardTextAnchor::Field::zh;
    });
    ASSERT_NE(run, drawing->texts.end());
    // Indices into a run count from its own start, while anchor locations count from the start of
    // the content. Adding contentOffset converts between them: contentOffset + 0 is the first
    // character of the point's text and contentOffset + 2 the third.
    const CanvasRect first = run->rectangles(run->contentOffset, 1).front();
    const CanvasRect third = run->rectangles(run->contentOffset + 2, 1).front();
    const QPointF from = inCard(a.id, {first.x + 1, first.midY()});
    const QPointF to = inCard(a.id, {third.maxX() - 1, third.midY()});
    const QPointF offset = scene->viewport().offset;

    dragFrom(from, to);
    ASSERT_EQ(scene->textSelection().size(), 1u);
    const BoardTextAnchor& anchor = scene->textSelection()[0];
    EXPECT_EQ(anchor.cardID, a.id);
    EXPECT_EQ(anchor.field, BoardTextAnchor::Field::zh);
    EXPECT_EQ(anchor.location, 0);
    EXPECT_EQ(anchor.length, 3);
    EXPECT_EQ(scene->viewport().offset, offset); // no pan
    // The start of the drag is state of the open gesture and ends with the release; only the
    // resulting selection stays in the scene.
    EXPECT_FALSE(input->textStart());

    // The next press clears it; in layout mode the same drag moves the card instead.
    click(view({600, -300}));
    EXPECT_TRUE(scene->textSelection().empty());
    scene->setLayoutMode(true);
    dragFrom(from, to);
    EXPECT_TRUE(scene->textSelection().empty());
    EXPECT_EQ(calls.moves.size(), 1u);
}

// The note sits at (0, 700), so a drag of (30, 10) at scale 0.5 previews it at (60, 720). During
// the drag only noteOrigins changes; the release turns the preview into one update that carries
// the note before and after, and then clears it.
TEST_F(InputPointer, ANoteDragIsOneUpdateEvenBackInPlaceAndAPressAloneIsNone) {
    addCard({0, 0});
    BoardNote note = boardNote(0, 700);
    board.notes = {note};
    pushBoard();
    setScale(0.5);
    scene->setLayoutMode(true);
    // Taken after setScale, since view() maps through the current viewport; the point lies 20
    // units inside the note in both directions.
    const QPointF at = view({20, 720});

    click(at);
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{noteRef(note.id)});
    EXPECT_TRUE(calls.ops.empty());

    press(at);
    moveTo(at + QPointF(30, 10));
    EXPECT_EQ(scene->noteOrigins().value(note.id), QPointF(60, 720));
    release(at + QPointF(30, 10));
    ASSERT_EQ(calls.ops.size(), 1u);
    const BoardOp& op = calls.ops[0];
    EXPECT_EQ(op.kind, BoardOp::Kind::update);
    EXPECT_EQ(op.before, BoardItem::note(note));
    BoardNote moved = note;
    moved.x = 60;
    moved.y = 720;
    EXPECT_EQ(op.after, BoardItem::note(moved));
    EXPECT_FALSE(op.batch);
    EXPECT_TRUE(scene->noteOrigins().isEmpty());

    // The callback only records the update, so the note still lies at (0, 700) and the same point
    // hits it again. Crossing the threshold makes this a drag for good: coming back to the start
    // still sends an update, whose result equals the original note.
    press(at);
    moveTo(at + QPointF(30, 0));
    moveTo(at);
    release(at);
    ASSERT_EQ(calls.ops.size(), 2u);
    EXPECT_EQ(calls.ops[1].after, BoardItem::note(note));

    // Double click asks for the note editor; Shift only selects.
    doubleClick(at);
    ASSERT_EQ(calls.noteEdits.size(), 1u);
    EXPECT_EQ(calls.noteEdits[0].note, note);
    EXPECT_FALSE(calls.noteEdits[0].isNew);
    press(at, Qt::ShiftModifier);
    EXPECT_FALSE(input->pointerIsDown());
}

// The place of the double click decides the mode of the request: a point's row names that point,
// and the strip at the top of the card names the title. Two points are used so that a request that
// always named the first one would fail.
TEST_F(InputPointer, DoubleClicksAskForTheCardEditorAtThePointOrTheTitleButNotOnAThirdClick) {
    NotePoint p = point(QStringLiteral("第一"), QStringLiteral("first"));
    NotePoint q = point(QStringLiteral("第二"), QStringLiteral("second"));
    NoteCard a = addCard({0, 0}, {p, q});
    const auto drawing = scene->drawings()[a.id];
    const CanvasRect row = drawing->pointFrames[q.id];
    const QPointF onQ = inCard(a.id, {row.x + 4, row.midY()});

    // Both modes must behave alike. The recorded requests are cleared at each turn because the
    // expected counts start from zero again.
    for (bool layout : {false, true}) {
        SCOPED_TRACE(layout ? "layout mode" : "reading mode");
        scene->setLayoutMode(layout);
        calls.edits.clear();
        doubleClick(onQ);
        ASSERT_EQ(calls.edits.size(), 1u);
        EXPECT_EQ(calls.edits[0].card, a);
        EXPECT_EQ(calls.edits[0].mode, (CanvasEditorRequest::Mode{CanvasEditorRequest::Point{q.id}}));
        EXPECT_FALSE(input->pointerIsDown());

        const QPointF onTitle = inCard(a.id, {100, 5});
        doubleClick(onTitle);
        ASSERT_EQ(calls.edits.size(), 2u);
        EXPECT_EQ(calls.edits[1].mode, (CanvasEditorRequest::Mode{CanvasEditorRequest::Title{}}));
        // Each request gets its own id, even for the same card, so two requests in a row can be
        // told apart.
        EXPECT_NE(calls.edits[0].id, calls.edits[1].id);

        // A third click of the same burst opens nothing.
        time += 100;
        // The press follows only a short step of the clock after the double click, so the count
        // runs on to 3 and does not start a new pair. An editor may open at the second click only.
        mouse(QEvent::MouseButtonPress, onTitle, {}, Qt::LeftButton, Qt::LeftButton);
        release(onTitle);
        EXPECT_EQ(input->clickCount(), 3);
        EXPECT_EQ(calls.edits.size(), 2u);
    }
}

// The request carries a complete draft: its origin is the pointer in canvas units, its text is
// empty, and its time comes from noteAtSec in the callbacks.
TEST_F(InputPointer, ADoubleClickOnEmptyCanvasAsksForANewNoteUnderThePointer) {
    addCard({0, 0});
    CanvasInputCallbacks c = allCallbacks();
    c.noteAtSec = 75.5;
    input->setCallbacks(c);
    const QPointF at = view({600, -200});
    doubleClick(at);
    ASSERT_EQ(calls.noteEdits.size(), 1u);
    const CanvasNoteRequest& r = calls.noteEdits[0];
    EXPECT_TRUE(r.isNew);
    EXPECT_EQ(QPointF(r.note.x, r.note.y), QPointF(600, -200));
    EXPECT_EQ(r.note.width, 240);
    EXPECT_EQ(r.note.color, BoardColor::yellow);
    EXPECT_TRUE(r.note.text.isEmpty());
    EXPECT_EQ(r.note.atSec, 75.5);
    EXPECT_TRUE(board.notes.empty()); // nothing is added before the editor commits

    // Layout mode: Alt turns it off; without a callback for notes nothing is asked.
    scene->setLayoutMode(true);
    // Installing the default callbacks again removes the 75.5, so the note requested below has to
    // come without a time.
    input->setCallbacks(allCallbacks());
    doubleClick(at, Qt::AltModifier);
    EXPECT_EQ(calls.noteEdits.size(), 1u);
    doubleClick(at);
    ASSERT_EQ(calls.noteEdits.size(), 2u);
    EXPECT_FALSE(calls.noteEdits[1].note.atSec);
}

// The spans are stored out of order on purpose: the first click plays them as stored, (30, 34)
// before (12, 15), while playing on must start at the smallest start, 12, and not at the first
// span's 30.
TEST_F(InputPointer, PlayButtonsPlayThePointAndASecondClickPlaysOnFromItsEarliestStart) {
    NotePoint p = point(QStringLiteral("第一"), QStringLiteral("first"), NoteSource::ai, {span(30, 34), span(12, 15)});
    NoteCard a = addCard({0, 0}, {p});
    scene->setHasRecording(true);
    scene->setCanPlayContinuous(true);
    const QPointF play = inCard(a.id, scene->drawings()[a.id]->playFrames[p.id].center());

    doubleClick(play);
    ASSERT_EQ(calls.plays.size(), 1u); // the first click plays the point's own audio
    EXPECT_EQ(calls.plays[0], p.spans);
    EXPECT_EQ(calls.playFroms, std::vector<double>{12});
    // The button takes the whole double click; the card editor must not open behind it.
    EXPECT_TRUE(calls.edits.empty());

    // Moving 3 points cancels the click; releasing over another spot too.
    press(play);
    moveTo(play + QPointF(3, 0));
    release(play);
    press(play);
    release(inCard(a.id, {5, 5}));
    EXPECT_EQ(calls.plays.size(), 1u);

    // Without a recording nothing plays; without continuous play the second click plays nothing more.
    scene->setHasRecording(false);
    scene->setCanPlayContinuous(false);
    doubleClick(play);
    EXPECT_EQ(calls.plays.size(), 1u);
    EXPECT_EQ(calls.playFroms.size(), 1u);

    // Without a play-on callback the second click plays the spans again.
    scene->setHasRecording(true);
    CanvasInputCallbacks c = allCallbacks();
    c.onPlayFrom = nullptr;
    input->setCallbacks(c);
    scene->setLayoutMode(true);
    doubleClick(play);
    // Both clicks play the spans this time, so the one play from before grows to 3. In layout mode
    // the button also keeps its click, and the card under it stays where it is.
    EXPECT_EQ(calls.plays.size(), 3u);
    EXPECT_TRUE(scene->frames()[a.id].origin() == QPointF(0, 0));
}

// A request names the card and, for a point's button, the point; the button of the card itself
// leaves the point empty. Two points of travel still count as a click, three do not.
TEST_F(InputPointer, SourceButtonsAnswerAClickUnderThreePointsOverTheSameButton) {
    NotePoint p = point(QStringLiteral("第一"), QStringLiteral("first"));
    NotePoint q = point(QStringLiteral("第二"), QStringLiteral("second"));
    NoteCard a = addCard({0, 0}, {p, q});
    const auto drawing = scene->drawings()[a.id];
    const QPointF onP = inCard(a.id, drawing->sourceFrames[p.id].center());
    const QPointF onQ = inCard(a.id, drawing->sourceFrames[q.id].center());
    const QPointF onCard = inCard(a.id, drawing->cardSourceFrame.center());

    press(onP);
    moveTo(onP + QPointF(2, 0));
    release(onP + QPointF(2, 0));
    click(onCard);
    EXPECT_EQ(calls.sources, (std::vector<CanvasSourceRequest>{{a.id, p.id}, {a.id, std::nullopt}}));

    // Two ways to lose the click: the first press travels 3 points and stays cancelled although
    // the release is back on the button, the second is released over the button of another point.
    // The count has to stay at 2.
    press(onP);
    moveTo(onP + QPointF(3, 0));
    release(onP);
    press(onP);
    release(onQ);
    EXPECT_EQ(calls.sources.size(), 2u);

    // Layout mode: the press neither selects nor moves the card and keeps the selection.
    scene->setLayoutMode(true);
    NoteCard b = addCard({1000, 0});
    click(inCard(b.id));
    press(onP);
    moveTo(onP + QPointF(50, 50));
    release(onP + QPointF(50, 50));
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(b.id)});
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0));

    // A drawing tool draws over the button instead; no callback, no source press.
    scene->setLayoutMode(false);
    scene->setTool(CanvasTool::line);
    press(onP);
    // The press must reach the drawing tool first, so a preview shows up although the pointer is
    // over a source button.
    EXPECT_TRUE(scene->shapePreview());
    release(onP);
    scene->setTool(CanvasTool::select);
    CanvasInputCallbacks c = allCallbacks();
    c.onSource = nullptr;
    input->setCallbacks(c);
    click(onP);
    EXPECT_EQ(calls.sources.size(), 2u);
}

// Only the row of a point lights up: (5, 5) is still on the card but outside the row, and must
// clear the highlight.
TEST_F(InputPointer, HoverLightsThePointRowUnderThePointerAndLeavingClearsIt) {
    NotePoint p = point(QStringLiteral("第一"), QStringLiteral("first"));
    NoteCard a = addCard({0, 0}, {p});
    const CanvasRect row = scene->drawings()[a.id]->pointFrames[p.id];
    hover(inCard(a.id, row.center()));
    EXPECT_EQ(scene->hoveredPointID(), p.id);
    hover(inCard(a.id, {5, 5}));
    EXPECT_EQ(scene->hoveredPointID(), std::nullopt);
    // Lights the row again, so that the leave event has something to clear. That event brings no
    // pointer move, so the view has to handle it by itself.
    hover(inCard(a.id, row.center()));
    QEvent leave(QEvent::Leave);
    send(leave);
    EXPECT_EQ(scene->hoveredPointID(), std::nullopt);
}

// An open drag is treated as cancelled, not finished: a returns to its origin and no move is
// reported. The new press then counts for itself, and as its release follows without travel it is
// a plain click that selects b.
TEST_F(InputPointer, APressWhileAGestureIsOpenAbandonsItWithoutCommitting) {
    NoteCard a = addCard({0, 0});
    NoteCard b = addCard({1000, 0});
    scene->setLayoutMode(true);
    const QPointF start = inCard(a.id, {100, 20});
    press(start);
    moveTo(start + QPointF(80, 0));
    ASSERT_TRUE(scene->movePreview());
    // The release never came (the pointer left the window, say); the next press starts afresh.
    press(inCard(b.id, {100, 20}));
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0));
    release(inCard(b.id, {100, 20}));
    EXPECT_TRUE(calls.moves.empty());
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(b.id)});
    EXPECT_TRUE(scene->interactions().isEmpty());
}

// Hiding the view has to end what is still open: the drag with its preview, the scroll that waits
// for its end timer, and the view's registration with the scene. A release that arrives afterwards
// must not commit the move.
TEST_F(InputPointer, LeavingTheWindowDropsTheGestureItsPreviewAndTheScrollTimer) {
    NoteCard a = addCard({0, 0});
    scene->setLayoutMode(true);
    const QPointF start = inCard(a.id, {100, 20});
    press(start);
    moveTo(start + QPointF(80, 0));
    wheel(start, {0, 5}, {});
    ASSERT_TRUE(input->hasScrollEndTimer());
    EXPECT_EQ(scene->inputView(), input);

    input->hide();
    EXPECT_FALSE(scene->movePreview());
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0));
    EXPECT_TRUE(scene->interactions().isEmpty());
    EXPECT_FALSE(input->hasScrollEndTimer());
    EXPECT_EQ(scene->inputView(), nullptr);
    release(start + QPointF(80, 0));
    EXPECT_TRUE(calls.moves.empty());

    // Showing the view registers it with the scene again, so hiding is not final.
    input->show();
    EXPECT_EQ(scene->inputView(), input);
}

// A hide is temporary and must leave the text selection alone, whereas destroying the view has to
// clear it along with the drag and the running scroll.
TEST_F(InputPointer, HidingKeepsTheTextSelectionWhileDestroyingTheViewCancelsEverything) {
    NoteCard a = addCard({0, 0});
    BoardTextAnchor anchor;
    anchor.cardID = a.id;
    anchor.field = BoardTextAnchor::Field::titleEn;
    anchor.location = 0;
    anchor.length = 5;
    anchor.snapshot = a.titleEn;
    scene->setTextSelection({anchor});
    window->hide(); // another tab, say
    input->show();
    window->show();
    EXPECT_EQ(scene->textSelection().size(), 1u);

    scene->setLayoutMode(true);
    const QPointF start = inCard(a.id, {100, 20});
    press(start);
    moveTo(start + QPointF(80, 0));
    wheel(start, {0, 5}, {});
    // Set again only now, because the press above clears a text selection; the destructor would
    // otherwise have none to drop.
    scene->setTextSelection({anchor});
    delete input;
    // The fixture keeps this pointer, so it must not be left dangling after the delete.
    input = nullptr;
    EXPECT_FALSE(scene->movePreview());
    EXPECT_TRUE(scene->interactions().isEmpty());
    EXPECT_TRUE(scene->textSelection().empty());
    EXPECT_EQ(scene->inputView(), nullptr);
    clock->advance(1); // the scroll timer died with the view
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0));
}

// With the read-only callbacks a drag that would edit turns into a pan, while presses still
// select. Each part therefore checks both sides: the viewport or the selection changes, and no
// request or operation is recorded.
TEST_F(InputPointer, AReadOnlyLessonNavigatesButNeverEdits) {
    NoteCard a = addCard({0, 0});
    BoardNote note = boardNote(0, 700);
    board.notes = {note};
    BoardGroup group;
    group.id = QUuid::createUuid();
    group.members = {cardRef(a.id)};
    board.groups = {group};
    pushBoard();
    input->setCallbacks(readOnlyCallbacks());

    // Scrolling, zooming and panning work.
    const CanvasViewport before = scene->viewport();
    wheel(view({600, 0}), {10, 20}, {});
    wheel(view({600, 0}), {0, 10}, {}, Qt::ControlModifier);
    EXPECT_NE(scene->viewport(), before);

    // A drawing tool does not draw: the drag pans.
    scene->setTool(CanvasTool::arrow);
    QPointF offset = scene->viewport().offset;
    dragFrom(view({600, -300}), view({600, -300}) + QPointF(30, 30));
    EXPECT_FALSE(scene->shapePreview());
    EXPECT_EQ(scene->viewport().offset, offset + QPointF(30, 30));
    scene->setTool(CanvasTool::select);

    // No new notes; notes and groups can be selected but not dragged or edited.
    doubleClick(view({600, -300}));
    EXPECT_TRUE(calls.noteEdits.empty());
    scene->setLayoutMode(true);
    // Mapped only now, since the scrolling, zooming and panning above have changed the viewport;
    // the point lies inside the note at (0, 700).
    const QPointF onNote = scene->viewport().toView({20, 720});
    dragFrom(onNote, onNote + QPointF(50, 0));
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{noteRef(note.id)});
    EXPECT_TRUE(scene->noteOrigins().isEmpty());
    const CanvasRect groupFrame = scene->groupFrames()[group.id];
    QPointF onTitle = view({groupFrame.x + 40, groupFrame.y + 10});
    offset = scene->viewport().offset;
    dragFrom(onTitle, onTitle + QPointF(0, 60));
    EXPECT_EQ(scene->viewport().offset, offset + QPointF(0, 60)); // a press that only selects pans
    // The drag has just panned the canvas down by 60, so the title is mapped again; the old point
    // would now lie 60 above it.
    onTitle = view({groupFrame.x + 40, groupFrame.y + 10});
    doubleClick(onTitle);
    EXPECT_EQ(scene->selectedGroupID(), group.id);
    EXPECT_FALSE(input->groupDrag());
    EXPECT_TRUE(calls.groupEdits.empty());

    // Delete is a key event, so the view gets the focus first. A group is selected at this moment,
    // and still no operation may come out.
    input->setFocus();
    key(Qt::Key_Delete);
    EXPECT_TRUE(calls.ops.empty());
    EXPECT_TRUE(calls.moves.empty());
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0));
}

} // namespace
} // namespace pelmor
