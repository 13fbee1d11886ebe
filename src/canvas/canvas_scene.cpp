/*
 * Keeps the state of one lesson's canvas and paints it. update() and updateBoard() compare what
 * they are given with what is held, make new drawings for the cards that changed, and layout()
 * then turns the drawings' heights into frames in canvas coordinates. The viewport maps those
 * frames to the view; hit tests go the other way, from a view point to the canvas and then into a
 * card. Changes are announced before the fields are written, so listeners still see the old state.
 * Work too long for one turn (typesetting, taking drawings apart, making bitmaps) is cut into
 * slices that go on from zero-delay timers or repeated calls.
 */
#include "canvas/canvas_scene.h"
#include "records/background.h"

#include "canvas/canvas_board_drawing.h"
#include "canvas/canvas_chain_drawing.h"
#include "canvas/canvas_device_pixels.h"
#include "records/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pelmor {

namespace {

// The constructor reads these two settings and the setters write them, so a changed key would
// leave the student's earlier choice unread.
const QString inkColorKey = QStringLiteral("canvasInkColor");
const QString strokeWidthKey = QStringLiteral("canvasStrokeWidth");

// At one tick per 0.016 s an animation takes about 18 ticks. tick() works from the time passed and
// not from a count, so late ticks make it coarser but not longer.
constexpr double animationSeconds = 0.28;
constexpr double frameSeconds = 0.016; // 60 frames a second on a millisecond timer
// In canvas units, added on each side of the view before frames are tested against it. Some things
// are drawn outside their frame: a card's page link starts 6 units below it, so a card just above
// the view may still have something to show.
constexpr double visibilitySlack = 20;

// The records of the marks that differ between two lists (added, removed or changed), both versions
// of each; a mark recorded several times counts by its last record.
std::vector<LessonMark> changedMarkRecords(const std::vector<LessonMark>& before, const std::vector<LessonMark>& after) {
    // insert() replaces an earlier value, which is what makes the last record of an id win. The
    // map holds pointers into the list, so it must not outlive the argument.
    auto latest = [](const std::vector<LessonMark>& marks) {
        QHash<QUuid, const LessonMark*> out;
        for (const LessonMark& m : marks) out.insert(m.id, &m);
        return out;
    };
    const auto a = latest(before), b = latest(after);
    // A changed mark is added by both loops, the old version by the first and the new one by the
    // second. A mark moved from 10 s to 500 s can change badges at both places, so marksMeet()
    // needs both.
    std::vector<LessonMark> changed;
    for (auto it = a.constBegin(); it != a.constEnd(); ++it)
        if (auto other = b.constFind(it.key()); other == b.constEnd() || !(**other == **it)) changed.push_back(**it);
    for (auto it = b.constBegin(); it != b.constEnd(); ++it)
        if (auto other = a.constFind(it.key()); other == a.constEnd() || !(**other == **it)) changed.push_back(**it);
    return changed;
}

// Whether one of the marks reaches a span of the card: only then can it change the card's badges.
bool marksMeet(const std::vector<LessonMark>& marks, const NoteCard& card) {
    if (marks.empty()) return false;
    // A mark covers backSec seconds up to atSec, both ends included and cut off at 0. A mark at
    // 100 with 30 back covers 70 to 100: a span of 60 to 75 meets it, one of 101 to 110 does not.
    for (const NotePoint& point : card.points)
        for (const AudioSpan& s : point.spans)
            for (const LessonMark& m : marks)
                if (s.startSec <= m.atSec && s.endSec >= std::max(m.atSec - m.backSec, 0.0)) return true;
    return false;
}

template <typename T>
bool assignOnChange(CanvasScene* scene, T& field, T value, void (CanvasScene::*signal)()) {
    // Compared first, so setting an equal value announces nothing. The signal goes out before the
    // assignment, as its name says, so a slot that reads the field still gets the old value.
    const bool changed = !(field == value);
    if (changed) (scene->*signal)();
    field = std::move(value);
    return changed;
}

// Two absent decks are the same. These three fields are what counts: a difference elsewhere in the
// deck does not by itself get update() past its early return.
bool sameDeck(const std::optional<LessonDeck>& a, const std::optional<LessonDeck>& b) {
    if (bool(a) != bool(b)) return false;
    return !a || (a->fileName == b->fileName && a->pageCount == b->pageCount && a->pages == b->pages);
}

} // namespace

CanvasScene::CanvasScene(Settings& settings, std::shared_ptr<CanvasClock> clock, QObject* parent)
    : QObject(parent), settings_(settings), clock_(std::move(clock)) {
    // Loading pictures changes no field here, so the callback merely announces a change for the
    // pages to be drawn with what has been loaded.
    deckImages_.loadInBackground([this] { notify(); });
    // A missing setting, or text that does not parse, leaves the field at its initial value.
    if (auto name = settings_.string(inkColorKey))
        if (auto color = boardColorTexts.parse(*name)) inkColor_ = *color;
    if (auto name = settings_.string(strokeWidthKey))
        if (auto width = strokeWidthNamed(*name)) strokeWidth_ = *width;
}

CanvasScene::~CanvasScene() {
    // The background task that makes the board layer shares layerOrder_ and may finish after the
    // scene is gone. With the owner null, its queued callback returns without touching the scene.
    if (layerOrder_) layerOrder_->owner = nullptr;
}

// --- Field setters -------------------------------------------------------------------------------

void CanvasScene::setTool(CanvasTool tool) { assignOnChange(this, tool_, tool, &CanvasScene::willChange); }

// There is no early return for an unchanged mode, so calling this again with the same value clears
// the selections again. select() without a ref and without extending also drops the selected page,
// group and shapes, which leaves the text selection to be cleared on its own.
void CanvasScene::setLayoutMode(bool on) {
    notify();
    layoutMode_ = on;
    // Entering and leaving layout mode both return to the pointer tool with nothing selected.
    setTool(CanvasTool::select);
    setTextSelection({});
    select(std::nullopt, false);
}

void CanvasScene::setTextSelection(std::vector<BoardTextAnchor> anchors) {
    assignOnChange(this, textSelection_, std::move(anchors), &CanvasScene::willChange);
}

void CanvasScene::setInkColor(BoardColor color) {
    notify();
    inkColor_ = color;
    // Written with the same text table the constructor parses with, so the next scene starts with
    // this colour.
    settings_.setValue(inkColorKey, boardColorTexts.text(color));
}

void CanvasScene::setStrokeWidth(CanvasStrokeWidth width) {
    notify();
    strokeWidth_ = width;
    settings_.setValue(strokeWidthKey, strokeWidthName(width));
}

void CanvasScene::setSnapTarget(std::optional<BoardRef> ref) {
    notify();
    snapTarget_ = ref;
}

void CanvasScene::setShapePreview(std::optional<BoardShape> shape) {
    notify();
    shapePreview_ = std::move(shape);
}

void CanvasScene::setSelectedShapeIDs(QSet<QUuid> ids) {
    assignOnChange(this, selectedShapeIDs_, std::move(ids), &CanvasScene::willChange);
}

void CanvasScene::setSelectedGroupID(std::optional<QUuid> id) {
    assignOnChange(this, selectedGroupID_, id, &CanvasScene::willChange);
}

void CanvasScene::setNoteOrigins(QHash<QUuid, QPointF> origins) {
    notify();
    // These positions override the stored ones in noteFrames() while notes are dragged; notes not
    // in the map stay where the board has them, and an empty map ends the drag.
    noteOrigins_ = std::move(origins);
}

void CanvasScene::setSelection(QSet<BoardRef> selection) {
    assignOnChange(this, selection_, std::move(selection), &CanvasScene::willChange);
}

void CanvasScene::setSelectedPageID(std::optional<QUuid> id) {
    assignOnChange(this, selectedPageID_, id, &CanvasScene::willChange);
}

void CanvasScene::setMarquee(std::optional<CanvasRect> rect) {
    assignOnChange(this, marquee_, rect, &CanvasScene::willChange);
}

void CanvasScene::setHasRecording(bool on) { assignOnChange(this, hasRecording_, on, &CanvasScene::willChange); }

void CanvasScene::setShowsSources(bool on) { assignOnChange(this, showsSources_, on, &CanvasScene::willChange); }

void CanvasScene::setHoveredPointID(std::optional<QUuid> id) {
    assignOnChange(this, hoveredPointID_, id, &CanvasScene::willChange);
}

void CanvasScene::setShowLectureChain(bool on) {
    assignOnChange(this, showLectureChain_, on, &CanvasScene::willChange);
}

// --- Lesson update -------------------------------------------------------------------------------

namespace {

// What the board gives a card's drawing: the card's style, its points' styles and its text highlights.
struct BoardLook {
    BoardStyle cardStyle;
    // A point without a style of its own has no entry here. drawnUnder() compares the whole map,
    // so a default style put in for such a point would make an unchanged card look restyled.
    QHash<QUuid, BoardStyle> pointStyles;
    std::vector<BoardTextAnnotation> annotations;
};

BoardLook lookOf(const NoteCard& card, const LessonBoard& board) {
    BoardLook look;
    if (!board.styles.empty())
        for (const NotePoint& point : card.points) {
            auto it = board.styles.find(StyleTarget::point(point.id));
            if (it != board.styles.end()) look.pointStyles.insert(point.id, it->second);
        }
    if (auto it = board.styles.find(StyleTarget::card(card.id)); it != board.styles.end()) look.cardStyle = it->second;
    // The highlights keep the board's order, and they are compared as lists later, so a mere
    // reordering on the board counts as a different look.
    for (const BoardTextAnnotation& a : board.textAnnotations)
        if (a.anchor.cardID == card.id) look.annotations.push_back(a);
    return look;
}

// The drawing of a card under the board's styles and highlights, laid out whole unless `inSlices`.
std::shared_ptr<CanvasCardDrawing> drawingWith(const NoteCard& card, const std::vector<LessonMark>& marks,
                                               const LessonBoard& board, bool inSlices = false) {
    const BoardLook look = lookOf(card, board);
    // A drawing made in slices is not laid out yet: layOut() has to be called until it answers
    // true before the drawing is used. prepareDrawings() does that; the other callers take the
    // whole layout at once.
    if (inSlices)
        return std::make_shared<CanvasCardDrawing>(CanvasCardDrawing::InSlices{}, card, marks, look.cardStyle,
                                                   look.pointStyles, look.annotations);
    return std::make_shared<CanvasCardDrawing>(card, marks, look.cardStyle, look.pointStyles, look.annotations);
}

// Whether the drawing was made under what the board now gives its card.
bool drawnUnder(const CanvasCardDrawing& drawing, const LessonBoard& board) {
    BoardLook look = lookOf(drawing.card, board);
    // Highlights whose anchor no longer matches the card's text are left out before the
    // comparison, so a stale one that stays on the board does not count as a difference.
    std::erase_if(look.annotations, [&](const BoardTextAnnotation& a) { return !a.anchor.matches(drawing.card); });
    return drawing.style == look.cardStyle && drawing.pointStyles == look.pointStyles &&
           drawing.annotations == look.annotations;
}

// The drawing, which shows `card`, with the card's fields it does not show taken over: a card that was
// only moved keeps its drawing, and the drawing's copy says where the card is now (the page link drawn
// under it, for one). What it shows stays as it is, its points the list it holds. Main thread only, as
// drawings are.
CanvasScene::DrawingPtr holding(CanvasScene::DrawingPtr drawing, const NoteCard& card) {
    // The drawing is edited in place, behind its const, because its address matters: the raster
    // cache keeps bitmaps by the drawing they were painted from, and a new object for a moved card
    // would have it painted again. The caller must have checked shows(card) before, since the
    // fields that are shown are not copied.
    NoteCard& own = const_cast<CanvasCardDrawing&>(*drawing).card;
    own.createdAt = card.createdAt;
    own.x = card.x;
    own.y = card.y;
    own.deckPageID = card.deckPageID;
    own.userEdited = card.userEdited;
    own.editedAt = card.editedAt;
    return drawing;
}

double elapsedMs(const QElapsedTimer& clock) { return double(clock.nsecsElapsed()) / 1e6; }

} // namespace

