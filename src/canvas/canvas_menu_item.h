#pragma once
// One row of a canvas menu as data: what it reads, whether it can be chosen, and what choosing it
// hands to its action. Menus are built as these rows and only then turned into a QMenu, so what a
// menu offers can be checked without showing it.
#include "canvas/canvas_requests.h"
#include "canvas/canvas_style_action.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <variant>
#include <vector>

class QMenu;
class QWidget;

namespace pelmor {

// What a colour item of a style submenu carries.
struct CanvasStyleRequest {
    StyleTarget target;
    CanvasStyleAction action;
    bool operator==(const CanvasStyleRequest&) const = default;
};

struct CanvasMenuItem {
    enum class Action {
        none,
        playContinuously, // (card id, point id)
        playPoint,        // (card id, point id)
        showSource,       // CanvasSourceRequest
        reorganizeCard,   // card id
        copyCard,         // card id
        editCard,         // CanvasEditorRequest
        linkPage,         // (card id, page id) or (card id) alone
        applyStyle,       // CanvasStyleRequest
    };
    // Fixed when the menu is built; an action given anything else does nothing.
    using Represented =
        std::variant<std::monostate, QList<QUuid>, CanvasSourceRequest, QUuid, CanvasEditorRequest, CanvasStyleRequest>;

    QString title;
    bool separator = false;
    bool enabled = true;
    bool checked = false; // the on state (a check mark)
    Action action = Action::none;
    Represented represented;
    std::optional<std::vector<CanvasMenuItem>> submenu;

    static CanvasMenuItem makeSeparator() {
        CanvasMenuItem item;
        item.separator = true;
        return item;
    }
};

// A QMenu showing the rows (submenus included); choosing an item calls `chosen` with a copy of it.
// The menu is a child of `parent` and is deleted with it.
QMenu* canvasMenu(const std::vector<CanvasMenuItem>& items, QWidget* parent,
                  const std::function<void(const CanvasMenuItem&)>& chosen);

} // namespace pelmor
