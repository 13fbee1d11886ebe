#include "assistant/claude_gate.h"
#include "assistant/claude_transport.h"
#include "fake_claude.h"
#include "hostile_servers.h"
#include "test_support.h"

#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>

using namespace pelmor;
using namespace pelmor::testing;

namespace {

const QString kKeyA = QStringLiteral("sk-ant-test-SECRET-aaaa");
const QString kKeyB = QStringLiteral("sk-ant-test-SECRET-bbbb");
const QString kBusy = QStringLiteral("请求太多/服务繁忙，稍后自动重试");
const QString kRefused = QStringLiteral("Key 无效，请到设置重填");
const QString kOffline = QStringLiteral("没联网，先保留原文卡，联网后可一键整理");

QString otherStatusText(int status) {
    return QStringLiteral("整理服务暂不可用（%1），原文已保留，请稍后重试").arg(status);
}

class GateTest : public ::testing::Test {
protected:
    void SetUp() override { server.setClock(time.clock()); }
    void TearDown() override { server.setClock({}); }

    ClaudeRequest request(const QString& key, double timeoutSec = 60) const {
        ClaudeRequest r;
        r.url = server.messagesUrl();
        r.headers = {{"content-type", "application/json"}, {"x-api-key", key.toUtf8()},
                     {"anthropic-version", "2023-06-01"}};
        r.body = R"({"model":"claude-sonnet-4-6"})";
        r.timeoutSec = timeoutSec;
        return r;
    }
    QString send(const QString& key, const CancelToken& cancel = CancelToken()) {
        return gate.text(request(key), networkTransport, time.sleep(), cancel);
    }
    std::optional<Organizer::Failure> failure(const QString& key) {
        return failureOf([&] { send(key); });
    }
    // Arrival times of the recorded requests, relative to `start`.
    std::vector<double> arrivals(double start) const {
        std::vector<double> out;
        for (const auto& r : server.requests()) out.push_back(r.at - start);
        return out;
    }
    size_t sent() const { return server.requests().size(); }

    FakeTime time;
    ClaudeServiceStatus status;
    ClaudeRequestGate gate{time.clock(), &status};
    FakeClaude& server = fakeClaude();
};

TEST_F(GateTest, RateLimitedOnEverySendBacksOffThenCoolsDownForEveryKey) {
    for (int code : {429, 529}) {
        SCOPED_TRACE(code);
        gate.credentialsChanged();
        server.reset([code](const SeenRequest&) { return errorReply(code, "rate limited"); });
        const double start = time.now();
        const auto f = failure(kKeyA);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind(), Organizer::Failure::Kind::http);
        EXPECT_EQ(f->status(), code);
        EXPECT_EQ(f->message(), QString()); // the service's message is not kept for rate limiting
        EXPECT_EQ(f->description(), kBusy);
        EXPECT_EQ(status.message(), kBusy);
        EXPECT_EQ(arrivals(start), (std::vector<double>{0, 1, 3, 7}));

        // The cool-down of 60 s holds every key back; a success then ends it and empties the banner.
        server.reset([](const SeenRequest&) { return textReply(QStringLiteral("ok")); });
        EXPECT_EQ(send(kKeyB), QStringLiteral("ok"));
        EXPECT_EQ(time.sleeps().back(), 60);
        EXPECT_EQ(arrivals(start), (std::vector<double>{67}));
        EXPECT_EQ(status.message(), QString());
        const double again = time.now();
        EXPECT_EQ(send(kKeyA), QStringLiteral("ok"));
        EXPECT_EQ(arrivals(again).back(), 0);
    }
}

TEST_F(GateTest, RetryAfterSpacesTheSendsAndSetsTheCoolDown) {
    server.reset([](const SeenRequest&) {
        FakeReply r = errorReply(529, "overloaded");
        r.headers = {{"Retry-After", "120"}};
        return r;
    });
    const double start = time.now();
    ASSERT_TRUE(failure(kKeyA));
    EXPECT_EQ(arrivals(start), (std::vector<double>{0, 120, 240, 360}));
    server.reset([](const SeenRequest&) { return textReply(QStringLiteral("ok")); });
    EXPECT_EQ(send(kKeyA), QStringLiteral("ok"));
    EXPECT_EQ(arrivals(start), (std::vector<double>{480}));
}

