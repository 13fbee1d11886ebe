// Opening stored lessons through the history panel: a click on a lesson row opens that lesson; a click
// on a search hit opens its lesson at the hit sentence, shows that sentence in the transcript pane and
// scrolls the canvas to the point that cites it, also when the lesson is already open. The panel closes
// under the click that opened the lesson.
#include "journey_fixture.h"
#include "cap_lessons.h"
#include "lesson_open.h"
#include "cap_lessons.h"

#include "canvas_screen/canvas_view.h"
#include "app/main_window.h"
#include "library/history_panel.h"
#include "library/lesson_search_index.h"
#include "records/lesson_store.h"
#include "records/record_bounds.h"
#include "session/lesson_model.h"
#include "transcript/lesson_workspace.h"
#include "transcript/link_canvas.h"
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_rows_view.h"
#include "window/lesson_presentation.h"
#include "window/main_view.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QProcess>
#include <QElapsedTimer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QtTest/QTest>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <sys/stat.h>

using namespace pelmor;
using namespace journey;

namespace {

const QString kSorting = QStringLiteral("2026-03-02 0900 Sorting");
const QString kGraphs = QStringLiteral("2026-03-04 0930 Graphs");

class OpenFromHistory : public JourneyTest {
protected:
    std::vector<Chunk> graphs;
    Chunk dijkstra, kruskal;
    NoteCard basics, paths, trees;

    void SetUp() override {
        storeLesson(lesson(kSorting), {sentence(1, "Merge sort splits the list in halves."),
                                       sentence(6, "Each half is sorted on its own.")});
        // A long lesson: the two sentences the searches find lie far down the transcript, and the
        // cards citing them far apart on the canvas.
        for (int i = 0; i < 60; ++i)
            graphs.push_back(sentence(5.0 * i, QStringLiteral("Sentence number %1 says something about graphs.").arg(i)));
        graphs[45].en = QStringLiteral("Dijkstra relaxes every edge exactly once.");
        graphs[12].en = QStringLiteral("Kruskal sorts the edges by their weight.");
        dijkstra = graphs[45];
        kruskal = graphs[12];
        basics = card(0, 0, "Graph basics", "Vertices and edges", {graphs[0], graphs[1]});
        paths = card(2600, 1800, "Shortest paths", "Relaxation finds the shortest path", {dijkstra});
        trees = card(-2600, 1800, "Spanning trees", "Greedy choice by weight", {kruskal});
        storeLesson(lesson(kGraphs), graphs, {basics, paths, trees});
        launch();
    }

    // The panel goes once the click that opened a lesson is over; the window stays.
    void expectPanelClosed() {
        EXPECT_TRUE(waitUntil([&] { return !workspace()->showHistory() && !workspace()->historyPanel(); }));
        EXPECT_FALSE(window->presentation()->showHistory());
        EXPECT_FALSE(window->mainView()->historyButton()->isChecked());
    }

    // The transcript pane marks the sentence and shows its row.
    void expectTranscriptShows(const Chunk& chunk) {
        LinkedTranscriptView* transcript = workspace()->transcript();
        ASSERT_TRUE(transcript);
        EXPECT_TRUE(transcript->isVisible());
        EXPECT_EQ(transcript->activeChunkID(), std::optional(chunk.id));
        EXPECT_TRUE(waitUntil([&] {
            const std::optional<QRect> row = transcript->rows()->rowRect(chunk.id);
            return row && transcript->rows()->viewport()->rect().contains(row->center());
        })) << "the row of \"" << chunk.en.toStdString() << "\" is not in view";
    }

    // The canvas has scrolled so that the point citing the sentence sits in the middle of its view.
    void expectCanvasRevealed(const NoteCard& citing) {
        const QUuid point = citing.points.front().id;
        const auto centred = [&] {
            LinkCanvas* scene = workspace()->scene();
            if (!scene || !scene->view()) return false;
            const QRect view = scene->view()->rect();
            for (const auto& [id, rect] : scene->pointAnchors())
                if (id == point) return std::abs(rect.center().x() - view.center().x()) < 0.1 * view.width();
            return false;
        };
        EXPECT_TRUE(waitUntil(centred, 10000)) << "the canvas did not scroll to \"" << citing.titleEn.toStdString() << "\"";
    }

