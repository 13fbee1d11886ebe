#include "app/windows/main_workspace.h"

#include "app/windows/lesson_presentation.h"
#include "app/windows/library_panels.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_link_scene.h"
#include "canvas_screen/canvas_view.h"
#include "records/lesson_store.h"
#include "session/lesson_model.h"
#include "transcript/lesson_workspace.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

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

QWidget* makeMainWorkspace(LessonModel& model, LessonPresentation& coordinator, QWidget* parent) {
    auto* container = new QWidget(parent);
    LessonPresentation* presentation = &coordinator;
    auto* column = new QVBoxLayout(container);
    column->setContentsMargins(0, 0, 0, 0);

    // The button leaves focus mode and flips the window's transcript pane, as the lesson menu's
    // item does; the shortcut belongs to that menu item alone.
    auto* toggles = new QHBoxLayout;
    auto* history = new QPushButton(QStringLiteral("历史"), container);
    history->setObjectName(QStringLiteral("toggle-history"));
    history->setCheckable(true);
    history->setToolTip(QStringLiteral("历史课程与搜索"));
    auto* toggle = new QPushButton(QStringLiteral("原文"), container);
    toggle->setObjectName(QStringLiteral("toggle-transcript"));
    toggle->setCheckable(true);
    toggle->setChecked(presentation->showTranscript());
    toggle->setToolTip(QStringLiteral("显示或收起整节课原文（Ctrl+Shift+T）"));
    toggles->addStretch(1);
    toggles->addWidget(history);
    toggles->addWidget(toggle);
    column->addLayout(toggles);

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
        presentation->library().reload();
        return LibraryPanels::historyPanel(
            presentation->library(),
            [presentation, &model, close](const QString& folder, const std::optional<QUuid>& chunkID) {
                const bool shown = LibraryPanels::openInWindow(model, *presentation, folder, chunkID);
                if (shown) close();
                return shown;
            },
            close, parent);
    };
    auto* workspace = new LessonWorkspace(model, std::move(host), container);
    *owner = workspace;
    column->addWidget(workspace, 1);

    QObject::connect(presentation, &LessonPresentation::revealChanged, workspace, &LessonWorkspace::revealChanged);
    QObject::connect(&presentation->library(), &LibraryStore::vocabChanged, workspace,
                     &LessonWorkspace::vocabularyChanged);
    QObject::connect(toggle, &QPushButton::clicked, presentation, [presentation, &model, toggle] {
        model.setFocusMode(false);
        presentation->setShowTranscript(!presentation->showTranscript());
        toggle->setChecked(presentation->showTranscript());
    });
    // The pane follows the coordinator, and the workspace's own changes (a source request shows the
    // pane, its close button hides it) go back to the coordinator.
    auto follow = [presentation, workspace, toggle] {
        if (workspace->showTranscript() != presentation->showTranscript())
            workspace->setShowTranscript(presentation->showTranscript());
        toggle->setChecked(presentation->showTranscript());
    };
    QObject::connect(presentation, &LessonPresentation::showTranscriptChanged, workspace, follow);
    QObject::connect(workspace, &LessonWorkspace::showTranscriptChanged, presentation, [presentation](bool on) {
        if (presentation->showTranscript() != on) presentation->setShowTranscript(on);
    });
    follow();
    QObject::connect(history, &QPushButton::toggled, workspace, &LessonWorkspace::setShowHistory);
    QObject::connect(workspace, &LessonWorkspace::showHistoryChanged, history, &QPushButton::setChecked);
    return container;
}

} // namespace pelmor
