// The input watchdog over a session of the test's own: the no-sound banner and what keeps or clears
// it, the rebuilds of a microphone without buffers (spacing, at most three in a row, the count reset by
// flowing buffers or a clock reset), a refused rebuild, and a burst of notices making one rebuild.
#include "session/input_watchdog.h"

#include "test_support.h"

#include <gtest/gtest.h>

using namespace pelmor;
using testsupport::waitUntil;

namespace {

class TestSession final : public InputWatchdog::Session {
public:
    bool listening() const override { return isListening; }
    bool operationRunning() const override { return busy; }
    double clockSeconds() const override { return now; }
    AudioRelay::Stamps stamps() const override { return stampsNow; }
    bool microphoneInput() const override { return microphone; }
    bool audioWarningShown() const override { return warning.has_value(); }
    bool strongerAudioWarningShown() const override { return stronger; }
    void showNoSoundWarning(const QString& text) override { warning = text; }
    void clearAudioWarning() override {
        warning.reset();
        stronger = false;
    }
    bool rebuildInput(const QString& reason) override {
        rebuilds << reason;
        return !refuseRebuild;
    }

    bool isListening = true;
    bool busy = false;
    double now = 0;
    AudioRelay::Stamps stampsNow;
    bool microphone = true;
    std::optional<QString> warning;
    bool stronger = false;
    bool refuseRebuild = false;
    QStringList rebuilds;
};

class InputWatchdogTest : public ::testing::Test {
protected:
    TestSession session;
    InputWatchdog watchdog{session};

    void tick(double at) {
        session.now = at;
        watchdog.check();
    }
    // The rebuild a notice asked for has run (after the notices' quiet time).
    bool rebuiltTimes(int n) {
        return waitUntil([&] { return session.rebuilds.size() == n && !watchdog.rebuildPending(); }, 5000);
    }
};

TEST_F(InputWatchdogTest, TheNoSoundBannerComesAfterFifteenSilentSecondsUnlessAStrongerOneShows) {
    session.microphone = false; // no rebuilds in the way
    tick(14.9);
    EXPECT_FALSE(session.warning);
    tick(15);
    EXPECT_TRUE(session.warning);

    // Sound 1.5 s ago or later clears it; older sound does not.
    session.stampsNow.lastSignal = 16;
    tick(17.5);
    EXPECT_TRUE(session.warning);
    session.stampsNow.lastSignal = 17;
    tick(18.4);
    EXPECT_FALSE(session.warning);

    // A startup or reconnect banner stays.
    session.warning = QStringLiteral("麦克风没能启动");
    session.stronger = true;
    tick(40);
    EXPECT_EQ(session.warning, QStringLiteral("麦克风没能启动"));

    // Nothing while not listening or while an operation runs.
    session.clearAudioWarning();
    for (auto* off : {&session.busy, &session.isListening}) {
        const bool before = *off;
        *off = !before;
        tick(60);
        EXPECT_FALSE(session.warning);
        *off = before;
    }
}

TEST_F(InputWatchdogTest, AMicrophoneWithoutBuffersIsRebuiltFifteenSecondsApartAtMostThreeTimesInARow) {
    tick(5.9);
    tick(6);
    ASSERT_TRUE(rebuiltTimes(1));
    EXPECT_EQ(session.rebuilds.first(), QStringLiteral("麦克风 6 秒没有数据"));
    EXPECT_EQ(watchdog.lastRebuildSec(), 6);
    EXPECT_EQ(watchdog.rebuildsInARow(), 1);

    tick(20.9);
    EXPECT_FALSE(watchdog.rebuildPending()) << "15 s since the last rebuild";
    tick(21);
    ASSERT_TRUE(rebuiltTimes(2));
    tick(36);
    ASSERT_TRUE(rebuiltTimes(3));
    for (double t = 51; t <= 120; t += 15) tick(t);
    EXPECT_FALSE(watchdog.rebuildPending()) << "three in a row at most";
    EXPECT_EQ(watchdog.rebuildsInARow(), 3);

    // Buffers flowing again reset the count; a reset clock forgets the last rebuild's second.
    session.stampsNow.lastBuffer = 130;
    tick(131);
    EXPECT_EQ(watchdog.rebuildsInARow(), 0);
    watchdog.forgetRebuilds();
    EXPECT_EQ(watchdog.lastRebuildSec(), -std::numeric_limits<double>::infinity());

    // Only the microphone is rebuilt for missing buffers.
    session.microphone = false;
    tick(200);
    EXPECT_FALSE(watchdog.rebuildPending());
}

TEST_F(InputWatchdogTest, ARefusedRebuildLeavesNoRebuildSecondAndABurstOfNoticesMakesOneRebuild) {
    session.refuseRebuild = true;
    watchdog.interrupted(QStringLiteral("a"));
    ASSERT_TRUE(rebuiltTimes(1));
    EXPECT_EQ(watchdog.lastRebuildSec(), -std::numeric_limits<double>::infinity());

    session.refuseRebuild = false;
    session.now = 9;
    for (const char* reason : {"b", "c", "d"}) watchdog.interrupted(QString::fromLatin1(reason));
    ASSERT_TRUE(rebuiltTimes(2));
    EXPECT_EQ(session.rebuilds.last(), QStringLiteral("d"));
    EXPECT_EQ(watchdog.lastRebuildSec(), 9);

    // Cancelled before it fired, or asked for outside listening: nothing.
    watchdog.interrupted(QStringLiteral("e"));
    watchdog.cancelRebuild();
    session.isListening = false;
    watchdog.interrupted(QStringLiteral("f"));
    EXPECT_FALSE(watchdog.rebuildPending());
    waitUntil([] { return false; }, 1000); // longer than the quiet time
    EXPECT_EQ(session.rebuilds.size(), 2);
}

} // namespace
