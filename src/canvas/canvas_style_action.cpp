// Style changes of cards and points, and the board operations that carry them.
#include "canvas/canvas_style_action.h"

#include "canvas/canvas_scene.h"
#include "records/ids.h"

#include <QDateTime>

#include <algorithm>

namespace pelmor {

// Works on its own by-value copy, so the caller's style stays as it was. An empty color is
// assigned like a set one: text with no colour resets style.text alone and leaves background and
// highlight, while clear ignores color and resets the whole style.
BoardStyle CanvasStyleAction::applied(BoardStyle style) const {
    switch (kind) {
    case Kind::text: style.text = color; break;
    case Kind::background: style.background = color; break;
    case Kind::highlight: style.highlight = color; break;
    case Kind::clear: style = BoardStyle{}; break;
    }
    return style;
}

// Only reads the board and returns the operations; nothing is applied here. The results share one
// batch id and one timestamp, which ties the changes of several targets together.
std::vector<BoardOp> CanvasScene::styleOperations(const std::vector<StyleTarget>& targets,
                                                  const CanvasStyleAction& action) const {
    const QUuid batch = newUuid();
    const QDateTime now = QDateTime::currentDateTimeUtc();

    // Keys are unique per target, so sorting by key and dropping equal neighbours removes repeats.
    std::vector<std::pair<QString, StyleTarget>> keyed;
    keyed.reserve(targets.size());
    for (const StyleTarget& t : targets) keyed.emplace_back(t.key(), t);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                keyed.end());

    std::vector<BoardOp> ops;
    for (const auto& [key, target] : keyed) {
        std::optional<BoardStyle> old;
        if (auto it = board_.styles.find(target); it != board_.styles.end()) old = it->second;
        const BoardStyle base = old.value_or(BoardStyle{});
        const BoardStyle next = action.applied(base);
        // A target without a stored style starts from an empty one, so clearing it changes nothing
        // and yields no operation.
        if (next == base) continue;

        BoardOp op;
        op.id = newUuid();
        op.at = now;
        // A first colour gives add, a further one update. Taking away the only colour gives
        // remove, which carries before but no after.
        op.kind = hasNoColour(next) ? BoardOp::Kind::remove : old ? BoardOp::Kind::update : BoardOp::Kind::add;
        if (old) op.before = BoardItem::style(target, *old);
        if (op.kind != BoardOp::Kind::remove) op.after = BoardItem::style(target, next);
        op.batch = batch;
        ops.push_back(std::move(op));
    }
    return ops;
}

} // namespace pelmor
