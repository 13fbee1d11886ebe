// What the canvas draws over a card lands on the card as the student sees it: opened from a search
// hit, the link from the sentence's row ends on the point that cites it as that point is drawn, the
// canvas centres that drawn point, and the ▶ drawn in its row plays its sentence. The drawn point is
// found in the window's own pixels (its key-point bar is the one amber thing on the canvas); every
// overlay's geometry is mapped into the window to be compared with it. Cards are drawn from their
// bitmaps, as on a desktop. Both with the subtitle strip of a playback above the workspace and
// without it, which moves the canvas down inside the window.
//
// PELMOR_JOURNEY_SHOTS=<folder> keeps the window's picture after each search hit there, to be looked at.
#include "journey_fixture.h"

#include "app/windows/elided_text.h"
#include "app/windows/subtitle_strip.h"
#include "audio/playback.h"
#include "audio/player_output.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_drawing.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "session/lesson_model.h"
#include "transcript/link_overlay.h"
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_rows_view.h"
#include "window/main_view.h"

#include <QDir>
#include <QProcess>
#include <QtTest/QTest>

#include <algorithm>

using namespace pelmor;
using namespace journey;

namespace {

const QString kLesson = QStringLiteral("2026-04-07 1000 Harbours");

// The bar along a key point's row (its fill colour, 250 199 59), also under a playback frame's tint.
bool amber(QRgb p) { return qRed(p) > 215 && qGreen(p) > 160 && qGreen(p) < 225 && qBlue(p) < 130; }
// The ▶ of a point that has audio.
bool playBlue(QRgb p) { return qBlue(p) > 200 && qRed(p) < 110 && qGreen(p) > 80 && qGreen(p) < 170; }

// The key point's bar as drawn inside `area` of the image (pixels): the column with the most amber
// pixels, its longest amber run top to bottom, and the bar's left edge on the run's middle line.
std::optional<QRect> drawnBar(const QImage& image, const QRect& area) {
    const QRect r = area & image.rect();
    int column = -1, most = 0;
    for (int x = r.left(); x <= r.right(); ++x) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y) n += amber(image.pixel(x, y));
        if (n > most) most = n, column = x;
    }
    if (most < 4) return std::nullopt;
    int top = -1, length = 0;
    for (int y = r.top(), run = 0; y <= r.bottom(); ++y) {
        run = amber(image.pixel(column, y)) ? run + 1 : 0;
        if (run > length) length = run, top = y - run + 1;
    }
    const int middle = top + length / 2;
    int left = column;
    while (left > r.left() && amber(image.pixel(left - 1, middle))) --left;
    return QRect(left, top, column - left + 1, length);
}

class DrawnPoints : public JourneyTest, public ::testing::WithParamInterface<bool> {
protected:
    Chunk intro = sentence(10, "Good morning, today is about harbours.");
    std::vector<Chunk> said{sentence(40, "Ships come in with the tide."), sentence(50, "The cranes unload the containers."),
                            sentence(60, "He was not worried until the spill."), sentence(70, "The harbour closed for a month."),
                            sentence(80, "Fishing boats moved to the next town.")};
    NoteCard opening, harbour;
    static constexpr int cited = 2; // the point in the middle of the card, citing the search's sentence

    void SetUp() override {
        opening = card(0, 0, "Opening", "Harbours today", {intro});
        harbour = card(440, 120, "Harbour closure", "", {});
        harbour.points.clear();
        for (size_t i = 0; i < said.size(); ++i)
            harbour.points.emplace_back(newUuid(), QStringLiteral("What point %1 of the harbour says").arg(i + 1),
                                        QStringLiteral("第 %1 点的中文说明").arg(i + 1), int(i) == cited,
                                        NoteSource::ai,
                                        std::vector{AudioSpan{said[i].startSec, said[i].endSec, said[i].id,
                                                              AudioSpan::Precision::sentence}},
                                        false);
        harbour.startSec = said.front().startSec;
        harbour.endSec = said.back().endSec;
        std::vector<Chunk> chunks{intro};
        chunks.insert(chunks.end(), said.begin(), said.end());
        storeLesson(lesson(kLesson), chunks, {opening, harbour});
        // Two minutes of recorded sound behind the sentences.
        ASSERT_EQ(QProcess::execute(QStringLiteral("sox"),
                                    {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                     QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"),
                                     lesson(kLesson) + QStringLiteral("/rec-0000.wav"), QStringLiteral("synth"),
                                     QStringLiteral("120"), QStringLiteral("sine"), QStringLiteral("440")}),
                  0);
        {
            LessonStore store(lesson(kLesson));
            store.appendLog(RecordingSegment{QStringLiteral("rec-0000.wav"), 0, 120, false}, QStringLiteral("recording.jsonl"));
        }
        launch();
        // What is played goes nowhere; the player keeps its position where it started.
        model().playback().replaceOutput(std::make_unique<ManualPlayerOutput>());
    }