    // The stored cards come first and unchanged; opening the lesson added the raw card of the
    // sentences no card covers.
    static std::vector<QUuid> cardIDs(const std::vector<NoteCard>& cards) {
        std::vector<QUuid> ids;
        for (const NoteCard& c : cards) ids.push_back(c.id);
        return ids;
    }
    void expectCards(const std::vector<NoteCard>& cards) {
        ASSERT_EQ(cards.size(), 4u);
        EXPECT_EQ(cardIDs({cards.begin(), cards.begin() + 3}), cardIDs({basics, paths, trees}));
        EXPECT_TRUE(cards[3].isRaw);
    }
    void expectFilesIntact() {
        LessonStore store(lesson(kGraphs));
        EXPECT_EQ(store.loadChunks().size(), graphs.size());
        expectCards(storedCards(lesson(kGraphs)));
    }
};

} // namespace

TEST_F(OpenFromHistory, ALessonRowOpensThatLesson) {
    for (const QString& name : {kSorting, kGraphs}) {
        HistoryPanel* panel = openHistory();
        ASSERT_TRUE(panel);
        QPointer<HistoryPanel> guard(panel);
        int row = -1;
        for (int i = 0; i < panel->lessonList()->model()->rowCount(); ++i)
            if (panel->lessonList()->model()->index(i, 0).data(Qt::UserRole + 1).toString() == name) row = i; // the row's folder name
        ASSERT_GE(row, 0) << name.toStdString() << " is not listed";
        clickRow(panel->lessonList(), row);

        ASSERT_TRUE(waitUntil([&] { return !model().opening(); }));
        EXPECT_EQ(openFolder(), lesson(name));
        expectPanelClosed();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !guard; })) << "the closed panel is never deleted";
    }
    ASSERT_TRUE(canvas());
    expectCards(model().canvas().cards);
    EXPECT_FALSE(window->presentation()->reveal()) << "a lesson row opens no sentence";
    app.reset(); // the lesson closes with the program
    expectFilesIntact();
}

// A lesson folder named in GBK (unzipped from another system) beside one whose name really holds the two
// replacement characters the GBK bytes decode to: both rows are listed and each does what its own folder
// allows. The GBK row says its name is not UTF-8 and opens nothing; the other opens its own lesson.
TEST_F(OpenFromHistory, AGbkNamedLessonSaysWhyAndTheLookAlikeOpensItself) {
    const QString lookAlike = QStringLiteral("2026-03-05 1000 \uFFFD\uFFFD");
    const QByteArray gbk = QFile::encodeName(root()) + "/2026-03-05 1000 \xca\xfd";
    ASSERT_EQ(::rename(QFile::encodeName(lesson(kSorting)).constData(), gbk.constData()), 0);
    ASSERT_TRUE(QDir().rename(lesson(kGraphs), lesson(lookAlike)));

    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    QListView* list = panel->lessonList();
    std::vector<int> rows;
    int real = -1, undecodable = -1;
    for (int i = 0; i < list->model()->rowCount(); ++i) {
        const QString name = list->model()->index(i, 0).data(Qt::UserRole + 1).toString();
        if (name == lookAlike) real = i;
        else if (name.startsWith(QStringLiteral("2026-03-05 1000 "))) undecodable = i;
        // Both show the name as it decodes.
        EXPECT_FALSE(list->model()->index(i, 0).data(Qt::DisplayRole).toString().contains(QChar(0xDCCA)));
    }
    ASSERT_GE(real, 0);
    ASSERT_GE(undecodable, 0);
    // Each row carries its own folder's title: the look-alike its canvas's, the GBK row the one its name
    // gives (its files are never read through a path that leads to the look-alike).
    EXPECT_EQ(list->model()->index(real, 0).data(Qt::DisplayRole).toString(), QStringLiteral("2026-03-04 0930 Graphs"));
    EXPECT_EQ(list->model()->index(undecodable, 0).data(Qt::DisplayRole).toString(), QStringLiteral("\uFFFD\uFFFD"));

    clickRow(list, undecodable);
    EXPECT_TRUE(waitUntil([&] { return !model().opening(); }));
    EXPECT_EQ(model().status(), QStringLiteral("课程文件夹的名字不是 UTF-8 编码，无法打开：") + lookAlike);
    EXPECT_EQ(openFolder(), QString()) << "the look-alike was opened for the GBK row";
    EXPECT_TRUE(workspace()->historyPanel()) << "the panel stays after a refusal";

    clickRow(panel->lessonList(), real);
    ASSERT_TRUE(waitUntil([&] { return !model().opening() && !openFolder().isEmpty(); }));
    EXPECT_EQ(openFolder(), lesson(lookAlike));
    EXPECT_EQ(model().chunks().size(), graphs.size());
    expectPanelClosed();
}

