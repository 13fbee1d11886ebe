// Runs that must not begin, against the real program: each says the true reason at once, starts and
// creates nothing (no model download, no lesson) and exits with 1 without a report (never waiting for the
// translator or a model first), and start-up survives a settings file that is not a file. Every run is
// bounded: a hang is killed and fails the test.
#include "run_support.h"

#include "hostile_servers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace runtest;

namespace {

constexpr int watchdogMs = 60000;

// Every path under `folder`, links not followed.
QStringList tree(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    out.sort();
    return out;
}

void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The 44-byte header of a 16 kHz mono 16-bit WAV whose data chunk claims `dataBytes`, with no sample after it.
QByteArray wavHeader(quint32 dataBytes) {
    QByteArray h;
    const auto u32 = [&h](quint32 v) {
        for (int i = 0; i < 4; ++i) h.append(char((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&h](quint16 v) { h.append(char(v & 0xFF)).append(char(v >> 8)); };
    h.append("RIFF");
    u32(dataBytes + 36);
    h.append("WAVEfmt ");
    u32(16);
    u16(1);     // PCM
    u16(1);     // mono
    u32(16000); // frames a second
    u32(32000); // bytes a second
    u16(2);     // bytes a frame
    u16(16);    // bits a sample
    h.append("data");
    u32(dataBytes);
    return h;
}

// Runs to its end under the watchdog, with a model hub that records whatever reaches it; the standard
// error lines.
QStringList refusedRun(Pelmor& p, const QStringList& arguments) {
    pelmor::test::RecordingServer hub;
    p.withoutDisplay();
    p.start(arguments + QStringList{QStringLiteral("-whisperHubEndpoint"), hub.url().toString()});
    EXPECT_TRUE(p.waitForExit(watchdogMs)) << "still running after " << watchdogMs << " ms: " << p.err().toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1) << p.err().toStdString();
    const QStringList err = p.errLines();
    // Refused before anything starts: the translator and the model are never waited for, the model is
    // not downloaded, and there is no lesson to report on.
    EXPECT_EQ(find(err, QStringLiteral("[app] 等翻译会话")), -1) << p.err().toStdString();
    EXPECT_TRUE(err.filter(QRegularExpression(QStringLiteral("^\\[(whisper|hub)\\]"))).isEmpty()) << p.err().toStdString();
    EXPECT_EQ(hub.connections(), 0);
    EXPECT_EQ(find(err, QStringLiteral("===")), -1) << p.err().toStdString();
    return err;
}

} // namespace

// "--file" given what is not an audio file, or an audio file without a single sample (a header that
// promises 4 GB of sound, an empty recording): the reason names it, "--out" is never made.
TEST(Refusal, AFileRunOfSomethingNotAudioSaysWhyAndMakesNothing) {
    Pelmor p;
    const QString home = p.home();
    QDir().mkpath(home + QStringLiteral("/folder.wav"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(home + QStringLiteral("/fifo.wav")).constData(), 0600), 0);
    ASSERT_EQ(::symlink("nowhere.wav", QFile::encodeName(home + QStringLiteral("/dangling.wav")).constData()), 0);
    write(home + QStringLiteral("/text.wav"), "This is a lecture outline, not a recording.\n");
    QByteArray noise(64 * 1024, '\0');
    for (qsizetype i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);
    write(home + QStringLiteral("/random.wav"), noise);
    write(home + QStringLiteral("/slides.wav"), "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
    write(home + QStringLiteral("/promise.wav"), wavHeader(0xFFFFFFD8u)); // claims 4 GB of sound, holds none
    write(home + QStringLiteral("/silent.wav"), wavHeader(0));

    const struct {
        QString file;
        const char* why;
    } cases[] = {
        {home + QStringLiteral("/folder.wav"), "folder.wav 是文件夹，不是音频文件"},
        {home + QStringLiteral("/fifo.wav"), "fifo.wav 是 FIFO（命名管道），不是音频文件"},
        {QStringLiteral("/dev/zero"), "zero 是设备或套接字，不是音频文件"},
        {home + QStringLiteral("/dangling.wav"), "dangling.wav 是指向不存在位置的链接，找不到音频文件"},
        {home + QStringLiteral("/missing.wav"), "找不到音频文件 missing.wav"},
        {home + QStringLiteral("/text.wav"), "text.wav 不是音频文件"},
        {home + QStringLiteral("/random.wav"), "random.wav 不是音频文件"},
        {home + QStringLiteral("/slides.wav"), "slides.wav 不是音频文件"},
        {home + QStringLiteral("/promise.wav"), "promise.wav 里没有任何声音（音频数据是空的），不能当作课程回放"},
        {home + QStringLiteral("/silent.wav"), "silent.wav 里没有任何声音（音频数据是空的），不能当作课程回放"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        Pelmor run;
        const QString out = run.home() + QStringLiteral("/out");
        const QStringList err = refusedRun(run, {QStringLiteral("--file"), c.file, QStringLiteral("--out"), out,
                                                 QStringLiteral("--engine"), QStringLiteral("system")});
        EXPECT_GE(find(err, QStringLiteral("[app] 启动失败：") + QString::fromUtf8(c.why)), 0) << run.err().toStdString();
        EXPECT_EQ(err.filter(QStringLiteral("MPEG-4")).size(), 0) << run.err().toStdString();
        EXPECT_FALSE(QFileInfo::exists(out)) << "a refused run made " << out.toStdString();
    }
}

// A live run on a library root that cannot hold lessons: refused at once with the reason and how to choose
// another root; the root stays as it was and no lesson folder appears anywhere.
TEST(Refusal, ALiveRunOnAnUnusableRootSaysWhyAndMakesNothing) {
    Pelmor p;
    const QString base = p.home() + QStringLiteral("/roots");
    QDir().mkpath(base);
    write(base + QStringLiteral("/file"), "not a folder");
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(base + QStringLiteral("/dangling")).constData()), 0);
    ASSERT_EQ(::symlink("loop", QFile::encodeName(base + QStringLiteral("/loop")).constData()), 0);
    QDir().mkpath(base + QStringLiteral("/locked"));
    ::chmod(QFile::encodeName(base + QStringLiteral("/locked")).constData(), 0);
    const bool privileged = ::geteuid() == 0; // permissions mean nothing to root
    const QStringList before = tree(base);

    const struct {
        QString root;
        const char* why;
        bool skip;
    } cases[] = {
        {base + QStringLiteral("/file"), "它不是文件夹", false},
        {base + QStringLiteral("/dangling"), "它是指向不存在位置的链接", false},
        {base + QStringLiteral("/loop"), "它是绕成圈的链接", false},
        {base + QStringLiteral("/locked"), "没有读写它的权限", privileged},
    };
    for (const auto& c : cases) {
        if (c.skip) continue;
        SCOPED_TRACE(c.root.toStdString());
        Pelmor run;
        const QStringList err = refusedRun(run, {QStringLiteral("--live"), QStringLiteral("mic"), QStringLiteral("-dataRoot"), c.root});
        const QString reason = QStringLiteral("[app] 启动失败：课程库文件夹 ") + c.root + QStringLiteral(" 不可用：") +
                               QString::fromUtf8(c.why);
        const qsizetype at = find(err, reason);
        ASSERT_GE(at, 0) << run.err().toStdString();
        EXPECT_TRUE(err[at].contains(QStringLiteral("-dataRoot"))) << err[at].toStdString();
        EXPECT_EQ(find(err, QStringLiteral("[app] 开始实时模式")), -1);
        EXPECT_TRUE(tree(run.home()).filter(QStringLiteral("未命名课程")).isEmpty());
    }
    EXPECT_EQ(tree(base), before);
    ::chmod(QFile::encodeName(base + QStringLiteral("/locked")).constData(), 0700);
}

// A live run whose capture cannot start (no sound server) fails with the reason and leaves the library
// root as it was: no empty lesson folder, while the lessons already there stay untouched.
TEST(Refusal, ALiveRunWhoseCaptureCannotStartLeavesNoFolder) {
    for (const char* input : {"mic", "system"}) {
        SCOPED_TRACE(input);
        Pelmor p;
        const QString root = p.home() + QStringLiteral("/library");
        QDir().mkpath(root + QStringLiteral("/2026-01-05 0900 Algebra"));
        write(root + QStringLiteral("/2026-01-05 0900 Algebra/canvas.json"), "{}\n");
        const QStringList before = tree(root);
        p.setEnv(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + p.home() + QStringLiteral("/no-such-socket"));
        p.withoutDisplay();
        p.start({QStringLiteral("--live"), QString::fromLatin1(input), QStringLiteral("-dataRoot"), root,
                 QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:9")});
        ASSERT_TRUE(p.waitForExit(watchdogMs)) << "still running after " << watchdogMs << " ms: " << p.err().toStdString();
        EXPECT_EQ(p.exitCode(), 1) << p.err().toStdString();
        const QStringList err = p.errLines();
        EXPECT_GE(find(err, QStringLiteral("[app] 启动失败：")), 0) << p.err().toStdString();
        EXPECT_EQ(tree(root), before);
    }
}

// A FIFO where the settings file belongs: start-up does not wait on it, says so and runs on the defaults,
// and the FIFO is left as it is.
TEST(Refusal, AFifoForTheSettingsFileIsPassedOverNotOpened) {
    Pelmor p;
    const QString settings = p.home() + QStringLiteral("/config/Pelmora/Pelmora.conf");
    QDir().mkpath(QFileInfo(settings).path());
    ASSERT_EQ(::mkfifo(QFile::encodeName(settings).constData(), 0600), 0);
    const QString out = p.home() + QStringLiteral("/out");
    // A run that ends by itself once start-up is over.
    const QStringList err = refusedRun(p, {QStringLiteral("--file"), p.home(), QStringLiteral("--out"), out});
    EXPECT_GE(find(err, QStringLiteral("[settings] ") + settings + QStringLiteral(" 不是普通文件（是一个 FIFO（命名管道））")), 0)
        << p.err().toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(settings).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(Refusal, HelpPrintsTheUsageAndExits) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        Pelmor p;
        p.withoutDisplay();
        p.start({QString::fromLatin1(option)});
        ASSERT_TRUE(p.waitForExit(watchdogMs)) << "the window program started instead";
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        const QString usage = QString::fromUtf8(p.out());
        EXPECT_TRUE(usage.startsWith(QStringLiteral("Usage:\n"))) << usage.toStdString();
        for (const char* word : {"--file", "--out", "--live", "--open", "--duration", "--speed", "--title", "-dataRoot"})
            EXPECT_TRUE(usage.contains(QString::fromLatin1(word))) << word;
        EXPECT_TRUE(p.err().isEmpty()) << p.err().toStdString();
    }
}
