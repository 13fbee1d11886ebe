/*
 * Makes the spoken lecture WAVs with espeak-ng and sox, and runs pelmor as a child process whose
 * home lies in a temporary directory. Extra environment has to be set before start(), which builds
 * the child's environment once and hands it over. The waits then move the child's standard error
 * into one growing buffer, the same one that err() and errLines() read, so text drained during a
 * wait is still there afterwards. Signals are sent by process id and are skipped once the child
 * has ended.
 */
#include "run_support.h"

#include "fake_translate_server.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <map>
#include <sys/stat.h>

namespace runtest {

namespace {

const QStringList kSentences = {
    QStringLiteral("Good morning everyone"),
    QStringLiteral("Today we talk about graphs and trees"),
    QStringLiteral("A graph is a set of vertices connected by edges"),
    QStringLiteral("Please read chapter three before Monday"),
    QStringLiteral("A tree is a connected graph without cycles"),
    QStringLiteral("The homework is due next Friday"),
    QStringLiteral("Breadth first search visits the vertices level by level"),
    QStringLiteral("Depth first search goes as deep as it can before it turns back"),
};

// True only for a program that started, ended by itself within 60 s and returned 0. The exit
// status is tested before the exit code, because the code means nothing after a crash.
bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Speaks the sentences with a pause after each, so the recogniser ends sentences there; 16 kHz mono.
bool speak(const QStringList& sentences, const QString& out, const QString& scratch) {
    // The sentences go into the markup unescaped, so they must not contain characters such as < or
    // &.
    QString ssml = QStringLiteral("<speak>");
    for (const QString& sentence : sentences) ssml += sentence + QStringLiteral(". <break time=\"1200ms\"/> ");
    ssml += QStringLiteral("</speak>");
    // espeak-ng reads the text as markup because of -m; without it the break tags would not become
    // pauses. The scratch file is overwritten by each call, so two calls may share it as long as
    // they run one after the other.
    return run(QStringLiteral("espeak-ng"), {QStringLiteral("-m"), QStringLiteral("-s"), QStringLiteral("150"),
                                             QStringLiteral("-w"), scratch, ssml}) &&
           run(QStringLiteral("sox"), {scratch, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                       QStringLiteral("1"), out});
}

} // namespace

QString lecture(QString* why, Lecture which) {
    // The directory lives until the program ends, so a returned path stays valid for all tests of
    // that program.
    static QTemporaryDir dir;
    static std::map<Lecture, QString> made;
    static QString problem;
    if (QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("sox")).isEmpty())
        problem = QStringLiteral("espeak-ng and sox are needed to make the lecture");
    // A problem is never cleared: after one failure no further lecture is attempted, and a missing
    // tool is not looked for in vain by running it.
    if (problem.isEmpty() && !made.count(which)) {
        const QString scratch = dir.filePath(QStringLiteral("raw.wav"));
        QString path;
        if (which == Lecture::brief) {
            path = dir.filePath(QStringLiteral("lecture.wav"));
            if (!speak(kSentences, path, scratch)) path.clear();
        } else {
            const QString first = dir.filePath(QStringLiteral("first.wav"));
            const QString second = dir.filePath(QStringLiteral("second.wav"));
            path = dir.filePath(QStringLiteral("lecture-pause.wav"));
            const QString paused = dir.filePath(QStringLiteral("paused.wav"));
            // The long lecture is built in steps: sixteen sentences, 30 s of silence appended (pad
            // takes the length at the start, then at the end), then sentences 5 to 7 joined on.
            // The && chain stops at the first step that fails.
            if (!(speak(kSentences + kSentences, first, scratch) && speak(kSentences.mid(4, 3), second, scratch) &&
                  run(QStringLiteral("sox"), {first, paused, QStringLiteral("pad"), QStringLiteral("0"), QStringLiteral("30")}) &&
                  run(QStringLiteral("sox"), {paused, second, path})))
                path.clear();
        }
        if (path.isEmpty()) problem = QStringLiteral("espeak-ng or sox failed");
        made[which] = path;
    }
    if (why) *why = problem;
    return made.count(which) ? made[which] : QString();
}

// dir_ is declared before home_, so the path exists when home_ copies it. The runtime directory
// needs mode 0700, which the XDG rules ask for.
Pelmor::Pelmor() : home_(dir_.path()) {
    for (const char* sub : {"/data", "/config", "/run"})
        ::mkdir(QFile::encodeName(home_ + QString::fromLatin1(sub)).constData(), 0700);
}

