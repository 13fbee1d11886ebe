// What the command line starts: "--file" alone is a normal start, and "--open" wins over every
// other run.
#include "fake_hub_server.h"
#include "fake_translate_server.h"
#include "run_support.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace runtest;

TEST(Launch, FileWithoutOutStartsTheNormalProgram) {
    pelmor::test::FakeTranslateServer translation; // the serving loop asks it: the program is up
    Pelmor p;
    const QString root = p.home() + QStringLiteral("/library");
    p.start({QStringLiteral("--file"), p.home() + QStringLiteral("/lecture.wav"), QStringLiteral("-dataRoot"), root,
             QStringLiteral("-translationEndpoint"), translation.url().toString()});
    ASSERT_TRUE(p.waitUntil([&] { return translation.languageRequests() >= 2; }, 30000)) << p.err().toStdString();
    // An unattended run would have written its first line right after launch; give it that moment.
    p.waitUntil([] { return false; }, 1500);
    ASSERT_TRUE(p.running());
    p.terminate();
    ASSERT_TRUE(p.waitForExit(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_FALSE(p.err().contains("[app] 等翻译会话"));
    EXPECT_FALSE(p.err().contains("==="));
    EXPECT_FALSE(QFileInfo::exists(root));
}

TEST(Launch, OpenWinsOverFileAndLiveRuns) {
    Pelmor p;
    const QString lesson = p.home() + QStringLiteral("/旧课");
    const QString out = p.home() + QStringLiteral("/out");
    p.start({QStringLiteral("--file"), p.home() + QStringLiteral("/lecture.wav"), QStringLiteral("--out"), out,
             QStringLiteral("--live"), QStringLiteral("system"), QStringLiteral("--open"), lesson,
             QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:%1").arg(pelmor::test::closedPort())});
    // Opening the folder takes its lock.
    ASSERT_TRUE(p.waitUntil([&] { return QFileInfo::exists(lesson + QStringLiteral("/.lock")); }, 30000))
        << p.err().toStdString();
    p.terminate();
    ASSERT_TRUE(p.waitForExit(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_FALSE(p.err().contains("[app] 等翻译会话"));
    EXPECT_FALSE(p.err().contains("[app] 翻译 ready="));
    EXPECT_FALSE(QFileInfo::exists(out));
}

// Quitting while the Whisper model downloads: the transfer is aborted and its thread joined, and the program
// ends through its whole teardown with its own exit code, keeping what arrived for a later run to continue.
TEST(Launch, QuittingWhileTheModelDownloadsEndsNormally) {
    pelmor::test::FakeHub hub;
    {
        auto setup = hub.setup();
        auto& files = setup->repos["test/whisper-tiny"];
        files["config.json"] = "{}";
        files["generation_config.json"] = "{}";
        files["model.safetensors"] = std::string(1 << 20, 'w');
        setup->stalled.insert("model.safetensors");
    }
    Pelmor p;
    p.start({QStringLiteral("-dataRoot"), p.home() + QStringLiteral("/library"), QStringLiteral("-translationEndpoint"),
             QStringLiteral("http://127.0.0.1:%1").arg(pelmor::test::closedPort()), QStringLiteral("-whisperHubEndpoint"),
             hub.url().toString(), QStringLiteral("-whisperRepository"), QStringLiteral("test/whisper-tiny")});
    const QString part = p.dataHome() + QStringLiteral("/Pelmora/models/test/whisper-tiny/model.safetensors.part");
    ASSERT_TRUE(p.waitUntil([&] { return hub.stalls() == 1 && QFileInfo(part).size() >= 512 * 1024; }, 60000))
        << p.err().toStdString();
    p.terminate();
    ASSERT_TRUE(p.waitForExit(30000)) << p.err().toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << p.err().toStdString();
    EXPECT_EQ(p.exitCode(), 0) << p.err().toStdString();
    EXPECT_TRUE(p.err().contains("[whisper] Whisper：下载模型")) << p.err().toStdString();
    EXPECT_GE(QFileInfo(part).size(), 512 * 1024);
}
