// The card that gathers a long lesson's sentences is megabytes in each line of its logs. With the lesson
// writer's log thread held (as a slow disk holds it), a point of it rewritten in the card editor, the
// card deleted with the Delete key and brought back with Ctrl+Z each leave the window answering: the
// change shows once its line is on disk, never before. A line that cannot be written is said in the
// window and changes nothing.
#include "journey_fixture.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "canvas_screen/card_editor_sheet.h"
#include "records/lesson_writer.h"
#include "session/lesson_model.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;

namespace {

class LogHeld : public JourneyTest {
protected:
    const QString name = QStringLiteral("2026-05-08 0900 A long seminar");
    QString folder() const { return lesson(name); }
    QString file(const QString& log) const { return folder() + QLatin1Char('/') + log; }

    // A seminar of 3,000 sentences and no card: opening it gathers them into one raw card.
    void openSeminar() {
        std::vector<Chunk> chunks;
        for (int i = 0; i < 3000; ++i)
            chunks.push_back(sentence(i * 6.0,
                                      QStringLiteral("In part %1 of the seminar the speaker explains why the measured heat "
                                                     "flow changes once the wall of the oven grows thicker").arg(i),
                                      QStringLiteral("在研讨会的这一部分，讲者解释为什么炉壁变厚之后测得的热流会改变")));
        storeLesson(folder(), chunks);
        launch();
        openFromHistory(name);
        ASSERT_TRUE(waitUntil([&] {
            return !model().opening() && model().canvas().cards.size() == 1 && !model().canvasSavePending() &&
                   canvas()->content()->scene().frames().size() == 1;
        }, 600000));
        ASSERT_FALSE(model().readOnly()) << model().readOnlyReason().toStdString();
        ASSERT_EQ(model().canvas().cards.front().points.size(), 3000u);
    }
    CanvasScene& scene() { return canvas()->content()->scene(); }
    QWidget* input() { return canvas()->content()->inputView(); }

    // A double click on the point, its English text replaced, 确定; returns the editor, still open or not.
    QPointer<CardEditorSheet> editPoint(const QUuid& point, const QString& to) {
        const std::optional<QPoint> at = pointAnchor(point);
        EXPECT_TRUE(at) << "the point is not in view";
        if (!at) return nullptr;
        QTest::mouseDClick(input(), Qt::LeftButton, {}, *at);
        CardEditorSheet* editor = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (editor = shown<CardEditorSheet>(QStringLiteral("canvas-card-editor"))); }));
        if (!editor) return nullptr;
        auto* english = editor->findChild<QPlainTextEdit*>(QStringLiteral("canvas-card-editor-en"));
        english->setFocus();
        QTest::keyClick(english, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(english, to);
        click(editor->findChild<QPushButton*>(QStringLiteral("canvas-card-editor-confirm")));
        return editor;
    }
    // In layout mode, a click on the card's title and the Delete key.
    void deleteCard(const QUuid& card) {
        input()->setFocus();
        if (!scene().layoutMode()) QTest::keyClick(input(), Qt::Key_L);
        ASSERT_TRUE(scene().layoutMode());
        const QRectF frame = scene().frames().value(card).toQRectF();
        const QPoint title = scene().viewport().toView(QPointF(frame.center().x(), frame.top() + 12)).toPoint();
        QTest::mouseClick(input(), Qt::LeftButton, {}, title);
        QTest::keyClick(input(), Qt::Key_Delete);
    }
    bool cardShown(const QUuid& card) {
        return model().canvas().cards.size() == 1 && scene().frames().contains(card);
    }
    bool cardGone(const QUuid& card) { return model().canvas().cards.empty() && !scene().frames().contains(card); }
};

