/*
 * Carries a POSIX signal out of its handler into the Qt event loop through a non-blocking pipe.
 * onSignal writes the signal number as one byte, the notifier wakes on the read end, and drain
 * turns the bytes back into `received`. The handler finds the pipe through g_writeFd, which also
 * shows that a bridge is in place.
 */
#include "app/core/signal_bridge.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pelmor {

namespace {

// Read by the handler: only this lock-free integer and write(2), which is async-signal-safe.
std::atomic<int> g_writeFd{-1};

void onSignal(int signal) {
    const int saved = errno;
    const int fd = g_writeFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        // A full pipe drops the byte: the signals already waiting there are enough to act on.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    // write may have changed errno, which the interrupted code may be about to read.
    errno = saved;
}

} // namespace

SignalBridge::SignalBridge(const std::vector<int>& signals, QObject* parent) : QObject(parent) {
    int fds[2];
    if (g_writeFd.load() >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readFd_ = fds[0];
    writeFd_ = fds[1];
    // Stored before the handlers are installed, so that the first signal already finds the pipe.
    g_writeFd.store(writeFd_);
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalBridge::drain);
    for (int s : signals) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        Previous p{s, {}};
        if (::sigaction(s, &action, &p.action) == 0) previous_.push_back(p);
    }
}

SignalBridge::~SignalBridge() {
    for (const Previous& p : previous_) ::sigaction(p.signal, &p.action, nullptr);
    // A bridge that installed nothing still has -1 here and must leave the other bridge's
    // g_writeFd alone.
    if (writeFd_ >= 0) {
        g_writeFd.store(-1);
        ::close(writeFd_);
    }
    // The notifier must not outlive the descriptor it watches.
    delete notifier_;
    if (readFd_ >= 0) ::close(readFd_);
}

void SignalBridge::drain() {
    unsigned char buffer[64];
    for (;;) {
        const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
        // An empty pipe gives -1 at once because it is non-blocking; otherwise this loop would
        // hang the event loop.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) Q_EMIT received(int(buffer[i]));
    }
}

QString SignalBridge::name(int signal) {
    switch (signal) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: return QStringLiteral("signal %1").arg(signal);
    }
}

} // namespace pelmor
