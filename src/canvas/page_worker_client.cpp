#include "canvas/page_worker_client.h"

#include "records/diag.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmor {

namespace {

using Clock = std::chrono::steady_clock;

// Waits a short while (so that a stop or a limit is seen soon) for a worker's output and appends what
// came to `buffer`. Returns the bytes read: 0 when the worker closed its end, -1 when nothing came yet;
// on a failure to read, -1 with the error number in `*error`.
ssize_t readSome(int fd, QByteArray& buffer, int* error) {
    *error = 0;
    pollfd ready{fd, POLLIN, 0};
    const int r = ::poll(&ready, 1, 50);
    if (r < 0 && errno != EINTR) *error = errno;
    if (r <= 0) return -1;
    constexpr qsizetype chunk = 256 * 1024;
    const qsizetype had = buffer.size();
    buffer.resize(had + chunk);
    const ssize_t n = ::read(fd, buffer.data() + had, size_t(chunk));
    const int readError = errno;
    buffer.resize(had + std::max<ssize_t>(n, 0));
    if (n < 0 && readError != EINTR && readError != EAGAIN) *error = readError;
    return n;
}

} // namespace

QString PageWorkerClient::installedProgram() {
    QStringList candidates;
    if (QCoreApplication::instance())
        candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/pelmor-deck-pages");
    candidates << QStringLiteral(PELMOR_BUILT_PAGE_WORKER);
    for (const QString& candidate : candidates)
        if (::access(fileio::nativePath(candidate).constData(), X_OK) == 0) return candidate;
    // Never none: a missing worker fails with its reason instead of the PDF being parsed here.
    return candidates.back();
}

PageWorkerClient::Setup PageWorkerClient::importSetup() {
    Setup setup;
    setup.program = installedProgram();
    setup.processes = std::clamp(QThread::idealThreadCount(), 1, maxProcesses);
    return setup;
}

PageWorkerClient::Setup PageWorkerClient::lessonPagesSetup() {
    Setup setup;
    setup.program = installedProgram();
    return setup;
}

PageWorkerClient::Setup PageWorkerClient::readerSetup() {
    Setup setup = lessonPagesSetup();
    setup.addressSpaceMiB = readerBudgetMiB;
    return setup;
}

int PageWorkerClient::workerAddressSpaceMiB(int budgetMiB, int processes) {
    return std::clamp(budgetMiB / std::max(processes, 1), 1, workerMaxMiB);
}

PageWorkerClient::PageWorkerClient(Setup setup) : setup_(std::move(setup)) {}

PageWorkerClient::~PageWorkerClient() { kill(); }

QString PageWorkerClient::reason(Limit limit) const {
    switch (limit) {
    case Limit::cpu:
        return QStringLiteral("超出了时间上限：%1 秒 CPU 时间").arg(setup_.cpuSeconds);
    case Limit::memory:
        return QStringLiteral("超出了内存上限：%1 MiB")
            .arg(workerAddressSpaceMiB(setup_.addressSpaceMiB, std::max(channels(), 1)));
    case Limit::wall:
        return QStringLiteral("超出了时间上限：%1 秒内没有完成").arg(setup_.wallSeconds);
    case Limit::none:
        break;
    }
    return {};
}

namespace {

const QString kEndedUnexpectedly = QStringLiteral("生成页面的进程意外结束");

// How a worker process ended by a signal or with an exit code, as the user reads it. SIGKILL is never the
// worker's own doing: the system (out of memory) or another program ended it.
QString endedBy(bool signaled, int number) {
    if (signaled)
        return number == SIGKILL ? QStringLiteral("生成页面的进程被系统或别的程序强行结束")
                                 : QStringLiteral("生成页面的进程因信号 %1 异常终止").arg(number);
    return QStringLiteral("生成页面的进程意外退出，退出码 %1").arg(number);
}

} // namespace

