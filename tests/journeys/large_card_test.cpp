// The card that gathers a day of lecture-length sentences, as the student handles it through the
// window: opened from History, deleted in layout mode with a click and the Delete key, brought back
// with Ctrl+Z and dragged elsewhere. Laying such a card out takes seconds; while the opening does it the
// canvas never shows the empty canvas's text while the lesson has a card, and it says that it lays the
// card out, with its tool bar in place; over an empty canvas, while the lesson is still being read, it says
// that it opens one. The undo and the move keep the card's drawing: they lay out nothing again.
#include "journey_fixture.h"
#include "cap_lessons.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_tool_palette.h"
#include "canvas_screen/canvas_view.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "records/record_bounds.h"
#include "session/lesson_model.h"
#include "window/main_view.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QtTest/QTest>

#include <memory>
#include <string>

using namespace pelmor;
using namespace journey;

namespace {

// Once a turn of the event loop, what the canvas on view shows of the open lesson.
class CanvasWatch {
public:
    explicit CanvasWatch(const std::function<CanvasView*()>& tab, LessonModel& model) : tab_(tab), model_(model) {
        turn();
    }
    ~CanvasWatch() { *alive_ = false; }

    int emptyWithCards = 0;     // turns showing the empty canvas's text while the lesson has cards
    int layingOut = 0;          // turns while the lesson has cards the canvas does not show yet
    int saidLayingOut = 0;      // ... saying that it lays them out
    int saidWithoutTools = 0;   // turns saying so without the tool bar
    QString said;               // what it said
    int emptyWhileOpening = 0;  // turns showing the empty canvas's text while another lesson is read
    int saidOpening = 0;        // turns saying that a lesson is opened
    QString saidWhileOpening;

private:
    void turn() {
        if (CanvasView* tab = tab_(); tab && tab->isVisible() && model_.opening()) {
            CanvasContentView* content = tab->content();
            if (content->emptyState()->isVisible()) ++emptyWhileOpening;
            if (content->layingOutNotice()->isVisible()) {
                ++saidOpening;
                saidWhileOpening = content->layingOutNotice()->text();
            }
        } else if (CanvasView* tab = tab_(); tab && tab->isVisible()) {
            CanvasContentView* content = tab->content();
            const std::size_t cards = model_.canvas().cards.size();
            if (cards > 0 && content->emptyState()->isVisible()) ++emptyWithCards;
            if (cards > std::size_t(content->scene().frames().size())) {
                ++layingOut;
                auto* notice = content->findChild<QLabel*>(QStringLiteral("canvas-laying-out"));
                if (notice && notice->isVisible()) {
                    ++saidLayingOut;
                    said = notice->text();
                    if (!content->toolPalette() || !content->toolPalette()->isVisible()) ++saidWithoutTools;
                }
            }
        }
        QMetaObject::invokeMethod(
            qApp, [this, alive = alive_] {
                if (*alive) turn();
            },
            Qt::QueuedConnection);
    }

    std::function<CanvasView*()> tab_;
    LessonModel& model_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

int linesOf(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return int(f.readAll().count('\n'));
}

class LargeCard : public JourneyTest {
protected:
    const QString name = QStringLiteral("2026-05-06 0900 A long day");
    const QString small = QStringLiteral("2026-05-05 0900 Small");