CanvasScene::DrawingPtr CanvasScene::styledDrawing(const NoteCard& card) const {
    // A drawing typeset ahead is taken when there is one for this card; otherwise the card is laid
    // out whole, in this turn. Callers run dropUnfitPrepared() first, as the lookup checks the
    // card but not the marks or styles the drawing was made under.
    if (DrawingPtr ready = preparedDrawing(card)) return ready;
    return drawingWith(card, marks_, board_);
}

CanvasScene::DrawingPtr CanvasScene::preparedDrawing(const NoteCard& card) const {
    if (!prepared_) return nullptr;
    const auto found = prepared_->drawings.constFind(card.id);
    // The drawing also stays in prepared_, so until that is reset it has two holders once the
    // scene has taken it.
    if (found == prepared_->drawings.constEnd() || !(*found)->shows(card)) return nullptr;
    return holding(*found, card);
}

bool CanvasScene::returns(const NoteCard& card, const LessonBoard& board, const std::vector<LessonMark>& marks) const {
    const auto found = removed_.constFind(card.id);
    // Three things must still hold for a removed drawing to be put back: it shows this card, no
    // mark that changed since its removal reaches the card, and the board gives the same look.
    // prepareDrawings() asks this with the coming marks and board, so it does not typeset what
    // update() will take back.
    if (found == removed_.constEnd() || !(*found)->shows(card)) return false;
    // A mark added or taken away since may change the card's badges.
    if (marks != removedMarks_ && marksMeet(changedMarkRecords(removedMarks_, marks), card)) return false;
    return drawnUnder(**found, board);
}

void CanvasScene::letGo(DrawingPtr drawing) {
    if (!drawing) return;
    // The cache is told first because it holds a reference of its own, which would keep the count
    // below above one.
    rasterCache_.forget(drawing);
    // With another holder left, this just drops one reference. A drawing of up to 1024 texts is
    // freed on return; a larger one is queued and taken apart over several turns, because freeing
    // it at once would hold the thread up.
    if (drawing.use_count() > 1 || drawing->texts.size() <= 1024) return;
    leaving_.push_back(std::const_pointer_cast<CanvasCardDrawing>(std::move(drawing)));
    takeApartLeavingSoon();
}

void CanvasScene::takeApartLeavingSoon() {
    // One timer at a time is enough, as a run works through the whole queue. The callback clears
    // the timer before it starts the work, so that the work can order the next turn.
    if (leavingTimer_) return;
    leavingTimer_ = clock_->singleShot(0, [this] {
        leavingTimer_.reset();
        takeApartLeaving();
    });
}

void CanvasScene::takeApartLeaving() {
    QElapsedTimer clock;
    clock.start();
    constexpr double budgetMs = 4;
    while (!leaving_.empty()) {
        // The budget is shared by the queue: after 3 ms on one drawing the next gets 1 ms. When
        // takeApart() answers false, the drawing stays at the back of the queue and the next turn
        // goes on with it.
        if (!leaving_.back()->takeApart(budgetMs - elapsedMs(clock))) {
            takeApartLeavingSoon();
            return;
        }
        leaving_.pop_back();
    }
}

void CanvasScene::dropUnfitPrepared() {
    // Marks, styles and highlights are recorded once for the whole batch, so a difference in one
    // of them discards the batch, including drawings of cards it does not touch.
    if (prepared_ && (prepared_->marks != marks_ || prepared_->styles != board_.styles ||
                      prepared_->highlights != board_.textAnnotations))
        prepared_.reset();
}

bool CanvasScene::prepareDrawings(const std::vector<NoteCard>& cards, const std::vector<LessonMark>& marks,
                                  const LessonBoard& board, TypesetBudget budget) {
    // Answers false while work is left; the caller then calls again with the same arguments and
    // hands them to update() after true. Progress is tied to the address of the list's data, so a
    // copied or reallocated list is gone through from its first card again; drawings finished
    // before are still found and skipped.
    QElapsedTimer clock;
    clock.start();
    // Checked against the marks and board that are coming, not against those the scene holds,
    // which is what dropUnfitPrepared() does.
    if (prepared_ && (prepared_->marks != marks || prepared_->styles != board.styles ||
                      prepared_->highlights != board.textAnnotations))
        prepared_.reset();
    int made = 0;
    // A turn goes on where the last one stopped in the same list: the cards before were looked at then,
    // and comparing every one of thousands of cards again each turn costs more than typesetting a slice.
    // A card changed in place meanwhile is typeset when the scene takes it in (update()).
    std::size_t from = 0;
    if (prepared_ && prepared_->resumeList == cards.data() && prepared_->resumeAt <= cards.size())
        from = prepared_->resumeAt;
    // Every card was looked at on an earlier turn, which then went on copying them.
    if (prepared_ && prepared_->copying == cards.data()) from = cards.size();
    // A drawing held is typeset ahead again when the coming board styles or highlights its card otherwise:
    // else the update would lay the card out whole in one turn, the raw card of a day of sentences for
    // seconds.
    const bool restyling = board.styles != board_.styles || board.textAnnotations != board_.textAnnotations;
    // The time check below skips the turn's first card, so a turn gets past at least one card that
    // needs no typesetting, even when its time is spent already.
    for (std::size_t i = from; i < cards.size(); ++i) {
        // Looking at thousands of cards typeset already takes a turn of its own too.
        if (i > from && elapsedMs(clock) >= budget.ms) {
            if (!prepared_) prepared_ = Prepared{{}, board.styles, board.textAnnotations, marks, nullptr, nullptr, 0, {}, nullptr};
            prepared_->resumeList = cards.data();
            prepared_->resumeAt = i;
            return false;
        }
        const NoteCard& card = cards[i];
        // A card needs no work when the scene's drawing still shows it, when a removed drawing can
        // return, or when an earlier turn made it. The board's look is compared in the first case
        // just when the styles or highlights are about to change, as that comparison looks through
        // the board for each card.
        if (auto held = drawings_.constFind(card.id);
            held != drawings_.constEnd() && (*held)->shows(card) && (!restyling || drawnUnder(**held, board)))
            continue;
        if (returns(card, board, marks)) continue;
        if (!prepared_) prepared_ = Prepared{{}, board.styles, board.textAnnotations, marks, nullptr, nullptr, 0, {}, nullptr};
        if (auto ready = prepared_->drawings.constFind(card.id);
            ready != prepared_->drawings.constEnd() && (*ready)->shows(card))
            continue;
        // The count limit is on drawings finished in this turn, not on cards looked at, so skipped
        // cards do not use it up.
        if (made >= budget.cards || elapsedMs(clock) >= budget.ms) {
            prepared_->resumeList = cards.data();
            prepared_->resumeAt = i;
            return false;
        }
        // A card of many points is laid out over several turns too, taken up where the last turn left it.
        std::shared_ptr<CanvasCardDrawing> drawing = std::move(prepared_->partial);
        // The unfinished drawing is moved out of prepared_. When the list has changed and it
        // belongs to another card, it is replaced by a fresh one; when it shows this card, its
        // layout goes on.
        if (!drawing || !drawing->shows(card)) drawing = drawingWith(card, marks, board, true);
        if (!drawing->layOut(marks, budget.ms - elapsedMs(clock))) {
            prepared_->partial = std::move(drawing);
            prepared_->resumeList = cards.data();
            prepared_->resumeAt = i;
            return false;
        }
        prepared_->drawings.insert(card.id, std::move(drawing));
        ++made;
    }
    // Without a batch no card needed typesetting, so there is nothing to copy either.
    if (!prepared_) return true;
    prepared_->resumeList = nullptr;
    // Cards are coming in: the scene's own copy of them is made ahead too, as copying thousands of cards
    // at once holds the thread as long as typesetting them did. update() takes it only if it is still
    // what it is given.
    if (prepared_->drawings.isEmpty()) return true;
    std::vector<NoteCard>& copy = prepared_->cards;
    // A copy longer than the list was made from another list. A shorter one is continued at its
    // end; it may hold outdated cards, which is found when update() compares it as a whole.
    if (copy.size() > cards.size()) copy.clear();
    if (copy.empty()) copy.reserve(cards.size());
    for (std::size_t i = copy.size(); i < cards.size(); ++i) {
        // The clock is read before every 64th card, not for each: with 200 cards that is at 0, 64,
        // 128 and 192. A turn that stops at 64 has copied 64 cards, and the next one starts at
        // index 64.
        if (i % 64 == 0 && elapsedMs(clock) >= budget.ms) {
            prepared_->copying = cards.data();
            return false;
        }
        copy.push_back(cards[i]);
    }
    prepared_->copying = nullptr;
    return true;
}

// Gives up the drawings piece by piece; false means some are left and the call should be repeated.
// Afterwards the card list is still there but its drawings are not.
bool CanvasScene::releaseDrawings(TypesetBudget budget) {
    QElapsedTimer clock;
    clock.start();
    // Cleared first: the cache shares ownership of drawings, and while it does, the use counts
    // tested below stay above one and large drawings would not be taken apart here. The typeset
    // lists go too, as they name cards whose drawings are about to leave.
    rasterCache_.clear();
    typesetOrder_.clear();
    typesetIndex_.clear();
    int released = 0;
    bool stepped = false; // every call takes one step at least, whatever its budget
    const auto spent = [&] { return stepped && (released >= budget.cards || elapsedMs(clock) >= budget.ms); };
    // One drawing of a card of thousands of points alone can take the budget: it is taken apart.
    const auto takeApart = [&] {
        while (!leaving_.empty()) {
            if (spent()) return false;
            stepped = true;
            if (!leaving_.back()->takeApart(budget.ms - elapsedMs(clock))) return false;
            leaving_.pop_back();
            ++released;
        }
        return true;
    };
    if (!takeApart()) return false;
    // A drawing can sit in more than one of these maps. Its first removal then drops one
    // reference, and the map that holds it last is the one where it is freed or taken apart.
    for (QHash<QUuid, DrawingPtr>* held : {prepared_ ? &prepared_->drawings : nullptr, &removed_, &drawings_}) {
        if (!held) continue;
        for (auto it = held->begin(); it != held->end();) {
            // Entries handled are erased, so a later call starts at the beginning of what remains
            // and needs no saved position.
            if (spent()) return false;
            stepped = true;
            DrawingPtr drawing = std::move(it.value());
            it = held->erase(it);
            // Moved out of the map before the count is read; otherwise the map's own reference
            // would be counted as well.
            if (drawing.use_count() == 1 && drawing->texts.size() > 1024) {
                leaving_.push_back(std::const_pointer_cast<CanvasCardDrawing>(std::move(drawing)));
                if (!takeApart()) return false;
            } else {
                ++released;
            }
        }
    }
    // A half laid out drawing is in none of the maps, so it is handled on its own before the batch
    // is reset.
    if (prepared_ && prepared_->partial && prepared_->partial.use_count() == 1) {
        leaving_.push_back(std::move(prepared_->partial));
        if (!takeApart()) return false;
    }
    prepared_.reset();
    return true;
}

