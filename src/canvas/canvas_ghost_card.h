#pragma once
// The dashed placeholder that stands where the next card will appear while transcript sentences wait
// to become a card.
#include <QString>

namespace pelmor {

struct CanvasGhostCard {
    int count = 1;  // sentences waiting for a card
    QString text;   // "正在听… 已记 <count> 句"

    explicit CanvasGhostCard(int count);
};

} // namespace pelmor
