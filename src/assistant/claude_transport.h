#pragma once
// The network transport of the request gate: one POST through QNetworkAccessManager on the calling
// thread, with the request's time-out both as an inactivity time-out and as the deadline of the whole
// request. Redirects are followed only within the request's origin (the key goes with every header).
#include "claude_gate.h"
#include "records/error.h"

namespace pelmor {

// A failure in the network layer (no connection, refused, time-out, TLS, broken answer). Its code is
// the QNetworkReply error; the description is Qt's text and never holds a request header.
class NetworkError : public Error {
public:
    NetworkError(int code, const QString& description) : Error(QStringLiteral("QNetworkReply"), code, description) {}
};

// The longest answer taken: the longest request asks for 4096 tokens, a few tens of kilobytes of JSON even
// with every character escaped.
inline constexpr qint64 maxAnswerBytes = 2 * 1024 * 1024;

// Runs this thread's events until the reply ends; needs a QCoreApplication. A cancelled token aborts the
// reply at once and ends the call with Cancelled. An answer longer than `maxAnswerBytes`, or one redirected
// round in circles, ends the call with an Error that says so.
TransportAnswer networkTransport(const ClaudeRequest& request, const CancelToken& cancel);

} // namespace pelmor
