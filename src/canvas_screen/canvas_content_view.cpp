/*
 * Hosts the canvas of one lesson: a header bar above an area of stacked layers, all working on one
 * shared scene. The host hands in its values through setInputs and its handlers through
 * setCallbacks; the view compares them with the former ones and passes the differences on to the
 * scene. Gestures and menu choices come back through wireInput and the header, are turned into
 * edits or changed canvas copies, and go out through the host's handlers. The inputs themselves
 * change only in setInputs, so a saved change shows once the host sends it back. Failures end in
 * an alert, or in the sheet that caused them.
 */
#include "canvas_screen/canvas_content_view.h"

#include "audio/playback.h"
#include "board/undo_arbiter.h"
#include "canvas/canvas_deck_reader.h"
#include "canvas/canvas_input_view.h"
#include "canvas/page_worker_client.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_board_editors.h"
#include "canvas_screen/canvas_card_edits.h"
#include "canvas_screen/canvas_drawing.h"
#include "canvas_screen/canvas_insight_cards.h"
#include "canvas_screen/canvas_source_popover.h"
#include "canvas_screen/canvas_symbols.h"
#include "canvas_screen/canvas_tool_palette.h"
#include "canvas_screen/card_editor_sheet.h"
#include "canvas_screen/deck_importer.h"
#include "canvas_screen/pdf_chooser.h"
#include "canvas_screen/sheet_parts.h"
#include "records/settings.h"
#include "window/fresh_keys.h"
#include "window/screen_fit.h"
#include "window/window_style.h"


#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelmor {

namespace {

const QColor blue(0, 122, 255);
const QString staleEdit = QStringLiteral("卡片已在后台更新。请取消后重新打开编辑，避免覆盖新内容。");

// The stroked frame along the canvas area's edges: blue in layout mode, nothing otherwise.
class LayoutFrame : public QWidget {
public:
    using QWidget::QWidget;
    // Set by refreshOverlays, which also asks for the repaint; a change of this flag alone leaves
    // the old picture standing.
    bool on = false;

protected:
    void paintEvent(QPaintEvent*) override {
        if (!on) return;
        QPainter p(this);
        p.setPen(QPen(blue, 3));
        // A pen 3 wide is centred on its path, so an inset of half that width keeps the whole
        // stroke inside the widget. In an area 200 wide the path runs from 1.5 to 198.5 and the
        // stroke covers 0 to 3 and 197 to 200.
        p.drawRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
    }
};

// A zoom hint on a light capsule.
class CapsuleLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 225));
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        // Ended before the base class paints the text, because that opens a painter of its own and
        // a widget can have only one active painter at a time.
        p.end();
        QLabel::paintEvent(e);
    }
};

// An Error gives its own description; other exceptions fall back to what(), read as UTF-8. The
// alerts and the card editor's refusal text are made here.
QString describe(const std::exception& e) {
    if (auto* error = dynamic_cast<const Error*>(&e)) return error->description();
    return QString::fromUtf8(e.what());
}

} // namespace

// Builds the header and the layers of the area before the calls at its end, which depend on them:
// rebuildInput reaches refreshEmptyState, and that uses the layers without asking whether they
// exist. appear comes last and fills the scene from the inputs given here.
CanvasContentView::CanvasContentView(Settings& settings, Inputs inputs, Callbacks callbacks, QWidget* parent)
    : QWidget(parent), settings_(settings), inputs_(std::move(inputs)), callbacks_(std::move(callbacks)),
      scene_(std::make_unique<CanvasScene>(settings)) {
    setPalette(WindowStyle::lightPalette());
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new QFrame(this);
    header_->setObjectName(QStringLiteral("canvas-header"));
    header_->setFixedHeight(36);
    header_->setAutoFillBackground(true);
    QPalette bar = header_->palette();
    bar.setColor(QPalette::Window, QColor(0xf2, 0xf2, 0xf4));
    header_->setPalette(bar);
    header_->setFont(WindowStyle::callout(font()));
    headerRow_ = new QHBoxLayout(header_);
    headerRow_->setContentsMargins(12, 0, 12, 0);
    headerRow_->setSpacing(8);
    column->addWidget(header_);

    area_ = new QWidget(this);
    area_->setObjectName(QStringLiteral("canvas-area"));
    // The layers inside the area have no layout, so the view watches the area's resize events and
    // places them by hand in eventFilter.
    area_->installEventFilter(this);
    column->addWidget(area_, 1);

    drawing_ = new CanvasDrawing(*scene_, area_);

    empty_ = new QWidget(area_);
    empty_->setObjectName(QStringLiteral("canvas-empty-state"));
    // The hint lies over the canvas without taking part in it: clicks and drags go through to what
    // is beneath. The other layers that only show something are set up the same way.
    empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
    {
        auto* stack = new QVBoxLayout(empty_);
        stack->setSpacing(12);
        auto* symbol = new QLabel(empty_);
        QColor faded = blue;
        faded.setAlphaF(0.7);
        symbol->setPixmap(CanvasSymbols::icon(CanvasSymbols::Symbol::rectangleGroup, faded).pixmap(40, 40));
        symbol->setAlignment(Qt::AlignCenter);
        stack->addWidget(symbol);
        auto* title = new QLabel(QStringLiteral("把课堂，连成一张图"), empty_);
        title->setObjectName(QStringLiteral("canvas-empty-title"));
        QFont tf = WindowStyle::weighted(font(), QFont::Medium);
        // A font sized in points reports a pixel size of -1, so the maximum yields 20; a font
        // already larger than 20 pixels keeps its size.
        tf.setPixelSize(qMax(tf.pixelSize(), 20));
        if (tf.pixelSize() <= 0) tf.setPointSizeF(15);
        title->setFont(tf);
        title->setAlignment(Qt::AlignCenter);
        stack->addWidget(title);
        auto* text = new QLabel(QStringLiteral("讲课片段整理后会自动出现在这里\n拖文字选择 · 拖空白平移 · L 布局模式 · 捏合缩放"), empty_);
        text->setObjectName(QStringLiteral("canvas-empty-text"));
        text->setFont(WindowStyle::callout(font()));
        WindowStyle::setTextColor(text, WindowStyle::secondary(palette()));
        text->setAlignment(Qt::AlignCenter);
        stack->addWidget(text);
    }

    // Where a large lesson's cards are being laid out, a word of it in place of the empty canvas.
    layingOut_ = new QLabel(area_);
    layingOut_->setObjectName(QStringLiteral("canvas-laying-out"));
    layingOut_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layingOut_->setFont(WindowStyle::callout(font()));
    WindowStyle::setTextColor(layingOut_, WindowStyle::secondary(palette()));
    layingOut_->setAlignment(Qt::AlignCenter);
    layingOut_->hide();
    // Holds the waiting message back for 150 ms, so that a short wait does not make it flash.
    // layingOutShown answers no while this timer runs, and the timeout asks again.
    layingOutDelay_ = new QTimer(this);
    layingOutDelay_->setSingleShot(true);
    layingOutDelay_->setInterval(150);
    connect(layingOutDelay_, &QTimer::timeout, this, [this] { refreshEmptyState(); });

    badge_ = new QLabel(QStringLiteral("布局模式"), area_);
    badge_->setObjectName(QStringLiteral("canvas-layout-badge"));
    badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
    badge_->setFont(WindowStyle::weighted(WindowStyle::caption(font()), QFont::DemiBold));
    badge_->setStyleSheet(QStringLiteral("QLabel { color: rgb(0,122,255); background: rgba(255,255,255,0.85);"
                                         " border-radius: 4px; padding: 6px; }"));
    frame_ = new LayoutFrame(area_);
    frame_->setAttribute(Qt::WA_TransparentForMouseEvents);
    zoomHint_ = new CapsuleLabel(QStringLiteral("已到最小缩放 · 平移查看其余卡片"), area_);
    zoomHint_->setObjectName(QStringLiteral("canvas-zoom-hint"));
    zoomHint_->setAttribute(Qt::WA_TransparentForMouseEvents);
    zoomHint_->setFont(WindowStyle::caption(font()));
    zoomHint_->setContentsMargins(10, 10, 10, 10);
    WindowStyle::setTextColor(zoomHint_, WindowStyle::secondary(palette()));

    // The lecture-order line follows its setting, also when another window changes it.
    connect(&SettingsChanges::instance(), &SettingsChanges::changed, this, [this](const QString& key) {
        // The menu entry for this line only writes the setting; this handler is what passes the
        // new value on to the scene.
        if (key == showLectureChainKey) scene_->setShowLectureChain(lectureChainSetting());
    });
    // "适合全部" (Ctrl+0) belongs to the input view's window-wide shortcut: a second one for the same
    // keys in one window would make both ambiguous.

    rebuildInput();
    // The palette made here takes the input view as its focus target, so that view has to exist by
    // now. When the input view is replaced later, rebuildInput points the palette at the new one.
    rebuildHeader();
    refreshHeader();
    // From here on each announcement of the scene updates the badge, the frame and the zoom hint.
    // They are created above because refreshOverlays uses them unchecked.
    overlays_ = new CanvasSceneObserver(*scene_, [this](CanvasScene&) { refreshOverlays(); }, this);
    appear();
}