TEST(ClaudeRequestGateRetryAfter, ReadsSecondsAndHttpDatesClampedToFiveMinutes) {
    const double now = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* value;
        double seconds;
    } cases[] = {
        {"120", 120},   {"1.5", 1.5}, {"1000", 300}, {"300", 300}, {"-5", 0}, {"0", 0},
        {"soon", 0},    {"nan", 0},   {"inf", 0},    {"1e3", 300},  {"", 0},
        {"Sun, 06 Nov 1994 08:51:07 GMT", 90},  // ninety seconds ahead
        {"Sun, 06 Nov 1994 08:49:00 GMT", 0},   // in the past
        {"Sun, 06 Nov 1994 09:49:37 GMT", 300}, // an hour ahead, clamped
        {"Sun, 6 Nov 1994 08:50:37 UTC", 60},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},  // not this date form
        {"Sun, 31 Feb 1994 08:49:37 GMT", 0},
    };
    for (const auto& c : cases) {
        HttpResponse r{429, {{"Retry-After", c.value}}};
        EXPECT_EQ(ClaudeRequestGate::retryAfter(&r, now), c.seconds) << c.value;
    }
    HttpResponse none{429, {}};
    EXPECT_EQ(ClaudeRequestGate::retryAfter(&none, now), 0);
    EXPECT_EQ(ClaudeRequestGate::retryAfter(nullptr, now), 0);
}

TEST_F(GateTest, RefusedKeyIsBlockedForFiveMinutesWhileOtherKeysAreSent) {
    for (int code : {401, 403}) {
        SCOPED_TRACE(code);
        gate.credentialsChanged();
        server.reset([code](const SeenRequest& r) {
            return r.header("x-api-key") == kKeyA.toStdString() ? errorReply(code, "invalid x-api-key")
                                                                 : errorReply(503, "overloaded");
        });
        ::testing::internal::CaptureStderr();
        auto f = failure(kKeyA);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->description(), kRefused);
        EXPECT_EQ(f->message(), QStringLiteral("invalid x-api-key"));
        EXPECT_EQ(sent(), 1u);

        time.advance(299);
        f = failure(kKeyA);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->description(), kRefused);
        EXPECT_EQ(status.message(), kRefused);
        EXPECT_EQ(sent(), 1u); // nothing sent for the blocked key

        f = failure(kKeyB);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->description(), otherStatusText(503));
        EXPECT_EQ(sent(), 2u);

        time.advance(2); // the block has run out
        ASSERT_TRUE(failure(kKeyA));
        EXPECT_EQ(sent(), 3u);

        gate.credentialsChanged(); // a new block ends at once
        ASSERT_TRUE(failure(kKeyA));
        EXPECT_EQ(sent(), 4u);

        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.find("SECRET") == std::string::npos);
        EXPECT_FALSE(status.message().contains(QStringLiteral("SECRET")));
    }
}

TEST_F(GateTest, BadRequestsAndServerErrors) {
    const QString billing = QStringLiteral("API 余额不足，请到 console.anthropic.com 充值");
    struct Case {
        int code;
        const char* message;
        QString text;
        double blockSec; // 0: no block
    } cases[] = {
        {400, "Your credit balance is too low to access the API", billing, 60},
        {400, "Your CREDIT balance is too low", billing, 60},
        {400, "Check your Billing settings", billing, 60},
        {400, "messages: field required", otherStatusText(400), 0},
        {404, "not found", otherStatusText(404), 0},
        {500, "credit", otherStatusText(500), 0}, // billing words count only for 400
        {503, "", otherStatusText(503), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        gate.credentialsChanged();
        server.reset([&c](const SeenRequest&) { return errorReply(c.code, c.message); });
        auto f = failure(kKeyA);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->status(), c.code);
        EXPECT_EQ(f->description(), c.text);
        EXPECT_EQ(status.message(), c.text);
        ASSERT_TRUE(failure(kKeyA));
        if (c.blockSec > 0) {
            EXPECT_EQ(sent(), 1u);
            time.advance(c.blockSec - 1);
            ASSERT_TRUE(failure(kKeyA));
            EXPECT_EQ(sent(), 1u);
            time.advance(2);
            ASSERT_TRUE(failure(kKeyA));
        }
        EXPECT_EQ(sent(), 2u);
    }
}

