// Under a real window manager (openbox on a virtual X screen of 1440×900 at 150 %, see the tests'
// CMakeLists), which places a window itself unless the program says where: the vocabulary book and the
// "导入 PDF" file chooser open over the middle of the main window, not in the screen's corner; the book
// closes with Ctrl+W; the chooser speaks Chinese (Qt's own texts, its filter and its dates) and starts
// in the documents folder. The canvas's sheets (the review questions of "开始自测", the card editor)
// and the question asked on quitting while listening open over the window too and close with Ctrl+W;
// the empty book's hint keeps its glyphs whole. (Their texts' contrast is measured on a sharp screen,
// in the text-contrast journeys.)
// And the first window's frame lies on the screen to the pixel, as the X server has it.
#include "journey_fixture.h"

#include "app/pelmor_app.h"
#include "app/quit_guard.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_insight_cards.h"
#include "canvas_screen/canvas_view.h"
#include "library/vocab_book_view.h"
#include "records/ids.h"
#include "records/insight_record.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "records/text.h"
#include "session/lesson_model.h"
#include "window/insight_sheets.h"
#include "window/main_view.h"

#include <QAbstractItemView>
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QToolButton>
#include <QWindow>
#include <QtTest/QTest>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>

using namespace pelmor;
using namespace journey;

namespace {

class WindowPlacement : public JourneyTest {
protected:
    // A lesson of one sentence and one card whose review questions an earlier run stored; its card.
    NoteCard storeLessonWithReviewQuestions(const QString& name) {
        const std::vector<Chunk> chunks = {
            sentence(0, QStringLiteral("Energy is conserved in a closed system."), QStringLiteral("封闭系统中能量守恒。"))};
        const NoteCard first = card(0, 0, QStringLiteral("Conservation"), QStringLiteral("Energy is conserved"), chunks);
        storeLesson(lesson(name), chunks, {first});
        LessonStore store(lesson(name));
        InsightRecord quiz;
        quiz.id = newUuid();
        quiz.kind = InsightRecord::Kind::quiz;
        quiz.at = QDateTime::currentDateTimeUtc();
        quiz.by = QStringLiteral("claude-earlier-run");
        quiz.quiz = std::vector<QuizItem>{{newUuid(), QStringLiteral("What stays the same in a closed system?"),
                                           QStringLiteral("Its energy."), QStringLiteral("Energy is conserved"),
                                           {AudioSpan{0, 4, chunks[0].id, AudioSpan::Precision::sentence}}}};
        store.appendLog(quiz, QStringLiteral("insights.jsonl"));
        return first;
    }

