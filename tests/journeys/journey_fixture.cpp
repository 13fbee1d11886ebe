#include "journey_fixture.h"
#include "records/background.h"

#include "app/quit_guard.h"
#include "app/shell_models.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "canvas_screen/card_editor_sheet.h"
#include "library/history_panel.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "records/text.h"
#include "session/lesson_model.h"
#include "transcript/lesson_workspace.h"
#include "transcript/link_canvas.h"
#include "transcript/linked_transcript_view.h"
#include "window/main_view.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QTextLayout>

#include <algorithm>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QStandardPaths>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QThreadPool>
#include <QTimer>
#include <csignal>
#include <signal.h>
#include <QWindow>
#include <QtTest/QTest>

using namespace pelmor;

namespace journey {

// Makes a card with a single point that cites the given sentences, one span for each. The title
// serves for both languages.
NoteCard card(double x, double y, const QString& title, const QString& point, const std::vector<Chunk>& cited) {
    NoteCard c;
    c.id = newUuid();
    c.createdAt = QDateTime::currentDateTimeUtc();
    // The card's time runs from the first cited sentence's start to the last one's end, so cited
    // must be in time order. With none cited both are 0.
    c.startSec = cited.empty() ? 0 : cited.front().startSec;
    c.endSec = cited.empty() ? 0 : cited.back().endSec;
    c.titleEn = title;
    c.titleZh = title;
    std::vector<AudioSpan> spans;
    for (const Chunk& s : cited) spans.push_back(AudioSpan{s.startSec, s.endSec, s.id, AudioSpan::Precision::sentence});
    c.points.emplace_back(newUuid(), point, QString(), false, NoteSource::ai, std::move(spans), false);
    c.x = x;
    c.y = y;
    return c;
}

// Does nothing, and costs no waiting time, unless the environment names a folder for the pictures.
void keepShot(const QString& file) {
    const QString dir = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS");
    if (dir.isEmpty()) return;
    // Keeps the event loop running for a moment so that pending painting is done before the screen
    // is grabbed.
    QTest::qWait(300);
    QDir().mkpath(dir);
    // Window 0 stands for the whole screen, so open dialogs and menus are in the picture too.
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QLatin1Char('/') + file);
}

// Lays the label's text out again at many widths and compares each line start with the breaks that
// wordBreaks() allows. It stops at the first bad break, so one label reports at most one failure.
void expectLinesBreakBetweenWords(const QLabel* label) {
    ASSERT_TRUE(label);
    const QString drawn = label->text();
    // The word joiner draws nothing; a no-break space is drawn as a blank.
    const QString text = QString(drawn).remove(QChar(0x2060)).replace(QChar(0x00A0), u' ');
    // These offsets count in text, which has no word joiners, so positions in drawn must be
    // converted before they are compared.
    const std::vector<qsizetype> breaks = wordBreaks(text);
    // The label's present width comes first, then 100, 111, 122 and so on up to 595.
    std::vector<int> widths{label->contentsRect().width()};
    for (int width = 100; width <= 600; width += 11) widths.push_back(width);
    for (const int width : widths) {
        QTextLayout layout(drawn, label->font());
        QTextOption wrap;
        wrap.setWrapMode(QTextOption::WordWrap); // as a word-wrapped label lays out its text
        layout.setTextOption(wrap);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // Takes off the joiners that stand before the line start: a line that starts at 12 in
            // drawn with two joiners before it starts at 10 in text. No-break spaces were replaced
            // one for one and shift nothing.
            const qsizetype at = line.textStart() - drawn.left(line.textStart()).count(QChar(0x2060));
            // A number never ends a line before its unit ("约 115" | "MB/小时").
            static const QStringList units = {QStringLiteral("MB"), QStringLiteral("kHz"), QStringLiteral("GB"), QStringLiteral("张"),
                                              QStringLiteral("句"), QStringLiteral("卡"), QStringLiteral("秒"), QStringLiteral("页")};
            // Trimmed because a break usually follows a blank: "约 115 " must be seen to end in the
            // digit 5.
            const QString before = text.left(at).trimmed();
            // Comes before the general check because the place between a number and its unit can
            // be a permitted word break and would pass there. The start of the first line, at 0,
            // is not a break.
            if (at > 0 && !before.isEmpty() && before.back().isDigit() &&
                std::any_of(units.begin(), units.end(), [&](const QString& u) { return QStringView(text).mid(at).startsWith(u); })) {
                layout.endLayout();
                ADD_FAILURE() << "at " << width << " points a line ends in the number 「" << text.left(at).right(8).toStdString()
                              << "」 and the next begins with its unit 「" << text.mid(at, 8).toStdString() << "」";
                return;
            }
            // The binary search needs the offsets from wordBreaks() in ascending order.
            if (at > 0 && !std::binary_search(breaks.begin(), breaks.end(), at)) {
                layout.endLayout();
                ADD_FAILURE() << "at " << width << " points a line ends in 「" << text.left(at).right(8).toStdString()
                              << "」 and the next begins 「" << text.mid(at, 8).toStdString() << "」";
                return;
            }
        }
        layout.endLayout();
    }
}