CanvasContentView::~CanvasContentView() {
    // The area goes away: no gesture, timer or preview outlives it. Everything that holds the scene
    // goes before it.
    scene_->cancelInteractions();
    // The scene is a member and is destroyed before the QWidget base class deletes its children.
    // Children that refer to the scene are therefore deleted by hand, while it still exists.
    delete overlays_;
    delete playbackSync_;
    delete header_;
    delete area_;
}

bool CanvasContentView::lectureChainSetting() const { return settings_.boolean(showLectureChainKey, true); }

// The first-appearance steps, in their order.
void CanvasContentView::appear() {
    // The scene learns its size before it is given any content, so the cards that follow meet a
    // view of known dimensions.
    areaResized();
    refreshDeckImages();
    setHasRecording();
    scene_->updateBoard(inputs_.board);
    scene_->update(inputs_.canvas, inputs_.marks);
    scene_->setShowLectureChain(lectureChainSetting());
    scene_->updatePending(inputs_.pending);
    syncPlayback();
    if (inputs_.playback)
        playbackSync_ = new CanvasPlaybackSync(*inputs_.playback, *scene_, inputs_.playbackHighlight.has_value(), this);
    refreshEmptyState();
    refreshInsights();
    // Marks the scene as filled. The announcement below is made only then, and a handler that is
    // supplied later gets its own from setCallbacks.
    appeared_ = true;
    if (callbacks_.onSceneAvailable) callbacks_.onSceneAvailable(*scene_);
}

void CanvasContentView::refreshDeckImages() {
    // A read-only lesson (no board handler) keeps missing page images in memory only.
    scene_->updateDeckFolder(inputs_.deckFolder, bool(callbacks_.onBoardOp));
}

// Without a play handler the scene is told that there is no recording, whatever the inputs say.
// The result depends on both, so a change of either has to lead here.
void CanvasContentView::setHasRecording() { scene_->setHasRecording(callbacks_.onPlay ? inputs_.hasRecording : false); }

// Holds the empty state back until setInputs brings the next values, so that a lesson still on its
// way is not presented as an empty one. The opening message waits as well; the card-layout message
// does not.
void CanvasContentView::awaitInputs() {
    awaiting_ = true;
    refreshEmptyState();
}

void CanvasContentView::setLayingOut(std::optional<std::size_t> cards) {
    if (cards == layingOutCards_) return;
    // The delay starts only if no other wait is under way. With opening begun at 0 ms and 12 cards
    // reported at 100 ms, the message still appears at 150 ms and then names the 12 cards.
    if (cards && !layingOutCards_ && !opening_) layingOutDelay_->start();
    layingOutCards_ = cards;
    sayLayingOut();
}

void CanvasContentView::setOpening(bool opening) {
    if (opening == opening_) return;
    // Both waits share one delay, so an opening that begins during a layout neither restarts the
    // timer nor hides a message already shown.
    if (opening && !layingOutCards_) layingOutDelay_->start();
    opening_ = opening;
    sayLayingOut();
}

// A known number of cards takes precedence over the general opening message. When neither applies
// the old text stays in the label, which refreshEmptyState then hides.
void CanvasContentView::sayLayingOut() {
    if (layingOutCards_)
        layingOut_->setText(QStringLiteral("正在排版 ") + QString::number(*layingOutCards_) + QStringLiteral(" 张卡片…"));
    else if (opening_)
        layingOut_->setText(QStringLiteral("正在打开这节课…"));
    // A delay still running is dropped once both waits are over: a wait that ends after 80 ms
    // never shows its message.
    if (!layingOutCards_ && !opening_) layingOutDelay_->stop();
    refreshEmptyState();
}

