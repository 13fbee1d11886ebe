#include "canvas_screen/canvas_view.h"
#include "records/background.h"

#include "audio/playback.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_deck_import.h"
#include "canvas_screen/deck_importer.h"
#include "session/edit_failure.h"
#include "session/lesson_insight_state.h"
#include "session/lesson_model.h"
#include "window/insight_sheet_model.h"
#include "window/insight_sheets.h"
#include "window/window_style.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace pelmor {

CanvasPlaybackObserver::CanvasPlaybackObserver(Playback& playback, std::function<void(Playback&)> content, QObject* parent)
    : QObject(parent), playback_(&playback), content_(std::move(content)) {
    connect(&playback, &Playback::changed, this, [this] {
        if (playback_ && content_) content_(*playback_);
    });
}

CanvasView::CanvasView(LessonModel& model, HostProvider host, QWidget* parent)
    : QWidget(parent), model_(model), host_(std::move(host)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    if (model_.store()) folder_ = model_.store()->folder();

    quizModel_ = new InsightSheetModel(this);
    quizModel_->startInsights = [this](bool force, bool remind) { model_.startInsights(force, remind); };
    quizModel_->markTodoReminderShown = [this] { model_.markTodoReminderShown(); };
    quizModel_->playGuarded = [this](const std::vector<AudioSpan>& spans) -> QString {
        try {
            model_.playGuarded(spans);
        } catch (const Error& e) {
            return e.description();
        }
        return {};
    };

    content_ = new CanvasContentView(model_.settings(), {}, {}, this);
    column->addWidget(content_);
    // A deck import of the model runs on when this tab is replaced: the tab that follows shows it, and
    // its outcome.
    auto& imports = CanvasDeckImport::Tracker::of(model_);
    connect(&imports, &CanvasDeckImport::Tracker::progressed, content_, &CanvasContentView::setImportProgress);
    if (imports.running()) {
        imports.follow(content_, content_->followImport());
        if (const auto progress = imports.progress()) content_->setImportProgress(progress->first, progress->second);
    }

    // Every published change of the model or the player re-evaluates the tab on the next turn.
    const auto later = [this] { schedule(); };
    // What the cards are drawn from: a change while a round runs has them typeset ahead again.
    const auto redraw = [this] {
        sliceStep_ = SliceStep::typeset;
        schedule();
        sayLayingOut();
    };
    for (auto signal : {&LessonModel::canvasChanged, &LessonModel::boardChanged, &LessonModel::marksChanged})
        connect(&model_, signal, this, redraw);
    for (auto signal : {&LessonModel::chunksChanged, &LessonModel::editsChanged, &LessonModel::recordingChanged,
                        &LessonModel::readOnlyChanged, &LessonModel::sessionStateChanged, &LessonModel::insightsChanged,
                        &LessonModel::insightStateChanged, &LessonModel::canUndoLastChanged,
                        &LessonModel::pendingSinceChanged, &LessonModel::runningChanged})
        connect(&model_, signal, this, later);
    // The lesson is in place: its tools come at once, whatever is still being typeset.
    connect(&model_, &LessonModel::openingChanged, this, [this] {
        if (!retired_) content_->setOpening(model_.opening());
        sayLayingOut();
    });
    connect(&model_, &LessonModel::storeChanged, this, [this, redraw] {
        folderChanged();
        redraw();
    });
    // The player publishes ten times a second while it plays; the tab follows only what it shows of it.
    playbackObserver_ = new CanvasPlaybackObserver(model_.playback(), [this](Playback&) {
        if (!(playerFace() == shownPlayer_)) schedule();
    }, this);
    // The lesson comes in as any change of it does, typeset over turns. A view is made for a lesson
    // while the model is still putting it in place of the last one, whose cards it holds until then:
    // those are never laid out here.
    content_->awaitInputs();
    content_->setOpening(model_.opening());
    schedule();
}

CanvasView::~CanvasView() { delete quiz_; }

void CanvasView::setHost(HostProvider host) {
    host_ = std::move(host);
    schedule();
}

bool CanvasView::writable() const { return !model_.readOnly() && model_.store() != nullptr; }

