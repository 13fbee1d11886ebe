#pragma once
// The network transport of the request gate: one POST through QNetworkAccessManager on the calling
// thread, with the request's time-out as an inactivity time-out.
#include "claude_gate.h"
#include "records/error.h"

namespace pelmor {

// A failure in the network layer (no connection, refused, time-out, TLS, broken answer). Its code is
// the QNetworkReply error; the description is Qt's text and never holds a request header.
class NetworkError : public Error {
public:
    NetworkError(int code, const QString& description) : Error(QStringLiteral("QNetworkReply"), code, description) {}
};

// Runs this thread's events until the reply ends; needs a QCoreApplication. A cancelled token
// aborts the reply at once and ends the call with Cancelled.
TransportAnswer networkTransport(const ClaudeRequest& request, const CancelToken& cancel);

} // namespace pelmor
