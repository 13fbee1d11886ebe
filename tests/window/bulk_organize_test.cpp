// Organising all raw cards of a lesson through the window's coordinator, against the fake Claude
// server: completion and stop texts, cards changed meanwhile, the lesson changing under the run, and
// quitting while a request is in flight.
#include "presentation_fixture.h"
#include "records/background.h"

#include "app/core/signal_bridge.h"
#include "window/bulk_organize.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThreadPool>

#include <csignal>
#include <condition_variable>
#include <mutex>

using namespace pelmor;
using namespace pelmor::presentationtest;
using Sheet = LessonPresentation::Sheet;

namespace {

// Holds the fake server's answers until the test lets them go.
class Latch {
public:
    void wait() {
        std::unique_lock g(lock_);
        wake_.wait(g, [&] { return open_; });
    }
    void open() {
        std::lock_guard g(lock_);
        open_ = true;
        wake_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool open_ = false;
};

class BulkOrganize : public PresentationTest {
protected:
    std::vector<Chunk> chunks;
    std::vector<QUuid> ids;

    void SetUp() override {
        PresentationTest::SetUp();
        useFakeClaude();
        model->document().open(lesson());
        model->setApiKey(QString::fromLatin1(kKey));
    }
    void TearDown() override {
        // No request of a test may still be answered when the next one resets the server.
        presentation.reset();
        claude::fakeClaude().reset(nullptr);
        PresentationTest::TearDown();
    }

    // `n` raw cards of two sentences each, in canvas order.
    void rawCards(int n) {
        std::vector<NoteCard> cards;
        for (int i = 0; i < n; ++i) {
            const double t = 10.0 * i;
            std::vector<Chunk> lines = {sentence(t, t + 4, QStringLiteral("Card %1 opens here.").arg(i + 1)),
                                        sentence(t + 5, t + 9, QStringLiteral("Card %1 closes here.").arg(i + 1))};
            chunks.insert(chunks.end(), lines.begin(), lines.end());
            NoteCard card = *Organizer::rawCard(lines, i + 1);
            cards.push_back(card);
            ids.push_back(card.id);
        }
        commit(chunks);
        setCards(cards);
    }

    void confirm() {
        presentation->requestBulkOrganize(*model);
        ASSERT_EQ(presentation->sheet(), Sheet::bulkOrganize);
        presentation->confirmBulkOrganize(*model);
        EXPECT_FALSE(presentation->sheet());
    }