// Gives a sentence word timings at an even pace: a word starts each 0.3 s and lasts 0.28 s. Three
// words from 9.0 start at 9.0, 9.3 and 9.6, and the chunk ends at 9.9.
Chunk spoken(double start, const QString& en, const QString& zh) {
    Chunk c = sentence(start, en, zh);
    std::vector<TranscriptWordTiming> timings;
    for (const QString& word : en.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The number of timings so far is the index of this word, so it must be read before the
        // push.
        const double at = start + 0.3 * double(timings.size());
        timings.push_back({word, at, at + 0.28});
    }
    // Has to come before the move on the next line, which empties timings.
    c.endSec = start + 0.3 * double(timings.size());
    c.wordTimings = std::move(timings);
    return c;
}

// Twelve bilingual sentences that start 9 s apart, at 0, 9, 18 and on to 99. At 0.3 s a word, a
// sentence must stay under 30 words to leave a pause before the next; the first has 21 and ends at
// 6.3 s.
std::vector<Chunk> photosynthesisLesson() {
    const std::vector<std::pair<const char*, const char*>> said = {
        {"Good morning everyone, today we are going to look at how plants turn the light of the sun into chemical energy.",
         "大家早上好，今天我们来看看植物是怎样把太阳的光变成化学能的，这是本课的主题。"},
        {"The whole process takes place inside the chloroplasts, which are small green structures in the cells of every leaf.",
         "整个过程发生在叶绿体里，叶绿体是每片叶子的细胞中那些小小的绿色结构。"},
        {"Leaves look green because chlorophyll reflects green light, just like a red shirt reflects red light back to our eyes.",
         "叶子看起来是绿色的，因为叶绿素反射绿光，就像红衬衫把红光反射回我们的眼睛一样。"},
        {"In the first stage water molecules are split apart and the oxygen is released into the air as a by product.",
         "在第一阶段，水分子被分开，氧气作为副产品被释放到空气中，这一点很重要。"},
        {"You can think of the chloroplast like a small factory that takes in water and carbon dioxide and sends out sugar.",
         "你可以把叶绿体想成一个小工厂，它吸收水和二氧化碳，然后送出糖。"},
        {"The energy captured from sunlight is stored for a short time in two carrier molecules that the cell can use.",
         "从阳光中捕获的能量会暂时储存在两种载体分子里，细胞之后可以使用它们。"},
        {"In the second stage the Calvin cycle uses that stored energy to fix carbon dioxide from the air into sugars.",
         "在第二阶段，卡尔文循环利用储存的能量，把空气中的二氧化碳固定成糖。"},
        {"Some plants in the desert, like cacti, open their pores only at night so that they lose much less water.",
         "沙漠里的一些植物，比如仙人掌，只在夜里打开气孔，这样它们损失的水分就少得多。"},
        {"The enzyme that fixes carbon dioxide is called rubisco, and it is probably the most common protein on the planet.",
         "固定二氧化碳的酶叫做核酮糖二磷酸羧化酶，它可能是地球上最常见的蛋白质。"},
        {"If we could make rubisco work faster we might be able to grow much more food on the same amount of land.",
         "如果我们能让这种酶工作得更快，也许就能在同样多的土地上种出多得多的粮食。"},
        {"I would like you to read chapter eight before next week, because the exam will ask about both stages in detail.",
         "我希望你们下周之前读完第八章，因为考试会详细地问到这两个阶段。"},
        {"That is all for today, so please remember to try the practice questions at the end of the chapter as well.",
         "今天就讲到这里，也请记得做一下这一章末尾的练习题，我们下周再见。"},
    };
    std::vector<Chunk> chunks;
    for (const auto& [en, zh] : said)
        chunks.push_back(spoken(9.0 * double(chunks.size()), QString::fromUtf8(en), QString::fromUtf8(zh)));
    return chunks;
}


