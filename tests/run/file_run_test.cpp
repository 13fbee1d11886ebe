// The real program replays a spoken lecture unattended: with no key and no translation server, then
// with the fake Claude and translation servers; a start that fails; and a termination signal in the
// middle of the run.
#include "../assistant/fake_claude.h"
#include "fake_hub_server.h"
#include "fake_translate_server.h"
#include "run_support.h"

#include "records/codec.h"
#include "records/lesson_store.h"
#include "records/note_card.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include <unistd.h>

using namespace runtest;
namespace claude = pelmor::testing;

namespace {

#define NEED_LECTURE()                                                                                   \
    QString why;                                                                                         \
    const QString wav = lecture(&why);                                                                   \
    if (wav.isEmpty()) GTEST_SKIP() << why.toStdString()

QString closedEndpoint() { return QStringLiteral("http://127.0.0.1:%1").arg(pelmor::test::closedPort()); }

QJsonObject json(const QByteArray& line) { return QJsonDocument::fromJson(line).object(); }

QStringList kinds(const QString& sessionsFile) {
    QStringList out;
    for (const QByteArray& line : lines(sessionsFile)) out << json(line).value(u"kind").toString();
    return out;
}

// The seven report lines from `at` on, checked for their shape; returns the numbers of line 3.
struct Counts {
    int sentences = -1, cards = -1, organised = -1;
};
Counts checkReport(const QStringList& err, qsizetype at, const QString& heading, const QString& folder) {
    Counts c;
    EXPECT_EQ(err.value(at), heading);
    EXPECT_EQ(err.value(at + 1), QStringLiteral("输出目录：") + folder);
    const auto three = QRegularExpression(QStringLiteral("^句数：(\\d+)  卡片：(\\d+)（已整理 (\\d+)）$")).match(err.value(at + 2));
    EXPECT_TRUE(three.hasMatch()) << err.value(at + 2).toStdString();
    if (three.hasMatch()) c = {three.captured(1).toInt(), three.captured(2).toInt(), three.captured(3).toInt()};
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^翻译延迟（说完→中文）：平均 -?\\d+\\.\\d\\ds，最大 -?\\d+\\.\\d\\ds，样本 \\d+$"))
                    .match(err.value(at + 3)).hasMatch()) << err.value(at + 3).toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^端到端延迟（这句话音频结束→中文）：平均 -?\\d+\\.\\d\\ds，最大 -?\\d+\\.\\d\\ds，样本 \\d+$"))
                    .match(err.value(at + 4)).hasMatch()) << err.value(at + 4).toStdString();
    EXPECT_TRUE(err.value(at + 5).startsWith(QStringLiteral("识别器："))) << err.value(at + 5).toStdString();
    EXPECT_EQ(err.value(at + 5).count(QStringLiteral("；")), 2);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^内存：\\d+ MB$")).match(err.value(at + 6)).hasMatch())
        << err.value(at + 6).toStdString();
    return c;
}

// The organiser's answer for a numbered transcript: one point per numbered line, citing it; the
// after-class insights get an empty but valid answer.
claude::FakeReply answer(const claude::SeenRequest& r) {
    const QString text = claude::requestText(r);
    if (text.contains(QStringLiteral("【笔记卡片】")))
        return claude::textReply(QStringLiteral(R"({"todos":[],"summary":[],"quiz":[]})"));
    return claude::textReply(claude::organisedAnswer(text, QStringLiteral("Graphs"), QStringLiteral("图和树")));
}

} // namespace