// Members go in reverse order of declaration, so the process is gone before dir_ removes the home
// it was using.
Pelmor::~Pelmor() {
    if (running()) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

// Kept as one NAME=value string. The list is not emptied by start(), so a pair also holds for
// later starts of the same object.
void Pelmor::setEnv(const QString& name, const QString& value) { extraEnv_ << name + u'=' + value; }

void Pelmor::writeKey(const QString& key) {
    QDir().mkpath(dataHome() + QStringLiteral("/Pelmora"));
    QFile f(dataHome() + QStringLiteral("/Pelmora/anthropic-api-key"));
    f.open(QIODevice::WriteOnly);
    f.write(key.toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

void Pelmor::start(const QStringList& arguments) {
    // As after a first launch: a launch's quit must not wait on the index being built.
    testsupport::seedDictionaryCache(QFile::encodeName(home_));
    // A new start replaces the process object, and destroying the old one kills a child that still
    // runs. err_ is not cleared, so it spans the runs.
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home_);
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_ + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home_ + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_ + QStringLiteral("/run"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("PELMOR_DATA_ROOT"));
    // Must come after the offscreen platform is inserted, or that choice would survive.
    if (noDisplay_)
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(QString::fromLatin1(name));
    // Applied last, so a test can override or bring back what was set or removed above. The split
    // is at the first equals sign: A=b=c gives the name A and the value b=c.
    for (const QString& pair : extraEnv_) env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    process_->setProcessEnvironment(env);
    process_->setWorkingDirectory(home_);
    process_->setProgram(QStringLiteral(PELMOR_BINARY));
    // The model hub is never the real one: a run that wants a model names its fake hub.
    QStringList args = arguments;
    if (!args.contains(QStringLiteral("-whisperHubEndpoint")))
        args << QStringLiteral("-whisperHubEndpoint") << QStringLiteral("http://127.0.0.1:%1").arg(pelmor::test::closedPort());
    process_->setArguments(args);
    process_->start();
    process_->waitForStarted(10000);
}

bool Pelmor::waitForExit(int timeoutMs) {
    if (!process_) return false;
    // The state is tested first because waitForFinished() returns false for a process that has
    // already ended.
    const bool ended = process_->state() == QProcess::NotRunning || process_->waitForFinished(timeoutMs);
    err_ += process_->readAllStandardError();
    if (!ended) {
        process_->kill();
        process_->waitForFinished(5000);
        err_ += process_->readAllStandardError();
    }
    return ended;
}

bool Pelmor::waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // The condition is asked once more, since it may have become true with the child's exit or
        // just before the time ran out.
        if (deadline.hasExpired() || !running()) return done();
        // Waits at most 50 ms, so the condition is polled even when the child writes nothing.
        process_->waitForReadyRead(50);
        err_ += process_->readAllStandardError();
    }
    return true;
}

void Pelmor::terminate() { signal(SIGTERM); }

void Pelmor::signal(int signal) {
    // The guard matters: the process id is 0 once the child has ended, and kill() with 0 would
    // signal the test's own process group.
    if (running()) ::kill(pid_t(process_->processId()), signal);
}

void Pelmor::kill() {
    if (running()) ::kill(pid_t(process_->processId()), SIGKILL);
}

bool Pelmor::running() const { return process_ && process_->state() != QProcess::NotRunning; }
int Pelmor::exitCode() const { return process_ ? process_->exitCode() : -1; }
QProcess::ExitStatus Pelmor::exitStatus() const { return process_ ? process_->exitStatus() : QProcess::CrashExit; }

QByteArray Pelmor::err() {
    if (process_) err_ += process_->readAllStandardError();
    return err_;
}

// Hands over what has arrived since the previous call; unlike standard error, nothing is kept
// here.
QByteArray Pelmor::out() { return process_ ? process_->readAllStandardOutput() : QByteArray(); }

// Blank lines are dropped, so an index into the result does not count them.
QStringList Pelmor::errLines() { return QString::fromUtf8(err()).split(u'\n', Qt::SkipEmptyParts); }

qsizetype find(const QStringList& lines, const QString& start, qsizetype from) {
    // A negative start counts as 0. To find the next match, pass the last index plus one.
    for (qsizetype i = std::max<qsizetype>(from, 0); i < lines.size(); ++i)
        if (lines[i].startsWith(start)) return i;
    return -1;
}

} // namespace runtest
