// The notices on their own: the status line with the note an end of lesson keeps in front of it, the
// unsaved-content bar, the audio banner with its kinds, links and texts, each announced only when it
// changed and each problem logged once per new text.
#include "session/lesson_notices.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <map>

using namespace pelmor;
using testsupport::StderrCapture;
using Problem = LessonNotices::AudioProblem;

namespace {

// How often each published value was announced.
struct Announced {
    std::map<QString, int> count;
    explicit Announced(LessonNotices& n) {
        testsupport::countSignals(&n, count,
                                  {{"status", &LessonNotices::statusChanged},
                                   {"unsaved", &LessonNotices::unsavedWarningChanged},
                                   {"audio", &LessonNotices::audioWarningChanged},
                                   {"link", &LessonNotices::audioWarningSettingsURLChanged}});
    }
};

QStringList linesOf(const QString& log) { return log.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

TEST(LessonNoticesTest, TheEndOfLessonNoteStaysInFrontOfEveryStatusUntilTheNextStart) {
    LessonNotices notices;
    EXPECT_EQ(notices.status(), QStringLiteral("就绪"));
    Announced announced(notices);
    StderrCapture err;
    notices.sessionEnded(QStringLiteral("3 句，1 张卡 → /l"), true, 2);
    err.finish();
    const QString note = QStringLiteral("已结束，但有 2 句未保存");
    ASSERT_EQ(notices.endNote(), note);
    EXPECT_EQ(notices.status(), note + QStringLiteral("（3 句，1 张卡 → /l）"));

    struct Case {
        bool dropNote;
        QString set;
        QString shown;
    };
    const Case cases[] = {
        {false, QStringLiteral("已标记 · 往回 30 秒"), note + QStringLiteral("；已标记 · 往回 30 秒")},
        {false, note + QStringLiteral("；就绪"), note + QStringLiteral("；就绪")},
        {false, note, note},
        {true, QStringLiteral("就绪"), QStringLiteral("就绪")},
    };
    for (const Case& c : cases) {
        if (c.dropNote) notices.dropEndNote();
        notices.showStatus(c.set);
        EXPECT_EQ(notices.status(), c.shown) << c.set.toStdString();
    }
    EXPECT_FALSE(notices.endNote().has_value());

    // Only a changed text is announced.
    announced.count.clear();
    notices.showStatus(QStringLiteral("已打开"));
    notices.showStatus(QStringLiteral("已打开"));
    EXPECT_EQ(announced.count, (std::map<QString, int>{{QStringLiteral("status"), 1}}));
}

TEST(LessonNoticesTest, TheEndOfASessionSaysWhatWasNotStored) {
    const QString summary = QStringLiteral("3 句，1 张卡 → /lessons/a");
    struct Case {
        const char* name;
        std::optional<QString> barBefore; // a problem reported during the session
        bool stored;                      // the end itself was written
        int unsaved;                      // sentences whose line was not written
        QString status;
        std::optional<QString> note;
        std::optional<QString> bar;
    };
    const Case cases[] = {
        {"all stored", std::nullopt, true, 0, QStringLiteral("已结束：") + summary, std::nullopt, std::nullopt},
        {"a problem in the bar", QStringLiteral("画布写不进去（磁盘满）"), true, 0,
         QStringLiteral("已结束，但有内容没保存（见顶部红条）：") + summary, std::nullopt,
         QStringLiteral("⚠ 有内容没保存：画布写不进去（磁盘满）")},
        {"the end not written", std::nullopt, false, 0, QStringLiteral("已结束，但有内容没保存（见顶部红条）：") + summary,
         std::nullopt, std::nullopt},
        {"sentences not stored", std::nullopt, true, 2,
         QStringLiteral("已结束，但有 2 句未保存（") + summary + QStringLiteral("）"),
         QStringLiteral("已结束，但有 2 句未保存"), QStringLiteral("⚠ 有内容没保存：已结束，但有 2 句未保存")},
        {"sentences not stored after a problem", QStringLiteral("录音写不进去"), false, 1,
         QStringLiteral("已结束，但有 1 句未保存（") + summary + QStringLiteral("）"),
         QStringLiteral("已结束，但有 1 句未保存"),
         QStringLiteral("⚠ 有内容没保存：已结束，但有 1 句未保存；最后一次：录音写不进去")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LessonNotices notices;
        StderrCapture err;
        if (c.barBefore) notices.reportUnsaved(*c.barBefore);
        notices.sessionEnded(summary, c.stored, c.unsaved);
        const QStringList lines = linesOf(QString::fromUtf8(err.finish()));
        EXPECT_EQ(notices.status(), c.status);
        EXPECT_EQ(notices.endNote(), c.note);
        EXPECT_EQ(notices.unsavedWarning(), c.bar);
        // One line per report: the session's problem, then the end's own.
        EXPECT_EQ(lines.size(), int(c.barBefore.has_value()) + int(c.unsaved > 0)) << lines.join('\n').toStdString();
        if (c.unsaved > 0) EXPECT_EQ(QStringLiteral("⚠ 有内容没保存：") + lines.last().mid(10), *c.bar);
    }
}

TEST(LessonNoticesTest, TheAudioBannerLogsOnlyNewTextsAndClearsQuietly) {
    LessonNotices notices;
    Announced announced(notices);
    const QString noSound = QStringLiteral("15 秒没有声音");
    StderrCapture err;
    for (int i = 0; i < 3; ++i) notices.showAudioWarning(noSound, Problem::noSound, LessonNotices::microphoneSettingsURL());
    EXPECT_EQ(notices.audioProblem(), Problem::noSound);
    notices.showAudioWarning(QStringLiteral("麦克风没启动"), Problem::startup, LessonNotices::microphoneSettingsURL());
    EXPECT_EQ(notices.audioProblem(), Problem::startup);
    EXPECT_EQ(notices.audioWarningSettingsURL(), LessonNotices::microphoneSettingsURL());
    notices.clearAudioWarning();
    const QString lines = QString::fromUtf8(err.finish());
    EXPECT_EQ(lines.count(QStringLiteral("[audio] 提示：15 秒没有声音\n")), 1);
    EXPECT_EQ(lines.count(QStringLiteral("[audio] 提示：麦克风没启动\n")), 1);
    EXPECT_EQ(lines.count(QStringLiteral("[audio]")), 2);
    EXPECT_FALSE(notices.audioWarning().has_value());
    EXPECT_FALSE(notices.audioProblem().has_value());
    EXPECT_FALSE(notices.audioWarningSettingsURL().has_value());
    // Text: none → no sound → startup → none; the link: none → microphone → none.
    EXPECT_EQ(announced.count, (std::map<QString, int>{{QStringLiteral("audio"), 3}, {QStringLiteral("link"), 2}}));
    EXPECT_EQ(LessonNotices::microphoneSettingsURL().toString(), QStringLiteral("pelmor-settings:sound-input"));
    EXPECT_EQ(LessonNotices::systemAudioSettingsURL().toString(), QStringLiteral("pelmor-settings:sound-output"));
    EXPECT_EQ(LessonNotices::settingsURL(true), LessonNotices::systemAudioSettingsURL());
    EXPECT_EQ(LessonNotices::settingsURL(false), LessonNotices::microphoneSettingsURL());
}

TEST(LessonNoticesTest, AStartsBannerTextsAndItsLateOutcome) {
    LessonNotices notices;
    StderrCapture err;
    struct Case {
        std::function<void(LessonNotices&)> show;
        QString text;
        QUrl link;
    };
    const Case cases[] = {
        {[](LessonNotices& n) { n.inputFailed(QStringLiteral("没有可用的麦克风输入"), false); },
         QStringLiteral("麦克风没能启动（没有可用的麦克风输入）：检查麦克风 / 耳机是否连好，或到 声音设置 → 输入 选择可用的麦克风"),
         LessonNotices::microphoneSettingsURL()},
        {[](LessonNotices& n) { n.inputFailed(QStringLiteral("连接被拒绝"), true); },
         QStringLiteral("本机声音没能启动（连接被拒绝）：请到 声音设置 → 输出，确认有可用的输出设备后再开始"),
         LessonNotices::systemAudioSettingsURL()},
        {[](LessonNotices& n) { n.systemAudioWaiting(5.0); },
         QStringLiteral("本机声音还没启动（等了 5 秒）：请到 声音设置 → 输出，确认声音从默认输出设备播放"),
         LessonNotices::systemAudioSettingsURL()},
        {[](LessonNotices& n) { n.systemAudioStartedLate(Error(QStringLiteral("AudioSource"), 5, QStringLiteral("拒绝访问"))); },
         QStringLiteral("本机声音没能启动（拒绝访问）：请到 声音设置 → 输出，确认有可用的输出设备，再暂停后恢复"),
         LessonNotices::systemAudioSettingsURL()},
    };
    for (const Case& c : cases) {
        c.show(notices);
        EXPECT_EQ(notices.audioWarning(), c.text);
        EXPECT_EQ(notices.audioProblem(), Problem::startup);
        EXPECT_EQ(notices.audioWarningSettingsURL(), c.link);
    }

    // A late connection clears a startup banner only; clearing one kind leaves the others.
    notices.systemAudioStartedLate(std::nullopt);
    EXPECT_FALSE(notices.audioWarning().has_value());
    EXPECT_EQ(notices.status(), QStringLiteral("本机声音已接上"));
    notices.showAudioWarning(QStringLiteral("没能重新连接"), Problem::reconnect, LessonNotices::microphoneSettingsURL());
    notices.systemAudioStartedLate(std::nullopt);
    notices.clearAudioWarning(Problem::noSound);
    EXPECT_EQ(notices.audioWarning(), QStringLiteral("没能重新连接"));
    notices.clearAudioWarning(Problem::reconnect);
    EXPECT_FALSE(notices.audioWarning().has_value());
    EXPECT_FALSE(notices.audioWarningSettingsURL().has_value());
    err.finish();
}

// A full disk: every later sentence fails alike, each with the count so far. The bar follows the count;
// the log says the cause once, not once a sentence, and the end of the session gives the total.
TEST(LessonNoticesTest, SentencesLostTheSameWayAreLoggedOnce) {
    LessonNotices notices;
    StderrCapture err;
    for (int n = 1; n <= 50; ++n)
        notices.reportUnsaved(QStringLiteral("逐字稿写不进去（磁盘已满），已有 %1 句没保存").arg(n));
    EXPECT_EQ(notices.unsavedWarning(), QStringLiteral("⚠ 有内容没保存：逐字稿写不进去（磁盘已满），已有 50 句没保存"));
    notices.reportUnsaved(QStringLiteral("逐字稿写不进去（只读文件系统），已有 51 句没保存")); // another cause
    notices.sessionEnded(QStringLiteral("51 句，0 张卡 → /l"), true, 51);
    EXPECT_EQ(linesOf(QString::fromUtf8(err.finish())),
              (QStringList{QStringLiteral("[unsaved] 逐字稿写不进去（磁盘已满），已有 1 句没保存"),
                           QStringLiteral("[unsaved] 逐字稿写不进去（只读文件系统），已有 51 句没保存"),
                           QStringLiteral("[unsaved] 已结束，但有 51 句未保存；最后一次：逐字稿写不进去（只读文件系统），已有 51 句没保存")}));
}

TEST(LessonNoticesTest, TheUnsavedBarShowsTheLatestProblemUntilAnotherLessonOpens) {
    LessonNotices notices;
    Announced announced(notices);
    StderrCapture err;
    notices.reportUnsaved(QStringLiteral("第一个"));
    notices.reportUnsaved(QStringLiteral("第二个"));
    notices.reportUnsaved(QStringLiteral("第二个"));
    EXPECT_EQ(notices.unsavedWarning(), QStringLiteral("⚠ 有内容没保存：第二个"));
    EXPECT_EQ(linesOf(QString::fromUtf8(err.finish())),
              (QStringList{QStringLiteral("[unsaved] 第一个"), QStringLiteral("[unsaved] 第二个"),
                           QStringLiteral("[unsaved] 第二个")}))
        << "every report is logged, even one the bar already shows";
    EXPECT_EQ(announced.count, (std::map<QString, int>{{QStringLiteral("unsaved"), 2}}));

    notices.sessionEnded(QStringLiteral("1 句，0 张卡 → /l"), true, 1);
    notices.showAudioWarning(QStringLiteral("没有声音"), Problem::noSound, LessonNotices::microphoneSettingsURL());
    notices.showStatus(QStringLiteral("正在听课…"));
    StderrCapture quiet;
    notices.reset();
    EXPECT_TRUE(quiet.finish().isEmpty());
    EXPECT_FALSE(notices.unsavedWarning().has_value());
    EXPECT_FALSE(notices.endNote().has_value());
    EXPECT_FALSE(notices.audioWarning().has_value());
    EXPECT_FALSE(notices.audioProblem().has_value());
    EXPECT_EQ(notices.status(), QStringLiteral("已结束，但有 1 句未保存；正在听课…")) << "the opening shows its own";
    notices.showStatus(QStringLiteral("已打开"));
    EXPECT_EQ(notices.status(), QStringLiteral("已打开"));
}

// A canvas or Markdown transcript written whole: its problem stands until a later save of it lands, and
// then the bar shows the latest problem left, or goes. A save tried again that fails the same way is
// told once; what is lost stands until another lesson opens.
TEST(LessonNoticesTest, AProblemASaveCanEndGoesOnceTheSaveLands) {
    using Unsaved = LessonNotices::Unsaved;
    LessonNotices notices;
    Announced announced(notices);
    StderrCapture err;
    const QString full = QStringLiteral("画布写不进去（写入 canvas.json 失败（No space left on device））");
    notices.reportUnsaved(full, Unsaved::canvas);
    notices.reportUnsaved(full, Unsaved::canvas); // tried again, failed again
    EXPECT_EQ(notices.unsavedWarning(), QStringLiteral("⚠ 有内容没保存：") + full);
    notices.unsavedSaved(Unsaved::markdown); // another content's save ends nothing here
    EXPECT_EQ(notices.unsavedWarning(), QStringLiteral("⚠ 有内容没保存：") + full);
    notices.unsavedSaved(Unsaved::canvas);
    EXPECT_FALSE(notices.unsavedWarning().has_value());
    notices.unsavedSaved(Unsaved::canvas); // nothing standing: nothing said

    // Beside a problem that lost something: that one stays, whichever came last.
    notices.reportUnsaved(QStringLiteral("标记写不进去（磁盘满）"));
    notices.reportUnsaved(QStringLiteral("Markdown 逐字稿写不进去（磁盘满）"), Unsaved::markdown);
    notices.reportUnsaved(full, Unsaved::canvas);
    notices.unsavedSaved(Unsaved::canvas);
    EXPECT_EQ(notices.unsavedWarning(), QStringLiteral("⚠ 有内容没保存：Markdown 逐字稿写不进去（磁盘满）"));
    notices.unsavedSaved(Unsaved::markdown);
    EXPECT_EQ(notices.unsavedWarning(), QStringLiteral("⚠ 有内容没保存：标记写不进去（磁盘满）"));
    EXPECT_EQ(linesOf(QString::fromUtf8(err.finish())),
              (QStringList{QStringLiteral("[unsaved] ") + full, QStringLiteral("[unsaved] 已补存：") + full,
                           QStringLiteral("[unsaved] 标记写不进去（磁盘满）"),
                           QStringLiteral("[unsaved] Markdown 逐字稿写不进去（磁盘满）"), QStringLiteral("[unsaved] ") + full,
                           QStringLiteral("[unsaved] 已补存：") + full,
                           QStringLiteral("[unsaved] 已补存：Markdown 逐字稿写不进去（磁盘满）")}));

    // A problem standing when another lesson opens goes with it; that lesson's saves end nothing of it.
    notices.reportUnsaved(full, Unsaved::canvas);
    notices.reset();
    EXPECT_FALSE(notices.unsavedWarning().has_value());
    notices.reportUnsaved(QStringLiteral("标记写不进去（磁盘满）"));
    notices.unsavedSaved(Unsaved::canvas);
    EXPECT_EQ(notices.unsavedWarning(), QStringLiteral("⚠ 有内容没保存：标记写不进去（磁盘满）"));
}

} // namespace
