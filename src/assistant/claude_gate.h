#pragma once
// The process's one gate to the Claude Messages API: one request in flight at a time, a block for a
// key the service refused, a cool-down after repeated rate limiting, retries with back-off, and the
// banner text of the last failure.
//
// `text()` blocks its calling thread until the answer, a failure or a cancellation: call it from a
// worker thread (see runInBackground in records/background.h), never from the GUI thread.
#include "records/cancel.h"
#include "claude_failure.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QUrl>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace pelmor {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

// One prepared request in the Messages API envelope.
struct ClaudeRequest {
    QUrl url;
    HeaderList headers; // in sending order
    QByteArray body;
    double timeoutSec = 60; // inactivity time-out, and the deadline of the whole request

    // The first header of that name (names compare case-insensitively); empty when there is none.
    QByteArray header(QByteArrayView name) const;
};

struct HttpResponse {
    int status = 0;
    HeaderList headers;
    QByteArray header(QByteArrayView name) const;
};

// What a transport returns: the body bytes and the response, absent when the answer was no HTTP answer.
struct TransportAnswer {
    QByteArray body;
    std::optional<HttpResponse> response;
};

// Sends one request. Throws Cancelled when the token was cancelled, NetworkError for a failure in
// the network layer, or anything else of its own.
using Transport = std::function<TransportAnswer(const ClaudeRequest&, const CancelToken&)>;
// Waits the given seconds; throws Cancelled when the token is cancelled meanwhile.
using Sleep = std::function<void(double seconds, const CancelToken&)>;
// Wall-clock seconds since the Unix epoch.
using Clock = std::function<double()>;

// Decoders of the Messages API's envelopes (outside data).
namespace ClaudeAnswer {
// The "text" of the first element of "content" whose "type" is the string "text"; nothing when the
// envelope is not of that shape.
std::optional<QString> text(const QByteArray& body);
// The service's message from an error envelope {"error":{"message":…}}; empty otherwise.
QString errorMessage(const QByteArray& body);
} // namespace ClaudeAnswer

// The banner of the language-model service: the user text of the last failed request, empty after
// a success. The value is readable from any thread; `messageChanged` is delivered on the thread the
// object lives in (the main thread for the shared instance).
class ClaudeServiceStatus : public QObject {
    Q_OBJECT
public:
    explicit ClaudeServiceStatus(QObject* parent = nullptr) : QObject(parent) {}
    static ClaudeServiceStatus& shared();

    QString message() const;
    void setMessage(const QString& message);

Q_SIGNALS:
    void messageChanged(const QString& message);

private:
    mutable QMutex mutex_;
    QString message_;
};

class ClaudeRequestGate {
public:
    // `status` defaults to the shared banner.
    explicit ClaudeRequestGate(Clock clock = systemClock(), ClaudeServiceStatus* status = nullptr);
    ClaudeRequestGate(const ClaudeRequestGate&) = delete;
    ClaudeRequestGate& operator=(const ClaudeRequestGate&) = delete;

    static ClaudeRequestGate& shared();

    // Ends a key block and the cool-down at once (after the user saved a new key, or before a bulk
    // organise the user confirmed).
    void credentialsChanged();

    // Sends the request and returns the answer text. Throws Organizer::Failure, Cancelled, or any
    // other error of the transport as it came.
    QString text(const ClaudeRequest& request, const Transport& transport, const Sleep& sleep,
                 const CancelToken& cancel = CancelToken());
    // The same with the network transport and the real sleep.
    QString text(const ClaudeRequest& request, const CancelToken& cancel = CancelToken());

    // True while a call holds the gate.
    bool occupied() const;

    // True when the lower-cased message contains "credit" or "billing".
    static bool isBilling(const QString& message);
    // Seconds to wait as the "Retry-After" header says (a decimal number of seconds or an HTTP
    // date), clamped to 0 … 300; 0 without a response or header, or for a value that reads as neither.
    static double retryAfter(const HttpResponse* response, double now);

    static Clock systemClock();

private:
    struct Block {
        QString key;
        Organizer::Failure failure;
        double until;
    };

    QString run(const ClaudeRequest& request, const Transport& transport, const Sleep& sleep,
                const CancelToken& cancel);
    void release();

    Clock clock_;
    ClaudeServiceStatus* status_;

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    bool occupied_ = false;
    std::optional<Block> blocked_;
    double cooldownUntil_;
};

} // namespace pelmor