TEST_F(GateTest, NetworkFailuresAreOffline) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    ClaudeRequest refused = request(kKeyA);
    refused.url.setPort(closedPort);
    auto f = failureOf([&] { gate.text(refused, networkTransport, time.sleep()); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), Organizer::Failure::Kind::offline);
    EXPECT_EQ(f->description(), kOffline);
    EXPECT_EQ(status.message(), kOffline);

    // An answer that stalls past the inactivity time-out.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.reset([released](const SeenRequest&) {
        released.wait_for(std::chrono::seconds(5));
        return textReply(QStringLiteral("late"));
    });
    status.setMessage({});
    f = failureOf([&] { gate.text(request(kKeyA, 0.2), networkTransport, time.sleep()); });
    release.set_value();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), Organizer::Failure::Kind::offline);
    EXPECT_EQ(status.message(), kOffline);
    EXPECT_FALSE(gate.occupied());
}

// A redirect to another origin is not followed, whatever its form: the key never reaches the other
// server, and the redirect ends the call as any other status the gate does not expect.
TEST_F(GateTest, RedirectsToAnotherOriginAreNotFollowed) {
    test::RecordingServer elsewhere;
    const QString port = QString::number(elsewhere.port());
    const struct {
        int status;
        QString location;
    } cases[] = {
        {307, elsewhere.url(QStringLiteral("/v1/messages")).toString()},
        {302, elsewhere.url(QStringLiteral("/v1/messages")).toString()},
        {308, QStringLiteral("http://localhost:") + port + QStringLiteral("/v1/messages")},
        {301, QStringLiteral("https://127.0.0.1:") + port + QStringLiteral("/v1/messages")},
        {307, QStringLiteral("//127.0.0.1:") + port + QStringLiteral("/v1/messages")}, // scheme-relative
    };
    for (const auto& c : cases) {
        server.reset([&c](const SeenRequest&) {
            return FakeReply{c.status, {}, {{"Location", c.location.toStdString()}}};
        });
        const auto f = failureOf([&] { gate.text(request(kKeyA, 3), networkTransport, time.sleep()); });
        ASSERT_TRUE(f) << c.location.toStdString();
        EXPECT_EQ(f->description(), otherStatusText(c.status)) << c.location.toStdString();
        EXPECT_EQ(sent(), 1u) << c.location.toStdString();
    }
    // The second server receives nothing: no connection, not a byte.
    EXPECT_EQ(elsewhere.connections(), 0);
    EXPECT_EQ(elsewhere.received(), "");
    EXPECT_FALSE(gate.occupied());
}

TEST_F(GateTest, ARedirectWithinTheOriginIsFollowed) {
    // Many times over: the redirected request once raced the connection the redirect came on, and now and
    // then went out twice and failed the call.
    const QUrl moved = server.messagesUrl().resolved(QUrl(QStringLiteral("/v1/messages?moved=1")));
    for (int round = 0; round < 40; ++round) {
        server.reset([moved, n = std::make_shared<std::atomic<int>>(0)](const SeenRequest&) {
            if ((*n)++ == 0) return FakeReply{307, {}, {{"Location", moved.toString().toStdString()}}};
            return textReply(QStringLiteral("moved"));
        });
        ASSERT_EQ(send(kKeyA), "moved") << "round " << round;
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 2u) << "round " << round;
        EXPECT_EQ(seen[1].method, "POST");
        EXPECT_EQ(seen[1].header("x-api-key"), kKeyA.toStdString());
        EXPECT_EQ(seen[1].body, seen[0].body);
    }
}