    // "开始自测" in the quiz chip's panel (its strip button, or "更多" → "复习题 1" in a narrow header) of
    // the open lesson: the review questions, or null (the test failed) when they never show.
    QuizSheet* openReviewQuestions() {
        CanvasInsightCards* chips = nullptr;
        if (!waitUntil([&] {
                chips = canvas()->content()->insightCards();
                return chips && chips->isVisible() && chips->populated(CanvasInsightCards::Entry::quiz);
            })) {
            ADD_FAILURE() << "the lesson shows no review questions";
            return nullptr;
        }
        if (!chips->compact()) {
            click(chips->entryButton(CanvasInsightCards::Entry::quiz));
        } else if (!chooseFromMenu([&] { click(chips->menuButton()); }, QStringLiteral("复习题 1"))) {
            ADD_FAILURE() << "no 复习题 1 in 更多";
            return nullptr;
        }
        QWidget* panel = nullptr;
        QPushButton* start = nullptr;
        if (!waitUntil([&] {
                return (panel = chips->panel()) && panel->isVisible() &&
                       (start = panel->findChild<QPushButton*>(QStringLiteral("canvas-quiz-start")));
            })) {
            ADD_FAILURE() << "the quiz chip's panel offers no 开始自测";
            return nullptr;
        }
        click(start);
        QuizSheet* quiz = nullptr;
        if (!waitUntil([&] { return (quiz = shown<QuizSheet>()); })) ADD_FAILURE() << "开始自测 shows no review questions";
        return quiz;
    }
};

// `w` lies over the middle of `over`, as far as the screen lets it.
void expectOver(QWidget* w, QWidget* over) {
    const QRect area = w->screen()->availableGeometry();
    const QPoint offset = w->geometry().center() - over->geometry().center();
    EXPECT_LE(std::abs(offset.x()), 4) << w->objectName().toStdString() << " opens at x " << w->x() << ", not over its window";
    EXPECT_TRUE(std::abs(offset.y()) <= 4 || w->frameGeometry().top() <= area.top() + 4 || w->frameGeometry().bottom() >= area.bottom() - 4)
        << w->objectName().toStdString() << " opens at y " << w->y() << ", not over its window";
    EXPECT_TRUE(area.contains(w->frameGeometry())) << w->objectName().toStdString() << " runs off the screen";
}

// The screen as the user sees it, frames included, when PELMOR_JOURNEY_SHOTS names a folder.
void shot(QWidget* w, const QString& file) {
    const QString dir = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS");
    if (dir.isEmpty()) return;
    QTest::qWait(300);
    QDir().mkpath(dir);
    w->screen()->grabWindow(0).save(dir + QLatin1Char('/') + file);
}

// Ctrl+W in a shown dialog closes it.
void expectClosedByCtrlW(QWidget* w, const std::function<bool()>& gone, const char* name) {
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == w; })) << name << " never takes the keyboard";
    QWidget* focus = QApplication::focusWidget() && QApplication::focusWidget()->window() == w ? QApplication::focusWidget() : w;
    QTest::keySequence(focus, QKeySequence(Qt::CTRL | Qt::Key_W));
    EXPECT_TRUE(waitUntil(gone)) << "Ctrl+W leaves " << name << " open";
}

TEST_F(WindowPlacement, UnderAWindowManagerTheBookAndTheFileChooserOpenOverTheirWindow) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    const QString name = QStringLiteral("2026-03-09 1400 Compilers");
    storeLesson(lesson(name), {sentence(1, "Parsing turns tokens into a tree.")});
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_TRUE(QDir().mkpath(documents));
    launch({}, false);
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    openFromHistory(name);
    ASSERT_TRUE(canvas());

    // The vocabulary book, closed with Ctrl+W.
    click(window->mainView()->vocabularyButton());
    QWidget* book = window->shownSheet();
    ASSERT_TRUE(book);
    ASSERT_TRUE(framed(book));
    expectOver(book, window);
    shot(book, QStringLiteral("wm-vocabulary-book.png"));
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == book; }));
    QTest::keySequence(book, QKeySequence(Qt::CTRL | Qt::Key_W));
    EXPECT_TRUE(waitUntil([&] { return !window->shownSheet(); })) << "Ctrl+W leaves the vocabulary book open";

    // The file chooser of "导入 PDF".
    auto* deckButton = canvas()->findChild<QToolButton*>(QStringLiteral("canvas-deck"));
    ASSERT_TRUE(deckButton);
    QFileDialog* chooser = openPdfChooser(deckButton);
    ASSERT_TRUE(chooser);
    ASSERT_TRUE(framed(chooser));
    expectOver(chooser, window);
    shot(chooser, QStringLiteral("wm-pdf-chooser.png"));
    EXPECT_EQ(QDir(chooser->directory()).canonicalPath(), QDir(documents).canonicalPath())
        << "the chooser starts in " << chooser->directory().path().toStdString();
    auto* lookIn = chooser->findChild<QLabel*>(QStringLiteral("lookInLabel"));
    ASSERT_TRUE(lookIn);
    EXPECT_EQ(lookIn->text(), QStringLiteral("查找范围："));
    auto* buttons = chooser->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    ASSERT_TRUE(buttons && buttons->button(QDialogButtonBox::Open) && buttons->button(QDialogButtonBox::Cancel));
    EXPECT_TRUE(buttons->button(QDialogButtonBox::Open)->text().startsWith(QStringLiteral("打开")))
        << buttons->button(QDialogButtonBox::Open)->text().toStdString();
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    // Its filter and the dates of its files in Chinese too.
    EXPECT_EQ(chooser->selectedNameFilter(), QStringLiteral("PDF 文档 (*.pdf *.PDF)"));
    QFile pdf(documents + QStringLiteral("/Lecture slides.pdf"));
    ASSERT_TRUE(pdf.open(QIODevice::WriteOnly));
    pdf.close();
    chooser->setViewMode(QFileDialog::Detail);
    auto* files = chooser->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
    ASSERT_TRUE(files);
    QString date;
    ASSERT_TRUE(waitUntil([&] {
        for (int row = 0; row < files->model()->rowCount(files->rootIndex()); ++row)
            if (files->model()->index(row, 0, files->rootIndex()).data().toString() == QStringLiteral("Lecture slides.pdf"))
                date = files->model()->index(row, 3, files->rootIndex()).data().toString();
        return !date.isEmpty();
    })) << "the chooser does not list the slides";
    static const QRegularExpression latinMonth(QStringLiteral("[A-Za-z]"));
    EXPECT_FALSE(date.contains(latinMonth)) << "the chooser dates its files in English: " << date.toStdString();
    QTest::keyClick(chooser, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !shown<QFileDialog>(); }));
}

