#pragma once
// The view that fills the canvas tab. It owns the tab's one CanvasScene, keeps it fed with the
// lesson's canvas, board, marks, pending sentences and playback state, stacks the drawing layer, the
// input view and the overlays over it, shows the header (tool palette, deck menu, insights strip,
// "更多"), and hosts every sheet, popover, alert and file chooser of the canvas screen.
//
// It knows nothing of the lesson controller: every value arrives in Inputs, every change leaves
// through a callback, and an absent callback switches the matching feature off. Card edits and board
// operations are checked against the values it was given before they are handed on, so an editor
// opened on an older state cannot overwrite a newer one. Main thread only.
#include "board/lesson_board.h"
#include "canvas_screen/canvas_board_editors.h"
#include "canvas_screen/canvas_source_popover.h"
#include "canvas_screen/card_editor_sheet.h"
#include "canvas/canvas_requests.h"
#include "canvas/canvas_style_action.h"
#include "canvas/canvas_values.h"
#include "records/canvas_records.h"
#include "records/card_edit.h"
#include "records/chunk.h"
#include "records/error.h"
#include "records/insight_record.h"
#include "records/timeline.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QFrame>
#include <QMessageBox>
class QHBoxLayout;
class QLabel;
class QMenu;
class QTimer;
class QToolButton;

namespace pelmor {

class CanvasDrawing;
class CanvasInsightCards;
class CanvasPlaybackSync;
class CanvasScene;
class CanvasSceneObserver;
class CanvasToolPalette;
class Playback;
class Settings;

class CanvasContentView : public QWidget {
    Q_OBJECT
public:
    // The setting that switches the lecture-order line between cards (true when absent).
    static constexpr QLatin1String showLectureChainKey{"showLectureChain"};
    // Below this header width (in points) the header folds into menus.
    static constexpr int compactWidth = 800;

    struct Inputs {
        LessonCanvas canvas = LessonCanvas::fresh(QString());
        std::vector<LessonMark> marks;
        std::vector<CardEdit> edits;
        Playback* playback = nullptr; // the shared player, for the playback sync
        bool hasRecording = false;
        std::optional<QString> deckFolder; // the open lesson's folder
        bool canUndoLast = false;
        std::optional<std::pair<int, double>> pending; // count, start second
        LessonBoard board;
        std::optional<double> noteAtSec; // set while the lesson listens
        std::optional<CanvasPlaybackHighlight> playbackHighlight;
        // The whole transcript, asked for only while a source popover shows (a copy per evaluation would
        // cost every sentence of a long lesson the whole transcript); absent: sources cannot be shown.
        std::function<std::vector<Chunk>()> chunks;
        std::optional<QUuid> activeChunkID;
        bool canPlayContinuous = false;
        QString continuousPlayHint;
        bool showsInsights = false;
        std::vector<SummaryPoint> summaries;
        std::vector<TodoItem> todos;
        int quizCount = 0;
        bool insightsGenerating = false;
        QString insightsMessage;
    };

    // A deck import runs asynchronously; `done` gets the failure, none on success.
    using ImportDone = std::function<void(std::optional<Error>)>;

    // Callbacks that may fail throw an Error (or any std::exception) whose text is shown.
    struct Callbacks {
        // The binding's setter: the canvas the view hands back (layout changes).
        std::function<void(const LessonCanvas&)> setCanvas;
        std::function<void(const QUuid& cardID)> onRequestReorganize;
        std::function<void(const CardEdit&)> onCommitEdit;
        // The card editor's commit, when given (with onCommitEdit): `done` comes with the refusal, or
        // none once the edit is applied; the sheet waits for it.
        std::function<void(const CardEdit&, std::function<void(std::exception_ptr)> done)> onCommitEditLater;
        // What the card editor says of the undo of the card's saves in place of its usual sentence;
        // nothing for the usual one.
        std::function<std::optional<QString>(const NoteCard&)> editHistoryNote;
        std::function<void(const std::vector<AudioSpan>&)> onPlay;
        // Shows and saves a canvas laid out anew, in place of setCanvas; throws to refuse it (the moved
        // item goes back).
        std::function<void(LessonCanvas)> onPersistCanvas;
        std::function<void(const QString& pdfFile, ImportDone done)> onImportPDF;
        std::function<void()> onUndoLast;
        std::function<void(const std::vector<QUuid>&)> onDeleteCards;
        std::function<void(const BoardOp&)> onBoardOp;
        std::function<void(double sec)> onPlayFrom;
        std::function<void(const QUuid& chunkID)> onPlayChunk;
        std::function<void()> onOpenQuiz;
        std::function<void(CanvasScene&)> onSceneAvailable;
        std::function<void(const CanvasSourceRequest&)> onSourceRequested;
    };

