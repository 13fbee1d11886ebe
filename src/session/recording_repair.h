#pragma once
// What a crash can leave in a lesson's recording index, found from the segment files themselves: a
// segment still open (duration 0) whose file holds audio, and the recorder's next file that was written
// to before its line was. Reads files only; the document writes the repairs.
#include "records/timeline.h"

#include <QString>

#include <cstddef>
#include <vector>

namespace pelmor {

struct OpenSegmentRepair {
    std::size_t index; // into the segments given
    RecordingSegment segment;
};

// Segments at duration 0 given their length from their file; those without a readable file are left.
std::vector<OpenSegmentRepair> openSegmentRepairs(const QString& folder, const std::vector<RecordingSegment>& segments);

// The recorder's files after the highest-numbered segment ("rec-0003.caf" after "rec-0002.caf") that hold
// audio, each starting where the one before ends. Only a rotation successor can be unindexed (a recorder's
// first file is indexed before anything is written to it), and only after a closed predecessor.
std::vector<RecordingSegment> unindexedSuccessors(const QString& folder, const std::vector<RecordingSegment>& segments);

} // namespace pelmor
