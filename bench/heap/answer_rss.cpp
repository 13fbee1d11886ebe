// The resident memory each network client takes for an answer that never ends: the model hub's listing, the
// language model, the translation server and the update feed, each against a local server whose answer is
// sent without end (no length) or announced as a terabyte. Prints, per client and answer, the failure, the
// bytes the server managed to send, and the peak resident size above the size before the call (the peak is
// reset before each call).
//
//   pelmor_answer_rss
#include "app/update_controller.h"
#include "records/cancel.h"
#include "assistant/claude_transport.h"
#include "hostile_servers.h"
#include "recognition/libretranslate_service.h"
#include "recognition/whisper_hub.h"
#include "records/error.h"
#include "heap/resident.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <functional>

using namespace pelmor;

namespace {

using resident::resetPeak;
using resident::statusKb;

// The failure text of a call on a thread of its own (as the program runs these clients).
QString onThread(const std::function<void()>& call) {
    QString failure;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            call();
        } catch (const Error& e) {
            failure = e.description();
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
    }));
    thread->start();
    while (!thread->wait(QDeadlineTimer(10))) QCoreApplication::processEvents();
    return failure;
}

// Runs the event loop until `done`.
void until(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

QString claude(const QUrl& url) {
    return onThread([&] {
        ClaudeRequest request;
        request.url = url;
        request.body = "{}";
        request.timeoutSec = 120;
        networkTransport(request, CancelToken());
    });
}

QString hub(const QUrl& url) {
    return onThread([&] { WhisperHubClient(url).listFolder(QStringLiteral("acme/pack"), QString()); });
}

QString translation(const QUrl& url) {
    LibreTranslateService service(url);
    std::optional<QString> failure;
    service.postTranslate(QStringLiteral("hello"), QStringLiteral("en"), QStringLiteral("zh-Hans"),
                          [&](std::variant<QString, Error> r) {
                              failure = std::holds_alternative<Error>(r) ? std::get<Error>(r).description() : QString();
                          });
    until([&] { return failure.has_value(); });
    return *failure;
}

QString update(const QUrl& url) {
    UpdateController controller(url, QStringLiteral("1.0"));
    controller.show = nullptr;
    std::optional<QString> text;
    QObject::connect(&controller, &UpdateController::finished, [&](const UpdateController::Result& r) { text = r.text; });
    controller.checkForUpdates();
    until([&] { return text.has_value(); });
    return *text;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const struct {
        const char* client;
        QString (*run)(const QUrl&);
        const char* path;
    } clients[] = {
        {"hub listing", hub, ""},
        {"Claude", claude, "/v1/messages"},
        {"translation", translation, ""},
        {"update feed", update, "/feed.json"},
    };
    std::printf("%-12s %-8s %14s %14s %12s  %s\n", "client", "answer", "server sent", "peak growth", "idle RSS", "failure");
    for (const auto& c : clients) {
        for (const char* behaviour : {"endless", "huge"}) {
            test::HostileServer server;
            const long idle = statusKb("VmRSS:");
            resetPeak();
            const QString failure = c.run(server.url(behaviour, QString::fromLatin1(c.path)));
            const long peak = statusKb("VmHWM:");
            std::printf("%-12s %-8s %11.1f MB %11.1f MB %9.1f MB  %s\n", c.client, behaviour, double(server.sent()) / (1 << 20),
                        double(peak - idle) / 1024, double(idle) / 1024, qPrintable(failure));
            std::fflush(stdout);
        }
    }
    return 0;
}
