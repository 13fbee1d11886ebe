#pragma once
// The in-memory model of one lesson canvas: the cards and deck pages pushed in from the lesson, the
// board overlay, the computed frames and laid-out card drawings, the viewport, the tool and
// selections, the gestures in progress, the playback highlight and the follow timers.
//
// The scene never writes the lesson: moves, edits and board operations leave through the input view's
// callbacks and come back through update(). Every change is announced by willChange() before the new
// value is stored; observers redraw on the next event-loop turn, so a burst of changes costs one
// redraw. Main thread only.
#include "board/lesson_board.h"
#include "canvas/canvas_card_drawing.h"
#include "canvas/canvas_clock.h"
#include "canvas/canvas_deck_images.h"
#include "canvas/canvas_dot_grid.h"
#include "canvas/canvas_ghost_card.h"
#include "canvas/canvas_layout.h"
#include "canvas/canvas_note_drawing.h"
#include "canvas/canvas_raster_cache.h"
#include "canvas/canvas_requests.h"
#include "canvas/canvas_style_action.h"
#include "canvas/canvas_text_position.h"
#include "canvas/canvas_values.h"
#include "records/canvas_records.h"
#include "records/timeline.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QUuid>

#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QWidget;

namespace pelmor {

class Settings;

// The board operations that move the given cards to the trash: one batch, highest index first.
namespace CanvasSelection {
std::vector<BoardOp> deleteOperations(const std::vector<QUuid>& ids, const std::vector<NoteCard>& cards,
                                      const QDateTime& at);
}

class CanvasScene : public QObject {
    Q_OBJECT

public:
    using Interaction = CanvasInteraction;
    using Frames = CanvasLayout::Frames;
    using DrawingPtr = std::shared_ptr<const CanvasCardDrawing>;
    using NoteDrawingPtr = std::shared_ptr<const CanvasNoteDrawing>;

    // A card or deck page being dragged and its live origin.
    struct MovePreview {
        QUuid id;
        QPointF origin;
    };

    // Reads the ink colour and stroke width from `settings` once; they are written back on every change.
    explicit CanvasScene(Settings& settings, std::shared_ptr<CanvasClock> clock = CanvasClock::system(),
                         QObject* parent = nullptr);
    ~CanvasScene() override;

    // --- Lesson in ---------------------------------------------------------------------------
    // Brings the lesson's cards, deck and marks in; free when nothing relevant changed.
    void update(const LessonCanvas& canvas, const std::vector<LessonMark>& marks);
    // Brings the replayed board in: restyles only the cards whose styles or text highlights changed
    // and drops vanished notes, shapes and groups from the selections.
    void updateBoard(const LessonBoard& board);
    // The number of transcript sentences waiting for a card, if any; drives the placeholder card.
    void updatePending(std::optional<std::pair<int, double>> pending);
    void updateSize(QSizeF size);
    // The player's position and the spans it plays.
    void updatePlayback(std::optional<double> positionSec, const std::vector<AudioSpan>& spans);
    // The lesson model's highlight; once given it wins over the player's spans.
    void updateHighlights(const CanvasPlaybackHighlight& highlight);
    // The open lesson's folder, where the deck's page images live; `writable` false for a read-only lesson.
    void updateDeckFolder(std::optional<QString> folder, bool writable = true);
    // Lays out the stored positions again (a failed move returns to its place).
    void relayout();

    // --- Layout --------------------------------------------------------------------------------
    void layout(const std::vector<NoteCard>& cards, const std::vector<DeckPage>& pages);
    void refreshGhostFrame();
    // Everything drawn on the canvas; the null rectangle when nothing is.
    CanvasRect contentBounds() const;
    // The deck page within 80 canvas points of the rectangle, nearest first, earlier in the deck on ties.
    std::optional<QUuid> nearbyPage(const CanvasRect& rect) const;