TEST(FileRun, WithoutKeyOrTranslationServerTheLessonIsWrittenAndReported) {
    NEED_LECTURE();
    Pelmor p;
    const QString out = p.home() + QStringLiteral("/第一课");
    p.start({QStringLiteral("--file"), wav, QStringLiteral("--out"), out, QStringLiteral("--speed"), QStringLiteral("4"),
             QStringLiteral("-translationEndpoint"), closedEndpoint()});
    ASSERT_TRUE(p.waitForExit(kPacedRunMs)) << p.err().toStdString();
    const QStringList err = p.errLines();
    ASSERT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.err().toStdString();

    const qsizetype waiting = find(err, QStringLiteral("[app] 等翻译会话…"));
    const qsizetype ready = find(err, QStringLiteral("[app] 翻译 ready="));
    const qsizetype chunk = find(err, QStringLiteral("[chunk "));
    const qsizetype card = find(err, QStringLiteral("[card "));
    const qsizetype report = find(err, QStringLiteral("=== "));
    ASSERT_GE(waiting, 0) << p.err().toStdString();
    EXPECT_EQ(err.value(ready), QStringLiteral("[app] 翻译 ready=false"));
    EXPECT_LT(waiting, ready);
    EXPECT_LT(ready, chunk);
    EXPECT_LT(chunk, report);
    EXPECT_LT(card, report);
    EXPECT_GE(card, 0);
    const Counts counts = checkReport(err, report, QStringLiteral("=== 文件模式完成 ==="), out);
    EXPECT_GE(counts.sentences, 1);
    EXPECT_GE(counts.cards, 1);
    EXPECT_EQ(counts.organised, 0);
    EXPECT_EQ(err.count(QStringLiteral("=== 文件模式完成 ===")), 1);

    for (const char* name : {".lock", "canvas.json", "transcript.jsonl", "transcript.md", "sessions.jsonl",
                             "recording.jsonl", "insights.jsonl"})
        EXPECT_TRUE(QFileInfo::exists(out + u'/' + QString::fromLatin1(name))) << name;
    EXPECT_EQ(kinds(out + QStringLiteral("/sessions.jsonl")), (QStringList{QStringLiteral("start"), QStringLiteral("end")}));
    const QList<QByteArray> recording = lines(out + QStringLiteral("/recording.jsonl"));
    ASSERT_EQ(recording.size(), 1);
    const QJsonObject segment = json(recording[0]);
    EXPECT_TRUE(segment.value(u"external").toBool());
    EXPECT_EQ(segment.value(u"fileName").toString(), wav);
    EXPECT_EQ(segment.value(u"startSec").toDouble(), 0.0);
    EXPECT_GT(segment.value(u"durationSec").toDouble(), 20.0);
    EXPECT_EQ(lines(out + QStringLiteral("/transcript.jsonl")).size(), counts.sentences);
    // Nothing of this run was stored as a setting.
    EXPECT_FALSE(QFileInfo::exists(p.home() + QStringLiteral("/config/Pelmora/Pelmora.conf")));
}

TEST(FileRun, WithClaudeAndTranslationServersCardsAreOrganisedAndSentencesTranslated) {
    // A minute of speech and a long pause: a card is made and organised while the lesson runs.
    QString why;
    const QString wav = lecture(&why, Lecture::withLongPause);
    if (wav.isEmpty()) GTEST_SKIP() << why.toStdString();
    claude::fakeClaude().reset(answer);
    pelmor::test::FakeTranslateServer translation;
    Pelmor p;
    const QString key = QStringLiteral("sk-ant-test-run-0123456789");
    p.writeKey(key);
    const QString out = p.home() + QStringLiteral("/out");
    p.start({QStringLiteral("--file"), wav, QStringLiteral("--out"), out, QStringLiteral("--speed"), QStringLiteral("4"),
             QStringLiteral("--title"), QStringLiteral("图论"),
             QStringLiteral("-claudeEndpoint"), QStringLiteral("http://127.0.0.1:%1").arg(claude::fakeClaude().port()),
             QStringLiteral("-translationEndpoint"), translation.url().toString()});
    ASSERT_TRUE(p.waitForExit(kPacedRunMs)) << p.err().toStdString();
    const QStringList err = p.errLines();
    EXPECT_EQ(p.exitCode(), 0) << p.err().toStdString();
    EXPECT_FALSE(p.err().contains(key.toUtf8()));
    EXPECT_FALSE(p.err().contains("sk-ant-test-"));

    EXPECT_GE(find(err, QStringLiteral("[app] 翻译 ready=true")), 0) << p.err().toStdString();
    const Counts counts = checkReport(err, find(err, QStringLiteral("=== ")), QStringLiteral("=== 文件模式完成 ==="), out);
    EXPECT_GT(counts.organised, 0) << p.err().toStdString();
    EXPECT_FALSE(claude::fakeClaude().requests().empty());

    int reorganised = 0;
    for (const QByteArray& line : lines(out + QStringLiteral("/edits.jsonl")))
        if (json(line).value(u"kind").toString() == u"reorganize") ++reorganised;
    EXPECT_GT(reorganised, 0);

    int chinese = 0;
    for (const QByteArray& line : lines(out + QStringLiteral("/transcript.jsonl")))
        if (json(line).value(u"zh").toString().startsWith(QStringLiteral("译:"))) ++chinese;
    EXPECT_GT(chinese, 0);
    QFile md(out + QStringLiteral("/transcript.md"));
    ASSERT_TRUE(md.open(QIODevice::ReadOnly));
    const QString markdown = QString::fromUtf8(md.readAll());
    EXPECT_TRUE(markdown.startsWith(QStringLiteral("# 图论\n\n")));
    EXPECT_TRUE(markdown.contains(QStringLiteral("\n> 译:")));
    claude::fakeClaude().reset(nullptr);
}

