// The unattended-run driver over stand-in models: the order of its lines, the waits, the report and
// what happens after it, and the faults it must not have (a failed file start passing for success, a
// hanging model wait, a duration or report reaching a lesson that is not the run's).
#include "app/unattended_run.h"
#include "fake_models.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

using namespace pelmor;
using shelltest::FakeModels;
using testsupport::StderrCapture;
using testsupport::waitUntil;
using Kind = WhisperEngine::State::Kind;

namespace {

FileMode fileMode(double speed = 4, const QString& title = {}) {
    FileMode m;
    m.input = QStringLiteral("/data/lecture.wav");
    m.out = QStringLiteral("/data/out");
    m.speed = speed;
    m.title = title;
    return m;
}

FileMode liveMode(double duration, bool system = false) {
    FileMode m;
    m.duration = duration;
    m.system = system;
    m.title = QStringLiteral("Live");
    return m;
}

struct Harness {
    FakeModels models;
    std::vector<int> terminations;
    std::unique_ptr<UnattendedRun> run;

    explicit Harness(std::optional<FileMode> mode) {
        run = std::make_unique<UnattendedRun>(std::move(mode), models, [this](int code) { terminations.push_back(code); });
        run->timing = {10, 50, 10, 60 * 1000, 10, 900, 10};
    }
};

// The lines of captured standard error.
QStringList linesOf(const QByteArray& bytes) { return QString::fromUtf8(bytes).split(u'\n', Qt::SkipEmptyParts); }

qsizetype indexOf(const QStringList& lines, const QString& start, qsizetype from = 0) {
    for (qsizetype i = from; i < lines.size(); ++i)
        if (lines[i].startsWith(start)) return i;
    return -1;
}

} // namespace

TEST(UnattendedRun, NoRunOrARunningLessonStartsNothing) {
    Harness none(std::nullopt);
    none.run->startIfNeeded();
    EXPECT_FALSE(none.run->started());

    Harness busy(fileMode());
    busy.models.isRunning = true; // a lesson runs when the window looks
    busy.run->startIfNeeded();
    EXPECT_FALSE(busy.run->started());
    busy.models.isRunning = false; // a window shown later still starts it
    busy.run->startIfNeeded();
    EXPECT_TRUE(busy.run->started());
}

TEST(UnattendedRun, OpenRunOpensTheFolderOnceAndSaysNothing) {
    FileMode open;
    open.open = QStringLiteral("/data/lesson");
    Harness r(open);
    StderrCapture capture;
    r.run->startIfNeeded();
    r.run->startIfNeeded(); // a second main window
    QCoreApplication::processEvents();
    EXPECT_TRUE(capture.finish().isEmpty());
    EXPECT_EQ(r.models.opened, std::vector<QString>{QStringLiteral("/data/lesson")});
    EXPECT_FALSE(r.models.onFileFinished);
    EXPECT_FALSE(r.models.fileStart);
}

