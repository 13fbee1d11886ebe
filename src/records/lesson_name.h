#pragma once
// The parts of a lesson folder's name as new lessons are named, "yyyy-MM-dd HHmm title": a student knows
// the lesson by its title, the stamp in front only tells when it began.
#include <QDate>
#include <QString>

#include <optional>

namespace pelmor {

struct StampedName {
    QDate date;
    QString title; // empty for a name that is the stamp alone
};

// The date and title of a stamped name; none for any other name (one typed by hand, an old folder).
std::optional<StampedName> stampedName(const QString& folderName);

} // namespace pelmor