TEST_F(WindowPlacement, UnderAWindowManagerTheCanvasSheetsOpenOverTheWindowAndCloseWithCtrlW) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    const QString name = QStringLiteral("2026-03-10 1000 Thermodynamics");
    const NoteCard first = storeLessonWithReviewQuestions(name);
    launch({}, false);
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    openFromHistory(name);
    ASSERT_TRUE(canvas());

    // The review questions, an answer opened.
    QuizSheet* quiz = openReviewQuestions();
    ASSERT_TRUE(quiz);
    ASSERT_TRUE(framed(quiz));
    expectOver(quiz, window);
    click(visibleChild<QToolButton>(quiz, QStringLiteral("answerToggle")));
    ASSERT_TRUE(waitUntil([&] { return visibleChild<QWidget>(quiz, QStringLiteral("answer")); }));
    shot(quiz, QStringLiteral("sheet-quiz.png"));
    expectClosedByCtrlW(quiz, [&] { return !shown<QuizSheet>(); }, "the review questions");

    // A double click on the card's title: "编辑卡片标题", its fields named in Chinese.
    CanvasScene& scene = canvas()->content()->scene();
    auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
    ASSERT_TRUE(input);
    ASSERT_TRUE(waitUntil([&] { return scene.frames().contains(first.id) && !scene.isAnimating(); }));
    const QRectF frame = scene.frames().value(first.id).toQRectF();
    QTest::mouseDClick(input, Qt::LeftButton, {}, scene.viewport().toView(frame.topLeft() + QPointF(frame.width() / 2, 14)).toPoint());
    QWidget* editor = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (editor = shown<QWidget>(QStringLiteral("canvas-card-editor"))); }))
        << "a double click on the title opens no editor";
    ASSERT_TRUE(framed(editor));
    expectOver(editor, window);
    QStringList labels;
    for (auto* l : editor->findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("编辑卡片标题"))) << labels.join(u'|').toStdString();
    EXPECT_TRUE(labels.contains(QStringLiteral("英文"))) << labels.join(u'|').toStdString();
    EXPECT_FALSE(labels.contains(QStringLiteral("English")));
    shot(editor, QStringLiteral("sheet-card-title.png"));
    expectClosedByCtrlW(editor, [&] { return !shown<QWidget>(QStringLiteral("canvas-card-editor")); }, "the card editor");
    EXPECT_EQ(storedCards(lesson(name)).front().titleEn, first.titleEn) << "closing the editor changed the card";

    // The empty vocabulary book: its hint whole, every glyph inside the label's height.
    click(window->mainView()->vocabularyButton());
    QWidget* book = window->shownSheet();
    ASSERT_TRUE(book);
    ASSERT_TRUE(framed(book));
    auto* hint = book->findChild<QLabel*>(QStringLiteral("vocab-empty-hint"));
    ASSERT_TRUE(waitUntil([&] { return hint = book->findChild<QLabel*>(QStringLiteral("vocab-empty-hint")), hint && hint->isVisible(); }));
    EXPECT_EQ(hint->text(), QStringLiteral("在字幕或原文中点英文单词，再加入生词本。"));
    const QRect needed = hint->fontMetrics().boundingRect(hint->contentsRect(), Qt::TextWordWrap | Qt::AlignCenter, hint->text());
    EXPECT_GE(hint->contentsRect().height(), needed.height()) << "the hint's lines are cut: " << hint->contentsRect().height()
                                                              << " points for " << needed.height();
    EXPECT_GE(hint->contentsRect().width(), needed.width());
    shot(book, QStringLiteral("sheet-vocabulary-empty.png"));
    expectClosedByCtrlW(book, [&] { return !window->shownSheet(); }, "the vocabulary book");
}

