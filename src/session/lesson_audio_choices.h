#pragma once
// The answer to the save-audio question given for the current session of a lesson model, held
// process-wide beside the model: the consent flow writes it, every start and continue reads it.
// No entry means that the model's saveAudio applies. An entry goes with its model. Main thread only.
#include <optional>

namespace pelmor {

class LessonModel;

namespace LessonAudioChoices {

void set(const LessonModel& model, bool save);
std::optional<bool> value(const LessonModel& model);
void clear(const LessonModel& model);

} // namespace LessonAudioChoices
} // namespace pelmor
