/*
 * Decides, from values passed in and with no state of its own, how the workspace sizes its history
 * panel, which sentence is linked to the notes, and which sentences a note card or point came
 * from. Missing cards, points or sentences give an empty result.
 */
#include "transcript/workspace_rules.h"

#include "records/transcript_links.h"

#include <QDir>

#include <algorithm>
#include <cmath>

namespace pelmor::WorkspaceRules {

int historyPanelHeight(double workspaceHeight) {
    // NaN would pass through the clamp and has no valid int conversion, so a non-finite height
    // becomes 280. A height of 400 gives 376, and 500 gives 440.
    const double h = std::isfinite(workspaceHeight) ? workspaceHeight - 24 : 280;
    return int(std::clamp(h, 280.0, 440.0));
}

std::optional<QUuid> linkedChunkID(const std::optional<QUuid>& playing, const std::optional<QUuid>& selected) {
    return playing ? playing : selected;
}

bool showsNoRecordingNote(bool lessonOpen, bool hasSegments, bool isRecording) {
    return lessonOpen && !hasSegments && !isRecording;
}

std::optional<CurvePlan> curvePlan(bool showTranscript, bool hasScene, bool hasAnchors,
                                   const std::optional<QUuid>& linkedID, std::span<const Chunk> chunks,
                                   const std::optional<double>& positionSec, std::span<const NoteCard> cards) {
    if (!showTranscript || !hasScene || !hasAnchors || !linkedID) return std::nullopt;
    const auto it = std::find_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.id == *linkedID; });
    if (it == chunks.end()) return std::nullopt;
    // A position of 0 counts as known; only an absent one falls back to the sentence's start.
    const double at = positionSec ? *positionSec : it->startSec;
    return CurvePlan{*it, at, LessonLinkSelection::points(it->id, at, cards)};
}

std::optional<Chunk> firstSource(const QSet<QUuid>& ids, std::span<const Chunk> chunks) {
    // Walks the sentences, not the set, because a QSet has no dependable order.
    for (const Chunk& c : chunks)
        if (ids.contains(c.id)) return c;
    return std::nullopt;
}

QString noSourceText() { return QStringLiteral("这条要点没有精确关联的原句，可查看本段原文"); }

QSet<QUuid> sourceChunkIDs(const QUuid& cardID, const std::optional<QUuid>& pointID, const LessonCanvas& canvas,
                           std::span<const Chunk> chunks) {
    QSet<QUuid> out;
    const auto card = std::find_if(canvas.cards.begin(), canvas.cards.end(), [&](const NoteCard& c) { return c.id == cardID; });
    if (card == canvas.cards.end()) return out;
    if (pointID) {
        const auto point = std::find_if(card->points.begin(), card->points.end(),
                                        [&](const NotePoint& p) { return p.id == *pointID; });
        // An unknown point gives nothing; it does not widen to the whole card's sentences.
        if (point == card->points.end()) return out;
        for (const QUuid& id : TranscriptLinks::chunkIDs(*point)) out.insert(id);
        return out;
    }
    for (const Chunk& c : TranscriptLinks::chunks(*card, chunks)) out.insert(c.id);
    return out;
}

bool sameFolder(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty()) return a.isEmpty() == b.isEmpty();
    // Compares text only: "/a/b/" matches "/a/./b", but a symbolic link does not match its target.
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

} // namespace pelmor::WorkspaceRules