// Appends the chunks through the program's own store, then writes the canvas past it. Without
// cards no canvas is written here.
void storeLesson(const QString& folder, const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards) {
    LessonStore store(folder);
    for (const Chunk& c : chunks) store.append(c);
    if (cards.empty()) return;
    LessonCanvas canvas = LessonCanvas::fresh(QDir(folder).dirName());
    canvas.cards = cards;
    // The file itself: a journey may store more than the program writes, to see it refused.
    Migration::writeCanvasBytes(folder, Migration::encode({canvas, std::nullopt}));
}

InsightRecord earlierInsight(InsightRecord::Kind kind) {
    InsightRecord r;
    r.id = newUuid();
    r.kind = kind;
    r.at = QDateTime::currentDateTimeUtc();
    r.by = QStringLiteral("claude-earlier-run");
    return r;
}

// Reads the cards from disk rather than from the running program. A file that cannot be opened
// gives an empty list, just as a canvas without cards would.
std::vector<NoteCard> storedCards(const QString& folder) {
    QFile f(folder + QStringLiteral("/canvas.json"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return LessonCanvas::fromJson(QJsonDocument::fromJson(f.readAll()).object()).cards;
}

// The point (-1, -1) stands for the widget's centre. A failed assertion here leaves only this
// helper: the failure is recorded, but the caller runs on unless it checks for itself.
void click(QWidget* widget, QPoint at) {
    ASSERT_TRUE(widget);
    ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString() << " is hidden";
    ASSERT_TRUE(widget->isEnabled()) << widget->objectName().toStdString() << " is disabled";
    QTest::mouseClick(widget, Qt::LeftButton, {}, at == QPoint(-1, -1) ? widget->rect().center() : at);
}

void clickRow(QAbstractItemView* view, int row) {
    ASSERT_TRUE(view && view->model());
    const QModelIndex index = view->model()->index(row, 0);
    ASSERT_TRUE(index.isValid()) << "no row " << row;
    // Scroll first: visualRect() gives the row's place at the current scroll position, so a
    // rectangle taken earlier would be out of date.
    view->scrollTo(index);
    const QRect r = view->visualRect(index);
    ASSERT_TRUE(view->viewport()->rect().contains(r.center())) << "row " << row << " is not in view";
    // visualRect() is in the viewport's coordinates, so the click goes to the viewport and not to
    // the view.
    click(view->viewport(), r.center());
}

// GoogleTest builds a new fixture for each test, so each journey begins here with an empty data
// root and empty settings.
JourneyTest::JourneyTest() {
    QDir(root()).removeRecursively();
    QDir().mkpath(root());
    // Nor does an earlier journey's choice (the recording consent among them) carry over.
    QSettings settings;
    settings.clear();
    settings.sync();
}

// The constructor deletes this folder with its contents, so it must stay inside the private home.
QString JourneyTest::root() { return testsupport::privateHome() + QStringLiteral("/Pelmora"); }

// Waits for the window to be exposed and then for its frame. The order matters, since
// windowHandle() is null until the native window exists. Where windows get no frame this takes the
// full 5 s and returns false.
bool framed(QWidget* w) {
    return QTest::qWaitForWindowExposed(w) && waitUntil([&] { return !w->windowHandle()->frameMargins().isNull(); }, 5000);
}

// Returns null when no chooser appears in time; the result of the wait is dropped because the
// pointer already tells it.
QFileDialog* openPdfChooser(QWidget* opener) {
    click(opener);
    QFileDialog* dialog = nullptr;
    waitUntil([&] { return (dialog = shown<QFileDialog>(QStringLiteral("canvas-pdf-chooser"))); });
    return dialog;
}

// Pastes the path into the chooser and confirms it, replacing whatever the clipboard held. Returns
// true only once the chooser is gone and the opener's window is active again, so the next keys
// reach that window.
bool choosePdf(QWidget* opener, const QString& file) {
    QFileDialog* dialog = openPdfChooser(opener);
    if (!dialog) return false;
    // This is the object name Qt gives the field in its own file dialog; a native dialog has no
    // such child, and the function would return false.
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!field) return false;
    QGuiApplication::clipboard()->setText(QDir::cleanPath(file));
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Return);
    if (!waitUntil([&] { return !shown<QFileDialog>(); })) return false;
    // The offscreen platform deactivates a hidden dialog after the window it was opened from took the
    // keys back, leaving no window active (and closing any menu opened meanwhile): once that has arrived,
    // the window is made active again, as a user's click would.
    QCoreApplication::processEvents();
    QWidget* back = opener->window();
    if (QApplication::activeWindow() != back) back->activateWindow();
    return QTest::qWaitForWindowActive(back);
}

