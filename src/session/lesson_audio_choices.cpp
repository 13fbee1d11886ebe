/*
 * Holds one yes-or-no answer per model in a table keyed by the model's address.
 */
#include "session/lesson_audio_choices.h"

#include "session/lesson_model.h"

#include <QHash>

namespace pelmor::LessonAudioChoices {

namespace {
QHash<const QObject*, bool>& values() {
    static QHash<const QObject*, bool> table;
    return table;
}
} // namespace

void set(const LessonModel& model, bool save) {
    const QObject* key = &model;
    // Hooked when no entry exists; without the removal, a later model allocated at the same
    // address would inherit the old answer.
    if (!values().contains(key))
        QObject::connect(&model, &QObject::destroyed, [key] { values().remove(key); });
    values().insert(key, save);
}

std::optional<bool> value(const LessonModel& model) {
    const auto found = values().constFind(&model);
    if (found == values().cend()) return std::nullopt;
    return *found;
}

void clear(const LessonModel& model) { values().remove(&model); }

} // namespace pelmor::LessonAudioChoices