TEST(UnattendedRun, FileRunWaitsThenStartsReportsOnceAndQuitsAfterOrganising) {
    Harness r(fileMode(4, QStringLiteral("")));
    r.models.prefersWhisper = true;
    r.models.whisper = WhisperEngine::State::loading();
    r.models.lessonTitle = QStringLiteral("left over");
    r.models.shown.sentences = 3;
    r.models.shown.cards = 2;
    r.models.shown.organised = 1;
    r.models.shown.folder = QStringLiteral("/data/out");
    // The translator serves after a few passes, the model fails to load a little later.
    QTimer::singleShot(40, [&] { r.models.ready = true; });
    QTimer::singleShot(80, [&] {
        r.models.whisper = WhisperEngine::State::failed(QStringLiteral("不行"));
        r.models.whisperText = QStringLiteral("Whisper：不行");
    });

    StderrCapture capture;
    r.run->startIfNeeded();
    EXPECT_EQ(r.models.whisperPrepared, 1); // the run begins: the model is got ready for it
    ASSERT_TRUE(waitUntil([&] { return r.models.fileStart.has_value(); }));
    EXPECT_EQ(r.models.fileStart->file, QStringLiteral("/data/lecture.wav"));
    EXPECT_EQ(r.models.fileStart->out, QStringLiteral("/data/out"));
    EXPECT_EQ(r.models.fileStart->speed, 4.0);
    EXPECT_EQ(r.models.fileStart->titleAtStart, QString()); // the run's (empty) title, set before the start
    EXPECT_TRUE(r.models.fileStart->callbackInstalled);

    // The file ends while two cards are still being organised.
    r.models.isOrganizing = true;
    r.models.end();
    r.models.end(); // a second call (another session's end) reports nothing more
    EXPECT_TRUE(r.run->reported());
    QTimer::singleShot(50, [&] { r.models.isOrganizing = false; });
    ASSERT_TRUE(waitUntil([&] { return !r.terminations.empty(); }));
    const QStringList lines = linesOf(capture.finish());

    EXPECT_EQ(r.terminations, std::vector<int>{0});
    EXPECT_FALSE(r.models.onFileFinished); // cleared after the one report
    ASSERT_GE(lines.size(), 10) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("[app] 等翻译会话…"));
    EXPECT_EQ(lines[1], QStringLiteral("[app] 翻译 ready=true"));
    EXPECT_EQ(lines[2], QStringLiteral("[app] Whisper：不行"));
    EXPECT_EQ(lines[3], QStringLiteral("=== 文件模式完成 ==="));
    EXPECT_EQ(lines[4], QStringLiteral("输出目录：/data/out"));
    EXPECT_EQ(lines[5], QStringLiteral("句数：3  卡片：2（已整理 1）"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^内存：\\d+ MB$")).match(lines[9]).hasMatch()) << lines[9].toStdString();
    EXPECT_EQ(lines.count(QStringLiteral("=== 文件模式完成 ===")), 1);
}

// Work that did not reach the disk: the report says so and the run exits with 1.
TEST(UnattendedRun, AFileRunThatLostWorkExitsWithOne) {
    Harness r(fileMode());
    r.models.ready = true;
    r.models.shown.sentences = 11;
    r.models.shown.unsavedSentences = 17;
    r.models.shown.unsavedCards = 2;
    r.models.shown.unsaved = true;
    StderrCapture capture;
    r.run->startIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return r.models.fileStart.has_value(); }));
    r.models.end();
    ASSERT_TRUE(waitUntil([&] { return !r.terminations.empty(); }));
    EXPECT_EQ(r.terminations, std::vector<int>{1});
    EXPECT_TRUE(linesOf(capture.finish()).contains(QStringLiteral("句数：11  卡片：0（已整理 0）；未保存：17 句，2 张卡")));
}

TEST(UnattendedRun, TranslationWaitEndsAfterItsPassesAndThePlatformRecogniserSkipsTheModelWait) {
    Harness r(fileMode());
    r.models.prefersWhisper = false;
    r.models.whisper = WhisperEngine::State::loading(); // would never end
    StderrCapture capture;
    r.run->startIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return r.models.fileStart.has_value(); }));
    const QStringList lines = linesOf(capture.finish());
    EXPECT_EQ(lines, (QStringList{QStringLiteral("[app] 等翻译会话…"), QStringLiteral("[app] 翻译 ready=false")}));
}

TEST(UnattendedRun, ModelWaitEndsOnMissingReadyOrFailedAndGivesUpWhenTheStateStandsStill) {
    for (const auto& end : {WhisperEngine::State::missing(), WhisperEngine::State::ready(),
                            WhisperEngine::State::failed(QStringLiteral("x"))}) {
        Harness r(fileMode());
        r.models.ready = true;
        r.models.prefersWhisper = true;
        r.models.whisper = WhisperEngine::State::idle();
        QTimer::singleShot(30, [&] { r.models.whisper = WhisperEngine::State::downloading(0.5); });
        QTimer::singleShot(60, [&] { r.models.whisper = end; });
        r.run->startIfNeeded();
        ASSERT_TRUE(waitUntil([&] { return r.models.fileStart.has_value(); })) << int(end.kind);
    }

    // A download that never moves again: the wait gives up instead of holding the run for ever.
    Harness stalled(fileMode());
    stalled.models.ready = true;
    stalled.models.prefersWhisper = true;
    stalled.models.whisper = WhisperEngine::State::downloading(0.1);
    stalled.models.whisperText = QStringLiteral("Whisper：下载模型 10%");
    stalled.run->timing.whisperStallMs = 150;
    // Progress counts as movement: it keeps the wait going for a while.
    QTimer::singleShot(100, [&] { stalled.models.whisper = WhisperEngine::State::downloading(0.2); });
    StderrCapture capture;
    stalled.run->startIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return stalled.models.fileStart.has_value(); }));
    const QStringList lines = linesOf(capture.finish());
    EXPECT_EQ(lines.value(2), QStringLiteral("[app] Whisper 模型迟迟没有进展，不再等它"));
    EXPECT_EQ(lines.value(3), QStringLiteral("[app] Whisper：下载模型 10%"));
}