    CanvasDrawing* drawing() const {
        for (CanvasDrawing* d : window->findChildren<CanvasDrawing*>())
            if (d->isVisible()) return d;
        return nullptr;
    }

    // The window's picture once every card is drawn from its bitmap.
    QImage settledPicture() {
        CanvasDrawing* d = drawing();
        QImage picture;
        EXPECT_TRUE(waitUntil([&] {
            picture = window->grab().toImage();
            return d && d->scene().rasterCache().standIns() == 0 && !d->scene().hasFillTimer();
        })) << "the cards never got their bitmaps";
        return picture;
    }

    QRectF inWindow(QWidget* widget, const QRectF& r) const { return r.translated(QPointF(widget->mapTo(window, QPoint(0, 0)))); }
};

} // namespace

TEST_P(DrawnPoints, TheLinkTheCentreAndThePlayButtonSitOnThePointAsDrawn) {
    const bool strip = GetParam();
    const NotePoint& point = harbour.points[cited];
    const Chunk& spill = said[cited];

    openSearchHit(QStringLiteral("spill"), spill);
    ASSERT_EQ(openFolder(), lesson(kLesson));
    showTranscript();
    if (strip) {
        // Opening a sentence stops a playback. One of the opening sentence shows the strip; it starts
        // before any sentence, so the link stays with the selected one. A click on the time of the
        // selected row reveals its point again in the canvas as it is below the strip.
        model().playGuarded(opening.points.front().spans);
        ASSERT_TRUE(waitUntil([&] {
            QWidget* s = window->mainView()->subtitleStrip();
            return s && s->isVisible();
        })) << "no subtitle strip while the opening plays";
        TranscriptRowsView* rows = workspace()->transcript()->rows();
        const std::optional<QRect> time = rows->timeRect(spill.id);
        ASSERT_TRUE(time);
        click(rows->viewport(), time->center());
    }
    ASSERT_EQ(model().playback().isPlaying(), strip);

    CanvasDrawing* canvas = drawing();
    ASSERT_TRUE(canvas);
    canvas->setOnScreen(true); // as on a desktop: cards are drawn from bitmaps
    CanvasScene& scene = canvas->scene();
    LinkOverlay* overlay = workspace()->overlay();
    QWidget* view = workspace()->scene()->view();
    ASSERT_TRUE(view);

    // The canvas has scrolled to the point and the link runs from the row to it.
    // A reveal puts its target's middle in the middle of the view, less the view's bottom margin of 48.
    const auto aimInView = [&] { return QPointF(view->width() / 2.0, (view->height() - 48) / 2.0); };
    std::optional<LinkCurves::Segment> link;
    ASSERT_TRUE(waitUntil([&] {
        link.reset();
        for (const LinkCurves::Segment& s : overlay->segments())
            if (s.pointID == point.id && !s.approximate) link = s;
        const auto anchors = workspace()->scene()->pointAnchors();
        const auto anchor = std::find_if(anchors.begin(), anchors.end(), [&](const auto& a) { return a.first == point.id; });
        return link && !scene.isAnimating() && anchor != anchors.end() &&
               QLineF(anchor->second.center(), aimInView()).length() < 2;
    }, 10000)) << "no link to the point, or the canvas never scrolled to it";

    const QImage picture = settledPicture();
    if (const QString shots = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS"); !shots.isEmpty()) {
        QDir().mkpath(shots);
        picture.save(shots + (strip ? QStringLiteral("/link-strip.png") : QStringLiteral("/link.png")));
    }

    // The point as drawn: its bar found in the window's pixels, its row 324 units wide from there.
    const double ratio = picture.devicePixelRatio();
    const QRectF canvasArea = inWindow(view, view->rect());
    const QRect pixels((canvasArea.topLeft() * ratio).toPoint(), (canvasArea.size() * ratio).toSize());
    const std::optional<QRect> bar = drawnBar(picture, pixels);
    ASSERT_TRUE(bar) << "the key point is not drawn in the canvas";
    const double s = scene.viewport().scale;
    const QRectF drawn(bar->left() / ratio, bar->top() / ratio, 324 * s, bar->height() / ratio);

    const QPointF end = inWindow(overlay, QRectF(link->from, QSizeF())).topLeft();
    EXPECT_TRUE(drawn.adjusted(-3, -3, 3, 3).contains(end))
        << "the link ends at " << end.x() << "," << end.y() << ", the point is drawn at " << drawn.x() << "," << drawn.y()
        << " " << drawn.width() << "×" << drawn.height();

    const QPointF aim = inWindow(view, QRectF(aimInView(), QSizeF())).topLeft();
    EXPECT_LE(std::abs(drawn.center().y() - aim.y()), 4) << "the canvas centred " << aim.y() << ", the point is drawn around "
                                                         << drawn.center().y();
    EXPECT_LE(std::abs(drawn.center().x() - aim.x()), 4);

    // The ▶ drawn at the top right of the point's row plays the point's sentence.
    const QPointF play = drawn.topLeft() + QPointF((320 - 18) * s, 20 * s);
    const QPoint at = (play * ratio).toPoint();
    bool drawnThere = false;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) drawnThere |= playBlue(picture.pixel(at + QPoint(dx, dy)));
    EXPECT_TRUE(drawnThere) << "no ▶ drawn in the point's row";
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, play.toPoint());
    ASSERT_TRUE(waitUntil([&] {
        const auto& spans = model().playback().playingSpans();
        return model().playback().isPlaying() && !spans.empty() && spans.front().chunkID != opening.points.front().spans.front().chunkID;
    })) << "the click played nothing new; status: " << model().status().toStdString();
    const auto& spans = model().playback().playingSpans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans.front().chunkID, std::optional(spill.id))
        << "played the sentence at " << spans.front().startSec << " s, not \"" << spill.en.toStdString() << "\"";
}