// "检查更新…" from the status bar's version button: the answer opens over the window, not in the
// screen's corner, and closes with Ctrl+W.
TEST_F(WindowPlacement, UnderAWindowManagerTheUpdateAnswerOpensOverTheWindow) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    launch({}, false);
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    // Where each window stood as it moved, for the failure message.
    QStringList moves;
    struct Mover : QObject {
        QStringList* moves;
        QElapsedTimer clock;
        bool eventFilter(QObject* o, QEvent* e) override {
            if ((e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show) && o->isWidgetType()) {
                auto* w = static_cast<QWidget*>(o);
                if (w->isWindow())
                    *moves << QStringLiteral("%1 %2 %3,%4 %5x%6%7").arg(QString::fromLatin1(w->metaObject()->className()))
                                  .arg(e->type() == QEvent::Move ? "move" : e->type() == QEvent::Resize ? "resize" : "show")
                                  .arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height())
                                  .arg((w->windowHandle() && w->windowHandle()->isExposed() ? QStringLiteral(" exposed") : QString()) +
                                       (e->spontaneous() ? QStringLiteral(" from the server") : QString()) +
                                       QStringLiteral(" at %1 ms").arg(clock.elapsed()));
            }
            return false;
        }
    } mover;
    mover.moves = &moves;
    mover.clock.start();
    qApp->installEventFilter(&mover);
    auto removeMover = qScopeGuard([&] { qApp->removeEventFilter(&mover); });
    // A window smaller than the screen, so that its middle is not the screen's.
    window->resize(window->screen()->availableSize() * 3 / 4);
    const auto text = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "×" + std::to_string(r.height());
    };
    ASSERT_TRUE(waitUntil([&] { return window->screen()->availableGeometry().contains(window->frameGeometry()); }))
        << "the frame " << text(window->frameGeometry()) << " (window " << text(window->geometry()) << ") runs past the screen's "
        << text(window->screen()->availableGeometry()) << "; as it moved:\n" << moves.join(u'\n').toStdString();
    QTest::qWait(300);
    // A click through the window manager makes its window the active one; a synthesised click does not.
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    click(window->versionButton());
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = shown<QMessageBox>()) && box->windowTitle() == QStringLiteral("检查更新"); }))
        << "the version button brought up no answer";
    ASSERT_TRUE(framed(box));
    SCOPED_TRACE("window " + text(window->geometry()) + ", frame " + text(window->frameGeometry()) + "; answer " + text(box->geometry()) +
                 "; as they moved:\n" + moves.join(u'\n').toStdString());
    const QWidget* owner = box->parentWidget() ? box->parentWidget()->window() : nullptr;
    SCOPED_TRACE(owner == window ? std::string("over the main window")
                                 : "over " + (owner ? owner->metaObject()->className() + std::string(" ") + owner->windowTitle().toStdString()
                                                    : std::string("no window")));
    expectOver(box, window);
    shot(box, QStringLiteral("sheet-update-check.png"));
    expectClosedByCtrlW(box, [&] { return !shown<QMessageBox>(); }, "the update answer");
}

// The title the window manager shows for a window, as the X server has it.
QString xTitle(QWidget* w) {
    QProcess p;
    p.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(w->windowHandle()->winId()), QStringLiteral("_NET_WM_NAME")});
    if (!p.waitForFinished(10000)) return QStringLiteral("(xprop did not answer)");
    const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    const qsizetype open = out.indexOf(u'"');
    return open < 0 ? out : out.mid(open + 1, out.lastIndexOf(u'"') - open - 1);
}

