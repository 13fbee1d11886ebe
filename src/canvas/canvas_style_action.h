#pragma once
// A style change the user asks for on a card, a note point or selected text: set or clear one of the
// three colours, or clear them all.
#include "board/board_records.h"

#include <optional>

namespace pelmor {

struct CanvasStyleAction {
    enum class Kind { text, background, highlight, clear };

    Kind kind = Kind::clear;
    std::optional<BoardColor> color; // no colour clears just this part; unused by `clear`

    static CanvasStyleAction text(std::optional<BoardColor> c) { return {Kind::text, c}; }
    static CanvasStyleAction background(std::optional<BoardColor> c) { return {Kind::background, c}; }
    static CanvasStyleAction highlight(std::optional<BoardColor> c) { return {Kind::highlight, c}; }
    static CanvasStyleAction clear() { return {Kind::clear, std::nullopt}; }

    // The style with this action applied; the other parts keep their values.
    BoardStyle applied(BoardStyle style) const;

    bool operator==(const CanvasStyleAction&) const = default;
};

// True when no colour is set: such a style means "no style".
inline bool hasNoColour(const BoardStyle& style) { return !style.text && !style.background && !style.highlight; }

} // namespace pelmor