namespace {

// A small tmpfs mounted for one test (root only), unmounted at the end; `reason` says why not.
class SmallDisk {
public:
    SmallDisk(const QString& at, QString* reason) : at_(at) {
        if (::geteuid() != 0) {
            *reason = QStringLiteral("mounting a small file system needs root");
            return;
        }
        QDir().mkpath(at);
        QProcess mount;
        mount.setProcessChannelMode(QProcess::MergedChannels);
        mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                              QStringLiteral("size=1m"), QStringLiteral("tmpfs"), at});
        mounted_ = mount.waitForFinished(30000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
        if (!mounted_) *reason = QStringLiteral("could not mount a tmpfs: ") + QString::fromLocal8Bit(mount.readAll()).trimmed();
    }
    ~SmallDisk() {
        // Lazily: a program a failed test left running may still hold it.
        if (mounted_) QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), at_});
    }
    bool mounted() const { return mounted_; }

    // Takes every free block with a file of its own; true once a write ran out of space.
    bool fill() {
        QFile filler(at_ + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly)) return false;
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        return filler.error() == QFileDevice::WriteError || filler.error() == QFileDevice::ResourceError;
    }

private:
    QString at_;
    bool mounted_ = false;
};

} // namespace

// The disk fills while the lesson runs: the report counts what its files hold and names what they do
// not, each failing writer says so once, the run fails, and its end names what was lost.
TEST(FileRun, ADiskThatFillsDuringTheRunIsReportedAndFailsTheRun) {
    NEED_LECTURE();
    pelmor::test::FakeTranslateServer translation;
    Pelmor p;
    QString reason;
    SmallDisk disk(p.home() + QStringLiteral("/disk"), &reason);
    if (!disk.mounted()) GTEST_SKIP() << reason.toStdString();
    const QString out = p.home() + QStringLiteral("/disk/lesson");
    p.start({QStringLiteral("--file"), wav, QStringLiteral("--out"), out, QStringLiteral("--speed"), QStringLiteral("4"),
             QStringLiteral("-translationEndpoint"), translation.url().toString()});
    // Full once the first sentences are on disk.
    ASSERT_TRUE(p.waitUntil([&] { return lines(out + QStringLiteral("/transcript.jsonl")).size() >= 2; }, kPacedRunMs))
        << p.err().toStdString();
    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(p.waitForExit(kPacedRunMs)) << p.err().toStdString();
    const QStringList err = p.errLines();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1) << p.err().toStdString();

    // What the files hold, read as an opening reads them.
    const qint64 sentencesOnDisk = qint64(pelmor::LessonStore::foldChunks(
        pelmor::decodeLines<pelmor::Chunk>(pelmor::LessonStore::readIfExists(out + QStringLiteral("/transcript.jsonl")).value_or(QByteArray()))).size());
    const auto canvasBytes = pelmor::LessonStore::readIfExists(out + QStringLiteral("/canvas.json"));
    const auto canvas = canvasBytes ? pelmor::decodeLine<pelmor::LessonCanvas>(*canvasBytes) : std::nullopt;
    const qint64 cardsOnDisk = canvas ? qint64(canvas->cards.size()) : 0;

    const qsizetype report = find(err, QStringLiteral("=== 文件模式完成 ==="));
    ASSERT_GE(report, 0) << p.err().toStdString();
    const auto three = QRegularExpression(QStringLiteral("^句数：(\\d+)  卡片：(\\d+)（已整理 \\d+）；未保存：(\\d+) 句，(\\d+) 张卡$"))
                           .match(err.value(report + 2));
    ASSERT_TRUE(three.hasMatch()) << p.err().toStdString();
    EXPECT_EQ(three.captured(1).toLongLong(), sentencesOnDisk);
    EXPECT_EQ(three.captured(2).toLongLong(), cardsOnDisk);
    const qint64 unsavedSentences = three.captured(3).toLongLong();
    const qint64 unsavedCards = three.captured(4).toLongLong();
    EXPECT_GT(unsavedSentences + unsavedCards, 0);
    if (unsavedSentences > 0) {
        EXPECT_GE(find(err, QStringLiteral("[unsaved] 已结束，但有 %1 句未保存").arg(unsavedSentences)), 0) << p.err().toStdString();
    }

    // Each failing writer: one line when it starts failing, however many sentences follow.
    for (const QString& writer : {QStringLiteral("[store] transcript.md 写入失败："), QStringLiteral("[store] transcript.jsonl 写入失败：")}) {
        qsizetype seen = 0;
        for (const QString& line : err) seen += line.startsWith(writer);
        EXPECT_LE(seen, 1) << writer.toStdString() << "\n" << p.err().toStdString();
    }
    EXPECT_GE(find(err, QStringLiteral("[store] transcript.md 写入失败：")), 0) << p.err().toStdString();
    // The run's end asks nobody: the saves are tried once more, and what they could not keep is named.
    const qsizetype lost = find(err, QStringLiteral("[app] 退出时又存了一次，还是没存进去，丢了："));
    EXPECT_GT(lost, report) << p.err().toStdString();
    EXPECT_TRUE(err.value(lost).contains(QStringLiteral("Markdown 逐字稿（transcript.md）："))) << err.value(lost).toStdString();
}

