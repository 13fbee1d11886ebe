// LessonModel: the playback entries every play button, seek slider and playback key goes through.
// They add the lesson's context to the shared player: the folder and its segments, no playback
// while listening, a 3 s run-up before a chosen moment, seeks kept inside the lesson, and the way
// back from the playback position to the sentence and the points that cite it.
#include "session/lesson_model.h"

#include "records/transcript_links.h"

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {
// Seconds of run-up heard before the moment a listener asked for.
constexpr double kLeadIn = 3.0;
} // namespace

PlaybackFailure::PlaybackFailure(Case c, const QString& description)
    : Error(QStringLiteral("LessonModel.PlaybackFailure"), int(c), description), case_(c) {}

PlaybackFailure PlaybackFailure::listening() { return {Case::listening, QStringLiteral("暂停听课后可回放")}; }
PlaybackFailure PlaybackFailure::noSuchChunk() { return {Case::noSuchChunk, QStringLiteral("这句话不在这节课里")}; }
PlaybackFailure PlaybackFailure::notOpen() { return {Case::notOpen, QStringLiteral("没有打开的课程")}; }

void LessonModel::playGuarded(std::span<const AudioSpan> spans) {
    if (sessionState() == SessionState::listening) throw PlaybackFailure::listening();
    if (!store()) throw Playback::Failure::noRecording();
    playback_->play(spans, recording(), store()->folder());
}

std::optional<QUuid> LessonModel::currentChunkID() const {
    const auto position = playback_->positionSec();
    if (!position) return std::nullopt;
    const auto index = TranscriptLinks::chunkIndex(*position, chunks());
    if (!index) return std::nullopt;
    return chunks()[*index].id;
}

bool LessonModel::canPlayContinuous() const {
    return store() && !recording().empty() && sessionState() != SessionState::listening;
}

QString LessonModel::continuousPlayHint() const {
    if (!store()) return QStringLiteral("没有打开的课程");
    if (recording().empty()) return QStringLiteral("这节课没保存原声");
    if (sessionState() == SessionState::listening) return QStringLiteral("暂停听课后可回放");
    return QStringLiteral("从这句起连续播放");
}

void LessonModel::playFrom(double sec) {
    if (sessionState() == SessionState::listening) throw PlaybackFailure::listening();
    if (!store()) throw PlaybackFailure::notOpen();
    playback_->playContinuous(sec, recording(), store()->folder(), kLeadIn);
}

void LessonModel::playFrom(const QUuid& chunkID) {
    if (sessionState() == SessionState::listening) throw PlaybackFailure::listening();
    if (!store()) throw PlaybackFailure::notOpen();
    const auto found =
        std::find_if(chunks().begin(), chunks().end(), [&](const Chunk& c) { return c.id == chunkID; });
    if (found == chunks().end()) throw PlaybackFailure::noSuchChunk();
    playFrom(found->startSec);
}

double LessonModel::playbackDuration() const {
    const double clock = clock_->seconds();
    const double reached = LessonTimeline::resumeBase(sessionEvents(), chunks(), recording(), marks());
    return clock > reached ? clock : reached;
}

void LessonModel::seekPlayback(double to, bool resume) {
    if (sessionState() == SessionState::listening) throw PlaybackFailure::listening();
    if (!store()) throw PlaybackFailure::notOpen();
    if (!std::isfinite(to)) return;
    const double target = std::max(std::min(to, playbackDuration()), 0.0);
    if (!(playbackDuration() > target)) {
        // At the end: a running playback stops without publishing its queued skip notices.
        if (playback_->isPlaying()) playback_->stop();
        return;
    }
    playback_->playContinuous(target, recording(), store()->folder(), 0);
    if (!resume) playback_->togglePause();
}

void LessonModel::skipPlayback(double by) {
    const auto position = playback_->positionSec();
    if (!position) return;
    seekPlayback(*position + by, !playback_->isPaused());
}

LessonModel::PlaybackHighlight LessonModel::activePointIDsSplit() const {
    PlaybackHighlight split;
    const auto position = playback_->positionSec();
    if (!position) return split;
    if (const auto chunk = currentChunkID()) split.exact = TranscriptLinks::pointIDs(*chunk, canvas().cards);
    const QSet<QUuid> exact(split.exact.begin(), split.exact.end());
    for (const QUuid& id : TranscriptLinks::approxPointIDs(*position, canvas().cards))
        if (!exact.contains(id)) split.approx.push_back(id);
    return split;
}

} // namespace pelmor
