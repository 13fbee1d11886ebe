// The update command with and without a feed, and the translation serving loop that waits for the
// translation service.
#include "app/served_translation.h"
#include "app/update_controller.h"
#include "fake_translate_server.h"
#include "hostile_servers.h"
#include "recognition/libretranslate_service.h"
#include "recognition/translator.h"
#include "test_support.h"

#include <httplib.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace pelmor;
using testsupport::waitUntil;
using Outcome = UpdateController::Outcome;

namespace {

// Serves one feed body (or a status) on 127.0.0.1 and counts the requests.
class FeedServer {
public:
    // The route is registered and the port bound before the listener thread exists, so port_ needs
    // no lock and url() is valid once the constructor returns. The closing loop waits until the
    // server listens, so a test that ends at once does not call stop() ahead of the listener.
    FeedServer() {
        server_.Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
            // Counted on the server's thread and read by the test without mutex_, hence an atomic.
            ++requests;
            std::lock_guard lock(mutex_);
            res.status = status_;
            if (!location_.empty()) res.set_header("Location", location_);
            res.set_content(body_, "application/json");
        });
        // One request per connection: each check has to connect anew, and stop() has no idle
        // kept-alive connection to wait out.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FeedServer() {
        // listen_after_bind() returns only after stop(), so joining first would block for ever.
        // The join also ends the handler's use of mutex_ and the reply fields before they are
        // destroyed.
        server_.stop();
        thread_.join();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(port_)); }
    // The three parts change under one lock, so a request gets either the old reply or the new
    // one, not a mixture. Leaving out location clears an earlier redirect.
    void serve(int status, std::string body, std::string location = {}) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        location_ = std::move(location);
    }
    std::atomic<int> requests{0};

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    std::string location_;
};

} // namespace

TEST(Updates, WithoutAFeedTheCommandPointsToThePackageManagerAndFetchesNothing) {
    UpdateController controller(QUrl(), QStringLiteral("0.1.0"));
    std::vector<UpdateController::Result> shown;
    controller.show = [&](const UpdateController::Result& r) { shown.push_back(r); };
    controller.start();
    controller.checkForUpdates();
    // Checked with no wait in between: without a feed the result has to arrive inside
    // checkForUpdates() itself, and start() must add none of its own.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].outcome, Outcome::packageManager);
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("软件包管理器")));
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("v0.1.0")));
    EXPECT_FALSE(controller.isChecking());
    EXPECT_TRUE(AppUpdater::buildFeed().isEmpty()); // this build names no feed
}

TEST(Updates, AFeedIsReadAndComparedButNothingIsDownloaded) {
    FeedServer feed;
    UpdateController controller(feed.url(), QStringLiteral("0.9.2"));
    std::vector<UpdateController::Result> shown;
    controller.show = [&](const UpdateController::Result& r) { shown.push_back(r); };
    struct Case {
        int status;
        std::string body;
        Outcome outcome;
        const char* needle;
    } cases[] = {
        {200, R"({"version":"0.10.0","url":"https://example.org/pelmor"})", Outcome::newer, "有新版本 v0.10.0（当前 v0.9.2）"},
        {200, R"({"version":"0.9.2"})", Outcome::upToDate, "已是最新版本（v0.9.2）"},
        {200, R"({"version":"v0.9.1-rc2"})", Outcome::upToDate, "已是最新版本"},
        {200, R"({"version":7})", Outcome::failed, "更新信息无法解析"},
        {200, "not json", Outcome::failed, "更新信息无法解析"},
        {404, "{}", Outcome::failed, "HTTP 404"},
    };
    // The cases share one controller, so a failed check must not spoil the next one. In the first,
    // 0.10.0 beats 0.9.2 because 10 > 9 as numbers, though as text it would sort lower; v0.9.1-rc2
    // counts as older despite its prefix and suffix.
    for (const Case& c : cases) {
        feed.serve(c.status, c.body);
        // Taken before the check, so the wait below ends on this case's result and not on one left
        // from the case before.
        const std::size_t before = shown.size();
        controller.checkForUpdates();
        ASSERT_TRUE(waitUntil([&] { return shown.size() > before; })) << c.body;
        EXPECT_EQ(shown.back().outcome, c.outcome) << c.body;
        EXPECT_TRUE(shown.back().text.contains(QString::fromUtf8(c.needle))) << shown.back().text.toStdString();
    }
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("https://example.org/pelmor")));
    // Six cases, six requests: a check that asked twice would show here. This has to stand before
    // the redirect below, which adds a request.
    EXPECT_EQ(feed.requests.load(), int(std::size(cases)));

    // A redirect never takes the check to plain http off this machine.
    feed.serve(302, "{}", "http://192.0.2.7/feed.json");
    const std::size_t before = shown.size();
    controller.checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return shown.size() > before; }));
    EXPECT_EQ(shown.back().outcome, Outcome::failed);
    // The whole text is compared, because a redirect that was followed and then failed to connect
    // would also give Outcome::failed.
    EXPECT_EQ(shown.back().text, QStringLiteral("检查更新失败：更新地址转向了不允许的地址"
                                                 "（明文 http 只能连本机（127.0.0.1、localhost），其他地址请用 https）"));
}