// A run that begins (its file is audio) but whose lesson cannot start: here "--out" already holds a lesson.
// (A run refused before it begins reports nothing: see the refusal tests.)
TEST(FileRun, AStartThatFailsReportsAfterItsReasonAndExitsWithOne) {
    NEED_LECTURE();
    Pelmor p;
    p.withoutDisplay(); // an unattended run needs none
    const QString out = p.home() + QStringLiteral("/out");
    ASSERT_TRUE(QDir().mkpath(out));
    QFile taken(out + QStringLiteral("/canvas.json"));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly) && taken.write("{}\n") == 3);
    taken.close();
    p.start({QStringLiteral("--file"), wav, QStringLiteral("--out"), out, QStringLiteral("-translationEndpoint"), closedEndpoint(),
             QStringLiteral("--engine"), QStringLiteral("system")});
    ASSERT_TRUE(p.waitForExit(60000)) << p.err().toStdString();
    EXPECT_EQ(p.exitCode(), 1) << p.err().toStdString();
    const QStringList err = p.errLines();
    const qsizetype report = find(err, QStringLiteral("=== 文件模式完成 ==="));
    ASSERT_GE(report, 1) << p.err().toStdString();
    EXPECT_TRUE(err[report - 1].startsWith(QStringLiteral("[app] 启动失败："))) << err[report - 1].toStdString();
    // The model wait is skipped with the platform recogniser chosen on the command line.
    EXPECT_EQ(find(err, QStringLiteral("[app] Whisper")), -1);
    EXPECT_EQ(err.value(report + 2), QStringLiteral("句数：0  卡片：0（已整理 0）"));
}