// Named as the program names itself at start, the sheets without a title of their own ("接着录", "整理全部
// 原文卡") are titled Quindora, as its windows are; the settings stay where earlier versions kept them.
// Their texts break their lines only between words (「保留原」|「文。」 splits one).
TEST_F(WindowPlacement, UnderAWindowManagerTheConfirmationSheetsAreTitledQuindoraAndBreakLinesBetweenWords) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    const QString organization = QCoreApplication::organizationName(), application = QCoreApplication::applicationName();
    const auto restore = qScopeGuard([&] {
        QCoreApplication::setOrganizationName(organization);
        QCoreApplication::setApplicationName(application);
        QGuiApplication::setApplicationDisplayName(QString());
    });
    PelmorApp::nameApplication();
    EXPECT_TRUE(QSettings().fileName().endsWith(QStringLiteral("/Pelmora/Pelmora.conf"))) << QSettings().fileName().toStdString();

    // A title whose first word is long: the toolbar's "接着录" has no room for all of it.
    const QString title = QStringLiteral("Photosynthesis and the light reactions of plants");
    const QString name = QStringLiteral("2026-03-10 1000 ") + title;
    const std::vector<Chunk> chunks = photosynthesisLesson();
    NoteCard raw = card(0, 0, QStringLiteral("Segment 1"), chunks[0].en, {chunks[0], chunks[1]});
    raw.isRaw = true;
    storeLesson(lesson(name), chunks, {raw});
    LessonCanvas titled = LessonCanvas::fresh(title); // as a lesson started with that title holds it
    titled.cards = {raw};
    Migration::writeCanvasBytes(lesson(name), Migration::encode({titled, std::nullopt}));
    launch({}, false);
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    openFromHistory(name);
    ASSERT_TRUE(canvas());
    // The continue button names the lesson by whole words of its title, or by "…" alone.
    {
        auto* resume = visibleChild<QAbstractButton>(window, QStringLiteral("lesson-continue"));
        ASSERT_TRUE(resume);
        QTest::qWait(200);
        const QString shown = resume->text();
        ASSERT_TRUE(shown.startsWith(QStringLiteral("接着录《")) && shown.endsWith(QStringLiteral("》"))) << shown.toStdString();
        const QString named = shown.mid(4, shown.size() - 5);
        if (named.endsWith(QChar(0x2026))) {
            const QString kept = named.chopped(1);
            const std::vector<qsizetype> breaks = wordBreaks(title);
            EXPECT_TRUE(kept.isEmpty() || std::any_of(breaks.begin(), breaks.end(), [&](qsizetype b) {
                            return b > 0 && title.left(b).trimmed() == kept;
                        })) << "「" << shown.toStdString() << "」 cuts a word of 「" << title.toStdString() << "」";
        }
        keepShot(QStringLiteral("continue-button.png"));
    }

    struct Opener {
        const char* sheet;
        QString button;
    };
    for (const Opener& o : {Opener{"接着录", QStringLiteral("lesson-continue")}, Opener{"整理全部原文卡", QStringLiteral("organize-all-raw")}}) {
        SCOPED_TRACE(o.sheet);
        auto* button = visibleChild<QPushButton>(window, o.button);
        ASSERT_TRUE(button && button->isEnabled());
        click(button);
        QWidget* sheet = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (sheet = window->shownSheet()); })) << "no sheet";
        ASSERT_TRUE(framed(sheet));
        EXPECT_EQ(xTitle(sheet), QStringLiteral("Quindora"));
        for (const QLabel* text : sheet->findChildren<QLabel*>())
            if (text->isVisible() && text->wordWrap()) expectLinesBreakBetweenWords(text);
        keepShot(QStringLiteral("sheet-") + QString::fromUtf8(o.sheet) + QStringLiteral(".png"));
        expectClosedByCtrlW(sheet, [&] { return !window->shownSheet(); }, o.sheet);
    }
}