QString PageWorkerClient::endedReason() const {
    std::lock_guard lock(endMutex_);
    if (!reaped_ || killedHere_) return kEndedUnexpectedly;
    const bool signaled = WIFSIGNALED(status_);
    return endedBy(signaled, signaled ? WTERMSIG(status_) : WEXITSTATUS(status_));
}

QString PageWorkerClient::childEndedReason() const {
    // It dies as the first process ends, a moment after: that process's end, once seen, is its own. Looked
    // at without reaping, which stays channel 0's.
    for (int tries = 0; tries < 20; ++tries) {
        {
            std::lock_guard lock(endMutex_);
            bool seen = false, signaled = false;
            int number = 0;
            if (reaped_) {
                if (killedHere_) return kEndedUnexpectedly;
                seen = true;
                signaled = WIFSIGNALED(status_);
                number = signaled ? WTERMSIG(status_) : WEXITSTATUS(status_);
            } else if (pid_ > 0) {
                siginfo_t info{};
                if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
                    seen = true;
                    signaled = info.si_code != CLD_EXITED;
                    number = info.si_status;
                }
            }
            // A limit that ended the first process is that process's page's reason, not this one's.
            const bool limit = signaled ? number == SIGXCPU
                                        : number == PageWorker::exitTimeLimit || number == PageWorker::exitMemoryLimit;
            if (seen) return limit ? kEndedUnexpectedly : endedBy(signaled, number);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The first process lives on: this one alone ended, how only its parent saw.
    return kEndedUnexpectedly;
}

std::chrono::milliseconds PageWorkerClient::wallLimit() const {
    return std::chrono::seconds(std::max(setup_.wallSeconds, 1));
}

bool PageWorkerClient::send(const Channel& channel, std::int32_t word) const {
    return ::send(channel.requests.fd(), &word, sizeof word, MSG_NOSIGNAL) == ssize_t(sizeof word);
}

bool PageWorkerClient::start(fileio::FileHandle pdf, int* error) {
    // Every way of failing leaves no channel behind.
    const auto cannot = [this, error](const char* what, int e) {
        diag("deck", QLatin1String(what) + fileio::errnoText(e));
        channels_.clear();
        *error = e;
        return false;
    };
    const int count = std::clamp(setup_.processes, 1, maxProcesses);
    if (!pdf.isOpen()) return cannot("no page worker: ", EBADF);
    std::vector<fileio::FileHandle> workerEnds;
    for (int c = 0; c < count; ++c) {
        int ends[2], sockets[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return cannot("no page worker: ", errno);
        Channel channel{fileio::FileHandle(), fileio::FileHandle(ends[0])};
        workerEnds.emplace_back(ends[1]);
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return cannot("no page worker: ", errno);
        channel.requests = fileio::FileHandle(sockets[0]);
        workerEnds.emplace_back(sockets[1]);
        // Room for a whole page image, so that the worker goes on with its next page while the last one
        // is handed over (best effort: the system may hold pipes smaller).
        ::fcntl(channel.output.fd(), F_SETPIPE_SZ, 1 << 20);
        channels_.push_back(std::move(channel));
    }

    PageWorker::Limits limits;
    limits.cpuSeconds = setup_.cpuSeconds;
    limits.pageCpuSeconds = setup_.cpuSeconds;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    limits.addressSpaceMiB = workerAddressSpaceMiB(setup_.addressSpaceMiB, count);
#endif
    QList<QByteArray> args{fileio::nativePath(setup_.program)};
    for (const QString& a : PageWorker::arguments(limits, count)) args << a.toUtf8();
    std::vector<char*> argv;
    for (QByteArray& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The worker's descriptors are copied into place one after another: every source is first moved
    // above the targets' range, so that no copy overwrites a source still to be copied.
    workerEnds.insert(workerEnds.begin(), std::move(pdf));
    for (fileio::FileHandle& end : workerEnds) {
        const int high = ::fcntl(end.fd(), F_DUPFD_CLOEXEC, 64);
        if (high < 0) return cannot("no page worker: ", errno);
        end = fileio::FileHandle(high);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, workerEnds[0].fd(), STDIN_FILENO);
    for (int c = 0; c < count; ++c) {
        ::posix_spawn_file_actions_adddup2(&actions, workerEnds[size_t(1 + 2 * c)].fd(), PageWorker::outputDescriptor(c));
        ::posix_spawn_file_actions_adddup2(&actions, workerEnds[size_t(2 + 2 * c)].fd(), PageWorker::requestDescriptor(c));
    }
    ::posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE); // a worker whose reader went ends at its next write
    sigaddset(&defaults, SIGXCPU); // and one over its CPU budget at once
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int e = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (e) return cannot("could not start the page worker: ", e);
    pid_ = pid;
    return true;
}

bool PageWorkerClient::passingStartFailure(int error) {
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE;
}

bool PageWorkerClient::startRetrying(const fileio::FileHandle& pdf, int* error, const std::function<bool()>& stop) {
    auto delay = firstRetryDelay;
    for (int attempt = 0;; ++attempt) {
        // Each attempt on a descriptor of its own: a failed start closes the one it was given.
        const int copy = pdf.isOpen() ? ::fcntl(pdf.fd(), F_DUPFD_CLOEXEC, 0) : -1;
        if (copy < 0) {
            *error = pdf.isOpen() ? errno : EBADF;
        } else if (start(fileio::FileHandle(copy), error)) {
            return true;
        }
        if (attempt == startRetries || !passingStartFailure(*error)) return false;
        diag("deck", QStringLiteral("the page worker could not start (%1); trying again in %2 ms")
                         .arg(fileio::errnoText(*error))
                         .arg(delay.count()));
        for (const auto until = Clock::now() + delay; Clock::now() < until;) {
            if (stop && stop()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        delay *= 2;
    }
}

PageWorkerClient::Opening PageWorkerClient::open(const std::function<bool()>& stop) {
    Opening opening;
    if (channels_.empty()) return opening;
    Channel& first = channels_.front();
    // A worker gone already said before it went (which limit stopped it): that is read all the same.
    if (!send(first, PageWorker::copyComplete))
        diag("deck", QStringLiteral("the page worker could not be told the copy is complete: ") + fileio::errnoText(errno));
    QByteArray& buffer = first.read;
    PageWorker::FrameHeader header;
    Limit limit = Limit::none;
    const Clock::time_point until = Clock::now() + wallLimit();
    while (buffer.size() < qsizetype(sizeof header)) {
        if (stop && stop()) {
            opening.stopped = true;
            return opening;
        }
        if (Clock::now() >= until) {
            limit = Limit::wall;
            break;
        }
        int error = 0;
        const ssize_t n = readSome(first.output.fd(), buffer, &error);
        if (error || n == 0) break;
    }
    const bool framed = buffer.size() >= qsizetype(sizeof header);
    if (framed) std::memcpy(&header, buffer.constData(), sizeof header);
    if (framed && header.page == PageWorker::copyComplete && header.length >= 0) {
        opening.pages = header.length;
        buffer.remove(0, sizeof header); // the rest is channel 0's first page
        return opening;
    }
    if (limit == Limit::wall) kill();
    Limit ending = Limit::none;
    const QString how = endFirstProcess(&ending);
    if (framed && header.page == PageWorker::copyComplete && header.length == PageWorker::timeLimit) limit = Limit::cpu;
    if (framed && header.page == PageWorker::copyComplete && header.length == PageWorker::memoryLimit) limit = Limit::memory;
    if (ending != Limit::none) limit = ending;
    diag("deck", QStringLiteral("the page worker could not open the PDF: it ") + how);
    opening.limit = reason(limit);
    // A worker that said nothing (not even that this is no PDF) ended for a reason of its own.
    if (limit == Limit::none && !framed) opening.ended = endedReason();
    return opening;
}

PageWorkerClient::Served PageWorkerClient::serve(int channel, const PageWorker::Orders& orders) {
    Served served;
    if (channel < 0 || channel >= channels()) return served;
    Channel& ch = channels_[size_t(channel)];
    std::deque<int> asked;
    bool exhausted = false;
    // A request that could not be sent: the worker is gone. What it wrote before it went (which limit
    // stopped it) is still read, and its end follows.
    bool gone = false;
    const auto lost = [&](const QString& what) {
        diag("deck", QStringLiteral("the page worker could not be %1: ").arg(what) + fileio::errnoText(errno));
        gone = true;
    };
    if (const QSize box = PageWorker::boundedFit(orders.fitInto); !box.isEmpty() &&
        !(send(ch, PageWorker::fitInto) && send(ch, box.width()) && send(ch, box.height())))
        lost(QStringLiteral("told the page size"));
    Clock::time_point until = Clock::now() + wallLimit(); // for the oldest page asked
    const auto ask = [&] {
        while (!exhausted && !gone && asked.size() < 2) {
            const std::optional<int> page = orders.next();
            if (!page) {
                exhausted = true;
                ::shutdown(ch.requests.fd(), SHUT_WR); // the worker ends after the pages it has
                return;
            }
            if (*page < 0) { // no page of any PDF; never a request of another kind
                orders.made(*page, std::nullopt);
                continue;
            }
            if (asked.empty()) until = Clock::now() + wallLimit();
            asked.push_back(*page);
            if (!send(ch, *page)) lost(QStringLiteral("asked for page %1").arg(*page + 1));
        }
    };
    // The worker ended (or is given up on) on the oldest page asked: that page is handed over as none,
    // after `orders.stopped` heard why (the limit, else `otherwise`).
    const auto ended = [&](Limit limit, const QString& what, const QString& otherwise) {
        const int page = asked.front();
        diag("deck", QStringLiteral("the page worker for page %1 %2").arg(page + 1).arg(what));
        const QString why = limit == Limit::none ? otherwise : reason(limit);
        if (!why.isEmpty() && orders.stopped) orders.stopped(page, why);
        orders.made(page, std::nullopt);
        return Served{Served::End::workerEnded, page, 0};
    };

    ask();
    QByteArray& buffer = ch.read;
    PageWorker::FrameHeader header;
    while (!asked.empty()) {
        if (orders.stop && orders.stop()) return {Served::End::stopped, asked.front(), 0};
        if (buffer.size() >= qsizetype(sizeof header)) {
            std::memcpy(&header, buffer.constData(), sizeof header);
            if (header.page == PageWorker::cannotFork) {
                diag("deck", QStringLiteral("the page worker could not fork the process for a channel"));
                return {Served::End::cannotFork, asked.front(), header.length > 0 ? header.length : EAGAIN};
            }
            if (header.page == asked.front() && header.length == PageWorker::timeLimit)
                return ended(Limit::cpu, QStringLiteral("stopped at its time limit"), {});
            if (header.page == asked.front() && header.length == PageWorker::memoryLimit)
                return ended(Limit::memory, QStringLiteral("stopped at its memory limit"), {});
            if (header.page != asked.front() || header.length == 0 || header.length < PageWorker::pageFailed ||
                header.length > PageWorker::maxImageBytes)
                return ended(Limit::none, QStringLiteral("sent something other than that page"),
                             QStringLiteral("生成页面的进程传回的数据有误"));
            const qsizetype frame = qsizetype(sizeof header) + std::max(header.length, 0);
            if (buffer.size() >= frame) {
                const int page = asked.front();
                asked.pop_front();
                std::optional<QByteArray> png;
                if (header.length > 0) png = buffer.mid(sizeof header, header.length);
                buffer.remove(0, frame);
                until = Clock::now() + wallLimit();
                orders.made(page, std::move(png));
                ask();
                continue;
            }
        }
        // Left running: the other channels' processes are its children, and their pages go on. It is
        // killed when the client ends.
        if (Clock::now() >= until) return ended(Limit::wall, QStringLiteral("did not finish it in time"), {});
        int error = 0;
        const ssize_t n = readSome(ch.output.fd(), buffer, &error);
        if (error)
            return ended(Limit::none, QStringLiteral("could not be read: ") + fileio::errnoText(error),
                         QStringLiteral("读不到生成页面的进程传回的数据（%1）").arg(fileio::errnoText(error)));
        if (n == 0) {
            // The first process's end tells how the worker went; the others are its children.
            if (channel != 0) return ended(Limit::none, QStringLiteral("stopped before it"), childEndedReason());
            Limit ending = Limit::none;
            const QString how = endFirstProcess(&ending);
            return ended(ending, QStringLiteral("stopped before it: it ") + how, endedReason());
        }
    }
    return served;
}

QString PageWorkerClient::endFirstProcess(Limit* limit) {
    std::unique_lock lock(endMutex_);
    if (pid_ > 0) {
        pid_t r = 0;
        for (int i = 0; i < 1000 && (r = ::waitpid(pid_, &status_, WNOHANG)) == 0; ++i) {
            lock.unlock();
            ::usleep(1000);
            lock.lock();
        }
        if (r == 0) {
            ::kill(pid_, SIGKILL);
            killedHere_ = true;
            while ((r = ::waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) {}
        }
        pid_ = 0;
        reaped_ = r > 0;
    }
    if (limit) {
        // A process whose last words could not be written still exits as its limit's handler does.
        const bool exited = reaped_ && WIFEXITED(status_);
        if ((reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGXCPU) ||
            (exited && WEXITSTATUS(status_) == PageWorker::exitTimeLimit))
            *limit = Limit::cpu;
        else if (exited && WEXITSTATUS(status_) == PageWorker::exitMemoryLimit)
            *limit = Limit::memory;
        else
            *limit = Limit::none;
    }
    if (!reaped_) return QStringLiteral("could not be waited for");
    if (WIFSIGNALED(status_))
        return QStringLiteral("was killed by signal %1 (%2)")
            .arg(WTERMSIG(status_))
            .arg(QString::fromUtf8(::strsignal(WTERMSIG(status_))));
    return QStringLiteral("ended with code %1").arg(WEXITSTATUS(status_));
}

void PageWorkerClient::end() { endFirstProcess(); }

void PageWorkerClient::kill() {
    std::lock_guard lock(endMutex_);
    if (pid_ <= 0) return;
    // The other processes get SIGKILL as their parent goes (see page_worker.cpp), stopped or not.
    ::kill(pid_, SIGKILL);
    killedHere_ = true;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) {}
    pid_ = 0;
    reaped_ = r > 0;
}

void PageWorkerClient::makePages(fileio::FileHandle pdf, const PageWorker::Orders& orders, Setup setup) {
    setup.processes = 1;
    PageWorkerClient client(std::move(setup));
    // Pages are given up, never made in this process, when the worker cannot start or open the PDF.
    const auto giveUp = [&](const QString& why) {
        while (const std::optional<int> page = orders.next()) {
            if (!why.isEmpty() && orders.stopped) orders.stopped(*page, why);
            orders.made(*page, std::nullopt);
        }
    };
    int error = 0;
    if (!client.startRetrying(pdf, &error, orders.stop)) {
        if (orders.stop && orders.stop()) return;
        return giveUp(QStringLiteral("无法启动生成页面的进程（%1）").arg(fileio::errnoText(error)));
    }
    const Opening opening = client.open(orders.stop);
    if (opening.stopped) return;
    if (opening.pages < 1) {
        if (const QString why = opening.limit.isEmpty() ? opening.ended : opening.limit; !why.isEmpty())
            if (const std::optional<int> first = orders.next()) {
                if (orders.stopped) orders.stopped(*first, why);
                orders.made(*first, std::nullopt);
            }
        return giveUp({});
    }
    const Served served = client.serve(0, orders);
    if (served.end == Served::End::finished) client.end();
    else if (served.end == Served::End::cannotFork) orders.made(served.page, std::nullopt);
}

} // namespace pelmor
