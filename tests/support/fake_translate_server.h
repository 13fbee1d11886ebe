#pragma once
// An in-process LibreTranslate-like server on 127.0.0.1 for the translator and lesson tests. Texts
// containing "STALL" are held until release(); while refuse() holds, every text gets that HTTP status;
// texts containing "FAIL" get a 500 with an error body; others are answered "译:" + text after
// `delayMs` (or what the delay function says for that text).
// Header only; link cpp-httplib.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmor::test {

class FakeTranslateServer {
public:
    struct Request {
        QString q, source, target;
    };

    FakeTranslateServer() {
        server_.Get("/languages", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++languageRequests_;
            res.status = languagesStatus_;
            res.set_content(languagesBody_, "application/json");
        });
        server_.Post("/translate", [this](const httplib::Request& req, httplib::Response& res) {
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
            Request r{o.value("q").toString(), o.value("source").toString(), o.value("target").toString()};
            int delay;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(r);
                delay = delayFor_ ? delayFor_(r.q) : delayMs_;
                maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
            }
            struct Leave {
                FakeTranslateServer* server;
                ~Leave() {
                    std::lock_guard lock(server->mutex_);
                    --server->inFlight_;
                }
            } leave{this};
            if (r.q.contains("STALL")) {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [this] { return release_; });
            } else if (delay > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            }
            if (const int refused = refusing(); refused > 0) {
                res.status = refused;
                return;
            }
            if (r.q.contains("FAIL")) {
                res.status = 500;
                res.set_content(R"({"error":"model crashed"})", "application/json");
                return;
            }
            QJsonObject out;
            out.insert(QStringLiteral("translatedText"), QString(QStringLiteral("译:") + r.q));
            res.set_content(QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString(), "application/json");
        });
        // One request per connection, so that stopping never waits on an idle kept-alive connection. The
        // wait for a new connection's first request stays the default: with none, a request that reaches the
        // server more than 10 ms after its connection (a busy machine) was dropped unanswered.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop has started would be lost and the join would hang.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~FakeTranslateServer() {
        release();
        server_.stop();
        thread_.join();
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }

    void setLanguages(int status, std::string body) {
        std::lock_guard lock(mutex_);
        languagesStatus_ = status;
        languagesBody_ = std::move(body);
    }
    // Every "/translate" answered with this HTTP status and no text, until refuse(0); "/languages" stays as set.
    void refuse(int status) {
        std::lock_guard lock(mutex_);
        refuseStatus_ = status;
    }
    void setDelayMs(int ms) {
        std::lock_guard lock(mutex_);
        delayMs_ = ms;
    }
    // Per-text delay in milliseconds; replaces the common delay while set.
    void setDelayFor(std::function<int(const QString&)> delayFor) {
        std::lock_guard lock(mutex_);
        delayFor_ = std::move(delayFor);
    }
    // The most translation requests the server held at one time.
    int maxInFlight() const {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int languageRequests() const {
        std::lock_guard lock(mutex_);
        return languageRequests_;
    }

    static constexpr const char* kZhHans =
        R"([{"code":"en","name":"English","targets":["en","zh-Hans","zh-Hant"]},{"code":"zh-Hans","name":"Chinese","targets":["en"]}])";

private:
    int refusing() const {
        std::lock_guard lock(mutex_);
        return refuseStatus_;
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    int languagesStatus_ = 200;
    std::string languagesBody_ = kZhHans;
    int delayMs_ = 0;
    int refuseStatus_ = 0;
    std::function<int(const QString&)> delayFor_;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    int languageRequests_ = 0;
    std::vector<Request> requests_;
};

// The sockets that keep closedPort()'s ports, by port.
inline std::map<int, int>& heldPorts() {
    static std::map<int, int> held;
    return held;
}

// A port on 127.0.0.1 where nothing listens, for as long as this process runs. The socket stays bound
// without listening: connecting to it is refused, and no other process (a server of a test beside this
// one, an outgoing connection's local port) can take the port meanwhile, as it could once closed.
inline int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    heldPorts()[port] = fd;
    return port;
}

// Lets go of a port closedPort() gave, for a server of the test's own to take it.
inline void releasePort(int port) {
    if (const auto it = heldPorts().find(port); it != heldPorts().end()) {
        ::close(it->second);
        heldPorts().erase(it);
    }
}

} // namespace pelmor::test