// A feed without end, one announcing a terabyte and one redirected to itself: each check fails saying why,
// the endless ones having let the server send little more than the cap.
TEST(Updates, AFeedWithoutEndFailsWithItsCause) {
    const struct {
        const char* behaviour;
        const char* text;
    } cases[] = {
        {"endless", "检查更新失败：更新服务器（127.0.0.1）的回答太大（超过 64 KB），已停止接收"},
        {"huge", "检查更新失败：更新服务器（127.0.0.1）的回答太大（超过 64 KB），已停止接收"},
        {"loop", "检查更新失败：更新服务器（127.0.0.1）重定向次数过多"},
    };
    for (const auto& c : cases) {
        // A fresh server for each case keeps sent() to the bytes of that one behaviour.
        test::HostileServer server;
        UpdateController controller(server.url(c.behaviour, QStringLiteral("/feed.json")), QStringLiteral("0.9.2"));
        std::vector<UpdateController::Result> shown;
        controller.show = [&](const UpdateController::Result& r) { shown.push_back(r); };
        controller.checkForUpdates();
        ASSERT_TRUE(waitUntil([&] { return !shown.empty(); }, 60000)) << c.behaviour;
        EXPECT_EQ(shown[0].outcome, Outcome::failed) << c.behaviour;
        EXPECT_TRUE(shown[0].text.startsWith(QString::fromUtf8(c.text))) << shown[0].text.toStdString();
        // The slack allows for bytes the server had already handed to the network when the client
        // stopped reading.
        EXPECT_LT(server.sent(), UpdateController::maxFeedBytes + test::HostileServer::slackBytes) << c.behaviour;
    }
}

// The first differing part decides, so 2 beats 1.99.99. A missing part counts as 0, as does one
// without digits: 1.2 equals v1.2.0, and x.y equals 0. Only the sign of the result is relied on.
TEST(Updates, VersionsCompareNumericallyPartByPart) {
    EXPECT_LT(UpdateController::compareVersions(QStringLiteral("1.9"), QStringLiteral("1.10")), 0);
    EXPECT_EQ(UpdateController::compareVersions(QStringLiteral("1.2"), QStringLiteral("v1.2.0")), 0);
    EXPECT_GT(UpdateController::compareVersions(QStringLiteral("2"), QStringLiteral("1.99.99")), 0);
    EXPECT_EQ(UpdateController::compareVersions(QStringLiteral("x.y"), QStringLiteral("0")), 0);
}

TEST(Updates, TheSharedControllerIsMadeOnceOnFirstUse) {
    const int before = AppUpdater::created();
    UpdateController& first = AppUpdater::shared();
    UpdateController& second = AppUpdater::shared();
    EXPECT_EQ(&first, &second);
    EXPECT_TRUE(first.isStarted());
    EXPECT_TRUE(AppUpdater::exists());
    // At most one, not exactly one: the difference is 0 when something earlier in the same process
    // already made the shared controller.
    EXPECT_LE(AppUpdater::created() - before, 1);
}

TEST(ServedTranslation, ServesOnceTheServiceAnswersAndWaitsWhileItDoesNot) {
    // Nothing listens: no loop, so the translator is not ready; asked again later.
    auto down = std::make_shared<LibreTranslateService>(
        QUrl(QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort())));
    Translator idle(down);
    ServedTranslation waiting(idle, 50);
    // A condition that is never true turns waitUntil into a plain pause during which events still
    // run.
    waitUntil([] { return false; }, 300);
    EXPECT_FALSE(waiting.serving());
    EXPECT_FALSE(idle.ready());

    test::FakeTranslateServer server;
    auto up = std::make_shared<LibreTranslateService>(server.url());
    Translator translator(up);
    ServedTranslation served(translator, 50);
    ASSERT_TRUE(waitUntil([&] { return translator.ready(); }));
    EXPECT_TRUE(served.serving());
    std::optional<QString> answer;
    bool answered = false;
    // The answer may be an empty optional, so a separate flag tells a failed translation from one
    // that has not arrived.
    translator.translate(QStringLiteral("Hello there."), 8, [&](std::optional<QString> a) {
        answer = a;
        answered = true;
    });
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    // The added prefix rules out the input simply being handed back.
    EXPECT_EQ(answer, QStringLiteral("译:Hello there."));
}

TEST(ServedTranslation, AServerThatComesUpLaterIsPickedUp) {
    const int port = test::closedPort();
    Translator translator(std::make_shared<LibreTranslateService>(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port))));
    // Not read again, but it has to live to the end of the test, since its loop is what makes the
    // translator ready.
    ServedTranslation served(translator, 50);
    waitUntil([] { return false; }, 200);
    EXPECT_FALSE(translator.ready());
    // A LibreTranslate stand-in on that very port.
    httplib::Server server;
    // Readiness rests on the language list alone; no translate route is served here.
    server.Get("/languages", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(test::FakeTranslateServer::kZhHans, "application/json");
    });
    test::releasePort(port);
    // Asserted before the thread is made, so a failed bind can return without leaving a running
    // thread behind.
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The network layer may keep the refused connection a few seconds before it tries anew.
    EXPECT_TRUE(waitUntil([&] { return translator.ready(); }, 15000));
    // The wait above is an EXPECT so that these two lines run even when it fails; destroying a
    // thread that was not joined would end the whole test program.
    server.stop();
    thread.join();
}
