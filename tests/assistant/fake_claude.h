#pragma once
// A fake Claude Messages API on 127.0.0.1 for the tests: records every request, answers through a
// replaceable handler and counts how many requests it holds at once.
#include <httplib.h>

#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmor::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    double at = 0; // the test clock's reading on arrival
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A success envelope whose only content element is the given text.
FakeReply textReply(const QString& text);
// An error envelope with the given status and message.
FakeReply errorReply(int status, const std::string& message);

// The text of a recorded request's first message (what the organiser or the insights asked).
QString requestText(const SeenRequest& request);
// The organiser's answer for a numbered transcript: one point per numbered line ("[n] …"), citing it.
// Titled "Organised" / "整理好的 n 句", or with the given titles.
QString organisedAnswer(const QString& transcript);
QString organisedAnswer(const QString& transcript, const QString& titleEn, const QString& titleZh);

class FakeClaude {
public:
    FakeClaude();
    ~FakeClaude();

    int port() const { return port_; }
    QUrl messagesUrl() const;

    // Waits until no request is being answered, then forgets the recorded requests and the in-flight
    // maximum; answers with `handler` from now on.
    void reset(std::function<FakeReply(const SeenRequest&)> handler);
    void setClock(std::function<double()> clock);

    std::vector<SeenRequest> requests() const;
    int maxInFlight() const { return maxInFlight_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::function<FakeReply(const SeenRequest&)> handler_;
    std::function<double()> clock_;
    std::vector<SeenRequest> requests_;
    std::atomic<int> inFlight_{0};
    std::atomic<int> maxInFlight_{0};
};

// The one server of the test program, started on first use.
FakeClaude& fakeClaude();

} // namespace pelmor::testing