    CanvasContentView(Settings& settings, Inputs inputs, Callbacks callbacks, QWidget* parent = nullptr);
    ~CanvasContentView() override;

    // New values from the host; the scene is fed only with what changed.
    void setInputs(Inputs inputs);
    // The host fills the inputs later (its lesson is still being typeset): until then the view says
    // nothing of the lesson, not even that it is empty.
    void awaitInputs();
    // The host lays this many cards of the lesson out over the coming turns, while the view shows none
    // of them: the view does not say the canvas is empty, and once it takes a moment it says what it
    // lays out. None: the view shows what its inputs hold.
    void setLayingOut(std::optional<std::size_t> cards);
    // The host reads another lesson to put in place of this one: where the canvas would look empty, it
    // says that it opens one instead (after the same moment), not the empty canvas's invitation.
    void setOpening(bool opening);
    // New callbacks from the host (they come and go with the lesson's writability).
    void setCallbacks(Callbacks callbacks);
    const Inputs& inputs() const { return inputs_; }
    const Callbacks& callbacks() const { return callbacks_; }
    CanvasScene& scene() const { return *scene_; }

    // ---- operations
    // Checks the edit against the card shown, then hands it on. Throws "CanvasEdit" 1 for a card that
    // is gone or changed, "CanvasEdit" 2 when no committer is given, or the committer's error.
    void commit(const CardEdit& edit);
    // commit()'s checks alone.
    void checkCommit(const CardEdit& edit) const;
    // Checks the operation against the board shown, then hands it on. Throws "CanvasBoard" 1 without
    // a board handler, "CanvasBoard" 2 for a stale operation, or the handler's error.
    void commitBoard(const BoardOp& op);
    bool canUndo() const;
    void undo();
    void requestReorganize(const QUuid& cardID);
    void persistLayout(LessonCanvas canvas);
    bool canImport() const;
    void importPDF(const QString& file);
    // An import of the lesson runs that this view did not start (an earlier view did): the view shows it
    // running, and the returned `done` brings it its outcome.
    ImportDone followImport();
    void syncPlayback();
    void applyStyle(const CanvasStyleAction& action);

    // Layout changes raised by the input view.
    void moveCard(const QUuid& cardID, QPointF origin);
    void movePage(const QUuid& pageID, QPointF origin);
    void linkPage(const QUuid& cardID, std::optional<QUuid> pageID);

    // ---- presentations
    void showEditor(const CanvasEditorRequest& request);
    void showNoteEditor(const CanvasNoteRequest& request);
    void showGroupEditor(const CanvasGroupRequest& request);
    void showSource(const CanvasSourceRequest& request);
    void openPage(const QUuid& pageID);
    // The deck menu's "导入 PDF": opens the PDF file chooser.
    void choosePDF();
    // Shown alert texts; none while the alert is not shown.
    const std::optional<QString>& editError() const { return editError_; }
    const std::optional<QString>& playbackError() const { return playbackError_; }
    const std::optional<QString>& importError() const { return importError_; }
    const std::optional<QUuid>& reorganizeWarning() const { return reorganizeWarning_; }
    // Answers the re-organise warning: true is "继续整理", false "取消".
    void answerReorganizeWarning(bool proceed);
    void setEditError(std::optional<QString> text);
    // The refusal of a change that came after its call returned, shown as setEditError shows it.
    void reportEditFailure(const std::exception_ptr& failure);
    void setPlaybackError(std::optional<QString> text);
    void setImportError(std::optional<QString> text);
    bool importing() const { return importing_; }
    // Pages of the running import made so far, shown on the disabled "导入 PDF" button.
    void setImportProgress(int done, int total);
    bool choosingPDF() const { return choosingPDF_; }

    CardEditorSheet* editorSheet() const { return editor_; }
    CanvasNoteEditor* noteEditorSheet() const { return noteEditor_; }
    CanvasGroupEditor* groupEditorSheet() const { return groupEditor_; }
    CanvasSourcePopover* sourcePopover() const { return source_; }
    const std::optional<DeckPage>& openedPage() const { return openedPage_; }
    QMessageBox* alert() const { return alert_; }

