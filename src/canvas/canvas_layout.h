#pragma once
// Where cards and slide-deck pages stand when the lesson does not say so, and where the next card of a
// running lecture will appear. Pure functions; automatic positions are recomputed on every layout and
// never stored.
#include "canvas/canvas_rect.h"
#include "records/canvas_records.h"
#include "records/note_card.h"

#include <QHash>
#include <QUuid>

#include <optional>
#include <vector>

namespace pelmor::CanvasLayout {

inline constexpr double cardWidth = 360;
inline constexpr double columnPitch = 400;
inline constexpr int cardsPerRow = 4;
inline constexpr double defaultCardHeight = 160;
inline constexpr double rowGap = 40;
inline constexpr double rowObstacleMargin = 40;
inline constexpr double pageWidth = 360;
inline constexpr double pageHeight = 500;
inline constexpr double pageRowPitch = 540;
inline constexpr double pageClearance = 20;
inline constexpr double ghostHeight = 156;
inline constexpr double ghostObstacleMargin = 20;
inline constexpr double nearbyPageDistance = 80;
inline constexpr double shapeMargin = 8;

using Frames = QHash<QUuid, CanvasRect>;
using Heights = QHash<QUuid, double>;

// The stored origin of a card or page: both coordinates present and finite.
std::optional<QPointF> storedOrigin(const std::optional<double>& x, const std::optional<double>& y);

// One frame per card: stored positions as they are, the rest in rows of four in creation order, each
// row pushed below whatever stored card or obstacle it would come near.
Frames frames(const std::vector<NoteCard>& cards, const Heights& heights, const std::vector<CanvasRect>& obstacles);

// One frame per page: stored positions as they are, the rest in page order into the first free slots
// of two columns left of the cards.
Frames pageFrames(const std::vector<DeckPage>& pages, const std::vector<NoteCard>& cards, const Heights& heights);

// Where the next automatically placed card is expected: after the last automatic card, below anything
// in the way.
CanvasRect nextAutomaticFrame(const std::vector<NoteCard>& cards, const Frames& frames,
                              const std::vector<CanvasRect>& obstacles, double height);

} // namespace pelmor::CanvasLayout