void CanvasView::schedule() {
    if (scheduled_ || retired_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, [this] { evaluateInSlices(); }, Qt::QueuedConnection);
}

void CanvasView::sayLayingOut() {
    if (retired_ || model_.opening()) return;
    if (!toolsGiven_) {
        content_->setCallbacks(callbacks(host_ ? host_() : Host{}));
        toolsGiven_ = true;
    }
    const std::size_t cards = model_.canvas().cards.size();
    if (cards == 0 || !content_->inputs().canvas.cards.empty()) return;
    content_->setLayingOut(cards);
}

void CanvasView::evaluateInSlices() {
    // A lesson of many cards is typeset a slice a turn, with the window painting and taking input in
    // between; the view shows the new lesson once all of it is typeset. Meanwhile the canvas has its
    // tools, and says that it lays the cards out where it would otherwise look empty.
    if (retired_) return;
    LessonModel& m = model_;
    sayLayingOut();
    QElapsedTimer clock;
    clock.start();
    // The typesetting, the copy and the update each go on in the same turn only while its budget lasts:
    // a card of thousands of points is copied whole, and two copies and the update in one turn add up.
    // Each step once done is not taken again in this round, so that a round always ends.
    const auto again = [&](SliceStep next) {
        sliceStep_ = next;
        QTimer::singleShot(0, this, [this] { evaluateInSlices(); });
    };
    const auto spent = [&] { return double(clock.nsecsElapsed()) / 1e6 >= typesetBudget_.ms; };
    if (sliceStep_ == SliceStep::typeset) {
        if (!content_->scene().prepareDrawings(m.canvas().cards, m.marks(), m.board(), typesetBudget_))
            return again(SliceStep::typeset);
        if (spent()) return again(SliceStep::copy);
    }
    if (sliceStep_ != SliceStep::update) {
        if (!stageCanvas()) return again(SliceStep::copy);
        if (spent()) return again(SliceStep::update);
    }
    sliceStep_ = SliceStep::typeset;
    scheduled_ = false;
    evaluate();
    checkDroppedHighlights();
}

bool CanvasView::stageCanvas() {
    // The content view's copy of the lesson's canvas is made over turns as well: copying thousands of
    // cards at once holds the thread as long as typesetting a slice of them does.
    QElapsedTimer clock;
    clock.start();
    const LessonCanvas& canvas = model_.canvas();
    if (!staged_) {
        staged_.emplace();
        staged_->schemaVersion = canvas.schemaVersion;
        staged_->lessonTitle = canvas.lessonTitle;
        staged_->deck = canvas.deck;
        staged_->cards.reserve(canvas.cards.size());
    }
    std::vector<NoteCard>& cards = staged_->cards;
    if (cards.size() > canvas.cards.size()) cards.clear();
    for (std::size_t i = cards.size(); i < canvas.cards.size(); ++i) {
        if (i % 64 == 0 && double(clock.nsecsElapsed()) / 1e6 >= typesetBudget_.ms) return false;
        cards.push_back(canvas.cards[i]);
    }
    return true;
}

void CanvasView::retire() {
    if (retired_) return;
    retired_ = true;
    hide();
    // The tab that replaces it follows a running import: the refusal is said there, once.
    CanvasDeckImport::Tracker::of(model_).unfollow(content_);
    disconnect(&model_, nullptr, this, nullptr);
    delete playbackObserver_;
    playbackObserver_ = nullptr;
    if (quiz_) quiz_->close();
    // Not in the task that retires it: that one is opening the next lesson.
    QTimer::singleShot(0, this, [this] { letGo(); });
}

void CanvasView::letGo() {
    staged_.reset();
    if (!content_->scene().releaseDrawings(typesetBudget_)) {
        QTimer::singleShot(0, this, [this] { letGo(); });
        return;
    }
    deleteLater();
    returnFreedMemory();
}

CanvasView::PlayerFace CanvasView::playerFace() const {
    LessonModel& m = model_;
    const Playback& player = m.playback();
    PlayerFace face;
    const auto split = m.activePointIDsSplit();
    for (const QUuid& id : split.exact) face.highlight.exact.insert(id);
    for (const QUuid& id : split.approx)
        if (!face.highlight.exact.contains(id)) face.highlight.approximate.insert(id);
    face.highlight.following = player.mode() == Playback::Mode::continuous && player.isPlaying() && !player.isPaused();
    face.activeChunkID = m.currentChunkID();
    face.canPlayContinuous = m.canPlayContinuous();
    face.continuousPlayHint = m.continuousPlayHint();
    return face;
}

