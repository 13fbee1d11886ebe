#pragma once
// What the playback controls (mini player, seek slider, playback keys) use of the lesson controller:
// its player, its guarded seek and skip entries, the lesson length, whether continuous playback is
// possible, and its status line. The lesson controller implements it.
#include "audio/playback.h"
#include "records/status_message.h"

#include <QString>

namespace pelmor {

class PlaybackEntries {
public:
    virtual ~PlaybackEntries() = default;

    virtual Playback& playback() = 0;
    // Continuous playback from `to` (clamped to the lesson), paused at once unless `resume`; at or
    // past playbackDuration() it stops the playback. Throws Error with the text to show.
    virtual void seekPlayback(double to, bool resume) = 0;
    // seekPlayback from the position plus `by`, keeping a pause; nothing without a position.
    virtual void skipPlayback(double by) = 0;
    // Seconds, the length the player controls show.
    virtual double playbackDuration() const = 0;
    // A lesson is open, it has recording segments and the controller is not listening.
    virtual bool canPlayContinuous() const = 0;
    // Replaces the text of the window's status line.
    virtual void setStatus(const StatusMessage& message) = 0;
};

} // namespace pelmor