void CanvasContentView::setInputs(Inputs next) {
    awaiting_ = false;
    // The new values are in place before anything below runs, because the methods called from here
    // read inputs_. The old ones are kept for the comparisons only.
    Inputs old = std::move(inputs_);
    inputs_ = std::move(next);
    scene_->setListening(inputs_.noteAtSec.has_value());
    // The change handlers, in their order.
    if (old.playbackHighlight != inputs_.playbackHighlight || old.canPlayContinuous != inputs_.canPlayContinuous ||
        old.continuousPlayHint != inputs_.continuousPlayHint)
        syncPlayback();
    // The pending value counts as changed by its first member alone, and an absent value differs
    // from a count of 0.
    const auto count = [](const Inputs& i) { return i.pending ? std::optional<int>(i.pending->first) : std::nullopt; };
    if (count(old) != count(inputs_)) scene_->updatePending(inputs_.pending);
    if (!(old.board == inputs_.board)) scene_->updateBoard(inputs_.board);
    // Another folder means another lesson. The board editors and the source popover close, layout
    // mode and gestures end, and only then is the input view replaced, which would otherwise
    // vanish in the middle of a gesture. The board is sent again even if it equals the old one.
    if (old.deckFolder != inputs_.deckFolder) {
        closeBoardPresentations();
        scene_->setLayoutMode(false);
        scene_->cancelInteractions();
        scene_->updateBoard(inputs_.board);
        syncPlayback();
        rebuildInput();
    }
    if (old.canvas.cards != inputs_.canvas.cards) {
        scene_->update(inputs_.canvas, inputs_.marks);
        // The scene now holds other cards, so the playback state and a supplied highlight are sent
        // to it once more.
        syncPlayback();
    }
    if (old.canvas.deck != inputs_.canvas.deck) {
        scene_->update(inputs_.canvas, inputs_.marks);
        // Only the step from no deck to a deck moves the view. A later change, such as a moved
        // page, leaves the user's position and zoom alone.
        if (!old.canvas.deck && inputs_.canvas.deck) scene_->fitAll(true);
    }
    if (old.deckFolder != inputs_.deckFolder) refreshDeckImages();
    if (old.marks != inputs_.marks) scene_->update(inputs_.canvas, inputs_.marks);
    if (old.hasRecording != inputs_.hasRecording) setHasRecording();

    // The sync object receives the player, and whether a highlight is supplied, when it is
    // constructed; a change of either needs a new object. A highlight that merely changes its
    // value goes through syncPlayback above.
    if (old.playback != inputs_.playback || old.playbackHighlight.has_value() != inputs_.playbackHighlight.has_value()) {
        delete playbackSync_;
        playbackSync_ = nullptr;
        if (inputs_.playback)
            playbackSync_ = new CanvasPlaybackSync(*inputs_.playback, *scene_, inputs_.playbackHighlight.has_value(), this);
    }
    wireInput();
    // A popover that is already open follows the new values instead of closing. Here a missing
    // chunk source becomes an empty list, whereas showSource does not open without one.
    if (source_) {
        source_->setInputs({inputs_.canvas, inputs_.chunks ? inputs_.chunks() : std::vector<Chunk>{}, inputs_.activeChunkID,
                            inputs_.canPlayContinuous, inputs_.continuousPlayHint});
    }
    rebuildHeader();
    refreshHeader();
    refreshInsights();
    refreshEmptyState();
}

void CanvasContentView::setCallbacks(Callbacks next) {
    // Whether a handler exists is noted before the swap. The recording flag and the handling of
    // page images depend on a handler's presence, so replacing one handler by another does not
    // repeat that work.
    const bool hadPlay = bool(callbacks_.onPlay);
    const bool hadBoard = bool(callbacks_.onBoardOp);
    const bool hadScene = bool(callbacks_.onSceneAvailable);
    callbacks_ = std::move(next);
    // A host that learns of the scene only now is told at once.
    if (!hadScene && callbacks_.onSceneAvailable && appeared_) callbacks_.onSceneAvailable(*scene_);
    if (hadPlay != bool(callbacks_.onPlay)) setHasRecording();
    if (hadBoard != bool(callbacks_.onBoardOp)) refreshDeckImages();
    syncPlayback();
    wireInput();
    rebuildHeader();
    refreshHeader();
}

// ---- operations ---------------------------------------------------------------------------------

void CanvasContentView::checkCommit(const CardEdit& edit) const {
    // Without a committer nothing would be saved: say so, so that the sheet keeps the typed text.
    if (!callbacks_.onCommitEdit)
        throw Error(QStringLiteral("CanvasEdit"), 2, QStringLiteral("这节课现在不能编辑，改动没有保存。"));
    // The card shown now is compared as a whole with the edit's `before`. A card updated in the
    // background while its editor was open, or one that is gone, refuses the edit with the same
    // text.
    const auto& cards = inputs_.canvas.cards;
    auto it = std::find_if(cards.begin(), cards.end(), [&](const NoteCard& c) { return c.id == edit.cardID; });
    if (it == cards.end() || !(*it == edit.before)) throw Error(QStringLiteral("CanvasEdit"), 1, staleEdit);
}

// Refusals leave as exceptions, from the check as well as from the handler. The card editor shows
// them in its sheet; undo calls this through guarded and gets an alert.
void CanvasContentView::commit(const CardEdit& edit) {
    checkCommit(edit);
    callbacks_.onCommitEdit(edit);
}

void CanvasContentView::commitBoard(const BoardOp& op) {
    if (!callbacks_.onBoardOp) throw Error(QStringLiteral("CanvasBoard"), 1, QStringLiteral("这节课只读，无法保存标注。"));
    // A removal has no later state, so its earlier state names the item instead. An operation that
    // has neither is passed on without this test.
    const std::optional<BoardItem>& subject = op.after ? op.after : op.before;
    if (subject) {
        const std::optional<BoardItem> current = inputs_.board.current(*subject);
        // The board must still be as the operation found it. An addition has no `before` and is
        // stale if the item already exists; a change or removal is stale if the item is gone or
        // differs from `before`.
        const bool stale = current.has_value() != op.before.has_value() || (current && !(*current == *op.before));
        if (stale) throw Error(QStringLiteral("CanvasBoard"), 2, QStringLiteral("标注已改变，请重新打开编辑。"));
    }
    callbacks_.onBoardOp(op);
}

// A host with an undo of its own answers for itself. Otherwise a step must be found among the
// cards and their edits, and a commit handler must exist, because undoing is itself an edit to be
// committed.
bool CanvasContentView::canUndo() const {
    if (callbacks_.onUndoLast) return inputs_.canUndoLast;
    if (!callbacks_.onCommitEdit) return false;
    return UndoArbiter::next(inputs_.canvas.cards, inputs_.edits, {}).has_value();
}

void CanvasContentView::undo() {
    if (callbacks_.onUndoLast) {
        guarded([&] { callbacks_.onUndoLast(); }, &CanvasContentView::reportEdit);
        return;
    }
    // The arbiter only names the card whose step is next; the reverting edit is then built from
    // the history and committed with the same check as any other edit. If a step of this search
    // finds nothing, the call ends without a message.
    const auto target = UndoArbiter::next(inputs_.canvas.cards, inputs_.edits, {});
    if (!target || target->target != UndoTarget::Case::card) return;
    const auto& cards = inputs_.canvas.cards;
    auto it = std::find_if(cards.begin(), cards.end(), [&](const NoteCard& c) { return c.id == target->id; });
    if (it == cards.end()) return;
    const auto edit = CanvasCardEdits::undo(*it, inputs_.edits);
    if (!edit) return;
    guarded([&] { commit(*edit); }, &CanvasContentView::reportEdit);
}

// Passes the request on at once if no text annotation is anchored to the card. Otherwise the user
// is asked first, with the number of annotations affected, and the card's id waits in
// reorganizeWarning_ for the answer.
void CanvasContentView::requestReorganize(const QUuid& cardID) {
    const auto& annotations = inputs_.board.textAnnotations;
    const auto count = std::count_if(annotations.begin(), annotations.end(),
                                     [&](const BoardTextAnnotation& a) { return a.anchor.cardID == cardID; });
    if (count == 0) {
        if (callbacks_.onRequestReorganize) callbacks_.onRequestReorganize(cardID);
        return;
    }
    // Closing the former alert runs its finished handler at once. If that alert was such a warning
    // too, the handler empties reorganizeWarning_, so the new id may be stored only afterwards.
    if (alert_) alert_->done(QDialog::Rejected);
    reorganizeWarning_ = cardID;
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("重新整理"),
                                QStringLiteral("将影响 ") + QString::number(count) +
                                    QStringLiteral(" 处文字标注。原文改变后，不匹配的标注会丢弃；可用 Ctrl+Z 撤销。"),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("canvas-reorganize-alert"));
    box->setTextFormat(Qt::PlainText);
    QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    QPushButton* proceed = box->addButton(QStringLiteral("继续整理"), QMessageBox::AcceptRole);
    // buttonClicked comes before the box closes (and clears the warning).
    connect(box, &QMessageBox::buttonClicked, this, [this, cancel, proceed](QAbstractButton* b) {
        if (b == proceed) answerReorganizeWarning(true);
        else if (b == cancel) answerReorganizeWarning(false);
    });
    connect(box, &QMessageBox::finished, this, [this] { reorganizeWarning_.reset(); });
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    alert_ = box;
    openForFreshKeys(box);
}