std::vector<DeckPage> CanvasScene::deckPages() const { return deck_ ? deck_->pages : std::vector<DeckPage>{}; }

void CanvasScene::update(const LessonCanvas& canvas, const std::vector<LessonMark>& marks) {
    const bool marksEqual = marks == marks_;
    // Nothing at all is announced for equal input, so the host may call this freely. A deck is
    // compared by sameDeck(), cards and marks in full.
    if (canvas.cards == cards_ && sameDeck(canvas.deck, deck_) && marksEqual) return;

    notify();
    // The new marks are stored before drawings are made, since styledDrawing() reads the field.
    // The old ones are kept to find which marks changed, and to record with removed drawings.
    const std::vector<LessonMark> oldMarks = std::exchange(marks_, marks);

    QSet<QUuid> oldCardIDs, newCardIDs, oldIDs, newIDs;
    for (const NoteCard& c : cards_) oldCardIDs.insert(c.id);
    for (const NoteCard& c : canvas.cards) newCardIDs.insert(c.id);
    oldIDs = oldCardIDs;
    newIDs = newCardIDs;
    if (deck_)
        for (const DeckPage& p : deck_->pages) oldIDs.insert(p.id);
    if (canvas.deck)
        for (const DeckPage& p : canvas.deck->pages) newIDs.insert(p.id);
    // Whether another lesson came in: old and new share no card and no page. From {A, B} to {B, C}
    // is the same lesson; from {A, B} to {C} is not, unless a deck page is common to both. First
    // content counts as replaced, and so does deleting the last card of a lesson without a deck.
    const bool replaced = oldIDs.isEmpty() || !oldIDs.intersects(newIDs);

    deck_ = canvas.deck;
    // Taken over by moving when the copy made ahead equals the list given, which saves copying
    // thousands of cards in this turn.
    if (prepared_ && prepared_->cards == canvas.cards)
        cards_ = std::move(prepared_->cards);
    else
        cards_ = canvas.cards;

    // Only anchors whose text is still there, unchanged, stay selected.
    std::vector<BoardTextAnchor> kept;
    for (const BoardTextAnchor& anchor : textSelection_)
        if (std::any_of(cards_.begin(), cards_.end(),
                        [&](const NoteCard& c) { return c.id == anchor.cardID && anchor.matches(c); }))
            kept.push_back(anchor);
    setTextSelection(std::move(kept));

    // Indexes are sorted and not the cards, because the order of cards_ has a meaning of its own:
    // its last card is the newest and lies on top. The stable sort keeps cards with equal start
    // times in list order.
    std::vector<size_t> order(cards_.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return cards_[a].startSec < cards_[b].startSec; });
    lectureOrder_.clear();
    lectureOrder_.reserve(order.size());
    for (size_t i : order) lectureOrder_.push_back(cards_[i].id);

    // Runs after cards_ is replaced, as it walks the cards for points that are playing.
    refreshActivePoints();

    // Drawings are rebuilt only for cards that changed, or whose badges a changed mark may change.
    const std::vector<LessonMark> changedMarks = marksEqual ? std::vector<LessonMark>{} : changedMarkRecords(oldMarks, marks_);
    QHash<QUuid, DrawingPtr> removed;
    // Drawings of cards that are gone are set aside instead of freed; whether they are kept for an
    // undo is decided below, once it is known if the lesson was replaced.
    for (auto it = drawings_.begin(); it != drawings_.end();) {
        if (newCardIDs.contains(it.key())) {
            ++it;
            continue;
        }
        removed.insert(it.key(), std::move(it.value()));
        it = drawings_.erase(it);
    }
    std::vector<QUuid> rebuilt;
    // Has to come before the loop, which takes prepared drawings without checking marks or styles.
    dropUnfitPrepared();
    for (const NoteCard& card : cards_) {
        auto it = drawings_.find(card.id);
        const bool changed = it == drawings_.end() || !(*it)->shows(card) || marksMeet(changedMarks, card);
        if (!changed) {
            holding(*it, card);
            continue;
        }
        DrawingPtr drawing;
        // take() removes the drawing from removed_, so the clean-up after the loop, which lets go
        // of what is left there, does not touch it.
        if (returns(card, board_, marks_))
            drawing = holding(removed_.take(card.id), card);
        else
            drawing = styledDrawing(card);
        // The new drawing is put in before the old one is let go. For a card that had none, `it`
        // is the end iterator and the drawing is inserted.
        if (it != drawings_.end()) letGo(std::exchange(*it, std::move(drawing)));
        else drawings_.insert(card.id, std::move(drawing));
        rebuilt.push_back(card.id);
    }
    // The drawings this update took away stay for an undo (deleting a lesson's only card included), until
    // the next update that takes others away; those of a lesson another one replaced go.
    if (!removed.isEmpty() || replaced) {
        for (DrawingPtr& drawing : removed_) letGo(std::move(drawing));
        removed_.clear();
        // A replaced lesson with new cards frees the old drawings. Replaced by no cards means that
        // the last ones were deleted, so the drawings stay, with the marks that held before this
        // update, for returns() to compare with.
        if (replaced && !newCardIDs.isEmpty()) {
            for (DrawingPtr& drawing : removed) letGo(std::move(drawing));
        } else {
            removed_ = std::move(removed);
            removedMarks_ = oldMarks;
        }
    }
    holdTypeset(rebuilt);
    prepared_.reset();

    // Comes after the drawings are complete, because the layout reads each card's height from
    // them.
    layout(cards_, deckPages());

    // A drag in progress keeps its item under the pointer.
    if (movePreview_) {
        // The layout just put the dragged item at its stored place. Its id can belong to a card or
        // to a page, so both maps are looked at; when the item no longer exists, the drag ends.
        if (newIDs.contains(movePreview_->id)) {
            if (auto it = frames_.find(movePreview_->id); it != frames_.end()) *it = it->withOrigin(movePreview_->origin);
            if (auto it = pageFrames_.find(movePreview_->id); it != pageFrames_.end())
                *it = it->withOrigin(movePreview_->origin);
        } else {
            movePreview_.reset();
        }
    }

    // Notes are kept without a look, since this update knows nothing about them; updateBoard()
    // does the same the other way round for cards.
    QSet<BoardRef> selection;
    for (const BoardRef& ref : std::as_const(selection_))
        if (ref.kind == BoardRef::Kind::note || newCardIDs.contains(ref.id)) selection.insert(ref);
    setSelection(std::move(selection));
    if (selectedPageID_ && !newIDs.contains(*selectedPageID_)) setSelectedPageID(std::nullopt);

    if (replaced) {
        stopAnimation();
        pendingRevealID_.reset();
        // With nothing shown before, a wish to show the whole lesson may already have been set by
        // setListening(), so both flags stay as they are for first content.
        if (!oldIDs.isEmpty()) {
            // Another lesson: nothing the student did with the last one counts.
            placedByHand_ = false;
            showingAll_ = false;
        }
        if (showingAll_) {
            showAll();
        } else if (interactions_.isEmpty() && newCardFollow_.resumeAt <= clock_->uptime()) {
            // The flag is set before the attempt: without content or a usable view size the fit
            // does nothing now, and updateSize() tries again later.
            needsInitialFit_ = true;
            fitInitialContent();
        } else {
            // The user is working on the canvas or just did: show the newest card when they let go.
            pendingRevealID_ = cards_.empty() ? std::nullopt : std::optional<QUuid>(cards_.back().id);
            revealPendingCard();
        }
    } else if (showingAll_) {
        showAll();
    } else {
        // Goes from the end, so of several cards that came together the newest is revealed: adding
        // C and then D shows D.
        for (auto it = cards_.rbegin(); it != cards_.rend(); ++it)
            if (!oldCardIDs.contains(it->id)) {
                pendingRevealID_ = it->id;
                revealPendingCard();
                break;
            }
    }
}

void CanvasScene::updateBoard(const LessonBoard& board) {
    if (board == board_) return;
    notify();
    const LessonBoard old = std::exchange(board_, board);

    // The first loop finds styles removed or changed, the second those added; a card is restyled
    // when its own target or that of one of its points is in the set.
    QSet<StyleTarget> changedTargets;
    for (const auto& [target, style] : old.styles) {
        auto it = board_.styles.find(target);
        if (it == board_.styles.end() || !(it->second == style)) changedTargets.insert(target);
    }
    for (const auto& [target, style] : board_.styles)
        if (!old.styles.contains(target)) changedTargets.insert(target);

    // Lists of highlights are compared just for cards in this set, since a card with no highlight
    // before or after cannot differ, and each comparison runs through the whole board twice.
    QSet<QUuid> annotatedCards;
    for (const BoardTextAnnotation& a : old.textAnnotations) annotatedCards.insert(a.anchor.cardID);
    for (const BoardTextAnnotation& a : board_.textAnnotations) annotatedCards.insert(a.anchor.cardID);
    auto highlightsOf = [](const LessonBoard& b, const QUuid& cardID) {
        std::vector<BoardTextAnnotation> out;
        for (const BoardTextAnnotation& a : b.textAnnotations)
            if (a.anchor.cardID == cardID) out.push_back(a);
        return out;
    };

    std::vector<QUuid> restyled;
    dropUnfitPrepared();
    for (const NoteCard& card : cards_) {
        bool restyle = changedTargets.contains(StyleTarget::card(card.id));
        for (size_t i = 0; !restyle && i < card.points.size(); ++i)
            restyle = changedTargets.contains(StyleTarget::point(card.points[i].id));
        if (!restyle && annotatedCards.contains(card.id))
            restyle = highlightsOf(old, card.id) != highlightsOf(board_, card.id);
        if (restyle) {
            // Made before the old drawing is let go, while board_ already holds the new styles
            // that styledDrawing() reads.
            DrawingPtr restyledDrawing = styledDrawing(card);
            letGo(std::exchange(drawings_[card.id], std::move(restyledDrawing)));
            rasterCache_.invalidate(card.id);
            restyled.push_back(card.id);
        }
    }
    holdTypeset(restyled);

    // Notes are laid out again only when new or when their text, width or colour changed; a note that
    // only moved keeps its drawing.
    QSet<QUuid> noteIDs;
    for (const BoardNote& note : board_.notes) noteIDs.insert(note.id);
    for (auto it = noteDrawings_.begin(); it != noteDrawings_.end();)
        it = noteIDs.contains(it.key()) ? std::next(it) : noteDrawings_.erase(it);
    for (const BoardNote& note : board_.notes) {
        auto it = noteDrawings_.constFind(note.id);
        // The drawing keeps a copy of the note, so these three fields are compared with what was
        // laid out. The position is not among them: noteFrames() takes it from the board.
        if (it == noteDrawings_.constEnd() || (*it)->note.text != note.text || (*it)->note.width != note.width ||
            (*it)->note.color != note.color)
            noteDrawings_.insert(note.id, std::make_shared<const CanvasNoteDrawing>(note));
    }

    QSet<BoardRef> selection;
    // Cards are kept here, as update() prunes them; a note stays selected while it has a drawing,
    // which after the loops above means while it is on the board.
    for (const BoardRef& ref : std::as_const(selection_))
        if (ref.kind == BoardRef::Kind::card || noteDrawings_.contains(ref.id)) selection.insert(ref);
    setSelection(std::move(selection));

    QSet<QUuid> shapeIDs;
    for (const BoardShape& shape : board_.shapes)
        if (selectedShapeIDs_.contains(shape.id)) shapeIDs.insert(shape.id);
    setSelectedShapeIDs(std::move(shapeIDs));
    if (selectedGroupID_ && std::none_of(board_.groups.begin(), board_.groups.end(),
                                         [&](const BoardGroup& g) { return g.id == *selectedGroupID_; }))
        setSelectedGroupID(std::nullopt);
}