// A vocabulary log the program refuses (larger than any it writes): the book says why in its window,
// in full, not only on standard error.
TEST_F(WindowPlacement, UnderAWindowManagerARefusedBookSaysWhy) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    QDir().mkpath(root());
    QFile log(root() + QStringLiteral("/vocab.jsonl"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    ASSERT_TRUE(log.resize(qint64(65) << 20)); // sparse: no disk
    log.close();
    launch({}, false);
    ASSERT_TRUE(framed(window));
    click(window->mainView()->vocabularyButton());
    QWidget* book = window->shownSheet();
    ASSERT_TRUE(book);
    ASSERT_TRUE(framed(book));
    QLabel* reason = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (auto* l : book->findChildren<QLabel*>())
            if (l->isVisible() && l->text().startsWith(QStringLiteral("读不出 vocab.jsonl（"))) reason = l;
        return reason != nullptr;
    })) << "the book does not say why it shows no words";
    EXPECT_TRUE(reason->text().contains(QStringLiteral("远超课程库会写的大小"))) << reason->text().toStdString();
    const QRect shownAt(reason->mapTo(book, QPoint()), reason->size());
    EXPECT_TRUE(book->rect().contains(shownAt)) << "the reason runs out of the book";
    const QRect needed = reason->fontMetrics().boundingRect(reason->contentsRect(), Qt::TextWordWrap, reason->text());
    EXPECT_GE(reason->contentsRect().height(), needed.height()) << "the reason's lines are cut";
    shot(book, QStringLiteral("sheet-vocabulary-refused.png"));
    QTest::keySequence(book, QKeySequence(Qt::CTRL | Qt::Key_W));
    EXPECT_TRUE(waitUntil([&] { return !window->shownSheet(); }));
    QFile::remove(root() + QStringLiteral("/vocab.jsonl"));
}

using LiveSheetPlacement = LiveJourney;

TEST_F(LiveSheetPlacement, UnderAWindowManagerTheQuitQuestionOpensOverTheWindow) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    // The journey's window was given its default size, larger than this screen: the window manager's
    // answer comes late. A size that fits, once the window has it.
    window->resize(window->screen()->availableSize() * 3 / 4);
    ASSERT_TRUE(waitUntil([&] { return window->screen()->availableGeometry().contains(window->frameGeometry()); }))
        << "the window never fits its screen";
    QTest::qWait(300);
    MainView* view = window->mainView();
    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-start")));
    QWidget* consent = window->shownSheet();
    ASSERT_TRUE(consent);
    ASSERT_TRUE(framed(consent));
    expectOver(consent, window);
    // 「约 115 MB/」|「小时）」 splits a unit.
    expectLinesBreakBetweenWords(consent->findChild<QLabel*>(QStringLiteral("consent-what")));
    shot(consent, QStringLiteral("sheet-consent.png"));
    click(consent->findChild<QPushButton*>(QStringLiteral("consent-skip")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::listening; }, 20000))
        << model().status().toStdString();

    // Ctrl+Q while listening: the question, over the window, its texts readable; "取消" keeps listening.
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = shown<QMessageBox>()); })) << "quitting while listening asks nothing";
    ASSERT_TRUE(framed(box));
    expectOver(box, window);
    EXPECT_EQ(QString(box->informativeText()).remove(QChar(0x2060)), QStringLiteral("会先结束听课，保存逐字稿、录音和卡片，然后退出 Quindora。"));
    // Its column is narrow: 「逐字」|「稿」 splits a word.
    expectLinesBreakBetweenWords(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")));
    shot(box, QStringLiteral("sheet-quit-question.png"));
    click(box->findChild<QPushButton*>(LessonQuitGuard::cancelButtonName));
    ASSERT_TRUE(waitUntil([&] { return !shown<QMessageBox>(); }));
    EXPECT_EQ(model().sessionState(), LessonModel::SessionState::listening) << "取消 ended the lesson";

    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-end")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::idle; }, 30000));
}

} // namespace

namespace {

// The numbers of an X tool's answer about a window: "xprop -id W _NET_FRAME_EXTENTS" gives the frame
// the window manager draws (left, right, top, bottom), "xwininfo -id W" where the window lies, in the
// screen's pixels.
std::vector<int> numbersAfter(const QString& program, const QStringList& arguments, const QString& after) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(10000)) return {};
    std::vector<int> out;
    const QString text = QString::fromLocal8Bit(p.readAllStandardOutput());
    for (const QString& line : text.split(u'\n'))
        if (const qsizetype at = line.indexOf(after); at >= 0) {
            static const QRegularExpression number(QStringLiteral("-?\\d+"));
            for (const QRegularExpressionMatch& m : number.globalMatch(line.mid(at + after.size()))) out.push_back(m.captured().toInt());
        }
    return out;
}

