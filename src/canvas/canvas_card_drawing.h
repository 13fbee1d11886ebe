#pragma once
// A note card laid out once for the canvas: every text typeset, the rectangles styles and text
// highlights put behind the text, each point's row and button squares, the card's height and its
// divider. Painting, hit testing, text selection and playback follow only read it.
#include "board/board_records.h"
#include "canvas/canvas_rect.h"
#include "records/note_card.h"
#include "records/timeline.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QPointF>
#include <QString>
#include <QTextLayout>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QPainter;

namespace pelmor {

// The fonts of card text, fixed by family so layouts are the same on every machine.
namespace CanvasFonts {
// The interface (sans-serif) family that also writes Chinese.
extern const QString systemFamily;
// The brush-script family standing for handwriting; the system family takes over when it is missing.
extern const QString handwrittenFamily;
// The colour emoji family preferred for the key-point and mark markers (⭐, 🔴).
extern const QString emojiFamily;
// A font of `size` canvas units (pixel-sized, so the layout does not depend on the screen). With
// `markers`, characters the family lacks come from the colour emoji family first.
QFont font(int size, QFont::Weight weight, bool handwritten = false, bool markers = false);
// The runs (start, length) of a text that hold Latin letters, with the ASCII digits, spaces and
// punctuation among them: such runs of handwritten points keep the card's normal Latin face.
std::vector<std::pair<qsizetype, qsizetype>> latinRuns(const QString& text);
} // namespace CanvasFonts

// Typeset card texts, shared by every drawing made on the thread: the most recently used `kept` of them, so
// the same text (a point number, a label) is typeset once for every card and a card that gains a point
// typesets only that point. A drawing holds its own texts' typesetting until it is told to let it go
// (releaseTypeset), so this cache never evicts a text under a drawing that is drawn.
namespace CanvasTypeset {
inline constexpr std::size_t kept = 512;
// `text` in `font`, lines `width` wide spaced by the font's size, from the top.
std::shared_ptr<const QTextLayout> plain(const QString& text, const QFont& font, double width);
// Texts typeset on this thread so far, and how many of them are kept now.
std::uint64_t typesetCount();
std::size_t keptCount();
} // namespace CanvasTypeset

// A rectangle per point of one card, found by the point's id. A hash per card cost a kilobyte and more
// even for a card of a few points, thousands of times over in a lesson of thousands of cards: the
// rectangles sit in one array instead, put in id order on the first look-up after they were added.
// Main thread only, like the drawing.
class PointFrames {
public:
    using Entry = std::pair<QUuid, CanvasRect>;
    void insert(const QUuid& id, const CanvasRect& rect);
    // The rectangle of the point, or null (compare with constEnd()).
    const CanvasRect* constFind(const QUuid& id) const;
    const CanvasRect* constEnd() const { return nullptr; }
    bool contains(const QUuid& id) const { return constFind(id) != nullptr; }
    // The point's rectangle, or an empty one.
    CanvasRect operator[](const QUuid& id) const;
    std::size_t size() const { return entries_.size(); }
    // In id order.
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const { return entries_.cend(); }
    bool operator==(const PointFrames& other) const;

private:
    void sort() const;
    mutable std::vector<Entry> entries_;
    mutable bool sorted_ = true;
};

struct CanvasCardDrawing {
    // One typeset text of the card.
    struct TextRun {
        TextRun() = default;
        TextRun(const TextRun&) = default;
        TextRun& operator=(const TextRun&) = default;
        // Moved, not copied, when the runs of a card of thousands of points grow or shrink (QFont
        // declares no noexcept move, though nothing in it can throw).
        TextRun(TextRun&&) noexcept = default;
        TextRun& operator=(TextRun&&) noexcept = default;

        QString text; // as typeset; line breaks are Unicode line separators, so UTF-16 indices hold
        CanvasRect rect; // (x, y, layout width, typeset height) in card coordinates
        QFont font;
        QColor color; // of the text, unless the layout's formats colour parts of it otherwise
        std::optional<BoardTextAnchor> anchor;     // the whole card field shown, if any
        int contentOffset = 0;                     // UTF-16 units before the field text (an opening quote)

        // The lines, positioned from the top of `rect`: the run's own when it is coloured in parts, else
        // the held typeset text, typeset again (and held) when it was let go.
        std::shared_ptr<const QTextLayout> layout() const;
        // The lines as layout() gives them, without holding the typeset text when `hold` is false.
        std::shared_ptr<const QTextLayout> layout(bool hold) const;
        std::shared_ptr<const QTextLayout> ownLayout; // set only for a text coloured or set in two faces
        mutable std::shared_ptr<const QTextLayout> held; // the plain typeset text while the drawing holds it

