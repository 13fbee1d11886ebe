/*
 * Brings a lesson folder's canvas.json up to the current schema by giving audio spans to the note
 * points that have none, and does the encoding and writing of that file. An upgrade reads the old
 * bytes, matches points to transcript chunks in memory, checks the result against the store's
 * limits, secures a backup, and replaces canvas.json last, so a throw at an earlier step leaves
 * the original in place. The journal cursor is stored in the same JSON object as the canvas, which
 * is why plain canvas writes have to carry it over.
 */
#include "migration.h"

#include "file_io.h"
#include "ids.h"
#include "json.h"
#include "lesson_store.h"

#include <cerrno>

namespace pelmor {

namespace {

const QString kCanvas = QStringLiteral("canvas.json");

QString inFolder(const QString& folder, const QString& name) { return folder + QLatin1Char('/') + name; }

} // namespace

JValue Migration::CanvasFile::toJson() const {
    JValue o = canvas.toJson();
    if (journalCursor) o.set("journalCursor", uuidText(*journalCursor));
    return o;
}

QByteArray Migration::encode(const CanvasFile& file) {
    return writeJson(file.toJson(), {.sortKeys = true, .pretty = true});
}

void Migration::writeCanvas(const LessonCanvas& canvas, const QString& folder) {
    // The cursor is read from the file about to be replaced; without this, rewriting the canvas
    // would drop it.
    writeCanvas(canvas, folder, readJournalCursor(folder));
}

void Migration::writeCanvas(const LessonCanvas& canvas, const QString& folder,
                            const std::optional<QUuid>& journalCursor) {
    writeCanvasBytes(folder, encode({canvas, journalCursor}));
}

void Migration::writeCanvasBytes(const QString& folder, QByteArrayView bytes) {
    fileio::atomicWrite(inFolder(folder, kCanvas), bytes);
}

std::optional<QUuid> Migration::readJournalCursor(const QString& folder) {
    const fileio::ReadResult read = fileio::readAll(inFolder(folder, kCanvas), fileio::Links::refuse, LessonStore::canvasFileLimit);
    // A missing, refused or unparsable file gives the same answer as one without a cursor.
    if (read.error) return std::nullopt;
    try {
        return journalCursorOf(parseJsonObject(read.bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QUuid> Migration::journalCursorOf(const QJsonObject& file) {
    const QJsonValue cursor = file.value(QLatin1String("journalCursor"));
    if (!cursor.isString()) return std::nullopt;
    return parseUuid(cursor.toString());
}

std::pair<LessonCanvas, Migration::Report> Migration::backfill(LessonCanvas canvas, const std::vector<Chunk>& chunks) {
    Report report;
    // Counts every card, while `points` counts only those that lacked spans, so `points` equals
    // `sentence` plus `cardRange`.
    report.cards = std::int64_t(canvas.cards.size());
    for (NoteCard& card : canvas.cards) {
        std::vector<const Chunk*> candidates;
        // Only a chunk's start is tested, with 0.01 s of slack: a card from 12 to 20 takes chunks
        // starting at 11.995 or 20.005, not 20.02, and a chunk may end after the card does.
        const double lo = card.startSec - 0.01, hi = card.endSec + 0.01;
        for (const Chunk& c : chunks)
            if (c.startSec >= lo && c.startSec <= hi) candidates.push_back(&c);
        std::vector<bool> used(candidates.size(), false);
        std::size_t searchStart = 0;

        const auto find = [&](const QString& en, std::size_t from) -> std::optional<std::size_t> {
            for (std::size_t i = from; i < candidates.size(); ++i)
                if (!used[i] && candidates[i]->en == en) return i;
            return std::nullopt;
        };
        for (NotePoint& point : card.points) {
            // Existing spans are kept, and their chunks are not marked as used.
            if (!point.spans.empty()) continue;
            ++report.points;
            std::optional<std::size_t> found;
            if (!point.en.isEmpty()) {
                // Searching onward from the last match keeps repeated sentences in order. With
                // candidates A, B, A and points B, A, the first takes index 1 and the second index
                // 2; another A then finds nothing from 3 and wraps round to index 0.
                found = find(point.en, searchStart);
                if (!found) found = find(point.en, 0);
            }
            if (found) {
                used[*found] = true;
                searchStart = *found + 1;
                const Chunk& c = *candidates[*found];
                point.spans = {AudioSpan{c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence}};
                ++report.sentence;
            } else {
                // With no text or no exact match left, the point gets the whole card's range and
                // no chunk id.
                point.spans = {AudioSpan{card.startSec, card.endSec, std::nullopt, AudioSpan::Precision::cardRange}};
                ++report.cardRange;
            }
        }
    }
    canvas.schemaVersion = LessonCanvas::currentSchemaVersion;
    return {std::move(canvas), report};
}

Migration::Failure::Failure(Kind kind, const QString& description)
    : Error(QStringLiteral("Migration.Failure"), int(kind), description), kind_(kind) {}

Migration::Failure Migration::Failure::unreadable(const QString& message) {
    return {Kind::unreadable, QStringLiteral("canvas.json 存在但读不出（") + message + QStringLiteral("），未迁移")};
}

Migration::Failure Migration::Failure::backupMismatch() {
    return {Kind::backupMismatch, QStringLiteral("canvas.v1.json 备份内容与原文件不一致，未迁移")};
}

Migration::Outcome Migration::migrate(const QString& folder, const std::vector<Chunk>& chunks, const QDateTime& now) {
    const fileio::ReadResult read = fileio::readAll(inFolder(folder, kCanvas), fileio::Links::refuse, LessonStore::canvasFileLimit);
    if (read.error) {
        // Only a file that is truly absent counts as no canvas; lstat does not follow links, so a
        // dangling link is reported as unreadable.
        if (fileio::lstatError(inFolder(folder, kCanvas)) == ENOENT) return Outcome::noCanvas();
        throw Failure::unreadable(fileio::errnoText(read.error));
    }
    const QByteArray& old = read.bytes;
    const LessonCanvas canvas = LessonCanvas::fromJson(parseJsonObject(old));
    if (!needsBackfill(canvas.schemaVersion)) return Outcome::upToDate(canvas.schemaVersion);

    auto [upgraded, report] = backfill(canvas, chunks);
    // Within what an opening reads back, as every snapshot write; else nothing is written, not even the backup.
    LessonStore::checkSnapshotRecords(upgraded);
    const QByteArray fresh = encode({upgraded, std::nullopt});
    LessonStore::checkSnapshotSize(fresh.size());

    // Keep the old bytes under the first backup name that is free or already holds exactly them;
    // a name holding anything else, or that cannot be read, is never replaced.
    const QString stamp = now.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    std::optional<QString> backup;
    // An identical backup left by an interrupted run is reused, so retries do not pile up copies.
    for (int n = 0; n <= 1000 && !backup; ++n) {
        QString name = QStringLiteral("canvas.v1.json");
        if (n == 1) name = QStringLiteral("canvas.v1.") + stamp + QStringLiteral(".json");
        if (n > 1) name = QStringLiteral("canvas.v1.") + stamp + QLatin1Char('-') + QString::number(n) + QStringLiteral(".json");
        const QString path = inFolder(folder, name);
        const fileio::ReadResult existing = fileio::readAll(path, fileio::Links::refuse, LessonStore::fileLimit);
        if (!existing.error && existing.bytes == old) {
            backup = path;
        } else if (fileio::lstatError(path) == ENOENT) {
            fileio::atomicWrite(path, old);
            backup = path;
        }
    }
    if (!backup) throw Failure::backupMismatch();
    // The backup is read back from disk, even when just written, before the original is replaced.
    const fileio::ReadResult check = fileio::readAll(*backup, fileio::Links::refuse, LessonStore::fileLimit);
    if (check.error || check.bytes != old) throw Failure::backupMismatch();

    fileio::atomicWrite(inFolder(folder, kCanvas), fresh);
    return Outcome::migrated(report);
}

} // namespace pelmor