    // --- Viewport ------------------------------------------------------------------------------
    void pan(QSizeF by);
    void zoom(double factor, QPointF anchor);
    void fitAll(bool animated);
    // Brings a canvas rectangle into view, zooming out only as far as needed (animated unless the
    // clock asks for reduced motion).
    void reveal(const CanvasRect& rect);
    void fitInitialContent();
    // The view a lesson settles in when it is opened, paused or ended: the whole lesson where its cards
    // read at that size, else the newest card at a readable size (CanvasViewport::reading) with the card
    // before it whole where both fit, so that the student reads without zooming.
    CanvasViewport settledView() const;
    // Whether a live lesson is listening. While it listens each new card is revealed, zoomed out as far
    // as the small canvas beside the subtitles needs; once it stops (ends or pauses), a view the program
    // placed shows the lesson as opening it does (settledView), and keeps doing so as the canvas grows and
    // the last card comes, until the student moves it. A view the student placed by hand stays.
    void setListening(bool listening);
    bool showingAll() const { return showingAll_; }
    std::vector<QUuid> visibleIDs() const;
    std::vector<QUuid> visiblePageIDs() const;
    void stopAnimation();
    bool isAnimating() const { return bool(animation_); }
    void beginInteraction(Interaction kind);
    void endInteraction(Interaction kind);
    void cancelInteractions();

    // --- Playback highlight and follow -----------------------------------------------------------
    void refreshActivePoints();
    void followPlayback(double now);

    // --- Selection and moves -------------------------------------------------------------------
    // Selects one card or note (or nothing), or toggles it when extending; clears the page and group.
    void select(std::optional<BoardRef> ref, bool extending);
    // Adds every card and note the canvas rectangle touches to `base`, and shows the marquee.
    void selectIn(const CanvasRect& rect, const QSet<BoardRef>& base);
    // A deck page's id selects that page; any other id (or none) selects that card alone.
    void setSelectedID(std::optional<QUuid> id);
    // The selected cards' ids, in card order.
    std::vector<QUuid> selectedCardIDs() const;

    // What lies under a view point. Selected cards win over cards drawn above them; cards cover pages.
    std::optional<QUuid> hitTest(QPointF point) const;
    std::optional<QUuid> pointHitTest(QPointF point, const QUuid& cardID) const;
    struct PlayHit {
        QUuid cardID;
        QUuid pointID;
        bool operator==(const PlayHit&) const = default;
    };
    std::optional<PlayHit> playHitTest(QPointF point) const;
    std::optional<CanvasSourceRequest> sourceHitTest(QPointF point) const;
    std::optional<QUuid> pageHitTest(QPointF point) const;

    void previewMove(const QUuid& id, QPointF origin);
    // Ends a move preview: relays out with the moved origin (or the stored one when cancelled) and
    // answers the move to report, none when cancelled or nothing was dragged.
    std::optional<MovePreview> finishMove(bool cancelled);
    // Live origins of a dragged group's cards; no layout until the drag ends.
    void previewGroup(QHash<QUuid, QPointF> origins);
    void finishGroupPreview();
    const QHash<QUuid, QPointF>& groupOrigins() const { return groupOrigins_; }
    // Sticky-note frames: live drag origin or stored position, stored width, the laid-out height (110
    // before the note has a drawing).
    Frames noteFrames() const;
    // Card frames under card references, then note frames under note references.
    QHash<BoardRef, CanvasRect> selectableFrames() const;
    // Each group with a framed member: its members' union, 18 wider on both sides, 38 above, 18 below.
    Frames groupFrames() const;
    // A new group of the selected cards and notes that have frames, members sorted by id; none for
    // fewer than two. Nothing is selected or emitted: the host's group editor completes it.
    std::optional<CanvasGroupRequest> groupRequest() const;
    // The group whose title band (the top 28 units of its frame) holds the view point, the last drawn first.
    std::optional<BoardGroup> groupHitTest(QPointF point) const;
    // The sticky note under the view point, the last of the board first.
    std::optional<BoardNote> noteHitTest(QPointF point) const;
    // The note under the view point, else the card; notes lie above cards.
    std::optional<BoardRef> boardRef(QPointF point) const;

