// Every text the window paints reads at 4.5:1 against what it is painted on: labels, buttons, fields
// and their placeholders, the status bar and its warnings, the transcript pane's rows, the word
// popover, the history panel, the vocabulary book (empty and with a word), the canvas header's insight
// chips (with and without content) and their panels, the review questions of "开始自测", the card
// editor (before and after an edit, its "保存" in every state), the question before a point is deleted,
// the cards' texts, and while a lesson is heard the mark and subtitle strips, the placeholder
// card, the focus view and the question asked on quitting. Each is measured on the pixels the window
// painted (see painted_text.h); each journey prints the table of text colours, backgrounds and ratios
// it found.
#include "journey_fixture.h"

#include "assistant/organizer.h"
#include "library/vocab_book_view.h"
#include "library/vocab_book_list.h"

#include "library/history_panel.h"
#include "painted_text.h"

#include "../canvas_screen/deck_fixtures.h"

#include "board/board_records.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_insight_cards.h"
#include "canvas_screen/canvas_view.h"
#include "records/ids.h"
#include "records/insight_record.h"
#include "records/lesson_store.h"
#include "records/timeline.h"
#include "recognition/whisper_engine.h"
#include "session/lesson_insight_state.h"
#include "session/lesson_model.h"
#include "session/lesson_notices.h"
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_rows_view.h"
#include "transcript/word_popup.h"
#include "library/word_lookup_popover.h"
#include "app/quit_guard.h"
#include "window/insight_sheets.h"
#include "window/lesson_status_bar.h"
#include "window/main_view.h"

#include <QAbstractItemView>
#include <QDialog>
#include <QDir>
#include <QEnterEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include <algorithm>
#include <set>
#include <span>

using namespace pelmor;
using namespace journey;

namespace {

// The texts measured in one journey: each must read at 4.5:1; the table of them all is printed at the end.
class Contrast {
public:
    explicit Contrast(std::string title) : title_(std::move(title)) {}
    ~Contrast() { printTable(title_, found); }

    std::vector<PaintedText> found;

    void add(std::vector<PaintedText> texts) {
        for (PaintedText& t : texts) {
            EXPECT_GE(t.ratio, 4.5) << t.where << ": " << t.text.name().toStdString() << " on " << t.background.name().toStdString();
            found.push_back(std::move(t));
        }
    }

    // `window` as painted now, and every text of its widgets. The pictures are kept in the folder
    // PELMOR_JOURNEY_SHOTS names, if any.
    QImage measureWindow(QWidget* window) {
        QCoreApplication::processEvents();
        const QImage picture = window->grab().toImage();
        add(widgetTexts(window, picture));
        if (const QString dir = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS"); !dir.isEmpty()) {
            QDir().mkpath(dir);
            picture.save(dir + QStringLiteral("/contrast-%1-%2.png").arg(QString::fromStdString(title_).section(u' ', 0, 1).replace(u' ', u'-')).arg(++shots_));
        }
        return picture;
    }

    // How many of the insight strip's three chips were measured since `from`.
    std::size_t measuredChips(std::size_t from) const {
        std::set<std::string> chips;
        for (std::size_t i = from; i < found.size(); ++i)
            for (const char* chip : {"canvas-insight-summary ", "canvas-insight-todos ", "canvas-insight-quiz "})
                if (found[i].where.rfind(chip, 0) == 0) chips.insert(chip);
        return chips.size();
    }

    // The rows of the transcript pane in view: time, English and Chinese lines (the play button is a
    // symbol, not text).
    void measureTranscript(QWidget* window, TranscriptRowsView* rows, const QImage& picture) {
        QWidget* port = rows->viewport();
        int measured = 0;
        for (const QUuid& id : rows->rowIDs()) {
            const std::optional<QRect> r = rows->rowRect(id);
            if (!r || !port->rect().intersects(*r)) continue;
            const QRect visible = r->intersected(port->rect());
            const QRect play = rows->playRect(id).value_or(QRect());
            add(paintedTexts(picture, QRect(port->mapTo(window, visible.topLeft()), visible.size()), "transcript row",
                             {QRect(port->mapTo(window, play.topLeft()), play.size())}));
            ++measured;
        }
        EXPECT_GT(measured, 0) << "no transcript row in view";
    }