    bool raw(const QUuid& id) const { return card(id) && card(id)->isRaw; }
};

TEST_F(BulkOrganize, EveryRawCardIsOrganisedOneAfterTheOther) {
    rawCards(3);
    claude::fakeClaude().reset(organise);
    confirm();
    EXPECT_TRUE(presentation->busy());
    EXPECT_EQ(presentation->confirmedCardIDs(), ids);
    ASSERT_TRUE(waitUntil([&] { return !presentation->busy(); }, 20000));
    EXPECT_EQ(model->status(), QStringLiteral("批量整理完成：已整理 3 张，跳过 0 张（已修改或正在整理的卡不会覆盖）"));
    for (const QUuid& id : ids) {
        ASSERT_TRUE(card(id));
        EXPECT_FALSE(card(id)->isRaw);
        EXPECT_EQ(card(id)->titleEn, QStringLiteral("Organised"));
    }
    EXPECT_EQ(model->edits().size(), 3u);
    EXPECT_EQ(claude::fakeClaude().maxInFlight(), 1) << "cards are sent strictly one after the other";
    EXPECT_TRUE(model->organizing().isEmpty());
}

TEST_F(BulkOrganize, CardsChangedOrBusyMeanwhileAreSkippedAndKeepTheUsersVersion) {
    rawCards(3);
    Latch first;
    claude::fakeClaude().reset([&](const claude::SeenRequest& r) {
        if (claude::fakeClaude().requests().size() == 1) first.wait();
        return organise(r);
    });
    confirm();
    ASSERT_TRUE(waitUntil([&] { return claude::fakeClaude().requests().size() == 1; }, 10000));
    EXPECT_TRUE(model->organizing().contains(ids[0]));
    // The user edits the first card while its request runs; another organising takes the third.
    std::vector<NoteCard> cards = model->canvas().cards;
    cards[0].titleZh = QStringLiteral("我自己的标题");
    setCards(cards);
    setOrganizing(*model, {ids[0], ids[2]});
    first.open();
    ASSERT_TRUE(waitUntil([&] { return !presentation->busy(); }, 20000));
    EXPECT_EQ(model->status(), QStringLiteral("批量整理完成：已整理 1 张，跳过 2 张（已修改或正在整理的卡不会覆盖）"));
    EXPECT_EQ(card(ids[0])->titleZh, QStringLiteral("我自己的标题"));
    EXPECT_TRUE(card(ids[0])->isRaw);
    EXPECT_FALSE(raw(ids[1]));
    EXPECT_TRUE(raw(ids[2]));
    EXPECT_EQ(claude::fakeClaude().requests().size(), 2u) << "a card another organising holds is never sent";
    EXPECT_EQ(model->organizing(), LessonModel::IdSet({ids[2]})) << "the run releases only its own cards";
}

TEST_F(BulkOrganize, AllCardsNoLongerRawCountAsSkipped) {
    rawCards(2);
    claude::fakeClaude().reset(organise);
    presentation->requestBulkOrganize(*model);
    std::vector<NoteCard> cards = model->canvas().cards;
    for (NoteCard& c : cards) c.isRaw = false;
    setCards(cards);
    presentation->confirmBulkOrganize(*model);
    ASSERT_TRUE(waitUntil([&] { return !presentation->busy(); }));
    EXPECT_EQ(model->status(), QStringLiteral("批量整理完成：已整理 0 张，跳过 2 张（已修改或正在整理的卡不会覆盖）"));
    EXPECT_TRUE(claude::fakeClaude().requests().empty());

    // With no raw card left the request shows nothing.
    presentation->requestBulkOrganize(*model);
    EXPECT_FALSE(presentation->sheet());
}

TEST_F(BulkOrganize, TheFirstFailureStopsTheRunAndTheRestStaysRaw) {
    rawCards(3);
    claude::fakeClaude().reset([](const claude::SeenRequest& r) {
        if (claude::fakeClaude().requests().size() == 1) return organise(r);
        return claude::textReply(QStringLiteral("not json at all"));
    });
    testsupport::StderrCapture err;
    confirm();
    ASSERT_TRUE(waitUntil([&] { return !presentation->busy(); }, 20000));
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(model->status(), QStringLiteral("批量整理已停止：已整理 1 张，其余保留原文。Claude 返回格式无法解析"));
    EXPECT_EQ(ClaudeServiceStatus::shared().message(), QStringLiteral("Claude 返回格式无法解析"));
    EXPECT_EQ(log.count(QStringLiteral("[organize] 返回格式无法解析，重试一次")), 1) << "one retry, then the stop";
    EXPECT_EQ(claude::fakeClaude().requests().size(), 3u);
    EXPECT_FALSE(raw(ids[0]));
    EXPECT_TRUE(raw(ids[1]));
    EXPECT_TRUE(raw(ids[2]));
    EXPECT_TRUE(model->organizing().isEmpty());
}

TEST_F(BulkOrganize, AFailedRequestStopsWithTheServiceText) {
    rawCards(2);
    claude::fakeClaude().reset([](const claude::SeenRequest&) { return claude::errorReply(400, "bad request"); });
    confirm();
    ASSERT_TRUE(waitUntil([&] { return !presentation->busy(); }, 20000));
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("批量整理已停止：已整理 0 张，其余保留原文。")));
    EXPECT_GT(model->status().size(), QStringLiteral("批量整理已停止：已整理 0 张，其余保留原文。").size());
    EXPECT_TRUE(raw(ids[0]) && raw(ids[1]));
}

TEST_F(BulkOrganize, AnotherLessonEndsTheRunWithoutAWord) {
    rawCards(2);
    Latch first;
    claude::fakeClaude().reset([&](const claude::SeenRequest& r) {
        first.wait();
        return organise(r);
    });
    confirm();
    ASSERT_TRUE(waitUntil([&] { return claude::fakeClaude().requests().size() == 1; }, 10000));
    const QString before = model->status();
    model->document().open(lesson(QStringLiteral("another")));
    first.open();
    ASSERT_TRUE(waitUntil([&] { return !presentation->busy(); }, 20000));
    EXPECT_EQ(model->status(), before);
    EXPECT_EQ(claude::fakeClaude().requests().size(), 1u);
    EXPECT_TRUE(model->organizing().isEmpty());
}