void CanvasScene::updatePending(std::optional<std::pair<int, double>> pending) {
    // Absent and negative counts both become 0, which means no ghost card. An unchanged count
    // returns below before anything is announced.
    const int n = pending ? std::max(pending->first, 0) : 0;
    if ((!ghost_ && n == 0) || (ghost_ && ghost_->count == n)) return;
    notify();
    if (n > 0)
        ghost_.emplace(n);
    else
        ghost_.reset();
    // The ghost takes part in contentBounds(), so its frame has to be current before the whole
    // lesson is fitted into the view again.
    refreshGhostFrame();
    if (showingAll_) showAll();
}

void CanvasScene::updateSize(QSizeF size) {
    if (size == size_) return;
    notify();
    size_ = size;
    // All three steps give up while the view is too small, so content that arrived before the view
    // had a size is fitted or revealed from here. The order matters little: a step with nothing
    // waiting does nothing.
    if (showingAll_) showAll();
    fitInitialContent();
    revealPendingCard();
}

void CanvasScene::updatePlayback(std::optional<double> positionSec, const std::vector<AudioSpan>& spans) {
    // Announces nothing itself. The position changes many times a second, and
    // refreshActivePoints() announces a change when the set of playing points differs.
    positionSec_ = positionSec;
    playingSpans_ = spans;
    refreshActivePoints();
}

void CanvasScene::relayout() {
    notify();
    layout(cards_, deckPages());
}

// --- Layout --------------------------------------------------------------------------------------

void CanvasScene::layout(const std::vector<NoteCard>& cards, const std::vector<DeckPage>& pages) {
    // Heights come first, then the pages, then the cards, which are laid out with the pages as
    // obstacles. Cards and pages are parameters and not read from the fields because finishMove()
    // passes copies that have a new position.
    CanvasLayout::Heights heights;
    heights.reserve(drawings_.size());
    for (auto it = drawings_.constBegin(); it != drawings_.constEnd(); ++it) heights.insert(it.key(), (*it)->height);
    pageFrames_ = CanvasLayout::pageFrames(pages, cards, heights);
    std::vector<CanvasRect> obstacles(pageFrames_.begin(), pageFrames_.end());
    frames_ = CanvasLayout::frames(cards, heights, obstacles);
    // Applied last, so that a layout in the middle of a group drag, such as one caused by a new
    // card, leaves the dragged cards under the pointer.
    for (auto it = groupOrigins_.constBegin(); it != groupOrigins_.constEnd(); ++it)
        if (auto f = frames_.find(it.key()); f != frames_.end()) *f = f->withOrigin(*it);
    refreshGhostFrame();
}

void CanvasScene::refreshGhostFrame() {
    if (!ghost_) {
        ghostFrame_.reset();
        return;
    }
    // Needs the frames of cards and pages to be current, since the ghost is put where the next
    // card without a place of its own would go.
    std::vector<CanvasRect> obstacles(pageFrames_.begin(), pageFrames_.end());
    ghostFrame_ = CanvasLayout::nextAutomaticFrame(cards_, frames_, obstacles, CanvasLayout::ghostHeight);
}

CanvasRect CanvasScene::contentBounds() const {
    // Starts from null, which a union ignores, so an empty canvas gives null and callers test for
    // that before they fit the view.
    CanvasRect r = CanvasRect::null();
    for (const CanvasRect& f : frames_) r = r.united(f);
    for (const CanvasRect& f : pageFrames_) r = r.united(f);
    for (const CanvasRect& f : noteFrames()) r = r.united(f);
    for (const CanvasRect& f : groupFrames()) r = r.united(f);
    if (!board_.shapes.empty()) {
        // Shapes may be tied to cards or notes, so their bounds depend on where those are now; the
        // map is built once for all shapes.
        const auto selectable = selectableFrames();
        for (const BoardShape& shape : board_.shapes)
            r = r.united(CanvasBoardDrawing::bounds(shape, selectable).grownBy(CanvasLayout::shapeMargin));
    }
    if (ghostFrame_) r = r.united(*ghostFrame_);
    return r;
}

std::optional<QUuid> CanvasScene::nearbyPage(const CanvasRect& r) const {
    if (!deck_) return std::nullopt;
    std::optional<QUuid> best;
    double bestDistance = 0;
    for (const DeckPage& page : deck_->pages) {
        auto it = pageFrames_.constFind(page.id);
        if (it == pageFrames_.constEnd()) continue;
        const CanvasRect& f = *it;
        // The gap along one axis, 0 where the two overlap. For a page from x 0 to 100 and a card
        // from 130 to 200 it is 30; with a vertical gap of 40 the distance is 50. At equal
        // distance the page that comes first in the deck stays.
        const double dx = std::max({f.minX() - r.maxX(), r.minX() - f.maxX(), 0.0});
        const double dy = std::max({f.minY() - r.maxY(), r.minY() - f.maxY(), 0.0});
        const double distance = std::hypot(dx, dy);
        if (distance <= CanvasLayout::nearbyPageDistance && (!best || distance < bestDistance)) {
            best = page.id;
            bestDistance = distance;
        }
    }
    return best;
}

// --- Viewport ------------------------------------------------------------------------------------

void CanvasScene::userMovedView() {
    const double now = clock_->uptime();
    // From here on the view belongs to the student: later cards and size changes no longer fit the
    // lesson again, and both kinds of following wait their delay from now.
    needsInitialFit_ = false;
    showingAll_ = false;
    newCardFollow_.resumeAt = now + newCardFollow_.delay;
    follow_.resumeAt = now + follow_.delay;
    // A waiting card and the playback follow may have timers set for the earlier times; both calls
    // drop those and set new ones.
    revealPendingCard();
    scheduleFollow();
}

void CanvasScene::pan(QSizeF by) {
    userMovedView();
    placedByHand_ = true;
    stopAnimation();
    notify();
    // The offset is in view units, so the distance is added as it is, whatever the zoom.
    viewport_.offset += QPointF(by.width(), by.height());
}

void CanvasScene::zoom(double factor, QPointF anchor) {
    userMovedView();
    placedByHand_ = true;
    stopAnimation();
    notify();
    viewport_.zoom(factor, anchor);
}

void CanvasScene::fitAll(bool animated) {
    userMovedView();
    // Everything in view, as the program would show it.
    placedByHand_ = false;
    // Fits everything however small it gets, unlike settledView(), which turns to the newest card
    // when the text would be too small to read.
    const CanvasViewport target = CanvasViewport::fitting(contentBounds(), size_);
    if (animated) {
        animate(target);
    } else {
        stopAnimation();
        notify();
        viewport_ = target;
    }
}

void CanvasScene::reveal(const CanvasRect& rect) {
    // This entry counts as placing by hand, so the end of a recording does not move the view to
    // the whole lesson. Reveals the scene makes itself call revealFor() directly and leave the
    // flag alone.
    placedByHand_ = true;
    revealFor(rect);
}

void CanvasScene::revealFor(const CanvasRect& rect) {
    showingAll_ = false;
    const double w = size_.width();
    const double h = size_.height();
    const CanvasRect r = rect.standardized();
    // A view no larger than the margins, or a degenerate rectangle, has no sensible target.
    if (w <= 96 || h <= 120 || r.isNull()) return;
    // Leaves 96 across and 120 down as margins. In a view of 1096 by 820 a 500 by 350 rectangle
    // allows 1000/500 = 2, but the last step caps the scale at the current one, so revealing does
    // not zoom in. That cap also wins over the lower limit of 0.25.
    double s = std::min((w - 96) / r.width, (h - 120) / r.height);
    s = std::max(s, 0.25);
    s = std::min(s, viewport_.scale);
    CanvasViewport target;
    target.scale = s;
    // A rectangle that fits is centred in the height less 48: at 820 high its middle goes to 386.
    // A taller one is put with its top 40 below the view's top, so reading starts at its
    // beginning.
    const double y = r.height * s <= h - 120 ? (h - 48) * 0.5 - r.midY() * s : 40 - r.minY() * s;
    target.offset = QPointF(w * 0.5 - r.midX() * s, y);
    // Extreme coordinates can overflow in the products above, and a viewport that is not finite
    // would spoil each mapping after it, so the view stays where it is.
    if (!std::isfinite(target.scale) || !std::isfinite(target.offset.x()) || !std::isfinite(target.offset.y())) return;
    animate(target);
}

void CanvasScene::setListening(bool listening) {
    if (listening == listening_) return;
    listening_ = listening;
    if (listening) {
        // While listening, new cards are revealed one by one, so the whole lesson is no longer
        // fitted on each update.
        showingAll_ = false;
        return;
    }
    // A view the student placed is left alone when listening ends.
    if (placedByHand_) return;
    // The card revealed next would only move the view away from the whole lesson.
    pendingRevealID_.reset();
    newCardTimer_.reset();
    showingAll_ = true;
    showAll();
}

void CanvasScene::showAll() {
    const CanvasRect content = contentBounds();
    // The negated comparisons also refuse a NaN size. The same bounds guard fitInitialContent()
    // and revealPendingCard().
    if (content.isNull() || !(size_.width() > 64) || !(size_.height() > 120)) return;
    stopAnimation();
    notify();
    viewport_ = settledView();
    needsInitialFit_ = false;
}

void CanvasScene::fitInitialContent() {
    // Waits with the flag set until there is content and a usable size. It announces nothing,
    // since both callers have done so before they change their own fields.
    if (!needsInitialFit_) return;
    const CanvasRect content = contentBounds();
    if (content.isNull() || !(size_.width() > 64) || !(size_.height() > 120)) return;
    viewport_ = settledView();
    needsInitialFit_ = false;
}

CanvasViewport CanvasScene::settledView() const {
    const CanvasViewport whole = CanvasViewport::fitting(contentBounds(), size_);
    // The whole lesson is shown while its text stays readable at that scale, or when there is no
    // card to turn to. Otherwise the view is set for reading the newest card.
    if (whole.scale >= CanvasViewport::readableScale || cards_.empty()) return whole;
    const auto newest = frames_.constFind(cards_.back().id);
    if (newest == frames_.constEnd()) return whole;
    // The card before the newest is passed along so the view can take it into account; null stands
    // for there being none, or none with a frame.
    const CanvasRect before = cards_.size() > 1 ? frames_.value(cards_[cards_.size() - 2].id, CanvasRect::null()) : CanvasRect::null();
    return CanvasViewport::reading(*newest, before, size_);
}