void CanvasContentView::answerReorganizeWarning(bool proceed) {
    // The id is taken out before the handler is called, so one warning leads to at most one
    // request, however often this is called.
    const auto card = std::exchange(reorganizeWarning_, std::nullopt);
    if (proceed && card && callbacks_.onRequestReorganize) callbacks_.onRequestReorganize(*card);
    // buttonClicked arrives while the box is still open, so it is closed here. The name is
    // compared because the handler above may have raised an error alert, which has then taken the
    // warning's place in alert_ and must stay.
    if (alert_ && alert_->objectName() == QLatin1String("canvas-reorganize-alert") && alert_->isVisible())
        alert_->done(QDialog::Rejected);
}

// Receives a changed copy of the whole canvas. Without a persisting handler the copy goes to
// setCanvas, if there is one. inputs_ keeps the former places in both cases, which is why a
// relayout after a failed save brings the moved item back.
void CanvasContentView::persistLayout(LessonCanvas canvas) {
    if (!callbacks_.onPersistCanvas) {
        if (callbacks_.setCanvas) callbacks_.setCanvas(canvas);
        return;
    }
    // The persisting host shows the canvas it saves.
    try {
        callbacks_.onPersistCanvas(std::move(canvas));
    } catch (const std::exception& e) {
        setEditError(describe(e));
        // Back to the stored places: the moved item returns.
        scene_->relayout();
    }
}

void CanvasContentView::moveCard(const QUuid& cardID, QPointF origin) {
    LessonCanvas canvas = inputs_.canvas;
    auto it = std::find_if(canvas.cards.begin(), canvas.cards.end(), [&](const NoteCard& c) { return c.id == cardID; });
    // The card may have been removed while it was being dragged; the move is then dropped.
    if (it == canvas.cards.end()) return;
    it->x = origin.x();
    it->y = origin.y();
    // If the finished drop names a page, the link travels in the same canvas copy as the new
    // place, so both are saved together. Otherwise the card's link stays as it was.
    if (const auto& page = scene_->finishedDropPageID()) it->deckPageID = *page;
    persistLayout(std::move(canvas));
}

void CanvasContentView::movePage(const QUuid& pageID, QPointF origin) {
    LessonCanvas canvas = inputs_.canvas;
    if (!canvas.deck) return;
    auto& pages = canvas.deck->pages;
    auto it = std::find_if(pages.begin(), pages.end(), [&](const DeckPage& p) { return p.id == pageID; });
    if (it == pages.end()) return;
    it->x = origin.x();
    it->y = origin.y();
    persistLayout(std::move(canvas));
}

// An empty page id removes the card's link. The card keeps its place.
void CanvasContentView::linkPage(const QUuid& cardID, std::optional<QUuid> pageID) {
    LessonCanvas canvas = inputs_.canvas;
    auto it = std::find_if(canvas.cards.begin(), canvas.cards.end(), [&](const NoteCard& c) { return c.id == cardID; });
    if (it == canvas.cards.end()) return;
    it->deckPageID = pageID;
    persistLayout(std::move(canvas));
}

// The header button, the menu entry, the file dialog and the drop handler all ask this one
// condition: a handler exists, the lesson has no deck yet and no import is running.
bool CanvasContentView::canImport() const { return callbacks_.onImportPDF && !inputs_.canvas.deck && !importing_; }

void CanvasContentView::importPDF(const QString& file) {
    if (!canImport()) return;
    // followImport runs while the arguments are evaluated, so the import already counts as running
    // when the handler is entered, even if it reports its end immediately.
    callbacks_.onImportPDF(file, followImport());
}

CanvasContentView::ImportDone CanvasContentView::followImport() {
    importing_ = true;
    refreshHeader();
    wireInput(); // no second drop while this one runs
    // The import can outlast this view. The guarded pointer turns null with the view, and a late
    // report then does nothing.
    QPointer<CanvasContentView> self(this);
    return [self](std::optional<Error> failure) {
        if (!self) return;
        // Cleared before the header and the input view are refreshed, since both ask canImport. A
        // success carries no data: the new deck arrives through setInputs.
        self->importing_ = false;
        self->importProgress_.reset();
        if (failure) self->setImportError(failure->description());
        self->refreshHeader();
        self->wireInput();
    };
}

void CanvasContentView::setImportProgress(int done, int total) {
    // Reports that arrive after the end of the import are ignored, as are those without a usable
    // total. The clamp below turns 65 of 60 into 60/60 and -1 of 60 into 0/60.
    if (!importing_ || total <= 0) return;
    importProgress_ = std::make_pair(std::clamp(done, 0, total), total);
    refreshHeader();
}

// Continuous play needs the host's permission and a handler to carry it out. If no highlight is
// supplied, the scene's present highlights are left as they are.
void CanvasContentView::syncPlayback() {
    scene_->setCanPlayContinuous(inputs_.canPlayContinuous && bool(callbacks_.onPlayFrom));
    scene_->setContinuousPlayHint(inputs_.continuousPlayHint);
    scene_->setShowsSources(bool(inputs_.chunks));
    if (inputs_.playbackHighlight) scene_->updateHighlights(*inputs_.playbackHighlight);
}

void CanvasContentView::applyStyle(const CanvasStyleAction& action) {
    std::vector<BoardOp> ops;
    // Selected text goes before selected cards, so a style meant for a few words does not colour
    // the whole card. The list of operations is complete before the first commit, and a commit
    // that changes the selection cannot alter what follows.
    if (!scene_->textSelection().empty()) {
        ops = scene_->textStyleOperations(action);
    } else {
        std::vector<StyleTarget> targets;
        for (const QUuid& id : scene_->selectedCardIDs()) targets.push_back(StyleTarget::card(id));
        ops = scene_->styleOperations(targets, action);
    }
    // One at a time; the first refusal stops the rest (those committed stay).
    for (const BoardOp& op : ops) {
        try {
            commitBoard(op);
        } catch (const std::exception& e) {
            setEditError(describe(e));
            return;
        }
    }
}

// Wraps the host calls that start from a gesture or a menu. Exceptions must not pass through Qt's
// event handling, so they end here and are turned into an alert by the given report method.
template <typename F>
void CanvasContentView::guarded(F&& f, void (CanvasContentView::*report)(const std::exception&)) {
    try {
        f();
    } catch (const std::exception& e) {
        (this->*report)(e);
    }
}

void CanvasContentView::reportEdit(const std::exception& e) { setEditError(describe(e)); }
// Takes a failure that arrives later, as an exception pointer; a null pointer means success.
// Rethrowing is what makes the exception's type available again, so that describe can pick the
// right text.
void CanvasContentView::reportEditFailure(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        reportEdit(e);
    }
}
void CanvasContentView::reportPlayback(const std::exception& e) { setPlaybackError(describe(e)); }