    // Every line of every card's texts wholly in view, and the placeholder card; how many were measured.
    int measureCanvas(QWidget* window, CanvasScene& scene, const QImage& picture) {
        QWidget* view = scene.inputView();
        if (!view) {
            ADD_FAILURE() << "the canvas is not shown";
            return 0;
        }
        const QRect shown(view->mapTo(window, QPoint()), view->size());
        const auto box = [&](const CanvasRect& canvasRect) {
            const QRectF r = scene.viewport().toView(canvasRect).toQRectF();
            return QRect(view->mapTo(window, r.topLeft().toPoint()), r.size().toSize());
        };
        int lines = 0;
        for (auto it = scene.drawings().begin(); it != scene.drawings().end(); ++it) {
            const auto frame = scene.frames().find(it.key());
            if (frame == scene.frames().end()) continue;
            for (const CanvasCardDrawing::TextRun& run : it.value()->texts) {
                // A marker alone (⭐) is a colour pictograph, not text.
                if (std::none_of(run.text.begin(), run.text.end(), [](QChar c) { return c.isLetterOrNumber(); })) continue;
                for (const CanvasRect& line : run.rectangles(0, run.text.size())) {
                    const QRect b = box({frame->x + line.x, frame->y + line.y, line.width, line.height});
                    if (!shown.contains(b)) continue;
                    add(paintedTexts(picture, b, "card " + run.text.left(20).simplified().toStdString()));
                    ++lines;
                }
            }
        }
        // A slide's badge below the card tied to it, the slides' captions, the groups' titles and the
        // sticky notes.
        const auto measure = [&](const CanvasRect& r, const std::string& where) {
            const QRect b = box(r);
            if (!shown.contains(b)) return;
            const std::vector<PaintedText> texts = paintedTexts(picture, b, where);
            EXPECT_FALSE(texts.empty()) << where << " shows no text";
            lines += int(texts.size());
            add(texts);
        };
        for (const NoteCard& card : scene.cards())
            if (const auto frame = scene.frames().find(card.id); card.deckPageID && frame != scene.frames().end())
                measure({frame->x, frame->maxY(), 200, 26}, "slide badge");
        // The cards' "原文" links.
        if (scene.showsSources())
            for (auto it = scene.drawings().begin(); it != scene.drawings().end(); ++it)
                if (const auto frame = scene.frames().find(it.key()); frame != scene.frames().end()) {
                    const CanvasRect& link = it.value()->cardSourceFrame;
                    measure({frame->x + link.x, frame->y + link.y, link.width, link.height}, "card source link");
                }
        for (auto it = scene.pageFrames().begin(); it != scene.pageFrames().end(); ++it) {
            measure({it->x, it->maxY() - 46, it->width, 22}, "slide caption");
            measure({it->x, it->maxY() - 24, it->width, 20}, "slide hint");
        }
        const CanvasScene::Frames groups = scene.groupFrames();
        for (auto it = groups.begin(); it != groups.end(); ++it) measure({it->x, it->y, it->width, 28}, "group title");
        const CanvasScene::Frames notes = scene.noteFrames();
        for (auto it = notes.begin(); it != notes.end(); ++it) measure(*it, "sticky note");
        if (scene.ghost() && scene.ghostFrame()) {
            // Inside its dashed border and the border's rounded corners (radius 14): the border is no text,
            // and whether a rounded box takes in its pixels depends on where the canvas lies to the pixel.
            const CanvasRect& g = *scene.ghostFrame();
            const std::vector<PaintedText> placeholder = paintedTexts(
                picture, box({g.x + 14, g.y + 4, g.width - 28, g.height - 8}).intersected(shown), "placeholder card");
            EXPECT_FALSE(placeholder.empty()) << "the placeholder card shows no text";
            lines += int(placeholder.size());
            add(placeholder);
        }
        return lines;
    }

private:
    std::string title_;
    int shots_ = 0;
};

using TextContrast = JourneyTest;

// A sheet's confirm button in each state a user sees it in: as it shows, under the pointer, held down
// (let go away from it, so nothing is confirmed) and with the keyboard focus; the whole sheet each time.
void measureConfirmButton(Contrast& contrast, QWidget* sheet, QPushButton* button) {
    const auto measured = [&](const char* state) {
        const std::size_t from = contrast.found.size();
        contrast.measureWindow(sheet);
        EXPECT_TRUE(std::any_of(contrast.found.begin() + std::ptrdiff_t(from), contrast.found.end(),
                                [&](const PaintedText& t) { return t.where.find(button->objectName().toStdString()) == 0; }))
            << button->text().toStdString() << " is not measured " << state;
    };
    QApplication::setActiveWindow(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    measured("as it shows");
    // The pointer enters the sheet's window (the offscreen platform reports no crossing into a window over
    // another), then rests on the button.
    const QPoint on = button->mapTo(sheet, button->rect().center());
    QEnterEvent enter{QPointF(on), QPointF(on), QPointF(sheet->mapToGlobal(on))};
    QCoreApplication::sendEvent(sheet->windowHandle(), &enter);
    QTest::mouseMove(sheet->windowHandle(), on);
    ASSERT_TRUE(waitUntil([&] { return button->underMouse(); }));
    measured("under the pointer");
    QTest::mousePress(sheet->windowHandle(), Qt::LeftButton, {}, on);
    ASSERT_TRUE(button->isDown());
    measured("held down");
    const QPoint away(4, 4);
    QTest::mouseMove(sheet->windowHandle(), away);
    QTest::mouseRelease(sheet->windowHandle(), Qt::LeftButton, {}, away);
    ASSERT_FALSE(button->isDown());
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return button->hasFocus() && !button->underMouse(); }));
    measured("with the focus");
}

// The box of the first text run of `card` that reads `text`, in the canvas's input view.
QRect runBox(CanvasScene& scene, const QUuid& card, const QString& text) {
    const auto drawing = scene.drawings().find(card);
    const auto frame = scene.frames().find(card);
    if (drawing == scene.drawings().end() || frame == scene.frames().end()) return {};
    for (const CanvasCardDrawing::TextRun& run : drawing.value()->texts) {
        if (run.text != text) continue;
        for (const CanvasRect& line : run.rectangles(0, run.text.size()))
            return scene.viewport().toView(CanvasRect{frame->x + line.x, frame->y + line.y, line.width, line.height}).toQRectF().toRect();
    }
    return {};
}


