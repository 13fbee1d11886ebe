#include "claude_transport.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <cmath>
#include <memory>

namespace pelmor {

namespace {

// Errors of the connection itself or of a proxy (time-outs included). Content, protocol and server
// errors that come with an HTTP status are answers (a 400 ends as a protocol error, for one).
bool isConnectionError(QNetworkReply::NetworkError e) {
    const int code = int(e);
    return code >= 1 && code <= 199;
}

int timeoutMs(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0; // no time-out
    return int(std::min(seconds * 1000.0, 2e9));
}

} // namespace

TransportAnswer networkTransport(const ClaudeRequest& request, const CancelToken& cancel) {
    if (!QCoreApplication::instance())
        throw NetworkError(int(QNetworkReply::UnknownNetworkError), QStringLiteral("no application object"));
    cancel.throwIfCancelled();

    QNetworkAccessManager manager;
    QNetworkRequest req(request.url);
    for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);
    req.setTransferTimeout(timeoutMs(request.timeoutSec));

    std::unique_ptr<QNetworkReply> reply(manager.post(req, request.body));
    QEventLoop loop; // makes sure this thread has an event dispatcher
    QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
    // Once the application object starts going away no event reaches this thread any more (not
    // the reply's, not a timer's), so a cancel wakes the wait directly and the reply is aborted
    // here rather than through a queued call; the application cancels every call at that point.
    const auto wake = cancel.onCancel([dispatcher] {
        if (dispatcher) dispatcher->wakeUp();
    });
    while (!reply->isFinished() && !cancel.isCancelled()) loop.processEvents(QEventLoop::WaitForMoreEvents);
    if (!reply->isFinished()) {
        reply->abort();
        throw Cancelled();
    }

    const auto error = reply->error();
    if (error == QNetworkReply::OperationCanceledError && cancel.isCancelled()) throw Cancelled();
    // A time-out ends the reply as cancelled too: that is a network failure, not the caller's cancel.
    if (isConnectionError(error)) throw NetworkError(int(error), reply->errorString());

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    TransportAnswer answer;
    answer.body = reply->readAll();
    if (status.isValid()) {
        HttpResponse response;
        response.status = status.toInt();
        for (const auto& pair : reply->rawHeaderPairs()) response.headers.append({pair.first, pair.second});
        answer.response = std::move(response);
    } else if (error != QNetworkReply::NoError) {
        throw NetworkError(int(error), reply->errorString());
    }
    return answer;
}

} // namespace pelmor