// ---- presentations ------------------------------------------------------------------------------

void CanvasContentView::showAlert(const QString& title, const QString& text, std::optional<QString>& slot) {
    if (alert_) alert_->done(QDialog::Rejected); // clears the text of the alert it replaces
    // Stored only after the former alert has closed, because that one's finished handler may reset
    // this very slot. The slot must be a member of this view: the handler below holds a reference
    // to it for as long as the box exists.
    slot = text;
    QMessageBox* box = SheetParts::openAlert(title, text, this);
    // Dismissing it in any way clears its text.
    connect(box, &QMessageBox::finished, this, [this, &slot] { slot.reset(); });
    alert_ = box;
}

// An empty text only clears what is stored; an alert that is already open stays until it is
// dismissed. The playback and import variants behave alike.
void CanvasContentView::setEditError(std::optional<QString> text) {
    if (text) showAlert(QStringLiteral("无法修改卡片"), *text, editError_);
    else editError_.reset();
}

void CanvasContentView::setPlaybackError(std::optional<QString> text) {
    if (text) showAlert(QStringLiteral("无法回放原声"), *text, playbackError_);
    else playbackError_.reset();
}

void CanvasContentView::setImportError(std::optional<QString> text) {
    if (text) showAlert(QStringLiteral("无法导入讲义"), *text, importError_);
    else importError_.reset();
}

void CanvasContentView::showEditor(const CanvasEditorRequest& request) {
    if (editor_) editor_->deleteLater();
    QPointer<CardEditorSheet>* slot = &editor_;
    // Both the commit and the cancel path end here. If it is called twice before the timers fire,
    // the first one empties the slot and the second finds nothing to close.
    auto close = [this, slot] {
        // After the sheet's own handler has returned.
        QTimer::singleShot(0, this, [slot] {
            if (*slot) {
                (*slot)->hide();
                (*slot)->deleteLater();
                *slot = nullptr;
            }
        });
    };
    auto* sheet = new CardEditorSheet(
        request,
        [this, close, slot](const CardEdit& edit) {
            // The deferred path also asks for onCommitEdit, since a lesson without it cannot be
            // edited; commit then throws the explanation into the sheet. The immediate path closes
            // only if commit returns.
            if (!callbacks_.onCommitEditLater || !callbacks_.onCommitEdit) {
                commit(edit); // a refusal stays in the sheet
                close();
                return;
            }
            // The sheet stands, with the text typed, until the edit is applied or refused. The lesson
            // checks it against its card: one the canvas does not show yet, changed by the user's own
            // save of it, takes it after that save.
            QPointer<CardEditorSheet> sheet = *slot;
            // While the answer is outstanding the text cannot change and a second save cannot be
            // sent.
            if (sheet) sheet->setEnabled(false);
            // The answer belongs to this sheet and not to the slot, which may hold another editor
            // by then. After a failure the sheet is enabled again before the reason is shown, so
            // that the user can correct the text and retry.
            callbacks_.onCommitEditLater(edit, [sheet, close](std::exception_ptr failure) {
                if (!sheet) return; // gone with this view
                if (!failure) {
                    close();
                    return;
                }
                sheet->setEnabled(true);
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    sheet->refuse(describe(e));
                }
            });
        },
        close, this, callbacks_.editHistoryNote ? callbacks_.editHistoryNote(request.card) : std::nullopt);
    editor_ = sheet;
    openForFreshKeys(sheet);
}

void CanvasContentView::showNoteEditor(const CanvasNoteRequest& request) {
    if (noteEditor_) noteEditor_->deleteLater();
    // Shared by saving and cancelling. It is deferred because both are called from inside the
    // sheet, which must not be taken down before its own code has returned.
    auto close = [this] {
        QTimer::singleShot(0, this, [this] {
            if (noteEditor_) {
                noteEditor_->hide();
                noteEditor_->deleteLater();
                noteEditor_ = nullptr;
            }
        });
    };
    auto* sheet = new CanvasNoteEditor(
        request,
        [this, close](const BoardOp& op) {
            // Throws if the board has changed or the host refuses, and close is then not reached:
            // the sheet stays open with the typed text.
            commitBoard(op);
            close();
        },
        close, this);
    noteEditor_ = sheet;
    openForFreshKeys(sheet);
}

// Reached from the input view and from the "分组" entry of the menu. Its commit goes through the
// same board check as a note's.
void CanvasContentView::showGroupEditor(const CanvasGroupRequest& request) {
    if (groupEditor_) groupEditor_->deleteLater();
    auto close = [this] {
        QTimer::singleShot(0, this, [this] {
            if (groupEditor_) {
                groupEditor_->hide();
                groupEditor_->deleteLater();
                groupEditor_ = nullptr;
            }
        });
    };
    auto* sheet = new CanvasGroupEditor(
        request,
        [this, close](const BoardOp& op) {
            commitBoard(op);
            close();
        },
        close, this);
    groupEditor_ = sheet;
    openForFreshKeys(sheet);
}

void CanvasContentView::showSource(const CanvasSourceRequest& request) {
    // chunks is a function and is called only when a popover opens or is open during setInputs, so
    // the list is not fetched for a lesson whose sources nobody looks at.
    if (!inputs_.chunks) return;
    if (source_) source_->deleteLater();
    auto* popover = new CanvasSourcePopover(
        request,
        {inputs_.canvas, inputs_.chunks(), inputs_.activeChunkID, inputs_.canPlayContinuous, inputs_.continuousPlayHint},
        [this](const QUuid& chunkID) {
            if (!callbacks_.onPlayChunk) return;
            guarded([&] { callbacks_.onPlayChunk(chunkID); }, &CanvasContentView::reportPlayback);
        },
        this);
    popover->setWindowFlags(Qt::Popup);
    // A Qt popup closes on a click outside it; being deleted on closing, it also empties the
    // guarded source_, so setInputs no longer addresses it.
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->resize(CanvasSourcePopover::popoverWidth, CanvasSourcePopover::popoverHeight);
    // Anchored to the whole view: centred under its top edge.
    popover->move(mapToGlobal(QPoint((width() - popover->width()) / 2, header_->height() + 8)));
    source_ = popover;
    popover->show();
    // Told last, when source_ is already set: new inputs that the host sends in response then
    // reach the open popover.
    if (callbacks_.onSourceRequested) callbacks_.onSourceRequested(request);
}

void CanvasContentView::openPage(const QUuid& pageID) {
    if (!inputs_.canvas.deck) return;
    const auto& pages = inputs_.canvas.deck->pages;
    auto it = std::find_if(pages.begin(), pages.end(), [&](const DeckPage& p) { return p.id == pageID; });
    if (it == pages.end()) return;
    // The page is copied, because later inputs may replace the deck while the reader is open.
    openedPage_ = *it;
    // The former reader goes in any case, even when a missing folder ends the call on the next
    // line.
    delete pageReader_;
    if (!inputs_.deckFolder) return; // an empty sheet: nothing to show
    // The page is rendered as the import renders pages: in a fenced page worker, off this thread.
    auto* reader = new CanvasDeckReader(QDir(*inputs_.deckFolder).filePath(QStringLiteral("deck.pdf")), *it,
                                        [setup = PageWorkerClient::readerSetup()](fileio::FileHandle pdf,
                                                                                  const PageWorker::Orders& orders) {
                                            // The setup was captured when the reader was made.
                                            // This call therefore touches nothing of the view,
                                            // which belongs to the GUI thread.
                                            PageWorkerClient::makePages(std::move(pdf), orders, setup);
                                        },
                                        [this] {
                                            openedPage_.reset();
                                            if (pageReader_) {
                                                pageReader_->hide();
                                                pageReader_->deleteLater();
                                            }
                                        },
                                        this);
    reader->setObjectName(QStringLiteral("canvas-page-reader"));
    pageReader_ = reader;
    reader->open();
}