void CanvasView::evaluate() {
    ++evaluations_;
    LessonModel& m = model_;
    const Host host = host_ ? host_() : Host{};

    CanvasContentView::Inputs in;
    // The copy made over the last turns, unless the lesson changed meanwhile.
    const LessonCanvas& canvas = m.canvas();
    if (staged_ && staged_->schemaVersion == canvas.schemaVersion && staged_->lessonTitle == canvas.lessonTitle &&
        staged_->deck == canvas.deck && staged_->cards == canvas.cards)
        in.canvas = std::move(*staged_);
    else
        in.canvas = canvas;
    staged_.reset();
    in.marks = m.marks();
    in.edits = m.edits();
    in.playback = &m.playback();
    in.hasRecording = !m.recording().empty();
    if (m.store()) in.deckFolder = m.store()->folder();
    in.canUndoLast = m.canUndoLast();
    if (auto pending = m.pending()) in.pending = std::make_pair(pending->count, pending->sinceSec);
    in.board = m.board();
    if (m.sessionState() == LessonModel::SessionState::listening) in.noteAtSec = std::max(0.0, m.clock().seconds());
    shownPlayer_ = playerFace();
    in.playbackHighlight = shownPlayer_.highlight;
    in.chunks = [&m] { return m.chunks(); };
    in.activeChunkID = shownPlayer_.activeChunkID;
    in.canPlayContinuous = shownPlayer_.canPlayContinuous;
    in.continuousPlayHint = shownPlayer_.continuousPlayHint;
    in.showsInsights = m.store() != nullptr;
    const auto& insights = m.insights();
    if (auto it = insights.find(InsightRecord::Kind::summary); it != insights.end() && it->second.summary)
        in.summaries = *it->second.summary;
    if (auto it = insights.find(InsightRecord::Kind::todos); it != insights.end() && it->second.todos)
        in.todos = *it->second.todos;
    if (auto it = insights.find(InsightRecord::Kind::quiz); it != insights.end() && it->second.quiz)
        in.quizCount = int(it->second.quiz->size());
    if (m.store()) {
        if (LessonInsightState* state = m.insightState()) {
            in.insightsGenerating = state->generating();
            in.insightsMessage = state->message();
        }
    }

    content_->setCallbacks(callbacks(host));
    content_->setInputs(std::move(in));
    content_->setLayingOut(std::nullopt);
    refreshQuizModel();
}

