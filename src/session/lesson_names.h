/*
 * Gives each name one shared inline object across every source file that includes it, so a
 * misspelt identifier fails to compile where a misspelt literal would quietly name another log.
 */
#pragma once
// The log files and settings keys the lesson controller reads and writes, named once.
#include <QString>

namespace pelmor::lesson_names {

// Changing a value here makes the controller look for a different file, so records already written
// under the old name in existing lesson folders would not be loaded.
inline const QString kEdits = QStringLiteral("edits.jsonl");
inline const QString kBoard = QStringLiteral("board.jsonl");
inline const QString kTags = QStringLiteral("tags.jsonl");
inline const QString kMarks = QStringLiteral("marks.jsonl");
inline const QString kInsights = QStringLiteral("insights.jsonl");
inline const QString kSessions = QStringLiteral("sessions.jsonl");
inline const QString kRecording = QStringLiteral("recording.jsonl");

inline const QString kPreferWhisper = QStringLiteral("preferWhisper");
inline const QString kSaveAudio = QStringLiteral("saveAudio");
inline const QString kSaveAudioAsked = QStringLiteral("saveAudioAsked");
inline const QString kRecordFileAudio = QStringLiteral("recordFileAudio");

} // namespace pelmor::lesson_names
