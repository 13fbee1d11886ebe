#pragma once
// Steps shared by the two playback modes.
#include "audio/player_output.h"
#include "records/timeline.h"

#include <QUrl>
#include <cstdint>
#include <memory>

namespace pelmor {
class PlaybackFile;
}

namespace pelmor::playback_internal {

// Lesson seconds beyond this are damage, not a lesson: such segment times are never turned into frames.
constexpr double kMaxLessonSec = 1e9;

bool hasUsableTimes(const RecordingSegment& segment);
std::unique_ptr<PlaybackFile> openFile(const QUrl& url);
// The recorded duration when positive, else measured from the file (0 when it cannot be opened).
double segmentDuration(const RecordingSegment& segment, const QUrl& url);
PlayerFormat playerFormatFor(const PlayerFormat& fileFormat);
// seconds × rate, truncated, never below 0.
std::int64_t framesFor(double seconds, double rate);

} // namespace pelmor::playback_internal
