#pragma once
// The choices of a main window's workspace that need no widgets: pane sizes, which sentence the
// transcript pane and the link curves follow, when the curves show and at which lesson second, which
// sentence a canvas source request selects, and whether a deferred canvas reveal still stands.
#include "records/canvas_records.h"
#include "records/chunk.h"
#include "transcript/link_geometry.h"

#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>
#include <span>

namespace pelmor::WorkspaceRules {

constexpr int transcriptPaneWidth = 360;
constexpr int minimumCanvasWidth = 320;

// The history panel's height in a workspace of the given height: h − 24, kept within 280 … 440.
int historyPanelHeight(double workspaceHeight);

// The sentence under the playback position wins over the one the user selected.
std::optional<QUuid> linkedChunkID(const std::optional<QUuid>& playing, const std::optional<QUuid>& selected);

// "这节课没存原声，不能回放" shows for an open lesson without recorded segments while not recording.
bool showsNoRecordingNote(bool lessonOpen, bool hasSegments, bool isRecording);

// What the link curves show: the sentence, the lesson second and the linked points.
struct CurvePlan {
    Chunk chunk;
    double at = 0;
    LessonLinkSelection::Points points;
};
// None unless the transcript pane shows, the canvas has a scene, all three anchors exist, and the
// linked sentence is one of the lesson's. The second is the playback position while one is
// published, else the sentence's start.
std::optional<CurvePlan> curvePlan(bool showTranscript, bool hasScene, bool hasAnchors,
                                   const std::optional<QUuid>& linkedID, std::span<const Chunk> chunks,
                                   const std::optional<double>& positionSec, std::span<const NoteCard> cards);

// The first sentence, in transcript order, whose id is in `ids`.
std::optional<Chunk> firstSource(const QSet<QUuid>& ids, std::span<const Chunk> chunks);
// The status text when a source request finds no sentence.
QString noSourceText();

// The sentences a canvas source request names: those a point cites, or for a whole card those starting
// inside its time range; none when the card or the point is gone.
QSet<QUuid> sourceChunkIDs(const QUuid& cardID, const std::optional<QUuid>& pointID, const LessonCanvas& canvas,
                           std::span<const Chunk> chunks);

// Folders compared as reveal requests compare them (an empty folder is no folder).
bool sameFolder(const QString& a, const QString& b);

} // namespace pelmor::WorkspaceRules