    // --- Painting ------------------------------------------------------------------------------
    // The whole canvas, into a painter in view coordinates (origin at the top-left corner, extent
    // `size`): background and dot grid; then, in canvas coordinates, groups, the lecture chain, deck
    // pages, cards from their bitmaps with their page badges, the placeholder card, shapes, sticky
    // notes, the playback overlay, the selection and the snap target. Writes only the image caches.
    void draw(QPainter& painter);
    // The card layer of the paint pass, in canvas coordinates (the painter already carries the
    // viewport transform): the visible cards from their bitmaps, selected cards above the others.
    void drawCards(QPainter& painter);
    CanvasRasterCache& rasterCache() { return rasterCache_; }
    // The page layer: every visible deck page, the one a dragged card would be linked to marked.
    void drawPages(QPainter& painter);
    CanvasDeckImages& deckImages() { return deckImages_; }
    // The view-sized layer the shapes and notes are drawn into; null until one was made off the main
    // thread, and the board is drawn directly meanwhile.
    const QImage& boardLayer() const { return boardLayer_; }
    // The selection overlay in canvas coordinates: outlines of the selected cards, notes and page,
    // handles of the selected shapes, the selected group's frame and the marquee, constant on screen.
    void drawSelection(QPainter& painter) const;

    // --- Text selection and styles ------------------------------------------------------------
    // The caret position under a view point: in the card given (even outside it) or the card hit.
    // Exact mode needs the point on a selectable run's text (within 2); nearest mode takes the
    // nearest selectable run, rows before columns.
    std::optional<CanvasTextPosition> textHit(QPointF point, std::optional<QUuid> cardID, bool nearest) const;
    // Replaces the text selection with the whole characters between two positions of one card.
    void selectText(const CanvasTextPosition& from, const CanvasTextPosition& to);
    // Fills the selected text in canvas coordinates; only the brush changes.
    void drawTextSelection(QPainter& painter) const;
    // Text highlight operations for the selection, one batch; the selection is left as it is.
    std::vector<BoardOp> textStyleOperations(const CanvasStyleAction& action) const;
    // Style operations for the targets, one batch, sorted by target key; nothing for unchanged targets.
    std::vector<BoardOp> styleOperations(const std::vector<StyleTarget>& targets, const CanvasStyleAction& action) const;

    // --- Fields --------------------------------------------------------------------------------
    const std::vector<NoteCard>& cards() const { return cards_; }
    CanvasTool tool() const { return tool_; }
    void setTool(CanvasTool tool);
    bool layoutMode() const { return layoutMode_; }
    void setLayoutMode(bool on);
    const std::vector<BoardTextAnchor>& textSelection() const { return textSelection_; }
    void setTextSelection(std::vector<BoardTextAnchor> anchors);
    BoardColor inkColor() const { return inkColor_; }
    void setInkColor(BoardColor color);
    CanvasStrokeWidth strokeWidth() const { return strokeWidth_; }
    void setStrokeWidth(CanvasStrokeWidth width);
    const std::optional<BoardRef>& snapTarget() const { return snapTarget_; }
    void setSnapTarget(std::optional<BoardRef> ref);
    const std::optional<BoardShape>& shapePreview() const { return shapePreview_; }
    void setShapePreview(std::optional<BoardShape> shape);
    const QSet<QUuid>& selectedShapeIDs() const { return selectedShapeIDs_; }
    void setSelectedShapeIDs(QSet<QUuid> ids);
    const std::optional<QUuid>& selectedGroupID() const { return selectedGroupID_; }
    void setSelectedGroupID(std::optional<QUuid> id);
    const LessonBoard& board() const { return board_; }
    const QHash<QUuid, NoteDrawingPtr>& noteDrawings() const { return noteDrawings_; }
    const QHash<QUuid, QPointF>& noteOrigins() const { return noteOrigins_; }
    void setNoteOrigins(QHash<QUuid, QPointF> origins);
    const std::optional<LessonDeck>& deck() const { return deck_; }
    const Frames& pageFrames() const { return pageFrames_; }
    const Frames& frames() const { return frames_; }
    const QHash<QUuid, DrawingPtr>& drawings() const { return drawings_; }
    const CanvasViewport& viewport() const { return viewport_; }
    QSizeF size() const { return size_; }
    const QSet<BoardRef>& selection() const { return selection_; }
    void setSelection(QSet<BoardRef> selection);
    const std::optional<QUuid>& selectedPageID() const { return selectedPageID_; }
    void setSelectedPageID(std::optional<QUuid> id);
    const std::optional<CanvasRect>& marquee() const { return marquee_; }
    void setMarquee(std::optional<CanvasRect> rect);
    const std::optional<MovePreview>& movePreview() const { return movePreview_; }
    const std::optional<QUuid>& finishedDropPageID() const { return finishedDropPageID_; }
    void clearFinishedDropPageID() { finishedDropPageID_.reset(); }
    bool hasRecording() const { return hasRecording_; }
    void setHasRecording(bool on);
    bool canPlayContinuous() const { return canPlayContinuous_; }
    void setCanPlayContinuous(bool on) { canPlayContinuous_ = on; }
    const QString& continuousPlayHint() const { return continuousPlayHint_; }
    void setContinuousPlayHint(const QString& hint) { continuousPlayHint_ = hint; }
    bool showsSources() const { return showsSources_; }
    // Source buttons appear and disappear with it, so a change repaints.
    void setShowsSources(bool on);
    const std::optional<QUuid>& hoveredPointID() const { return hoveredPointID_; }
    void setHoveredPointID(std::optional<QUuid> id);
    const QSet<QUuid>& activePointIDs() const { return activePointIDs_; }
    const QSet<QUuid>& approximatePointIDs() const { return approximatePointIDs_; }
    bool showLectureChain() const { return showLectureChain_; }
    void setShowLectureChain(bool on);
    const std::vector<QUuid>& lectureOrder() const { return lectureOrder_; }
    const std::optional<CanvasGhostCard>& ghost() const { return ghost_; }
    const std::optional<CanvasRect>& ghostFrame() const { return ghostFrame_; }

