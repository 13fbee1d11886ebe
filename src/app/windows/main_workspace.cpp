#include "app/windows/main_workspace.h"

#include "app/windows/lesson_presentation.h"
#include "app/windows/library_panels.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_link_scene.h"
#include "canvas_screen/canvas_view.h"
#include "records/lesson_store.h"
#include "session/lesson_model.h"
#include "transcript/lesson_workspace.h"

#include <QPointer>
#include <QTimer>

#include <memory>

namespace pelmor {

TranscriptHost transcriptHost(LessonPresentation& presentation, LessonModel& model) {
    TranscriptHost host;
    host.reveal = [&presentation]() -> std::optional<TranscriptReveal> {
        const auto& r = presentation.reveal();
        if (!r) return std::nullopt;
        return TranscriptReveal{r->token, r->folder, r->chunkID};
    };
    host.vocabularyWords = [&presentation] { return presentation.library().vocabularyWords(); };
    host.wordPopover = [&presentation, &model](const TranscriptWordRequest& r, QWidget* parent) -> QWidget* {
        return LibraryPanels::wordPopover(presentation, model.translator(), r.word, r.chunk, r.lesson, parent);
    };
    return host;
}

MainViewParts::Workspace makeMainWorkspace(LessonModel& model, LessonPresentation& coordinator, QWidget* parent) {
    LessonPresentation* presentation = &coordinator;

    const TranscriptHost base = transcriptHost(*presentation, model);
    LessonWorkspace::Host host;
    host.reveal = base.reveal;
    host.vocabularyWords = base.vocabularyWords;
    host.select = [presentation, &model](const Chunk& chunk) { presentation->select(chunk, model); };
    host.busy = [presentation] { return presentation->busy(); };
    // The canvas reports its scene once it is in place; every lesson gets a new canvas.
    auto owner = std::make_shared<QPointer<LessonWorkspace>>();
    host.makeCanvas = [&model, owner](QWidget* parent) -> QWidget* {
        auto* canvas = new CanvasView(model, nullptr, parent);
        QPointer<CanvasView> tab(canvas);
        // Re-organising and card edits only while the lesson is writable; the scene goes to the
        // workspace for the link curves and reveals, source requests open the transcript there.
        auto provider = [&model, owner, tab]() {
            CanvasView::Host h;
            if (!model.readOnly()) {
                h.onRequestReorganize = [&model](const QUuid& id) { model.organize(id, false); };
                h.onCommitEdit = [&model](const CardEdit& edit) { model.commitEdit(edit); };
                h.onCommitEditLater = [&model](const CardEdit& edit, LessonModel::ChangeDone done) {
                    model.commitEditLater(edit, std::move(done));
                };
            }
            h.onSceneAvailable = [owner, tab](CanvasScene& scene) {
                if (!*owner || !tab) return;
                (*owner)->setScene(new CanvasLinkScene(scene, tab->content()->canvasArea(), tab));
            };
            h.onSourceRequested = [owner](const CanvasSourceRequest& r) {
                if (*owner) (*owner)->sourceRequested(r.cardID, r.pointID);
            };
            return h;
        };
        canvas->setHost(std::move(provider));
        return canvas;
    };
    // The last lesson's canvas lets go of its cards over a few turns instead of in the task that opens
    // the next lesson.
    host.dropCanvas = [](QWidget* canvas) {
        if (auto* tab = qobject_cast<CanvasView*>(canvas))
            tab->retire();
        else
            delete canvas;
    };
    host.wordPopover = [presentation, &model](const TranscriptWordRequest& r, QWidget* parent) -> QWidget* {
        return LibraryPanels::wordPopover(*presentation, model.translator(), r.word, r.chunk, r.lesson, parent);
    };
    host.makeHistory = [presentation, &model, owner](QWidget* parent) -> QWidget* {
        // The panel goes after the click that closes it has been handled.
        auto close = [owner] {
            QTimer::singleShot(0, [owner] {
                if (*owner) (*owner)->setShowHistory(false);
            });
        };
        return LibraryPanels::historyPanel(
            presentation->library(),
            [presentation, &model, owner](const QString& folder, const std::optional<QUuid>& chunkID) {
                // The coordinator closes the panel when the lesson opens; the canvas then scrolls to
                // the point citing the sentence (or does so when the new lesson's canvas is ready).
                return LibraryPanels::openInWindow(model, *presentation, folder, chunkID, [owner] {
                    if (*owner) (*owner)->revealSelectedPoint();
                });
            },
            close, parent);
    };
    auto* workspace = new LessonWorkspace(model, std::move(host), parent);
    workspace->setObjectName(QStringLiteral("lesson-workspace"));
    *owner = workspace;

    QObject::connect(presentation, &LessonPresentation::revealChanged, workspace, &LessonWorkspace::revealChanged);
    QObject::connect(&presentation->library(), &LibraryStore::vocabChanged, workspace,
                     &LessonWorkspace::vocabularyChanged);
    // The pane follows the coordinator, and the workspace's own changes (a source request shows the
    // pane, its close button hides it) go back to the coordinator.
    auto follow = [presentation, workspace] {
        if (workspace->showTranscript() != presentation->showTranscript())
            workspace->setShowTranscript(presentation->showTranscript());
    };
    QObject::connect(presentation, &LessonPresentation::showTranscriptChanged, workspace, follow);
    QObject::connect(workspace, &LessonWorkspace::showTranscriptChanged, presentation, [presentation](bool on) {
        if (presentation->showTranscript() != on) presentation->setShowTranscript(on);
    });
    follow();
    // The history panel likewise: the toolbar's button and the coordinator open it, its close button
    // and a session start close it.
    auto followHistory = [presentation, workspace] {
        if (workspace->showHistory() != presentation->showHistory())
            workspace->setShowHistory(presentation->showHistory());
    };
    QObject::connect(presentation, &LessonPresentation::showHistoryChanged, workspace, followHistory);
    QObject::connect(workspace, &LessonWorkspace::showHistoryChanged, presentation, [presentation](bool on) {
        if (presentation->showHistory() != on) presentation->setShowHistory(on);
    });
    followHistory();
    QPointer<LessonWorkspace> guarded(workspace);
    return {workspace, [guarded] {
                if (guarded) guarded->revealSelectedPoint();
            }};
}

} // namespace pelmor