        // One rectangle per laid-out line that the UTF-16 range of `text` touches, in card
        // coordinates; a range of length 0 gives a rectangle 1 wide.
        std::vector<CanvasRect> rectangles(qsizetype location, qsizetype length) const;
        // The caret offset in the field text nearest to a card-local point, on a character boundary.
        qsizetype insertion(QPointF point) const;
    };

    using Fill = std::pair<CanvasRect, QColor>;

    NoteCard card;
    BoardStyle style;
    QHash<QUuid, BoardStyle> pointStyles;
    std::vector<Fill> styleBackgrounds;
    std::vector<TextRun> texts;
    std::vector<CanvasRect> highlights; // left-edge bars of key points
    PointFrames pointFrames;
    PointFrames playFrames;
    CanvasRect cardSourceFrame{290, 16, 48, 26};
    PointFrames sourceFrames;
    std::vector<Fill> sourceBackgrounds;
    double height = 0;
    double dividerY = 0;
    std::vector<BoardTextAnnotation> annotations; // the given highlights that still match the card

    static constexpr double width = 360;
    // The most texts a drawing holds typeset: one with more (a raw card of thousands of sentences) holds
    // none and typesets each as it is drawn, which the thread's typeset cache makes cheap for the few in
    // view, instead of keeping all of them for as long as any part of the card is on view.
    static constexpr std::size_t heldTexts = 2048;

    CanvasCardDrawing(const NoteCard& card, const std::vector<LessonMark>& marks, const BoardStyle& style,
                      const QHash<QUuid, BoardStyle>& pointStyles, const std::vector<BoardTextAnnotation>& annotations);
    // A drawing laid out a slice at a time (a raw card may hold every sentence of a lesson, tens of
    // thousands of points): made with its header only, its points follow in layOut(). It is drawn only
    // once whole.
    struct InSlices {};
    CanvasCardDrawing(InSlices, const NoteCard& card, const std::vector<LessonMark>& marks, const BoardStyle& style,
                      const QHash<QUuid, BoardStyle>& pointStyles, const std::vector<BoardTextAnnotation>& annotations);
    // Lays out further points, at least one, until `budgetMs` has passed, with the marks it was made
    // with; true once the card is whole.
    bool layOut(const std::vector<LessonMark>& marks, double budgetMs);

    // Whether the drawing shows `other` as it is: the two differ at most in what a drawing does not show
    // (where the card sits, the page it links to, when it was made or edited). A card that was only moved
    // keeps its drawing, which for a card of thousands of points took seconds of slices to lay out.
    bool shows(const NoteCard& other) const;

    // Main text.
    static QColor ink();
    // Header, English title, point numbers, provenance lines.
    static QColor secondary();
    // An accent (a link's blue, a mark's red, a group's colour) as text on the canvas: darkened until it
    // reads at 4.5:1 on grey 0.9, darker than any face, row or tint the canvas puts under its texts.
    static QColor readableAccent(const QColor& accent);

    // The card as plain text: titles, time line and one block per point, blocks split by an empty line.
    static QString copyText(const NoteCard& card);

    // Paints the card with its top-left corner at `at` into a painter in canvas (y-down) coordinates;
    // the painter's state is unchanged afterwards. With `only` (a card-local rectangle the painter is
    // clipped to), texts and fills outside it are skipped.
    void draw(QPainter& painter, QPointF at, bool selected, const std::optional<QRectF>& only = std::nullopt) const;
    // A stand-in for a card whose bitmap is not made yet: its face, border and divider, with a grey bar
    // where each text goes. Needs no typesetting and costs a few rectangles.
    void drawPlaceholder(QPainter& painter, QPointF at) const;

    // Lets go of the plain typeset texts (a card far from view); drawing or measuring a text again
    // typesets it again. Main thread only, like the drawing.
    void releaseTypeset() const;
    // Whether every plain text is held typeset.
    bool holdsTypeset() const;
    // For a drawing on its way out that nothing else holds: lets go of its texts and points a batch at a
    // time until `budgetMs` has passed, at least one batch; true once they are all gone. Freeing those
    // of a card of tens of thousands of points at once holds the thread for tens of milliseconds.
    bool takeApart(double budgetMs);

private:
    bool holdsTexts_ = true;   // at most heldTexts texts
    double cursor_ = 0;        // where the next point goes
    std::size_t laidOut_ = 0;  // points laid out so far

    double add(const QString& text, double x, double y, double width, int size, const QColor& color,
               QFont::Weight weight, bool handwritten, const BoardStyle& style,
               std::optional<BoardTextAnchor::Field> field, std::optional<QUuid> pointID,
               std::optional<QString> snapshot, int contentOffset, bool markers = false);
};

} // namespace pelmor