TEST_F(TextContrast, EveryTextTheWindowPaintsReadsAgainstWhatItIsPaintedOn) {
    // A lesson kept without its sound: cards with a point of each source, marked stretches, one card
    // tied to a slide, a group, a sticky note and every kind of insight.
    const QString folder = QStringLiteral("2026-01-04 0900 No recording");
    const std::vector<Chunk> chunks = {sentence(0, QStringLiteral("A force accelerates a mass."), QStringLiteral("力使质量加速。")),
                                       sentence(5, QStringLiteral("Read chapter three before Monday."), QStringLiteral("周一前读第三章。")),
                                       sentence(10, QStringLiteral("Momentum is mass times velocity."), QStringLiteral("动量是质量乘速度。"))};
    NoteCard force = card(0, 0, QStringLiteral("Force"), QStringLiteral("Force accelerates mass"), {chunks[0]});
    force.points.emplace_back(newUuid(), QStringLiteral("A force accelerates a mass."), QStringLiteral("力使质量加速。"), false,
                              NoteSource::teacher, std::vector<AudioSpan>{{0, 4, chunks[0].id, AudioSpan::Precision::sentence}}, false);
    force.points.emplace_back(newUuid(), QStringLiteral("Ask about friction"), QString(), true, NoteSource::mine, std::vector<AudioSpan>{}, false);
    NoteCard momentum = card(400, 0, QStringLiteral("Momentum"), QStringLiteral("Mass times velocity"), {chunks[2]});
    const DeckPage page{newUuid(), 0, 800.0, 0.0};
    momentum.deckPageID = page.id;
    {
        LessonStore store(lesson(folder));
        for (const Chunk& c : chunks) store.append(c);
        LessonCanvas onDisk = LessonCanvas::fresh(folder);
        onDisk.cards = {force, momentum};
        LessonDeck deck;
        deck.pageCount = 1;
        deck.pages = {page};
        onDisk.deck = deck;
        store.writeCanvasOrThrow(onDisk);
        ASSERT_TRUE(decktest::writePdf(lesson(folder) + QStringLiteral("/deck.pdf"), {QSizeF(720, 540)}));
        for (const auto& [kind, at] : {std::pair(LessonMark::Kind::confused, 2.0), std::pair(LessonMark::Kind::emphasis, 12.0)})
            store.appendLog(LessonMark{newUuid(), kind, at, 5, QString(), QDateTime::currentDateTimeUtc(), false}, QStringLiteral("marks.jsonl"));
        BoardGroup group{newUuid(), QStringLiteral("Mechanics"), {BoardRef{BoardRef::Kind::card, force.id}, BoardRef{BoardRef::Kind::card, momentum.id}},
                         BoardColor::yellow, QDateTime::currentDateTimeUtc()};
        BoardNote note{newUuid(), QStringLiteral("Revise before the test"), BoardColor::yellow, 400, 260, 240, std::nullopt,
                       QDateTime::currentDateTimeUtc()};
        for (const BoardItem& item : {BoardItem::group(group), BoardItem::note(note)}) {
            BoardOp op;
            op.id = newUuid();
            op.at = QDateTime::currentDateTimeUtc();
            op.after = item;
            store.appendLog(op, QStringLiteral("board.jsonl"));
        }
        InsightRecord summary = earlierInsight(InsightRecord::Kind::summary);
        summary.summary = std::vector<SummaryPoint>{{QStringLiteral("动量等于质量乘速度"), QStringLiteral("Momentum"), {momentum.id}}};
        InsightRecord todos = earlierInsight(InsightRecord::Kind::todos);
        todos.todos = std::vector<TodoItem>{{newUuid(), TodoItem::Kind::reading, QStringLiteral("读第三章"), QStringLiteral("Monday"),
                                             QStringLiteral("Read chapter three"),
                                             {AudioSpan{5, 9, chunks[1].id, AudioSpan::Precision::sentence}}}};
        InsightRecord quiz = earlierInsight(InsightRecord::Kind::quiz);
        quiz.quiz = std::vector<QuizItem>{{newUuid(), QStringLiteral("What does a force do to a mass?"), QStringLiteral("It accelerates it."),
                                           QStringLiteral("A force accelerates a mass"),
                                           {AudioSpan{0, 4, chunks[0].id, AudioSpan::Precision::sentence}}}};
        for (const InsightRecord& r : {summary, todos, quiz}) store.appendLog(r, QStringLiteral("insights.jsonl"));
    }
    // A lesson without insights: its chips have nothing to show.
    const QString plain = QStringLiteral("2026-01-05 0900 Plain");
    storeLesson(lesson(plain), {sentence(0, QStringLiteral("Nothing else was said."))});

    launch();
    model().setApiKey(QString());
    openFromHistory(folder);
    ASSERT_TRUE(waitUntil([&] { return model().whisper()->state().kind == WhisperEngine::State::Kind::failed; }, 20000));
    model().notices().showAudioWarning(QStringLiteral("没收到声音：检查声音来源/耳机"), LessonNotices::AudioProblem::noSound,
                                       LessonModel::microphoneSettingsURL());
    LessonStatusBar* bar = window->mainView()->statusBar();
    ASSERT_TRUE(waitUntil([&] { return bar->missingKeyNote()->isVisible() && window->mainView()->audioBar()->isVisible(); }));
    CanvasInsightCards* chips = canvas()->content()->insightCards();
    ASSERT_TRUE(chips);
    const auto entry = [&](CanvasInsightCards::Entry e) { return chips->entryButton(e); };
    ASSERT_TRUE(waitUntil([&] {
        return entry(CanvasInsightCards::Entry::summary) && chips->populated(CanvasInsightCards::Entry::summary) &&
               chips->populated(CanvasInsightCards::Entry::todos) && chips->populated(CanvasInsightCards::Entry::quiz);
    })) << "the insights never reached the strip";
    CanvasScene& scene = canvas()->content()->scene();
    ASSERT_TRUE(waitUntil([&] {
        return scene.drawings().size() == 2 && scene.pageFrames().size() == 1 && scene.board().groups.size() == 1 && !scene.isAnimating();
    }));
    QTest::qWait(500); // the slide's image is made off the main thread

    // The canvas with its header wide enough for the chips, filled with their accents; the canvas at
    // 100 %, as its texts are read, first over the cards, then over the slide.
    Contrast contrast("Every text the window paints");
    scene.zoom(1 / scene.viewport().scale, scene.viewport().toView(QPointF(0, 0)));
    EXPECT_GT(contrast.measureCanvas(window, scene, contrast.measureWindow(window)), 20) << "the canvas's texts are not measured";
    EXPECT_EQ(contrast.measuredChips(0), 3u) << "the three chips are not each measured";
    scene.reveal(scene.pageFrames().value(page.id));
    ASSERT_TRUE(waitUntil([&] { return !scene.isAnimating(); }));
    QTest::qWait(500);
    EXPECT_GT(contrast.measureCanvas(window, scene, contrast.measureWindow(window)), 2) << "the slide's texts are not measured";

    // Each chip's panel, a popup of its own.
    for (CanvasInsightCards::Entry e : {CanvasInsightCards::Entry::summary, CanvasInsightCards::Entry::todos, CanvasInsightCards::Entry::quiz}) {
        click(entry(e));
        QWidget* panel = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (panel = chips->panel()) && panel->isVisible(); }));
        QCoreApplication::processEvents();
        contrast.measureWindow(panel);
        QTest::keyClick(panel, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !chips->panel(); }));
    }

    // "开始自测" in the quiz chip's panel: the review questions, an answer opened; closed with Ctrl+W.
    {
        // A click just after the panel was dismissed is taken for the click that dismissed it.
        QTest::qWait(400);
        click(entry(CanvasInsightCards::Entry::quiz));
        QWidget* panel = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (panel = chips->panel()) && panel->isVisible(); }));
        click(panel->findChild<QPushButton*>(QStringLiteral("canvas-quiz-start")));
        QuizSheet* quiz = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (quiz = shown<QuizSheet>()); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(quiz));
        click(visibleChild<QToolButton>(quiz, QStringLiteral("answerToggle")));
        ASSERT_TRUE(waitUntil([&] { return visibleChild<QWidget>(quiz, QStringLiteral("answer")); }));
        Contrast sheet("The review questions (开始自测)");
        sheet.measureWindow(quiz);
        EXPECT_GE(sheet.found.size(), 8u) << "the review questions' texts are not measured";
        QTest::keySequence(quiz, QKeySequence(Qt::CTRL | Qt::Key_W));
        ASSERT_TRUE(waitUntil([&] { return !shown<QuizSheet>(); }));
    }

    // The card editor of a card's title (a double click on it).
    {
        auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
        ASSERT_TRUE(input);
        scene.reveal(scene.frames().value(force.id));
        ASSERT_TRUE(waitUntil([&] { return !scene.isAnimating(); }));
        const QRectF frame = scene.frames().value(force.id).toQRectF();
        QTest::mouseDClick(input, Qt::LeftButton, {}, scene.viewport().toView(frame.topLeft() + QPointF(frame.width() / 2, 14)).toPoint());
        QWidget* editor = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (editor = shown<QWidget>(QStringLiteral("canvas-card-editor"))); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
        Contrast sheet("The card editor (编辑卡片标题)");
        sheet.measureWindow(editor);
        EXPECT_GE(sheet.found.size(), 5u) << "the card editor's texts are not measured";
        // An edit enables "保存", white on the accent.
        auto* field = editor->findChild<QPlainTextEdit*>(QStringLiteral("canvas-card-editor-en"));
        ASSERT_TRUE(field);
        field->setFocus();
        field->moveCursor(QTextCursor::End);
        QTest::keyClicks(field, QStringLiteral(" law"));
        auto* save = editor->findChild<QPushButton*>(QStringLiteral("canvas-card-editor-confirm"));
        ASSERT_TRUE(save && save->isEnabled());
        Contrast edited("The card editor with an edit (保存)");
        measureConfirmButton(edited, editor, save);
        QTest::keyClick(editor, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !shown<QWidget>(QStringLiteral("canvas-card-editor")); }));
    }

    // The question before a point is deleted (its context menu's "删除要点…"): "确认删除", white on red.
    {
        auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
        const QRect point = runBox(scene, force.id, force.points[0].en);
        ASSERT_FALSE(point.isEmpty()) << "the point's text is not drawn";
        ASSERT_TRUE(chooseFromMenu([&] { QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, input->mapTo(window, point.center())); },
                                   QStringLiteral("删除要点…")));
        QWidget* editor = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (editor = shown<QWidget>(QStringLiteral("canvas-card-editor"))); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
        auto* confirm = editor->findChild<QPushButton*>(QStringLiteral("canvas-card-editor-confirm"));
        ASSERT_TRUE(confirm && confirm->isEnabled() && confirm->text() == QStringLiteral("确认删除"));
        Contrast deleting("The deletion of a point (确认删除)");
        measureConfirmButton(deleting, editor, confirm);
        QTest::keyClick(editor, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !shown<QWidget>(QStringLiteral("canvas-card-editor")); }));
        EXPECT_EQ(scene.cards().front().points.size(), force.points.size()) << "the point was deleted";
    }

    // The vocabulary book while it is empty: its empty state's title and hint.
    {
        click(window->mainView()->vocabularyButton());
        auto* book = qobject_cast<QDialog*>(window->shownSheet());
        ASSERT_TRUE(book);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(book));
        ASSERT_TRUE(waitUntil([&] {
            auto* hint = book->findChild<QLabel*>(QStringLiteral("vocab-empty-hint"));
            return hint && hint->isVisible();
        }));
        Contrast sheet("The empty vocabulary book");
        sheet.measureWindow(book);
        EXPECT_GE(sheet.found.size(), 6u) << "the empty book's texts are not measured";
        QTest::keySequence(book, QKeySequence(Qt::CTRL | Qt::Key_W));
        ASSERT_TRUE(waitUntil([&] { return !window->shownSheet(); }));
    }

    // Beside the transcript pane, which says once that the lesson kept no sound.
    showTranscript();
    QWidget* note = window->findChild<QWidget*>(QStringLiteral("lesson-no-recording"));
    ASSERT_TRUE(note && note->isVisible());
    QWidget* hint = window->findChild<QWidget*>(QStringLiteral("transcript-play-hint"));
    ASSERT_TRUE(hint);
    EXPECT_FALSE(hint->isVisible()) << "the pane says twice that there is no recording";
    const std::size_t paneFrom = contrast.found.size();
    contrast.measureTranscript(window, workspace()->transcript()->rows(), contrast.measureWindow(window));
    EXPECT_GE(contrast.found.size() - paneFrom, 30u);

    // A word's popover, once its lookup answered, and the word added to the book.
    {
        TranscriptRowsView* rows = workspace()->transcript()->rows();
        const std::optional<QRect> word = rows->wordRect(chunks[2].id, 0);
        ASSERT_TRUE(word);
        click(rows->viewport(), word->center());
        auto* popup = shown<WordPopup>();
        ASSERT_TRUE(popup);
        auto* lookup = popup->findChild<WordLookupPopover*>();
        ASSERT_TRUE(lookup);
        ASSERT_TRUE(waitUntil([&] { return !lookup->loading(); }, 120000));
        QCoreApplication::processEvents();
        const std::size_t popoverFrom = contrast.found.size();
        contrast.measureWindow(popup);
        EXPECT_GE(contrast.found.size() - popoverFrom, 3u) << "the popover's texts are not measured";
        if (auto* keep = lookup->findChild<QPushButton*>(QStringLiteral("word-add")); keep && keep->isEnabled()) click(keep);
        QPointer<WordPopup> closing(popup);
        QTest::keyClick(popup, Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !closing; }));
    }
    click(window->mainView()->transcriptButton());
    ASSERT_TRUE(waitUntil([&] { return !workspace()->transcript(); }));

    // The history panel as it is first listed (the indexes still being read), then with every
    // lesson's index read.
    HistoryPanel* history = openHistory();
    ASSERT_TRUE(history);
    contrast.measureWindow(window);
    ASSERT_TRUE(waitUntil([&] { return !history->loading(); }, 120000));
    contrast.measureWindow(window);
    click(window->mainView()->historyButton());
    ASSERT_TRUE(waitUntil([&] { return !workspace()->historyPanel(); }));

    // The vocabulary book, a sheet of the window.
    click(window->mainView()->vocabularyButton());
    auto* sheet = qobject_cast<QDialog*>(window->shownSheet());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    QTest::qWait(300); // its list is read off the main thread
    contrast.measureWindow(sheet);
    click(sheet->findChild<QAbstractButton*>(QStringLiteral("vocabulary-close")));
    ASSERT_TRUE(waitUntil([&] { return !window->shownSheet(); }));

    // The lesson without insights: its chips in the secondary colour.
    openFromHistory(plain);
    ASSERT_TRUE(waitUntil([&] {
        return canvas() && canvas()->content()->insightCards() && canvas()->content()->insightCards()->entryButton(CanvasInsightCards::Entry::summary) &&
               !canvas()->content()->insightCards()->populated(CanvasInsightCards::Entry::summary);
    }));
    const std::size_t plainFrom = contrast.found.size();
    contrast.measureWindow(window);
    EXPECT_EQ(contrast.measuredChips(plainFrom), 3u);
}

