#pragma once
// What the transcript views derive from the lesson: the search filter, the visible sentences, the
// pause markers between sentences and the minutes-and-seconds form of lesson times.
#include "records/chunk.h"
#include "records/timeline.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>
#include <span>
#include <vector>

namespace pelmor::TranscriptPanel {

// The ids of the sentences whose English, else Chinese, text contains the query (trimmed of white
// space and line breaks; case- and accent-insensitive). None when the trimmed query is empty.
std::optional<QSet<QUuid>> filteredIDs(const QString& query, std::span<const Chunk> chunks);

// The comparison form of a text for the search: decomposed, without combining marks, case-folded.
QString searchKey(const QString& text);
// Whether `key` (a searchKey) is found in the text; an empty key is found everywhere.
bool containsKey(const QString& text, const QString& key);

// The sentences in their order whose id is in the filter; all of them without one.
std::vector<Chunk> visibleChunks(std::span<const Chunk> chunks, const std::optional<QSet<QUuid>>& filter);

// For every break in listening, its wall-clock length under the first sentence starting at or after
// the stop (0.01 s earlier counts); breaks after which no sentence starts are left out.
QHash<QUuid, QList<double>> breaksByChunk(std::span<const SessionEvent> events, std::span<const Chunk> chunks);

// "此处暂停 %.1f 分钟" from 60 s on, else "此处暂停 %.0f 秒"; a negative or non-finite length reads 0 s.
QString breakText(double seconds);

// "%02d:%02d" of whole minutes (never wrapped into hours) and seconds; a value that is not finite
// counts as 0, others are clamped to 0 … 2^62 and truncated.
QString timestamp(double seconds);

} // namespace pelmor::TranscriptPanel
