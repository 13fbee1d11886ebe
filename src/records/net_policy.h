#pragma once
// Where the network clients may go: which endpoints they contact and which redirects they follow.
// Plain HTTP only to this machine (lecture text, models and keys otherwise travel in clear); a request
// that carries a secret never leaves its origin through a redirect.
#include <QObject>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>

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

// Redirects one request may follow; real servers need one or two.
inline constexpr int maxRedirects = 20;

// Follows the redirects of `reply` that `mayFollowRedirect` allows and hands every other one, with its
// absolute target, to `refuse`, which must end the reply (abort it). A redirect back to an address the request
// has been at, or past `maxRedirects` hops, is a loop: `looped` is told and the reply ended. (Qt's own count
// does not name it: with redirects verified by hand a loop ended as an answer of status 100 and no error, or
// as an unknown network error, after a few hops.) Call it right after sending, with
// QNetworkRequest::UserVerifiedRedirectPolicy. A template so that this header needs no QtNetwork.
template <class Reply, class Refuse, class Looped>
void verifyRedirects(Reply* reply, bool carriesSecret, Refuse refuse, Looped looped) {
    // The reply already names the target when the signal comes: keep the address each hop leaves.
    QObject::connect(reply, &Reply::redirected, reply,
                     [reply, carriesSecret, refuse, looped, visited = QList<QUrl>{reply->url()}](const QUrl& target) mutable {
                         const QUrl to = visited.back().resolved(target);
                         if (!mayFollowRedirect(visited.back(), to, carriesSecret)) {
                             refuse(to);
                             return;
                         }
                         if (visited.contains(to) || visited.size() > maxRedirects) {
                             looped();
                             reply->abort();
                             return;
                         }
                         visited.append(to);
                         Q_EMIT reply->redirectAllowed();
                     });
}

// How much of an answer Qt holds before the reader has taken it. With no bound Qt reads the socket as fast as it
// can and queues every piece for the reply's thread, which an endless answer floods; bounded, Qt reads on only
// as the reader takes what came.
inline constexpr qint64 answerReadBufferBytes = 256 * 1024;

// Hands the body of `reply` to `take` as it arrives (and its last bytes before anyone else hears of the
// end), and ends the reply once the answer is known to be longer than `maxBytes` (no cap when 0): by the
// length it announces or by the bytes taken. `over` is told first and must not end the reply itself. Qt
// holds at most `bufferBytes` of the answer before `take` has it (the caller may change that later). Call
// it on the line after sending, before connecting to `finished`: the request is already under way, and until
// the size reaches Qt's network thread that thread reads the answer without bound, as fast as it comes.
template <class Reply, class Take, class Over>
void readAnswer(Reply* reply, qint64 maxBytes, Take take, Over over, qint64 bufferBytes = answerReadBufferBytes) {
    reply->setReadBufferSize(bufferBytes);
    // A request with a body starts from a queued call, and Qt's HTTP thread hears only of sizes set after the
    // start: set again behind it, the size reaches that thread before the connection does.
    QMetaObject::invokeMethod(reply, [reply, bufferBytes] { reply->setReadBufferSize(bufferBytes); }, Qt::QueuedConnection);
    struct State {
        qint64 taken = 0;
        bool ended = false;
    };
    const auto state = std::make_shared<State>();
    const auto tooLong = [reply, maxBytes, over, state](qint64 bytes) {
        if (maxBytes <= 0 || bytes <= maxBytes || state->ended) return false;
        state->ended = true;
        over();
        reply->abort();
        return true;
    };
    const auto drain = [reply, take, tooLong, state]() mutable {
        while (!state->ended && reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(answerReadBufferBytes);
            if (piece.isEmpty()) break;
            state->taken += piece.size();
            if (tooLong(state->taken)) return;
            take(piece);
        }
    };
    QObject::connect(reply, &Reply::metaDataChanged, reply, [reply, tooLong] {
        bool known = false;
        const qint64 announced = reply->rawHeader("Content-Length").trimmed().toLongLong(&known);
        if (known) tooLong(announced);
    });
    QObject::connect(reply, &Reply::readyRead, reply, drain);
    QObject::connect(reply, &Reply::finished, reply, drain);
}

// The whole body of `reply` as `readAnswer` takes it, held by the returned buffer.
template <class Reply, class Over>
std::shared_ptr<QByteArray> collectAnswer(Reply* reply, qint64 maxBytes, Over over) {
    auto body = std::make_shared<QByteArray>();
    readAnswer(reply, maxBytes, [body](const QByteArray& piece) { body->append(piece); }, over);
    return body;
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