std::vector<QUuid> CanvasScene::visibleIDs() const {
    const CanvasRect visible = viewport_.visibleRect(size_).grownBy(visibilitySlack);
    std::vector<QUuid> ids;
    // The ids come in the order of cards_, which cardPaintOrder() relies on to put later cards on
    // top.
    for (const NoteCard& card : cards_)
        if (auto it = frames_.constFind(card.id); it != frames_.constEnd() && it->intersects(visible)) ids.push_back(card.id);
    return ids;
}

std::vector<QUuid> CanvasScene::visiblePageIDs() const {
    std::vector<QUuid> ids;
    if (!deck_) return ids;
    const CanvasRect visible = viewport_.visibleRect(size_).grownBy(visibilitySlack);
    for (const DeckPage& page : deck_->pages)
        if (auto it = pageFrames_.constFind(page.id); it != pageFrames_.constEnd() && it->intersects(visible))
            ids.push_back(page.id);
    return ids;
}

void CanvasScene::animate(const CanvasViewport& target) {
    stopAnimation();
    // With reduced motion the view jumps to the target, and no timer is made.
    if (clock_->reduceMotion()) {
        notify();
        viewport_ = target;
        return;
    }
    // Starts from the viewport as it is now, so an animation that interrupts another goes on from
    // where that one had got to.
    animationFrom_ = viewport_;
    animationTo_ = target;
    animationStart_ = clock_->uptime();
    // One precise 16 ms timer stands for the display's frame clock; it dies with the scene.
    animation_ = clock_->repeating(frameSeconds, [this] { tick(); });
}

void CanvasScene::tick() {
    const double t = std::min((clock_->uptime() - animationStart_) / animationSeconds, 1.0);
    // Eases in and out, slow at both ends: t = 0.25 gives 0.0625 × 2.5 = 0.156, t = 0.5 gives 0.5.
    // At t = 1 it gives 1.
    const double e = t * t * (3 - 2 * t);
    notify();
    viewport_.scale = animationFrom_.scale + (animationTo_.scale - animationFrom_.scale) * e;
    viewport_.offset = animationFrom_.offset + (animationTo_.offset - animationFrom_.offset) * e;
    if (t >= 1) {
        // Set to the exact target, without the rounding of the interpolation. The animation is
        // stopped before following is tried, because followPlayback() does nothing while one runs.
        viewport_ = animationTo_;
        stopAnimation();
        followPlayback(clock_->uptime());
    }
}

void CanvasScene::stopAnimation() { animation_.reset(); }

void CanvasScene::beginInteraction(Interaction kind) {
    interactions_.insert(kind);
    // The follow timer is dropped and no new one made here; endInteraction() sets it once nothing
    // is going on. Kinds are kept in a set, so beginning the same kind twice still ends with one
    // call.
    showingAll_ = false; // the student works on the canvas: it stays where it is
    follow_.resumeAt = clock_->uptime() + follow_.delay;
    followTimer_.reset();
    stopAnimation();
}

void CanvasScene::endInteraction(Interaction kind) {
    interactions_.remove(kind);
    follow_.resumeAt = clock_->uptime() + follow_.delay;
    // Another kind of interaction may still be going on, and following must wait for that too.
    // revealPendingCard() makes the same check itself.
    if (interactions_.isEmpty()) scheduleFollow();
    revealPendingCard();
}

void CanvasScene::cancelInteractions() {
    interactions_.clear();
    followTimer_.reset();
    newCardTimer_.reset();
    newCardFollow_ = CanvasFollow{10, 0};
    highlight_.reset();
    if (!textSelection_.empty()) {
        notify();
        textSelection_.clear();
    }
    setSnapTarget(std::nullopt);
    activePointIDs_.clear();
    approximatePointIDs_.clear();
    setShapePreview(std::nullopt);
    setNoteOrigins({});
    groupOrigins_.clear();
    if (marquee_) {
        notify();
        marquee_.reset();
    }
    pendingRevealID_.reset();
    // A card or page being dragged goes back to its stored place, as finishMove() with `cancelled`
    // lays out the untouched records. The group origins are cleared before this because layout()
    // would apply them again.
    finishMove(true);
    stopAnimation();
}

// --- Playback highlight and follow ---------------------------------------------------------------

void CanvasScene::refreshActivePoints() {
    // A highlight the host has given wins over the position and spans, so it is applied again, for
    // instance after the cards have changed.
    if (highlight_) {
        applyHighlights(*highlight_);
        return;
    }
    // A span counts as playing from 3 s before its start until just before its end: 10 to 20 plays
    // from 7 up to, but not at, 20. The pointers are into playingSpans_, which does not change in
    // this function.
    std::vector<const AudioSpan*> playing;
    if (positionSec_)
        for (const AudioSpan& s : playingSpans_)
            if (std::max(s.startSec - 3, 0.0) <= *positionSec_ && *positionSec_ < s.endSec) playing.push_back(&s);
    QSet<QUuid> active, approximate;
    for (const NoteCard& card : cards_)
        for (const NotePoint& point : card.points) {
            // A point is active when one of its spans equals a playing one. Spans that merely
            // overlap in time do not match, so points of other cards recorded at the same moment
            // stay quiet.
            const bool matches = std::any_of(point.spans.begin(), point.spans.end(), [&](const AudioSpan& s) {
                return std::any_of(playing.begin(), playing.end(), [&](const AudioSpan* p) { return *p == s; });
            });
            if (!matches) continue;
            active.insert(point.id);
            if (std::any_of(point.spans.begin(), point.spans.end(),
                            [](const AudioSpan& s) { return s.precision == AudioSpan::Precision::cardRange; }))
                approximate.insert(point.id);
        }
    if (active == activePointIDs_) return;
    notify();
    activePointIDs_ = std::move(active);
    approximatePointIDs_ = std::move(approximate);
}

void CanvasScene::applyHighlights(const CanvasPlaybackHighlight& h) {
    QSet<QUuid> active, approximate;
    for (const NoteCard& card : cards_)
        for (const NotePoint& point : card.points) {
            // A point named in both sets is treated as exact and is not drawn dashed.
            const bool exact = h.exact.contains(point.id);
            const bool near = h.approximate.contains(point.id);
            if (exact || near) active.insert(point.id);
            if (near && !exact) approximate.insert(point.id);
        }
    if (active == activePointIDs_ && approximate == approximatePointIDs_) return;
    notify();
    activePointIDs_ = std::move(active);
    approximatePointIDs_ = std::move(approximate);
}

void CanvasScene::updateHighlights(const CanvasPlaybackHighlight& h) {
    // When following ends, an animation under way may be one it started, so the view stops where
    // it is. followPlayback() below then drops the waiting timer.
    if (highlight_ && highlight_->following && !h.following) stopAnimation();
    highlight_ = h;
    applyHighlights(h);
    followPlayback(clock_->uptime());
}

void CanvasScene::followPlayback(double now) {
    // Not following, or nothing to follow: a timer still waiting has lost its purpose.
    if (!highlight_ || !highlight_->following || activePointIDs_.isEmpty()) {
        followTimer_.reset();
        return;
    }
    // No timer is needed here, since endInteraction() schedules the next try.
    if (!interactions_.isEmpty()) return;
    if (now < follow_.resumeAt) {
        scheduleFollow();
        return;
    }
    // Likewise tick() tries again when the animation is done.
    if (animation_) return;
    // Exact points decide where to go; approximate ones are followed when there are no others.
    QSet<QUuid> targets = activePointIDs_ - approximatePointIDs_;
    if (targets.isEmpty()) targets = activePointIDs_;
    // The first card in lecture order that holds a target decides, and the loop ends with it even
    // if it is on view already. Otherwise the view would go on to a later card that shares the
    // moment.
    for (const QUuid& cardID : lectureOrder_) {
        auto drawing = drawings_.constFind(cardID);
        if (drawing == drawings_.constEnd()) continue;
        const auto& points = (*drawing)->card.points;
        if (std::none_of(points.begin(), points.end(), [&](const NotePoint& p) { return targets.contains(p.id); }))
            continue;
        if (auto frame = frames_.constFind(cardID);
            frame != frames_.constEnd() && !frame->intersects(viewport_.visibleRect(size_)))
            revealFor(*frame);
        return;
    }
}

void CanvasScene::scheduleFollow() {
    followTimer_.reset();
    if (!highlight_ || !highlight_->following) return;
    // Waits at least 0.01 s, so a time that has passed or is about to still goes through the timer
    // and not through a call from within the caller.
    const double wait = std::max(follow_.resumeAt - clock_->uptime(), 0.01);
    followTimer_ = clock_->singleShot(wait, [this] {
        followTimer_.reset();
        followPlayback(clock_->uptime());
    });
}

void CanvasScene::revealPendingCard() {
    // Whoever calls this replaces the waiting timer. On the returns below the card stays pending,
    // and the end of an interaction, a new size or a view change tries again.
    newCardTimer_.reset();
    if (!interactions_.isEmpty()) return;
    if (!(size_.width() > 64) || !(size_.height() > 120)) return;
    if (!pendingRevealID_) return;
    const double now = clock_->uptime();
    if (now >= newCardFollow_.resumeAt) {
        // Copied and cleared before the view moves, so one card is revealed once. A card without a
        // frame by now is dropped without moving the view.
        const QUuid id = *pendingRevealID_;
        pendingRevealID_.reset();
        if (auto frame = frames_.constFind(id); frame != frames_.constEnd()) {
            // The scene chose this view, so it may later be replaced by the whole lesson when
            // listening ends.
            placedByHand_ = false;
            revealFor(*frame);
        }
        return;
    }
    newCardTimer_ = clock_->singleShot(std::max(newCardFollow_.resumeAt - now, 0.01), [this] {
        revealPendingCard(); // drops this timer first
    });
}

// --- Selection and moves -------------------------------------------------------------------------

void CanvasScene::select(std::optional<BoardRef> ref, bool extending) {
    // Pages and groups do not join a selection of cards and notes, so they are dropped even when
    // extending; shapes stay selected in that case.
    setSelectedPageID(std::nullopt);
    setSelectedGroupID(std::nullopt);
    if (!extending && !selectedShapeIDs_.isEmpty()) {
        notify();
        selectedShapeIDs_.clear();
    }
    QSet<BoardRef> next;
    if (!ref) {
        // Extending with nothing under the pointer keeps the selection; without extending, the
        // empty `next` clears it.
        if (extending) return;
    } else if (!extending) {
        next.insert(*ref);
    } else {
        next = selection_;
        // Toggles: remove() answers false when the ref was not selected, and then it is added.
        if (!next.remove(*ref)) next.insert(*ref);
    }
    setSelection(std::move(next));
}

void CanvasScene::selectIn(const CanvasRect& rect, const QSet<BoardRef>& base) {
    setMarquee(rect);
    // Starts from `base` at each step of the drag and not from the current selection, so an item
    // the marquee has left again is no longer selected unless it was in the base.
    QSet<BoardRef> next = base;
    const auto selectable = selectableFrames();
    for (auto it = selectable.constBegin(); it != selectable.constEnd(); ++it)
        if (it->intersects(rect)) next.insert(it.key());
    setSelection(std::move(next));
}

