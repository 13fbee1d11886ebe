#pragma once
// UUIDs, ISO 8601 dates and SHA-256 as the lesson files write them.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>

namespace pelmor {

// Parses exactly the 36-character hyphenated form, hex digits in either case; version bits unchecked.
std::optional<QUuid> parseUuid(QStringView text);
// The 36-character upper-case hyphenated text.
QString uuidText(const QUuid& id);
// A fresh random (version 4) id.
QUuid newUuid();
// The id made of the first 16 bytes as they are (no version or variant bits set).
QUuid uuidFromBytes(QByteArrayView sixteenBytes);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; the fraction of a second is dropped (truncated toward the past).
// Throws EncodeError for an unset date or one outside years 0000-9999, which could not be read back.
QString isoDateText(const QDateTime& date);
// Reads exactly "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM"/"-HH:MM"; the result is in UTC.
std::optional<QDateTime> parseIsoDate(QStringView text);
// Truncates a date to whole seconds, as a write and read back would.
QDateTime wholeSeconds(const QDateTime& date);

// SHA-256 digest (32 bytes).
QByteArray sha256(QByteArrayView data);

} // namespace pelmor