void CanvasContentView::choosePDF() {
    if (!canImport() || choosingPDF_) return;
    // open() returns at once, so this flag is what keeps a second dialog from appearing. It is
    // cleared by finished, which also comes when the user cancels.
    choosingPDF_ = true;
    QFileDialog* dialog = PdfChooser::make(this);
    // importPDF asks canImport again: a deck may have arrived, or a dropped file started an
    // import, while the dialog was open.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) { importPDF(file); });
    connect(dialog, &QFileDialog::finished, this, [this] { choosingPDF_ = false; });
    dialog->open();
}

// Covers the two board editors and the source popover, not the card editor or the page reader. The
// pointers are emptied at once although deletion waits for the event loop, so a close timer still
// pending finds nothing to do.
void CanvasContentView::closeBoardPresentations() {
    for (QWidget* w : {static_cast<QWidget*>(noteEditor_.data()), static_cast<QWidget*>(groupEditor_.data()),
                       static_cast<QWidget*>(source_.data())})
        if (w) {
            w->hide();
            w->deleteLater();
        }
    noteEditor_ = nullptr;
    groupEditor_ = nullptr;
    source_ = nullptr;
}

// ---- header -------------------------------------------------------------------------------------

bool CanvasContentView::compact() const { return width() < compactWidth; }

QString CanvasContentView::deckTitle() const {
    return inputs_.canvas.deck ? QStringLiteral("讲义 ") + QString::number(inputs_.canvas.deck->pageCount) + QStringLiteral(" 页")
                               : QString();
}

void CanvasContentView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The width decides whether the header is compact. rebuildHeader returns at once unless that
    // limit has been crossed, so this costs little during a drag of the window's edge.
    rebuildHeader();
    refreshHeader();
}

void CanvasContentView::rebuildHeader() {
    // These three values decide which widgets the header has. While they stay the same the widgets
    // are kept, along with any open menu; a new condition for creating one has to be added here,
    // or the header will not follow it.
    const auto shape = std::make_tuple(compact(), bool(callbacks_.onBoardOp), inputs_.showsInsights);
    if (headerShape_ == shape) return;
    headerShape_ = shape;
    const bool isCompact = std::get<0>(shape);
    while (QLayoutItem* item = headerRow_->takeAt(0)) {
        // takeAt gives up the layout item but not its widget. The widget is hidden and detached at
        // once and deleted later, since the rebuild may have been started by a signal of that same
        // widget.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    // Emptied because the new shape may lack some of these widgets; the refresh methods and
    // rebuildInput test the pointers before using them.
    palette_ = nullptr;
    deckButton_ = nullptr;
    insights_ = nullptr;
    moreButton_ = nullptr;
    moreMenu_ = nullptr;

    if (callbacks_.onBoardOp) {
        palette_ = new CanvasToolPalette(*scene_, [this](const CanvasStyleAction& a) { applyStyle(a); }, isCompact, header_);
        palette_->setFocusTarget(input_);
        headerRow_->addWidget(palette_);
    }
    // The compact header has no deck button; its commands are then reached through the "更多" menu.
    if (!isCompact) {
        deckButton_ = new QToolButton(header_);
        deckButton_->setObjectName(QStringLiteral("canvas-deck"));
        deckButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        deckButton_->setAutoRaise(true);
        // The menu arrow gets room of its own beside the text, which it would otherwise cover.
        deckButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 2px 16px 2px 4px; }"
                                           "QToolButton::menu-indicator { subcontrol-origin: padding;"
                                           " subcontrol-position: center right; right: 4px; }"));
        auto* menu = new QMenu(deckButton_);
        // Filled at each opening, so that it lists the pages of the present deck.
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { fillDeckMenu(menu); });
        deckButton_->setMenu(menu);
        // This serves the case without a deck, where a click leads straight to the file dialog.
        // With a deck the button opens its menu instead, as refreshHeader sets.
        connect(deckButton_, &QToolButton::clicked, this, [this] {
            if (!inputs_.canvas.deck) choosePDF();
        });
        headerRow_->addWidget(deckButton_);
    }
    headerRow_->addStretch(1);
    if (inputs_.showsInsights) {
        CanvasInsightCards::Callbacks cb;
        cb.onReveal = [this](const QUuid& cardID) {
            scene_->beginInteraction(CanvasInteraction::pointer);
            scene_->endInteraction(CanvasInteraction::pointer);
            // A card for which the scene has no frame is passed over.
            if (auto frame = scene_->frames().constFind(cardID); frame != scene_->frames().constEnd()) scene_->reveal(*frame);
        };
        cb.onPlay = [this](const std::vector<AudioSpan>& spans) {
            if (!callbacks_.onPlay) return;
            guarded([&] { callbacks_.onPlay(spans); }, &CanvasContentView::reportPlayback);
        };
        cb.onQuiz = [this] {
            if (callbacks_.onOpenQuiz) callbacks_.onOpenQuiz();
        };
        insights_ = new CanvasInsightCards({}, std::move(cb), isCompact, [this](QMenu* m) { fillMoreMenu(m); }, header_);
        headerRow_->addWidget(insights_);
    }
    // In the compact header with insights, the insight cards show this menu through the filler
    // handed to them above. The other three combinations get a button of their own.
    if (!(isCompact && inputs_.showsInsights)) {
        moreButton_ = new QToolButton(header_);
        moreButton_->setObjectName(QStringLiteral("canvas-more"));
        moreButton_->setText(QStringLiteral("更多"));
        moreButton_->setPopupMode(QToolButton::InstantPopup);
        // The menu arrow gets room of its own beside the text, which it would otherwise cover.
        moreButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 2px 16px 2px 4px; }"
                                           "QToolButton::menu-indicator { subcontrol-origin: padding;"
                                           " subcontrol-position: center right; right: 4px; }"));
        moreButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        moreMenu_ = new QMenu(moreButton_);
        // The entries are made anew at each opening, because their enabled and checked states are
        // read at that moment.
        connect(moreMenu_, &QMenu::aboutToShow, this, [this] {
            moreMenu_->clear();
            fillMoreMenu(moreMenu_);
        });
        moreButton_->setMenu(moreMenu_);
        headerRow_->addWidget(moreButton_);
    }
    // New insight cards start with empty inputs, so they are filled here even when no value has
    // changed.
    refreshInsights();
}

