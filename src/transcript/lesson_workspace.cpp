/*
 * Lays out one lesson as a canvas beside an optional transcript pane, with an overlay for the link
 * curves and a history panel stacked above them. Model signals drive the sync methods: a change of
 * lesson folder replaces the canvas and the transcript, while playback and selection only move the
 * active sentence and repaint the overlay. A selected sentence is also revealed on the canvas,
 * which may have to wait for its cards to be laid out. The host supplies the canvas, the history
 * panel and the current selection through callbacks, several of which may be empty.
 */
#include "transcript/lesson_workspace.h"

#include "session/lesson_model.h"
#include "transcript/link_canvas.h"
#include "transcript/link_overlay.h"
#include "transcript/linked_transcript_view.h"
#include "transcript/workspace_rules.h"
#include "window/window_style.h"

#include <QLabel>
#include <QResizeEvent>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace pelmor {

LessonWorkspace::LessonWorkspace(LessonModel& model, Host host, QWidget* parent)
    : QWidget(parent), model_(model), host_(std::move(host)) {
    setObjectName(QStringLiteral("lesson-workspace"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setChildrenCollapsible(false);
    layout->addWidget(split_);

    pane_ = new QWidget(split_);
    pane_->setObjectName(QStringLiteral("transcript-pane"));
    pane_->setFixedWidth(WorkspaceRules::transcriptPaneWidth);
    auto* column = new QVBoxLayout(pane_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    noRecording_ = new QLabel(QStringLiteral("这节课没存原声，不能回放"), pane_);
    noRecording_->setObjectName(QStringLiteral("lesson-no-recording"));
    noRecording_->setFont(WindowStyle::caption(font()));
    WindowStyle::setAccentText(noRecording_, WindowStyle::orange());
    noRecording_->setContentsMargins(8, 8, 8, 8);
    column->addWidget(noRecording_);
    split_->addWidget(pane_);

    overlay_ = new LinkOverlay(this);
    // The overlay pulls its inputs through this callback, so nothing is cached here and update()
    // is enough after a change. No curves are planned while the transcript, the scene or its view
    // is absent.
    overlay_->setSource([this]() -> std::optional<LinkOverlay::Inputs> {
        if (!showTranscript_ || !transcript_ || !scene_ || !scene_->view() || !canvas_) return std::nullopt;
        const std::optional<QRect> row = transcript_->activeRowRect();
        // The row is dereferenced further down without a test of its own, so this relies on
        // curvePlan giving no plan when it is told that there is no row.
        const std::optional<WorkspaceRules::CurvePlan> plan =
            WorkspaceRules::curvePlan(showTranscript_, true, row.has_value(), linkedChunkID(), model_.chunks(),
                                      model_.playback().positionSec(), model_.canvas().cards);
        if (!plan) return std::nullopt;
        LinkOverlay::Inputs in;
        in.anchors = scene_->pointAnchors();
        in.canvasOrigin = scene_->view()->mapTo(this, QPoint(0, 0));
        // Rectangles are mapped into workspace coordinates, which are also the overlay's because
        // placeLayers gives it the full rect. A row at (0, 40) in a transcript placed at (900, 30)
        // becomes (900, 70).
        in.row = QRectF(QRect(transcript_->mapTo(this, row->topLeft()), row->size()));
        const QRect area = transcript_->scrollAreaRect();
        in.transcript = QRectF(QRect(transcript_->mapTo(this, area.topLeft()), area.size()));
        in.canvas = QRectF(QRect(canvas_->mapTo(this, QPoint(0, 0)), canvas_->size()));
        in.exact = plan->points.exact;
        in.approximate = plan->points.approximate;
        return in;
    });

    const auto repaintLinks = [this] { overlay_->update(); };
    connect(&model_, &LessonModel::folderNameChanged, this, &LessonWorkspace::syncLesson);
    // syncLesson returns early while the folder is unchanged, so a sentence added to the open
    // lesson costs only a repaint here.
    connect(&model_, &LessonModel::chunksChanged, this, [this] {
        syncLesson();
        overlay_->update();
    });
    connect(&model_, &LessonModel::canvasChanged, this, repaintLinks);
    connect(&model_, &LessonModel::recordingChanged, this, &LessonWorkspace::syncNote);
    connect(&model_, &LessonModel::isRecordingChanged, this, &LessonWorkspace::syncNote);
    connect(&model_, &LessonModel::sessionStateChanged, this, &LessonWorkspace::syncHistory);
    connect(&model_.playback(), &Playback::changed, this, &LessonWorkspace::syncActive);
    connect(split_, &QSplitter::splitterMoved, this, repaintLinks);

    syncLesson();
    placeLayers();
}

LinkedTranscriptView* LessonWorkspace::transcript() const { return transcript_.data(); }

QString LessonWorkspace::openFolder() const { return model_.store() ? model_.store()->folder() : QString(); }

// Both the model's current sentence and the host's revealed one are offered; the choice between
// them belongs to WorkspaceRules, and either may be absent.
std::optional<QUuid> LessonWorkspace::linkedChunkID() const {
    const std::optional<TranscriptReveal> reveal = host_.reveal ? host_.reveal() : std::nullopt;
    return WorkspaceRules::linkedChunkID(model_.currentChunkID(), reveal ? std::optional(reveal->chunkID) : std::nullopt);
}

void LessonWorkspace::syncLesson() {
    // No store gives nullopt, which differs from any folder, so closing a lesson replaces the
    // canvas as well. The test for canvas_ below lets the constructor's first call through even
    // when no lesson is open.
    const std::optional<QString> folder = model_.store() ? std::optional(model_.store()->folder()) : std::nullopt;
    if (canvas_ && folder == lessonFolder_) return;
    lessonFolder_ = folder;
    if (QWidget* old = canvas_.data()) {
        if (host_.dropCanvas) {
            old->setParent(this); // out of the split, hidden
            host_.dropCanvas(old);
        } else {
            delete old;
        }
    }
    // Cleared before makeCanvas runs, so a scene the host sets from inside that call is kept.
    scene_ = nullptr;
    canvas_ = host_.makeCanvas ? host_.makeCanvas(split_) : new QWidget(split_);
    canvas_->setMinimumWidth(WorkspaceRules::minimumCanvasWidth);
    canvas_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Index 0 puts the canvas left of the pane, and the stretch factors give it the spare width,
    // since the pane's width is fixed.
    split_->insertWidget(0, canvas_);
    split_->setStretchFactor(0, 1);
    split_->setStretchFactor(1, 0);
    if (showTranscript_) buildTranscript();
    syncNote();
    overlay_->raise();
    if (history_) history_->raise();
}

void LessonWorkspace::buildTranscript() {
    // The pane of the lesson left goes on a later turn: its rows may be tens of thousands. Until then
    // it no longer follows the model, whose next lesson it would lay out whole in the task that opens it.
    if (QWidget* old = transcript_.data()) {
        QObject::disconnect(&model_, nullptr, old, nullptr);
        QObject::disconnect(&model_.playback(), nullptr, old, nullptr);
        old->hide();
        old->deleteLater();
    }
    LinkedTranscriptView::Options options;
    options.activeChunkID = linkedChunkID();
    options.showHeader = true;
    options.followLatest = false;
    options.fontSize = 16;
    options.missingRecordingNoted = true; // the pane's own "这节课没存原声，不能回放" above it
    // The host is told first because revealSelectedPoint reads the selection back through
    // host_.reveal.
    options.onSelect = [this](const Chunk& chunk) {
        if (host_.select) host_.select(chunk);
        revealSelectedPoint();
    };
    TranscriptHost host;
    host.reveal = host_.reveal;
    host.vocabularyWords = host_.vocabularyWords;
    host.wordPopover = host_.wordPopover;
    // Closing deletes the transcript view, which may be the very object making this call, so it
    // waits for a later turn.
    host.closePanel = [this] { QTimer::singleShot(0, this, [this] { setShowTranscript(false); }); };
    transcript_ = new LinkedTranscriptView(model_, std::move(host), std::move(options), pane_);
    static_cast<QVBoxLayout*>(pane_->layout())->addWidget(transcript_, 1);
    connect(transcript_, &LinkedTranscriptView::linkGeometryChanged, overlay_, qOverload<>(&QWidget::update));
}

void LessonWorkspace::setShowTranscript(bool on) {
    if (on == showTranscript_) return;
    showTranscript_ = on;
    if (on) buildTranscript(); // a fresh panel: empty search, following on
    else delete transcript_;
    pane_->setVisible(on);
    overlay_->update();
    Q_EMIT showTranscriptChanged(on);
}

// The flag and the signal follow the request even when the host has no makeHistory; history_ then
// stays null and the other methods skip it.
void LessonWorkspace::setShowHistory(bool on) {
    if (on == showHistory_) return;
    showHistory_ = on;
    if (on && host_.makeHistory) {
        history_ = host_.makeHistory(this);
    } else if (!on && history_) {
        // It is closed from inside its own click when a lesson opens from it: it leaves at once and is
        // deleted once that click has been handled.
        QWidget* panel = std::exchange(history_, nullptr);
        panel->hide();
        panel->deleteLater();
    }
    syncHistory();
    placeLayers();
    Q_EMIT showHistoryChanged(on);
}

// The panel stays visible during a session or while the host is busy, but takes no input until
// both are over.
void LessonWorkspace::syncHistory() {
    if (!history_) return;
    const bool busy = host_.busy && host_.busy();
    history_->setEnabled(model_.sessionState() == LessonModel::SessionState::idle && !busy);
    history_->show();
    history_->raise();
}

void LessonWorkspace::syncNote() {
    noRecording_->setVisible(
        WorkspaceRules::showsNoRecordingNote(model_.store() != nullptr, !model_.recording().empty(), model_.isRecording()));
}

void LessonWorkspace::syncActive() {
    if (transcript_) transcript_->setActiveChunkID(linkedChunkID());
    overlay_->update();
}

void LessonWorkspace::revealChanged() {
    if (transcript_) transcript_->revealChanged();
    syncActive();
}

void LessonWorkspace::vocabularyChanged() {
    if (transcript_) transcript_->vocabularyChanged();
}

void LessonWorkspace::setScene(LinkCanvas* scene) {
    // This also ends any reveal still waiting on the old scene, because its retry connection has
    // this object as receiver.
    if (scene_) disconnect(scene_, nullptr, this, nullptr);
    scene_ = scene;
    if (scene) connect(scene, &LinkCanvas::changed, overlay_, qOverload<>(&QWidget::update));
    revealSelectedPoint();
    overlay_->update();
}

void LessonWorkspace::revealSelectedPoint() {
    if (!scene_ || !host_.reveal) return;
    const std::optional<TranscriptReveal> reveal = host_.reveal();
    if (!reveal) return;
    const auto& chunks = model_.chunks();
    const auto it = std::find_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.id == reveal->chunkID; });
    if (it == chunks.end()) return;
    // The sentence is copied because the model's chunks may change before the timer fires; the
    // guarded scene pointer turns null if the canvas is deleted by then.
    const Chunk sentence = *it;
    const QPointer<LinkCanvas> scene = scene_;
    QTimer::singleShot(0, this, [this, kept = *reveal, sentence, scene] { revealWhenLaidOut(kept, sentence, scene); });
}

// Runs again after each canvas change until the sentence can be shown or no card is left to wait
// for. Every pass first checks that the scene is alive, the selection is the same and its folder
// is still open, so an outdated request ends by itself instead of scrolling the canvas later.
void LessonWorkspace::revealWhenLaidOut(const TranscriptReveal& kept, const Chunk& sentence, const QPointer<LinkCanvas>& scene) {
    if (!scene || !host_.reveal || host_.reveal() != kept) return;
    if (!WorkspaceRules::sameFolder(openFolder(), kept.folder)) return;
    const LessonLinkSelection::CardGeometry geometry = scene->geometry();
    if (const std::optional<QRectF> target = LessonLinkSelection::revealTarget(sentence, model_.canvas().cards, geometry)) {
        scene->reveal(*target);
        return;
    }
    // A large lesson is typeset over several turns: until the canvas holds every card, the card
    // citing the sentence may still come.
    const auto& cards = model_.canvas().cards;
    // With 25 of 40 cards framed the search goes on; with all 40 framed and still no target it
    // stops. A lesson without cards stops at once, as all_of is true for an empty list.
    if (std::all_of(cards.begin(), cards.end(), [&](const NoteCard& c) { return geometry.frame(c.id).has_value(); })) return;
    // Single-shot, since a pass that still has to wait connects anew; a lasting connection would
    // add one more retry at every change.
    connect(
        scene, &LinkCanvas::changed, this, [this, kept, sentence, scene] { revealWhenLaidOut(kept, sentence, scene); },
        Qt::SingleShotConnection);
}

// The selection is made before the pane opens, because a newly built transcript takes its active
// sentence from linkedChunkID(). If the pane is already open, the last call does nothing.
void LessonWorkspace::sourceRequested(const QUuid& cardID, const std::optional<QUuid>& pointID) {
    const QSet<QUuid> ids = WorkspaceRules::sourceChunkIDs(cardID, pointID, model_.canvas(), model_.chunks());
    const std::optional<Chunk> first = WorkspaceRules::firstSource(ids, model_.chunks());
    if (!first) {
        static_cast<PlaybackEntries&>(model_).setStatus(WorkspaceRules::noSourceText());
        return;
    }
    if (model_.playback().isPlaying()) model_.playback().stop();
    if (host_.select) host_.select(*first);
    setShowTranscript(true);
}

// The overlay and the history panel are in no layout, so they must be placed by hand after every
// resize and whenever the panel is toggled. The panel is at least 360 wide unless that would break
// the margin of 12 on each side: with a smaller size hint, a workspace 1000 wide gives 360 at x
// 320, and one 300 wide gives 276 at x 12.
void LessonWorkspace::placeLayers() {
    overlay_->setGeometry(rect());
    overlay_->raise();
    if (history_) {
        const int h = WorkspaceRules::historyPanelHeight(height());
        const int w = std::min(std::max(history_->sizeHint().width(), 360), std::max(0, width() - 24));
        history_->setGeometry((width() - w) / 2, 12, w, h);
        history_->raise();
    }
}

void LessonWorkspace::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeLayers();
}

} // namespace pelmor
