/*
 * Sends model requests one at a time and turns each answer into text or an exception. A call takes
 * the gate, fails early if its key is blocked, sits out any cooldown and then sends, repeating
 * only for statuses 429 and 529. What it learns stays in the gate for later calls: a block tied to
 * one key, and a cooldown for all of them. Failures also go to the shared service status, which a
 * successful answer clears. The mutex guards this state only and is not held while sending or
 * sleeping.
 */
#include "claude_gate.h"

#include "claude_transport.h"
#include "records/diag.h"
#include "records/json.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace pelmor {

namespace {

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give an empty result.
QByteArray findHeader(const HeaderList& headers, QByteArrayView name) {
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

} // namespace

// Returns the first content block of type "text" and skips blocks of other types before it. Later
// text blocks are not joined on. Invalid JSON, content that is not an array, or no text block
// gives nullopt.
std::optional<QString> ClaudeAnswer::text(const QByteArray& body) {
    QJsonObject object;
    try {
        object = parseJsonObject(body);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
    const QJsonValue content = object.value(QLatin1String("content"));
    if (!content.isArray()) return std::nullopt;
    for (const QJsonValue& element : content.toArray()) {
        const QJsonObject block = element.toObject();
        if (block.value(QLatin1String("type")) != QJsonValue(QLatin1String("text"))) continue;
        const QJsonValue text = block.value(QLatin1String("text"));
        if (!text.isString()) return std::nullopt;
        return text.toString();
    }
    return std::nullopt;
}

// Missing levels become empty objects on the way down, so an unexpected body gives an empty
// string, not an error.
QString ClaudeAnswer::errorMessage(const QByteArray& body) {
    try {
        const QJsonValue message =
            parseJsonObject(body).value(QLatin1String("error")).toObject().value(QLatin1String("message"));
        return message.isString() ? message.toString() : QString();
    } catch (const DecodeError&) {
        return {};
    }
}

namespace {

// A finite decimal number of seconds: optional sign, digits with an optional fraction, optional exponent.
std::optional<double> decimalSeconds(const QString& text) {
    static const QRegularExpression decimal(QStringLiteral(R"(^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$)"));
    if (!decimal.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

// An HTTP date "EEE, dd MMM yyyy HH:mm:ss zzz" (English names, GMT or UTC, or a GMT offset) as
// seconds since the epoch.
std::optional<double> httpDateSeconds(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{1,2}) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
        R"((\d{4}) (\d{2}):(\d{2}):(\d{2}) (?:GMT|UTC|UT)(?:([+-])(\d{1,2})(?::?(\d{2}))?)?$)"));
    const auto m = form.match(text);
    if (!m.hasMatch()) return std::nullopt;
    static const QStringList months = {QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"),
                                       QStringLiteral("Apr"), QStringLiteral("May"), QStringLiteral("Jun"),
                                       QStringLiteral("Jul"), QStringLiteral("Aug"), QStringLiteral("Sep"),
                                       QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    // The list index counts from 0, so Jan becomes month 1. The weekday must be a known name but
    // is not compared with the date.
    const QDate date(m.captured(3).toInt(), int(months.indexOf(m.captured(2))) + 1, m.captured(1).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    int offset = 0;
    if (m.hasCaptured(7)) {
        const int hours = m.captured(8).toInt(), minutes = m.hasCaptured(9) ? m.captured(9).toInt() : 0;
        if (hours > 18 || minutes > 59) return std::nullopt;
        offset = (hours * 3600 + minutes * 60) * (m.captured(7) == QLatin1String("-") ? -1 : 1);
    }
    const QDateTime at(date, time, Qt::UTC);
    // The offset is taken off to get UTC: 01 Jan 1970 08:00:00 GMT+08:00 reads as 28800 seconds,
    // minus 28800, which is 0.
    return double(at.toSecsSinceEpoch() - offset);
}

} // namespace

QByteArray ClaudeRequest::header(QByteArrayView name) const { return findHeader(headers, name); }
QByteArray HttpResponse::header(QByteArrayView name) const { return findHeader(headers, name); }

// ---- ClaudeServiceStatus ----

ClaudeServiceStatus& ClaudeServiceStatus::shared() {
    // Created once, even with several threads calling, and never deleted. moveToThread has to be
    // called from the thread the object lives in, which holds here because that thread has just
    // made it.
    static ClaudeServiceStatus* instance = [] {
        auto* s = new ClaudeServiceStatus;
        // The banner lives on the main thread whoever touches it first.
        if (auto* app = QCoreApplication::instance(); app && s->thread() != app->thread())
            s->moveToThread(app->thread());
        return s;
    }();
    return *instance;
}

QString ClaudeServiceStatus::message() const {
    QMutexLocker lock(&mutex_);
    return message_;
}

void ClaudeServiceStatus::setMessage(const QString& message) {
    {
        QMutexLocker lock(&mutex_);
        if (message_ == message) return;
        message_ = message;
    }
    // Emitted after the lock is released, since a directly connected slot that calls message()
    // would otherwise wait for a mutex its own thread holds. An unchanged text returns earlier and
    // emits nothing.
    Q_EMIT messageChanged(message);
}

// ---- ClaudeRequestGate ----

ClaudeRequestGate::ClaudeRequestGate(Clock clock, ClaudeServiceStatus* status)
    : clock_(std::move(clock)), status_(status ? status : &ClaudeServiceStatus::shared()),
      cooldownUntil_(-std::numeric_limits<double>::infinity()) {}

ClaudeRequestGate& ClaudeRequestGate::shared() {
    static ClaudeRequestGate gate;
    return gate;
}

Clock ClaudeRequestGate::systemClock() {
    // Seconds since the epoch, the same scale as httpDateSeconds, so that a retry date can be
    // compared with it.
    return [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
}

// Forgets both the block and the cooldown, so the next call is sent without delay. Minus infinity
// means no cooldown, as the time left then comes out below zero.
void ClaudeRequestGate::credentialsChanged() {
    std::lock_guard lock(mutex_);
    blocked_.reset();
    cooldownUntil_ = -std::numeric_limits<double>::infinity();
}

bool ClaudeRequestGate::occupied() const {
    std::lock_guard lock(mutex_);
    return occupied_;
}

bool ClaudeRequestGate::isBilling(const QString& message) {
    const QString lower = message.toLower();
    return lower.contains(QLatin1String("credit")) || lower.contains(QLatin1String("billing"));
}

// Takes a number of seconds or a date: "120" gives 120, "3600" is cut to 300, and a date 45
// seconds ahead gives 45. A past date, an unreadable value or no header gives 0.
double ClaudeRequestGate::retryAfter(const HttpResponse* response, double now) {
    if (!response) return 0;
    const QString value = QString::fromLatin1(response->header("retry-after")).trimmed();
    if (value.isEmpty()) return 0;
    double seconds = 0;
    if (auto d = decimalSeconds(value)) seconds = *d;
    else if (auto at = httpDateSeconds(value)) seconds = *at - now;
    if (!(seconds > 0)) return 0; // negative or not a number
    return std::min(seconds, 300.0);
}

QString ClaudeRequestGate::text(const ClaudeRequest& request, const CancelToken& cancel) {
    return text(request, networkTransport, cancellableSleep, cancel);
}

QString ClaudeRequestGate::text(const ClaudeRequest& request, const Transport& transport, const Sleep& sleep,
                                const CancelToken& cancel) {
    {
        // No queue: waiting calls look again every 0.1 s (sooner when the holder lets go) and take the
        // gate in no particular order.
        std::unique_lock lock(mutex_);
        while (occupied_) {
            // The token does not signal freed_, so a cancelled waiter notices at its next look, at
            // most about 0.1 s later.
            if (cancel.isCancelled()) throw Cancelled();
            freed_.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (cancel.isCancelled()) throw Cancelled();
        occupied_ = true;
    }
    // Made only once the gate is taken, and frees it on every way out of run, exceptions included.
    struct Releaser {
        ClaudeRequestGate* gate;
        ~Releaser() { gate->release(); }
    } releaser{this};
    return run(request, transport, sleep, cancel);
}

void ClaudeRequestGate::release() {
    {
        std::lock_guard lock(mutex_);
        occupied_ = false;
    }
    freed_.notify_all();
}

QString ClaudeRequestGate::run(const ClaudeRequest& request, const Transport& transport, const Sleep& sleep,
                               const CancelToken& cancel) {
    const QString key = QString::fromUtf8(request.header("x-api-key"));
    try {
        {
            std::lock_guard lock(mutex_);
            // The same key fails again at once without a request until the block runs out; another
            // key is let through. The throw still passes the handlers below, so the status message
            // is set again.
            if (blocked_ && blocked_->key == key && blocked_->until > clock_()) throw blocked_->failure;
        }
        double cooldownLeft;
        {
            std::lock_guard lock(mutex_);
            // Read under the lock but slept outside it, so occupied() and credentialsChanged() are
            // not held up meanwhile.
            cooldownLeft = cooldownUntil_ - clock_();
        }
        if (cooldownLeft > 0) {
            sleep(cooldownLeft, cancel);
            cancel.throwIfCancelled();
        }

        for (int attempt = 0;; ++attempt) {
            const TransportAnswer answer = transport(request, cancel);
            // An answer that is not HTTP counts as status 0 and ends in the general failure below.
            const int status = answer.response ? answer.response->status : 0;

            if (status == 200) {
                const auto text = ClaudeAnswer::text(answer.body);
                if (!text) throw Organizer::Failure::badResponse();
                {
                    std::lock_guard lock(mutex_);
                    // Only an answer with readable text clears the block and the cooldown; a 200
                    // without it has already thrown.
                    blocked_.reset();
                    cooldownUntil_ = -std::numeric_limits<double>::infinity();
                }
                status_->setMessage(QString());
                return *text;
            }

            if (status == 429 || status == 529) {
                status_->setMessage(Organizer::Failure::http(status, {}).description());
                // The waits double, 1, 2 and 4 seconds, unless the service asks for longer: on the
                // second attempt a retry-after of 30 gives max(2, 30) = 30.
                const double delay = std::max(std::ldexp(1.0, attempt), retryAfter(&*answer.response, clock_()));
                // The fourth busy answer ends the call. Its delay of at least 8 seconds is not
                // slept but becomes a cooldown of at least 60 seconds for whichever call comes
                // next.
                if (attempt == 3) {
                    {
                        std::lock_guard lock(mutex_);
                        cooldownUntil_ = clock_() + std::max(delay, 60.0);
                    }
                    throw Organizer::Failure::http(status, {});
                }
                sleep(delay, cancel);
                cancel.throwIfCancelled();
                continue;
            }

            const QString message = ClaudeAnswer::errorMessage(answer.body);
            const Organizer::Failure failure = Organizer::Failure::http(status, message);
            const bool refused = status == 401 || status == 403;
            // A refused key is blocked for 300 seconds and a billing failure for 60. Other
            // statuses, such as 500, leave no block, and none of them is retried.
            if (refused || (status == 400 && isBilling(message))) {
                std::lock_guard lock(mutex_);
                blocked_ = Block{key, failure, clock_() + (refused ? 300.0 : 60.0)};
            }
            throw failure;
        }
    } catch (const Cancelled&) {
        // Cancellation is passed on without touching the status message.
        throw Cancelled();
    } catch (const NetworkError& e) {
        // The user reads the offline text; the library's own words go to the log only.
        diag("claude", QStringLiteral("network error %1: %2").arg(e.code()).arg(e.description()));
        const Organizer::Failure failure = Organizer::Failure::offline();
        status_->setMessage(failure.description());
        throw failure;
    } catch (const Error& e) {
        // Reached by every Failure thrown above. After a busy answer the text is already set, and
        // setting it again emits nothing.
        status_->setMessage(e.description());
        throw;
    } catch (const std::exception& e) {
        status_->setMessage(QString::fromUtf8(e.what()));
        throw;
    }
}

} // namespace pelmor