TEST(UnattendedRun, AFileStartThatGivesUpReportsAfterItsReasonAndFails) {
    Harness r(fileMode());
    r.models.ready = true;
    r.models.onStart = [&](ShellModels::Done done) {
        r.models.giveUp(QStringLiteral("启动失败：打不开音频文件"));
        if (done) done();
    };
    StderrCapture capture;
    r.run->startIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return !r.terminations.empty(); }));
    const QStringList lines = linesOf(capture.finish());
    EXPECT_EQ(r.terminations, std::vector<int>{1});
    const qsizetype reason = lines.indexOf(QStringLiteral("[app] 启动失败：打不开音频文件"));
    ASSERT_GE(reason, 0) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.value(reason + 1), QStringLiteral("=== 文件模式完成 ==="));
}

// A termination signal before the run's lesson began (while it waits for the translator, for the model,
// before its window showed, or while the file start is under way): the run goes no further, its report
// says its lesson never began, and the program fails. Once the lesson runs, the signal leaves the run
// to report as ever.
TEST(UnattendedRun, ASignalBeforeTheLessonBeganIsReportedAndFails) {
    struct Case {
        const char* when;
        std::optional<FileMode> mode;
        std::function<void(Harness&)> reach; // brings the run to where the signal comes
        bool startsLater = false;            // the start asked for before the signal still comes
    };
    const auto waitForTranslation = [](Harness& r) {
        r.run->startIfNeeded();
        ASSERT_TRUE(waitUntil([&] { return r.models.whisperPrepared == 1; }));
    };
    const Case cases[] = {
        {"waiting for the translator", fileMode(), waitForTranslation},
        {"waiting for the translator, live", liveMode(0), waitForTranslation},
        {"waiting for the model", fileMode(), [](Harness& r) {
             r.models.ready = true;
             r.models.prefersWhisper = true;
             r.models.whisper = WhisperEngine::State::loading();
             r.run->startIfNeeded();
             waitUntil([] { return false; }, 100); // past the translator's wait
         }},
        {"before its window showed", fileMode(), [](Harness&) {}},
        {"while the file start runs", fileMode(), [](Harness& r) {
             r.models.ready = true;
             r.models.onStart = [](ShellModels::Done) {}; // the start has not come back
             r.run->startIfNeeded();
             ASSERT_TRUE(waitUntil([&] { return r.models.fileStart.has_value(); }));
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        Harness r(c.mode);
        StderrCapture capture;
        c.reach(r);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(r.run->stopBySignal(SIGTERM), 1);
        EXPECT_TRUE(r.run->reported());
        // The waits it was in go no further, and a window shown later begins nothing.
        r.models.ready = true;
        r.models.whisper = WhisperEngine::State::failed(QStringLiteral("不行"));
        r.run->startIfNeeded();
        waitUntil([] { return false; }, 200);
        EXPECT_EQ(r.models.fileStart.has_value(), c.startsLater) << "the lesson was started after the signal";
        EXPECT_FALSE(r.models.microphoneStart.has_value());
        const QStringList lines = linesOf(capture.finish());
        const bool file = c.mode->kind() == FileMode::Kind::file;
        const QString header = file ? QStringLiteral("=== 文件模式被 SIGTERM 中止：课程没有开始 ===") : QStringLiteral("=== 实时模式结束 ===");
        const qsizetype report = lines.indexOf(header);
        ASSERT_GE(report, 0) << lines.join(u'\n').toStdString();
        // What is known is filled in: where the lesson was to go, and that no recogniser ran.
        EXPECT_EQ(lines.value(report + 1), file ? QStringLiteral("输出目录：/data/out") : QStringLiteral("输出目录："));
        EXPECT_EQ(lines.value(report + 2), QStringLiteral("句数：0  卡片：0（已整理 0）；课程没有开始（收到 SIGTERM 时还没开始）"));
        EXPECT_TRUE(lines.value(report + 5).startsWith(QStringLiteral("识别器：没有启动；"))) << lines.value(report + 5).toStdString();
        EXPECT_EQ(lines.count(header), 1);
        // The program ends with the signal's request: the run asks for no quit of its own.
        EXPECT_TRUE(r.terminations.empty());
    }

}

// A signal once the file lesson runs: the quit guard ends the lesson and the run reports then. A file
// not read to its end makes a report headed by the signal and where it cut the file, and an exit code of
// 128 + the signal (1 when the lesson did not keep what it made); a file read to its end is a finished run.
TEST(UnattendedRun, ASignalBeforeTheFilesEndSaysWhereItCutTheRunAndFails) {
    using Position = ShellModels::FilePosition;
    struct Case {
        const char* when;
        int signal;
        std::optional<Position> position; // at the signal
        bool unsaved;
        int code;
        const char* header;
    };
    const Case cases[] = {
        {"SIGTERM mid-file", SIGTERM, Position{41.25, 173.04}, false, 128 + SIGTERM,
         "=== 文件模式被 SIGTERM 中止：文件读到第 41.2 秒（共 173.0 秒），课程留下 7 句 ==="},
        {"SIGINT mid-file", SIGINT, Position{0.0, 173.0}, false, 128 + SIGINT,
         "=== 文件模式被 SIGINT 中止：文件读到第 0.0 秒（共 173.0 秒），课程留下 7 句 ==="},
        {"SIGHUP mid-file", SIGHUP, Position{172.9, 173.0}, false, 128 + SIGHUP,
         "=== 文件模式被 SIGHUP 中止：文件读到第 172.9 秒（共 173.0 秒），课程留下 7 句 ==="},
        {"mid-file with work not saved", SIGTERM, Position{30, 173}, true, 1,
         "=== 文件模式被 SIGTERM 中止：文件读到第 30.0 秒（共 173.0 秒），课程留下 7 句 ==="},
        {"the whole file read", SIGTERM, Position{173.0, 173.0}, false, 0, "=== 文件模式完成 ==="},
        {"the input stopped at the file's end", SIGTERM, std::nullopt, false, 0, "=== 文件模式完成 ==="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        Harness r(fileMode());
        r.models.ready = true;
        r.models.shown.sentences = 7;
        r.models.shown.folder = QStringLiteral("/data/out");
        r.models.shown.unsaved = c.unsaved;
        r.models.position = c.position;
        StderrCapture capture;
        r.run->startIfNeeded();
        ASSERT_TRUE(waitUntil([&] { return r.models.isRunning; }));
        r.run->stopBySignal(c.signal);
        EXPECT_FALSE(r.run->reported()); // the lesson ends first
        r.models.position.reset();        // its input stops
        EXPECT_EQ(r.run->stopBySignal(c.signal), r.run->exitCode()); // a second signal changes nothing
        r.models.end();
        EXPECT_TRUE(r.run->reported());
        const QStringList lines = linesOf(capture.finish());
        const qsizetype report = indexOf(lines, QStringLiteral("=== "));
        ASSERT_GE(report, 0) << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines[report], QString::fromUtf8(c.header));
        EXPECT_EQ(lines.value(report + 1), QStringLiteral("输出目录：/data/out"));
        EXPECT_FALSE(lines.join(u'\n').contains(QStringLiteral("课程没有开始")));
        EXPECT_EQ(r.run->exitCode(), c.code);
        // A run cut short ends with the signal's request: it asks for no quit of its own.
        if (c.code != 0) {
            waitUntil([] { return false; }, 100);
            EXPECT_TRUE(r.terminations.empty());
        }
    }
}

TEST(UnattendedRun, LiveRunDurationEndsOnlyTheRunsOwnSession) {
    Harness r(liveMode(0.1, true));
    r.models.ready = true;
    r.models.statusText = QStringLiteral("正在听课…（en-US 本地）");
    StderrCapture capture;
    r.run->startIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return r.run->reported(); }));
    EXPECT_EQ(r.models.microphoneStart, std::optional<bool>(true));
    EXPECT_EQ(r.models.lessonTitle, QStringLiteral("Live"));
    EXPECT_EQ(r.models.finishCalls, 1);
    const QStringList lines = linesOf(capture.finish());
    const qsizetype started = indexOf(lines, QStringLiteral("[app] 开始实时模式 system=true"));
    ASSERT_GE(started, 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[app\\] 正在听课…（en-US 本地） 内存 \\d+ MB$"))
                    .match(lines.value(started + 1))
                    .hasMatch())
        << lines.value(started + 1).toStdString();
    EXPECT_EQ(lines.value(started + 2), QStringLiteral("=== 实时模式结束 ==="));
    // A live run leaves the program running; the user's next lesson is not the run's.
    ASSERT_TRUE(waitUntil([&] { return !r.models.onFileFinished; }));
    r.models.begin();
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(r.terminations.empty());
    EXPECT_EQ(r.models.finishCalls, 1);
    EXPECT_TRUE(r.models.isRunning);
}