TEST_F(WindowPlacement, UnderAWindowManagerTheFirstWindowsFrameLiesOnTheScreenToThePixel) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    launch({}, false);
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    const QString id = QString::number(window->windowHandle()->winId());
    // The window refits once the window manager's frame is known, which takes a while on a busy machine:
    // its frame in pixels, as the server has it, until it lies on the screen (or the wait gives up).
    std::vector<int> extents, x, y, width, height;
    const QRect screen(QPoint(), window->screen()->geometry().size() * window->screen()->devicePixelRatio());
    QRect frame;
    const auto read = [&] {
        extents = numbersAfter(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")}, QStringLiteral("="));
        x = numbersAfter(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, QStringLiteral("Absolute upper-left X:"));
        y = numbersAfter(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, QStringLiteral("Absolute upper-left Y:"));
        width = numbersAfter(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, QStringLiteral("Width:"));
        height = numbersAfter(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, QStringLiteral("Height:"));
        if (extents.size() != 4 || x.size() != 1 || y.size() != 1 || width.size() != 1 || height.size() != 1) return false;
        frame = QRect(QPoint(x[0] - extents[0], y[0] - extents[2]),
                      QPoint(x[0] + width[0] - 1 + extents[1], y[0] + height[0] - 1 + extents[3]));
        return true;
    };
    waitUntil([&] { return read() && screen.contains(frame); }, 10000);
    ASSERT_TRUE(read()) << "xprop and xwininfo say nothing about the window";
    EXPECT_TRUE(screen.contains(frame)) << "the frame from " << frame.left() << "," << frame.top() << " to " << frame.right()
                                        << "," << frame.bottom() << " runs past a screen of " << screen.width() << "×"
                                        << screen.height() << " pixels (frame " << extents[0] << " " << extents[1] << " "
                                        << extents[2] << " " << extents[3] << ", the window's own "
                                        << window->windowHandle()->frameMargins().left() << " "
                                        << window->windowHandle()->frameMargins().right() << " "
                                        << window->windowHandle()->frameMargins().top() << " "
                                        << window->windowHandle()->frameMargins().bottom() << " points)";
}

// Where the X server has a window's top left, in its pixels (none when it cannot say).
std::optional<QPoint> serverTopLeft(const QWidget* w) {
    const QStringList args{QStringLiteral("-id"), QString::number(w->windowHandle()->winId())};
    const std::vector<int> x = numbersAfter(QStringLiteral("xwininfo"), args, QStringLiteral("Absolute upper-left X:"));
    const std::vector<int> y = numbersAfter(QStringLiteral("xwininfo"), args, QStringLiteral("Absolute upper-left Y:"));
    if (x.size() != 1 || y.size() != 1) return std::nullopt;
    return QPoint(x[0], y[0]);
}

// Asks the window manager to move the window's top left (in points) there, as a pager or the user's
// drag asks it (_NET_MOVERESIZE_WINDOW).
void askWindowManagerToMove(const QWidget* w, QPoint to) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11);
    xcb_connection_t* connection = x11->connection();
    const char name[] = "_NET_MOVERESIZE_WINDOW";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof(name) - 1, name), nullptr);
    ASSERT_TRUE(atom);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(w->windowHandle()->winId());
    message.type = atom->atom;
    std::free(atom);
    const qreal ratio = w->devicePixelRatioF();
    // Static gravity (the window's own top left, not its frame's), x and y given, from a user's tool.
    message.data.data32[0] = 10 | 1 << 8 | 1 << 9 | 2 << 12;
    message.data.data32[1] = std::uint32_t(std::lround(to.x() * ratio));
    message.data.data32[2] = std::uint32_t(std::lround(to.y() * ratio));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

