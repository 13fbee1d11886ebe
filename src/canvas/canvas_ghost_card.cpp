#include "canvas/canvas_ghost_card.h"

namespace pelmor {

CanvasGhostCard::CanvasGhostCard(int count)
    : count(count), text(QStringLiteral("正在听… 已记 ") + QString::number(count) + QStringLiteral(" 句")) {}

} // namespace pelmor