// Picks the entry with this text by keyboard. The work is done from a timer because open() may not
// return until the menu closes, and a timer still fires inside the menu's loop. A custom press
// replaces the final Return key. Returns false if no menu came up or the entry was absent,
// disabled or hidden.
bool chooseFromMenu(const std::function<void()>& open, const QString& text, const std::function<void(QMenu*)>& press) {
    bool chosen = false;
    int polls = 0;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) {
            // Gives up after about 250 polls of 20 ms, some 5 s, which is inside the 6 s wait at
            // the end.
            if (++polls > 250) poll.stop();
            return;
        }
        // One menu is handled once; without this a later tick could press keys in another menu.
        poll.stop();
        QAction* wanted = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == text && a->isEnabled() && a->isVisible()) wanted = a;
        // Goes down until the entry is active, with at most one key press for each action, so a
        // menu that never activates it cannot hold the loop.
        for (int i = 0; wanted && i < menu->actions().size() && menu->activeAction() != wanted; ++i)
            QTest::keyClick(menu, Qt::Key_Down);
        if (wanted && menu->activeAction() == wanted) {
            // Set before the key press, because the chosen action may itself run a dialog and
            // return late.
            chosen = true;
            if (press) press(menu);
            else QTest::keyClick(menu, Qt::Key_Return);
        } else {
            // Closes the menu, so that an open() waiting in the menu's loop can return.
            QTest::keyClick(menu, Qt::Key_Escape);
        }
    });
    poll.start();
    open(); // a menu button runs the menu's own loop until the menu closes
    // A menu shown without its own loop lets open() return at once; then the timer still needs
    // this wait to do its work. It ends early when the timer has given up.
    waitUntil([&] { return chosen || !poll.isActive(); }, 6000);
    return chosen;
}

void JourneyTest::launch(QStringList words, bool defaultSize) {
    QStringList command{QStringLiteral("/usr/bin/pelmor"),
                        QStringLiteral("-dataRoot"),
                        root(),
                        QStringLiteral("-translationEndpoint"),
                        translation.url().toString(),
                        QStringLiteral("-whisperHubEndpoint"),
                        QStringLiteral("http://127.0.0.1:%1").arg(pelmor::test::closedPort()),
                        QStringLiteral("-claudeEndpoint"),
                        QStringLiteral("http://127.0.0.1:%1").arg(claude::fakeClaude().port())};
    command << words;
    // Keeps the closing of the last window from ending an event loop the test is running.
    QApplication::setQuitOnLastWindowClosed(false);
    app = std::make_unique<PelmorApp>(command);
    window = app->openMainWindow();
    ASSERT_TRUE(window && window->mainView());
    if (defaultSize) window->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
    // Given the keys as a click gives them: on an X screen without a window manager nothing else does.
    window->activateWindow();
    QApplication::setActiveWindow(window);
    // Key events go to the active window and clicks need one on screen, so the journey waits for
    // both.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
}