// How many of `texts` were measured in the box of the widget with this object name.
std::size_t measuredIn(const std::vector<PaintedText>& texts, std::size_t from, const QString& objectName) {
    return std::size_t(std::count_if(texts.begin() + std::ptrdiff_t(from), texts.end(), [&](const PaintedText& t) {
        return t.where.rfind(objectName.toStdString() + " ", 0) == 0;
    }));
}

// The main window's sheets and its selected states, each measured as painted: the bulk organising sheet
// of a lesson without a key (its reason in orange), the continuation sheet, the review of a re-organised
// card; the transcript's selected row (where a search hit or a card's 原句 lands: time, English and
// Chinese on the accent's tint), text selected in a row, and a word selected in the vocabulary book.
TEST_F(TextContrast, EverySheetAndSelectedStateReadsAgainstWhatItIsPaintedOn) {
    const QString folder = QStringLiteral("2026-01-06 0900 Photosynthesis");
    const std::vector<Chunk> chunks = photosynthesisLesson();
    std::vector<NoteCard> cards;
    for (std::size_t i = 0; i < chunks.size(); i += 4)
        cards.push_back(*Organizer::rawCard(std::span(chunks).subspan(i, 4), int(i / 4) + 1));
    storeLesson(lesson(folder), chunks, cards);
    claude::fakeClaude().reset([](const claude::SeenRequest& r) {
        return claude::textReply(claude::organisedAnswer(claude::requestText(r), QStringLiteral("Light"), QStringLiteral("光反应")));
    });
    launch();
    model().setApiKey(QString());
    openFromHistory(folder);
    MainView* view = window->mainView();
    const auto sheetShown = [&](const char* objectName) {
        QWidget* sheet = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (sheet = window->shownSheet()) && sheet->objectName() == QLatin1String(objectName); }))
            << objectName << " never showed";
        if (sheet) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
        }
        QTest::qWait(100);
        return sheet;
    };
    const auto closeSheet = [&](QWidget* sheet) {
        QTest::keyClick(sheet, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !window->shownSheet(); }));
    };

    // The raw cards organised at once, without a key: the sheet says why it cannot confirm.
    QPushButton* organizeAll = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (organizeAll = visibleChild<QPushButton>(view, QStringLiteral("organize-all-raw"))); }));
    click(organizeAll);
    QWidget* bulk = sheetShown("bulk-organize-sheet");
    ASSERT_TRUE(bulk);
    ASSERT_TRUE(bulk->findChild<QLabel*>(QStringLiteral("sheet-note"))->isVisible());
    {
        Contrast sheet("The bulk organising sheet without a key");
        sheet.measureWindow(bulk);
        EXPECT_EQ(measuredIn(sheet.found, 0, QStringLiteral("sheet-note")), 1u) << "the missing key's reason is not measured";
        EXPECT_GE(sheet.found.size(), 5u);
    }
    closeSheet(bulk);

    // "接着录": the continuation sheet.
    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-continue")));
    QWidget* continuation = sheetShown("continuation-sheet");
    ASSERT_TRUE(continuation);
    {
        Contrast sheet("The continuation sheet");
        sheet.measureWindow(continuation);
        EXPECT_GE(sheet.found.size(), 4u);
    }
    closeSheet(continuation);

    // A card re-organised from its menu, with a key: the review of the new card beside the old.
    model().setApiKey(QString::fromLatin1(kKey));
    {
        CanvasScene& scene = canvas()->content()->scene();
        auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
        ASSERT_TRUE(waitUntil([&] { return scene.frames().contains(cards[0].id) && !scene.isAnimating(); }));
        scene.reveal(scene.frames().value(cards[0].id));
        ASSERT_TRUE(waitUntil([&] { return !scene.isAnimating(); }));
        const QRectF frame = scene.frames().value(cards[0].id).toQRectF();
        const QPoint title = scene.viewport().toView(frame.topLeft() + QPointF(frame.width() / 2, 14)).toPoint();
        ASSERT_TRUE(chooseFromMenu([&] { QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, input->mapTo(window, title)); },
                                   QStringLiteral("重新整理")));
        QDialog* review = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (review = shown<QDialog>(QStringLiteral("reorganize-review-sheet"))); }, 30000))
            << "no review of the re-organised card";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(review));
        QTest::qWait(100);
        Contrast sheet("The review of a re-organised card");
        sheet.measureWindow(review);
        EXPECT_GE(sheet.found.size(), 6u);
        QTest::keyClick(review, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !shown<QDialog>(QStringLiteral("reorganize-review-sheet")); }));
    }

    // The sticky note's editor (a double click on an empty spot) and the group's (two cards selected in
    // layout mode, "更多" → "分组").
    {
        CanvasScene& scene = canvas()->content()->scene();
        auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
        const auto inView = [&](QPointF at) { return scene.viewport().toView(at).toPoint(); };
        const QRectF first = scene.frames().value(cards[0].id).toQRectF();
        QTest::mouseDClick(input, Qt::LeftButton, {}, inView(first.bottomLeft() + QPointF(20, 160)));
        QWidget* note = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (note = shown<QWidget>(QStringLiteral("canvas-note-editor"))); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(note));
        {
            Contrast sheet("The sticky note's editor");
            sheet.measureWindow(note);
            EXPECT_GE(sheet.found.size(), 3u);
        }
        QTest::keyClick(note, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !shown<QWidget>(QStringLiteral("canvas-note-editor")); }));

        input->setFocus();
        QTest::keyClick(input, Qt::Key_L);
        ASSERT_TRUE(scene.layoutMode());
        click(input, inView(scene.frames().value(cards[0].id).toQRectF().center()));
        QTest::mouseClick(input, Qt::LeftButton, Qt::ShiftModifier, inView(scene.frames().value(cards[1].id).toQRectF().center()));
        auto* more = canvas()->findChild<QToolButton*>(QStringLiteral("canvas-more"));
        ASSERT_TRUE(chooseFromMenu([&] { click(more); }, QStringLiteral("分组"))) << "no enabled \"分组\" for two selected cards";
        QWidget* group = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (group = shown<QWidget>(QStringLiteral("canvas-group-editor"))); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(group));
        {
            Contrast sheet("The group's editor");
            sheet.measureWindow(group);
            EXPECT_GE(sheet.found.size(), 3u);
        }
        QTest::keyClick(group, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !shown<QWidget>(QStringLiteral("canvas-group-editor")); }));
        QTest::keyClick(input, Qt::Key_L);
    }

    // The selected transcript row, chosen with a click on it.
    showTranscript();
    TranscriptRowsView* rows = workspace()->transcript()->rows();
    const Chunk& chosen = chunks[2];
    std::optional<QRect> row;
    ASSERT_TRUE(waitUntil([&] { return (row = rows->rowRect(chosen.id)) && rows->viewport()->rect().contains(*row); }));
    click(rows->viewport(), QPoint(row->center().x(), row->top() + 4));
    ASSERT_TRUE(waitUntil([&] { return rows->accessibleLabel(chosen.id).startsWith(QStringLiteral("当前原句")); }))
        << "the click did not select the row";
    QTest::qWait(200);
    QWidget* port = rows->viewport();
    {
        Contrast selected("The selected transcript row");
        const QImage picture = window->grab().toImage();
        row = rows->rowRect(chosen.id);
        ASSERT_TRUE(row);
        const QRect play = rows->playRect(chosen.id).value_or(QRect());
        selected.add(paintedTexts(picture, QRect(port->mapTo(window, row->topLeft()), row->size()), "selected transcript row",
                                  {QRect(port->mapTo(window, play.topLeft()), play.size())}));
        EXPECT_GE(selected.found.size(), 3u) << "the time, the English and the Chinese of the row are not each measured";
    }

    // The first line of its Chinese selected with the mouse, end to end.
    {
        const std::optional<QRect> zh = rows->translationRect(chosen.id);
        ASSERT_TRUE(zh);
        // A band inside the first line: the pane's Chinese is drawn larger than its own font.
        const int band = rows->fontMetrics().height() - 2;
        const QPoint from(zh->left() + 1, zh->top() + band / 2), to(zh->right() - 1, zh->top() + band / 2);
        QTest::mousePress(port, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 8; ++step) QTest::mouseMove(port, from + (to - from) * step / 8);
        QTest::mouseRelease(port, Qt::LeftButton, {}, to);
        ASSERT_FALSE(rows->selectedText().isEmpty()) << "the drag selected nothing";
        QTest::qWait(100);
        Contrast selected("Text selected in a transcript row");
        const QImage picture = window->grab().toImage();
        const QRect line(port->mapTo(window, zh->topLeft() + QPoint(0, 1)), QSize(zh->width() * 3 / 4, band));
        selected.add(paintedTexts(picture, line, "selected Chinese"));
        ASSERT_FALSE(selected.found.empty()) << "the selected text is not measured";
        EXPECT_EQ(selected.found.front().background.rgb(), rows->palette().color(QPalette::Inactive, QPalette::Highlight).rgb())
            << "not measured on the selection";
    }

    // A word of the vocabulary book selected: kept from the row's popover, then chosen in the book.
    {
        const std::optional<QRect> word = rows->wordRect(chosen.id, 1);
        ASSERT_TRUE(word);
        click(port, word->center());
        auto* popup = shown<WordPopup>();
        ASSERT_TRUE(popup);
        auto* lookup = popup->findChild<WordLookupPopover*>();
        ASSERT_TRUE(lookup);
        ASSERT_TRUE(waitUntil([&] { return !lookup->loading(); }, 120000));
        auto* keep = lookup->findChild<QPushButton*>(QStringLiteral("word-add"));
        ASSERT_TRUE(keep && keep->isEnabled()) << "the word cannot be kept";
        click(keep);
        QPointer<WordPopup> closing(popup);
        QTest::keyClick(popup, Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !closing; }));
    }
    click(view->vocabularyButton());
    auto* book = qobject_cast<QDialog*>(window->shownSheet());
    ASSERT_TRUE(book);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(book));
    VocabListView* list = book->findChild<VocabListView*>();
    ASSERT_TRUE(list);
    ASSERT_TRUE(waitUntil([&] { return list->model() && list->model()->rowCount() > 0; }));
    // The word's entry, below its section's heading.
    const QModelIndex index = list->model()->index(list->model()->rowCount() - 1, 0);
    list->scrollTo(index);
    click(list->viewport(), list->visualRect(index).center());
    ASSERT_TRUE(waitUntil([&] { return list->selectionModel()->isSelected(index); })) << "the click selected no word";
    {
        Contrast selected("A word selected in the vocabulary book");
        const QImage picture = book->grab().toImage();
        const QRect box = list->visualRect(index).intersected(list->viewport()->rect());
        selected.add(paintedTexts(picture, QRect(list->viewport()->mapTo(book, box.topLeft()), box.size()), "selected vocabulary entry"));
        EXPECT_GE(selected.found.size(), 2u) << "the selected entry's texts are not measured";
    }
    QTest::keySequence(book, QKeySequence(Qt::CTRL | Qt::Key_W));
    ASSERT_TRUE(waitUntil([&] { return !window->shownSheet(); }));
}

} // namespace

