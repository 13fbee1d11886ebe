#pragma once
// The outer form of "canvas.json": the snapshot with its journal cursor, written atomically,
// and the one-time upgrade of old snapshots. Keeps no state.
#include "canvas_records.h"
#include "chunk.h"
#include "error.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace pelmor::Migration {

// The stable id of a stored sentence without one: the first 16 bytes of
// SHA-256("<shortest start second>|<en>"), used as they are.
QUuid derivedChunkID(double startSec, const QString& en);

// What "canvas.json" holds: the canvas's own members with "journalCursor" beside them when set.
struct CanvasFile {
    const LessonCanvas& canvas;
    std::optional<QUuid> journalCursor;
    JValue toJson() const;
};

// The file's bytes: pretty, keys sorted at every level, '/' escaped. Throws EncodeError.
QByteArray encode(const CanvasFile& file);

// Writes the snapshot keeping the cursor the file holds now (none when it is missing or unreadable).
void writeCanvas(const LessonCanvas& canvas, const QString& folder);
// Writes the snapshot with exactly this cursor; nullopt writes none.
// Both replace the file atomically and throw the encoding or file error, leaving the old file intact.
void writeCanvas(const LessonCanvas& canvas, const QString& folder, const std::optional<QUuid>& journalCursor);
// Writes bytes made by encode() as the folder's "canvas.json".
void writeCanvasBytes(const QString& folder, QByteArrayView bytes);

// The journal cursor recorded in <folder>/canvas.json; nothing when the file is missing,
// unreadable, not a JSON object or holds no valid cursor. Never fails.
std::optional<QUuid> readJournalCursor(const QString& folder);
// The journal cursor held in a snapshot file's object; nothing when it holds no valid cursor.
std::optional<QUuid> journalCursorOf(const QJsonObject& file);
// Snapshots before version 3 lack the points' audio spans, which migrate() fills in.
inline bool needsBackfill(std::int64_t schemaVersion) { return schemaVersion <= 2; }

// Counts of one back-fill. points == sentence + cardRange.
struct Report {
    std::int64_t cards = 0;
    std::int64_t points = 0;
    std::int64_t sentence = 0;
    std::int64_t cardRange = 0;
    bool operator==(const Report&) const = default;
};

// Gives every point without audio spans one span: the sentence with the same English text among
// the sentences starting inside the card (±0.01 s), else the whole card range. Sets version 3. Pure.
std::pair<LessonCanvas, Report> backfill(LessonCanvas canvas, const std::vector<Chunk>& chunks);

struct Outcome {
    enum class Kind { noCanvas, upToDate, migrated };
    Kind kind = Kind::noCanvas;
    std::int64_t version = 0; // upToDate: the file's schemaVersion
    Report report;            // migrated: the back-fill's counts

    static Outcome noCanvas() { return {}; }
    static Outcome upToDate(std::int64_t version) { return {Kind::upToDate, version, {}}; }
    static Outcome migrated(const Report& report) { return {Kind::migrated, 0, report}; }
    bool operator==(const Outcome&) const = default;
};

class Failure : public Error {
public:
    enum class Kind { unreadable, backupMismatch };
    static Failure unreadable(const QString& message);
    static Failure backupMismatch();
    Kind kind() const { return kind_; }

private:
    Failure(Kind kind, const QString& description);
    Kind kind_;
};

// Upgrades a snapshot of version 2 or lower to 3 after keeping a backup of the old bytes that is
// read back and compared. Throws Failure, DecodeError (the snapshot does not decode), a file error, or
// the refusal of an upgraded snapshot an opening would not read back (LessonStore::checkSnapshotRecords,
// checkSnapshotSize), before anything is written.
// `now` gives the stamp of a backup name when "canvas.v1.json" is taken.
Outcome migrate(const QString& folder, const std::vector<Chunk>& chunks,
                const QDateTime& now = QDateTime::currentDateTime());

} // namespace pelmor::Migration
