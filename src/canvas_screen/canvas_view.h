#pragma once
// The canvas tab of the main window. It connects the lesson model and the shared player to the
// canvas content view: it fills every input of the content view from the model, decides for each
// callback which model operation it calls and whether it is offered at all (the writable features
// go while the lesson is read-only or no lesson folder is open), imports PDF decks, shows the
// review-question sheet, stops playback when another lesson is opened, and tells the user once when
// text highlights had to be dropped because the text under them changed.
//
// CanvasPlaybackObserver re-evaluates its content whenever the shared player publishes a change.
#include "canvas/canvas_requests.h"
#include "canvas/canvas_scene.h"
#include "canvas/canvas_values.h"
#include "canvas_screen/canvas_content_view.h"
#include "records/card_edit.h"
#include "window/insight_sheets.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace pelmor {

class CanvasContentView;
class InsightSheetModel;
class LessonModel;
class Playback;

class CanvasPlaybackObserver : public QObject {
    Q_OBJECT
public:
    CanvasPlaybackObserver(Playback& playback, std::function<void(Playback&)> content, QObject* parent = nullptr);

private:
    QPointer<Playback> playback_;
    std::function<void(Playback&)> content_;
};

class CanvasView : public QWidget {
    Q_OBJECT
public:
    // What the host window gives; asked again at every evaluation. `onRequestReorganize` and
    // `onCommitEdit` are given only while the lesson is writable.
    struct Host {
        std::function<void(const QUuid& cardID)> onRequestReorganize;
        std::function<void(const CardEdit&)> onCommitEdit;
        // The card editor's commit, when given: applied once its line landed, `done` told either way.
        std::function<void(const CardEdit&, std::function<void(std::exception_ptr)> done)> onCommitEditLater;
        std::function<void(CanvasScene&)> onSceneAvailable;
        std::function<void(const CanvasSourceRequest&)> onSourceRequested;
    };
    using HostProvider = std::function<Host()>;

    CanvasView(LessonModel& model, HostProvider host, QWidget* parent = nullptr);
    ~CanvasView() override;

    CanvasContentView* content() const { return content_; }
    // Replaces the host's provider; the content view gets it on the next turn.
    void setHost(HostProvider host);
    // Fills the content view from the model now (otherwise on the next turn after a change).
    void evaluate();
    // How much of a lesson one turn of the event loop typesets, or lets go of once the view is
    // retired (8 ms; tests bound it in cards).
    void setTypesetBudget(CanvasScene::TypesetBudget budget) { typesetBudget_ = budget; }
    // The view's lesson has left for good: it hides, follows the model no more, lets go of its cards a
    // slice a turn and then deletes itself.
    void retire();
    // Whether the lesson is writable: not read-only, and a lesson folder is open.
    bool writable() const;

    bool showingQuiz() const { return quiz_ != nullptr; }
    QuizSheet* quizSheet() const { return quiz_; }
    void openQuiz();
    const QSet<QUuid>& discardedAnnotations() const { return discarded_; }
    // How many times the tab filled the content view.
    int evaluations() const { return evaluations_; }
    // Whether the model has changed since (the content view is filled on the next turns).
    bool evaluationPending() const { return scheduled_; }

private:
    // What the tab shows of the player.
    struct PlayerFace {
        CanvasPlaybackHighlight highlight;
        std::optional<QUuid> activeChunkID;
        bool canPlayContinuous = false;
        QString continuousPlayHint;
        bool operator==(const PlayerFace&) const = default;
    };
    PlayerFace playerFace() const;
    // What the content view calls, for the lesson as it is now.
    CanvasContentView::Callbacks callbacks(const Host& host);
    // Once the lesson is in place the canvas has its tools; while the model's cards are not yet on it,
    // it says that they are being laid out.
    void sayLayingOut();

    void schedule();
    void evaluateInSlices();
    // Copies the model's canvas for the next evaluation, within the budget; whether it is done.
    bool stageCanvas();
    void letGo();
    void folderChanged();
    void checkDroppedHighlights();
    void refreshQuizModel();

    LessonModel& model_;
    HostProvider host_;
    CanvasContentView* content_ = nullptr;
    CanvasPlaybackObserver* playbackObserver_ = nullptr;
    InsightSheetModel* quizModel_ = nullptr;
    QPointer<QuizSheet> quiz_;
    QSet<QUuid> discarded_;
    std::optional<QString> folder_;
    bool scheduled_ = false;
    // Where a round of evaluateInSlices() goes on in the next turn.
    enum class SliceStep { typeset, copy, update };
    SliceStep sliceStep_ = SliceStep::typeset;
    PlayerFace shownPlayer_;
    int evaluations_ = 0;
    CanvasScene::TypesetBudget typesetBudget_{8};
    bool retired_ = false;
    bool toolsGiven_ = false; // the content view has the callbacks, and with them its tools
    // The cards whose deletion was handed over and not yet answered (the callbacks are made anew at each
    // evaluation; an answer may come after this view is gone).
    std::shared_ptr<QSet<QUuid>> leavingCards_ = std::make_shared<QSet<QUuid>>();
    std::optional<LessonCanvas> staged_;
};

} // namespace pelmor