    // A small lesson opened at launch beside the long day, whose sentences no card holds yet.
    void launchBesideALongDay() {
        ASSERT_TRUE(testsupport::writeCapLesson(lesson(name), testsupport::CapLesson::sentences));
        storeLesson(lesson(small), {sentence(1, "A small lesson.")});
        launch({QStringLiteral("--open"), lesson(small)});
        app->launched();
        ASSERT_TRUE(waitUntil([&] { return !model().opening() && canvasShowsLesson(); }, 600000));
    }
    // The long day opened from History, writable, its one card laid out.
    void openTheLongDay() {
        ASSERT_NO_FATAL_FAILURE(openFromHistory(name));
        ASSERT_TRUE(waitUntil([&] { return !model().opening() && canvasShowsLesson() && !model().canvasSavePending(); },
                              600000));
        ASSERT_FALSE(model().readOnly()) << model().readOnlyReason().toStdString();
        ASSERT_EQ(model().canvas().cards.size(), 1u);
        ASSERT_TRUE(waitUntil([&] { return canvas()->content()->scene().frames().size() == 1; }, 600000));
    }
    void openTheSmallOne() {
        ASSERT_NO_FATAL_FAILURE(openFromHistory(small));
        ASSERT_TRUE(waitUntil([&] { return !model().opening() && canvasShowsLesson(); }, 600000));
    }
};

TEST_F(LargeCard, TheCardOfADayOfSentencesIsLaidOutOnceThoughDeletedBroughtBackAndMoved) {
    const QString folder = lesson(name);
    ASSERT_TRUE(testsupport::writeCapLesson(folder, testsupport::CapLesson::sentences));
    storeLesson(lesson(QStringLiteral("2026-05-05 0900 Small")), {sentence(1, "A small lesson.")});
    launch({QStringLiteral("--open"), lesson(QStringLiteral("2026-05-05 0900 Small"))});
    app->launched();
    ASSERT_TRUE(waitUntil([&] { return !model().opening() && canvasShowsLesson(); }, 600000));

    // Opened from History: its opening gathers every sentence into one raw card.
    auto watch = std::make_unique<CanvasWatch>([this] { return canvas(); }, model());
    ASSERT_NO_FATAL_FAILURE(openFromHistory(name));
    ASSERT_TRUE(waitUntil([&] { return !model().opening() && canvasShowsLesson() && !model().canvasSavePending(); },
                          600000));
    ASSERT_FALSE(model().readOnly()) << model().readOnlyReason().toStdString();
    ASSERT_EQ(model().canvas().cards.size(), 1u);
    const NoteCard raw = model().canvas().cards.front();
    ASSERT_EQ(raw.points.size(), std::size_t(record_bounds::sentences));
    EXPECT_EQ(watch->emptyWithCards, 0) << "the empty canvas's text over a lesson with a card";
    EXPECT_GT(watch->saidLayingOut, 0) << "the canvas never said it lays the card out, over " << watch->layingOut
                                       << " turns of laying it out";
    EXPECT_EQ(watch->said, QStringLiteral("正在排版 1 张卡片…"));
    EXPECT_EQ(watch->saidWithoutTools, 0) << "laying the card out without the tool bar";

    // Layout mode with the L key, a click on the card, the Delete key: the canvas is empty, and says so.
    CanvasScene& scene = canvas()->content()->scene();
    QWidget* input = canvas()->content()->inputView();
    ASSERT_TRUE(input);
    input->setFocus();
    QTest::keyClick(input, Qt::Key_L);
    ASSERT_TRUE(scene.layoutMode());
    const QRectF frame = scene.frames().value(raw.id).toQRectF();
    const QPoint at = scene.viewport().toView(QPointF(frame.center().x(), frame.top() + 1)).toPoint();
    ASSERT_TRUE(input->rect().contains(at)) << "the card is not in view";
    QTest::mouseClick(input, Qt::LeftButton, {}, at);
    ASSERT_EQ(scene.selectedCardIDs(), std::vector<QUuid>{raw.id});
    const std::weak_ptr<const CanvasCardDrawing> drawn = scene.drawings().value(raw.id);
    ASSERT_FALSE(drawn.expired());
    QTest::keyClick(input, Qt::Key_Delete);
    // Applied once its line is written.
    ASSERT_TRUE(waitUntil([&] { return model().canvas().cards.empty(); }, 600000)) << model().status().toStdString();
    ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson() && canvas()->content()->emptyStateShown(); }, 600000));

    // Ctrl+Z: the card comes back whole, drawn as it was before.
    watch = std::make_unique<CanvasWatch>([this] { return canvas(); }, model());
    QTest::keyClick(input, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return model().canvas().cards.size() == 1; }, 600000)) << model().status().toStdString();
    EXPECT_TRUE(model().canvas().cards.front() == raw) << "the card came back changed";
    ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson() && scene.frames().contains(raw.id); }, 600000));
    EXPECT_EQ(watch->emptyWithCards, 0) << "the empty canvas's text while the card came back";
    EXPECT_EQ(scene.drawings().value(raw.id), drawn.lock()) << "the card was laid out again";
    EXPECT_EQ(watch->saidWithoutTools, 0);
    auto* notice = canvas()->content()->findChild<QLabel*>(QStringLiteral("canvas-laying-out"));
    EXPECT_TRUE(!notice || !notice->isVisible());
    EXPECT_FALSE(canvas()->content()->emptyStateShown());

    // Dragged by its top edge and dropped: it sits where it was dropped, drawn as it was.
    const CanvasRect before = scene.frames().value(raw.id);
    const QPoint from = scene.viewport().toView(QPointF(before.midX(), before.minY() + 1)).toPoint();
    ASSERT_TRUE(input->rect().contains(from)) << "the card is not in view";
    QTest::mousePress(input, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 6; ++step) QTest::mouseMove(input, from + QPoint(8 * step, 6 * step));
    QTest::mouseRelease(input, Qt::LeftButton, {}, from + QPoint(48, 36));
    ASSERT_TRUE(waitUntil([&] { return model().canvas().cards.front().x.has_value(); }, 60000)) << model().status().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !canvas()->evaluationPending() && scene.cards().front().x.has_value(); }, 60000));
    EXPECT_NE(scene.frames().value(raw.id).origin(), before.origin());
    EXPECT_EQ(scene.drawings().value(raw.id), drawn.lock()) << "the card was laid out again";
    EXPECT_EQ(scene.drawings().value(raw.id)->card, model().canvas().cards.front());

    // The steps are in the board's log, the card in the saved canvas where it was dropped.
    model().awaitCanvasWrites();
    EXPECT_EQ(linesOf(folder + QStringLiteral("/board.jsonl")), 2);
    const std::vector<NoteCard> saved = storedCards(folder);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front().id, raw.id);
    EXPECT_EQ(saved.front().points.size(), raw.points.size());
    EXPECT_EQ(saved.front().x, model().canvas().cards.front().x);
    EXPECT_FALSE(model().unsavedWarning()) << model().unsavedWarning().value_or(QString()).toStdString();
}

} // namespace

