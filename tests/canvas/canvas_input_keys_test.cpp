// Wheel, pinch, keys and file drops on the canvas input view, the callbacks handed to it, and the
// screen rectangles of the visible points.
#include "input_view_fixture.h"

#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QNativeGestureEvent>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>

namespace pelmor {
namespace {

using namespace test;

using InputKeys = InputViewTest;

// Sends wheel, gesture, key and drop events to the input view and checks the viewport, the open
// interactions and the recorded callbacks. A wheel or pinch opens an interaction in the scene:
// scrolling closes it after a delay on the fixture's clock, a pinch when its gesture ends, and a
// pointer press keeps both from moving the viewport. What a key does depends on focus, modifiers,
// auto-repeat and a press in progress. Undo, deletion and import are left to the host, and a
// missing undo, import or source callback switches that feature off.
TEST_F(InputKeys, CtrlScrollZoomsAroundThePointerAndPlainScrollPansByTheDelta) {
    addCard({0, 0});
    // A wheel event carries either a precise pixel delta or an angle in which 120 is one line. Ten
    // pixels give the exponent 0.12, so 0.012 for each pixel, while one line gives 0.06.
    struct Case {
        QPoint pixel, angle;
        double factor;
    };
    // Precise deltas of 10 and -10, one wheel line each way.
    const Case cases[] = {{{0, 10}, {}, std::exp(0.12)},
                          {{0, -10}, {}, std::exp(-0.12)},
                          {{}, {0, 120}, std::exp(0.06)},
                          {{}, {0, -120}, std::exp(-0.06)}};
    for (const Case& c : cases) {
        // Each case starts again from scale 1, so the scale afterwards equals the factor itself.
        setScale(1);
        const QPointF a(310, 170);
        // Zooming around the pointer means that the canvas point under it stays there: taken
        // before the zoom, it must map back to the same view point after it.
        const QPointF under = scene->viewport().toCanvas(a);
        wheel(a, c.pixel, c.angle, Qt::ControlModifier);
        EXPECT_NEAR(scene->viewport().scale, c.factor, 1e-9);
        EXPECT_NEAR(scene->viewport().toView(under).x(), a.x(), 1e-9);
        EXPECT_NEAR(scene->viewport().toView(under).y(), a.y(), 1e-9);
    }
    EXPECT_NEAR(std::exp(-0.12), 0.8869, 1e-4);

    // Other modifiers with Ctrl still zoom; without Ctrl the delta pans, precise 1:1, lines 12 each.
    setScale(1);
    wheel({100, 100}, {0, 10}, {}, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_NEAR(scene->viewport().scale, std::exp(0.12), 1e-9);
    QPointF offset = scene->viewport().offset;
    wheel({100, 100}, {7, -13}, {});
    EXPECT_EQ(scene->viewport().offset, offset + QPointF(7, -13));
    offset = scene->viewport().offset;
    wheel({100, 100}, {}, {0, -120});
    EXPECT_EQ(scene->viewport().offset, offset + QPointF(0, -12));
    // 240 is two lines, so 24 pixels sideways, and Alt does not turn the scroll into a zoom. The
    // offset was last read before the previous wheel event, whose -12 in y is therefore still part
    // of the sum.
    wheel({100, 100}, {}, {240, 0}, Qt::AltModifier);
    EXPECT_EQ(scene->viewport().offset, offset + QPointF(24, -12));
}

TEST_F(InputKeys, TheScrollInteractionEndsAFifthOfASecondAfterAWheelOrAGestureWithItsMomentum) {
    addCard({0, 0});
    // Wheel: every event re-arms 0.12 s.
    wheel({100, 100}, {}, {0, 120});
    EXPECT_TRUE(scene->interactions().contains(CanvasInteraction::scroll));
    // The second event comes after 0.1 s, before the first 0.12 s are over. At 0.2 s the
    // interaction is open only because of the new start, and the 0.03 s that follow make 0.13 s
    // since the second event, which closes it.
    clock->advance(0.1);
    wheel({100, 100}, {}, {0, 120});
    clock->advance(0.1);
    EXPECT_TRUE(scene->interactions().contains(CanvasInteraction::scroll));
    clock->advance(0.03);
    EXPECT_FALSE(scene->interactions().contains(CanvasInteraction::scroll));

    // Trackpad: open through the gesture and its momentum, closed 0.12 s after the end.
    wheel({100, 100}, {0, 4}, {}, {}, Qt::ScrollBegin);
    wheel({100, 100}, {0, 4}, {}, {}, Qt::ScrollUpdate);
    // A whole second without events is far more than 0.12 s, so an interaction that is still open
    // shows that no delay runs between the begin and the end of a gesture.
    clock->advance(1);
    wheel({100, 100}, {0, 2}, {}, {}, Qt::ScrollMomentum);
    clock->advance(1);
    EXPECT_TRUE(scene->interactions().contains(CanvasInteraction::scroll));
    wheel({100, 100}, {}, {}, {}, Qt::ScrollEnd);
    // The end is tested from both sides: 0.11 s after it the interaction is open, and at 0.13 s it
    // is closed.
    clock->advance(0.11);
    EXPECT_TRUE(scene->interactions().contains(CanvasInteraction::scroll));
    clock->advance(0.02);
    EXPECT_TRUE(scene->interactions().isEmpty());
}

TEST_F(InputKeys, PinchZoomsByMagnificationPlusOneAndNeitherPinchNorWheelActsDuringAPress) {
    addCard({0, 0});
    // For a zoom the value is the change in magnification, so 0.5 means a factor of 1.5. Begin and
    // end events carry 0, and the one point serves as local, scene and, once mapped, global
    // position.
    auto gesture = [&](Qt::NativeGestureType type, double value, QPointF at) {
        QNativeGestureEvent e(type, QPointingDevice::primaryPointingDevice(), 2, at, at, input->mapToGlobal(at), value,
                              QPointF());
        send(e);
    };
    setScale(1);
    const QPointF a(400, 300);
    const QPointF under = scene->viewport().toCanvas(a);
    gesture(Qt::BeginNativeGesture, 0, a);
    gesture(Qt::ZoomNativeGesture, 0.5, a);
    EXPECT_TRUE(scene->interactions().contains(CanvasInteraction::magnify));
    EXPECT_NEAR(scene->viewport().scale, 1.5, 1e-9);
    EXPECT_NEAR(scene->viewport().toView(under).x(), a.x(), 1e-9);
    // One plus -1.5 is -0.5, and a negative factor must not reach the viewport. With 0.01 in its
    // place the scale would go from 1.5 to 0.015, where the lower limit takes over.
    gesture(Qt::ZoomNativeGesture, -1.5, a); // factor 0.01, clamped by the viewport
    EXPECT_EQ(scene->viewport().scale, CanvasViewport::minZoom);
    gesture(Qt::EndNativeGesture, 0, a);
    EXPECT_TRUE(scene->interactions().isEmpty());
    // A zoom outside a begun gesture opens and closes its interaction at once.
    gesture(Qt::ZoomNativeGesture, 1, a);
    // A value of 1 doubles the scale, and the zoom started from the lower limit, so that limit is
    // 0.25.
    EXPECT_EQ(scene->viewport().scale, 0.5);
    EXPECT_TRUE(scene->interactions().isEmpty());

    press(view({600, -300}));
    // The viewport is kept after the press, so the comparison covers just the pinch, the zooming
    // wheel and the panning wheel sent while the button is down.
    const CanvasViewport before = scene->viewport();
    gesture(Qt::ZoomNativeGesture, 1, a);
    wheel(a, {0, 10}, {}, Qt::ControlModifier);
    wheel(a, {20, 10}, {});
    EXPECT_EQ(scene->viewport(), before);
    EXPECT_TRUE(scene->interactions().contains(CanvasInteraction::scroll));
    release(view({600, -300}));
    // Longer than the 0.12 s delay, so the scroll interaction has run out by then.
    clock->advance(0.2);
    EXPECT_TRUE(scene->interactions().isEmpty());
}

TEST_F(InputKeys, LTogglesLayoutModeUnlessCtrlAltOrMetaIsHeldOrTheKeyRepeats) {
    input->setFocus();
    QTest::keyClick(input, Qt::Key_L);
    EXPECT_TRUE(scene->layoutMode());
    // Shift does not block the key, so this second press switches layout mode off again. The
    // checks that follow rely on that: each expects the mode to stay off.
    QTest::keyClick(input, Qt::Key_L, Qt::ShiftModifier);
    EXPECT_FALSE(scene->layoutMode());
    for (Qt::KeyboardModifier m : {Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier}) {
        QTest::keyClick(input, Qt::Key_L, m);
        EXPECT_FALSE(scene->layoutMode());
    }
    // The last argument marks an auto-repeat. Without that check, holding L down would flip the
    // mode back and forth.
    key(Qt::Key_L, {}, QStringLiteral("l"), true);
    EXPECT_FALSE(scene->layoutMode());
    // Not while the pointer is down, nor when another widget has the focus.
    press(view({600, -300}));
    key(Qt::Key_L, {}, QStringLiteral("l"));
    EXPECT_FALSE(scene->layoutMode());
    release(view({600, -300}));
    auto* other = new QLineEdit(window.get());
    other->show();
    other->setFocus();
    key(Qt::Key_L, {}, QStringLiteral("l"));
    EXPECT_FALSE(scene->layoutMode());
}

TEST_F(InputKeys, EscapeReturnsToTheSelectToolAndClearsTheTextSelectionWithOrWithoutAGesture) {
    NoteCard a = addCard({0, 0});
    BoardTextAnchor anchor;
    anchor.cardID = a.id;
    anchor.field = BoardTextAnchor::Field::titleEn;
    anchor.location = 0;
    // Five characters from position 0 cover the word "Title" in "Title 0".
    anchor.length = 5;
    anchor.snapshot = a.titleEn;
    scene->setTool(CanvasTool::arrow);
    scene->setTextSelection({anchor});
    input->setFocus();
    QTest::keyClick(input, Qt::Key_Escape);
    EXPECT_EQ(scene->tool(), CanvasTool::select);
    EXPECT_TRUE(scene->textSelection().empty());

    // During a shape drag: nothing is added and the preview goes.
    scene->setTool(CanvasTool::arrow);
    press(view({600, -300}));
    moveTo(view({700, -200}));
    // The preview has to exist before Escape, or its absence afterwards would prove nothing.
    ASSERT_TRUE(scene->shapePreview());
    QTest::keyClick(input, Qt::Key_Escape);
    EXPECT_FALSE(scene->shapePreview());
    EXPECT_EQ(scene->tool(), CanvasTool::select);
    // The release still comes after the drag was cancelled and must not add the arrow.
    release(view({700, -200}));
    EXPECT_TRUE(calls.ops.empty());
}

TEST_F(InputKeys, CtrlZUndoesOnlyExactlyWithTheFocusAndNoPressAndCtrlZeroFitsFromAnywhere) {
    NoteCard a = addCard({0, 0});
    addCard({3000, 2000});
    auto* other = new QLineEdit(window.get());
    other->setGeometry(0, 560, 100, 30);
    other->show();
    input->setFocus();

    QTest::keyClick(input, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(calls.undos, 1);
    for (Qt::KeyboardModifiers m : {Qt::ControlModifier | Qt::ShiftModifier, Qt::ControlModifier | Qt::AltModifier,
                                    Qt::KeyboardModifiers(Qt::MetaModifier)}) {
        // The count has to stay at 1 for Ctrl+Shift+Z, Ctrl+Alt+Z and Meta+Z; an extra modifier or
        // a different one makes it another shortcut.
        QTest::keyClick(input, Qt::Key_Z, m);
        EXPECT_EQ(calls.undos, 1);
    }
    press(inCard(a.id));
    key(Qt::Key_Z, Qt::ControlModifier);
    release(inCard(a.id));
    EXPECT_EQ(calls.undos, 1);
    CanvasInputCallbacks c = allCallbacks();
    c.onUndo = nullptr;
    input->setCallbacks(c);
    QKeyEvent undo(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(input->performKeyEquivalent(&undo)); // not consumed: the window's own undo may act
    // With the callback back in place, the next refusal can only come from the lost focus.
    input->setCallbacks(allCallbacks());
    other->setFocus();
    EXPECT_FALSE(input->performKeyEquivalent(&undo));

    // Fit everything, also while the line edit has the focus.
    setScale(3);
    // Moves the content far away at triple scale first, so the viewport cannot match the fitted
    // one unless the key really worked.
    scene->pan({5000, 5000});
    QTest::keyClick(other, Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(scene->viewport(), CanvasViewport::fitting(scene->contentBounds(), scene->size()));
    EXPECT_EQ(calls.undos, 1);
}

TEST_F(InputKeys, CtrlCCopiesTheSelectedTextOneLinePerAnchorAndNothingWithoutASelection) {
    NoteCard a = addCard({0, 0});
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    input->setFocus();
    QTest::keyClick(input, Qt::Key_C, Qt::ControlModifier);
    // Copying without a text selection leaves the old clipboard text in place and does not empty
    // it.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

    BoardTextAnchor title;
    title.cardID = a.id;
    title.field = BoardTextAnchor::Field::titleEn;
    // Position 6 with length 1 is the last character of "Title 0", the digit. In the Chinese title
    // below, the first two characters are taken.
    title.location = 6;
    title.length = 1;
    title.snapshot = a.titleEn; // "Title 0"
    // The copy brings the card id along; field, range and snapshot belong to the other title and
    // are all set again.
    BoardTextAnchor zh = title;
    zh.field = BoardTextAnchor::Field::titleZh;
    zh.location = 0;
    zh.length = 2;
    zh.snapshot = a.titleZh; // "标题 0"
    scene->setTextSelection({title, zh});
    QTest::keyClick(input, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("0\n标题"));
}

TEST_F(InputKeys, DeleteRemovesTheGroupAloneOrShapesAndNotesInOneBatchThenTheCards) {
    NoteCard a = addCard({0, 0});
    NoteCard b = addCard({1000, 0});
    BoardShape s1 = boardShape(BoardShape::Kind::line, {0, 900}, {100, 900});
    BoardShape s2 = boardShape(BoardShape::Kind::ellipse, {0, 1000}, {100, 1100});
    BoardShape s3 = boardShape(BoardShape::Kind::arrow, {0, 1200}, {100, 1200});
    BoardNote n1 = boardNote(2000, 0), n2 = boardNote(2000, 400);
    BoardGroup group;
    group.id = QUuid::createUuid();
    group.members = {cardRef(b.id)};
    board.shapes = {s1, s2, s3};
    board.notes = {n1, n2};
    board.groups = {group};
    pushBoard();
    input->setFocus();

    // Reading mode: nothing, and the key is not passed on.
    scene->select(cardRef(a.id), false);
    // The event is built by hand because isAccepted has to be read after sending it.
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    send(del);
    EXPECT_TRUE(del.isAccepted());
    EXPECT_TRUE(calls.ops.empty());
    EXPECT_TRUE(calls.deletes.empty());

    scene->setLayoutMode(true);
    // s3 is named before s1, yet the operations come out as s1, s3. The unselected s2 lies between
    // them on the board and gets none.
    scene->setSelectedShapeIDs({s3.id, s1.id});
    // Passing true adds the note to what is selected, so the shapes stay and go in the same batch.
    scene->select(noteRef(n2.id), true);
    // Neither Shift+Backspace nor an auto-repeat deletes anything, so the three operations counted
    // below all come from the plain key press.
    key(Qt::Key_Backspace, Qt::ShiftModifier);
    key(Qt::Key_Backspace, {}, {}, true);
    EXPECT_TRUE(calls.ops.empty());
    key(Qt::Key_Backspace);
    ASSERT_EQ(calls.ops.size(), 3u);
    EXPECT_EQ(calls.ops[0].before, BoardItem::shape(s1)); // shapes in board order, then notes
    EXPECT_EQ(calls.ops[1].before, BoardItem::shape(s3));
    EXPECT_EQ(calls.ops[2].before, BoardItem::note(n2));
    for (const BoardOp& op : calls.ops) {
        EXPECT_EQ(op.kind, BoardOp::Kind::remove);
        EXPECT_FALSE(op.after);
        ASSERT_TRUE(op.batch);
        EXPECT_EQ(op.batch, calls.ops[0].batch);
    }
    EXPECT_EQ(calls.deletes, std::vector<std::vector<QUuid>>{{}}); // called, with no cards
    EXPECT_NE(calls.ops[0].id, calls.ops[1].id);

    // A selected group goes alone, without a batch, even with cards selected.
    calls = {};
    scene->select(cardRef(a.id), false);
    // The group is selected after the card, and the group decides what goes: one operation for it
    // and no call for cards.
    scene->setSelectedGroupID(group.id);
    key(Qt::Key_Delete);
    ASSERT_EQ(calls.ops.size(), 1u);
    EXPECT_EQ(calls.ops[0].before, BoardItem::group(group));
    EXPECT_FALSE(calls.ops[0].batch);
    EXPECT_TRUE(calls.deletes.empty());

    // Cards only: the host gets their ids.
    calls = {};
    scene->select(cardRef(b.id), false);
    scene->select(cardRef(a.id), true);
    key(Qt::Key_Delete);
    EXPECT_TRUE(calls.ops.empty());
    // b was selected first, but a comes first here, so the ids do not follow the order of
    // selection.
    EXPECT_EQ(calls.deletes, (std::vector<std::vector<QUuid>>{{a.id, b.id}}));
}

TEST_F(InputKeys, ADropIsTakenOnlyForExactlyOneLocalPdfFile) {
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    // The uppercase suffix shows that case does not matter. The file is never written, so a drop
    // is taken without its existing on disk.
    const QString pdf = files.filePath(QStringLiteral("slides.PDF"));
    const QString other = files.filePath(QStringLiteral("notes.txt"));
    // The suffix alone is not enough: a folder named like a PDF must be refused. It has to be
    // created for this, because only an existing path can be recognised as a folder.
    const QString folder = files.filePath(QStringLiteral("folder.pdf"));
    QDir().mkpath(folder);

    // Sends the enter event and then the drop with the same urls, and requires both to give the
    // same answer. Copy and move are both on offer, and the entry counts as taken only when the
    // view settles on copy.
    auto drop = [&](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        send(enter);
        const bool entered = enter.isAccepted() && enter.dropAction() == Qt::CopyAction;
        QDropEvent dropEvent(QPointF(100, 100), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        send(dropEvent);
        EXPECT_EQ(entered, dropEvent.isAccepted());
        return entered;
    };
    const QUrl pdfUrl = QUrl::fromLocalFile(pdf);
    EXPECT_TRUE(drop({pdfUrl}));
    EXPECT_EQ(calls.imports, std::vector<QString>{pdf});
    EXPECT_FALSE(drop({pdfUrl, QUrl::fromLocalFile(files.filePath(QStringLiteral("b.pdf")))}));
    EXPECT_FALSE(drop({pdfUrl, QUrl::fromLocalFile(other)}));
    EXPECT_FALSE(drop({QUrl::fromLocalFile(other)}));
    EXPECT_FALSE(drop({QUrl::fromLocalFile(folder)}));
    EXPECT_FALSE(drop({QUrl(QStringLiteral("https://example.com/a.pdf"))}));
    EXPECT_FALSE(drop({}));
    EXPECT_EQ(calls.imports.size(), 1u);

    CanvasInputCallbacks c = allCallbacks();
    c.onImportPDF = nullptr;
    input->setCallbacks(c);
    // The same url was taken at the start, so only the missing import callback can be the reason
    // for the refusal.
    EXPECT_FALSE(drop({pdfUrl}));
    EXPECT_EQ(calls.imports.size(), 1u);
}

TEST_F(InputKeys, CallbacksDecideWhetherSourceButtonsShowAndTheChangeRepaints) {
    EXPECT_TRUE(scene->showsSources());
    CanvasInputCallbacks c = allCallbacks();
    c.onSource = nullptr;
    takeChanges();
    CanvasInputSurface surface{scene.get(), c};
    // update hands the surface's callbacks to an existing view, and the scene shows source buttons
    // depending on whether onSource is set.
    surface.update(*input);
    EXPECT_FALSE(scene->showsSources());
    EXPECT_EQ(takeChanges(), 1);
    // Setting the same callbacks again changes nothing in the scene and so must not cause another
    // repaint.
    surface.update(*input);
    EXPECT_EQ(takeChanges(), 0);

    // A new surface view starts with the surface's callbacks.
    surface.callbacks = allCallbacks();
    std::unique_ptr<CanvasInputView> made(surface.makeView());
    EXPECT_TRUE(made->callbacks().onSource);
    EXPECT_TRUE(scene->showsSources());
}

TEST_F(InputKeys, PointAnchorsAreTheScreenRectanglesOfTheVisiblePointRows) {
    NotePoint p = point(QStringLiteral("第一"), QStringLiteral("first"));
    NotePoint q = point(QStringLiteral("第二"), QStringLiteral("second"));
    NoteCard a = addCard({0, 0}, {p, q});
    NoteCard far = addCard({5000, 0}, {point(QStringLiteral("远"), QStringLiteral("far"))});
    setScale(1);
    // Panning by the difference between (48, 48) and the current offset puts the offset at exactly
    // (48, 48), whatever it was before.
    scene->pan(QSizeF(48, 48) - QSizeF(scene->viewport().offset.x(), scene->viewport().offset.y()));
    const auto drawing = scene->drawings()[a.id];
    // Anchors are in global screen coordinates, so the view's own position on the screen is added
    // to the expected rectangle.
    const QPointF origin = input->mapToGlobal(QPointF(0, 0));

    QHash<QUuid, QRectF> anchors = scene->pointAnchors();
    // These are p and q. The card at x = 5000 is outside the view at scale 1, so its point has no
    // anchor.
    ASSERT_EQ(anchors.size(), 2);
    const CanvasRect row = drawing->pointFrames[q.id];
    // With the card at the canvas origin and scale 1, a row's place in the view is its card-local
    // position plus 48, and its size needs no scaling.
    EXPECT_EQ(anchors[q.id], QRectF(48 + row.x, 48 + row.y, row.width, row.height).translated(origin));

    // Scrolled so that p's row leaves the top of the view: only q stays.
    const CanvasRect pRow = drawing->pointFrames[p.id];
    // The bottom of p's row is at 48 + pRow.maxY() in the view, so this moves it to exactly 0. A
    // row that merely touches the top edge no longer counts as visible.
    scene->pan({0, -(48 + pRow.maxY())});
    anchors = scene->pointAnchors();
    EXPECT_FALSE(anchors.contains(p.id));
    EXPECT_TRUE(anchors.contains(q.id));
    EXPECT_FALSE(anchors.contains(far.points[0].id));

    input->hide();
    // Hiding the view is enough to drop the anchors, although the viewport still shows q's row.
    EXPECT_TRUE(scene->pointAnchors().isEmpty());
}

} // namespace
} // namespace pelmor