// The order counts: the app goes first so that it starts no more work, then both pools run dry,
// and then the server's handler is dropped, since it may refer to things that belong to the test.
void JourneyTest::TearDown() {
    app.reset();
    // Nothing the journey started may outlive its folder.
    EXPECT_TRUE(backgroundPool().waitForDone(10000));
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    claude::fakeClaude().reset(nullptr);
}

LessonModel& JourneyTest::model() const { return app->model(); }

// Null when the main view holds something other than a LessonWorkspace; canvas() passes that null
// on, while several helpers dereference it, so they need a launched window.
LessonWorkspace* JourneyTest::workspace() const {
    return qobject_cast<LessonWorkspace*>(window->mainView()->workspace());
}

CanvasView* JourneyTest::canvas() const {
    LessonWorkspace* w = workspace();
    return w ? qobject_cast<CanvasView*>(w->canvasArea()) : nullptr;
}

// Returns null, with the failure recorded, if no panel opens. A list that is slow to appear is
// recorded as well, but the panel is still returned.
HistoryPanel* JourneyTest::openHistory() {
    click(window->mainView()->historyButton());
    auto* panel = workspace() ? qobject_cast<HistoryPanel*>(workspace()->historyPanel()) : nullptr;
    if (!panel) {
        ADD_FAILURE() << "the history button shows no panel";
        return nullptr;
    }
    // Rows can be clicked once listed; the whole indexes (for searching) are read after, below the
    // window's priority, and on a loaded machine may take long.
    EXPECT_TRUE(waitUntil([&] { return panel->listShown(); }, 20000));
    return panel;
}

// Finds the row by folder name, clicks it and waits in the order of the program's own steps: the
// lesson is read, the panel closes, the canvas shows it. timeoutMs applies to each wait
// separately. A name that is not listed fails the test.
void JourneyTest::openFromHistory(const QString& name, int timeoutMs) {
    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    QAbstractItemModel* rows = panel->lessonList()->model();
    for (int i = 0; i < rows->rowCount(); ++i) {
        if (rows->index(i, 0).data(Qt::UserRole + 1).toString() != name) continue; // the row's folder name
        clickRow(panel->lessonList(), i);
        // The lesson is read off the GUI thread and shown once it is read.
        ASSERT_TRUE(waitUntil([&] { return !model().opening(); }, timeoutMs));
        ASSERT_EQ(openFolder(), lesson(name));
        ASSERT_TRUE(waitUntil([&] { return !workspace()->historyPanel(); }, timeoutMs));
        ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson(); }, timeoutMs));
        return;
    }
    FAIL() << name.toStdString() << " is not listed";
}

// The query must match exactly one sentence in the stored lessons, and that must be expected; a
// second match fails the size check.
void JourneyTest::openSearchHit(const QString& query, const Chunk& expected) {
    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    QTest::keyClicks(panel->searchField(), query);
    // The search needs the indexes, which may still be loading after the list is shown, hence the
    // long limit and the detailed message.
    ASSERT_TRUE(waitUntil([&] { return !panel->hits().empty() && panel->hitList()->isVisible(); }, 20000))
        << panel->searchField()->text().toStdString() << " hits " << panel->hits().size() << " indexes " << panel->indexes().size() << " visible " << panel->hitList()->isVisible() << " loading " << panel->loading() << " lessons " << panel->lessons().size();
    ASSERT_EQ(panel->hits().size(), 1u);
    ASSERT_EQ(panel->hits()[0].chunkID, std::optional(expected.id));
    clickRow(panel->hitList(), 0);
    ASSERT_TRUE(waitUntil([&] { return !model().opening(); }));
    ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson(); }));
}

