#pragma once
// Where the network clients may go: which endpoints they contact and which redirects they follow.
// Plain HTTP only to this machine (lecture text, models and keys otherwise travel in clear); a request
// that carries a secret never leaves its origin through a redirect.
#include <QObject>
#include <QString>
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

} // namespace pelmor::NetPolicy
