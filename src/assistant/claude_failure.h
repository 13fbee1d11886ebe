#pragma once
// The error of every language-model call, with the text the user sees.
#include "records/error.h"

#include <QString>

namespace pelmor::Organizer {

class Failure : public Error {
public:
    enum class Kind { http, noKey, badResponse, offline };

    // An HTTP answer other than success: the status (0 when the answer was no HTTP answer) and the
    // service's own error message (empty when there was none). The message is never shown; it only
    // decides the billing case.
    static Failure http(int status, const QString& message);
    static Failure noKey();
    static Failure badResponse();
    static Failure offline();

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const QString& message() const { return message_; }

    bool operator==(const Failure& o) const {
        return kind_ == o.kind_ && status_ == o.status_ && message_ == o.message_;
    }

    // The user text of a failure (its description).
    static QString userText(Kind kind, int status, const QString& message);

private:
    Failure(Kind kind, int status, QString message);
    Kind kind_;
    int status_;
    QString message_;
};

} // namespace pelmor::Organizer
