#pragma once
// The small values the canvas scene and its input view pass around: the canvas-to-view mapping, the
// gestures in progress, the playback highlight handed in by the host, the hold-off of automatic view
// changes, the pointer tool, the stroke width and the state of a group drag.
#include "board/board_records.h"
#include "canvas/canvas_rect.h"

#include <QHash>
#include <QPointF>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>
#include <vector>

namespace pelmor {

// A canvas point c is drawn at the view point c * scale + offset; the view is flipped (y grows down).
struct CanvasViewport {
    double scale = 1;
    QPointF offset{48, 48};

    static constexpr double minZoom = 0.25;
    static constexpr double maxZoom = 3;
    // The smallest scale at which a card reads without zooming: the text of its points (14 points) drawn
    // no smaller than the smallest text of the subtitle strip, its English at the smallest subtitle size
    // (0.8 × 16, 13 points).
    static constexpr double readableScale = 13.0 / 14.0;

    QPointF toView(QPointF canvas) const { return canvas * scale + offset; }
    QPointF toCanvas(QPointF view) const { return (view - offset) / scale; }
    CanvasRect toView(const CanvasRect& canvas) const;
    // The canvas rectangle seen by a view of this size.
    CanvasRect visibleRect(QSizeF viewSize) const;

    // Zooms by the factor keeping the canvas point under the anchor (a view point) in place; the scale
    // stays within 0.25 ... 3. A factor that is not a positive finite number changes nothing.
    void zoom(double factor, QPointF anchor);
    // The viewport that shows the content centred (less 32 points at the bottom) at a scale of at most
    // 1 and at least 0.25; scale 1 at (48, 48) for no content or a view of 64 x 96 or less.
    static CanvasViewport fitting(const CanvasRect& content, QSizeF viewSize);
    // The viewport that shows a card at a readable scale (1 where the view is wide enough, never below
    // readableScale), centred across, from its top when it is taller than the view, else in the middle as
    // a reveal puts it.
    static CanvasViewport reading(const CanvasRect& card, QSizeF viewSize);
    // The reading view of a card that also shows the card before it across where both fit the view's
    // width at a readable scale (no larger than the card's reading scale), and whole where they fit its
    // height too: moved across from the card's centring only as far as the card before needs, the two
    // in the middle from top to bottom where they fit, else the card placed down as it is read alone.
    // Where the two do not fit across, the card's reading view.
    static CanvasViewport reading(const CanvasRect& card, const CanvasRect& before, QSizeF viewSize);

    bool operator==(const CanvasViewport&) const = default;
};

// A user gesture in progress.
enum class CanvasInteraction { pointer, scroll, magnify };

inline size_t qHash(CanvasInteraction i, size_t seed = 0) { return ::qHash(int(i), seed); }

// The points to light for the playing moment, as the lesson model knows them.
struct CanvasPlaybackHighlight {
    QSet<QUuid> exact;       // the point's span cites the playing sentence
    QSet<QUuid> approximate; // the point's span only covers its card's time range
    bool following = false;  // keep the lit card in view

    bool operator==(const CanvasPlaybackHighlight&) const = default;
};

// How long automatic view changes wait after the user last moved the view, and until when.
struct CanvasFollow {
    double delay = 0;    // seconds
    double resumeAt = 0; // uptime seconds
};

enum class CanvasTool { select, line, ellipse, arrow, highlighter };
inline constexpr std::array<CanvasTool, 5> allCanvasTools{CanvasTool::select, CanvasTool::line, CanvasTool::ellipse,
                                                          CanvasTool::arrow, CanvasTool::highlighter};
QString canvasToolName(CanvasTool tool);
std::optional<CanvasTool> canvasToolNamed(const QString& name);
// The shape a drawing tool makes; none for the pointer tool.
std::optional<BoardShape::Kind> shapeKind(CanvasTool tool);

enum class CanvasStrokeWidth { thin, medium, thick, extraThick };
inline constexpr std::array<CanvasStrokeWidth, 4> allCanvasStrokeWidths{
    CanvasStrokeWidth::thin, CanvasStrokeWidth::medium, CanvasStrokeWidth::thick, CanvasStrokeWidth::extraThick};
QString strokeWidthName(CanvasStrokeWidth width);
std::optional<CanvasStrokeWidth> strokeWidthNamed(const QString& name);
// Canvas units of a new line, ellipse or arrow.
double lineWidth(CanvasStrokeWidth width);
// Canvas units of a new highlighter stroke or text highlight.
double highlighterWidth(CanvasStrokeWidth width);

// One group drag: where the member cards stood at the press, the member notes as stored, and the
// drag's offset so far in canvas units.
struct CanvasGroupDrag {
    QHash<QUuid, QPointF> cards;
    std::vector<BoardNote> notes;
    QSizeF delta{0, 0};
};

} // namespace pelmor