// A server that sends its answer a byte every 50 ms never trips the inactivity time-out; the request's
// time-out still ends it, as a time-out. The time-out leaves the request room to reach the server beside busy
// loops under ThreadSanitizer (0.5 s did not, 3 runs in 20), and is far shorter than the whole drip.
TEST_F(GateTest, AnAnswerThatDripsEndsAtTheDeadlineAsOffline) {
    test::DripServer drip(textReply(QStringLiteral("slow")).body, 50);
    ASSERT_GT(drip.bodySize() * 50, 2 * 2000u);
    ClaudeRequest r = request(kKeyA, 2);
    r.url = drip.url(QStringLiteral("/v1/messages"));
    const auto f = failureOf([&] { gate.text(r, networkTransport, time.sleep()); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), Organizer::Failure::Kind::offline);
    EXPECT_EQ(status.message(), kOffline);
    EXPECT_EQ(drip.requests(), 1);
    EXPECT_GT(drip.sent(), 0);
    EXPECT_LT(drip.sent(), int(drip.bodySize()));
    EXPECT_FALSE(gate.occupied());
}

// An answer without end, one announcing a terabyte and a redirect to itself for ever: each ends the call with
// its own plain failure (not "offline"), in bounded time, the endless ones having let the server send little
// more than the cap.
TEST_F(GateTest, AnswersWithoutEndFailWithTheirCause) {
    const struct {
        const char* behaviour;
        const char* text;
    } cases[] = {
        {"endless", "Claude 服务（127.0.0.1）的回答太大（超过 2 MB），已停止接收"},
        {"huge", "Claude 服务（127.0.0.1）的回答太大（超过 2 MB），已停止接收"},
        {"loop", "Claude 服务（127.0.0.1）重定向次数过多"},
    };
    for (const auto& c : cases) {
        test::HostileServer hostile;
        ClaudeRequest r = request(kKeyA, 60);
        r.url = hostile.url(c.behaviour, QStringLiteral("/v1/messages"));
        QString text;
        std::unique_ptr<QThread> call(QThread::create([&] {
            try {
                gate.text(r, networkTransport, time.sleep());
            } catch (const Error& e) {
                text = e.description();
            }
        }));
        call->start();
        // A call that hangs ends the program rather than waiting for the test runner.
        if (!call->wait(QDeadlineTimer(60000))) {
            std::fprintf(stderr, "%s: the call did not return\n", c.behaviour);
            std::_Exit(1);
        }
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.text))) << c.behaviour << ": " << text.toStdString();
        EXPECT_EQ(status.message(), text) << c.behaviour;
        EXPECT_LT(hostile.sent(), maxAnswerBytes + test::HostileServer::slackBytes) << c.behaviour;
        EXPECT_FALSE(gate.occupied());
    }
}

TEST_F(GateTest, AnswerEnvelope) {
    struct Case {
        const char* body;
        const char* text; // nullptr: unusable
    } cases[] = {
        {R"({"content":[{"type":"thinking","thinking":"…"},{"text":"untyped"},{"type":"text","text":"second"}]})", "second"},
        {R"({"content":[{"type":"text","text":""}]})", ""},
        {R"({"content":[]})", nullptr},
        {R"({"content":[{"type":"tool_use","input":{}}]})", nullptr},
        {R"({"content":[{"type":"text","text":5}]})", nullptr},
        {R"({"content":{"type":"text","text":"x"}})", nullptr},
        {R"({"type":"message"})", nullptr},
        {"not json", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        status.setMessage(QStringLiteral("earlier failure"));
        server.reset([&c](const SeenRequest&) { return FakeReply{200, c.body, {}}; });
        if (c.text) {
            EXPECT_EQ(send(kKeyA), QString::fromUtf8(c.text));
            EXPECT_EQ(status.message(), QString());
        } else {
            auto f = failure(kKeyA);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->kind(), Organizer::Failure::Kind::badResponse);
            EXPECT_EQ(status.message(), QStringLiteral("Claude 返回格式无法解析"));
        }
        EXPECT_EQ(sent(), 1u); // an unusable envelope is not sent again
    }
}