INSTANTIATE_TEST_SUITE_P(SubtitleStrip, DrawnPoints, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Shown" : "Hidden"; });

// A playback that starts before the lesson's first sentence shows no sentence in the strip until one
// plays: the lesson's last sentence is not what is heard. Once a sentence plays, it shows.
using PlaybackStrip = DrawnPoints;
TEST_F(PlaybackStrip, BeforeTheFirstSentenceTheStripShowsNoSentence) {
    openFromHistory(kLesson);
    ASSERT_EQ(model().chunks().size(), said.size() + 1);
    model().playGuarded(std::vector{AudioSpan{2, 9, std::nullopt, AudioSpan::Precision::cardRange}});
    SubtitleStrip* strip = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        strip = qobject_cast<SubtitleStrip*>(window->mainView()->subtitleStrip());
        return strip && strip->isVisible();
    })) << "no subtitle strip while the lesson plays";
    ASSERT_LT(*model().playback().positionSec(), intro.startSec);
    EXPECT_FALSE(strip->english()->text().contains(said.back().en)) << strip->english()->text().toStdString();
    EXPECT_EQ(strip->english()->text().trimmed(), QString());
    EXPECT_EQ(strip->chinese()->text().trimmed(), QString());

    // A sentence under the position shows (the player may start a little before the span).
    model().playGuarded(harbour.points[1].spans);
    EXPECT_TRUE(waitUntil([&] {
        strip = qobject_cast<SubtitleStrip*>(window->mainView()->subtitleStrip());
        const std::optional<QUuid> current = model().currentChunkID();
        const auto playing = std::find_if(said.begin(), said.end(), [&](const Chunk& c) { return current && c.id == *current; });
        return strip && playing != said.end() && strip->english()->text() == playing->en;
    })) << (strip ? strip->english()->text().toStdString() : "no strip");
}
