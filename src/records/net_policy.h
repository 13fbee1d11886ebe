#pragma once
// Where the network clients may go: which endpoints they contact and which redirects they follow.
// Plain HTTP only to this machine (lecture text, models and keys otherwise travel in clear); a request
// that carries a secret never leaves its origin through a redirect.
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

namespace pelmor::NetPolicy {

// "localhost", "127.0.0.1" or "::1".
bool isLoopbackHost(const QString& host);
// Why `url` must not be contacted, as a user text; empty when it may: a valid URL with a host, over
// HTTPS, or over plain HTTP to this machine.
QString endpointProblem(const QUrl& url);
// Same scheme, host and port (the default port of the scheme when none is given).
bool sameOrigin(const QUrl& a, const QUrl& b);
// Whether a request to `from` may go on to `to`: never to another origin when it carries a secret,
// otherwise only to an endpoint `endpointProblem` accepts.
bool mayFollowRedirect(const QUrl& from, const QUrl& to, bool carriesSecret);

// Follows the redirects of `reply` that `mayFollowRedirect` allows and hands every other one, with its
// absolute target, to `refuse`, which must end the reply (abort it). Call it right after sending, with
// QNetworkRequest::UserVerifiedRedirectPolicy. A template so that this header needs no QtNetwork.
template <class Reply, class Refuse>
void verifyRedirects(Reply* reply, bool carriesSecret, Refuse refuse) {
    // The reply already names the target when the signal comes: keep the address each hop leaves.
    QObject::connect(reply, &Reply::redirected, reply,
                     [reply, carriesSecret, refuse, from = reply->url()](const QUrl& target) mutable {
                         const QUrl to = from.resolved(target);
                         if (!mayFollowRedirect(from, to, carriesSecret)) {
                             refuse(to);
                             return;
                         }
                         from = to;
                         Q_EMIT reply->redirectAllowed();
                     });
}

// Ends `reply` once its answer is known to be longer than `maxBytes`: by the length it announces, or by the
// bytes waiting in it unread. A reader that takes the bytes as they come counts them itself. `over` is told
// first and must not end the reply itself.
// Qt holds back readyRead (and downloadProgress) while more pieces are queued, which on a fast connection is
// for good, and stores every piece meanwhile: the bytes waiting are therefore also looked at every few
// milliseconds, which bounds what an endless answer takes to the cap and what arrives in that time.
template <class Reply, class Over>
void capAnswer(Reply* reply, qint64 maxBytes, Over over) {
    const auto check = [reply, maxBytes, over](qint64 bytes) {
        if (bytes <= maxBytes || reply->isFinished()) return;
        over();
        reply->abort();
    };
    QObject::connect(reply, &Reply::metaDataChanged, reply, [reply, check] {
        bool known = false;
        const qint64 announced = reply->rawHeader("Content-Length").trimmed().toLongLong(&known);
        if (known) check(announced);
    });
    QObject::connect(reply, &Reply::readyRead, reply, [reply, check] { check(reply->bytesAvailable()); });
    auto* watch = new QTimer(reply);
    QObject::connect(watch, &QTimer::timeout, reply, [reply, check] { check(reply->bytesAvailable()); });
    QObject::connect(reply, &Reply::finished, watch, &QTimer::stop);
    watch->start(5);
}

// Ends `reply` `ms` after it was sent, whatever it is doing: the transfer time-out notices only silence, so a
// server that sends a byte now and then would hold the request for ever. `expired` is told first and must not
// end the reply itself. No deadline when `ms` is not positive.
template <class Reply, class Expired>
void setDeadline(Reply* reply, int ms, Expired expired) {
    if (ms <= 0) return;
    QTimer::singleShot(ms, reply, [reply, expired] {
        if (reply->isFinished()) return;
        expired();
        reply->abort();
    });
}

} // namespace pelmor::NetPolicy