    // The canvas input view while it is shown in a window; it registers itself.
    QWidget* inputView() const;
    void setInputView(QWidget* view);
    // Screen rectangles of the note points visible in the input view, by point id; empty while the
    // view is not shown.
    QHash<QUuid, QRectF> pointAnchors() const;
    // The clock the scene's timers run on; the input view's timers use it too.
    CanvasClock& clock() const { return *clock_; }

    // State of the timing machinery, for the host and for tests.
    const std::optional<QUuid>& pendingRevealID() const { return pendingRevealID_; }
    bool needsInitialFit() const { return needsInitialFit_; }
    const QSet<Interaction>& interactions() const { return interactions_; }
    const CanvasFollow& follow() const { return follow_; }
    const CanvasFollow& newCardFollow() const { return newCardFollow_; }
    bool hasFollowTimer() const { return bool(followTimer_); }
    bool hasNewCardTimer() const { return bool(newCardTimer_); }
    // Whether a frame was asked for because cards were drawn without their bitmaps.
    bool hasFillTimer() const { return bool(fillTimer_); }
    // Cards held typeset beyond those on view.
    static constexpr int typesetCards = 240;
    // How many cards a frame lets go of at most; the rest on the following event-loop turns.
    static constexpr size_t releasesPerTurn = 128;