void CanvasScene::setSelectedID(std::optional<QUuid> id) {
    if (id && pageFrames_.contains(*id)) {
        // A page and a selection of cards or notes exclude each other. For a card, select() clears
        // the page.
        if (!selection_.isEmpty()) setSelection({});
        setSelectedPageID(id);
        return;
    }
    select(id ? std::optional<BoardRef>(BoardRef{BoardRef::Kind::card, *id}) : std::nullopt, false);
}

std::vector<QUuid> CanvasScene::selectedCardIDs() const {
    std::vector<QUuid> ids;
    // Goes through the cards and not through the set, which has no order, so the ids come in card
    // order.
    for (const NoteCard& card : cards_)
        if (selection_.contains(BoardRef{BoardRef::Kind::card, card.id})) ids.push_back(card.id);
    return ids;
}

std::optional<QUuid> CanvasScene::hitTest(QPointF point) const {
    if (cards_.empty()) return std::nullopt;
    const QPointF c = viewport_.toCanvas(point);
    auto hits = [&](const NoteCard& card) {
        auto frame = frames_.constFind(card.id);
        return frame != frames_.constEnd() && frame->contains(c);
    };
    // Searched in the reverse of cardPaintOrder(): selected cards are painted last and so are
    // tried first, and within both rounds the later card lies on top. The first hit is therefore
    // the card seen under the pointer.
    for (auto it = cards_.rbegin(); it != cards_.rend(); ++it)
        if (selection_.contains(BoardRef{BoardRef::Kind::card, it->id}) && hits(*it)) return it->id;
    for (auto it = cards_.rbegin(); it != cards_.rend(); ++it)
        if (hits(*it)) return it->id;
    return std::nullopt;
}

std::optional<QUuid> CanvasScene::pointHitTest(QPointF point, const QUuid& cardID) const {
    auto frame = frames_.constFind(cardID);
    auto drawing = drawings_.constFind(cardID);
    if (frame == frames_.constEnd() || drawing == drawings_.constEnd()) return std::nullopt;
    // From the view to the canvas, then relative to the card's corner, which is where the
    // drawing's point frames are measured from.
    const QPointF local = viewport_.toCanvas(point) - frame->origin();
    for (const NotePoint& p : (*drawing)->card.points)
        if (auto r = (*drawing)->pointFrames.constFind(p.id); r != (*drawing)->pointFrames.constEnd() && r->contains(local))
            return p.id;
    return std::nullopt;
}

std::optional<CanvasScene::PlayHit> CanvasScene::playHitTest(QPointF point) const {
    const auto cardID = hitTest(point);
    if (!cardID) return std::nullopt;
    auto drawing = drawings_.constFind(*cardID);
    if (drawing == drawings_.constEnd()) return std::nullopt;
    // The card has a frame, as hitTest() found it by that frame, so the default of value() does
    // not come up.
    const QPointF local = viewport_.toCanvas(point) - frames_.value(*cardID).origin();
    for (const NotePoint& p : (*drawing)->card.points)
        if (auto r = (*drawing)->playFrames.constFind(p.id); r != (*drawing)->playFrames.constEnd() && r->contains(local))
            return PlayHit{*cardID, p.id};
    return std::nullopt;
}

std::optional<CanvasSourceRequest> CanvasScene::sourceHitTest(QPointF point) const {
    const auto cardID = hitTest(point);
    if (!cardID) return std::nullopt;
    auto drawing = drawings_.constFind(*cardID);
    if (drawing == drawings_.constEnd()) return std::nullopt;
    const QPointF local = viewport_.toCanvas(point) - frames_.value(*cardID).origin();
    // The card's own source label is tried before those of its points, and gives a request without
    // a point.
    if ((*drawing)->cardSourceFrame.contains(local)) return CanvasSourceRequest{*cardID, std::nullopt};
    for (const NotePoint& p : (*drawing)->card.points)
        if (auto r = (*drawing)->sourceFrames.constFind(p.id); r != (*drawing)->sourceFrames.constEnd() && r->contains(local))
            return CanvasSourceRequest{*cardID, p.id};
    return std::nullopt;
}

std::optional<QUuid> CanvasScene::pageHitTest(QPointF point) const {
    // Cards are painted over pages, so a card under the pointer hides the page there.
    if (hitTest(point)) return std::nullopt;
    const QPointF c = viewport_.toCanvas(point);
    // The selected page is tried first, so where pages overlap a further click or drag stays with
    // it; then the last in the deck.
    if (selectedPageID_)
        if (auto f = pageFrames_.constFind(*selectedPageID_); f != pageFrames_.constEnd() && f->contains(c))
            return selectedPageID_;
    if (!deck_) return std::nullopt;
    for (auto it = deck_->pages.rbegin(); it != deck_->pages.rend(); ++it)
        if (auto f = pageFrames_.constFind(it->id); f != pageFrames_.constEnd() && f->contains(c)) return it->id;
    return std::nullopt;
}

void CanvasScene::previewGroup(QHash<QUuid, QPointF> origins) {
    notify();
    // Kept besides moving the frames, so that layout() can put the cards there again. No layout is
    // run here, and the other cards stay still during the drag.
    groupOrigins_ = std::move(origins);
    for (auto it = groupOrigins_.constBegin(); it != groupOrigins_.constEnd(); ++it)
        if (auto f = frames_.find(it.key()); f != frames_.end()) *f = f->withOrigin(*it);
}

void CanvasScene::finishGroupPreview() {
    // Cleared before the layout, which would otherwise move the cards to the dragged places again.
    // The cards go where their records say.
    groupOrigins_.clear();
    notify();
    layout(cards_, deckPages());
}

void CanvasScene::updateDeckFolder(std::optional<QString> folder, bool writable) {
    notify();
    deckImages_.setFolder(std::move(folder), writable);
}

void CanvasScene::drawPages(QPainter& painter) {
    if (!deck_) return;
    // The page a dragged card would be linked to if dropped now, passed on so it can be marked. A
    // dragged page has no entry in frames_ and gives no candidate.
    std::optional<QUuid> candidate;
    if (movePreview_)
        if (auto frame = frames_.constFind(movePreview_->id); frame != frames_.constEnd()) candidate = nearbyPage(*frame);
    const std::vector<QUuid> visible = visiblePageIDs();
    const QSet<QUuid> shown(visible.begin(), visible.end());
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Gets device pixels per canvas unit and the number of pages on view before the first page of
    // the frame is drawn.
    deckImages_.beginFrame(viewport_.scale * ratio, int(visible.size()));
    for (const DeckPage& page : deck_->pages) {
        auto frame = pageFrames_.constFind(page.id);
        if (!shown.contains(page.id) || frame == pageFrames_.constEnd()) continue;
        deckImages_.draw(page, QRectF(frame->x, frame->y, frame->width, frame->height), false, candidate == page.id,
                         painter);
    }
}

void CanvasScene::drawSelection(QPainter& painter) const {
    const QColor blue(0, 122, 255);
    const double scale = viewport_.scale;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Divided by the scale to stay 2 wide in the view: at scale 0.5 the pen is 4 canvas units. The
    // corner radius of 14 is not divided and so grows and shrinks with the card.
    QPen pen(blue, 2 / scale);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const auto selectable = selectableFrames();
    auto outline = [&](const CanvasRect& r) { painter.drawRoundedRect(QRectF(r.x, r.y, r.width, r.height), 14, 14); };
    for (const BoardRef& ref : selection_)
        if (auto f = selectable.constFind(ref); f != selectable.constEnd()) outline(*f);
    if (selectedPageID_)
        if (auto f = pageFrames_.constFind(*selectedPageID_); f != pageFrames_.constEnd()) outline(*f);
    for (const BoardShape& stored : board_.shapes) {
        if (!selectedShapeIDs_.contains(stored.id)) continue;
        // While a shape is being changed its handles follow the preview and not the stored shape.
        const BoardShape& shape = shapePreview_ && shapePreview_->id == stored.id ? *shapePreview_ : stored;
        const auto [from, to] = CanvasBoardDrawing::endpoints(shape, selectable);
        painter.setBrush(Qt::white);
        for (QPointF end : {from, to}) painter.drawEllipse(end, 5 / scale, 5 / scale);
        painter.setBrush(Qt::NoBrush);
    }
    if (selectedGroupID_) {
        const Frames groups = groupFrames();
        if (auto f = groups.constFind(*selectedGroupID_); f != groups.constEnd())
            painter.drawRect(QRectF(f->x, f->y, f->width, f->height));
    }
    if (marquee_) {
        const QRectF m(marquee_->x, marquee_->y, marquee_->width, marquee_->height);
        QColor fill = blue;
        fill.setAlphaF(0.08);
        painter.fillRect(m, fill);
        pen.setWidthF(1 / scale);
        painter.setPen(pen);
        painter.drawRect(m);
    }
    painter.restore();
}

std::vector<QUuid> CanvasScene::cardPaintOrder() const {
    const std::vector<QUuid> visible = visibleIDs();
    std::vector<QUuid> order;
    order.reserve(visible.size());
    // Two passes keep the card order within the unselected and the selected ones, with the
    // selected on top. hitTest() searches in the reverse of this, so the two have to change
    // together.
    for (const QUuid& id : visible)
        if (!selection_.contains(BoardRef{BoardRef::Kind::card, id})) order.push_back(id);
    for (const QUuid& id : visible)
        if (selection_.contains(BoardRef{BoardRef::Kind::card, id})) order.push_back(id);
    return order;
}

void CanvasScene::drawCards(QPainter& painter) { drawCardLayer(painter, cardPaintOrder(), false); }

void CanvasScene::drawCardLayer(QPainter& painter, const std::vector<QUuid>& order, bool withPageLinks,
                                std::optional<double> frameStart) {
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const double density = viewport_.scale * ratio;
    // Collected once for the three passes below. Each entry holds a reference to its drawing, and
    // a card without a frame or a drawing is left out.
    std::vector<std::pair<CanvasRect, DrawingPtr>> cards;
    cards.reserve(order.size());
    for (const QUuid& id : order) {
        auto frame = frames_.constFind(id);
        auto drawing = drawings_.constFind(id);
        if (frame != frames_.constEnd() && drawing != drawings_.constEnd()) cards.emplace_back(*frame, *drawing);
    }
    holdTypeset(order);
    // Bitmaps this frame draws are marked first, so that making the missing ones evicts none of them.
    // Only the parts of cards on view are made and drawn.
    const CanvasRect view = viewport_.visibleRect(size_);
    const QRectF visible(view.x, view.y, view.width, view.height);
    rasterCache_.beginFrame(clock_.get(), density, frameStart);
    for (const auto& [frame, drawing] : cards) rasterCache_.touch(drawing, density, frame.origin(), visible);
    for (const auto& [frame, drawing] : cards)
        if (!rasterCache_.prepare(drawing, density, frame.origin(), visible)) break;
    // Cards whose bitmaps did not get ready in time are drawn too, from what the cache holds or as
    // a placeholder; scheduleFill() then brings another frame.
    for (const auto& [frame, drawing] : cards) {
        rasterCache_.drawCard(painter, drawing, frame.origin(), viewport_.scale, visible);
        if (withPageLinks) drawPageLink(painter, drawing->card, frame);
    }
    if (rasterCache_.endFrame()) scheduleFill();
}

