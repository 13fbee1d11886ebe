// The live inputs without a reachable PulseAudio server.
#include "audio/audio_source.h"
#include "test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::testing_audio;

namespace {

// Points libpulse at a socket that does not exist for the length of a test.
class NoServer : public ::testing::Test {
protected:
    void SetUp() override {
        saved = qgetenv("PULSE_SERVER");
        hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
        qputenv("PULSE_SERVER", ("unix:" + dir.filePath(QStringLiteral("no-such-socket"))).toUtf8());
    }
    void TearDown() override {
        if (hadServer)
            qputenv("PULSE_SERVER", saved);
        else
            qunsetenv("PULSE_SERVER");
    }
    QTemporaryDir dir;
    QByteArray saved;
    bool hadServer = false;
};

} // namespace

TEST_F(NoServer, MicrophoneStartFailsWithNoUsableInput) {
    AudioSource source;
    Collector got;
    QFuture<void> started = source.startMicrophone(got.callback());
    ASSERT_TRUE(waitUntil([&] { return started.isFinished(); }, 5000));
    try {
        started.waitForFinished();
        FAIL() << "started without a server";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), QStringLiteral("AudioSource"));
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.description(), QStringLiteral("没有可用的麦克风输入"));
    }
    source.stop();
    source.stop(); // twice is the same as once
    EXPECT_EQ(got.count(), 0u);
}

TEST_F(NoServer, SystemAudioStartFailsWithTheServerErrorCode) {
    AudioSource source;
    Collector got;
    std::atomic<int> late{0};
    QFuture<bool> started;
    const QString log = captureStderr([&] {
        started = source.startSystemAudio(0.5, got.callback(), [&](std::optional<Error>) { ++late; });
        ASSERT_TRUE(waitUntil([&] { return started.isFinished(); }, 5000));
    });
    EXPECT_TRUE(log.contains(QStringLiteral("[audio] 系统声音 tap 排除本进程 process object （未取到，不排除）")));
    try {
        started.result();
        FAIL() << "started without a server";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), QStringLiteral("AudioSource"));
        EXPECT_NE(e.code(), 0);
        EXPECT_EQ(e.description(), QStringLiteral("无法创建系统声音捕获（%1）").arg(e.code()));
    }
    spin(800); // past the time limit: a start resolved by the build is not reported again
    EXPECT_EQ(late.load(), 0);
    source.stop();
}
