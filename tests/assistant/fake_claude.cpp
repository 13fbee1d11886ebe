#include "fake_claude.h"

#include "records/json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <chrono>
#include <thread>

namespace pelmor::testing {

FakeReply textReply(const QString& text) {
    JValue block = JValue::object();
    block.set("type", "text").set("text", text);
    JValue envelope = JValue::object();
    envelope.set("id", "msg_test").set("type", "message").set("role", "assistant")
        .set("content", JValue::Array{block});
    return {200, writeJson(envelope, {.sortKeys = false}).toStdString(), {}};
}

FakeReply errorReply(int status, const std::string& message) {
    JValue error = JValue::object();
    error.set("type", "error_type").set("message", QString::fromStdString(message));
    JValue envelope = JValue::object();
    envelope.set("type", "error").set("error", error);
    return {status, writeJson(envelope).toStdString(), {}};
}

QString requestText(const SeenRequest& request) {
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    return body["messages"].toArray()[0].toObject()["content"].toString();
}

namespace {
QJsonArray numberedPoints(const QString& transcript) {
    static const QRegularExpression numbered(QStringLiteral("^\\[(\\d+)\\]"));
    QJsonArray points;
    for (const QString& line : transcript.split(QLatin1Char('\n'))) {
        const auto m = numbered.match(line);
        if (!m.hasMatch()) continue;
        points.append(QJsonObject{{"en", QString(QStringLiteral("Point ") + m.captured(1))},
                                  {"zh", QString(QStringLiteral("要点 ") + m.captured(1))},
                                  {"isKey", false},
                                  {"src", QJsonArray{m.captured(1).toInt()}}});
    }
    return points;
}

QString organised(const QJsonArray& points, const QString& titleEn, const QString& titleZh) {
    const QJsonObject answer{{"titleEn", titleEn}, {"titleZh", titleZh}, {"points", points}, {"questionLines", QJsonArray{}}};
    return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}
} // namespace

QString organisedAnswer(const QString& transcript) {
    const QJsonArray points = numberedPoints(transcript);
    return organised(points, QStringLiteral("Organised"), QStringLiteral("整理好的 %1 句").arg(points.size()));
}

QString organisedAnswer(const QString& transcript, const QString& titleEn, const QString& titleZh) {
    return organised(numberedPoints(transcript), titleEn, titleZh);
}

FakeClaude::FakeClaude() {
    server_.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
        const int now = ++inFlight_;
        for (int top = maxInFlight_; now > top && !maxInFlight_.compare_exchange_weak(top, now);) {}
        SeenRequest seen{req.method, req.path, req.headers, req.body, 0};
        std::function<FakeReply(const SeenRequest&)> handler;
        {
            std::lock_guard lock(mutex_);
            if (clock_) seen.at = clock_();
            requests_.push_back(seen);
            handler = handler_;
        }
        FakeReply reply = handler ? handler(seen) : FakeReply{500, "{}", {}};
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        res.set_content(reply.body, "application/json");
        --inFlight_;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop has started would be lost and the join would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeClaude::~FakeClaude() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

QUrl FakeClaude::messagesUrl() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/v1/messages").arg(port_));
}

void FakeClaude::reset(std::function<FakeReply(const SeenRequest&)> handler) {
    while (inFlight_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    requests_.clear();
    maxInFlight_ = 0;
}

void FakeClaude::setClock(std::function<double()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

std::vector<SeenRequest> FakeClaude::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

FakeClaude& fakeClaude() {
    static FakeClaude server;
    return server;
}

} // namespace pelmor::testing