// True once the canvas has finished its evaluation and its content belongs to the open lesson's
// folder. Checking the folder keeps a canvas still showing the previous lesson from passing.
bool JourneyTest::canvasShowsLesson() const {
    CanvasView* tab = canvas();
    return tab && !tab->evaluationPending() && tab->content()->inputs().deckFolder == std::optional(openFolder());
}

// Clicks only when there is no transcript yet, so a second call does not press the button again.
void JourneyTest::showTranscript() {
    if (!workspace()->transcript()) click(window->mainView()->transcriptButton());
    ASSERT_TRUE(workspace()->transcript());
    ASSERT_TRUE(waitUntil([&] { return workspace()->transcript()->isVisible(); }));
}

QString JourneyTest::openFolder() const { return model().store() ? model().store()->folder() : QString(); }

// Polls the scene until it reports an anchor for the point and returns the centre of its
// rectangle, or nothing if none appears in time.
std::optional<QPoint> JourneyTest::pointAnchor(const QUuid& pointID) const {
    std::optional<QPoint> point;
    waitUntil([&] {
        for (const auto& [id, rect] : workspace()->scene()->pointAnchors())
            if (id == pointID) point = rect.center().toPoint();
        return point.has_value();
    });
    return point;
}

// Double-clicks the point, replaces its English text and confirms. Failures are recorded here and
// give an empty result, so a caller must test it before use.
std::optional<JourneyTest::PointEdit> JourneyTest::editPointEnglish(const QUuid& pointID, const QString& to,
                                                                    int closeMs) {
    const QString editorName = QStringLiteral("canvas-card-editor");
    QWidget* input = canvas() ? canvas()->findChild<QWidget*>(QStringLiteral("canvas-input")) : nullptr;
    if (!input) {
        ADD_FAILURE() << "no canvas to edit the point on";
        return std::nullopt;
    }
    const std::optional<QPoint> at = pointAnchor(pointID);
    if (!at) {
        ADD_FAILURE() << "point " << pointID.toString().toStdString() << " is not in view";
        return std::nullopt;
    }
    QTest::mouseDClick(input, Qt::LeftButton, {}, *at);
    QWidget* editor = nullptr;
    if (!waitUntil([&] { return (editor = shown<QWidget>(editorName)); })) {
        ADD_FAILURE() << "a double click on the point opens no editor";
        return std::nullopt;
    }
    auto* english = editor->findChild<QPlainTextEdit*>(QStringLiteral("canvas-card-editor-en"));
    auto* confirm = editor->findChild<QPushButton*>(QStringLiteral("canvas-card-editor-confirm"));
    if (!english || !confirm) {
        ADD_FAILURE() << "the card editor has no English field or no 确定";
        return std::nullopt;
    }
    // The old text and the history are read before typing changes the editor.
    PointEdit edit{english->toPlainText(), 0, {}};
    if (auto* sheet = qobject_cast<CardEditorSheet*>(editor)) edit.history = sheet->historyText()->text();
    english->setFocus();
    // Selects the present text, so that what is typed replaces it.
    QTest::keyClick(english, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(english, to);
    if (!confirm->isVisible() || !confirm->isEnabled()) {
        ADD_FAILURE() << "the card editor's 确定 cannot be clicked";
        return std::nullopt;
    }
    QElapsedTimer clicking;
    clicking.start();
    QTest::mouseClick(confirm, Qt::LeftButton, {}, confirm->rect().center());
    // Measures only the time the click itself takes to be handled; the closing of the editor is
    // waited for below and not counted.
    edit.confirmMs = clicking.elapsed();
    if (!waitUntil([&] { return !shown<QWidget>(editorName); }, closeMs)) {
        QString said;
        for (QLabel* l : editor->findChildren<QLabel*>())
            if (l->isVisible()) said += l->text() + QStringLiteral(" | ");
        ADD_FAILURE() << "the card editor stayed open; the window says: " << model().status().toStdString()
                      << "; the editor: " << said.toStdString() << "; 确定 enabled: " << confirm->isEnabled();
        return std::nullopt;
    }
    return edit;
}

// Ctrl+Q answered with the guard's stop button; the rest is quitAnswering().
JourneyTest::QuitRun JourneyTest::quitAnsweringStop(int limitMs, std::function<void()> afterStop) {
    return quitAnswering(QKeySequence(Qt::CTRL | Qt::Key_Q), {LessonQuitGuard::stopButtonName}, limitMs, std::move(afterStop));
}

// Sends the quit keys, runs the event loop and presses the buttons named in answers, by object
// name and in that order, as their boxes appear. The result holds the questions, the texts of the
// pressed buttons and the loop's exit code.
JourneyTest::QuitRun JourneyTest::quitAnswering(const QKeySequence& keys, QStringList answers, int limitMs,
                                                std::function<void()> afterAnswer) {
    QuitRun run;
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (answers.isEmpty()) return;
        QList<QMessageBox*> boxes;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(top)) boxes << box; // asked without a window to carry it
            // A box may be listed twice, as a top-level widget and as a child of its window. That
            // does no harm, since the handler returns after the first one it answers.
            boxes << top->findChildren<QMessageBox*>();
        }
        for (QMessageBox* box : boxes) {
            auto* button = box->isVisible() ? box->findChild<QPushButton*>(answers.front()) : nullptr;
            // A box that is hidden or lacks the expected button is passed over, so an unexpected
            // question stays open until the time limit.
            if (!button) continue;
            // Clicked as the student would, once it is on screen: until the X server has caught up with the
            // box's own size the box may stand at its first 100×30, its buttons without height, and a click
            // then falls beside them.
            const QWindow* handle = box->windowHandle();
            // Leaves the answer in the list, so the next tick tries again.
            if (!handle || !handle->isExposed() || button->visibleRegion().isEmpty()) return;
            run.asked = true;
            run.questions << box->text() + u'\n' + QString(box->informativeText()).remove(QChar(0x2060));
            // The texts are taken before the click, which may do away with the box and its
            // buttons.
            run.clicked << button->text();
            answers.removeFirst();
            click(button);
            // Runs after each answer, once control is back in the event loop, so the click has
            // been dealt with by then.
            if (afterAnswer) QTimer::singleShot(0, afterAnswer);
            return;
        }
    });
    QApplication::setActiveWindow(window);
    if (!QTest::qWaitForWindowActive(window)) {
        ADD_FAILURE() << "the main window never became active to take " << keys.toString().toStdString();
        return run;
    }
    // Queued so that the keys are sent only when exec() below is running; a quit requested earlier
    // would find no loop to end.
    QTimer::singleShot(0, window, [&] {
        QTest::keySequence(window, keys);
        answer.start();
    });
    QTimer guard;
    guard.setSingleShot(true);
    // Exit code 99 means that the program did not quit within limitMs.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(limitMs);
    run.exitCode = QCoreApplication::exec();
    return run;
}

