#pragma once
// The outer form of "canvas.json": the snapshot with its journal cursor, written atomically,
// and the one-time upgrade of old snapshots. Keeps no state.
#include <QString>
#include <QUuid>
#include <optional>

namespace pelmor::Migration {

// The stable id of a stored sentence without one: the first 16 bytes of
// SHA-256("<shortest start second>|<en>"), used as they are.
QUuid derivedChunkID(double startSec, const QString& en);

// The journal cursor recorded in <folder>/canvas.json; nothing when the file is missing,
// unreadable, not a JSON object or holds no valid cursor. Never fails.
std::optional<QUuid> readJournalCursor(const QString& folder);

} // namespace pelmor::Migration
