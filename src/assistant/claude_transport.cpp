#include "claude_transport.h"

#include "records/net_policy.h"
#include "records/network_failure.h"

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

// The status and headers of an HTTP answer.
HttpResponse responseOf(const QNetworkReply& reply) {
    HttpResponse response;
    response.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto& pair : reply.rawHeaderPairs()) response.headers.append({pair.first, pair.second});
    return response;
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
    const int limitMs = timeoutMs(request.timeoutSec);
    req.setTransferTimeout(limitMs);
    // Qt repeats every header on a redirect: the key may follow one only within its origin.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // Each call has a manager of its own, so no connection outlives it. Kept alive, the connection a redirect
    // came on raced the redirected request: now and then Qt sent that request twice and failed the call with
    // an unknown error.
    req.setRawHeader("Connection", "close");

    std::unique_ptr<QNetworkReply> reply(manager.post(req, request.body));
    bool tooLarge = false;
    const auto body = NetPolicy::collectAnswer(reply.get(), maxAnswerBytes, [&tooLarge] { tooLarge = true; });
    // A redirect not followed is the answer as it came: its status ends the call like any other.
    std::optional<HttpResponse> redirect;
    bool looped = false;
    NetPolicy::verifyRedirects(
        reply.get(), true,
        [&redirect, r = reply.get()](const QUrl&) {
            redirect = responseOf(*r);
            r->abort();
        },
        [&looped] { looped = true; });
    QEventLoop loop; // makes sure this thread has an event dispatcher
    // The transfer time-out only notices silence: the same limit holds for the whole request.
    bool timedOut = false;
    NetPolicy::setDeadline(reply.get(), limitMs, [&timedOut] { timedOut = true; });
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
    if (redirect) return TransportAnswer{{}, std::move(redirect)};
    if (tooLarge)
        throw Error(QStringLiteral("ClaudeTransport"), 1,
                    NetworkFailure::tooLarge(request.url, QStringLiteral("Claude 服务"), maxAnswerBytes).text);
    if (looped || error == QNetworkReply::TooManyRedirectsError)
        throw Error(QStringLiteral("ClaudeTransport"), int(QNetworkReply::TooManyRedirectsError),
                    NetworkFailure::describe(QNetworkReply::TooManyRedirectsError, 0, QString(), request.url,
                                             QStringLiteral("Claude 服务"))
                        .text);
    if (timedOut) throw NetworkError(int(QNetworkReply::TimeoutError), QStringLiteral("request timed out"));
    // A time-out ends the reply as cancelled too: that is a network failure, not the caller's cancel.
    if (isConnectionError(error)) throw NetworkError(int(error), reply->errorString());

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    TransportAnswer answer;
    answer.body = std::move(*body);
    if (status.isValid()) {
        answer.response = responseOf(*reply);
    } else if (error != QNetworkReply::NoError) {
        throw NetworkError(int(error), reply->errorString());
    }
    return answer;
}

} // namespace pelmor
