// The seven-line report of an unattended run, the memory figure, the version text and the signal
// bridge.
#include "app/core/app_version.h"
#include "app/core/run_report.h"
#include "app/core/signal_bridge.h"
#include "test_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>

using namespace pelmor;

TEST(RunReport, FileRunReportIsByteExact) {
    RunFigures f;
    f.folder = QStringLiteral("/tmp/out/第一课");
    f.sentences = 12;
    f.cards = 3;
    f.organised = 2;
    f.latency = {0.5, 1.25, 0.125};
    f.e2e = {2.0, 3.006};
    f.recognizerInfo = QStringLiteral("PocketSphinx en-US 本地");
    f.translatorStatus = QStringLiteral("翻译：本地语言包已就绪");
    f.whisperStatus = QStringLiteral("Whisper：模型未下载");
    f.memoryMiB = 187;
    EXPECT_EQ(RunReport::compose(f, false).toStdString(),
              std::string("=== 文件模式完成 ===\n"
                         "输出目录：/tmp/out/第一课\n"
                         "句数：12  卡片：3（已整理 2）\n"
                         "翻译延迟（说完→中文）：平均 0.62s，最大 1.25s，样本 3\n"
                         "端到端延迟（这句话音频结束→中文）：平均 2.50s，最大 3.01s，样本 2\n"
                         "识别器：PocketSphinx en-US 本地；翻译：本地语言包已就绪；Whisper：模型未下载\n"
                         "内存：187 MB\n"));
}

TEST(RunReport, EmptyLiveRunReportShowsZerosAndNoFolder) {
    RunFigures f; // nothing recognised, no store, memory unknown
    EXPECT_EQ(RunReport::compose(f, true),
              QByteArray("=== 实时模式结束 ===\n"
                         "输出目录：\n"
                         "句数：0  卡片：0（已整理 0）\n"
                         "翻译延迟（说完→中文）：平均 0.00s，最大 0.00s，样本 0\n"
                         "端到端延迟（这句话音频结束→中文）：平均 0.00s，最大 0.00s，样本 0\n"
                         "识别器：；；\n"
                         "内存：-1 MB\n"));
}

// The counts are what the files hold; what they do not hold, and a lesson that never began, follow on
// the same line.
TEST(RunReport, WhatWasNotSavedFollowsTheCounts) {
    struct Case {
        qint64 unsavedSentences, unsavedCards;
        bool unsaved;
        const char* notBegun;
        const char* line;
    };
    for (const Case& c : {Case{0, 0, false, "", "句数：11  卡片：0（已整理 0）"},
                          Case{17, 2, true, "", "句数：11  卡片：0（已整理 0）；未保存：17 句，2 张卡"},
                          Case{0, 1, true, "", "句数：11  卡片：0（已整理 0）；未保存：0 句，1 张卡"},
                          Case{0, 0, true, "", "句数：11  卡片：0（已整理 0）；有内容未保存"},
                          Case{0, 0, false, "收到 SIGTERM 时还没开始", "句数：11  卡片：0（已整理 0）；课程没有开始（收到 SIGTERM 时还没开始）"}}) {
        RunFigures f;
        f.sentences = 11;
        f.unsavedSentences = c.unsavedSentences;
        f.unsavedCards = c.unsavedCards;
        f.unsaved = c.unsaved;
        f.notBegun = QString::fromUtf8(c.notBegun);
        EXPECT_EQ(QString::fromUtf8(RunReport::compose(f, false)).split(u'\n').value(2), QString::fromUtf8(c.line));
    }
}

// A file run cut short by a signal says so in its first line, with where in the file and what the lesson
// kept; a live run's first line stays.
TEST(RunReport, AFileRunCutShortSaysWhereInItsFirstLine) {
    struct Case {
        const char* signal;
        std::optional<double> atSec;
        double fileSec;
        bool live;
        const char* first;
    };
    for (const Case& c : {Case{"SIGTERM", 41.25, 173.04, false, "=== 文件模式被 SIGTERM 中止：文件读到第 41.2 秒（共 173.0 秒），课程留下 12 句 ==="},
                          Case{"SIGHUP", 0.04, 9.96, false, "=== 文件模式被 SIGHUP 中止：文件读到第 0.0 秒（共 10.0 秒），课程留下 12 句 ==="},
                          Case{"SIGINT", std::nullopt, 0, false, "=== 文件模式被 SIGINT 中止：课程没有开始 ==="},
                          Case{"SIGINT", 3, 9, true, "=== 实时模式结束 ==="},
                          Case{nullptr, std::nullopt, 0, false, "=== 文件模式完成 ==="}}) {
        RunFigures f;
        f.sentences = 12;
        if (c.signal) f.stopped = RunFigures::Stop{QString::fromLatin1(c.signal), c.atSec, c.fileSec};
        const QStringList lines = QString::fromUtf8(RunReport::compose(f, c.live)).split(u'\n');
        EXPECT_EQ(lines.value(0), QString::fromUtf8(c.first));
        EXPECT_EQ(lines.size(), 8); // seven lines, each ended
    }
}

TEST(RunReport, MemoryComesFromVmRss) {
    EXPECT_EQ(RunReport::memoryMiB(QByteArray("Name:\tpelmor\nVmPeak:\t  900000 kB\nVmRSS:\t  191487 kB\n")), 186);
    EXPECT_EQ(RunReport::memoryMiB(QByteArray("VmRSS:\t     1023 kB\n")), 0);
    EXPECT_EQ(RunReport::memoryMiB(QByteArray("Name:\tpelmor\n")), -1);
    EXPECT_EQ(RunReport::memoryMiB(QByteArray("VmRSS:\t lots kB\n")), -1);
    EXPECT_EQ(RunReport::memoryMiB(QByteArray("VmRSS:\t 12 MB\n")), -1);
    EXPECT_GT(RunReport::memoryMiB(), 0); // this very process
}

TEST(AppVersion, IsVFollowedByTheApplicationVersion) {
    const QString saved = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    EXPECT_EQ(AppVersion::text(), QStringLiteral("v0.1.0"));
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_EQ(AppVersion::text(), QStringLiteral("v?"));
    QCoreApplication::setApplicationVersion(saved);
}

TEST(SignalBridge, DeliversTerminationSignalsOnTheEventLoopAndRestoresHandlers) {
    std::vector<int> seen;
    {
        SignalBridge bridge;
        ASSERT_TRUE(bridge.isActive());
        SignalBridge second; // only one may own the handlers
        EXPECT_FALSE(second.isActive());
        QObject::connect(&bridge, &SignalBridge::received, [&](int s) { seen.push_back(s); });
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        ::raise(SIGINT);
        EXPECT_TRUE(seen.empty()); // nothing runs inside the handler
        ASSERT_TRUE(testsupport::waitUntil([&] { return seen.size() == 3; }));
    }
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGHUP, SIGINT}));
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    EXPECT_EQ(SignalBridge::name(SIGTERM), QStringLiteral("SIGTERM"));
}
