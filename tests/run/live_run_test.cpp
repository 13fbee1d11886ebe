// Live runs of the real program against the private PulseAudio daemon of the tests: a termination
// signal during the session, and a session ended by its duration while the program keeps running.
#include "run_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace runtest;

namespace {

// The environment variable wins over the path built in at compile time; unset and set-but-empty
// both fall back to that default.
QString pulseRuntime() {
    const QString given = qEnvironmentVariable("PELMOR_PULSE_RUNTIME");
    return given.isEmpty() ? QStringLiteral(PELMOR_PULSE_RUNTIME_DEFAULT) : given;
}

// For the client tools the tests start themselves, pactl and paplay. PULSE_SERVER has to go
// because PulseAudio clients prefer it to the socket under XDG_RUNTIME_DIR, so an inherited value
// would lead them to another daemon.
QProcessEnvironment pulseEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), pulseRuntime());
    env.remove(QStringLiteral("PULSE_SERVER"));
    return env;
}

// False also when pactl is missing or takes longer than 10 seconds, since waitForFinished fails in
// both cases.
bool pulseAnswers() {
    QProcess p;
    p.setProcessEnvironment(pulseEnvironment());
    p.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The ctest fixture starts the daemon (scripts/pulse-test-daemon start); only a machine without
// PulseAudio has none.
#define NEED_PULSE()                                                                                     \
    if (!pulseAnswers()) {                                                                               \
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty())                      \
            GTEST_SKIP() << "PulseAudio is not installed on this machine";                              \
        FAIL() << "the test PulseAudio daemon does not answer (" << pulseRuntime().toStdString() << ")"; \
    }

// The one lesson folder the live run made under the library root.
QString lessonUnder(const QString& root) {
    const QStringList folders = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // No folder and several folders both give an empty string, so callers must check the result
    // before building paths from it.
    return folders.size() == 1 ? root + u'/' + folders[0] : QString();
}

QStringList kinds(const QString& sessionsFile) {
    QStringList out;
    // A line that is not a JSON object adds an empty string instead of being dropped, so a damaged
    // line still breaks the exact comparisons below.
    for (const QByteArray& line : lines(sessionsFile)) out << QJsonDocument::fromJson(line).object().value(u"kind").toString();
    return out;
}

} // namespace

TEST(LiveRun, SigtermDuringTheSessionEndsItCleanly) {
    // Must stand in the test body itself: the skip and the failure inside the macro return from
    // the enclosing function.
    NEED_PULSE();
    QString why;
    const QString wav = lecture(&why);
    if (wav.isEmpty()) GTEST_SKIP() << why.toStdString();
    Pelmor p;
    p.setEnv(QStringLiteral("XDG_RUNTIME_DIR"), pulseRuntime());
    const QString root = p.home() + QStringLiteral("/library");
    p.start({QStringLiteral("--live"), QStringLiteral("mic"), QStringLiteral("--title"), QStringLiteral("现场"),
             QStringLiteral("-dataRoot"), root, QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:9")});
    // Playback waits for this line, so the lecture does not start before the program says it is
    // listening.
    ASSERT_TRUE(p.waitUntil([&] { return p.err().contains("[app] 正在听课…"); }, 60000)) << p.err().toStdString();

    // The lecture plays into the virtual speaker, whose monitor is the virtual microphone.
    QProcess speaker;
    speaker.setProcessEnvironment(pulseEnvironment());
    speaker.start(QStringLiteral("paplay"), {wav});
    const QString lesson = lessonUnder(root);
    ASSERT_FALSE(lesson.isEmpty());
    // The title follows a space at the end of the folder name.
    EXPECT_TRUE(lesson.endsWith(QStringLiteral(" 现场")));
    // Waiting for a first transcript line puts the signal in a session that already has content. A
    // timeout here does not leave the test, so the program and the player are still shut down
    // below.
    EXPECT_TRUE(p.waitUntil([&] { return !lines(lesson + QStringLiteral("/transcript.jsonl")).isEmpty(); }, 60000));
    p.terminate();
    ASSERT_TRUE(p.waitForExit(60000)) << p.err().toStdString();
    speaker.kill();
    speaker.waitForFinished(5000);

    // A process killed by the signal would count as a crash exit.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    const QStringList err = p.errLines();
    EXPECT_GE(find(err, QStringLiteral("[app] 开始实时模式 system=false")), 0);
    const qsizetype report = find(err, QStringLiteral("=== 实时模式结束 ==="));
    ASSERT_GE(report, 0) << p.err().toStdString();
    // value() gives an empty string past the end, so a report without a following line fails the
    // comparison instead of indexing out of range.
    EXPECT_EQ(err.value(report + 1), QStringLiteral("输出目录：") + lesson);
    EXPECT_EQ(kinds(lesson + QStringLiteral("/sessions.jsonl")), (QStringList{QStringLiteral("start"), QStringLiteral("end")}));
    QFile md(lesson + QStringLiteral("/transcript.md"));
    ASSERT_TRUE(md.open(QIODevice::ReadOnly));
    const QString markdown = QString::fromUtf8(md.readAll());
    // Each English text in the transcript must also be in the markdown, including what was added
    // while the session was ending.
    for (const QByteArray& line : lines(lesson + QStringLiteral("/transcript.jsonl")))
        EXPECT_TRUE(markdown.contains(QJsonDocument::fromJson(line).object().value(u"en").toString()));
}

TEST(LiveRun, ADurationEndsTheSessionAndTheProgramKeepsRunning) {
    NEED_PULSE();
    Pelmor p;
    p.setEnv(QStringLiteral("XDG_RUNTIME_DIR"), pulseRuntime());
    const QString root = p.home() + QStringLiteral("/library");
    p.start({QStringLiteral("--live"), QStringLiteral("system"), QStringLiteral("--duration"), QStringLiteral("2"),
             QStringLiteral("-dataRoot"), root, QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:9")});
    ASSERT_TRUE(p.waitUntil([&] { return p.err().contains("=== 实时模式结束 ==="); }, 60000)) << p.err().toStdString();
    EXPECT_TRUE(p.err().contains("[app] 开始实时模式 system=true"));
    // The program goes on after the report.
    p.waitUntil([] { return false; }, 1000);
    // Still running here means the end of the session did not end the program; the exit code below
    // belongs to the later termination.
    ASSERT_TRUE(p.running());
    p.terminate();
    ASSERT_TRUE(p.waitForExit(30000));
    EXPECT_EQ(p.exitCode(), 0);
    // Counted after the exit: quitting must not report the finished session again.
    EXPECT_EQ(p.err().count("=== 实时模式结束 ==="), 1);
    const QString lesson = lessonUnder(root);
    ASSERT_FALSE(lesson.isEmpty());
    // Likewise, quitting must not add a second end record.
    EXPECT_EQ(kinds(lesson + QStringLiteral("/sessions.jsonl")), (QStringList{QStringLiteral("start"), QStringLiteral("end")}));
}