    // How much one call of prepareDrawings may typeset: until `ms` have passed, and at most `cards`
    // cards (a bound that holds whatever the machine's speed).
    struct TypesetBudget {
        double ms = std::numeric_limits<double>::infinity();
        int cards = std::numeric_limits<int>::max();
    };
    // Typesets ahead, for a coming update with `board` and `marks`, cards of `cards` the scene holds no
    // drawing of, within the budget; a lesson of hundreds of cards is then brought in over several
    // turns of the event loop instead of in one. Returns whether none is left to typeset.
    bool prepareDrawings(const std::vector<NoteCard>& cards, const std::vector<LessonMark>& marks,
                         const LessonBoard& board, TypesetBudget budget);
    // For a scene on its way out: lets go of every card bitmap and, within the budget, of the card
    // drawings (those typeset ahead included); cards are then drawn without them. Freeing the drawings
    // of thousands of cards, or the one drawing of a card of thousands of points, at once would hold the
    // thread for tens of milliseconds. Each call takes one step at least. Returns whether none is left.
    bool releaseDrawings(TypesetBudget budget);

Q_SIGNALS:
    // Sent before a change is stored; carries nothing.
    void willChange();

private:
    void notify() { Q_EMIT willChange(); }
    DrawingPtr styledDrawing(const NoteCard& card) const;
    // A drawing typeset ahead for `card`, if there is one; dropUnfitPrepared() first.
    DrawingPtr preparedDrawing(const NoteCard& card) const;
    // Whether a drawing of a card the last removal took away still shows `card` under the scene's board
    // and marks: an undo then brings the drawing back instead of laying the card out again.
    bool returns(const NoteCard& card, const LessonBoard& board, const std::vector<LessonMark>& marks) const;
    // Lets go of a drawing the scene no longer shows: its bitmaps go now, and a drawing of thousands of
    // texts that nothing else holds is taken apart over the following turns instead of freed in one.
    void letGo(DrawingPtr drawing);
    void takeApartLeaving();
    void takeApartLeavingSoon(); // on the next turn, unless already asked for
    // Lets go of what was typeset ahead unless with the scene's present board and marks (compared once,
    // not for each of thousands of cards).
    void dropUnfitPrepared();
    void applyHighlights(const CanvasPlaybackHighlight& highlight);
    void scheduleFollow();
    void revealPendingCard();
    // Brings a rectangle into view (see reveal()) for the scene's own reasons: a new card, playback.
    void revealFor(const CanvasRect& rect);
    // The lesson's settled view, as opening it shows it.
    void showAll();
    void userMovedView();
    void animate(const CanvasViewport& target);
    void tick();
    std::vector<DeckPage> deckPages() const;
    // Visible cards, unselected first, so selected cards are painted above the others.
    std::vector<QUuid> cardPaintOrder() const;
    void drawCardLayer(QPainter& painter, const std::vector<QUuid>& order, bool withPageLinks,
                       std::optional<double> frameStart = std::nullopt);
    // Keeps the typesetting of the cards drawn now and of the most recently drawn others; lets go of
    // the rest, at most `releasesPerTurn` at a time, the others on the following event-loop turns.
    void holdTypeset(const std::vector<QUuid>& drawn);
    void releaseTypesetBeyondLimit();
    // Asks for another frame on the next event-loop turn (cards still wait for their bitmaps).
    void scheduleFill();
    void drawPageLink(QPainter& painter, const NoteCard& card, const CanvasRect& frame) const;
    // Shapes and sticky notes over the cards come from one view-sized layer made at the current scale,
    // made again only when the view or the board changed (a repaint for playback or hover copies it).
    // It is made before the cards so that its time counts against the frame's bitmap slice. Highlighters
    // are drawn directly: they multiply with what lies below. False when the painter cannot take the
    // layer (a rotated or differently scaled one): the overlay is then drawn directly.
    bool prepareBoardLayer(QPainter& painter, const QHash<BoardRef, CanvasRect>& selectable, const CanvasRect& visible);
    void drawBoardOverlay(QPainter& painter, const QHash<BoardRef, CanvasRect>& selectable, const CanvasRect& visible,
                          bool fromLayer);
    void drawShapesAndNotes(QPainter& painter, const QHash<BoardRef, CanvasRect>& selectable,
                            const std::optional<CanvasRect>& visible, bool highlighters, bool others) const;
    // The play buttons and playing rows of a card at `origin`, of its rows within `shown` (card coordinates).
    void drawPlayback(QPainter& painter, const CanvasCardDrawing& drawing, QPointF origin, const CanvasRect& shown) const;

    Settings& settings_;
    std::shared_ptr<CanvasClock> clock_;