namespace {

using LiveTextContrast = LiveJourney;

// While a lesson is heard: the mark strip, the subtitle strip, the recording indicator and the
// placeholder card where the waiting sentences will become a card, then the same in the focus view.
TEST_F(LiveTextContrast, TheListeningWindowsTextsReadAgainstWhatTheyArePaintedOn) {
    MainView* view = window->mainView();
    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-start")));
    auto* consent = window->shownSheet();
    ASSERT_TRUE(consent) << "the first start asks about the recording";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(consent));
    {
        Contrast sheet("The recording consent sheet");
        sheet.measureWindow(consent);
        EXPECT_GE(sheet.found.size(), 8u) << "the consent sheet's texts are not measured";
    }
    click(consent->findChild<QPushButton*>(QStringLiteral("consent-save")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::listening; }, 20000))
        << model().status().toStdString();
    ASSERT_TRUE(soundArrives());
    engine->say(heard(QStringLiteral("Today we start with thermodynamics.")));
    engine->say(heard(QStringLiteral("The first law is about energy.")));
    ASSERT_TRUE(waitUntil([&] { return model().chunks().size() == 2; }));
    ASSERT_TRUE(canvas());
    CanvasScene& scene = canvas()->content()->scene();
    ASSERT_TRUE(waitUntil([&] { return scene.ghost() && scene.ghostFrame() && !scene.isAnimating(); }))
        << "no placeholder card while sentences wait";
    ASSERT_TRUE(waitUntil([&] { return view->subtitleStrip()->isVisible() && view->markStrip()->isVisible(); }));
    QTest::qWait(200);

    Contrast contrast("The listening window's texts");
    contrast.measureCanvas(window, scene, contrast.measureWindow(window));

    // The focus view.
    ASSERT_TRUE(chooseFromMenu([&] { click(view->moreButton()); }, QStringLiteral("专注")));
    ASSERT_TRUE(waitUntil([&] { return view->focusView() && view->focusView()->isVisible(); }));
    QTest::qWait(200);
    contrast.measureWindow(window);

    // Ctrl+Q while listening: the question, then "取消".
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = shown<QMessageBox>()); })) << "quitting while listening asks nothing";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    {
        Contrast question("The question asked on quitting");
        question.measureWindow(box);
        EXPECT_GE(question.found.size(), 3u) << "the question's texts are not measured";
    }
    click(box->findChild<QPushButton*>(LessonQuitGuard::cancelButtonName));
    ASSERT_TRUE(waitUntil([&] { return !shown<QMessageBox>(); }));

    // Ended with a key, after a reading was asked for: the after-class insights list it, and the window
    // reminds the student of it.
    engine->say(heard(QStringLiteral("Please read chapter two before next Monday.")));
    ASSERT_TRUE(waitUntil([&] { return model().chunks().size() == 3; }));
    claude::fakeClaude().reset([](const claude::SeenRequest& r) {
        const QString text = claude::requestText(r);
        if (text.contains(QStringLiteral("【笔记卡片】"))) return claude::textReply(QStringLiteral(R"({"todos":[],"summary":[],"quiz":[]})"));
        return claude::textReply(claude::organisedAnswer(text));
    });
    model().setApiKey(QString::fromLatin1(kKey));
    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-end")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::idle; }, 30000));
    QDialog* reminder = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (reminder = shown<QDialog>(QStringLiteral("todo-reminder-sheet"))); }, 30000))
        << "no reminder of the todo; requests " << claude::fakeClaude().requests().size() << " insights: "
        << (model().insightState() ? model().insightState()->message().toStdString() : std::string("none")) << " status "
        << model().status().toStdString() << " todos " << model().insights().count(InsightRecord::Kind::todos);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(reminder));
    QTest::qWait(100);
    Contrast sheet("The todo reminder");
    sheet.measureWindow(reminder);
    EXPECT_GE(sheet.found.size(), 3u) << "the reminder's texts are not measured";
}

} // namespace
