// The workspace: pane sizes, the history layer, the no-recording note, reveals and the link curves.
#include "transcript/lesson_workspace.h"
#include "transcript/link_canvas.h"
#include "transcript/link_overlay.h"
#include "transcript/linked_transcript_view.h"
#include "view_fixture.h"

#include <QLabel>
#include <QSplitter>
#include <QTest>

namespace pelmor {
namespace {

using namespace viewtest;

// A canvas scene of fixed rectangles: cards laid out in a column, their points in canvas coordinates.
class FakeCanvas : public LinkCanvas {
public:
    explicit FakeCanvas(QWidget* view) : LinkCanvas(view), view_(view) {}
    QWidget* view() const override { return view_; }
    std::vector<std::pair<QUuid, QRectF>> pointAnchors() const override { return anchors; }
    LessonLinkSelection::CardGeometry geometry() const override {
        return {[this](const QUuid& id) -> std::optional<QRectF> {
                    return frames.contains(id) ? std::optional(frames.value(id)) : std::nullopt;
                },
                [this](const QUuid&, const QUuid& p) -> std::optional<QRectF> {
                    return points.contains(p) ? std::optional(points.value(p)) : std::nullopt;
                }};
    }
    void reveal(const QRectF& r) override { revealed.push_back(r); }

    QWidget* view_;
    std::vector<std::pair<QUuid, QRectF>> anchors;
    QHash<QUuid, QRectF> frames, points;
    std::vector<QRectF> revealed;
};

class Workspace : public ViewTest {
protected:
    std::unique_ptr<LessonWorkspace> workspace;
    std::optional<TranscriptReveal> reveal;
    QPointer<QWidget> canvasView;

    void make(bool withHistory = false) {
        LessonWorkspace::Host host;
        host.reveal = [this] { return reveal; };
        host.select = [this](const Chunk& c) {
            reveal = TranscriptReveal{newUuid(), folder(), c.id};
            workspace->revealChanged(); // as the coordinator's signal does
        };
        host.makeCanvas = [this](QWidget* parent) { return canvasView = new QWidget(parent); };
        if (withHistory)
            host.makeHistory = [](QWidget* parent) {
                auto* w = new QLabel(u"history"_qs, parent);
                w->setObjectName(u"history-panel"_qs);
                return w;
            };
        workspace = std::make_unique<LessonWorkspace>(*model, std::move(host));
        workspace->resize(1000, 600);
        workspace->show();
        settle();
    }
    QString folder() const { return model->store() ? model->store()->folder() : QString(); }

    // One card whose one point cites the sentence (its first three seconds), as the lesson's canvas.
    std::pair<NoteCard, NotePoint> cardCiting(const Chunk& sentence) {
        NoteCard card;
        card.id = newUuid();
        NotePoint p;
        p.id = newUuid();
        AudioSpan span;
        span.chunkID = sentence.id;
        span.startSec = sentence.startSec;
        span.endSec = sentence.startSec + 3;
        p.spans = {span};
        card.points = {p};
        LessonCanvas canvas;
        canvas.cards = {card};
        model->setCanvas(canvas);
        return {card, p};
    }
};

TEST_F(Workspace, PaneWidthsAndHistoryHeight) {
    make(true);
    EXPECT_EQ(workspace->transcriptPane()->width(), 360);
    EXPECT_GE(workspace->canvasArea()->width(), 320);
    workspace->resize(500, 600); // narrower than both: the canvas keeps its minimum
    settle();
    EXPECT_EQ(workspace->transcriptPane()->width(), 360);
    EXPECT_GE(workspace->canvasArea()->width(), 320);

    workspace->setShowHistory(true);
    ASSERT_NE(workspace->historyPanel(), nullptr);
    for (const auto& [h, expected] : {std::pair{200, 280}, {400, 376}, {600, 440}}) {
        workspace->setMinimumSize(0, 0);
        workspace->resize(1000, h);
        settle();
        EXPECT_EQ(workspace->historyPanel()->height(), expected) << h;
        EXPECT_EQ(workspace->historyPanel()->y(), 12);
    }
    workspace->setShowHistory(false);
    settle();
    EXPECT_EQ(workspace->historyPanel(), nullptr);
}

TEST_F(Workspace, NoRecordingNoteAndPaneToggle) {
    make();
    EXPECT_TRUE(workspace->noRecordingNote()->isHidden()); // no lesson open
    model->document().open(dir.path() + u"/lesson"_qs);
    settle();
    EXPECT_FALSE(workspace->noRecordingNote()->isHidden());
    model->document().recordSegment({u"rec-0001.caf"_qs, 0, 10, false});
    EXPECT_TRUE(workspace->noRecordingNote()->isHidden());

    QPointer<LinkedTranscriptView> first = workspace->transcript();
    workspace->setShowTranscript(false);
    EXPECT_TRUE(first.isNull());
    workspace->setShowTranscript(true);
    EXPECT_NE(workspace->transcript(), nullptr); // a fresh panel
}

TEST_F(Workspace, SelectingASentenceRevealsItsPointAndLinksIt) {
    make();
    const Chunk a = sentence(0, u"first"_qs), b = sentence(10, u"second"_qs);
    commitSentences(*model, {a, b});
    const auto [card, p] = cardCiting(b);

    auto* scene = new FakeCanvas(canvasView);
    scene->frames.insert(card.id, QRectF(100, 200, 300, 150));
    scene->points.insert(p.id, QRectF(10, 40, 280, 20));
    scene->anchors = {{p.id, QRectF(50, 60, 200, 20)}}; // in the canvas view's coordinates
    workspace->setScene(scene);
    settle();
    EXPECT_TRUE(scene->revealed.empty()); // nothing selected yet

    // A click on the second row's time selects it; the canvas scrolls to the citing point.
    TranscriptRowsView* rows = workspace->transcript()->rows();
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, rows->timeRect(b.id)->center());
    settle();
    ASSERT_EQ(scene->revealed.size(), 1u);
    EXPECT_EQ(scene->revealed[0], QRectF(110, 240, 280, 20));
    EXPECT_EQ(workspace->linkedChunkID(), b.id);
    EXPECT_EQ(workspace->transcript()->activeChunkID(), b.id);