    std::vector<NoteCard> cards_;
    CanvasTool tool_ = CanvasTool::select;
    bool layoutMode_ = false;
    std::vector<BoardTextAnchor> textSelection_;
    BoardColor inkColor_ = BoardColor::yellow;
    CanvasStrokeWidth strokeWidth_ = CanvasStrokeWidth::medium;
    std::optional<BoardRef> snapTarget_;
    std::optional<BoardShape> shapePreview_;
    QSet<QUuid> selectedShapeIDs_;
    std::optional<QUuid> selectedGroupID_;
    QHash<QUuid, QPointF> groupOrigins_;
    LessonBoard board_;
    QHash<QUuid, NoteDrawingPtr> noteDrawings_;
    QHash<QUuid, QPointF> noteOrigins_;
    std::optional<LessonDeck> deck_;
    Frames pageFrames_;
    std::vector<LessonMark> marks_;
    Frames frames_;
    QHash<QUuid, DrawingPtr> drawings_;
    // Drawings typeset ahead of an update, with the styles, highlights and marks they were made with.
    struct Prepared {
        QHash<QUuid, DrawingPtr> drawings;
        std::map<StyleTarget, BoardStyle, StyleTargetOrder> styles;
        std::vector<BoardTextAnnotation> highlights;
        std::vector<LessonMark> marks;
        std::shared_ptr<CanvasCardDrawing> partial; // a card's drawing laid out in part, taken up next turn
        const NoteCard* resumeList = nullptr;      // the list the last unfinished turn stopped in
        std::size_t resumeAt = 0;                  // and where
        std::vector<NoteCard> cards;               // the cards copied so far, in order
        const NoteCard* copying = nullptr;         // the list they are copied from, while unfinished
    };
    std::optional<Prepared> prepared_;
    // Drawings let go of that only the scene held, taken apart over later turns (or releaseDrawings calls).
    std::vector<std::shared_ptr<CanvasCardDrawing>> leaving_;
    std::unique_ptr<CanvasTimer> leavingTimer_;
    // The drawings of the cards the last update that removed any took away, with the marks they were
    // made under, until another removal or another lesson; a card that comes back unchanged takes its
    // drawing back.
    QHash<QUuid, DrawingPtr> removed_;
    std::vector<LessonMark> removedMarks_;
    CanvasViewport viewport_;
    QSizeF size_{0, 0};
    QSet<BoardRef> selection_;
    std::optional<QUuid> selectedPageID_;
    std::optional<CanvasRect> marquee_;
    std::unique_ptr<CanvasTimer> animation_;
    double animationStart_ = 0;
    CanvasViewport animationFrom_;
    CanvasViewport animationTo_;
    std::optional<MovePreview> movePreview_;
    std::optional<QUuid> finishedDropPageID_;
    QSet<Interaction> interactions_;
    std::optional<QUuid> pendingRevealID_;
    CanvasFollow newCardFollow_{10, 0};
    std::unique_ptr<CanvasTimer> newCardTimer_;
    bool needsInitialFit_ = true;
    bool listening_ = false;
    // The student last placed the view (panned, zoomed, asked for a card or a sentence).
    bool placedByHand_ = false;
    // The view is the fit of the whole lesson made when listening stopped, and follows it.
    bool showingAll_ = false;
    bool hasRecording_ = false;
    bool canPlayContinuous_ = false;
    QString continuousPlayHint_ = QStringLiteral("这节课没保存原声");
    bool showsSources_ = false;
    std::optional<QUuid> hoveredPointID_;
    QSet<QUuid> activePointIDs_;
    QSet<QUuid> approximatePointIDs_;
    std::optional<CanvasPlaybackHighlight> highlight_;
    CanvasFollow follow_{3, 0};
    std::unique_ptr<CanvasTimer> followTimer_;
    std::vector<AudioSpan> playingSpans_;
    std::optional<double> positionSec_;
    bool showLectureChain_ = true;
    std::vector<QUuid> lectureOrder_;
    std::optional<CanvasGhostCard> ghost_;
    std::optional<CanvasRect> ghostFrame_;
    CanvasRasterCache rasterCache_;
    std::unique_ptr<CanvasTimer> fillTimer_;
    // Cards whose drawings hold their typesetting, most recently drawn first.
    std::list<QUuid> typesetOrder_;
    QHash<QUuid, std::list<QUuid>::iterator> typesetIndex_;
    size_t typesetLimit_ = 0;
    std::unique_ptr<CanvasTimer> releaseTimer_;
    CanvasDeckImages deckImages_;
    // What the board layer was made from.
    struct BoardLayerKey {
        CanvasViewport viewport;
        QSizeF size;
        double ratio = 0;
        std::vector<BoardShape> shapes;
        std::vector<BoardNote> notes;
        QHash<QUuid, NoteDrawingPtr> noteDrawings;
        std::optional<BoardShape> preview;
        QHash<BoardRef, CanvasRect> frames;
        bool operator==(const BoardLayerKey&) const = default;
    };
    std::optional<BoardLayerKey> boardKey_;
    QImage boardLayer_;
    // A layer is made and cleared on a worker: first touching a few MiB costs the main thread a frame.
    struct LayerOrder {
        CanvasScene* owner = nullptr; // cleared when the scene goes
    };
    std::shared_ptr<LayerOrder> layerOrder_;
    QSize layerOrdered_;
    void orderBoardLayer(QSize pixels);
    QPointer<QObject> inputView_;
    CanvasDotGrid dotGrid_;
};

} // namespace pelmor