// A sheet opened over its window stays over it when the window moves afterwards: the first window is
// fitted again once the window manager's frame is known, which on a busy machine came after a sheet
// was placed over where the window stood before, and the sheet was left beside its middle. Whether the
// program moves the window or the window manager does, and whether the program placed the sheet itself
// or left it to the window's placing of dialogs, the sheet lies over the window as the X server has them.
TEST_F(WindowPlacement, UnderAWindowManagerASheetStaysOverItsWindowWhenTheWindowMovesAfterItOpened) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    const QString name = QStringLiteral("2026-03-10 1100 Thermodynamics");
    storeLessonWithReviewQuestions(name);
    launch({}, false);
    ASSERT_TRUE(framed(window)) << "no window manager framed the window";
    openFromHistory(name);
    ASSERT_TRUE(canvas());
    const qreal ratio = window->devicePixelRatioF();
    const auto text = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "×" + std::to_string(r.height());
    };
    // The X server has the window where the program has it (within a pixel of rounding), once the
    // window manager has answered.
    const auto settled = [&](const QWidget* w) {
        return waitUntil([&] {
            const std::optional<QPoint> at = serverTopLeft(w);
            return at && (*at - w->geometry().topLeft() * ratio).manhattanLength() <= 2;
        }, 10000);
    };
    const auto serverText = [&](const QWidget* w) {
        const std::optional<QPoint> at = serverTopLeft(w);
        return at ? std::to_string(at->x()) + "," + std::to_string(at->y()) : std::string("(xwininfo says nothing)");
    };
    // At its smallest, the window moves from the screen's top left corner to its bottom right, its frame
    // on the screen.
    window->resize(window->minimumSize());
    ASSERT_TRUE(waitUntil([&] { return window->size() == window->minimumSize(); }));
    const QRect area = window->screen()->availableGeometry();
    const QMargins frame = window->windowHandle()->frameMargins() + QMargins(2, 2, 2, 2);
    const QPoint corner = area.topLeft() + QPoint(frame.left(), frame.top());
    const QPoint farCorner = area.bottomRight() + QPoint(1, 1) - QPoint(frame.right(), frame.bottom()) -
                             QPoint(window->width(), window->height());
    ASSERT_GT((farCorner - corner).manhattanLength(), 20) << "no room on the screen to move the window";

    struct Opener {
        const char* sheet;
        std::function<QWidget*()> open;
    };
    const Opener openers[] = {
        {"the review questions (placed as a dialog of the window)", [&]() -> QWidget* { return openReviewQuestions(); }},
        {"the vocabulary book (placed over the window by the program)",
         [&]() -> QWidget* {
             click(window->mainView()->vocabularyButton());
             return window->shownSheet();
         }},
    };
    struct Mover {
        const char* how;
        std::function<void(QPoint)> move;
    };
    const Mover movers[] = {
        {"the program moves the window", [&](QPoint to) { window->setGeometry(QRect(to, window->size())); }},
        {"the window manager moves the window", [&](QPoint to) { askWindowManagerToMove(window, to); }},
    };
    for (const Opener& opener : openers)
        for (const Mover& mover : movers) {
            SCOPED_TRACE(std::string(opener.sheet) + ", " + mover.how);
            window->setGeometry(QRect(corner, window->size()));
            ASSERT_TRUE(settled(window)) << "the window lies at " << serverText(window) << " pixels";
            QWidget* sheet = opener.open();
            ASSERT_TRUE(sheet);
            ASSERT_TRUE(framed(sheet));
            expectOver(sheet, window);

            mover.move(farCorner);
            ASSERT_TRUE(waitUntil([&] { return window->geometry().topLeft() == farCorner; }, 10000))
                << "the window lies at " << text(window->geometry());
            ASSERT_TRUE(settled(window)) << "the window lies at " << serverText(window) << " pixels";
            EXPECT_TRUE(settled(sheet)) << "the sheet lies at " << serverText(sheet) << " pixels, not at " << text(sheet->geometry())
                                        << " points";
            expectOver(sheet, window);
            shot(sheet, QStringLiteral("sheet-after-the-window-moved.png"));
            const QPointer<QWidget> open(sheet); // the review questions go with their closing
            expectClosedByCtrlW(sheet, [&] { return !open || !open->isVisible(); }, opener.sheet);
            // As the event loop does once back at its top, so that the review questions open afresh.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
}

} // namespace
