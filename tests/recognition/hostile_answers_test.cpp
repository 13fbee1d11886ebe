// The model hub and translation clients against a server whose answers never end, repeat themselves or go
// round in circles: each ends with a failure that says what happened, in bounded memory and time, and
// leaves nothing half downloaded behind.
#include "hostile_servers.h"
#include "recognition/libretranslate_service.h"
#include "recognition/whisper_hub.h"
#include "test_support.h"
#include "read_accounting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

using namespace pelmor;
using pelmor::test::HostileServer;
using pelmor::test::waitFor;

namespace {

constexpr int limitMs = 60000;

// The threads the application runs these clients on: Qt's own, and threads Qt did not start (the model
// engine's and the translation service's), which have no event dispatcher until a client makes one.
enum class On { qtThread, plainThread };

// The failure text of `call` (empty when it succeeds), run on a thread of its own as the application runs
// these clients. A call that has not returned within the limit ends the program: a hang fails here rather
// than at the test runner's time-out.
QString failureOf(const std::function<void()>& call, On on = On::qtThread) {
    pelmor::test::app();
    QString failure;
    const auto run = [&] {
        try {
            call();
        } catch (const Error& e) {
            failure = e.description();
        }
    };
    const auto hung = [] {
        std::fprintf(stderr, "the call did not return within %d ms\n", limitMs);
        std::_Exit(1);
    };
    if (on == On::plainThread) {
        std::promise<void> ended;
        std::future<void> end = ended.get_future();
        std::thread thread([&] {
            run();
            ended.set_value();
        });
        if (end.wait_for(std::chrono::milliseconds(limitMs)) != std::future_status::ready) hung();
        thread.join();
        return failure;
    }
    std::unique_ptr<QThread> thread(QThread::create(run));
    thread->start();
    if (!thread->wait(QDeadlineTimer(limitMs))) hung();
    return failure;
}

QString hubListingFailure(const QUrl& endpoint, const QString& repository = QStringLiteral("acme/pack"),
                          int deadlineMs = WhisperHubClient::defaultListingDeadlineMs, On on = On::qtThread) {
    return failureOf([&] { WhisperHubClient(endpoint, {}, deadlineMs).listFolder(repository, QString()); }, on);
}

QString translationFailure(const QUrl& endpoint) {
    LibreTranslateService service(endpoint);
    std::optional<std::variant<QString, Error>> result;
    service.postTranslate(QStringLiteral("hello"), QStringLiteral("en"), QStringLiteral("zh-Hans"),
                          [&](std::variant<QString, Error> r) { result = std::move(r); });
    if (!waitFor([&] { return result.has_value(); }, limitMs)) return QStringLiteral("no answer in time");
    return std::holds_alternative<Error>(*result) ? std::get<Error>(*result).description() : QString();
}

QString languagesFailure(const QUrl& endpoint) {
    LibreTranslateService service(endpoint);
    std::optional<LibreTranslateService::Languages> result;
    service.fetchLanguages(QStringLiteral("en"), QStringLiteral("zh-Hans"),
                           [&](LibreTranslateService::Languages l) { result = std::move(l); });
    if (!waitFor([&] { return result.has_value(); }, limitMs)) return QStringLiteral("no answer in time");
    return result->problem;
}

} // namespace

// Sent without end (chunked, no length) or announcing a terabyte: each client stops at its cap with a failure
// naming it, having let the server send little more than the cap (what the sockets and Qt's read buffer hold).
// An unread queue would let it send gigabytes before the cap is looked at.
TEST(HostileAnswers, AnAnswerLargerThanTheCapStopsThere) {
    pelmor::test::app();
    const struct {
        const char* client;
        std::function<QString(const QUrl&)> failure;
        const char* server; // how the failure names it
        qint64 cap;
    } clients[] = {
        {"translation", translationFailure, "本机翻译服务", LibreTranslateService::maxAnswerBytes},
        {"translation languages", languagesFailure, "本机翻译服务", LibreTranslateService::maxAnswerBytes},
        {"hub listing", [](const QUrl& u) { return hubListingFailure(u); }, "模型服务器", WhisperHubClient::maxListingBytes},
    };
    for (const char* behaviour : {"endless", "huge"}) {
        for (const auto& c : clients) {
            SCOPED_TRACE(std::string(c.client) + " / " + behaviour);
            HostileServer server;
            const QString text = c.failure(server.url(behaviour));
            EXPECT_TRUE(text.contains(QString::fromUtf8(c.server))) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("回答太大"))) << text.toStdString();
            EXPECT_LT(server.sent(), c.cap + HostileServer::slackBytes);
        }
    }
}

