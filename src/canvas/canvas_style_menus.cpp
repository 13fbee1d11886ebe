/*
 * Builds the colour submenus for one card or point and carries out the item that was chosen. Each
 * colour item holds a complete request, its target plus a ready style action, so applyStyle needs
 * nothing from the time the menu was built. The scene turns that request into board operations
 * only when the item is applied, so they are worked out against the styles of that moment.
 */
#include "canvas/canvas_style_menus.h"

#include "canvas/board_colors.h"
#include "canvas/canvas_scene.h"

namespace pelmor {

namespace CanvasStyleMenus {

void addStyleMenus(std::vector<CanvasMenuItem>& menu, const StyleTarget& target, const CanvasInputCallbacks& host) {
    menu.push_back(CanvasMenuItem::makeSeparator());
    const QString prefix = target.kind == StyleTarget::Kind::point ? QStringLiteral("要点") : QStringLiteral("整卡");
    struct Row {
        QString title;
        // Points to one of the static factories of CanvasStyleAction, so a single loop can build
        // all three submenus and pass each colour, or none for the clearing item, through the same
        // call.
        CanvasStyleAction (*action)(std::optional<BoardColor>);
    };
    const Row rows[] = {{QStringLiteral("字色"), &CanvasStyleAction::text},
                        {QStringLiteral("背景色"), &CanvasStyleAction::background},
                        {QStringLiteral("荧光笔"), &CanvasStyleAction::highlight}};
    for (const Row& row : rows) {
        CanvasMenuItem parent;
        parent.title = prefix + row.title;
        std::vector<CanvasMenuItem> colours;
        auto addColour = [&](std::optional<BoardColor> colour) {
            CanvasMenuItem item;
            item.title = colour ? boardColorLabel(*colour) : QStringLiteral("清除");
            item.action = CanvasMenuItem::Action::applyStyle;
            item.represented = CanvasStyleRequest{target, row.action(colour)};
            item.enabled = bool(host.onBoardOp);
            colours.push_back(std::move(item));
        };
        for (BoardColor colour : allBoardColors) addColour(colour);
        addColour(std::nullopt);
        parent.submenu = std::move(colours);
        menu.push_back(std::move(parent));
    }
}

void applyStyle(const CanvasMenuItem& item, const CanvasScene& scene, const CanvasInputCallbacks& host) {
    // An item whose represented value holds another type gives null here and is ignored.
    const auto* request = std::get_if<CanvasStyleRequest>(&item.represented);
    if (!request) return;
    // The operations come back as a separate vector, complete before the first callback runs, so a
    // callback that changes the board does not disturb this loop.
    for (const BoardOp& op : scene.styleOperations({request->target}, request->action))
        if (host.onBoardOp) host.onBoardOp(op);
}

} // namespace CanvasStyleMenus
} // namespace pelmor