namespace {

// The environment can name another runtime folder; otherwise the one set at build time is used.
QString pulseRuntime() {
    const QString given = qEnvironmentVariable("PELMOR_PULSE_RUNTIME");
    return given.isEmpty() ? QStringLiteral(PELMOR_PULSE_RUNTIME_DEFAULT) : given;
}

// True only if pactl starts, ends within 10 s and reports success. The environment is changed for
// the child process alone.
bool pulseAnswers() {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), pulseRuntime());
    // PULSE_SERVER would take precedence over the runtime folder and could lead pactl to a
    // different daemon.
    env.remove(QStringLiteral("PULSE_SERVER"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

// Skips when PulseAudio is not installed but fails when it is installed and silent, so a daemon
// that did not start is not passed over.
void LiveJourney::SetUp() {
    if (!pulseAnswers()) {
        // The ctest fixture starts the daemon (scripts/pulse-test-daemon start); only a machine
        // without PulseAudio has none.
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty())
            GTEST_SKIP() << "PulseAudio is not installed on this machine";
        FAIL() << "the test PulseAudio daemon does not answer (" << pulseRuntime().toStdString() << ")";
    }
    // Changes this process itself, and before launch(), so that the program's audio connects to
    // the test daemon.
    qputenv("XDG_RUNTIME_DIR", pulseRuntime().toUtf8());
    qunsetenv("PULSE_SERVER");
    launch({QStringLiteral("--engine"), QStringLiteral("system")});
    // Keeps the lesson clock and the recognizer for heard() and soundArrives(). Must be set before
    // a lesson starts an engine; until then both members are unset.
    model().engineFactory = [this](LessonModel::EngineKind, LessonClockFn lessonClock, RecognizerEventFn onEvent) {
        clock = std::move(lessonClock);
        engine = std::make_shared<StandInRecognizer>(std::move(onEvent));
        return engine;
    };
}

// A sentence that began 2 s before the present lesson time, but not before 0: at 10 s it starts at
// 8, at 1.5 s it starts at 0.
Chunk LiveJourney::heard(const QString& en) const {
    const double now = clock ? clock() : 0;
    return sentence(std::max(0.0, now - 2), en);
}

// Waits for more than the given number of new buffers: with 12 already in and 5 asked for, it
// returns true at 18.
bool LiveJourney::soundArrives(int buffers) {
    if (!engine) return false;
    const int before = engine->buffers;
    return waitUntil([&] { return engine->buffers > before + buffers; }, 20000);
}

// Names the streams that are recording from the test daemon at this moment.
QStringList LiveJourney::captureStreams() {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), pulseRuntime());
    env.remove(QStringLiteral("PULSE_SERVER"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
    QStringList names;
    // A placeholder rather than an empty list, so a silent pactl is not taken for "nothing is
    // recording".
    if (!p.waitForFinished(10000)) return {QStringLiteral("(pactl did not answer)")};
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        // 13 is the length of "media.name = "; any quotation marks pactl puts around the name stay
        // in the result.
        if (t.startsWith(QStringLiteral("media.name = "))) names << t.mid(13);
    }
    return names;
}