TEST(UnattendedRun, ALiveSessionEndedByHandReportsThenAndTheDurationFindsNothingToEnd) {
    Harness r(liveMode(0.3));
    r.models.ready = true;
    r.run->startIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return r.models.microphoneStart.has_value(); }));
    StderrCapture capture;
    r.models.finishSession({}); // the end button
    EXPECT_TRUE(r.run->reported());
    r.models.begin(); // a new lesson by hand, running when the duration elapses
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(r.models.finishCalls, 1);
    EXPECT_TRUE(r.models.isRunning);
    r.models.end(); // its end prints no report
    EXPECT_EQ(capture.finish().count("=== 实时模式结束 ==="), 1);
}

TEST(UnattendedRun, ALiveStartThatFailsEndsTheProgramWithOneAndReportsNothingLater) {
    Harness r(liveMode(0.1));
    r.models.ready = true;
    r.models.onStart = [&](ShellModels::Done done) {
        r.models.statusText = QStringLiteral("启动失败：没有麦克风");
        if (done) done();
    };
    StderrCapture capture;
    r.run->startIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return !r.terminations.empty(); }));
    EXPECT_EQ(r.terminations, std::vector<int>{1});
    EXPECT_FALSE(r.models.onFileFinished);
    r.models.begin(); // started by hand before the program ends
    waitUntil([] { return false; }, 300);
    r.models.end();
    const QByteArray out = capture.finish();
    EXPECT_TRUE(out.contains("[app] 启动失败：没有麦克风 内存 "));
    EXPECT_FALSE(out.contains("==="));
    EXPECT_EQ(r.models.finishCalls, 0);
    EXPECT_EQ(r.terminations, std::vector<int>{1});
}

// A run that cannot begin (no audio file, an unusable library root) says why at once, starts nothing
// (not even the model's download), waits for nothing, reports nothing and fails.
TEST(UnattendedRun, ARunThatCannotBeginIsRefusedAtOnce) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "file");
        Harness r(live ? liveMode(0) : fileMode());
        r.models.refused = QStringLiteral("lecture.wav 是文件夹，不是音频文件");
        StderrCapture capture;
        r.run->startIfNeeded();
        ASSERT_TRUE(waitUntil([&] { return !r.terminations.empty(); }));
        const QStringList lines = linesOf(capture.finish());
        EXPECT_EQ(r.terminations, std::vector<int>{1});
        EXPECT_FALSE(r.models.fileStart.has_value());
        EXPECT_FALSE(r.models.microphoneStart.has_value());
        EXPECT_EQ(r.models.whisperPrepared, 0);
        EXPECT_EQ(lines, QStringList{QStringLiteral("[app] 启动失败：lecture.wav 是文件夹，不是音频文件")});
    }
}
