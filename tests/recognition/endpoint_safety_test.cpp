// The translation server client and the model hub client against hostile addresses and servers: plain http
// only to this machine, no redirect followed off the translation server, and a deadline for a server that
// answers a byte at a time.
#include "recognition/libretranslate_service.h"
#include "recognition/whisper_hub.h"

#include "fake_hub_server.h"
#include "fake_translate_server.h"
#include "hostile_servers.h"
#include "test_support.h"

#include <QNetworkReply>
#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::test;

namespace {

std::variant<QString, Error> translate(LibreTranslateService& service) {
    std::optional<std::variant<QString, Error>> result;
    service.postTranslate(QStringLiteral("hello"), QStringLiteral("en"), QStringLiteral("zh-Hans"),
                          [&](std::variant<QString, Error> r) { result = std::move(r); });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 10000));
    return result.value_or(Error(QString(), 0, QStringLiteral("no answer")));
}

LibreTranslateService::Languages languages(LibreTranslateService& service) {
    std::optional<LibreTranslateService::Languages> result;
    service.fetchLanguages(QStringLiteral("en"), QStringLiteral("zh-Hans"),
                           [&](LibreTranslateService::Languages l) { result = std::move(l); });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 10000));
    return result.value_or(LibreTranslateService::Languages{});
}

QString hubFailure(const QUrl& endpoint) {
    try {
        WhisperHubClient(endpoint).listFolder(QStringLiteral("acme/pack"), QString());
    } catch (const Error& e) {
        return e.description();
    }
    return {};
}

TEST(EndpointSafety, PlainHttpOnlyToThisMachineForTheTranslationServerAndTheHub) {
    app();
    const struct {
        const char* url;
        const char* problem; // in the failure text
    } refused[] = {
        {"http://192.168.1.20:5000", "明文 http 只能连本机"},
        {"http://example.com", "明文 http 只能连本机"},
        {"http://10.0.0.1:8080/lt", "明文 http 只能连本机"},
        {"http://127.0.0.2:5000", "明文 http 只能连本机"},
        {"http://[fe80::1]:5000", "明文 http 只能连本机"},
        {"ftp://127.0.0.1/", "地址无效"},
        {"https://", "地址无效"},
    };
    for (const auto& c : refused) {
        const QUrl url(QString::fromLatin1(c.url));
        LibreTranslateService service(url);
        const auto result = translate(service);
        ASSERT_TRUE(std::holds_alternative<Error>(result)) << c.url;
        EXPECT_TRUE(std::get<Error>(result).description().contains(QString::fromUtf8(c.problem)))
            << c.url << ": " << std::get<Error>(result).description().toStdString();
        const auto l = languages(service);
        EXPECT_FALSE(l.answered) << c.url;
        EXPECT_TRUE(l.problem.contains(QString::fromUtf8(c.problem))) << c.url;

        const QString hub = hubFailure(url);
        EXPECT_TRUE(hub.startsWith(QStringLiteral("模型下载地址"))) << c.url << ": " << hub.toStdString();
        EXPECT_TRUE(hub.contains(QString::fromUtf8(c.problem))) << c.url << ": " << hub.toStdString();
    }

    // This machine by address or by name.
    FakeTranslateServer translation;
    FakeHub hubServer;
    hubServer.setup()->repos["acme/pack"]["config.json"] = "{}";
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        QUrl url = translation.url();
        url.setHost(host);
        LibreTranslateService service(url);
        const auto result = translate(service);
        ASSERT_TRUE(std::holds_alternative<QString>(result)) << host.toStdString();
        EXPECT_EQ(std::get<QString>(result), QStringLiteral("译:hello"));

        url = hubServer.url();
        url.setHost(host);
        EXPECT_EQ(hubFailure(url), QString()) << host.toStdString();
    }
}

// The translation server is the only address the client contacts: a redirect is an answer it does not
// follow, wherever it points.
TEST(EndpointSafety, TheTranslationClientFollowsNoRedirect) {
    app();
    RecordingServer elsewhere;
    std::atomic<int> status{0};
    httplib::Server server;
    server.Get("/languages", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(elsewhere.url(QStringLiteral("/languages")).toString().toStdString(), status);
    });
    server.Post("/translate", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(elsewhere.url(QStringLiteral("/translate")).toString().toStdString(), status);
    });
    server.set_keep_alive_max_count(1); // stopping waits on no idle connection
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    LibreTranslateService service(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    for (const int s : {307, 302, 308}) {
        status = s;
        const auto result = translate(service);
        ASSERT_TRUE(std::holds_alternative<Error>(result)) << s;
        EXPECT_EQ(std::get<Error>(result).code(), s);
        const auto l = languages(service);
        EXPECT_FALSE(l.understood) << s;
        EXPECT_EQ(l.problem, QStringLiteral("HTTP %1").arg(s));
    }
    server.stop();
    thread.join();
    // The second server receives nothing.
    EXPECT_EQ(elsewhere.connections(), 0);
    EXPECT_EQ(elsewhere.received(), "");
}

// A server that sends its answer a byte every 50 ms never trips the inactivity time-out; each request still
// ends at its limit, as a time-out does (cancelled), with no answer.
TEST(EndpointSafety, ATranslationServerThatDripsIsCutOffAtTheDeadline) {
    app();
    DripServer drip(FakeTranslateServer::kZhHans, 50);
    LibreTranslateService service(drip.url(), LibreTranslateService::Options{400, 400});

    const auto l = languages(service);
    EXPECT_FALSE(l.answered);
    EXPECT_TRUE(l.targetCode.isEmpty());

    const auto result = translate(service);
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    EXPECT_EQ(std::get<Error>(result).code(), int(QNetworkReply::OperationCanceledError));

    EXPECT_EQ(drip.requests(), 2);
    EXPECT_LT(drip.sent(), 2 * int(drip.bodySize()));
}

} // namespace
