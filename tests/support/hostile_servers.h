#pragma once
// Servers on 127.0.0.1 that misbehave, for the network clients' safety tests: one that records every
// connection and byte it receives and never answers (where a redirect must not lead), one that drips its
// answer a byte at a time, and one whose answers never end, repeat themselves or go round in circles.
// Header only; link cpp-httplib.
#include "fake_hub_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QString>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmor::test {

// Accepts connections and records what arrives; answers nothing.
class RecordingServer {
public:
    RecordingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RecordingServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    QUrl url(const QString& path = QStringLiteral("/")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
    }
    int connections() const { return connections_; }
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void run() {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        while (!stop_) {
            for (auto& f : fds) f.revents = 0;
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept(listener_, nullptr, nullptr);
                if (client >= 0) {
                    ++connections_;
                    fds.push_back({client, POLLIN, 0});
                }
            }
            for (size_t i = 1; i < fds.size();) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    ++i;
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard lock(mutex_);
                    received_.append(buffer, size_t(n));
                    ++i;
                } else {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + std::ptrdiff_t(i));
                }
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::string received_;
};

// Answers every GET and POST with status 200 and `body` (its full length announced), one byte every
// `intervalMs`: never silent long enough for an inactivity time-out.
class DripServer {
public:
    DripServer(std::string body, int intervalMs) : body_(std::move(body)), intervalMs_(intervalMs) {
        const auto drip = [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content_provider(body_.size(), "application/json",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (stop_) return false;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs_));
                                         if (stop_ || !sink.write(body_.data() + offset, 1)) return false;
                                         ++sent_;
                                         return true;
                                     });
        };
        server_.Get(".*", drip);
        server_.Post(".*", drip);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop has started would be lost and the join would hang.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~DripServer() {
        stop_ = true;
        server_.stop();
        thread_.join();
    }

    QUrl url(const QString& path = QString()) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
    }
    int requests() const { return requests_; }
    // Bytes of the body sent so far, over all requests.
    int sent() const { return sent_; }
    size_t bodySize() const { return body_.size(); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    const std::string body_;
    const int intervalMs_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> sent_{0};
};

// Misbehaves for any client (the hub, the language model, the translation server, the update feed) by the
// first segment of the path, so that each client's address picks the behaviour:
//   /endless/…   200 with a body that never ends, in chunks, no length announced (sent as it is: compressed,
//                Qt's own limit on decompression would end it first)
//   /huge/…      200 announcing a body of a terabyte, then sending without end
//   /loop/…      a redirect to the same address (302 for GET, 307 for POST), for ever
//   /hub/…       a model hub whose listings misbehave by repository:
//                acme/twice lists every file twice, acme/conflict twice with different sizes,
//                acme/again names its own page as the next one, acme/huge lists files larger than any disk;
//                each serves vocab.json, merges.txt and config.json, except acme/broken, whose files are
//                HTTP 500 answers with a body that never ends, and acme/circle, whose files redirect to
//                themselves
class HostileServer {
public:
    // The files of every hub repository.
    const std::map<std::string, std::string> files{
        {"vocab.json", R"({"a":0})"}, {"merges.txt", "#version: 0.2\n"}, {"config.json", "{}"}};

    HostileServer() {
        const auto endless = [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            const auto provide = [this](size_t, httplib::DataSink& sink) {
                if (stop_) return false;
                sent_ += chunk_.size();
                return sink.write(chunk_.data(), chunk_.size());
            };
            if (req.path.rfind("/huge/", 0) == 0)
                res.set_content_provider(size_t(1) << 40, "application/octet-stream",
                                         [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                             return provide(offset, sink);
                                         });
            else
                res.set_chunked_content_provider("application/octet-stream", provide);
        };
        const auto loop = [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            res.set_redirect(req.path, req.method == "POST" ? 307 : 302);
        };
        for (const char* prefix : {"/endless/.*", "/huge/.*"}) {
            server_.Get(prefix, endless);
            server_.Post(prefix, endless);
        }
        server_.Get("/loop/.*", loop);
        server_.Post("/loop/.*", loop);
        server_.Get(R"(/hub/api/models/acme/([^/]+)/tree/main)", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            const std::string kind = req.matches[1].str();
            QJsonArray list;
            for (const auto& [path, content] : files) {
                QJsonObject entry = FakeHub::listed(path, content);
                if (kind == "huge") entry.insert("size", double(int64_t(1) << 50));
                list.append(entry);
                if (kind == "twice") list.append(entry);
                if (kind == "conflict") list.append(FakeHub::listed(path, content + " "));
            }
            if (kind == "again") res.set_header("Link", "<" + req.path + ">; rel=\"next\"");
            res.set_content(QJsonDocument(list).toJson().toStdString(), "application/json");
        });
        server_.Get(R"(/hub/acme/([^/]+)/resolve/main/(.+))", [this, endless](const httplib::Request& req, httplib::Response& res) {
            const std::string repository = req.matches[1].str();
            if (repository == "broken") {
                endless(req, res);
                res.status = 500;
                return;
            }
            ++requests_;
            if (repository == "circle") {
                res.set_redirect(req.path, 302);
                return;
            }
            const auto it = files.find(req.matches[2].str());
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop has started would be lost and the join would hang.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HostileServer() {
        stop_ = true;
        server_.stop();
        thread_.join();
    }

    // `path` under the given behaviour, e.g. url("endless", "/v1/messages").
    QUrl url(const char* behaviour, const QString& path = QString()) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/%2%3").arg(port_).arg(QLatin1String(behaviour), path));
    }
    int requests() const { return requests_; }
    // Bytes of endless bodies written so far.
    int64_t sent() const { return sent_; }
    // The size of each chunk of an endless body (chunked answers carry one per chunk).
    int64_t chunkBytes() const { return int64_t(chunk_.size()); }
    // What the server may write past a client's cap before the client stops it: the loopback socket's
    // buffers on both sides, the client's read buffer and a piece or two in flight.
    static constexpr int64_t slackBytes = 32 * 1024 * 1024;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    const std::string chunk_ = [] {
        std::string c;
        while (c.size() < 64 * 1024) c += R"({"type":"file","path":"a","size":1},)";
        return "[" + c;
    }();
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int64_t> sent_{0};
};

} // namespace pelmor::test
