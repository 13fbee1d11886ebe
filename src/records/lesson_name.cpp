/*
 * Splits a lesson folder's name into date and title by pattern, dropping the four time digits
 * unchecked.
 */
#include "records/lesson_name.h"

#include <QRegularExpression>

namespace pelmor {

std::optional<StampedName> stampedName(const QString& folderName) {
    static const QRegularExpression stamped(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2}) \\d{4}(?: (.*))?$"));
    const QRegularExpressionMatch m = stamped.match(folderName);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date = QDate::fromString(m.captured(1), Qt::ISODate);
    // The pattern tests only digits, so "2024-02-30 0900" matches and is rejected here.
    if (!date.isValid()) return std::nullopt;
    return StampedName{date, m.captured(2)};
}

} // namespace pelmor