TEST_F(OpenFromHistory, TheWindowPaintsWhileALessonIsReadAndTheLastClickedLessonOpens) {
    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    QListView* list = panel->lessonList();
    const auto rowOf = [&](const QString& name) {
        for (int i = 0; i < list->model()->rowCount(); ++i)
            if (list->model()->index(i, 0).data(Qt::UserRole + 1).toString() == name) return i;
        return -1;
    };
    ASSERT_GE(rowOf(kGraphs), 0);
    ASSERT_GE(rowOf(kSorting), 0);
    // Counts the status line's paints: the window's frames while the lesson is read.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    window->statusLabel()->installEventFilter(&counter);

    auto reader = std::make_unique<testsupport::HeldReader>();
    clickRow(list, rowOf(kGraphs));
    ASSERT_TRUE(model().opening());
    EXPECT_EQ(model().status(), QStringLiteral("正在打开：") + kGraphs);
    EXPECT_TRUE(waitUntil([&] { return counter.paints > 0; })) << "no frame while the lesson is read";
    EXPECT_TRUE(model().opening());
    EXPECT_EQ(openFolder(), QString()) << "nothing of the lesson is shown before it is read";
    EXPECT_TRUE(workspace()->historyPanel()) << "the panel stays until the lesson is in";

    // Another row clicked meanwhile wins; the first lesson is never shown.
    clickRow(list, rowOf(kSorting));
    reader.reset();
    ASSERT_TRUE(waitUntil([&] { return !model().opening(); }));
    EXPECT_EQ(openFolder(), lesson(kSorting));
    EXPECT_EQ(model().status(), QStringLiteral("已打开：") + kSorting + QStringLiteral("（2 句，1 张卡）"));
    expectPanelClosed();
    window->statusLabel()->removeEventFilter(&counter);
}

// A lesson of a long day of lectures whose search index was never made (copied in, or the cache
// cleared) is listed by its title at once, and its row clicked at once, while the history still reads
// the indexes, opens it. The list waited seconds for that lesson's index before, and a click meanwhile
// landed on the waiting page and opened nothing.
TEST_F(OpenFromHistory, ALongLessonIsListedAtOnceAndItsRowClickedWhileTheHistoryLoadsOpensIt) {
    const QString name = QStringLiteral("2026-03-06 0900 Long day");
    ASSERT_TRUE(testsupport::writeCapLesson(lesson(name), testsupport::CapLesson::untranslated));

    click(window->mainView()->historyButton());
    auto* panel = qobject_cast<HistoryPanel*>(workspace()->historyPanel());
    ASSERT_TRUE(panel);
    std::optional<int> listedEntries;
    bool loadingWhenClicked = false;
    // The row is clicked as the list shows it: nothing of the whole indexes has reached the panel yet.
    QObject::connect(panel, &HistoryPanel::listed, panel, [&] {
        if (listedEntries) return;
        QListView* list = panel->lessonList();
        for (int i = 0; i < list->model()->rowCount(); ++i) {
            if (list->model()->index(i, 0).data(Qt::UserRole + 1).toString() != name) continue;
            for (const SharedCompactIndex& index : panel->indexes())
                if (index && index->lesson() == name) listedEntries = index->entryCount();
            EXPECT_EQ(list->model()->index(i, 0).data(Qt::DisplayRole).toString(), QStringLiteral("Long day"));
            loadingWhenClicked = panel->loading();
            clickRow(list, i);
            return;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return listedEntries.has_value(); }, 60000)) << "the long lesson was never listed";
    EXPECT_EQ(*listedEntries, 0) << "the list waited for the long lesson's whole index";
    EXPECT_TRUE(loadingWhenClicked);
    ASSERT_TRUE(waitUntil([&] { return !model().opening() && openFolder() == lesson(name); }, 120000))
        << "the row clicked while the history loads opened nothing";
    EXPECT_EQ(model().chunks().size(), std::size_t(record_bounds::sentences));
    expectPanelClosed();
}