// A point of that card edited through the card editor, again and again: each edit is a line of the
// whole card twice in the card edit log, which has room for one or two of them.
TEST_F(LargeCard, PointsOfTheCardOfADayOfSentencesAreEditedOftenAndTheLessonOpensWritableWithEveryEdit) {
    const QString folder = lesson(name);
    ASSERT_NO_FATAL_FAILURE(launchBesideALongDay());
    ASSERT_NO_FATAL_FAILURE(openTheLongDay());
    const NoteCard raw = model().canvas().cards.front();
    ASSERT_EQ(raw.points.size(), std::size_t(record_bounds::sentences));
    const auto text = [&](std::size_t point) { return model().canvas().cards.front().points[point].en; };

    // A double click on the point, the English text replaced, 确定.
    const auto editPoint = [&](std::size_t point, const QString& to) {
        // The canvas shows the card as the lesson holds it.
        ASSERT_TRUE(waitUntil([&] {
            const auto& shownCards = canvas()->content()->scene().cards();
            return shownCards.size() == 1 && shownCards.front() == model().canvas().cards.front();
        }, 600000));
        SCOPED_TRACE("point " + std::to_string(point));
        ASSERT_TRUE(editPointEnglish(raw.points[point].id, to));
        ASSERT_EQ(text(point), to) << model().status().toStdString();
        EXPECT_FALSE(model().unsavedWarning()) << model().unsavedWarning().value_or(QString()).toStdString();
    };
    for (std::size_t i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(editPoint(i, QStringLiteral("Edited point %1").arg(i)));
    // Ctrl+Z takes back the newest.
    QWidget* input = canvas()->content()->inputView();
    input->setFocus();
    QTest::keyClick(input, Qt::Key_Z, Qt::ControlModifier);
    // Applied once its line is written.
    ASSERT_TRUE(waitUntil([&] { return text(2) == raw.points[2].en; }, 600000)) << model().status().toStdString();
    EXPECT_EQ(text(1), QStringLiteral("Edited point 1"));
    model().awaitCanvasWrites();
    EXPECT_LE(QFileInfo(folder + QStringLiteral("/edits.jsonl")).size(), LessonStore::limitOf(QStringLiteral("edits.jsonl")));

    // Left for the small lesson and opened again: writable, every edit in place, and edited once more.
    ASSERT_NO_FATAL_FAILURE(openTheSmallOne());
    ASSERT_NO_FATAL_FAILURE(openTheLongDay());
    EXPECT_EQ(text(0), QStringLiteral("Edited point 0"));
    EXPECT_EQ(text(1), QStringLiteral("Edited point 1"));
    EXPECT_EQ(text(2), raw.points[2].en);
    ASSERT_NO_FATAL_FAILURE(editPoint(2, QStringLiteral("Edited point 2 again")));
    model().awaitCanvasWrites();
    EXPECT_FALSE(model().unsavedWarning()) << model().unsavedWarning().value_or(QString()).toStdString();
}

// Two points of that card rewritten in the card editor one right after the other, the second opened as
// soon as the first one's editor closed: both are saved, the second after the first. The edit log has
// room for one edit of the card: the editor says before each save that Ctrl+Z takes back only its last
// save, and so it does, in the same sitting and after reopening.
TEST_F(LargeCard, TwoPointsOfTheCardOfADayOfSentencesEditedOneAfterTheOtherAreBothSavedAndUndoIsAsTheEditorSays) {
    ASSERT_NO_FATAL_FAILURE(launchBesideALongDay());
    ASSERT_NO_FATAL_FAILURE(openTheLongDay());
    const NoteCard raw = model().canvas().cards.front();
    ASSERT_EQ(raw.points.size(), std::size_t(record_bounds::sentences));
    const auto text = [&](std::size_t point) { return model().canvas().cards.front().points[point].en; };
    const QString said = QStringLiteral("修改文字不改变原声位置。这张卡有 20000 个要点，编辑历史只保证能撤销它最近的一次保存，"
                                        "更早的保存不一定能撤销。");

    const auto first = editPointEnglish(raw.points[0].id, QStringLiteral("The first point rewritten"), 600000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->history, said);
    // At once, whatever the canvas shows yet of the first.
    const auto second = editPointEnglish(raw.points[1].id, QStringLiteral("The second point rewritten"), 600000);
    ASSERT_TRUE(second) << model().status().toStdString();
    EXPECT_EQ(second->history, said);
    EXPECT_EQ(text(0), QStringLiteral("The first point rewritten"));
    EXPECT_EQ(text(1), QStringLiteral("The second point rewritten"));
    EXPECT_FALSE(model().unsavedWarning()) << model().unsavedWarning().value_or(QString()).toStdString();

    // Ctrl+Z, once the canvas shows the second, takes it back; the edit log has no room left for the
    // first beside it and its undo, and the window says so: nothing of the card is left to take back.
    ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson() && model().canUndoLast(); }, 600000));
    QWidget* input = canvas()->content()->inputView();
    input->setFocus();
    QTest::keyClick(input, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return text(1) == raw.points[1].en; }, 600000)) << model().status().toStdString();
    EXPECT_EQ(text(0), QStringLiteral("The first point rewritten"));
    EXPECT_EQ(model().status(), QStringLiteral("编辑历史已满：更早的 1 次保存不能再撤销"));
    model().awaitCanvasWrites();
    EXPECT_FALSE(model().canUndoLast());

    // Opened again: the first stays, the second is taken back, and the last save is undone there too.
    ASSERT_NO_FATAL_FAILURE(openTheSmallOne());
    ASSERT_NO_FATAL_FAILURE(openTheLongDay());
    EXPECT_EQ(text(0), QStringLiteral("The first point rewritten"));
    EXPECT_EQ(text(1), raw.points[1].en);
    ASSERT_TRUE(editPointEnglish(raw.points[2].id, QStringLiteral("The third point rewritten"), 600000));
    ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson() && model().canUndoLast(); }, 600000));
    input = canvas()->content()->inputView();
    input->setFocus();
    QTest::keyClick(input, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return text(2) == raw.points[2].en; }, 600000)) << model().status().toStdString();
    EXPECT_EQ(text(0), QStringLiteral("The first point rewritten"));
    model().awaitCanvasWrites();
    EXPECT_FALSE(model().unsavedWarning()) << model().unsavedWarning().value_or(QString()).toStdString();
}

