// Text selection, the context menu and accessibility through the real input view: events as the
// platform delivers them, the automation hooks' report, and the tree a screen reader walks.
#include "canvas/canvas_accessibility.h"
#include "canvas/canvas_verification_hooks.h"

#include "input_view_fixture.h"

#include <QAccessible>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QSaveFile>
#include <QTemporaryDir>

namespace pelmor::test {
namespace {

using Field = BoardTextAnchor::Field;

class InputText : public InputViewTest {
protected:
    // The view point in the middle of UTF-16 unit `index` of a point's Chinese text, moved by dx.
    QPointF glyph(const NoteCard& c, const QUuid& pointID, int index, double dx = 0) const {
        for (const CanvasCardDrawing::TextRun& run : scene->drawings()[c.id]->texts)
            if (run.anchor && run.anchor->field == Field::zh && run.anchor->pointID == pointID) {
                const CanvasRect box = run.rectangles(index + run.contentOffset, 1).front();
                return inCard(c.id, box.center() + QPointF(dx, 0));
            }
        ADD_FAILURE() << "no zh run";
        return {};
    }
    double glyphWidth(const NoteCard& c, const QUuid& pointID) const {
        for (const CanvasCardDrawing::TextRun& run : scene->drawings()[c.id]->texts)
            if (run.anchor && run.anchor->field == Field::zh && run.anchor->pointID == pointID)
                return run.rectangles(run.contentOffset, 1).front().width;
        return 0;
    }
    // A right-button press as the window system delivers it: to the window, which asks for the menu.
    void rightPress(QPointF p) {
        const QPointF inWindow = input->mapTo(window.get(), p);
        QMouseEvent e(QEvent::MouseButtonPress, inWindow, inWindow, window->mapToGlobal(inWindow), Qt::RightButton,
                      Qt::RightButton, {});
        QApplication::sendEvent(window->windowHandle(), &e);
        QMouseEvent up(QEvent::MouseButtonRelease, inWindow, inWindow, window->mapToGlobal(inWindow), Qt::RightButton,
                       Qt::NoButton, {});
        QApplication::sendEvent(window->windowHandle(), &up);
    }
    QMenu* openMenu() const { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }
    void closeMenus() {
        while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    }
};

TEST_F(InputText, TheHooksReportADragAcrossThreeGlyphsAndTheCanvasTree) {
    NotePoint p = point(QStringLiteral("熵总是增加的"), QStringLiteral("Entropy always increases"), NoteSource::ai,
                        {span(3, 8)});
    NoteCard c = addCard({40, 40}, {p});
    QTemporaryDir folder;
    CanvasVerificationHooks hooks(*input, *scene, folder.filePath(QStringLiteral("hooks")));
    int results = 0;
    hooks.setOnResult([&] { ++results; });

    const double w = glyphWidth(c, p.id);
    auto at = [](QPointF q) { return QJsonArray{q.x(), q.y()}; };
    const QJsonArray events{
        QJsonObject{{"type", "down"}, {"at", at(glyph(c, p.id, 0, -w / 4))}},
        QJsonObject{{"type", "drag"}, {"at", at(glyph(c, p.id, 1))}},
        QJsonObject{{"type", "drag"}, {"at", at(glyph(c, p.id, 2, w / 4))}},
        QJsonObject{{"type", "up"}, {"at", at(glyph(c, p.id, 2, w / 4))}},
    };
    QSaveFile command(QDir(hooks.directory()).filePath(QStringLiteral("command.json")));
    ASSERT_TRUE(command.open(QIODevice::WriteOnly));
    command.write(QJsonDocument(QJsonObject{{"token", "drag"}, {"events", events}}).toJson());
    ASSERT_TRUE(command.commit());
    ASSERT_TRUE(QTest::qWaitFor([&] { return results > 0; }, 5000));
    QFile file(QDir(hooks.directory()).filePath(QStringLiteral("result.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject result = QJsonDocument::fromJson(file.readAll()).object();

    const QJsonArray selection = result.value("textSelection").toArray();
    ASSERT_EQ(selection.size(), 1);
    const QJsonObject anchor = selection[0].toObject();
    EXPECT_EQ(anchor.value("field").toString(), QStringLiteral("zh"));
    EXPECT_EQ(anchor.value("location").toInt(), 0);
    EXPECT_EQ(anchor.value("length").toInt(), 3);
    EXPECT_EQ(anchor.value("snapshot").toString(), p.zh);
    EXPECT_EQ(anchor.value("cardID").toString(), c.id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(anchor.value("pointID").toString(), p.id.toString(QUuid::WithoutBraces).toUpper());

    // The walk of the window's accessibility tree reaches the canvas and its elements.
    QStringList labels;
    for (const QJsonValue& v : result.value("ax").toArray()) labels << v.toObject().value("label").toString();
    EXPECT_TRUE(labels.contains(QStringLiteral("课堂笔记画布")));
    EXPECT_TRUE(labels.contains(CanvasCardDrawing::copyText(c)));
    EXPECT_TRUE(labels.contains(QStringLiteral("回放原声：熵总是增加的")));
}

TEST_F(InputText, ASecondaryClickOnACardShowsItsMenuAndSelectsIt) {
    NotePoint p = point(QStringLiteral("要点"), QStringLiteral("point"), NoteSource::ai, {span(3, 8)});
    NoteCard a = addCard({40, 40}, {p});
    NoteCard b = addCard({460, 40});
    scene->fitAll(false);
    scene->setSelectedID(b.id);

    // Empty canvas: no menu, the selection stays.
    const QPointF empty(4, 596);
    ASSERT_FALSE(scene->hitTest(empty));
    rightPress(empty);
    EXPECT_FALSE(openMenu());
    EXPECT_EQ(scene->selectedCardIDs(), std::vector<QUuid>{b.id});

    // A right click on the point row of the other card.
    const QPointF onRow = inCard(a.id, scene->drawings()[a.id]->pointFrames[p.id].center());
    rightPress(onRow);
    QMenu* menu = openMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(scene->selectedCardIDs(), std::vector<QUuid>{a.id});
    QStringList titles;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) titles << action->text();
    EXPECT_EQ(titles.first(), QStringLiteral("从这里连续播放 · ") + scene->continuousPlayHint());
    EXPECT_TRUE(titles.contains(QStringLiteral("要点荧光笔")));

    // Choosing "复制文本" copies the card as plain text; "重新整理" is disabled without its callback.
    QAction* copy = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("复制文本")) copy = action;
        else if (action->text() == QStringLiteral("重新整理")) EXPECT_FALSE(action->isEnabled());
    ASSERT_TRUE(copy);
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), CanvasCardDrawing::copyText(a));
    closeMenus();
    EXPECT_TRUE(input->hasFocus()); // the canvas took the focus before the menu showed

    // A keyboard's menu request over a card opens the same menu.
    QContextMenuEvent request(QContextMenuEvent::Keyboard, onRow.toPoint(), input->mapToGlobal(onRow.toPoint()));
    send(request);
    ASSERT_TRUE(openMenu());
    closeMenus();
}

TEST_F(InputText, TheTreeFollowsTheSceneAndTheCallbacks) {
    NotePoint p = point(QStringLiteral("要点"), QStringLiteral("point"), NoteSource::ai, {span(3, 8)});
    NoteCard a = addCard({40, 40}, {p});
    scene->setHasRecording(true);
    QTest::qWait(0);
    QAccessibleInterface* canvas = QAccessible::queryAccessibleInterface(input);
    ASSERT_EQ(canvas->childCount(), 2);
    EXPECT_EQ(canvas->child(0)->text(QAccessible::Name), CanvasCardDrawing::copyText(a));
    QAccessibleInterface* play = canvas->child(1);
    EXPECT_FALSE(play->state().disabled);
    play->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(calls.plays.size(), 1u);
    EXPECT_EQ(calls.plays[0], p.spans);
    EXPECT_EQ(input->accessibility().toolTipAreas().size(), 1u);

    // Scrolled away: after the change the canvas has no children and no tooltips.
    scene->pan({-3000, 0});
    QTest::qWait(0);
    EXPECT_EQ(canvas->childCount(), 0);
    EXPECT_TRUE(input->accessibility().toolTipAreas().empty());
    scene->pan({3000, 0});
    QTest::qWait(0);
    ASSERT_EQ(canvas->childCount(), 2);

    // Without a play callback the button is listed but disabled.
    CanvasInputCallbacks none = allCallbacks();
    none.onPlay = nullptr;
    input->setCallbacks(none);
    EXPECT_TRUE(canvas->child(1)->state().disabled);
}

} // namespace
} // namespace pelmor::test