TEST_F(OpenFromHistory, ASearchHitOpensItsSentenceAndRevealsItsPoint) {
    // From the window as it starts.
    openSearchHit(QStringLiteral("Dijkstra"), dijkstra);
    EXPECT_EQ(openFolder(), lesson(kGraphs));
    expectPanelClosed();
    ASSERT_TRUE(window->presentation()->reveal());
    EXPECT_EQ(window->presentation()->reveal()->chunkID, dijkstra.id);
    expectTranscriptShows(dijkstra);
    expectCanvasRevealed(paths);

    // And within the lesson already open: the same canvas scrolls across to the other point.
    openSearchHit(QStringLiteral("Kruskal"), kruskal);
    EXPECT_EQ(openFolder(), lesson(kGraphs));
    expectPanelClosed();
    expectTranscriptShows(kruskal);
    expectCanvasRevealed(trees);

    app.reset();
    expectFilesIntact();
}

// The panel floats over the open lesson's canvas: a word typed into its search, its hits shown and its
// list scrolled repaint the panel, never the canvas beneath it (drawing a lesson's cards is most of a
// frame's time).
TEST_F(OpenFromHistory, TypingAndScrollingInThePanelLeaveTheCanvasBeneathUnpainted) {
    openFromHistory(kGraphs);
    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(waitUntil([&] { return !panel->loading(); }, 20000));
    const auto onScreen = [](QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); };
    ASSERT_TRUE(canvas() && onScreen(panel).intersects(onScreen(canvas()))) << "the panel lies over the canvas";
    QTest::qWait(300); // the panel's first frames

    struct Paints : QObject {
        QWidget* canvas = nullptr;
        QWidget* panel = nullptr;
        int onCanvas = 0, onPanel = 0;
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Paint && o->isWidgetType()) {
                auto* w = static_cast<QWidget*>(o);
                onCanvas += canvas->isAncestorOf(w) || w == canvas;
                onPanel += panel->isAncestorOf(w);
            }
            return false;
        }
    } paints;
    paints.canvas = canvas();
    paints.panel = panel;
    qApp->installEventFilter(&paints);
    QTest::qWait(1000); // the caret blinks
    bool shown = false;
    QObject::connect(panel, &HistoryPanel::searchShown, panel, [&] { shown = true; });
    QTest::keyClicks(panel->searchField(), QStringLiteral("graphs"));
    ASSERT_TRUE(waitUntil([&] { return shown && panel->hitList()->isVisible(); }, 20000));
    QTest::qWait(300);
    keepShot(QStringLiteral("history-over-canvas.png"));
    panel->hitList()->verticalScrollBar()->setValue(panel->hitList()->verticalScrollBar()->maximum());
    QTest::qWait(300);
    qApp->removeEventFilter(&paints);
    EXPECT_GT(paints.onPanel, 0) << "the panel showed what was typed";
    EXPECT_EQ(paints.onCanvas, 0) << "the canvas beneath the panel was painted again";
}

// A lesson holding a sentence of 20 MB, a record no lecture writes: History finds its other sentence,
// and the hit opens the lesson read-only with the reason that names its transcript, the window
// answering as soon as the lesson is in instead of laying out the whole sentence.
TEST_F(OpenFromHistory, ALessonWithASentencePastTheBoundsOpensReadOnlyAtOnce) {
    const QString kHuge = QStringLiteral("2026-03-05 1000 Huge");
    const Chunk first = sentence(1, "A short sentence comes first.");
    storeLesson(lesson(kHuge), {first});
    {
        QFile log(lesson(kHuge) + QStringLiteral("/transcript.jsonl"));
        ASSERT_TRUE(log.open(QIODevice::Append));
        log.write(R"({"startSec":3,"endSec":5,"zh":"","en":")");
        const QByteArray block(1 << 20, 'a');
        for (int i = 0; i < 20; ++i) ASSERT_EQ(log.write(block), block.size());
        log.write("\"}\n");
    }

    // Ends the program when the window freezes, instead of stalling the run until its time-out.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) return;
        std::fprintf(stderr, "HANG: opening the lesson with a sentence of 20 MB\n");
        std::fflush(stderr);
        std::_Exit(3);
    });
    QElapsedTimer clock;
    clock.start();
    openSearchHit(QStringLiteral("short sentence comes"), first);
    // The first turn of the event loop once the lesson is in: the window answers.
    bool answered = false;
    QTimer::singleShot(0, [&] { answered = true; });
    EXPECT_TRUE(waitUntil([&] { return answered; }));
    std::printf("[ measured ] search, open and first answer: %lld ms\n", (long long)clock.elapsed());
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();

    EXPECT_EQ(openFolder(), lesson(kHuge));
    EXPECT_TRUE(model().readOnly());
    QLabel* bar = window->mainView()->readOnlyBar();
    EXPECT_TRUE(waitUntil([&] { return bar->isVisible(); }));
    EXPECT_EQ(bar->text(), QStringLiteral("这节课的文件里有大得异常的记录（transcript.jsonl），远超任何一节课会写的大小；"
                                          "已只读打开，这些记录没有读入，也没有改动任何文件"));
    ASSERT_EQ(model().chunks().size(), 1u);
    EXPECT_EQ(model().chunks()[0].id, first.id);
}

