#pragma once
// Shared helpers of the recognition tests: a Qt application object, waiting with the event loop running,
// and capturing standard error.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QString>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace pelmor::test {

inline QCoreApplication* app() {
    static int argc = 1;
    static char name[] = "recognition_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                      : new QCoreApplication(argc, argv);
    return instance;
}

// Runs the event loop until `done` holds or `ms` milliseconds passed; returns whether it holds.
inline bool waitFor(const std::function<bool()>& done, int ms = 60000) {
    app();
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

// How many descriptors of this process are open on `path` (a download's part file, say).
inline int descriptorsOn(const QString& path) {
    int count = 0;
    QDirIterator fds(QStringLiteral("/proc/self/fd"), QDir::Files | QDir::System);
    while (fds.hasNext())
        if (QFileInfo(fds.next()).symLinkTarget() == path) ++count;
    return count;
}

// Everything written to standard error while alive goes to a temporary file; text() reads it back.
class StderrCapture {
public:
    StderrCapture() {
        char path[] = "/tmp/pelmor-stderr-XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        close(fd_);
    }
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    QString text() const {
        QByteArray all;
        char buf[4096];
        off_t at = 0;
        for (;;) {
            ssize_t n = pread(fd_, buf, sizeof buf, at);
            if (n <= 0) break;
            all.append(buf, n);
            at += n;
        }
        return QString::fromUtf8(all);
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

} // namespace pelmor::test
