// The no-sound watchdog and the input rebuild on a lesson clock the test moves: the banner of a silent
// input and its clearing, the rebuilds of a microphone that delivers nothing (which fail here: no
// sound server), the rebuild history forgotten with every clock reset, interruption notices, and the
// late outcome of a system-audio start.
#include "lesson_open.h"
#include "control_fixture.h"

#include "session/input_watchdog.h"

using namespace pelmor;
using namespace pelmor::controltest;

namespace {

using Kind = LessonModel::AudioInput::Kind;
using Problem = LessonNotices::AudioProblem;

PcmBufferPtr buffer(float level) {
    auto b = PcmBuffer::zeroed({16000, 1, SampleType::Float32, true}, 1600);
    for (std::uint32_t i = 0; i < b->frameLength(); ++i) b->floatData(0)[i] = level;
    return b;
}

class Watchdog : public ControlTest {
protected:
    NoSoundServer noServer;

    // A listening session on `kind` whose relay stamps start at lesson second 0.
    void listenTo(Kind kind) {
        now = 0;
        makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
        open();
        model->sessionMachine().assume(LessonModel::SessionState::listening, liveInput(kind));
        model->transcriptPipeline().begin(1);
        model->audioRelay().resetStamps(0);
    }
    // The input delivers one buffer at lesson second `at`.
    void deliver(double at, float level) {
        now = at;
        model->audioRelay().append(buffer(level));
    }
    void tick(double at) {
        now = at;
        model->inputWatchdog().check();
    }
    // A rebuild started by the last tick has run to its end (it fails here: no sound server).
    bool rebuilt(std::size_t engineCount) {
        return waitUntil([&] {
            return engines.size() == engineCount && !model->inputWatchdog().rebuildPending() &&
                   !model->sessionMachine().busy();
        });
    }
};

TEST_F(Watchdog, ASilentInputRaisesTheNoSoundBannerWithItsSettingsLinkAndSoundClearsIt) {
    struct Case {
        Kind kind;
        std::optional<QUrl> link;
    };
    const Case cases[] = {{Kind::microphone, LessonModel::microphoneSettingsURL()},
                          {Kind::systemAudio, LessonModel::systemAudioSettingsURL()},
                          {Kind::file, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        listenTo(c.kind);
        StderrCapture err;
        // Silent buffers keep coming: the input is alive, so nothing is rebuilt.
        for (int t = 1; t <= 14; ++t) {
            deliver(t - 0.5, 0);
            tick(t);
        }
        deliver(14.5, 0);
        tick(14.99);
        EXPECT_FALSE(model->audioWarning().has_value());
        tick(15);
        tick(16);
        ASSERT_TRUE(model->audioWarning().has_value());
        EXPECT_EQ(*model->audioWarning(), QStringLiteral("没收到声音：检查声音来源/耳机，或到 声音设置 查看输入/输出设备"));
        EXPECT_EQ(model->notices().audioProblem(), Problem::noSound);
        EXPECT_EQ(model->audioWarningSettingsURL(), c.link);

        // Between 1.5 s and 15 s after the last signal nothing changes; a recent signal clears it.
        deliver(16.2, 0.5);
        tick(17.8);
        EXPECT_TRUE(model->audioWarning().has_value());
        deliver(18, 0.5);
        tick(18.4);
        EXPECT_FALSE(model->audioWarning().has_value());
        tick(19);
        const QString log = QString::fromUtf8(err.finish());
        EXPECT_EQ(linesStarting(log, QStringLiteral("[audio] 提示：没收到声音")).size(), 1) << log.toStdString();
        EXPECT_EQ(linesStarting(log, QStringLiteral("[audio] ")),
                  (QStringList{QStringLiteral("[audio] 提示：没收到声音：检查声音来源/耳机，或到 声音设置 查看输入/输出设备"),
                               QStringLiteral("[audio] 18.4s 收到声音，提示已清")}));
        EXPECT_EQ(engines.size(), 1u) << "no rebuild while buffers flow";
        engines.clear();
    }
}

TEST_F(Watchdog, AMicrophoneWithoutBuffersIsRebuiltAtMostThreeTimesAndAFailedRebuildKeepsItsBanner) {
    listenTo(Kind::microphone);
    StderrCapture err;
    tick(5.9);
    EXPECT_EQ(engines.size(), 1u);
    tick(6);
    ASSERT_TRUE(rebuilt(2));
    EXPECT_EQ(model->inputWatchdog().lastRebuildSec(), 6);
    ASSERT_TRUE(model->audioWarning().has_value());
    EXPECT_EQ(*model->audioWarning(), QStringLiteral("声音来源断开后没能重新连接（没有可用的麦克风输入）：检查耳机 / 声音来源，"
                                                     "然后点「暂停」再「恢复」"));
    EXPECT_EQ(model->notices().audioProblem(), Problem::reconnect);
    EXPECT_EQ(model->audioWarningSettingsURL(), LessonModel::microphoneSettingsURL());
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::listening);

    // The rebuild restarted the counts at 6 s: the next one needs 6 s without buffers and 15 s since.
    tick(12);
    tick(20.9);
    EXPECT_EQ(engines.size(), 2u);
    tick(21);
    ASSERT_TRUE(rebuilt(3));
    tick(36);
    ASSERT_TRUE(rebuilt(4));
    for (double t = 51; t <= 120; t += 15) tick(t);
    waitUntil([] { return false; }, 1000); // longer than a notice's quiet time
    EXPECT_EQ(engines.size(), 4u) << "three rebuilds in a row at most";
    EXPECT_EQ(model->notices().audioProblem(), Problem::reconnect)
        << "no-sound cannot replace the reconnect banner";
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(linesStarting(log, QStringLiteral("[audio] 中断：")),
              (QStringList{QStringLiteral("[audio] 中断：麦克风 6 秒没有数据"),
                           QStringLiteral("[audio] 中断：麦克风 15 秒没有数据"),
                           QStringLiteral("[audio] 中断：麦克风 15 秒没有数据")}));
    EXPECT_EQ(linesStarting(log, QStringLiteral("[audio] 重建采集失败")).first(),
              QStringLiteral("[audio] 重建采集失败（麦克风 6 秒没有数据）：没有可用的麦克风输入"));
    EXPECT_EQ(model->inputWatchdog().rebuildsInARow(), 3);

    // Buffers flowing again reset the counter.
    deliver(130, 0);
    tick(130.5);
    EXPECT_EQ(model->inputWatchdog().rebuildsInARow(), 0);
}

TEST_F(Watchdog, EveryResetOfTheLessonClockForgetsTheRebuildHistory) {
    listenTo(Kind::microphone);
    for (double t : {100.0, 115.0, 130.0}) {
        tick(t);
        ASSERT_TRUE(rebuilt(engines.size() + 1));
    }
    ASSERT_EQ(model->inputWatchdog().rebuildsInARow(), 3);
    ASSERT_EQ(model->inputWatchdog().lastRebuildSec(), 130);

    // The lesson is opened again: its clock starts over from the lesson's own times.
    model->transcriptPipeline().drain({});
    model->sessionMachine().assume(LessonModel::SessionState::idle);
    testsupport::openLessonAndWait(*model, lesson());
    EXPECT_EQ(model->inputWatchdog().rebuildsInARow(), 0);
    EXPECT_EQ(model->inputWatchdog().lastRebuildSec(), -std::numeric_limits<double>::infinity());

    // A dead microphone early in the next session is rebuilt at once, not after lesson second 145.
    now = 0;
    model->clock().reset(0, [this] { return now.load(); });
    model->clock().start();
    model->sessionMachine().assume(LessonModel::SessionState::listening, liveInput(Kind::microphone));
    model->transcriptPipeline().begin(1);
    model->audioRelay().resetStamps(0);
    const std::size_t before = engines.size();
    tick(6);
    ASSERT_TRUE(rebuilt(before + 1));
    EXPECT_EQ(model->inputWatchdog().lastRebuildSec(), 6);
}

TEST_F(Watchdog, ABurstOfNoticesMakesOneRebuildAndNoticesOutsideListeningAreDropped) {
    listenTo(Kind::microphone);
    model->audioRelay().resetStamps(0);
    StderrCapture err;
    for (const QString& reason : {AudioSource::reasonConfigChanged, AudioSource::reasonInputChanged,
                                  AudioSource::reasonConfigChanged})
        model->inputWatchdog().interrupted(reason);
    ASSERT_TRUE(rebuilt(2));
    waitUntil([] { return false; }, 1000);
    EXPECT_EQ(engines.size(), 2u);

    model->sessionMachine().assume(LessonModel::SessionState::paused);
    model->inputWatchdog().interrupted(AudioSource::reasonWake);
    EXPECT_FALSE(model->inputWatchdog().rebuildPending());
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(linesStarting(log, QStringLiteral("[audio] 中断：")),
              (QStringList{QStringLiteral("[audio] 中断：") + AudioSource::reasonConfigChanged,
                           QStringLiteral("[audio] 中断：") + AudioSource::reasonInputChanged,
                           QStringLiteral("[audio] 中断：") + AudioSource::reasonConfigChanged,
                           QStringLiteral("[audio] 中断：电脑从睡眠中唤醒（没在听课，忽略）")}));
    EXPECT_EQ(linesStarting(log, QStringLiteral("[audio] 重建采集失败")),
              QStringList{QStringLiteral("[audio] 重建采集失败（") + AudioSource::reasonConfigChanged +
                          QStringLiteral("）：没有可用的麦克风输入")});
}

TEST_F(Watchdog, ALateSystemAudioOutcomeCountsOnlyForTheCurrentListeningAttempt) {
    listenTo(Kind::systemAudio);
    const QString waiting = QStringLiteral("本机声音还没启动（等了 5 秒）：…");
    auto startupWarning = [&] {
        model->notices().showAudioWarning(waiting, Problem::startup, LessonModel::systemAudioSettingsURL());
    };
    const int attempt = model->sessionMachine().audioAttempt();

    startupWarning();
    model->sessionMachine().systemAudioStartedLate(std::nullopt, attempt - 1);
    EXPECT_EQ(model->audioWarning(), waiting) << "an older attempt";
    model->sessionMachine().assume(LessonModel::SessionState::paused);
    model->sessionMachine().systemAudioStartedLate(std::nullopt, attempt);
    EXPECT_EQ(model->audioWarning(), waiting) << "while paused";
    model->sessionMachine().assume(LessonModel::SessionState::listening);

    model->sessionMachine().systemAudioStartedLate(std::nullopt, attempt);
    EXPECT_FALSE(model->audioWarning().has_value());
    EXPECT_EQ(model->status(), QStringLiteral("本机声音已接上"));

    model->sessionMachine().systemAudioStartedLate(Error(QStringLiteral("AudioSource"), 5, QStringLiteral("拒绝访问")),
                                                   attempt);
    EXPECT_EQ(model->audioWarning(), QStringLiteral("本机声音没能启动（拒绝访问）：请到 声音设置 → 输出，确认有可用的输出设备，"
                                                    "再暂停后恢复"));
    EXPECT_EQ(model->notices().audioProblem(), Problem::startup);
    EXPECT_EQ(model->audioWarningSettingsURL(), LessonModel::systemAudioSettingsURL());
}

} // namespace
