#include "records/background.h"
#include "assistant/organizer.h"
#include "fake_claude.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QThread>

#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::testing;

namespace {

const QString kKey = QStringLiteral("sk-ant-test-SECRET-background");

// Spins the main event loop until the future ends.
template <typename T>
void awaitOnMainLoop(const QFuture<T>& future) {
    QFutureWatcher<T> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished()) loop.exec();
}

TEST(RunInBackground, RequestsRunOffTheMainThreadAndReportBackOnIt) {
    FakeClaude& server = fakeClaude();
    ClaudeRequestGate::shared().credentialsChanged();
    ClaudeServiceStatus& status = ClaudeServiceStatus::shared();
    status.setMessage(QStringLiteral("earlier failure"));
    std::vector<std::pair<QString, bool>> changes; // text, delivered on the main thread
    QObject receiver;
    QObject::connect(&status, &ClaudeServiceStatus::messageChanged, &receiver, [&](const QString& m) {
        changes.emplace_back(m, QThread::currentThread() == QCoreApplication::instance()->thread());
    });

    server.reset([](const SeenRequest&) { return textReply(QStringLiteral("from the worker")); });
    auto ok = runInBackground(CancelToken(), [](const CancelToken& c) {
        EXPECT_NE(QThread::currentThread(), QCoreApplication::instance()->thread());
        return Organizer::request(QStringLiteral("[1] Hi."), kKey, c);
    });
    awaitOnMainLoop(ok);
    EXPECT_EQ(ok.result(), QStringLiteral("from the worker"));
    QCoreApplication::processEvents();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, QString());
    EXPECT_TRUE(changes[0].second);

    // Failures travel through the future as they were thrown.
    server.reset([](const SeenRequest&) { return errorReply(500, "boom"); });
    auto failed = runInBackground(CancelToken(), [](const CancelToken& c) {
        return Organizer::request(QStringLiteral("[1] Hi."), kKey, c);
    });
    awaitOnMainLoop(failed);
    auto f = failureOf([&] { failed.result(); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status(), 500);

    // So does a cancellation.
    CancelToken cancel;
    cancel.cancel();
    auto cancelled = runInBackground(cancel, [](const CancelToken& c) {
        return Organizer::request(QStringLiteral("[1] Hi."), kKey, c);
    });
    awaitOnMainLoop(cancelled);
    EXPECT_THROW(cancelled.result(), Cancelled);
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