TEST_F(GateTest, OtherAnswersOfTheTransport) {
    // No HTTP answer at all: the other-status text with the code 0.
    const Transport noHttp = [](const ClaudeRequest&, const CancelToken&) { return TransportAnswer{"?", std::nullopt}; };
    auto f = failureOf([&] { gate.text(request(kKeyA), noHttp, time.sleep()); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status(), 0);
    EXPECT_EQ(status.message(), otherStatusText(0));

    // Any other error of the transport passes as it came, its text on the banner.
    const Transport broken = [](const ClaudeRequest&, const CancelToken&) -> TransportAnswer {
        throw std::runtime_error("disk on fire");
    };
    EXPECT_THROW(gate.text(request(kKeyA), broken, time.sleep()), std::runtime_error);
    EXPECT_EQ(status.message(), QStringLiteral("disk on fire"));
    EXPECT_FALSE(gate.occupied());
}

TEST_F(GateTest, OneRequestInFlightAcrossThreads) {
    server.reset([](const SeenRequest& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return textReply(QString::fromStdString(r.body));
    });
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            ClaudeRequest r = request(i % 2 ? kKeyA : kKeyB);
            r.body = QByteArray::number(i);
            if (gate.text(r, networkTransport, time.sleep()) == QString::number(i)) ++answered;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, 4);
    EXPECT_EQ(sent(), 4u);
    EXPECT_EQ(server.maxInFlight(), 1);
}

TEST_F(GateTest, CancellingAWaitingCallLeavesHolderAndBannerAlone) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.reset([released](const SeenRequest&) {
        released.wait_for(std::chrono::seconds(5));
        return textReply(QStringLiteral("first"));
    });
    status.setMessage(QStringLiteral("earlier failure"));
    auto holder = std::async(std::launch::async, [&] { return send(kKeyA); });
    ASSERT_TRUE(waitUntil([&] { return sent() == 1; }));

    CancelToken cancel;
    auto waiter = std::async(std::launch::async, [&] { return send(kKeyB, cancel); });
    cancel.cancel();
    EXPECT_THROW(waiter.get(), Cancelled);
    EXPECT_TRUE(gate.occupied());
    EXPECT_EQ(status.message(), QStringLiteral("earlier failure"));

    release.set_value();
    EXPECT_EQ(holder.get(), QStringLiteral("first"));
    EXPECT_EQ(sent(), 1u);
    EXPECT_FALSE(gate.occupied());
}

TEST_F(GateTest, CancellingDuringSendOrBackOffReleasesTheGate) {
    // During the send: the reply is aborted.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.reset([released](const SeenRequest&) {
        released.wait_for(std::chrono::seconds(5));
        return textReply(QStringLiteral("late"));
    });
    status.setMessage({});
    CancelToken cancelSend;
    auto sending = std::async(std::launch::async, [&] { return send(kKeyA, cancelSend); });
    ASSERT_TRUE(waitUntil([&] { return sent() == 1; }));
    cancelSend.cancel();
    EXPECT_THROW(sending.get(), Cancelled);
    release.set_value();
    EXPECT_FALSE(gate.occupied());
    EXPECT_EQ(status.message(), QString());

    // During a back-off wait (the real, cancellable sleep).
    server.reset([](const SeenRequest&) { return errorReply(429, "slow down"); });
    CancelToken cancelWait;
    auto waiting = std::async(std::launch::async, [&] {
        return gate.text(request(kKeyA), networkTransport, cancellableSleep, cancelWait);
    });
    // Cancelled once the busy answer is in and the back-off wait has begun.
    ASSERT_TRUE(waitUntil([&] { return sent() == 1 && status.message() == kBusy; }));
    cancelWait.cancel();
    EXPECT_THROW(waiting.get(), Cancelled);
    EXPECT_FALSE(gate.occupied());
    EXPECT_EQ(status.message(), kBusy); // set before the wait, untouched by the cancel
    EXPECT_EQ(sent(), 1u);
}

} // namespace