void CanvasScene::holdTypeset(const std::vector<QUuid>& drawn) {
    // Goes backwards so that the first id of `drawn` ends up at the front. Moving an entry with
    // splice() keeps its iterator valid, so the index needs no update.
    for (auto it = drawn.rbegin(); it != drawn.rend(); ++it) {
        if (auto found = typesetIndex_.constFind(*it); found != typesetIndex_.constEnd()) {
            typesetOrder_.splice(typesetOrder_.begin(), typesetOrder_, *found);
        } else {
            typesetOrder_.push_front(*it);
            typesetIndex_.insert(*it, typesetOrder_.begin());
        }
    }
    // The cards just drawn sit at the front and the limit has room for all of them, so releasing
    // from the back reaches cards drawn earlier.
    typesetLimit_ = drawn.size() + size_t(typesetCards);
    releaseTypesetBeyondLimit();
}

void CanvasScene::releaseTypesetBeyondLimit() {
    // A whole lesson's cards are typeset as it opens, and letting go of them all at once would hold its
    // first frame up (2,000 cards: 9 ms).
    for (size_t released = 0; typesetOrder_.size() > typesetLimit_; ++released) {
        // What is left waits for a zero-delay timer, one at a time. The limit is read again then,
        // so a frame drawn in between has its say.
        if (released == releasesPerTurn) {
            if (!releaseTimer_)
                releaseTimer_ = clock_->singleShot(0, [this] {
                    releaseTimer_.reset();
                    releaseTypesetBeyondLimit();
                });
            return;
        }
        const QUuid id = typesetOrder_.back();
        typesetOrder_.pop_back();
        typesetIndex_.remove(id);
        // The card may have gone since, and then its entry is just dropped. The drawing itself
        // stays, with its frames and height; its typeset text is what is released.
        if (auto drawing = drawings_.constFind(id); drawing != drawings_.constEnd()) (*drawing)->releaseTypeset();
    }
}

void CanvasScene::scheduleFill() {
    // Several frames before the timer fires ask for one further frame. It announces a change
    // without changing a field, which is what has the canvas painted again.
    if (fillTimer_) return;
    fillTimer_ = clock_->singleShot(0, [this] {
        fillTimer_.reset();
        notify();
    });
}

void CanvasScene::draw(QPainter& painter) {
    // Read before anything is painted, so the time spent on the grid, pages and shapes counts
    // against the slice the cards' bitmaps get.
    const double frameStart = clock_->uptime();
    const QColor blue(0, 122, 255);
    painter.save();
    const QTransform base = painter.worldTransform();
    dotGrid_.draw(painter, size_, viewport_);

    // From here on everything is painted in canvas coordinates, from back to front: groups, the
    // lecture chain, pages, cards, the ghost, shapes and notes, playback marks, and last the
    // selection and the snap target.
    painter.translate(viewport_.offset);
    painter.scale(viewport_.scale, viewport_.scale);
    const double scale = viewport_.scale;

    if (!board_.groups.empty()) {
        const Frames groups = groupFrames();
        for (const BoardGroup& group : board_.groups)
            if (auto f = groups.constFind(group.id); f != groups.constEnd()) CanvasBoardDrawing::draw(painter, group, *f);
    }
    const CanvasRect visible = viewport_.visibleRect(size_).grownBy(visibilitySlack);
    if (showLectureChain_)
        CanvasChainDrawing::draw(painter, CanvasChainDrawing::links(lectureOrder_, frames_), scale, visible);

    drawPages(painter);

    const auto selectable = selectableFrames();
    bool fromLayer;
    {
        // Made with the painter as it is before the viewport transform.
        painter.save();
        // prepareBoardLayer() looks at the painter's transform to see whether the layer can be
        // used, and with the viewport's zoom in it that test would fail. restore() brings the
        // viewport back.
        painter.resetTransform();
        painter.setWorldTransform(base);
        fromLayer = prepareBoardLayer(painter, selectable, visible);
        painter.restore();
    }
    // Worked out once, so that cards and their playback marks go through the same list.
    const std::vector<QUuid> order = cardPaintOrder();
    drawCardLayer(painter, order, true, frameStart);

    if (ghost_ && ghostFrame_) ghost_->draw(painter, *ghostFrame_);

    drawBoardOverlay(painter, selectable, visible, fromLayer);

    // Playback marks are painted after shapes and notes, so those do not cover them. The visible
    // rectangle is moved into the card's own coordinates, in which the rows are measured.
    for (const QUuid& id : order) {
        auto frame = frames_.constFind(id);
        auto drawing = drawings_.constFind(id);
        if (frame != frames_.constEnd() && drawing != drawings_.constEnd() && frame->intersects(visible))
            drawPlayback(painter, **drawing, frame->origin(), visible.offsetBy(-frame->x, -frame->y));
    }

    drawSelection(painter);
    painter.save();
    drawTextSelection(painter);
    painter.restore();

    if (snapTarget_)
        if (auto f = selectable.constFind(*snapTarget_); f != selectable.constEnd()) {
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(blue, 3 / scale));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(f->grownBy(3).toQRectF());
            painter.restore();
        }
    painter.restore();
}

void CanvasScene::drawShapesAndNotes(QPainter& painter, const QHash<BoardRef, CanvasRect>& selectable,
                                     const std::optional<CanvasRect>& visible, bool highlighters, bool others) const {
    // Splits the shapes in two groups that can be asked for separately: the layer gets the others,
    // and highlighters are drawn straight to the painter in each frame.
    auto wanted = [&](const BoardShape& shape) {
        return shape.kind == BoardShape::Kind::highlighter ? highlighters : others;
    };
    for (const BoardShape& shape : board_.shapes)
        if ((!shapePreview_ || shapePreview_->id != shape.id) && wanted(shape))
            CanvasBoardDrawing::draw(painter, shape, selectable, visible);
    // A shape under change is left out above and drawn here from the preview, on top of the other
    // shapes. Notes belong to `others` and come after the shapes.
    if (shapePreview_ && wanted(*shapePreview_)) CanvasBoardDrawing::draw(painter, *shapePreview_, selectable, visible);
    if (!others || board_.notes.empty()) return;
    const Frames notes = noteFrames();
    for (const BoardNote& note : board_.notes) {
        auto frame = notes.constFind(note.id);
        auto drawing = noteDrawings_.constFind(note.id);
        if (frame != notes.constEnd() && drawing != noteDrawings_.constEnd()) (*drawing)->draw(painter, *frame);
    }
}

bool CanvasScene::prepareBoardLayer(QPainter& painter, const QHash<BoardRef, CanvasRect>& selectable,
                                    const CanvasRect& visible) {
    // Highlighters alone need no layer, and then its memory is given back.
    const bool others = std::any_of(board_.shapes.begin(), board_.shapes.end(),
                                    [](const BoardShape& s) { return s.kind != BoardShape::Kind::highlighter; }) ||
                        !board_.notes.empty() || shapePreview_;
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QTransform device = painter.deviceTransform();
    // The layer is copied pixel for pixel, so the painter may move and scale by the device's pixel
    // ratio but not otherwise scale or turn. A painter for another use, such as a scaled export,
    // gets the board drawn directly.
    const bool plain = device.type() <= QTransform::TxScale && std::abs(device.m11() - ratio) < 1e-9 &&
                       std::abs(device.m22() - ratio) < 1e-9;
    if (!others) {
        boardKey_.reset();
        boardLayer_ = QImage();
        return false;
    }
    if (!plain) return false; // the layer stays for the next plain frame
    // Rounded up so the layer covers a part pixel at the edge: 801 at a ratio of 1.25 is 1001.25
    // and becomes 1002.
    const QSize pixels(int(std::ceil(size_.width() * ratio)), int(std::ceil(size_.height() * ratio)));
    // A view of a new size orders a fresh image and draws directly until it arrives; the key goes,
    // since it describes what the old image holds.
    if (boardLayer_.size() != pixels) {
        boardKey_.reset();
        orderBoardLayer(pixels);
        return false;
    }
    // Holds what the layer's picture depends on. Note drawings are compared by pointer, which is
    // enough because updateBoard() makes a new object when a note's look changes.
    BoardLayerKey key{viewport_, size_, ratio, board_.shapes, board_.notes, noteDrawings_, shapePreview_, selectable};
    if (boardKey_ && *boardKey_ == key) return true;
    boardKey_ = std::move(key);
    boardLayer_.setDevicePixelRatio(ratio);
    // The image is used again and still holds the last picture, so it is cleared before shapes are
    // painted over it.
    boardLayer_.fill(Qt::transparent);
    QPainter layer(&boardLayer_);
    layer.translate(viewport_.offset);
    layer.scale(viewport_.scale, viewport_.scale);
    drawShapesAndNotes(layer, selectable, visible, false, true);
    return true;
}

void CanvasScene::orderBoardLayer(QSize pixels) {
    // Frames go on while the image is being made, and without this test each of them would order
    // another.
    if (layerOrdered_ == pixels) return;
    layerOrdered_ = pixels;
    if (!layerOrder_) {
        layerOrder_ = std::make_shared<LayerOrder>();
        layerOrder_->owner = this;
    }
    // The task captures the shared order and the size but not the scene, which may be gone before
    // it runs. Allocating and filling a view-sized image touches all its memory, which is done off
    // the main thread.
    backgroundPool().start([order = layerOrder_, pixels] {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [order, image = std::move(image)]() mutable {
                // Runs on the application's thread. The image is dropped when the scene is gone or
                // when a later order asked for another size.
                CanvasScene* owner = order->owner;
                // A layer that could not be made leaves the board drawn directly, and is not asked for again.
                if (!owner || image.isNull() || image.size() != owner->layerOrdered_) return;
                owner->layerOrdered_ = QSize();
                owner->boardLayer_ = std::move(image);
                owner->notify();
            },
            Qt::QueuedConnection);
    });
}

void CanvasScene::drawBoardOverlay(QPainter& painter, const QHash<BoardRef, CanvasRect>& selectable,
                                   const CanvasRect& visible, bool fromLayer) {
    // Highlighters are painted first and so lie under the other shapes and the notes. Without the
    // layer this one call draws both groups, each shape in its list order.
    drawShapesAndNotes(painter, selectable, visible, true, !fromLayer);
    if (!fromLayer) return;
    // The layer starts at the view's origin; the painter carries the viewport.
    const QPointF origin = painter.deviceTransform().map(viewport_.toCanvas(QPointF(0, 0)));
    // Rounded to whole device pixels, 10.6 to 11, so that the copy needs no filtering.
    drawOnDevicePixels(painter, boardLayer_, QPoint(int(std::lround(origin.x())), int(std::lround(origin.y()))));
}

