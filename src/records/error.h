#pragma once
// A failure that travels as an object with a domain, a code and a user-facing description.
#include "records/status_message.h"

#include <QString>
#include <exception>
#include <string>

namespace pelmor {

class Error : public std::exception {
public:
    Error(QString domain, int code, QString description, QString detail = {})
        : domain_(std::move(domain)), code_(code), description_(std::move(description)), detail_(std::move(detail)),
          said_(description_), what_(description_.toStdString()) {}
    // The description in its parts (what happened, about what, why, the detail).
    Error(QString domain, int code, StatusMessage said, QString detail = {})
        : domain_(std::move(domain)), code_(code), description_(said.text()), detail_(std::move(detail)),
          said_(std::move(said)), what_(description_.toStdString()) {}

    const QString& domain() const { return domain_; }
    int code() const { return code_; }
    const QString& description() const { return description_; }
    // The technical detail behind the description (library texts, addresses), for logs and tooltips.
    const QString& detail() const { return detail_; }
    // The description in its parts; a description given as plain text is one part.
    const StatusMessage& said() const { return said_; }
    const char* what() const noexcept override { return what_.c_str(); }

    // An error in the POSIX domain: the code is errno.
    static Error posix(int errnum, const QString& description) { return {QStringLiteral("POSIX"), errnum, description}; }

private:
    QString domain_;
    int code_;
    QString description_;
    QString detail_;
    StatusMessage said_;
    std::string what_;
};

// A record or value that cannot be written (for example a number that is not finite).
class EncodeError : public Error {
public:
    explicit EncodeError(const QString& why) : Error(QStringLiteral("JSONEncode"), 1, why) {}
};

// A record that cannot be read from its JSON form.
class DecodeError : public Error {
public:
    explicit DecodeError(const QString& why) : Error(QStringLiteral("JSONDecode"), 1, why) {}
};

// A record holding far more than this program ever writes (record_bounds.h), refused before what it
// holds is built. The description says what and how much, for the user.
class PastBoundsError : public DecodeError {
public:
    explicit PastBoundsError(const QString& why) : DecodeError(why) {}
};

} // namespace pelmor