// Lessons past what any lesson holds, or with a file past its cap: a snapshot of 4,001 cards or of 300 MB,
// a transcript of 40,001 lines or of 500 MB. A click in History opens each read-only with the reason that
// names the file and what it holds, showing what else the lesson has; the file is neither built from nor
// read whole, and nothing in the folder is written.
TEST_F(OpenFromHistory, ALessonPastWhatAnyLessonHoldsOpensReadOnlyAndKeepsItsFiles) {
    const std::vector<Chunk> sentences = {sentence(1, "A short sentence comes first."), sentence(6, "Then another.")};
    const auto sparse = [](const QString& path, qint64 size) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(f.resize(size)); // takes no room
    };
    const QString tooLarge = QStringLiteral("这节课的文件大得异常（%1），远超任何一节课会写的大小；已只读打开，没有读入也没有改动任何文件");
    const QString overfull =
        QStringLiteral("这节课的文件里内容多得异常（%1），远超任何一节课会有的数量；已只读打开，没有读入也没有改动任何文件");
    struct Case {
        QString name;
        std::function<void(const QString& folder)> plant;
        QString reason;
        std::size_t sentences; // shown: the transcript's, unless it is the file refused
    };
    const std::vector<Case> cases = {
        {QStringLiteral("2026-03-06 1000 Many cards"),
         [&](const QString& folder) {
             std::vector<NoteCard> many;
             for (int i = 0; i < 4001; ++i) many.push_back(card(10.0 * i, 0, "Card", "Point", {}));
             storeLesson(folder, sentences, many);
         },
         overfull.arg(QStringLiteral("canvas.json：4001 张卡，一节课最多 4000 张")), 2},
        {QStringLiteral("2026-03-06 1010 Huge canvas"),
         [&](const QString& folder) {
             storeLesson(folder, sentences);
             sparse(folder + QStringLiteral("/canvas.json"), qint64(300) << 20);
         },
         tooLarge.arg(QStringLiteral("canvas.json")), 2},
        {QStringLiteral("2026-03-06 1020 Many lines"),
         [&](const QString& folder) {
             storeLesson(folder, sentences);
             QFile log(folder + QStringLiteral("/transcript.jsonl"));
             ASSERT_TRUE(log.open(QIODevice::Append));
             const QByteArray line = encodeTranscriptLine(sentences[1]) + '\n';
             ASSERT_EQ(log.write(line.repeated(40000)), line.size() * 40000);
         },
         overfull.arg(QStringLiteral("transcript.jsonl：40002 行，一节课最多 40000 行")), 0},
        {QStringLiteral("2026-03-06 1030 Huge transcript"),
         [&](const QString& folder) {
             storeLesson(folder, sentences);
             sparse(folder + QStringLiteral("/transcript.jsonl"), qint64(500) << 20);
         },
         tooLarge.arg(QStringLiteral("transcript.jsonl")), 0},
    };
    // Every file's size and time: nothing may change.
    const auto stamps = [](const QString& folder) {
        QStringList out;
        for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
            if (f.fileName() != QLatin1String(".lock"))
                out << f.fileName() + QLatin1Char(' ') + QString::number(f.size()) + QLatin1Char(' ') +
                           QString::number(f.lastModified().toMSecsSinceEpoch());
        return out;
    };
    std::vector<QStringList> before;
    for (const Case& c : cases) {
        c.plant(lesson(c.name));
        before.push_back(stamps(lesson(c.name)));
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name.toStdString());
        QElapsedTimer clock;
        clock.start();
        openFromHistory(c.name);
        std::printf("[ measured ] %s: opened in %lld ms\n", qPrintable(c.name), (long long)clock.elapsed());
        EXPECT_TRUE(model().readOnly());
        QLabel* bar = window->mainView()->readOnlyBar();
        EXPECT_TRUE(waitUntil([&] { return bar->isVisible(); }));
        EXPECT_EQ(bar->text(), c.reason);
        EXPECT_EQ(model().chunks().size(), c.sentences);
        EXPECT_TRUE(model().canvas().cards.empty());
        EXPECT_EQ(model().status(), QStringLiteral("已打开：%1（%2 句，0 张卡，只读：%3）").arg(c.name).arg(c.sentences).arg(c.reason));
        model().awaitCanvasWrites(); // the canvas's save, due half a second after it was shown, now
        EXPECT_EQ(stamps(lesson(c.name)), before[i]);
    }
    app.reset(); // the last lesson closes with the program
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(stamps(lesson(cases[i].name)), before[i]) << cases[i].name.toStdString();
}

