// A lesson of 2,000 cards opened from the history panel comes into the canvas without holding the
// window: from the turn after the model holds the lesson until the canvas shows all of it, and a second
// after, no turn of the main thread's event loop works longer than 50 ms.
//
// Measured in CPU time, so that a loaded machine does not change the figure, as the longest turn of the
// main thread's event loop: a task that delivers events of its own (a widget made, a layout asked for) is
// still one task to the click that waits behind it.
#include "journey_fixture.h"
#include "main_thread_tasks.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "records/ids.h"
#include "session/lesson_model.h"

#include <QTimer>
#include <QtTest/QTest>

#include <algorithm>

#include <cstdio>

using namespace pelmor;
using namespace journey;

namespace {

// The longest the main thread may work at once while the lesson comes in.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kLongestTaskMs = 150;
#else
constexpr double kLongestTaskMs = 50;
#endif

// The main thread's CPU time between two firings of a timer due every millisecond: the longest is the
// longest turn of its event loop since start.
class MainThreadTurns {
public:
    MainThreadTurns() {
        beat_.setTimerType(Qt::PreciseTimer);
        beat_.setInterval(1);
        QObject::connect(&beat_, &QTimer::timeout, [this] {
            const double now = testsupport::threadCpuMs();
            longestMs_ = std::max(longestMs_, now - last_);
            last_ = now;
            ++turns_;
        });
        last_ = testsupport::threadCpuMs();
        beat_.start();
    }
    // Forgets the turns so far; the next one starts now.
    void restart() {
        last_ = testsupport::threadCpuMs();
        longestMs_ = 0;
        turns_ = 0;
    }
    double longestMs() const { return longestMs_; }
    int turns() const { return turns_; }

private:
    QTimer beat_;
    double last_ = 0;
    double longestMs_ = 0;
    int turns_ = 0;
};

class LargeLessonTasks : public JourneyTest {};

TEST_F(LargeLessonTasks, TwoThousandCardsOpenFromTheHistoryWithoutALongTask) {
    // 2,000 sentences with their translations, and 2,000 cards laid out by the program (no stored
    // places), each of four points citing its sentence.
    std::vector<Chunk> sentences;
    for (int i = 0; i < 2000; ++i)
        sentences.push_back(sentence(3.0 * i, QStringLiteral("Sentence %1 says that Kruskal sorts the edges by their weight.").arg(i),
                                     QStringLiteral("第 %1 句：克鲁斯卡尔按权重给边排序。").arg(i)));
    std::vector<NoteCard> cards;
    for (const Chunk& cited : sentences) {
        NoteCard c = card(0, 0, QStringLiteral("Spanning trees at %1 s").arg(cited.startSec),
                          QStringLiteral("Prim grows one tree from a vertex, adding the lightest edge that leaves it."), {cited});
        for (int k = 1; k < 4; ++k) {
            NotePoint point = c.points.front();
            point.id = newUuid();
            point.zh = QStringLiteral("第 %1 点：普里姆算法从一个顶点长出一棵树。").arg(k);
            c.points.push_back(std::move(point));
        }
        c.x.reset();
        c.y.reset();
        cards.push_back(std::move(c));
    }
    const QString large = QStringLiteral("2026-04-02 0900 Large");
    storeLesson(lesson(large), sentences, cards);

    Watchdog watchdog("opening a lesson of 2,000 cards", std::chrono::seconds(170));
    launch();
    // Counted from the turn after the model holds the lesson: the canvas takes it in from there.
    MainThreadTurns turns;
    bool counting = false;
    QObject guard;
    QObject::connect(
        &model(), &LessonModel::canvasChanged, &guard,
        [&] {
            if (counting || model().canvas().cards.size() != cards.size()) return;
            counting = true;
            turns.restart();
        },
        Qt::QueuedConnection);
    openFromHistory(large);
    ASSERT_TRUE(counting);
    const CanvasScene& scene = canvas()->content()->scene();
    ASSERT_EQ(scene.cards().size(), model().canvas().cards.size());
    ASSERT_EQ(scene.cards().size(), cards.size());
    ASSERT_EQ(scene.frames().size(), cards.size());
    QTest::qWait(1000);
    std::printf("longest main-thread turn %.1f ms CPU over %d turns\n", turns.longestMs(), turns.turns());
    EXPECT_LE(turns.longestMs(), kLongestTaskMs) << "over " << turns.turns() << " turns";
}

} // namespace
