/*
 * Runs a test program inside a temporary home folder and holds the helpers its tests share.
 * runAllTests() makes the folders, points the environment at them, and only then creates the
 * application and runs GoogleTest, with standard error captured so that a test key printed there
 * fails the run. waitUntil() turns the event loop for a test and tells registered observers when
 * the polling is the test's own and when the program runs. The home path and the observer list are
 * process-wide and have no lock.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

// Rewinds first: duplicated descriptors share one offset, so after the capture it stands at the
// end of what was written.
QByteArray readWhole(int fd) {
    QByteArray out;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, qsizetype(n));
    }
    return out;
}

void writeWhole(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // A write may take only part: with 10 bytes left and 4 taken, the next one starts 4
        // further on with 6 left.
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n <= 0) return;
        p += n;
        left -= n;
    }
}

QString& homePath() {
    static QString path;
    return path;
}

} // namespace

void seedDictionaryCache(const QByteArray& home) {
    const QByteArray shared = PELMOR_TEST_DICTIONARY_CACHE "/cedict-en-zh.tsv";
    if (::access(shared.constData(), R_OK) != 0) return;
    const QByteArray folder = home + "/cache/local.tormexa.pelmor-assistant/dictionary";
    if (!QDir().mkpath(QFile::decodeName(folder))) return;
    // The program replaces its cache by renaming a new file over it, so a link never changes the original.
    const QByteArray target = folder + "/cedict-en-zh.tsv";
    // A hard link cannot cross file systems, so the copy covers a temporary folder on another one.
    if (::link(shared.constData(), target.constData()) != 0) QFile::copy(QFile::decodeName(shared), QFile::decodeName(target));
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    FILE* temp = std::tmpfile();
    // The duplicate keeps the temporary file open after fclose(), which closes only the stream's
    // own descriptor.
    file_ = ::dup(::fileno(temp));
    std::fclose(temp);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() { finish(); }

QByteArray StderrCapture::finish() {
    // A negative saved_ means the capture has ended, so the destructor after an explicit finish()
    // writes nothing twice.
    if (saved_ < 0) return captured_;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    captured_ = readWhole(file_);
    ::close(file_);
    file_ = -1;
    writeWhole(STDERR_FILENO, captured_);
    return captured_;
}

const QString& privateHome() { return homePath(); }

QList<QByteArray> lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QList<QByteArray> out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) out << line;
    return out;
}

namespace {

std::vector<WaitObserver*>& waitObservers() {
    static std::vector<WaitObserver*> observers;
    return observers;
}

} // namespace

void observeWaits(WaitObserver* observer) { waitObservers().push_back(observer); }

void unobserveWaits(WaitObserver* observer) { std::erase(waitObservers(), observer); }

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    // Observers are told only of waits on the application's thread.
    const bool main = QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    const auto tell = [main](void (WaitObserver::*what)()) {
        if (main)
            for (WaitObserver* o : std::vector<WaitObserver*>(waitObservers())) (o->*what)();
    };
    QDeadlineTimer deadline(timeoutMs);
    tell(&WaitObserver::testPolls);
    // The condition is tested before the deadline, so one that came true in the last turn still
    // counts.
    while (!done()) {
        if (deadline.hasExpired()) {
            tell(&WaitObserver::programRuns);
            return false;
        }
        tell(&WaitObserver::programRuns);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        tell(&WaitObserver::testPolls);
        QThread::msleep(5);
    }
    tell(&WaitObserver::programRuns);
    return true;
}

int runAllTests(int argc, char** argv) {
    return runAllTests(argc, argv, [](int& c, char** v) { return std::make_unique<QCoreApplication>(c, v); });
}

int runAllTests(int argc, char** argv, const AppFactory& makeApp) {
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    homePath() = home.path();
    const QByteArray root = QFile::encodeName(home.path());
    for (const char* sub : {"/data", "/config", "/run", "/cache"}) ::mkdir(QByteArray(root + sub).constData(), 0700);
    seedDictionaryCache(root);
    ::setenv("HOME", root.constData(), 1);
    ::setenv("XDG_DATA_HOME", QByteArray(root + "/data").constData(), 1);
    ::setenv("XDG_CONFIG_HOME", QByteArray(root + "/config").constData(), 1);
    ::setenv("XDG_CACHE_HOME", QByteArray(root + "/cache").constData(), 1);
    if (!std::getenv("PELMOR_TEST_KEYRING")) {
        // No test may reach the user's keyring.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", QByteArray(root + "/run").constData(), 1);
    }

    // Made after the environment is set, because Qt derives its standard paths from these
    // variables.
    const std::unique_ptr<QCoreApplication> app = makeApp(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int result;
    QByteArray errors;
    {
        StderrCapture capture;
        result = RUN_ALL_TESTS();
        errors = capture.finish();
    }
    // Overrides the result even when each test passed.
    if (errors.contains(secretMarker)) {
        std::fprintf(stdout, "FAILED: a test key appeared on standard error\n");
        return 1;
    }
    return result;
}

void withinDeadline(const char* what, std::chrono::seconds limit, const std::function<void()>& body) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, limit, [&] { return done; })) return;
        std::fprintf(stderr, "HANG: \"%s\" did not finish within %llds\n", what, (long long)limit.count());
        std::fflush(stderr);
        // Ends the process without destructors or exit handlers, which could wait on the stuck
        // body.
        std::_Exit(3);
    });
    body();
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the watchdog cannot miss it between testing done and going to
        // sleep.
        done = true;
    }
    finished.notify_one();
    watchdog.join();
}

} // namespace testsupport
