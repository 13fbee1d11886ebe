#include "session/recording_repair.h"

#include "audio/playback_file.h"
#include "audio/recorder.h"
#include "records/lesson_store.h"

#include <QDir>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace pelmor {

namespace {

// The number of a recorder's own segment file name ("rec-0012.caf": 12); none for any other name.
std::optional<std::int64_t> segmentNumber(const QString& name) {
    if (!name.startsWith(QLatin1String("rec-")) || !name.endsWith(QLatin1String(".caf"))) return std::nullopt;
    const QString middle = name.mid(4, name.size() - 8);
    if (middle.isEmpty() || !std::all_of(middle.begin(), middle.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const qlonglong n = middle.toLongLong(&ok);
    if (!ok || n >= std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return std::int64_t(n);
}

// Seconds of audio in a segment file; none when it cannot be read or holds nothing.
std::optional<double> fileSeconds(const QString& path) {
    // Only ever a segment inside the lesson folder: a link there is not followed.
    const auto file = PlaybackFile::open(path, fileio::Links::refuse);
    if (!file) return std::nullopt;
    const double rate = file->format().sampleRate;
    if (!(rate > 0)) return std::nullopt;
    const double duration = double(file->length()) / rate;
    if (!(duration > 0)) return std::nullopt;
    return duration;
}

} // namespace

std::vector<OpenSegmentRepair> openSegmentRepairs(const QString& folder, const std::vector<RecordingSegment>& segments) {
    std::vector<OpenSegmentRepair> repairs;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const RecordingSegment& segment = segments[i];
        if (segment.external || segment.durationSec > 0) continue;
        // Only a plain file name inside the folder is ever opened.
        const auto path = LessonStore::segmentFile(folder, segment);
        if (!path) continue;
        const auto duration = fileSeconds(*path);
        if (!duration) continue;
        RecordingSegment repaired = segment;
        repaired.durationSec = *duration;
        repairs.push_back({i, repaired});
    }
    return repairs;
}

std::vector<RecordingSegment> unindexedSuccessors(const QString& folder, const std::vector<RecordingSegment>& segments) {
    std::optional<RecordingSegment> last;
    std::int64_t lastNumber = -1;
    for (const RecordingSegment& s : segments) {
        const auto n = s.external ? std::nullopt : segmentNumber(s.fileName);
        if (n && *n > lastNumber) {
            lastNumber = *n;
            last = s;
        }
    }
    std::vector<RecordingSegment> found;
    while (last && last->durationSec > 0 && lastNumber < std::numeric_limits<std::int64_t>::max() - 1) {
        const QString name = Recorder::segmentFileName(lastNumber + 1);
        const auto duration = fileSeconds(QDir(folder).filePath(name));
        if (!duration) break;
        last = RecordingSegment{name, last->startSec + last->durationSec, *duration, false};
        found.push_back(*last);
        ++lastNumber;
    }
    return found;
}

} // namespace pelmor
