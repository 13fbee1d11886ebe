/*
 * Holds a window's library and turns a chosen sentence into a reveal request, announced through
 * revealChanged.
 */
#include "app/windows/lesson_presentation.h"

#include "records/ids.h"
#include "session/lesson_model.h"

#include <algorithm>

namespace pelmor {

LessonPresentation::LessonPresentation(const QString& libraryRoot, QObject* parent)
    : QObject(parent), library_(libraryRoot) {}

void LessonPresentation::select(const Chunk& chunk, const LessonModel& model) {
    const auto& chunks = model.chunks();
    const bool ours = std::any_of(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.id == chunk.id; });
    if (!ours) return;
    // The new token makes choosing the same sentence twice two distinct requests.
    reveal_ = Reveal{newUuid(), model.store() ? model.store()->folder() : QString(), chunk.id};
    Q_EMIT revealChanged();
}

} // namespace pelmor