namespace {

// A steady clock, so a change of the system time cannot look like a missed beat.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Freezes the daemon with SIGSTOP and then watches whether the event loop of the creating thread
// keeps turning. A timer in that loop records beats, and a separate thread looks for gaps, since a
// timer could not fire while its own loop is blocked.
HeldPulseServer::HeldPulseServer() : lastBeatMs_(steadyMs()) {
    QFile f(QDir(pulseRuntime()).filePath(QStringLiteral("daemon.pid")));
    const pid_t pid = f.open(QIODevice::ReadOnly) ? pid_t(f.readAll().trimmed().toLongLong()) : 0;
    // A pid of 0 or below would address process groups, so it is refused. On failure the
    // constructor returns early, with no timer or thread started.
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return;
    pid_ = pid;
    beat_.setInterval(20);
    QObject::connect(&beat_, &QTimer::timeout, [this] { lastBeatMs_ = steadyMs(); });
    beat_.start();
    watch_ = std::thread([this] {
        while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Looked at about each 50 ms. More than 3 s without a beat means that the loop is
            // stuck; this is noted and the daemon is let go, so that a call waiting on it can
            // finish and the test can go on.
            if (!released_ && steadyMs() - lastBeatMs_ > 3000) {
                windowWaited_ = true;
                release();
            }
        }
    });
}

// The thread uses this object's members, so it is joined before they are destroyed. After an early
// return in the constructor there is nothing to join.
HeldPulseServer::~HeldPulseServer() {
    done_ = true;
    if (watch_.joinable()) watch_.join();
    release();
}

void HeldPulseServer::release() {
    // Both the watching thread and the owner may call this; the exchange lets only the first send
    // SIGCONT.
    if (pid_ > 0 && !released_.exchange(true)) ::kill(pid_, SIGCONT);
}

} // namespace journey