void CanvasContentView::refreshHeader() {
    if (!deckButton_) return;
    // Re-evaluated on every change of the lesson or the player: touch the button only when its face changes.
    const int mode = inputs_.canvas.deck ? 0 : callbacks_.onImportPDF ? 1 : 2;
    // While an import runs, the disabled button says how far it got: "导入 PDF（第 12/60 页）".
    QString importText = QStringLiteral("导入 PDF");
    if (importing_ && importProgress_)
        importText += QStringLiteral("（第 ") + QString::number(importProgress_->first) + QLatin1Char('/') +
                      QString::number(importProgress_->second) + QStringLiteral(" 页）");
    // Joins everything that affects the button's look into one key. A deck of 12 pages gives "0讲义
    // 12 页0导入 PDF" while no import runs. A newly built button carries no key yet and is therefore
    // set up in full.
    const QString face = QString::number(mode) + deckTitle() + QString::number(canImport()) + importText;
    if (deckButton_->property("face").toString() == face) return;
    deckButton_->setProperty("face", face);
    if (mode == 0) {
        deckButton_->setVisible(true);
        deckButton_->setEnabled(true);
        deckButton_->setText(deckTitle());
        deckButton_->setIcon(QIcon());
        deckButton_->setPopupMode(QToolButton::InstantPopup);
    } else if (mode == 1) {
        deckButton_->setVisible(true);
        deckButton_->setText(importText);
        deckButton_->setIcon(CanvasSymbols::icon(CanvasSymbols::Symbol::docBadgePlus, palette().color(QPalette::ButtonText)));
        // With a delayed popup a plain click still arrives as clicked and opens the file dialog;
        // the menu comes up only when the button is held. The instant popup used for a deck opens
        // the menu on the press.
        deckButton_->setPopupMode(QToolButton::DelayedPopup);
        deckButton_->setEnabled(canImport());
    } else {
        deckButton_->setVisible(false);
    }
}

void CanvasContentView::refreshInsights() {
    if (!insights_) return;
    CanvasInsightCards::Inputs in;
    in.summaries = inputs_.summaries;
    in.todos = inputs_.todos;
    in.quizCount = inputs_.quizCount;
    in.generating = inputs_.insightsGenerating;
    in.message = inputs_.insightsMessage;
    in.canPlay = inputs_.canPlayContinuous;
    in.playHint = inputs_.continuousPlayHint;
    // Tells the insight cards which card ids are on the canvas now, since their own entries arrive
    // separately from the cards.
    for (const NoteCard& card : inputs_.canvas.cards) in.existingCardIDs.insert(card.id);
    insights_->setInputs(std::move(in));
}

void CanvasContentView::fillDeckMenu(QMenu* menu) {
    menu->clear();
    if (inputs_.canvas.deck) {
        for (const DeckPage& page : inputs_.canvas.deck->pages) {
            const QUuid id = page.id;
            // The index counts from 0, so the page with index 0 is listed as "第 1 页". The action
            // keeps only the id and looks up the frame when chosen, because the page may have
            // moved or gone by then.
            menu->addAction(QStringLiteral("第 ") + QString::number(page.index + 1) + QStringLiteral(" 页"), this, [this, id] {
                if (auto frame = scene_->pageFrames().constFind(id); frame != scene_->pageFrames().constEnd())
                    scene_->reveal(*frame);
            });
        }
    } else if (callbacks_.onImportPDF) {
        QAction* a = menu->addAction(CanvasSymbols::icon(CanvasSymbols::Symbol::docBadgePlus, palette().color(QPalette::Text)),
                                     QStringLiteral("导入 PDF"), this, [this] { choosePDF(); });
        a->setEnabled(canImport());
    }
}

void CanvasContentView::fillMoreMenu(QMenu* menu) {
    if (inputs_.canvas.deck) {
        QMenu* deck = menu->addMenu(deckTitle());
        fillDeckMenu(deck);
    } else if (callbacks_.onImportPDF) {
        // fillDeckMenu clears the menu it is given, so this has to come before any other entry is
        // added. With a deck it works on a submenu instead.
        fillDeckMenu(menu);
    }
    menu->addSeparator();
    QAction* group = menu->addAction(QStringLiteral("分组"), this, [this] {
        // The request is made again when the entry is chosen; the one asked for below only decides
        // whether the entry is enabled.
        if (auto request = scene_->groupRequest()) showGroupEditor(*request);
    });
    group->setEnabled(scene_->groupRequest().has_value());
    QAction* clear = menu->addAction(QStringLiteral("清除所选文字样式"), this, [this] { applyStyle(CanvasStyleAction::clear()); });
    clear->setEnabled(!scene_->textSelection().empty() || !scene_->selectedCardIDs().empty());
    QAction* undoItem = menu->addAction(QStringLiteral("撤销最近一步"), this, [this] { undo(); });
    undoItem->setEnabled(canUndo());
    QAction* chain = menu->addAction(QStringLiteral("讲课顺序线"), this, [this] {
        settings_.setValue(showLectureChainKey, !lectureChainSetting());
    });
    chain->setCheckable(true);
    chain->setChecked(lectureChainSetting());
    menu->addSeparator();
    // Worked out when an entry is chosen, so the zoom keeps the middle of the view as it is then.
    const auto centre = [this] { return QPointF(scene_->size().width() / 2, scene_->size().height() / 2); };
    menu->addAction(QStringLiteral("缩小"), this, [this, centre] { scene_->zoom(1 / 1.2, centre()); });
    // zoom takes a factor relative to the present scale. At a scale of 0.5 the factor is 2, at 2
    // it is 0.5, and both lead to 1.
    menu->addAction(QStringLiteral("100%"), this, [this, centre] { scene_->zoom(1 / scene_->viewport().scale, centre()); });
    menu->addAction(QStringLiteral("放大"), this, [this, centre] { scene_->zoom(1.2, centre()); });
    QAction* fit = menu->addAction(QStringLiteral("适合全部"), this, [this] { scene_->fitAll(true); });
    // Shown in the menu; the window-wide shortcut does the work.
    fit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    fit->setShortcutContext(Qt::WidgetShortcut);
}

// ---- canvas area --------------------------------------------------------------------------------

bool CanvasContentView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == area_ && event->type() == QEvent::Resize) {
        // The layers are placed before the scene hears of the new size, so whatever its
        // announcement sets off finds the drawing and the input view already covering the area.
        placeLayers();
        areaResized();
    }
    return QWidget::eventFilter(watched, event);
}

void CanvasContentView::areaResized() {
    const QSizeF size = area_->size();
    // Called from appear as well as from each resize; an unchanged size must not make the scene
    // announce and fit again.
    if (scene_->size() == size) return;
    scene_->updateSize(size); // announces, fits the first content, reveals a waiting card
}

// The layers overlap, which a box layout cannot do, so each is positioned here. Those with text
// are first brought to the size of that text, on which their centring or distance from the edge
// depends.
void CanvasContentView::placeLayers() {
    const QRect r = area_->rect();
    drawing_->setGeometry(r);
    if (input_) input_->setGeometry(r);
    frame_->setGeometry(r);
    empty_->adjustSize();
    empty_->move((r.width() - empty_->width()) / 2, (r.height() - empty_->height()) / 2);
    layingOut_->adjustSize();
    layingOut_->move((r.width() - layingOut_->width()) / 2, (r.height() - layingOut_->height()) / 2);
    badge_->adjustSize();
    badge_->move(8, 8);
    zoomHint_->adjustSize();
    zoomHint_->move(16, r.height() - zoomHint_->height() - 16);
}