void CanvasScene::drawPageLink(QPainter& painter, const NoteCard& card, const CanvasRect& frame) const {
    if (!card.deckPageID || !deck_) return;
    // A card may name a page the deck no longer has, and then no link is drawn. Page indexes start
    // at 0, so index 4 is shown as page 5.
    auto page = std::find_if(deck_->pages.begin(), deck_->pages.end(),
                             [&](const DeckPage& p) { return p.id == *card.deckPageID; });
    if (page == deck_->pages.end()) return;
    const QFont font = CanvasFonts::font(12, QFont::Medium);
    painter.save();
    painter.setFont(font);
    painter.setPen(CanvasCardDrawing::readableAccent(QColor(0, 122, 255)));
    // The badge hangs from its top-left corner, just below the card.
    painter.drawText(QPointF(frame.minX() + 8, frame.maxY() + 6 + QFontMetricsF(font).ascent()),
                     QStringLiteral("↗ 讲义 · 第 %1 页").arg(page->index + 1));
    painter.restore();
}

void CanvasScene::drawPlayback(QPainter& painter, const CanvasCardDrawing& d, QPointF origin, const CanvasRect& shown) const {
    const QColor blue(0, 122, 255);
    painter.save();
    painter.translate(origin);
    painter.setRenderHint(QPainter::Antialiasing);
    // With sources on, the card's label is drawn in each case, and of the points just the hovered
    // one gets its label.
    if (showsSources_) {
        painter.setPen(CanvasCardDrawing::readableAccent(blue));
        painter.setFont(CanvasFonts::font(12, QFont::Medium));
        painter.drawText(d.cardSourceFrame.insetBy(5, 5).toQRectF(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         QStringLiteral("原文"));
        if (hoveredPointID_)
            if (auto r = d.sourceFrames.constFind(*hoveredPointID_); r != d.sourceFrames.constEnd()) {
                painter.setFont(CanvasFonts::font(11, QFont::Normal));
                painter.drawText(r->insetBy(3, 8).toQRectF(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                                 QStringLiteral("原句"));
            }
    }
    // Rows run down the card in point order: only those in view are drawn (a raw card may hold every
    // sentence of a lesson).
    const std::vector<NotePoint>& points = d.card.points;
    const auto rowOf = [&](const NotePoint& point) { return d.pointFrames[point.id]; };
    // A binary search for the first row that reaches below the view's top: a card of 4,096 points
    // takes about 12 steps. It relies on the rows' lower edges rising in point order.
    const auto first = std::partition_point(points.begin(), points.end(),
                                            [&](const NotePoint& point) { return rowOf(point).maxY() <= shown.minY(); });
    // Ends at the first row that starts at or below the view's lower edge, as the ones after it
    // lie further down.
    for (auto it = first; it != points.end() && rowOf(*it).minY() < shown.maxY(); ++it) {
        const NotePoint& point = *it;
        if (activePointIDs_.contains(point.id))
            if (auto p = d.pointFrames.constFind(point.id); p != d.pointFrames.constEnd()) {
                QColor fill = blue;
                fill.setAlphaF(0.08f);
                painter.fillRect(p->toQRectF(), fill);
                QPen pen(blue, 2);
                // A dashed outline marks a point whose place in the recording is known just
                // roughly.
                if (approximatePointIDs_.contains(point.id)) {
                    pen.setCapStyle(Qt::FlatCap);
                    pen.setDashPattern({3, 2}); // 6 and 4 units at width 2
                }
                painter.setPen(pen);
                painter.setBrush(Qt::NoBrush);
                painter.drawRect(p->insetBy(1, 1).toQRectF());
            }
        if (auto b = d.playFrames.constFind(point.id); b != d.playFrames.constEnd()) {
            // Grey when there is nothing to play: no recording, or a point without spans.
            const QColor color = hasRecording_ && !point.spans.empty() ? blue : QColor::fromRgbF(0.6f, 0.6f, 0.6f);
            QColor halo = color;
            halo.setAlphaF(0.09f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(halo);
            painter.drawEllipse(b->insetBy(2, 2).toQRectF());
            const double mx = b->midX(), my = b->midY();
            painter.setBrush(color);
            painter.drawPolygon(QPolygonF{{mx - 4, my - 6}, {mx + 6, my}, {mx - 4, my + 6}}, Qt::WindingFill);
        }
    }
    painter.restore();
}

std::vector<BoardOp> CanvasSelection::deleteOperations(const std::vector<QUuid>& ids,
                                                       const std::vector<NoteCard>& cards, const QDateTime& at) {
    const QSet<QUuid> wanted(ids.begin(), ids.end());
    const QUuid batch = QUuid::createUuid();
    std::vector<BoardOp> ops;
    // From the last card to the first, so applying the operations in order keeps the recorded
    // positions true: deleting 3 and then 1 shifts neither, while 1 first would turn 3 into 2. The
    // index is signed because the loop ends below zero.
    for (std::int64_t i = std::int64_t(cards.size()) - 1; i >= 0; --i) {
        const NoteCard& card = cards[size_t(i)];
        if (!wanted.contains(card.id)) continue;
        BoardOp op;
        op.id = QUuid::createUuid();
        op.at = at;
        op.kind = BoardOp::Kind::deleteCard;
        op.before = BoardItem::card(TrashedCard{card, i, at});
        // The same batch for each operation marks them as one deletion; every operation still has
        // an id of its own.
        op.batch = batch;
        ops.push_back(std::move(op));
    }
    return ops;
}

void CanvasScene::previewMove(const QUuid& id, QPointF origin) {
    const bool isPage = pageFrames_.contains(id);
    if (!frames_.contains(id) && !isPage) return;
    stopAnimation();
    notify();
    // Dragging a page selects it and clears the cards and notes selected.
    if (!frames_.contains(id)) {
        if (!selection_.isEmpty()) setSelection({});
        setSelectedPageID(id);
    } else if (!selection_.contains(BoardRef{BoardRef::Kind::card, id})) {
        // An unselected card becomes the single selection when dragged; one that is selected
        // already leaves the selection as it is.
        select(BoardRef{BoardRef::Kind::card, id}, false);
    }
    movePreview_ = MovePreview{id, origin};
    // The frame is moved without a layout, so other cards do not give way while the pointer moves.
    // That happens in finishMove().
    if (auto it = frames_.find(id); it != frames_.end()) *it = it->withOrigin(origin);
    if (auto it = pageFrames_.find(id); it != pageFrames_.end()) *it = it->withOrigin(origin);
}

std::optional<CanvasScene::MovePreview> CanvasScene::finishMove(bool cancelled) {
    finishedDropPageID_.reset();
    if (!movePreview_) return std::nullopt;
    const MovePreview move = *movePreview_;
    // Looked up before the layout below, while the frame is still where the card was dropped. A
    // page that is dropped has no entry in frames_ and leaves this empty.
    if (!cancelled)
        if (auto frame = frames_.constFind(move.id); frame != frames_.constEnd()) finishedDropPageID_ = nearbyPage(*frame);
    movePreview_.reset();
    // The new position goes into copies, which are laid out so the view shows the result at once.
    // cards_ and deck_ keep the old position; the returned move tells the caller what to store,
    // and update() brings it back in.
    std::vector<NoteCard> cards = cards_;
    std::vector<DeckPage> pages = deckPages();
    auto card = std::find_if(cards.begin(), cards.end(), [&](const NoteCard& c) { return c.id == move.id; });
    auto page = std::find_if(pages.begin(), pages.end(), [&](const DeckPage& p) { return p.id == move.id; });
    if (card != cards.end()) {
        if (!cancelled) {
            card->x = move.origin.x();
            card->y = move.origin.y();
        }
    } else if (page != pages.end()) {
        if (!cancelled) {
            page->x = move.origin.x();
            page->y = move.origin.y();
        }
    } else {
        return std::nullopt;
    }
    notify();
    layout(cards, pages);
    // After a cancel the copies were unchanged, so the layout put the item back, and there is no
    // move to store.
    if (cancelled) return std::nullopt;
    return move;
}

CanvasScene::Frames CanvasScene::noteFrames() const {
    Frames result;
    for (const BoardNote& note : board_.notes) {
        // A position from a drag in progress comes before the stored one.
        const QPointF origin = noteOrigins_.value(note.id, QPointF(note.x, note.y));
        auto drawing = noteDrawings_.constFind(note.id);
        // The height follows from the laid out text and is not stored in the note; without a
        // drawing the least height stands in.
        const double height = drawing != noteDrawings_.constEnd() ? (*drawing)->height : CanvasNoteDrawing::minimumHeight;
        result.insert(note.id, CanvasRect{origin.x(), origin.y(), note.width, height});
    }
    return result;
}

QHash<BoardRef, CanvasRect> CanvasScene::selectableFrames() const {
    // Built afresh on each call from the current frames and note positions, so callers that need
    // it several times, such as draw(), keep one result and pass it on.
    QHash<BoardRef, CanvasRect> result;
    for (auto it = frames_.constBegin(); it != frames_.constEnd(); ++it)
        result.insert(BoardRef{BoardRef::Kind::card, it.key()}, *it);
    const Frames notes = noteFrames();
    for (auto it = notes.constBegin(); it != notes.constEnd(); ++it)
        result.insert(BoardRef{BoardRef::Kind::note, it.key()}, *it);
    return result;
}

CanvasScene::Frames CanvasScene::groupFrames() const {
    Frames result;
    if (board_.groups.empty()) return result;
    const auto selectable = selectableFrames();
    for (const BoardGroup& group : board_.groups) {
        CanvasRect u = CanvasRect::null();
        for (const BoardRef& member : group.members)
            if (auto it = selectable.constFind(member); it != selectable.constEnd()) u = u.united(*it);
        // A group none of whose members has a frame gets no frame, and is neither drawn nor hit.
        if (u.isNull()) continue;
        // Adds 18 left, right and below, and 38 above, where the title strip goes. Members
        // covering (100, 100) with 200 by 50 give (82, 62) with 236 by 106.
        result.insert(group.id, CanvasRect{u.minX() - 18, u.minY() - 38, u.width + 36, u.height + 56});
    }
    return result;
}

std::optional<BoardGroup> CanvasScene::groupHitTest(QPointF point) const {
    if (board_.groups.empty()) return std::nullopt;
    const QPointF c = viewport_.toCanvas(point);
    const Frames frames = groupFrames();
    // Just the upper 28 units of a group react, so a press between its cards still reaches the
    // canvas. The last group is painted on top and is tried first.
    for (auto it = board_.groups.rbegin(); it != board_.groups.rend(); ++it) {
        auto f = frames.constFind(it->id);
        if (f != frames.constEnd() && CanvasRect(f->x, f->y, f->width, 28).contains(c)) return *it;
    }
    return std::nullopt;
}

std::optional<BoardNote> CanvasScene::noteHitTest(QPointF point) const {
    if (board_.notes.empty()) return std::nullopt;
    const QPointF c = viewport_.toCanvas(point);
    const Frames frames = noteFrames();
    // From the last note to the first, as they are painted in list order and the last lies on top.
    for (auto it = board_.notes.rbegin(); it != board_.notes.rend(); ++it)
        if (auto f = frames.constFind(it->id); f != frames.constEnd() && f->contains(c)) return *it;
    return std::nullopt;
}

std::optional<BoardRef> CanvasScene::boardRef(QPointF point) const {
    // Notes are asked first because they are painted over the cards.
    if (auto note = noteHitTest(point)) return BoardRef{BoardRef::Kind::note, note->id};
    if (auto card = hitTest(point)) return BoardRef{BoardRef::Kind::card, *card};
    return std::nullopt;
}

} // namespace pelmor
