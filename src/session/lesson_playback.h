#pragma once
// The lesson's playback entries: the refusal of a request (its description is the user text) and the
// points lit while the recording plays.
#include "records/error.h"

#include <QString>
#include <QUuid>

#include <vector>

namespace pelmor {

class PlaybackFailure : public Error {
public:
    enum class Case { listening, noSuchChunk, notOpen };

    static PlaybackFailure listening();
    static PlaybackFailure noSuchChunk();
    static PlaybackFailure notOpen();

    Case failure() const { return case_; }

private:
    PlaybackFailure(Case c, const QString& description);
    Case case_;
};

// Cited by the sentence under the playback position (exact), and apart from those covered by a
// card-range span (approx).
struct PlaybackHighlight {
    std::vector<QUuid> exact;
    std::vector<QUuid> approx;
};

} // namespace pelmor