TEST_F(LogHeld, TheRawCardIsEditedDeletedAndBroughtBackWhileItsLinesWaitForTheDiskAndEachShowsOnceWritten) {
    ASSERT_NO_FATAL_FAILURE(openSeminar());
    const NoteCard raw = model().canvas().cards.front();
    std::optional<LessonWriter::Hold> hold(LessonWriter::shared().holdLogs());
    // A window's thread waiting for the held log thread would wait for ever: it fails here instead.
    Watchdog watchdog("the window while the lines of the raw card wait for the disk", std::chrono::seconds(300));

    // 确定: the editor stands, with what was typed, until the line is written.
    const QString rewritten = QStringLiteral("The heat flow falls as the wall grows thicker");
    const QPointer<CardEditorSheet> editor = editPoint(raw.points[0].id, rewritten);
    ASSERT_TRUE(editor);
    QTest::qWait(300);
    EXPECT_TRUE(editor && editor->isVisible()) << "the editor closed before its edit was written";
    EXPECT_EQ(model().canvas().cards.front().points[0].en, raw.points[0].en) << "shown before it was written";
    EXPECT_TRUE(lines(file(QStringLiteral("edits.jsonl"))).isEmpty());
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return !shown<QWidget>(QStringLiteral("canvas-card-editor")); }, 120000));
    EXPECT_EQ(model().canvas().cards.front().points[0].en, rewritten);
    EXPECT_EQ(lines(file(QStringLiteral("edits.jsonl"))).size(), 1);

    // Delete: the card stays until its line is written. Delete pressed again meanwhile, on the card
    // still selected, deletes nothing more and says nothing.
    hold.emplace(LessonWriter::shared().holdLogs());
    ASSERT_NO_FATAL_FAILURE(deleteCard(raw.id));
    QTest::qWait(300);
    EXPECT_TRUE(cardShown(raw.id)) << "the card left before its deletion was written";
    EXPECT_TRUE(lines(file(QStringLiteral("board.jsonl"))).isEmpty());
    QTest::keyClick(input(), Qt::Key_Delete);
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return cardGone(raw.id); }, 120000));
    QTest::qWait(300);
    EXPECT_FALSE(canvas()->content()->editError()) << canvas()->content()->editError()->toStdString();
    EXPECT_EQ(lines(file(QStringLiteral("board.jsonl"))).size(), 1);

    // Ctrl+Z: back once the line of its return is written.
    hold.emplace(LessonWriter::shared().holdLogs());
    input()->setFocus();
    QTest::keyClick(input(), Qt::Key_Z, Qt::ControlModifier);
    QTest::qWait(300);
    EXPECT_TRUE(cardGone(raw.id)) << "the card came back before its line was written";
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return cardShown(raw.id); }, 600000));
    EXPECT_EQ(lines(file(QStringLiteral("board.jsonl"))).size(), 2);
    EXPECT_EQ(model().canvas().cards.front().points[0].en, rewritten);
    EXPECT_FALSE(canvas()->content()->editError()) << canvas()->content()->editError()->toStdString();

    model().awaitCanvasWrites();
    const std::vector<NoteCard> saved = storedCards(folder());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front().points[0].en, rewritten);
}

// The logs cannot take a line (a folder stands at each name): the editor says why and keeps the text, a
// deletion is refused in the window's alert, and the card stays as it was; once the logs take lines
// again, the same steps go through.
TEST_F(LogHeld, ALineOfTheRawCardThatCannotBeWrittenIsSaidInTheWindowAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(openSeminar());
    const NoteCard raw = model().canvas().cards.front();
    for (const QString log : {QStringLiteral("edits.jsonl"), QStringLiteral("board.jsonl")})
        ASSERT_TRUE(QDir().mkpath(file(log) + QStringLiteral("/x")));

    const QString rewritten = QStringLiteral("The heat flow falls as the wall grows thicker");
    const QPointer<CardEditorSheet> editor = editPoint(raw.points[0].id, rewritten);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(waitUntil([&] { return editor && editor->error().has_value(); }, 120000));
    EXPECT_TRUE(editor->error()->contains(QStringLiteral("edits.jsonl"))) << editor->error()->toStdString();
    EXPECT_TRUE(editor->isVisible() && editor->isEnabled());
    EXPECT_EQ(editor->en(), rewritten) << "the text typed was lost";
    EXPECT_TRUE(model().canvas().cards.front() == raw);
    EXPECT_TRUE(model().edits().empty());
    editor->reject();
    ASSERT_TRUE(waitUntil([&] { return !shown<QWidget>(QStringLiteral("canvas-card-editor")); }));

    ASSERT_NO_FATAL_FAILURE(deleteCard(raw.id));
    ASSERT_TRUE(waitUntil([&] { return canvas()->content()->editError().has_value(); }, 120000));
    EXPECT_TRUE(canvas()->content()->editError()->contains(QStringLiteral("board.jsonl")))
        << canvas()->content()->editError()->toStdString();
    EXPECT_TRUE(cardShown(raw.id));
    EXPECT_TRUE(model().boardOps().empty());
    canvas()->content()->setEditError(std::nullopt);

    for (const QString log : {QStringLiteral("edits.jsonl"), QStringLiteral("board.jsonl")})
        ASSERT_TRUE(QDir(file(log)).removeRecursively());
    const QPointer<CardEditorSheet> again = editPoint(raw.points[0].id, rewritten);
    ASSERT_TRUE(waitUntil([&] { return !shown<QWidget>(QStringLiteral("canvas-card-editor")); }, 120000));
    EXPECT_EQ(model().canvas().cards.front().points[0].en, rewritten);
    ASSERT_NO_FATAL_FAILURE(deleteCard(raw.id));
    ASSERT_TRUE(waitUntil([&] { return cardGone(raw.id); }, 120000));
    EXPECT_EQ(lines(file(QStringLiteral("board.jsonl"))).size(), 1);
}

} // namespace