// A listing redirected to itself, for ever: the failure says so rather than showing a status.
TEST(HostileAnswers, ARedirectLoopSaysSo) {
    HostileServer server;
    const QString text = hubListingFailure(server.url("loop"));
    EXPECT_TRUE(text.contains(QStringLiteral("模型服务器"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("重定向次数过多"))) << text.toStdString();
}

// On a thread Qt did not start too, where the client's own event loop must exist before its timers start.
TEST(HostileAnswers, AListingThatTricklesEndsAtItsDeadline) {
    for (const On on : {On::qtThread, On::plainThread}) {
        SCOPED_TRACE(on == On::qtThread ? "a Qt thread" : "a thread Qt did not start");
        // Never silent long enough for the inactivity time-out.
        test::DripServer drip(std::string(4096, ' ') + "[]", 20);
        const QString text = hubListingFailure(drip.url(), QStringLiteral("acme/pack"), 1000, on);
        EXPECT_TRUE(text.contains(QStringLiteral("超时"))) << text.toStdString();
        EXPECT_EQ(drip.requests(), 1);
    }
}

TEST(HostileAnswers, RepeatedListingsAreRecognised) {
    HostileServer server;
    QTemporaryDir home;
    HubWhisperRuntime runtime(server.url("hub"));
    const auto tokenizerOf = [&](const char* repository) {
        return failureOf([&] { runtime.fetchTokenizer({QString::fromLatin1(repository), home.path(), {}, false, {}}); });
    };

    // The same entry twice is the same file.
    EXPECT_EQ(tokenizerOf("acme/twice"), QString());
    const QString twice = home.path() + QStringLiteral("/models/acme/twice/");
    EXPECT_TRUE(QFileInfo(twice + QStringLiteral("vocab.json")).isFile());
    EXPECT_TRUE(QFileInfo(twice + QStringLiteral("merges.txt")).isFile());

    const QString conflict = tokenizerOf("acme/conflict");
    EXPECT_TRUE(conflict.contains(QStringLiteral("列了两次"))) << conflict.toStdString();

    const int before = server.requests();
    const QString again = tokenizerOf("acme/again");
    EXPECT_TRUE(again.contains(QStringLiteral("兜圈子"))) << again.toStdString();
    EXPECT_EQ(server.requests() - before, 1);
}

TEST(HostileAnswers, ADownloadThatCannotFitLeavesNothingBehind) {
    HostileServer server;
    QTemporaryDir home;
    HubWhisperRuntime runtime(server.url("hub"));
    const QString folder = home.path() + QStringLiteral("/models/acme/");

    // Listed larger than any disk: refused before a byte is fetched.
    const int before = server.requests();
    WhisperVariantDownload download;
    download.repository = QStringLiteral("acme/huge");
    download.downloadBase = home.path();
    const QString huge = failureOf([&] { runtime.downloadVariant(download, {}); });
    EXPECT_TRUE(huge.contains(QStringLiteral("磁盘空间不足"))) << huge.toStdString();
    EXPECT_EQ(server.requests() - before, 1); // the listing only
    EXPECT_TRUE(QDir(folder + QStringLiteral("huge")).isEmpty(QDir::Files | QDir::Hidden | QDir::System));

    // A write that fails half way, here at the file size limit: the part is removed, not kept to continue.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const QString cut = failureOf([&] {
        runtime.fetchTokenizer({QStringLiteral("acme/twice"), home.path(), {}, false, {}});
    });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(cut.contains(QStringLiteral("写不进"))) << cut.toStdString();
    EXPECT_TRUE(QDir(folder + QStringLiteral("twice")).isEmpty(QDir::Files | QDir::Hidden | QDir::System));
}

// A file answered with an error page that never ends: the download fails with its status having read no
// more of the page than its cap (64 KB) and the rest of the chunk Qt's network thread was in: that thread
// hands on half the cap before the status is known and reads one more time to the end of a chunk. An
// unbounded read buffer, or one set too late, lets it read as fast as the server writes. What the process
// reads besides is the listing, the answers' headers and the mount table the free-space check reads.
TEST(HostileAnswers, AnErrorPageIsReadNoFurtherThanItsCap) {
    HostileServer server;
    QTemporaryDir home;
    HubWhisperRuntime runtime(server.url("hub"));
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    ASSERT_TRUE(mounts.open(QIODevice::ReadOnly));
    const qint64 page = 64 * 1024 + server.chunkBytes(), besides = 4 * 1024 + mounts.readAll().size();
    for (int i = 0; i < 5; ++i) {
        const qint64 before = testsupport::bytesReadByProcess();
        const QString text = failureOf([&] {
            runtime.fetchTokenizer({QStringLiteral("acme/broken"), home.path(), {}, false, {}});
        });
        const qint64 read = testsupport::bytesReadByProcess() - before;
        std::printf("[ measured ] read %lld bytes; the server sent %lld\n", (long long)read, (long long)server.sent());
        EXPECT_TRUE(text.contains(QStringLiteral("HTTP 500"))) << text.toStdString();
        EXPECT_GT(read, 0);
        EXPECT_LE(read, page + besides);
    }
}

// A file answered with an error page that never ends, or redirected to itself: the download fails at once
// with the status or the loop, has let the server send little more than the error cap, and leaves no part.
TEST(HostileAnswers, AFailedFileDownloadEndsAndLeavesNoPart) {
    const struct {
        const char* repository;
        const char* says;
    } cases[] = {
        {"acme/broken", "HTTP 500"},
        {"acme/circle", "重定向次数过多"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repository);
        HostileServer server;
        QTemporaryDir home;
        HubWhisperRuntime runtime(server.url("hub"));
        const QString text = failureOf([&] {
            runtime.fetchTokenizer({QString::fromLatin1(c.repository), home.path(), {}, false, {}});
        });
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.says))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("模型服务器"))) << text.toStdString();
        EXPECT_LT(server.sent(), 64 * 1024 + HostileServer::slackBytes); // the error page's cap
        const QString folder = home.path() + QStringLiteral("/models/") + QString::fromLatin1(c.repository);
        EXPECT_TRUE(QDir(folder).isEmpty(QDir::Files | QDir::Hidden | QDir::System))
            << QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).join(u' ').toStdString();
    }
}