// A lesson whose file can never decode says it is damaged; one whose snapshot is still arriving (a copy or
// a sync cut it short) says it may be syncing. A click in History opens each read-only with that reason,
// showing its sentences, and nothing in the folder is written.
TEST_F(OpenFromHistory, ADamagedLessonSaysSoWhereOneStillArrivingMaySync) {
    std::vector<Chunk> heard;
    for (int i = 0; i < 3; ++i) heard.push_back(testsupport::capSentence(i, true));
    const auto snapshot = [](const QString& folder) {
        QFile f(folder + QStringLiteral("/canvas.json"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const auto replace = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    };
    struct Case {
        QString name;
        std::function<void(const QString& folder)> spoil;
        QString reason;
        std::size_t sentences;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("2026-03-07 1000 Garbled transcript"),
         [&](const QString& folder) {
             QByteArray lines;
             for (const Chunk& c : heard) lines += encodeTranscriptLine(c).replace(':', '=') + '\n';
             replace(folder + QStringLiteral("/transcript.jsonl"), lines);
         },
         QStringLiteral("这节课的文件已损坏，内容解不开（transcript.jsonl）；已只读打开，没有改动任何文件"), 0},
        {QStringLiteral("2026-03-07 1010 Garbled snapshot"),
         [&](const QString& folder) {
             replace(folder + QStringLiteral("/canvas.json"), snapshot(folder).replace("\"cards\"", "\"cards\" #"));
         },
         QStringLiteral("这节课的文件已损坏，内容解不开（canvas.json）；已只读打开，没有改动任何文件"), 3},
        {QStringLiteral("2026-03-07 1020 Snapshot still arriving"),
         [&](const QString& folder) {
             const QByteArray whole = snapshot(folder);
             replace(folder + QStringLiteral("/canvas.json"), whole.left(whole.size() * 3 / 5));
         },
         QStringLiteral("这节课的文件暂时读不出，可能正在同步、正被别的程序写入或权限有误；已只读打开，没有改动任何文件"), 3},
    };
    const auto files = [](const QString& folder) {
        QStringList out;
        for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
            if (f.fileName() != QLatin1String(".lock")) {
                QFile file(f.filePath());
                out << f.fileName() + QLatin1Char(' ') +
                           (file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().toBase64()) : QString());
            }
        return out;
    };
    std::vector<QStringList> before;
    for (const Case& c : cases) {
        storeLesson(lesson(c.name), heard, {card(0, 0, "Why the energy stays the same", "No outside force does work.", {heard[0]})});
        c.spoil(lesson(c.name));
        before.push_back(files(lesson(c.name)));
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name.toStdString());
        openFromHistory(c.name);
        EXPECT_TRUE(model().readOnly());
        QLabel* bar = window->mainView()->readOnlyBar();
        EXPECT_TRUE(waitUntil([&] { return bar->isVisible(); }));
        EXPECT_EQ(bar->text(), c.reason);
        EXPECT_EQ(model().chunks().size(), c.sentences);
        model().flushCanvasSave();
        EXPECT_EQ(files(lesson(c.name)), before[i]);
    }
    app.reset();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(files(lesson(cases[i].name)), before[i]) << cases[i].name.toStdString();
}

