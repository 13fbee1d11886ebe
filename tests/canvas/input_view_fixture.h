#pragma once
// A canvas input view in a shown 800 x 600 window over a test scene, every host callback recorded, and
// synthetic Qt events as the platform delivers them (a double click is a press, a release, a second
// press followed by Qt's double-click event, and a release).
#include "canvas/canvas_input_view.h"

#include "scene_fixture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace pelmor::test {

inline BoardRef cardRef(const QUuid& id) { return BoardRef{BoardRef::Kind::card, id}; }
inline BoardRef noteRef(const QUuid& id) { return BoardRef{BoardRef::Kind::note, id}; }

inline BoardNote boardNote(double x, double y, double width = 240) {
    BoardNote n;
    n.id = QUuid::createUuid();
    n.text = QStringLiteral("便利贴");
    n.x = x;
    n.y = y;
    n.width = width;
    n.createdAt = baseTime();
    return n;
}

inline BoardShape boardShape(BoardShape::Kind kind, QPointF from, QPointF to) {
    BoardShape s;
    s.id = QUuid::createUuid();
    s.kind = kind;
    s.from = {from.x(), from.y()};
    s.to = {to.x(), to.y()};
    s.color = BoardColor::green;
    s.lineWidth = 2;
    s.createdAt = baseTime();
    return s;
}

// Every call the view makes to its host.
struct HostCalls {
    std::vector<std::pair<QUuid, QPointF>> moves, pageMoves;
    std::vector<BoardOp> ops;
    std::vector<CanvasEditorRequest> edits;
    std::vector<CanvasNoteRequest> noteEdits;
    std::vector<CanvasGroupRequest> groupEdits;
    std::vector<CanvasSourceRequest> sources;
    std::vector<std::vector<AudioSpan>> plays;
    std::vector<double> playFroms;
    std::vector<QUuid> openedPages;
    std::vector<std::vector<QUuid>> deletes;
    std::vector<QString> imports;
    int undos = 0;
};

class InputViewTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        clock->setReduceMotion(true); // reveals and fits jump, so view points stay put between events
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        input = new CanvasInputView(*scene, window.get());
        input->setGeometry(0, 0, 800, 600);
        input->setCallbacks(allCallbacks());
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    void TearDown() override {
        window.reset();
        SceneTest::TearDown();
    }

    CanvasInputCallbacks allCallbacks() {
        CanvasInputCallbacks c;
        c.onMove = [this](const QUuid& id, QPointF o) { calls.moves.emplace_back(id, o); };
        c.onEdit = [this](const CanvasEditorRequest& r) { calls.edits.push_back(r); };
        c.onUndo = [this] { ++calls.undos; };
        c.onPlay = [this](const std::vector<AudioSpan>& s) { calls.plays.push_back(s); };
        c.onMovePage = [this](const QUuid& id, QPointF o) { calls.pageMoves.emplace_back(id, o); };
        c.onImportPDF = [this](const QString& f) { calls.imports.push_back(f); };
        c.onOpenPage = [this](const QUuid& id) { calls.openedPages.push_back(id); };
        c.onDeleteCards = [this](const std::vector<QUuid>& ids) { calls.deletes.push_back(ids); };
        c.onBoardOp = [this](const BoardOp& op) { calls.ops.push_back(op); };
        c.onNoteEdit = [this](const CanvasNoteRequest& r) { calls.noteEdits.push_back(r); };
        c.onGroupEdit = [this](const CanvasGroupRequest& r) { calls.groupEdits.push_back(r); };
        c.onSource = [this](const CanvasSourceRequest& r) { calls.sources.push_back(r); };
        c.onPlayFrom = [this](double s) { calls.playFroms.push_back(s); };
        return c;
    }

    // Callbacks of a lesson that can be looked at but not edited.
    CanvasInputCallbacks readOnlyCallbacks() {
        CanvasInputCallbacks c = allCallbacks();
        c.onBoardOp = nullptr;
        return c;
    }

    // The view point of a canvas point, and of a point inside a card, page or note.
    QPointF view(QPointF canvas) const { return scene->viewport().toView(canvas); }
    QPointF inCard(const QUuid& id, QPointF local = {10, 10}) const {
        return view(scene->frames().value(id).origin() + local);
    }
    QPointF inPage(const QUuid& id, QPointF local = {10, 10}) const {
        return view(scene->pageFrames().value(id).origin() + local);
    }
    // Sets the zoom, keeping the view's top-left corner.
    void setScale(double s) { scene->zoom(s / scene->viewport().scale, {0, 0}); }

    void send(QEvent& e) { QApplication::sendEvent(input, &e); }

    void mouse(QEvent::Type type, QPointF p, Qt::KeyboardModifiers m, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent e(type, p, input->mapToGlobal(p), button, buttons, m);
        e.setTimestamp(time);
        send(e);
    }
    // A press well after the previous one, so it is a first click.
    void press(QPointF p, Qt::KeyboardModifiers m = {}) {
        time += 5000;
        mouse(QEvent::MouseButtonPress, p, m, Qt::LeftButton, Qt::LeftButton);
    }
    void moveTo(QPointF p, Qt::KeyboardModifiers m = {}) {
        time += 10;
        mouse(QEvent::MouseMove, p, m, Qt::NoButton, Qt::LeftButton);
    }
    void release(QPointF p, Qt::KeyboardModifiers m = {}) {
        time += 10;
        mouse(QEvent::MouseButtonRelease, p, m, Qt::LeftButton, Qt::NoButton);
    }
    void hover(QPointF p) { mouse(QEvent::MouseMove, p, {}, Qt::NoButton, Qt::NoButton); }
    void click(QPointF p, Qt::KeyboardModifiers m = {}) {
        press(p, m);
        release(p, m);
    }
    // The second press of a double click, as Qt delivers it.
    void secondClick(QPointF p, Qt::KeyboardModifiers m = {}) {
        time += 100;
        mouse(QEvent::MouseButtonPress, p, m, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonDblClick, p, m, Qt::LeftButton, Qt::LeftButton);
        release(p, m);
    }
    void doubleClick(QPointF p, Qt::KeyboardModifiers m = {}) {
        click(p, m);
        secondClick(p, m);
    }
    // Press, a move halfway, the end point, release.
    void dragFrom(QPointF from, QPointF to, Qt::KeyboardModifiers m = {}) {
        press(from, m);
        moveTo((from + to) / 2, m);
        moveTo(to, m);
        release(to, m);
    }

    void wheel(QPointF at, QPoint pixel, QPoint angle, Qt::KeyboardModifiers m = {},
               Qt::ScrollPhase phase = Qt::NoScrollPhase) {
        QWheelEvent e(at, input->mapToGlobal(at), pixel, angle, Qt::NoButton, m, phase, false);
        send(e);
    }
    void key(int k, Qt::KeyboardModifiers m = {}, const QString& text = {}, bool autoRepeat = false) {
        QKeyEvent e(QEvent::KeyPress, k, m, text, autoRepeat);
        send(e);
    }

    // One placed card, laid out at `origin`.
    NoteCard addCard(QPointF origin, std::vector<NotePoint> points = {}) {
        NoteCard c = placed(card(int(cards.size()), double(cards.size()) * 60, std::move(points)), origin.x(), origin.y());
        cards.push_back(c);
        scene->update(canvasOf(cards, deck), {});
        return c;
    }
    void pushBoard() { scene->updateBoard(board); }

    std::unique_ptr<QWidget> window;
    CanvasInputView* input = nullptr;
    HostCalls calls;
    ulong time = 100000;
    std::vector<NoteCard> cards;
    std::optional<LessonDeck> deck;
    LessonBoard board;
};

} // namespace pelmor::test