TEST_F(BulkOrganize, RefusedWhereItCannotRunAndAfterTheLessonChanged) {
    rawCards(1);
    // No key: the run does nothing and says nothing.
    model->setApiKey(QString());
    const QString before = model->status();
    confirm();
    EXPECT_FALSE(presentation->busy());
    EXPECT_EQ(model->status(), before);

    // A confirm for a sheet shown for another lesson does nothing, and the sheet stays.
    model->setApiKey(QString::fromLatin1(kKey));
    presentation->requestBulkOrganize(*model);
    model->document().open(lesson(QStringLiteral("another")));
    presentation->confirmBulkOrganize(*model);
    EXPECT_EQ(presentation->sheet(), Sheet::bulkOrganize);
    EXPECT_FALSE(presentation->busy());
    presentation->dismissSheet();

    // Read-only, running, busy or no lesson: no sheet.
    model->document().setReadOnly(true, model->readOnlyReason());
    presentation->requestBulkOrganize(*model);
    EXPECT_FALSE(presentation->sheet());
    model->document().close();
    presentation->requestBulkOrganize(*model);
    EXPECT_FALSE(presentation->sheet());
}

TEST_F(BulkOrganize, ClosingTheWindowCancelsTheRequestInFlight) {
    rawCards(2);
    // Shared with the server's handler: it may still be waking from the latch when the test ends.
    auto never = std::make_shared<Latch>();
    claude::fakeClaude().reset([never](const claude::SeenRequest& r) {
        never->wait();
        return organise(r);
    });
    confirm();
    ASSERT_TRUE(waitUntil([&] { return claude::fakeClaude().requests().size() == 1; }, 10000));
    presentation.reset();
    EXPECT_TRUE(model->organizing().isEmpty());
    // The worker is not left waiting for the answer.
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(backgroundPool().waitForDone(5000));
    EXPECT_LT(t.elapsed(), 4000);
    never->open();
    QCoreApplication::processEvents();
    EXPECT_TRUE(raw(ids[0]) && raw(ids[1]));
}

// The child half of the next test: a bulk run whose request the server never answers, in a program
// that quits on SIGTERM the way the application does.
TEST_F(BulkOrganize, ChildQuitsOnTerminationDuringARun) {
    if (!qEnvironmentVariableIsSet("PELMOR_BULK_CHILD")) GTEST_SKIP() << "run by QuittingDuringARunIsNotHeldUp";
    rawCards(2);
    auto never = std::make_shared<Latch>();
    claude::fakeClaude().reset([never](const claude::SeenRequest& r) {
        never->wait();
        return organise(r);
    });
    SignalBridge bridge;
    QObject::connect(&bridge, &SignalBridge::received, [] { QCoreApplication::exit(0); });
    confirm();
    ASSERT_TRUE(waitUntil([&] { return claude::fakeClaude().requests().size() == 1; }, 10000));
    std::fputs("bulk-run-waiting\n", stdout);
    std::fflush(stdout);
    QCoreApplication::exec();
    // What the application object does on its way out: wait for the background calls.
    backgroundPool().waitForDone();
    // The server's handler never returns: leave without unwinding the fixture.
    std::fflush(nullptr);
    std::_Exit(0);
}

TEST(BulkOrganizeQuit, QuittingDuringARunIsNotHeldUp) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PELMOR_BULK_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=BulkOrganize.ChildQuitsOnTerminationDuringARun")});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray out;
    ASSERT_TRUE(waitUntil([&] {
        out += child.readAllStandardOutput();
        return out.contains("bulk-run-waiting") || child.state() == QProcess::NotRunning;
    }, 60000)) << out.toStdString();
    ASSERT_TRUE(out.contains("bulk-run-waiting")) << out.toStdString();
    QElapsedTimer t;
    t.start();
    ::kill(pid_t(child.processId()), SIGTERM);
    ASSERT_TRUE(child.waitForFinished(10000));
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
}

} // namespace
