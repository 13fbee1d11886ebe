// The serialisation of session operations: one at a time, released by its completion or by the loss of
// its last callback on any path (a throw included), and waiters run in order once it ended.
#include "session/session_operations.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QObject>

#include <stdexcept>

using namespace pelmor;
using testsupport::waitUntil;

TEST(SessionOperations, ASecondOperationIsRefusedUntilTheFirstEndsOnAnyPath) {
    QObject context;
    SessionOperations ops(&context);

    // Ended by its completion.
    auto first = ops.tryBegin();
    ASSERT_TRUE(first);
    EXPECT_TRUE(ops.busy());
    EXPECT_FALSE(ops.tryBegin());
    int completions = 0;
    auto done = SessionOperations::endingWith(first, [&] {
        EXPECT_FALSE(ops.busy()); // the operation has ended before its completion runs
        ++completions;
    });
    first.reset();
    EXPECT_TRUE(ops.busy()); // the completion still holds it
    done();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(ops.busy());

    // An old lease that goes later does not end a newer operation.
    auto second = ops.tryBegin();
    ASSERT_TRUE(second);
    done = {};
    EXPECT_TRUE(ops.busy());
    second.reset();
    EXPECT_FALSE(ops.busy());

    // A step that throws drops its callbacks, and with them the operation.
    try {
        auto lease = ops.tryBegin();
        auto step = SessionOperations::endingWith(lease, [] {});
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(ops.busy());

    // A callback that is never answered but dropped (a permission question nobody answers).
    {
        auto lease = ops.tryBegin();
        std::function<void(bool)> asked = [done = SessionOperations::endingWith(lease, [] {})](bool) { done(); };
        lease.reset();
        EXPECT_TRUE(ops.busy());
        asked = {};
    }
    EXPECT_FALSE(ops.busy());
}

TEST(SessionOperations, WaitersRunAtOnceWhenIdleElseInOrderAfterTheOperationsCompletion) {
    QObject context;
    SessionOperations ops(&context);
    std::vector<QString> order;

    ops.whenIdle([&] { order.push_back(QStringLiteral("idle")); });
    EXPECT_EQ(order, std::vector<QString>{QStringLiteral("idle")});
    order.clear();

    auto done = SessionOperations::endingWith(ops.tryBegin(), [&] { order.push_back(QStringLiteral("done")); });
    ops.whenIdle([&] {
        order.push_back(QStringLiteral("a"));
        // The first waiter may begin an operation of its own; the next waits for that one too.
        auto lease = ops.tryBegin();
        ASSERT_TRUE(lease);
        ops.whenIdle([&] { order.push_back(QStringLiteral("c")); });
    });
    ops.whenIdle([&] {
        order.push_back(QStringLiteral("b"));
        EXPECT_FALSE(ops.busy());
    });
    done();
    EXPECT_EQ(order, std::vector<QString>{QStringLiteral("done")}); // waiters run in a later turn
    ASSERT_TRUE(waitUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("done"), QStringLiteral("a"), QStringLiteral("b"),
                                           QStringLiteral("c")}));
}

TEST(SessionOperations, NothingRunsOrCrashesWhenTheContextOrTheSerialiserWentFirst) {
    bool ran = false;
    {
        auto context = std::make_unique<QObject>();
        SessionOperations ops(context.get());
        auto lease = ops.tryBegin();
        ops.whenIdle([&] { ran = true; });
        context.reset();
        lease.reset();
    }
    SessionOperations::LeasePtr outlived;
    {
        QObject context;
        SessionOperations ops(&context);
        outlived = ops.tryBegin();
        ops.whenIdle([&] { ran = true; });
    }
    outlived.reset();
    waitUntil([] { return false; }, 50);
    EXPECT_FALSE(ran);
}