CanvasContentView::Callbacks CanvasView::callbacks(const Host& host) {
    LessonModel& m = model_;
    const bool canWrite = writable();
    CanvasContentView::Callbacks cb;
    cb.setCanvas = [&m](const LessonCanvas& canvas) { m.setCanvas(canvas); };
    cb.onRequestReorganize = host.onRequestReorganize;
    cb.onCommitEdit = host.onCommitEdit;
    cb.onCommitEditLater = host.onCommitEditLater;
    cb.editHistoryNote = [&m](const NoteCard& card) { return m.document().cards().editHistoryNote(card); };
    cb.onSceneAvailable = host.onSceneAvailable;
    cb.onSourceRequested = host.onSourceRequested;
    cb.onPlay = [&m](const std::vector<AudioSpan>& spans) { m.playGuarded(spans); };
    cb.onPersistCanvas = [&m](LessonCanvas canvas) {
        if (m.readOnly() || !m.store()) throw EditFailure::readOnly(m.readOnlyReason());
        // Shown, and given to the lesson writer at once, after the saves before it and within the same
        // bounds; a failure comes to the unsaved-content bar.
        m.document().cards().setCanvasSavedNow(std::move(canvas));
    };
    if (canWrite) {
        cb.onImportPDF = [&m, content = content_](const QString& file, CanvasContentView::ImportDone done) {
            CanvasDeckImport::Tracker::of(m).start(file, content, std::move(done));
        };
        // Applied once their lines landed (a card of a day of sentences is megabytes); a refusal that
        // comes later is shown as one at once is.
        const auto report = [content = QPointer<CanvasContentView>(content_)](std::exception_ptr failure) {
            if (failure && content) content->reportEditFailure(failure);
        };
        cb.onUndoLast = [&m, report] { m.undoLastLater(report); };
        // A card stays shown until its deletion's line landed: a second Delete meanwhile finds it still
        // selected, and deleting it again would only be refused as gone once the first one landed.
        const std::shared_ptr<QSet<QUuid>> leaving = leavingCards_;
        cb.onDeleteCards = [&m, report, leaving](const std::vector<QUuid>& ids) {
            std::vector<QUuid> asked;
            for (const QUuid& id : ids)
                if (!leaving->contains(id)) asked.push_back(id);
            if (asked.empty()) return;
            std::vector<BoardOp> ops = CanvasSelection::deleteOperations(asked, m.canvas().cards, QDateTime::currentDateTimeUtc());
            for (const QUuid& id : asked) leaving->insert(id);
            // The first failure stops the rest; those applied stay.
            m.applyBoardOpsLater(std::move(ops),
                                 [report, leaving, asked](std::exception_ptr failure) {
                                     for (const QUuid& id : asked) leaving->remove(id);
                                     report(failure);
                                 });
        };
        cb.onBoardOp = [&m](const BoardOp& op) {
            // The model's board may have moved on since the view was evaluated.
            if (const std::optional<BoardItem>& subject = op.after ? op.after : op.before) {
                const std::optional<BoardItem> current = m.board().current(*subject);
                if (current.has_value() != op.before.has_value() || (current && !(*current == *op.before)))
                    throw LessonModel::EditFailure::stale();
            }
            m.applyBoardOp(op);
        };
    }
    cb.onPlayFrom = [&m](double sec) { m.playFrom(sec); };
    cb.onPlayChunk = [&m](const QUuid& id) { m.playFrom(id); };
    cb.onOpenQuiz = [this] { openQuiz(); };

    return cb;
}

void CanvasView::refreshQuizModel() {
    LessonModel& m = model_;
    InsightSheetModel::State state;
    state.insights = m.insights();
    if (m.store()) {
        if (LessonInsightState* s = m.insightState()) {
            state.generating = s->generating();
            state.message = s->message();
        }
        state.folder = m.store()->folder();
    }
    state.lessonOpen = m.store() != nullptr;
    state.readOnly = m.readOnly();
    state.running = m.sessionState() != LessonModel::SessionState::idle;
    state.canPlayContinuous = m.canPlayContinuous();
    state.continuousPlayHint = m.continuousPlayHint();
    quizModel_->setState(std::move(state));
}

void CanvasView::openQuiz() {
    if (quiz_) {
        quiz_->raise();
        return;
    }
    refreshQuizModel();
    auto* sheet = new QuizSheet(*quizModel_, this);
    sheet->setPalette(WindowStyle::lightPalette());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    quiz_ = sheet;
    sheet->open();
}

void CanvasView::folderChanged() {
    std::optional<QString> folder;
    if (model_.store()) folder = model_.store()->folder();
    if (folder == folder_) return;
    folder_ = folder;
    // Another lesson: the review questions close and a running playback stops.
    if (quiz_) quiz_->close();
    if (model_.playback().isPlaying()) model_.playback().stop();
}

void CanvasView::checkDroppedHighlights() {
    QSet<QUuid> watched;
    for (const BoardTextAnnotation& a : model_.board().invalidTextAnnotations(model_.canvas().cards)) watched.insert(a.id);
    const QSet<QUuid> fresh = watched - discarded_;
    discarded_ = watched;
    if (fresh.isEmpty()) return;
    // Ctrl+Z here (the desktop's undo key).
    static_cast<PlaybackEntries&>(model_).setStatus(
        StatusMessage(QStringLiteral("原文已改变，已丢弃 ") + QString::number(fresh.size()) + QStringLiteral(" 处不匹配的文字标注"))
            .add(StatusMessage::Part::detail, QStringLiteral("Ctrl+Z 撤销编辑可恢复"), QStringLiteral("（"), QStringLiteral("）")));
}

} // namespace pelmor