    // One solid curve from the point's right edge (the canvas view's origin added) to the row.
    const std::vector<LinkCurves::Segment> segs = workspace->overlay()->segments();
    ASSERT_EQ(segs.size(), 1u);
    const QPoint origin = canvasView->mapTo(workspace.get(), QPoint(0, 0));
    EXPECT_DOUBLE_EQ(segs[0].from.x(), origin.x() + 250);
    EXPECT_DOUBLE_EQ(segs[0].from.y(), origin.y() + 70);
    EXPECT_FALSE(segs[0].approximate);
    const QRect row = *workspace->transcript()->activeRowRect();
    EXPECT_DOUBLE_EQ(segs[0].to.x(), workspace->transcript()->mapTo(workspace.get(), row.topLeft()).x());

    // A newer request made before the deferred reveal ran wins; hiding the pane removes the curves.
    workspace->revealSelectedPoint();
    reveal = TranscriptReveal{newUuid(), folder(), a.id};
    workspace->revealChanged();
    settle();
    EXPECT_EQ(scene->revealed.size(), 1u); // a's sentence has no linked point, and b's request was superseded
    workspace->setShowTranscript(false);
    EXPECT_TRUE(workspace->overlay()->segments().empty());
    EXPECT_TRUE(workspace->overlay()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

// A large lesson comes into the canvas over several turns: a reveal asked for before the citing card is
// laid out waits for it instead of being lost.
TEST_F(Workspace, ARevealBeforeTheCitingCardIsLaidOutWaitsForIt) {
    make();
    const Chunk a = sentence(0, u"first"_qs), b = sentence(10, u"second"_qs);
    commitSentences(*model, {a, b});
    const auto [card, p] = cardCiting(b);

    auto* scene = new FakeCanvas(canvasView);
    workspace->setScene(scene);
    settle();
    TranscriptRowsView* rows = workspace->transcript()->rows();
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, rows->timeRect(b.id)->center());
    settle();
    EXPECT_TRUE(scene->revealed.empty()) << "the card is not laid out yet";

    scene->frames.insert(card.id, QRectF(100, 200, 300, 150));
    scene->points.insert(p.id, QRectF(10, 40, 280, 20));
    Q_EMIT scene->changed();
    settle();
    ASSERT_EQ(scene->revealed.size(), 1u);
    EXPECT_EQ(scene->revealed[0], QRectF(110, 240, 280, 20));

    // Once it was revealed, later changes leave the view where the student moves it.
    Q_EMIT scene->changed();
    settle();
    EXPECT_EQ(scene->revealed.size(), 1u);
}

TEST_F(Workspace, SourceRequestSelectsTheFirstSentenceOrSaysThereIsNone) {
    make();
    std::vector<Chunk> chunks;
    for (int i = 0; i < 8; ++i) chunks.push_back(sentence(i * 10, u"s"_qs + QString::number(i)));
    commitSentences(*model, chunks);
    NoteCard card;
    card.id = newUuid();
    NotePoint p;
    p.id = newUuid();
    AudioSpan s7, s3;
    s7.chunkID = chunks[7].id;
    s3.chunkID = chunks[3].id;
    p.spans = {s7, s3};
    card.points = {p};
    LessonCanvas canvas;
    canvas.cards = {card};
    model->setCanvas(canvas);

    workspace->setShowTranscript(false);
    workspace->sourceRequested(card.id, p.id);
    ASSERT_TRUE(reveal);
    EXPECT_EQ(reveal->chunkID, chunks[3].id);
    EXPECT_TRUE(workspace->showTranscript());

    reveal.reset();
    workspace->sourceRequested(newUuid(), std::nullopt);
    EXPECT_FALSE(reveal);
    EXPECT_EQ(model->status(), u"这条要点没有精确关联的原句，可查看本段原文"_qs);
}

} // namespace
} // namespace pelmor
