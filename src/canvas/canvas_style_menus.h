#pragma once
// The three colour submenus ("字色", "背景色", "荧光笔") of a card or point, and the action of their
// colour items.
#include "canvas/canvas_input_callbacks.h"
#include "canvas/canvas_menu_item.h"

namespace pelmor {

class CanvasScene;

namespace CanvasStyleMenus {

// Appends a separator and three submenus of the twelve board colours and "清除", titled with "要点"
// or "整卡" before the submenu's name. The colour items are enabled only with a board callback.
void addStyleMenus(std::vector<CanvasMenuItem>& menu, const StyleTarget& target, const CanvasInputCallbacks& host);

// The action of a colour item: the style operations for its request, each handed to onBoardOp.
void applyStyle(const CanvasMenuItem& item, const CanvasScene& scene, const CanvasInputCallbacks& host);

} // namespace CanvasStyleMenus
} // namespace pelmor