bool CanvasContentView::showsNothing() const {
    // Cards, a deck, shapes, notes or a pending count above 0 each make the canvas count as
    // filled. A pending count of 0 does not.
    return inputs_.canvas.cards.empty() && !inputs_.canvas.deck && inputs_.board.shapes.empty() &&
           inputs_.board.notes.empty() && (!inputs_.pending || inputs_.pending->first == 0);
}

bool CanvasContentView::emptyStateShown() const {
    // During a wait the canvas may be empty only for the moment, so the invitation for an empty
    // lesson stays hidden.
    if (awaiting_ || layingOutCards_ || opening_) return false;
    return showsNothing();
}

bool CanvasContentView::zoomHintShown() const {
    const CanvasRect content = scene_->contentBounds();
    // At a scale of 0.25 the content is a quarter of its height on screen, and it must exceed the
    // view's height less 96. A view 800 high leaves 704, so the content has to be taller than
    // 2816. The limit of 0.2501 leaves room for rounding.
    if (!(scene_->viewport().scale <= 0.2501 && scene_->size().height() - 96 < content.height / 4)) return false;
    // It speaks of other cards: only while some card or page lies out of view (not one tall card cut by
    // the edge).
    const std::size_t pages = inputs_.canvas.deck ? inputs_.canvas.deck->pages.size() : 0;
    return scene_->visibleIDs().size() < scene_->cards().size() || scene_->visiblePageIDs().size() < pages;
}

bool CanvasContentView::layoutBadgeShown() const { return scene_->layoutMode(); }

bool CanvasContentView::layingOutShown() const {
    // A running delay overrides everything else. After it, a layout is announced as long as the
    // inputs hold no cards, even beside a deck or notes, while opening is announced only over a
    // canvas that shows nothing at all.
    if (layingOutDelay_->isActive()) return false;
    if (layingOutCards_) return inputs_.canvas.cards.empty();
    return opening_ && !awaiting_ && showsNothing();
}

void CanvasContentView::refreshEmptyState() {
    const bool saying = layingOutShown();
    // isVisibleTo tells whether the label would show if the area did. isVisible would answer no
    // for as long as the window is hidden, and the comparison would then fail.
    if (saying != layingOut_->isVisibleTo(area_)) {
        layingOut_->adjustSize();
        layingOut_->move((area_->width() - layingOut_->width()) / 2, (area_->height() - layingOut_->height()) / 2);
        layingOut_->setVisible(saying);
    }
    const bool shown = emptyStateShown();
    // stacked_ is false after the input view was replaced, which forces one pass through the
    // raises below even if the visibility is unchanged.
    if (empty_->isVisibleTo(area_) == shown && stacked_) return;
    stacked_ = true;
    empty_->setVisible(shown);
    // Each raise puts its layer on top, so the calls list the stack from the bottom up: the texts
    // lie beneath the input view, and the badge, frame and zoom hint above it. A new layer needs
    // its place in this order.
    empty_->raise();
    layingOut_->raise();
    if (input_) input_->raise();
    badge_->raise();
    frame_->raise();
    zoomHint_->raise();
}

void CanvasContentView::refreshOverlays() {
    badge_->setVisible(layoutBadgeShown());
    auto* frame = static_cast<LayoutFrame*>(frame_);
    // The scene also announces changes that have nothing to do with layout mode; the frame spans
    // the whole area and is repainted only when the mode has changed.
    if (frame->on != scene_->layoutMode()) {
        frame->on = scene_->layoutMode();
        frame->update();
    }
    zoomHint_->setVisible(zoomHintShown());
}

void CanvasContentView::rebuildInput() {
    // The input view is made anew for every lesson folder.
    delete input_;
    input_ = nullptr;
    // The new input view is created on top of all other layers, so the stacking has to be done
    // again by refreshEmptyState at the end.
    stacked_ = false;
    auto* view = new CanvasInputView(*scene_, area_);
    view->setObjectName(QStringLiteral("canvas-input"));
    input_ = view;
    // The area is not resized here, so placeLayers does not run and the view gets its geometry
    // directly. A child added to a parent already on screen stays hidden until it is shown.
    view->setGeometry(area_->rect());
    view->show();
    if (palette_) palette_->setFocusTarget(input_);
    wireInput();
    refreshEmptyState();
}

// Gives the input view a complete new set of handlers; one left empty stands for an action that is
// not available now. The conditions read inputs, callbacks and the import state, so this must run
// again whenever one of them changes.
void CanvasContentView::wireInput() {
    auto* view = qobject_cast<CanvasInputView*>(input_.data());
    if (!view) return;
    CanvasInputCallbacks cb;
    // Moving cards and pages and linking are set without a condition; persistLayout decides what
    // becomes of the change.
    cb.onMove = [this](const QUuid& id, QPointF origin) { moveCard(id, origin); };
    if (callbacks_.onRequestReorganize) cb.onReorganize = [this](const QUuid& id) { requestReorganize(id); };
    if (callbacks_.onCommitEdit) cb.onEdit = [this](const CanvasEditorRequest& r) { showEditor(r); };
    // Asked once, at wiring time. A later change in what can be undone comes with new inputs, and
    // setInputs wires again.
    if (canUndo()) cb.onUndo = [this] { undo(); };
    if (callbacks_.onPlay)
        cb.onPlay = [this](const std::vector<AudioSpan>& spans) {
            guarded([&] { callbacks_.onPlay(spans); }, &CanvasContentView::reportPlayback);
        };
    cb.onMovePage = [this](const QUuid& id, QPointF origin) { movePage(id, origin); };
    if (canImport()) cb.onImportPDF = [this](const QString& file) { importPDF(file); };
    if (inputs_.deckFolder) cb.onOpenPage = [this](const QUuid& id) { openPage(id); };
    cb.onLinkPage = [this](const QUuid& card, std::optional<QUuid> page) { linkPage(card, page); };
    if (callbacks_.onDeleteCards)
        cb.onDeleteCards = [this](const std::vector<QUuid>& ids) {
            guarded([&] { callbacks_.onDeleteCards(ids); }, &CanvasContentView::reportEdit);
        };
    // Without a board handler the lesson's board is read-only, so its three handlers are set
    // together or not at all. The editors opened here also commit through commitBoard and would be
    // refused there.
    if (callbacks_.onBoardOp) {
        cb.onBoardOp = [this](const BoardOp& op) { guarded([&] { commitBoard(op); }, &CanvasContentView::reportEdit); };
        cb.onNoteEdit = [this](const CanvasNoteRequest& r) { showNoteEditor(r); };
        cb.onGroupEdit = [this](const CanvasGroupRequest& r) { showGroupEditor(r); };
    }
    // A copy of the time at wiring; it moves on only when setInputs runs again.
    cb.noteAtSec = inputs_.noteAtSec;
    if (inputs_.chunks) cb.onSource = [this](const CanvasSourceRequest& r) { showSource(r); };
    if (callbacks_.onPlayFrom)
        cb.onPlayFrom = [this](double sec) {
            guarded([&] { callbacks_.onPlayFrom(sec); }, &CanvasContentView::reportPlayback);
        };
    view->setCallbacks(std::move(cb));
}

} // namespace pelmor
