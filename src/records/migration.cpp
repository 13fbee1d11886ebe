#include "migration.h"

#include "file_io.h"
#include "ids.h"
#include "json.h"

namespace pelmor {

std::optional<QUuid> Migration::readJournalCursor(const QString& folder) {
    const fileio::ReadResult read = fileio::readAll(folder + QStringLiteral("/canvas.json"));
    if (read.error) return std::nullopt;
    try {
        const QJsonValue cursor = parseJsonObject(read.bytes).value(QLatin1String("journalCursor"));
        if (!cursor.isString()) return std::nullopt;
        return parseUuid(cursor.toString());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace pelmor