// A termination signal in the middle of the file: the lesson ends cleanly with what was heard, the
// report's first line names the signal, how far the file was read and how many sentences the lesson
// keeps, and the program exits with 128 + the signal's number. The lesson opens whole.
TEST(FileRun, ASignalInTheMiddleEndsTheLessonCleanlyAndSaysWhereItCutTheFile) {
    NEED_LECTURE();
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, signalName] : signals) {
        const QString name = QString::fromLatin1(signalName);
        SCOPED_TRACE(signalName);
        Pelmor p;
        const QString out = p.home() + QStringLiteral("/out");
        p.start({QStringLiteral("--file"), wav, QStringLiteral("--out"), out, QStringLiteral("--speed"), QStringLiteral("2"),
                 QStringLiteral("-translationEndpoint"), closedEndpoint()});
        // Well into the lecture: its first sentence is written.
        ASSERT_TRUE(p.waitUntil([&] { return !lines(out + QStringLiteral("/transcript.jsonl")).isEmpty(); }, kPacedRunMs))
            << p.err().toStdString();
        p.signal(signal);
        ASSERT_TRUE(p.waitForExit(60000)) << p.err().toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 128 + signal) << p.err().toStdString();
        const QStringList err = p.errLines();
        EXPECT_GE(find(err, QStringLiteral("[app] 系统注销 / 关机：先正常结束听课再退出")), 0) << p.err().toStdString();

        const qsizetype report = find(err, QStringLiteral("=== "));
        ASSERT_GE(report, 0) << p.err().toStdString();
        const auto head = QRegularExpression(QStringLiteral("^=== 文件模式被 %1 中止：文件读到第 (\\d+\\.\\d) 秒（共 (\\d+\\.\\d) 秒），课程留下 (\\d+) 句 ===$").arg(name))
                              .match(err[report]);
        ASSERT_TRUE(head.hasMatch()) << err[report].toStdString();
        const double readSec = head.captured(1).toDouble();
        const double fileSec = head.captured(2).toDouble();
        EXPECT_GT(readSec, 0.0);
        EXPECT_LT(readSec, fileSec);
        EXPECT_GT(fileSec, 30.0); // the lecture's length
        const Counts counts = checkReport(err, report, err[report], out);
        EXPECT_EQ(head.captured(3).toInt(), counts.sentences);
        EXPECT_EQ(err.count(err[report]), 1) << "one report";

        // The lesson opens whole: every file reads, the session is closed, the sentences are the ones the
        // report counts, each in the Markdown transcript and on the last card.
        EXPECT_TRUE(pelmor::LessonStore::readProblems(out).isEmpty()) << pelmor::LessonStore::readProblems(out).join(u'\n').toStdString();
        EXPECT_EQ(kinds(out + QStringLiteral("/sessions.jsonl")), (QStringList{QStringLiteral("start"), QStringLiteral("end")}));
        const double end = json(lines(out + QStringLiteral("/sessions.jsonl")).last()).value(u"atSec").toDouble();
        EXPECT_GT(end, 0.0);
        EXPECT_LT(end, fileSec); // ended early, not at the end of the file
        pelmor::LessonStore store(out);
        const std::vector<pelmor::Chunk> sentences = store.loadChunks();
        ASSERT_FALSE(sentences.empty());
        EXPECT_EQ(qint64(sentences.size()), counts.sentences);
        QFile md(out + QStringLiteral("/transcript.md"));
        ASSERT_TRUE(md.open(QIODevice::ReadOnly));
        const QString markdown = QString::fromUtf8(md.readAll());
        const auto canvas = store.loadCanvas();
        ASSERT_TRUE(canvas);
        QSet<QUuid> cited;
        for (const pelmor::NoteCard& c : canvas->cards)
            for (const pelmor::NotePoint& point : c.points)
                for (const pelmor::AudioSpan& span : point.spans)
                    if (span.chunkID) cited.insert(*span.chunkID);
        for (const pelmor::Chunk& c : sentences) {
            EXPECT_TRUE(markdown.contains(c.en)) << c.en.toStdString();
            EXPECT_TRUE(cited.contains(c.id)) << c.en.toStdString();
        }
    }
}

namespace {

// A Claude stand-in that holds every request until released (or two minutes pass).
struct HeldClaude {
    std::atomic<bool> released{false};
    HeldClaude() {
        claude::fakeClaude().reset([this](const claude::SeenRequest&) {
            for (int i = 0; i < 2400 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return claude::errorReply(529, "held");
        });
    }
    ~HeldClaude() {
        released = true;
        claude::fakeClaude().reset(nullptr);
    }
};

// A file run at four times the pace whose cards go to the held service, translation unreachable.
void startOrganisedRun(Pelmor& p, const QString& wav, const QString& out) {
    p.writeKey(QStringLiteral("sk-ant-test-run-0123456789"));
    p.start({QStringLiteral("--file"), wav, QStringLiteral("--out"), out, QStringLiteral("--speed"), QStringLiteral("4"),
             QStringLiteral("-claudeEndpoint"), QStringLiteral("http://127.0.0.1:%1").arg(claude::fakeClaude().port()),
             QStringLiteral("-translationEndpoint"), closedEndpoint()});
}

} // namespace

// A termination signal while a card's organising request is held by the service (in the lecture's long
// pause, before the file's end): the program ends within seconds as after a clean quit, as a run cut
// short, the lesson's files are whole and the card stays raw.
TEST(FileRun, SigtermWhileACardIsBeingOrganisedEndsWithinSeconds) {
    QString why;
    const QString wav = lecture(&why, Lecture::withLongPause);
    if (wav.isEmpty()) GTEST_SKIP() << why.toStdString();
    HeldClaude held;
    Pelmor p;
    const QString out = p.home() + QStringLiteral("/out");
    startOrganisedRun(p, wav, out);
    // The card comes after a minute of the lesson: how soon depends on how fast the recogniser gets
    // through it, slower than the pace beside a loaded machine. The limit only keeps a hang from
    // lasting, as the whole run's does.
    ASSERT_TRUE(p.waitUntil([&] { return !claude::fakeClaude().requests().empty() || !p.running(); }, kPacedRunMs))
        << p.err().toStdString();
    ASSERT_FALSE(claude::fakeClaude().requests().empty()) << "the run ended before a card was organised\n"
                                                          << p.err().toStdString();
    EXPECT_GE(find(p.errLines(), QStringLiteral("[card 1]")), 0);

    QElapsedTimer clock;
    clock.start();
    p.terminate();
    // The request is held for two minutes: any exit well before that did not wait on it. The time
    // is the session's own end (the recogniser's last sentence, bounded translation wait), about
    // 2–5 s here; the bound leaves room for a loaded machine.
    ASSERT_TRUE(p.waitForExit(20000)) << "still running " << clock.elapsed() << " ms after SIGTERM\n"
                                      << p.err().toStdString();
    std::cerr << "[ exit ] " << clock.elapsed() << " ms after SIGTERM\n";
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 128 + SIGTERM) << p.err().toStdString();
    EXPECT_GE(find(p.errLines(), QStringLiteral("=== 文件模式被 SIGTERM 中止：文件读到第 ")), 0) << p.err().toStdString();