    // ---- header and menus
    bool compact() const;
    QWidget* header() const { return header_; }
    CanvasToolPalette* toolPalette() const { return palette_; }
    CanvasInsightCards* insightCards() const { return insights_; }
    // The deck menu in the header bar (null when compact or when there is nothing to show).
    QToolButton* deckButton() const { return deckButton_; }
    // The header's own "更多" (null when the compact insights strip carries the items).
    QToolButton* moreButton() const { return moreButton_; }
    // Fills a menu with the deck menu's items: the pages of a deck, or "导入 PDF".
    void fillDeckMenu(QMenu* menu);
    // Fills a menu with the "更多" items, reading the scene afresh.
    void fillMoreMenu(QMenu* menu);
    // The header's deck title: "讲义 <n> 页".
    QString deckTitle() const;

    // ---- canvas area
    QWidget* canvasArea() const { return area_; }
    CanvasDrawing* drawing() const { return drawing_; }
    // The input view over the drawing (a new one for every lesson folder).
    QWidget* inputView() const { return input_; }
    bool emptyStateShown() const;
    // Whether the view says that it lays the lesson's cards out, or opens another lesson.
    bool layingOutShown() const;
    QLabel* layingOutNotice() const { return layingOut_; }
    bool zoomHintShown() const;
    bool layoutBadgeShown() const;
    QWidget* emptyState() const { return empty_; }
    QLabel* zoomHint() const { return zoomHint_; }
    QLabel* layoutBadge() const { return badge_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool lectureChainSetting() const;
    void appear();
    void areaResized();
    void placeLayers();
    void refreshOverlays();
    void refreshEmptyState();
    void sayLayingOut();
    bool showsNothing() const; // no card, page, shape, note or waiting sentence
    void rebuildHeader();
    void refreshHeader();
    void refreshInsights();
    void rebuildInput();
    void wireInput();
    void setHasRecording();
    void refreshDeckImages();
    void closeBoardPresentations();
    void showAlert(const QString& title, const QString& text, std::optional<QString>& slot);
    void reportEdit(const std::exception& e);
    void reportPlayback(const std::exception& e);
    template <typename F>
    void guarded(F&& f, void (CanvasContentView::*report)(const std::exception&));

    Settings& settings_;
    Inputs inputs_;
    Callbacks callbacks_;
    std::unique_ptr<CanvasScene> scene_;

    std::optional<QString> editError_;
    std::optional<QString> playbackError_;
    std::optional<QString> importError_;
    bool importing_ = false;
    std::optional<std::pair<int, int>> importProgress_; // pages done, page count
    bool choosingPDF_ = false;
    std::optional<DeckPage> openedPage_;
    std::optional<QUuid> reorganizeWarning_;

    QPointer<CardEditorSheet> editor_;
    QPointer<CanvasNoteEditor> noteEditor_;
    QPointer<CanvasGroupEditor> groupEditor_;
    QPointer<CanvasSourcePopover> source_;
    QPointer<QWidget> pageReader_;
    QPointer<QMessageBox> alert_;

    QFrame* header_ = nullptr;
    QHBoxLayout* headerRow_ = nullptr;
    CanvasToolPalette* palette_ = nullptr;
    QToolButton* deckButton_ = nullptr;
    CanvasInsightCards* insights_ = nullptr;
    QToolButton* moreButton_ = nullptr;
    QMenu* moreMenu_ = nullptr;
    // What the header was built for: compact, palette, insights shown.
    std::optional<std::tuple<bool, bool, bool>> headerShape_;
    CanvasPlaybackSync* playbackSync_ = nullptr;

    QWidget* area_ = nullptr;
    CanvasDrawing* drawing_ = nullptr;
    QWidget* empty_ = nullptr;
    QPointer<QWidget> input_;
    QLabel* badge_ = nullptr;
    QWidget* frame_ = nullptr;
    QLabel* zoomHint_ = nullptr;
    CanvasSceneObserver* overlays_ = nullptr;
    bool appeared_ = false;
    bool awaiting_ = false; // the host has not given its inputs yet
    std::optional<std::size_t> layingOutCards_; // the host lays out this many cards
    bool opening_ = false;                      // the host reads another lesson
    QLabel* layingOut_ = nullptr;
    QTimer* layingOutDelay_ = nullptr; // the notice waits a moment: most changes are in at the next turn
    bool stacked_ = false; // the layers are in their order
};

} // namespace pelmor