// One lesson's search cache file turned into a named pipe, which nothing ever writes: History lists
// every lesson, a typed word finds its sentence, and the program ends as soon as it quits. (A pipe opened
// for reading waits for a writer: it held the list, every search and the program's end for ever.) The
// journey runs in a program of its own, this test started again, so that its end can be timed.
TEST_F(OpenFromHistory, ACacheFileThatIsANamedPipeHoldsNeitherTheListNorASearchNorTheQuit) {
    static constexpr char childVariable[] = "PELMOR_JOURNEY_PIPE_CHILD";
    const auto say = [](const QString& line) {
        std::printf("pipe-journey: %s\n", qPrintable(line));
        std::fflush(stdout);
    };
    if (qEnvironmentVariableIsSet(childVariable)) {
        // The first opening makes every lesson's cache; the panel closed, one cache file becomes a pipe.
        HistoryPanel* first = openHistory();
        ASSERT_TRUE(first);
        ASSERT_TRUE(waitUntil([&] { return !first->loading(); }, 60000));
        click(window->mainView()->historyButton());
        ASSERT_TRUE(waitUntil([&] { return !workspace()->historyPanel(); }));
        const QString json = LessonSearchIndex::defaultCacheDirectory() + QLatin1Char('/') + LessonSearchIndex::cacheFileName(kGraphs);
        ASSERT_TRUE(QFile::remove(json));
        ASSERT_EQ(::mkfifo(QFile::encodeName(json).constData(), 0600), 0);
        LessonSearchIndex::clearMemory();

        QElapsedTimer clock;
        clock.start();
        click(window->mainView()->historyButton());
        auto* panel = qobject_cast<HistoryPanel*>(workspace()->historyPanel());
        ASSERT_TRUE(panel);
        const bool listed = waitUntil([&] { return panel->listShown(); }, 20000);
        say(QStringLiteral("rows %1 after %2 ms").arg(listed ? panel->lessonList()->model()->rowCount() : 0).arg(clock.elapsed()));
        clock.restart();
        QTest::keyClicks(panel->searchField(), QStringLiteral("Dijkstra"));
        const bool answered = waitUntil([&] { return !panel->hits().empty() && panel->hitList()->isVisible(); }, 20000);
        say(QStringLiteral("hits %1 after %2 ms").arg(panel->hits().size()).arg(clock.elapsed()));
        if (answered) say(QStringLiteral("hit %1").arg(panel->hits()[0].chunkID == std::optional(dijkstra.id) ? "Dijkstra" : "another"));
        waitUntil([&] { return !panel->loading(); }, 20000);
        struct stat st {};
        say(QStringLiteral("cache file %1").arg(::lstat(QFile::encodeName(json).constData(), &st) == 0 && S_ISREG(st.st_mode) ? "made again" : "not made again"));
        say(QStringLiteral("quit %1").arg(quitAnsweringStop().exitCode));
        return;
    }

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromLatin1(test->test_suite_name()), QString::fromLatin1(test->name()))});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray said;
    const bool quit = waitUntil([&] {
        said += child.readAll();
        return said.contains("pipe-journey: quit") || child.state() == QProcess::NotRunning;
    }, 180000);
    QElapsedTimer ending;
    ending.start();
    const bool ended = child.state() == QProcess::NotRunning || child.waitForFinished(20000);
    said += child.readAll();
    if (!ended) {
        child.kill();
        child.waitForFinished();
    }
    EXPECT_TRUE(quit) << "the journey never quit";
    EXPECT_TRUE(ended) << "the program still ran " << ending.elapsed() << " ms after it quit";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    for (const char* line : {"pipe-journey: rows 2 ", "pipe-journey: hits 1 ", "pipe-journey: hit Dijkstra",
                             "pipe-journey: cache file made again", "pipe-journey: quit 0"})
        EXPECT_TRUE(said.contains(line)) << "no \"" << line << "\" in what the journey said:\n" << said.toStdString();
}
