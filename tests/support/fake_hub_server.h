#pragma once
// A Hugging Face-style model hub on 127.0.0.1 for tests: file listings from
// "/api/models/<repository>/tree/main[/<folder>]" with each file's size and hash (files over 10 KiB as LFS
// files with the SHA-256 of their content, others with their git blob id), and files from
// "/<repository>/resolve/main/<path>", with range requests, 404s for chosen files, a transfer that breaks
// off half way once, one that stalls half way, other bytes than the listed ones, and redirects to another
// server.
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelmor::test {

// A hub with the file tree and resolve endpoints of a Hugging Face-style hub.
class FakeHub {
public:
    // What the hub serves. Its threads read it while they answer, so a test changes it through setup(), under
    // the hub's lock, also between requests.
    struct Setup {
        std::map<std::string, std::map<std::string, std::string>> repos; // repository → path → content
        std::set<std::string> missingFiles;                              // listed but answered with 404
        std::vector<std::string> extraListing;                           // paths listed without content
        std::string dropOnce; // the next answer for this path stops half way through
        std::map<std::string, std::string> served;     // path → bytes served instead of the listed content
        std::map<std::string, std::string> redirected; // path → where its download is redirected (302)
        std::set<std::string> unhashed;                // listed with their size only
        std::string listingMovedTo;                    // where listings are redirected (302), when set
        // Answered half way, then a byte every 20 ms until release() or until the client closes the connection.
        std::set<std::string> stalled;
    };
    class Locked {
    public:
        Locked(std::mutex& lock, Setup& setup) : lock_(lock), setup_(&setup) {}
        Setup* operator->() const { return setup_; }
        Setup& operator*() const { return *setup_; }

    private:
        std::unique_lock<std::mutex> lock_;
        Setup* setup_;
    };
    Locked setup() { return Locked(lock_, setup_); }

    // How the listing names a file's content.
    static constexpr size_t lfsFrom = 10 * 1024;
    static QString gitBlobId(const std::string& content) {
        const std::string blob = "blob " + std::to_string(content.size()) + '\0' + content;
        return QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::fromStdString(blob), QCryptographicHash::Sha1).toHex());
    }
    static QJsonObject listed(const std::string& path, const std::string& content) {
        QJsonObject entry{{"type", "file"}, {"path", QString::fromStdString(path)}, {"size", double(content.size())}};
        if (content.size() < lfsFrom) {
            entry.insert("oid", gitBlobId(content));
        } else {
            const QString sha256 = QString::fromLatin1(
                QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Sha256).toHex());
            // The blob id of the pointer file, not of the content.
            entry.insert("oid", gitBlobId("oid sha256:" + sha256.toStdString() + "\nsize " + std::to_string(content.size())));
            entry.insert("lfs", QJsonObject{{"oid", sha256}, {"size", double(content.size())}, {"pointerSize", 134}});
        }
        return entry;
    }

    FakeHub() {
        // The top level of a repository, or a folder of it (recursively).
        server_.Get(R"(/api/models/([^/]+/[^/]+)/tree/main(/(.+))?)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(lock_);
            requests_.push_back(req.path);
            if (!setup_.listingMovedTo.empty()) {
                res.set_redirect(setup_.listingMovedTo + req.path, 302);
                return;
            }
            const std::string folder = req.matches[3].matched ? req.matches[3].str() + "/" : "";
            QJsonArray list;
            list.append(QJsonObject{{"type", "directory"}, {"path", QString::fromStdString(folder + "subfolder")}});
            for (const auto& [path, content] : setup_.repos[req.matches[1].str()])
                if (path.rfind(folder, 0) == 0 && (!folder.empty() || path.find('/') == std::string::npos))
                    list.append(setup_.unhashed.count(path) ? QJsonObject{{"type", "file"},
                                                                          {"path", QString::fromStdString(path)},
                                                                          {"size", double(content.size())}}
                                                            : listed(path, content));
            for (const auto& path : setup_.extraListing)
                list.append(QJsonObject{{"type", "file"}, {"path", QString::fromStdString(path)}, {"size", 1}});
            res.set_content(QJsonDocument(list).toJson().toStdString(), "application/json");
        });
        server_.Get(R"(/([^/]+/[^/]+)/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(lock_);
            requests_.push_back(req.path);
            ranges_.push_back(req.get_header_value("Range"));
            const auto& files = setup_.repos[req.matches[1].str()];
            const auto it = files.find(req.matches[2].str());
            if (it == files.end() || setup_.missingFiles.count(req.matches[2].str())) {
                res.status = 404;
                res.set_content("Entry not found", "text/plain");
                return;
            }
            if (const auto to = setup_.redirected.find(it->first); to != setup_.redirected.end()) {
                res.set_redirect(to->second, 302);
                return;
            }
            const auto replaced = setup_.served.find(it->first);
            const std::string content = replaced == setup_.served.end() ? it->second : replaced->second;
            const bool drop = setup_.dropOnce == req.matches[2].str();
            if (drop) setup_.dropOnce.clear();
            const bool stall = setup_.stalled.count(req.matches[2].str()) > 0;
            res.set_content_provider(content.size(), "application/octet-stream",
                                     [this, content, drop, stall](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (drop) {
                                             sink.write(content.data() + offset, length / 2);
                                             return false;
                                         }
                                         if (stall && !released_) {
                                             const size_t half = content.size() / 2;
                                             if (offset < half) return sink.write(content.data() + offset, half - offset);
                                             if (offset == half) ++stalls_;
                                             if (offset + 1 < content.size() && !sink.write(content.data() + offset, 1)) {
                                                 ++closedStalls_;
                                                 return false;
                                             }
                                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                             return true;
                                         }
                                         sink.write(content.data() + offset, length);
                                         return true;
                                     });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop has started would be lost and the join would hang.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeHub() {
        released_ = true;
        server_.stop();
        thread_.join();
    }

    // Stalled answers go on to their end.
    void release() { released_ = true; }
    // Stalled answers that reached their stall, and those of them whose client then closed the connection.
    int stalls() const { return stalls_; }
    int closedStalls() const { return closedStalls_; }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }
    std::vector<std::string> requests() {
        std::lock_guard g(lock_);
        return requests_;
    }
    std::vector<std::string> ranges() {
        std::lock_guard g(lock_);
        return ranges_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> released_{false};
    std::atomic<int> stalls_{0};
    std::atomic<int> closedStalls_{0};
    std::mutex lock_;
    Setup setup_;
    std::vector<std::string> requests_;
    std::vector<std::string> ranges_;
};

} // namespace pelmor::test
