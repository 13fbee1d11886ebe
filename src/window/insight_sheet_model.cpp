/*
 * Compares the new state with the old before overwriting it, so unchanged values emit nothing and
 * folderChanged precedes changed.
 */
#include "insight_sheet_model.h"

namespace pelmor {

void InsightSheetModel::setState(State state) {
    const bool otherLesson = state.lessonOpen != state_.lessonOpen || state.folder != state_.folder;
    const bool same = state == state_;
    state_ = std::move(state);
    if (otherLesson) Q_EMIT folderChanged();
    if (!same) Q_EMIT changed();
}

} // namespace pelmor