// The raw card of every sentence of a lesson at the bound, as an opening gathers it (its points cite the
// sentences).
NoteCard rawCardOfEverySentence(const QString& title) {
    NoteCard card;
    card.id = newUuid();
    card.createdAt = QDateTime(QDate(2026, 5, 6), QTime(9, 0), Qt::UTC);
    card.titleZh = title;
    card.isRaw = true;
    for (qsizetype i = 0; i < record_bounds::sentences; ++i) {
        const Chunk c = testsupport::capSentence(i, true);
        card.points.push_back(NotePoint(newUuid(), c.en, c.zh, false, NoteSource::teacher,
                                        {{c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence}}, false));
    }
    card.startSec = card.points.front().spans.front().startSec;
    card.endSec = card.points.back().spans.front().endSec;
    return card;
}

// The lesson as a kill left it while its board log was cut at its cap after the raw card had been
// deleted and brought back with Ctrl+Z: the snapshot written while the card was deleted, the log cut to
// the undo that brought it back, and the cut's temporary file. A click in History opens it with the one
// card the log holds and says so, writable, the temporary file gone. The same lesson after an earlier
// opening had gathered the sentences into a second card beside it (the snapshot holds that card) cannot
// be laid on within what a lesson holds: it opens read-only saying why, and nothing is written.
TEST_F(LargeCard, ALessonKilledWhileItsBoardLogWasCutOpensWithTheCardTheLogHolds) {
    const QString twice = QStringLiteral("2026-05-07 0900 A long day, gathered twice");
    const NoteCard raw = rawCardOfEverySentence(QStringLiteral("原文卡"));
    for (const QString& folder : {lesson(name), lesson(twice)}) {
        ASSERT_TRUE(testsupport::writeCapLesson(folder, testsupport::CapLesson::sentences));
        const QDateTime at = QDateTime(QDate(2026, 5, 6), QTime(10, 0), Qt::UTC);
        {
            LessonStore store(folder);
            store.appendLog(BoardOp{newUuid(), at, BoardOp::Kind::undo, std::nullopt, BoardItem::card({raw, 0, at}),
                                    newUuid(), std::nullopt},
                            QStringLiteral("board.jsonl"));
        }
        LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("A long day"));
        if (folder == lesson(twice)) canvas.cards.push_back(rawCardOfEverySentence(QStringLiteral("又收了一遍的原文卡")));
        ASSERT_TRUE(testsupport::writeFile(folder + QStringLiteral("/canvas.json"), Migration::encode({canvas, std::nullopt})));
        ASSERT_TRUE(testsupport::writeFile(folder + QStringLiteral("/.board.jsonl.tmp-Kq3v8Z"), QByteArray(9 << 20, '{')));
    }
    launch();
    app->launched();

    ASSERT_NO_FATAL_FAILURE(openFromHistory(name, 600000));
    ASSERT_TRUE(waitUntil([&] { return !model().opening() && canvasShowsLesson() && !model().canvasSavePending(); },
                          600000));
    EXPECT_EQ(model().status(), QStringLiteral("已打开：") + name + QStringLiteral("（20000 句，1 张卡）"));
    ASSERT_FALSE(model().readOnly()) << model().readOnlyReason().toStdString();
    ASSERT_EQ(model().canvas().cards.size(), 1u);
    EXPECT_TRUE(model().canvas().cards.front() == raw);
    ASSERT_TRUE(waitUntil([&] { return canvas()->content()->scene().frames().size() == 1; }, 600000));
    EXPECT_FALSE(model().unsavedWarning()) << model().unsavedWarning().value_or(QString()).toStdString();
    const std::vector<NoteCard> saved = storedCards(lesson(name));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front().id, raw.id);
    EXPECT_FALSE(QFile::exists(lesson(name) + QStringLiteral("/.board.jsonl.tmp-Kq3v8Z")));

    QFile snapshot(lesson(twice) + QStringLiteral("/canvas.json"));
    ASSERT_TRUE(snapshot.open(QIODevice::ReadOnly));
    const QByteArray before = snapshot.readAll();
    ASSERT_NO_FATAL_FAILURE(openFromHistory(twice, 600000));
    ASSERT_TRUE(waitUntil([&] { return !model().opening() && canvasShowsLesson(); }, 600000));
    EXPECT_TRUE(model().readOnly());
    QLabel* bar = window->mainView()->readOnlyBar();
    EXPECT_TRUE(waitUntil([&] { return bar->isVisible(); }));
    EXPECT_TRUE(bar->text().contains(QStringLiteral("40000 个要点，一节课最多 24000 个"))) << bar->text().toStdString();
    ASSERT_EQ(model().canvas().cards.size(), 1u);
    EXPECT_EQ(model().canvas().cards.front().titleZh, QStringLiteral("又收了一遍的原文卡"));
    model().awaitCanvasWrites();
    EXPECT_FALSE(model().unsavedWarning()) << model().unsavedWarning().value_or(QString()).toStdString();
    snapshot.close();
    ASSERT_TRUE(snapshot.open(QIODevice::ReadOnly));
    EXPECT_EQ(snapshot.readAll(), before);
}

TEST_F(LargeCard, ALessonReadOverAnEmptyCanvasIsSaidToBeOpeningNotToBeEmpty) {
    ASSERT_TRUE(testsupport::writeCapLesson(lesson(name), testsupport::CapLesson::sentences));
    launch();
    app->launched();
    ASSERT_TRUE(waitUntil([&] { return canvas() && canvas()->content()->emptyStateShown(); }, 60000));

    // Reading 20,000 sentences takes a while: the canvas says it opens a lesson, never that it is empty.
    auto watch = std::make_unique<CanvasWatch>([this] { return canvas(); }, model());
    ASSERT_NO_FATAL_FAILURE(openFromHistory(name));
    ASSERT_TRUE(waitUntil([&] { return !model().opening() && canvasShowsLesson(); }, 600000));
    EXPECT_EQ(watch->emptyWhileOpening, 0) << "the empty canvas's text while a lesson is read";
    EXPECT_GT(watch->saidOpening, 0) << "the canvas never said it opens a lesson";
    EXPECT_EQ(watch->saidWhileOpening, QStringLiteral("正在打开这节课…"));
    EXPECT_EQ(watch->emptyWithCards, 0);
    EXPECT_FALSE(canvas()->content()->layingOutShown());
}