    EXPECT_EQ(kinds(out + QStringLiteral("/sessions.jsonl")), (QStringList{QStringLiteral("start"), QStringLiteral("end")}));
    QFile file(out + QStringLiteral("/canvas.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cards = QJsonDocument::fromJson(file.readAll()).object().value(u"cards").toArray();
    ASSERT_FALSE(cards.isEmpty());
    for (const QJsonValue& card : cards) EXPECT_TRUE(card.toObject().value(u"isRaw").toBool());
    EXPECT_TRUE(lines(out + QStringLiteral("/edits.jsonl")).isEmpty());
    EXPECT_FALSE(lines(out + QStringLiteral("/transcript.jsonl")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(out + QStringLiteral("/transcript.md")));
}

// A termination signal once the file was heard to its end, while the run waits for its card's organising
// (held by the service): a finished run, reported once as such, exit 0.
TEST(FileRun, ASignalAfterTheFilesEndLeavesAFinishedRun) {
    NEED_LECTURE();
    HeldClaude held;
    Pelmor p;
    const QString out = p.home() + QStringLiteral("/out");
    startOrganisedRun(p, wav, out);
    ASSERT_TRUE(p.waitUntil([&] { return find(p.errLines(), QStringLiteral("=== ")) >= 0 && !claude::fakeClaude().requests().empty(); },
                            kPacedRunMs))
        << p.err().toStdString();
    p.terminate();
    ASSERT_TRUE(p.waitForExit(20000)) << p.err().toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.err().toStdString();
    const QStringList err = p.errLines();
    const qsizetype report = find(err, QStringLiteral("=== "));
    EXPECT_EQ(err.value(report), QStringLiteral("=== 文件模式完成 ===")) << p.err().toStdString();
    EXPECT_GT(find(err, QStringLiteral("[app] 收到 SIGTERM")), report);
    EXPECT_EQ(p.err().count("=== "), 1) << "one report";
    EXPECT_EQ(kinds(out + QStringLiteral("/sessions.jsonl")), (QStringList{QStringLiteral("start"), QStringLiteral("end")}));
    EXPECT_TRUE(pelmor::LessonStore::readProblems(out).isEmpty());
}

// A pause point without a pause length pauses and resumes at once; the run still ends with its
// report.
TEST(FileRun, APausePointWithoutALengthResumesAtOnce) {
    NEED_LECTURE();
    Pelmor p;
    const QString out = p.home() + QStringLiteral("/out");
    p.start({QStringLiteral("--file"), wav, QStringLiteral("--out"), out, QStringLiteral("--speed"), QStringLiteral("4"),
             QStringLiteral("--pause-at"), QStringLiteral("2"), QStringLiteral("-translationEndpoint"), closedEndpoint()});
    ASSERT_TRUE(p.waitForExit(kPacedRunMs)) << p.err().toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.err().toStdString();
    EXPECT_GE(find(p.errLines(), QStringLiteral("=== 文件模式完成 ===")), 0) << p.err().toStdString();
    EXPECT_EQ(kinds(out + QStringLiteral("/sessions.jsonl")),
              (QStringList{QStringLiteral("start"), QStringLiteral("pause"), QStringLiteral("resume"), QStringLiteral("end")}));
    const QList<QByteArray> events = lines(out + QStringLiteral("/sessions.jsonl"));
    ASSERT_EQ(events.size(), 4);
    EXPECT_NEAR(json(events[1]).value(u"atSec").toDouble(), 2.0, 0.2);
    EXPECT_EQ(json(events[2]).value(u"atSec").toDouble(), json(events[1]).value(u"atSec").toDouble());
    EXPECT_GT(json(events[3]).value(u"atSec").toDouble(), 20.0); // the whole file was heard
}

// The Whisper model comes from a hub (a tiny random model in the real layout), is loaded by the real
// engine and transcribes the lecture: its text is gibberish, so the run checks the path, the order and
// the times of what it wrote.
TEST(FileRun, TheWhisperModelFromTheHubTranscribesTheLesson) {
    NEED_LECTURE();
    pelmor::test::FakeHub hub;
    for (const char* name : {"config.json", "generation_config.json", "model.safetensors", "vocab.json", "merges.txt",
                             "added_tokens.json"}) {
        QFile f(QStringLiteral(PELMOR_WHISPER_FIXTURE "/") + QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        hub.setup()->repos["test/whisper-tiny"][name] = f.readAll().toStdString();
    }
    Pelmor p;
    const QString out = p.home() + QStringLiteral("/out");
    p.start({QStringLiteral("--file"), wav, QStringLiteral("--out"), out, QStringLiteral("--speed"), QStringLiteral("4"),
             QStringLiteral("-translationEndpoint"), closedEndpoint(), QStringLiteral("-whisperHubEndpoint"),
             hub.url().toString(), QStringLiteral("-whisperRepository"), QStringLiteral("test/whisper-tiny")});
    ASSERT_TRUE(p.waitForExit(kPacedRunMs)) << p.err().toStdString();
    EXPECT_EQ(p.exitCode(), 0) << p.err().toStdString();
    const QStringList err = p.errLines();

    const qsizetype downloading = find(err, QStringLiteral("[whisper] Whisper：下载模型"));
    const qsizetype ready = find(err, QStringLiteral("[whisper] Whisper：就绪（tiny）"));
    const qsizetype inferred = find(err, QStringLiteral("[whisper] infer "));
    const qsizetype report = find(err, QStringLiteral("=== 文件模式完成 ==="));
    ASSERT_GE(downloading, 0) << p.err().toStdString();
    EXPECT_LT(downloading, ready);
    EXPECT_LT(ready, inferred);
    EXPECT_LT(inferred, report);
    EXPECT_TRUE(err.value(report + 5).startsWith(QStringLiteral("识别器：Whisper tiny 本地"))) << err.value(report + 5).toStdString();
    EXPECT_TRUE(QFileInfo::exists(p.dataHome() + QStringLiteral("/Pelmora/models/test/whisper-tiny/model.safetensors")));
    for (const std::string& path : hub.requests()) EXPECT_EQ(path.find("pytorch_model"), std::string::npos);

    // Whatever the model said is in the order of the audio and inside it.
    double last = 0;
    for (const QByteArray& line : lines(out + QStringLiteral("/transcript.jsonl"))) {
        const QJsonObject chunk = json(line);
        EXPECT_GE(chunk.value(u"startSec").toDouble(), last);
        EXPECT_LE(chunk.value(u"startSec").toDouble(), chunk.value(u"endSec").toDouble());
        last = chunk.value(u"startSec").toDouble();
    }
}

// With no translation server named, the lesson is translated by the on-device language pack (a tiny
// random Marian model in the real layout, as a download leaves it). Its output is gibberish, often
// empty, so the run checks that the pack was loaded and served the lesson, not what it said.
TEST(FileRun, WithoutAServerTheLanguagePackTranslatesTheLesson) {
    NEED_LECTURE();
    Pelmor p;
    const QString pack = p.dataHome() + QStringLiteral("/Pelmora/models/test/opus-mt-tiny");
    ASSERT_TRUE(QDir().mkpath(pack));
    for (const char* name : {"config.json", "generation_config.json", "source.spm", "target.spm", "vocab.json",
                             "model.safetensors"})
        ASSERT_TRUE(QFile::copy(QStringLiteral(PELMOR_MARIAN_FIXTURE "/") + QString::fromLatin1(name),
                                pack + u'/' + QString::fromLatin1(name))) << name;
    const QString out = p.home() + QStringLiteral("/out");
    p.start({QStringLiteral("--file"), wav, QStringLiteral("--out"), out, QStringLiteral("--speed"), QStringLiteral("4"),
             QStringLiteral("--engine"), QStringLiteral("system"), QStringLiteral("-translationRepository"),
             QStringLiteral("test/opus-mt-tiny")});
    ASSERT_TRUE(p.waitForExit(kPacedRunMs)) << p.err().toStdString();
    EXPECT_EQ(p.exitCode(), 0) << p.err().toStdString();
    const QStringList err = p.errLines();
    const qsizetype ready = find(err, QStringLiteral("[app] 翻译 ready="));
    const qsizetype loaded = find(err, QStringLiteral("[translate] 语言包已加载：test/opus-mt-tiny"));
    const qsizetype report = find(err, QStringLiteral("=== 文件模式完成 ==="));
    EXPECT_EQ(err.value(ready), QStringLiteral("[app] 翻译 ready=true")) << p.err().toStdString();
    ASSERT_GE(loaded, 0) << p.err().toStdString(); // the translation session read the installed pack
    ASSERT_GE(report, 0) << p.err().toStdString();
    EXPECT_TRUE(err.value(report + 5).contains(QStringLiteral("翻译：本地语言包已就绪"))) << err.value(report + 5).toStdString();
    EXPECT_EQ(p.err().indexOf("翻译失败"), -1) << p.err().toStdString();
    EXPECT_FALSE(lines(out + QStringLiteral("/transcript.jsonl")).isEmpty());
}

// A termination signal before the lesson began, while the run waits for the translator (none answers)
// or for the Whisper model (its download stalls): the program ends at once with 1, its report says the
// run was stopped before its lesson began, and no lesson folder is made.
TEST(FileRun, SigtermBeforeTheLessonBeganIsReportedAndFails) {
    NEED_LECTURE();
    pelmor::test::FakeTranslateServer translation;
    pelmor::test::FakeHub hub;
    {
        auto setup = hub.setup();
        auto& files = setup->repos["openai/whisper-base.en"];
        files["config.json"] = "{}";
        files["model.safetensors"] = std::string(512 * 1024, 'w');
        setup->stalled.insert("model.safetensors");
    }
    struct Case {
        const char* waiting;
        QStringList words;
        QString waitsFrom; // the line after which the run waits
    };
    const Case cases[] = {
        {"for the translator", {QStringLiteral("--engine"), QStringLiteral("system"), QStringLiteral("-translationEndpoint"), closedEndpoint()},
         QStringLiteral("[app] 等翻译会话…")},
        {"for the model", {QStringLiteral("-translationEndpoint"), translation.url().toString(), QStringLiteral("-whisperHubEndpoint"),
                           hub.url().toString()},
         QStringLiteral("[app] 翻译 ready=true")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiting);
        Pelmor p;
        const QString out = p.home() + QStringLiteral("/out");
        p.start(QStringList{QStringLiteral("--file"), wav, QStringLiteral("--out"), out} + c.words);
        ASSERT_TRUE(p.waitUntil([&] { return find(p.errLines(), c.waitsFrom) >= 0; }, 60000)) << p.err().toStdString();
        p.terminate();
        ASSERT_TRUE(p.waitForExit(20000)) << p.err().toStdString();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1) << p.err().toStdString();
        const QStringList err = p.errLines();
        const qsizetype report = find(err, QStringLiteral("=== 文件模式被 SIGTERM 中止：课程没有开始 ==="));
        ASSERT_GE(report, 0) << "no report\n" << p.err().toStdString();
        EXPECT_GT(report, find(err, QStringLiteral("[app] 收到 SIGTERM")));
        // What is known is filled in: where the lesson was to be written, and that no recogniser ran.
        EXPECT_EQ(err.value(report + 1), QStringLiteral("输出目录：") + out);
        EXPECT_EQ(err.value(report + 2), QStringLiteral("句数：0  卡片：0（已整理 0）；课程没有开始（收到 SIGTERM 时还没开始）"));
        EXPECT_TRUE(err.value(report + 5).startsWith(QStringLiteral("识别器：没有启动；"))) << err.value(report + 5).toStdString();
        EXPECT_EQ(p.err().count("==="), 2) << "one report";
        EXPECT_FALSE(QFileInfo::exists(out)) << "a lesson folder was made after the signal";
    }
}
