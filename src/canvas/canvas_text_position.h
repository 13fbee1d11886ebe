#pragma once
// A caret position inside one card's text: which typeset run of the card's drawing, and where in the
// card field that run shows.
#include <QUuid>

#include <cstdint>

namespace pelmor {

struct CanvasTextPosition {
    QUuid cardID;
    int run = 0;             // index into the card drawing's `texts`, selectable runs or not
    std::int64_t offset = 0; // UTF-16 offset into the run's field text (its anchor's snapshot)
};

} // namespace pelmor
