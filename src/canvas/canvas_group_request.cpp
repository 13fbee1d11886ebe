// Turning the selected cards and sticky notes into a request for a new group.
#include "canvas/canvas_scene.h"

#include <algorithm>

namespace pelmor {

std::optional<CanvasGroupRequest> CanvasScene::groupRequest() const {
    const auto frames = selectableFrames();
    std::vector<std::pair<QString, BoardRef>> members;
    for (const BoardRef& ref : selection_)
        if (frames.contains(ref)) members.emplace_back(ref.id.toString(QUuid::WithoutBraces).toUpper(), ref);
    if (members.size() < 2) return std::nullopt;
    // By id string alone; a card and a note never share an id in practice, and ties keep either order.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    BoardGroup group;
    group.id = QUuid::createUuid();
    group.color = BoardColor::blue;
    group.createdAt = QDateTime::currentDateTimeUtc();
    for (const auto& [key, ref] : members) group.members.push_back(ref);
    return CanvasGroupRequest{QUuid::createUuid(), std::move(group), true};
}

} // namespace pelmor
