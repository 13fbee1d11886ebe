#include "canvas_screen/deck_importer.h"

#include "canvas/page_thumbnails.h"
#include "canvas/page_worker.h"
#include "records/diag.h"
#include "records/file_io.h"
#include "records/ids.h"
#include "records/migration.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QPdfDocument>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmor {

namespace {

const QString kThumbs = LessonDeck::thumbsFolderName;
const QString kPdf = LessonDeck::defaultFileName;

// Staging folders of imports running in this process; any other staging folder in a lesson folder
// was left by a run that never finished.
QMutex activeMutex;
QSet<QString> activeStaging;

void setActive(const QString& path, bool on) {
    QMutexLocker lock(&activeMutex);
    if (on) activeStaging.insert(path);
    else activeStaging.remove(path);
}

bool isActive(const QString& path) {
    QMutexLocker lock(&activeMutex);
    return activeStaging.contains(path);
}

Error posixError(int errnum, const QString& what) {
    return Error::posix(errnum, what + QStringLiteral("（") + fileio::errnoText(errnum) + QStringLiteral("）"));
}

bool exists(const QString& path) { return fileio::lstatError(path) != ENOENT; }

// Creates one folder; its parent must exist.
void makeFolder(const QString& path) {
    if (::mkdir(fileio::nativePath(path).constData(), 0755) != 0)
        throw posixError(errno, QStringLiteral("无法创建文件夹 ") + path);
}

// Copies everything `in` holds into `out`, a new file (not yet synchronised to disk).
void copyData(const fileio::FileHandle& in, const fileio::FileHandle& out) {
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in.fd(), buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw posixError(errno, QStringLiteral("无法读取所选文件"));
        if (n == 0) break;
        if (const int e = fileio::writeAll(out.fd(), QByteArrayView(buffer.constData(), n)))
            throw posixError(e, QStringLiteral("无法复制讲义"));
    }
}

// What stopped a worker process, for the user.
QString limitReason(std::int32_t code, const DeckImporter::Rendering& rendering, int processes) {
    if (code == PageWorker::timeLimit)
        return QStringLiteral("超出了时间上限：%1 秒 CPU 时间").arg(rendering.cpuSeconds);
    if (code == PageWorker::memoryLimit)
        return QStringLiteral("超出了内存上限：%1 MiB")
            .arg(DeckImporter::workerAddressSpaceMiB(rendering.addressSpaceMiB, processes));
    return {};
}

Error cannotStartWorker(int error) {
    return posixError(error, QStringLiteral("无法启动生成讲义页面的进程，未导入"));
}

// Moves an item within one file system without replacing anything already there.
int moveNoReplace(const QString& from, const QString& to) {
    const QByteArray a = fileio::nativePath(from), b = fileio::nativePath(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace flag: the existence test just before stands in for it.
    if (exists(to)) return EEXIST;
    return ::rename(a.constData(), b.constData()) == 0 ? 0 : errno;
}

// Removes staging folders of imports that never finished (a crash, a quit during the preparation).
// Anything else under a staging name, a symbolic link included, is removed itself and never walked.
void removeStaleStaging(const QString& lessonFolder) {
    const QDir dir(lessonFolder);
    const QStringList names = dir.entryList({QString(DeckImporter::stagingPrefix) + QLatin1Char('*')},
                                            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        if (isActive(path)) continue;
        if (const int e = fileio::removeTree(path))
            diag("deck", QStringLiteral("could not remove what an earlier import left: ") + name +
                             QStringLiteral(" (") + fileio::errnoText(e) + QLatin1Char(')'));
        else
            diag("deck", QStringLiteral("removed a staging folder left by an earlier import: ") + name);
    }
}

// One preparation's pages, shared by the threads that make them. The threads start (and their workers
// with them) while the copy is still being written and checked; begin() then tells them the document.
// Pages are handed out in order from one queue, so a slow page never holds up a fixed share of others,
// every page below the lowest failure is attempted (as a sequential loop would) and no page above it
// is started.
struct PageRun {
    PageRun(const QString& pdfCopy, const QString& thumbs, const std::function<bool()>& stop,
            const std::function<void(int, int)>& progress)
        : pdfCopy(pdfCopy), thumbs(thumbs), stop(stop), progress(progress) {}
    // Ends a run that did not finish (a failure before or during its pages): no further page is handed
    // out, and the threads drop what they were waiting for.
    ~PageRun() {
        cancelled = true;
        begin(0);
        for (std::thread& t : threads) t.join();
    }
    PageRun(const PageRun&) = delete;
    PageRun& operator=(const PageRun&) = delete;

    QString pdfCopy;
    QString thumbs;
    const std::function<bool()>& stop;
    const std::function<void(int, int)>& progress;
    std::vector<std::thread> threads;
    QPdfDocument* document = nullptr; // set by begin(), before `begun`; none when workers make the pages
    int pages = 0;
    bool begun = false;
    std::mutex beginMutex;
    std::condition_variable beganChanged;
    std::atomic<bool> cancelled{false};
    std::mutex renderer; // the in-process renderer is not thread-safe
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<int> lowestFailure{std::numeric_limits<int>::max()};
    std::mutex failureMutex;
    std::map<int, std::exception_ptr> failures; // by page index

    // The page count of the checked document (0: no pages to make), and the document when the pages are
    // made in this process; the first call counts.
    void begin(int count, QPdfDocument* checked = nullptr) {
        {
            std::lock_guard lock(beginMutex);
            if (begun) return;
            document = checked;
            pages = count;
            begun = true;
        }
        beganChanged.notify_all();
    }
    void awaitBegin() {
        std::unique_lock lock(beginMutex);
        beganChanged.wait(lock, [this] { return begun; });
    }
    // Waits for the threads; throws the failure of the lowest page that failed.
    void finish() {
        for (std::thread& t : threads) t.join();
        threads.clear();
        if (!failures.empty()) std::rethrow_exception(failures.begin()->second);
    }

    // The next page to make; none (-1) when every page was handed out or a lower one failed.
    int take() {
        const int page = next++;
        return page < pages && page < lowestFailure.load() ? page : -1;
    }
    void stopIfAsked() const {
        if (cancelled || (stop && stop())) throw DeckImporter::Failure::lessonChanged();
    }
    void fail(int page, std::exception_ptr failure) {
        std::lock_guard lock(failureMutex);
        failures.emplace(page, std::move(failure));
        int seen = lowestFailure.load();
        while (page < seen && !lowestFailure.compare_exchange_weak(seen, page)) {}
    }
    void store(int page, QByteArrayView png) {
        fileio::atomicWrite(thumbs + QLatin1Char('/') + QString::number(page) + QStringLiteral(".png"), png);
        const int finished = ++done;
        if (progress) progress(finished, pages);
    }
};

// Makes pages in this process; `current` follows the page being made.
void renderHere(PageRun& run, int& current) {
    run.awaitBegin();
    for (;;) {
        current = std::numeric_limits<int>::max();
        run.stopIfAsked();
        if ((current = run.take()) < 0) return;
        QImage rendered;
        {
            std::lock_guard lock(run.renderer);
            rendered = PageThumbnails::render(*run.document, current);
        }
        const auto png = PageThumbnails::encode(rendered);
        rendered = QImage();
        if (!png) throw DeckImporter::Failure::thumbnail(current);
        run.store(current, *png);
    }
}

// A started worker process: killed and reaped when it goes, unless it was reaped already.
class Worker {
public:
    explicit Worker(pid_t pid) : pid_(pid) {}
    ~Worker() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Waits a moment for the worker to end by itself (it has closed its output), then kills it;
    // returns how it ended. `cpuLimit` tells whether the CPU limit ended it.
    QString end(bool* cpuLimit = nullptr) {
        if (pid_ > 0) {
            pid_t r = 0;
            for (int i = 0; i < 1000 && (r = ::waitpid(pid_, &status_, WNOHANG)) == 0; ++i) ::usleep(1000);
            if (r == 0) {
                ::kill(pid_, SIGKILL);
                while ((r = ::waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) {}
            }
            pid_ = 0;
            waited_ = r > 0;
        }
        if (cpuLimit) *cpuLimit = waited_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGXCPU;
        if (!waited_) return QStringLiteral("could not be waited for");
        if (WIFSIGNALED(status_))
            return QStringLiteral("was killed by signal %1 (%2)").arg(WTERMSIG(status_)).arg(QString::fromUtf8(::strsignal(WTERMSIG(status_))));
        return QStringLiteral("ended with code %1").arg(WEXITSTATUS(status_));
    }

private:
    pid_t pid_;
    int status_ = 0;
    bool waited_ = false;
};

// The page workers of one preparation (see canvas/page_worker.h): one started process and a channel
// per page thread. Declared before the threads that read the channels, so it goes after them.
struct Workers {
    struct Channel {
        fileio::FileHandle requests; // a socket: a request to a worker that is gone fails instead of raising SIGPIPE
        fileio::FileHandle output;
    };
    std::unique_ptr<Worker> process;
    std::vector<Channel> channels;
    std::int32_t openStoppedBy = 0; // the limit that stopped the worker while it opened the PDF

    // Starts the worker on the copy with `count` channels; false (and nothing started) when it cannot,
    // with the error number in `*failure`.
    bool start(const QString& program, const QString& pdfCopy, int count, const DeckImporter::Rendering& rendering,
               int* failure) {
        int error = 0;
        fileio::FileHandle pdf = fileio::openForReading(pdfCopy, fileio::Links::refuse, &error);
        if (!pdf.isOpen()) {
            diag("deck", QStringLiteral("no page worker: ") + fileio::errnoText(error));
            *failure = error;
            return false;
        }
        return start(program, std::move(pdf), count, rendering, failure);
    }
    // The same on an open descriptor of the PDF.
    bool start(const QString& program, fileio::FileHandle pdf, int count, const DeckImporter::Rendering& rendering,
               int* failure) {
        // Every way of failing leaves no channel behind.
        const auto cannot = [this, failure](const char* what, int error) {
            diag("deck", QLatin1String(what) + fileio::errnoText(error));
            channels.clear();
            *failure = error;
            return false;
        };
        int error = 0;
        std::vector<fileio::FileHandle> workerEnds;
        for (int c = 0; c < count; ++c) {
            int ends[2], sockets[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return cannot("no page worker: ", errno);
            Channel channel{fileio::FileHandle(), fileio::FileHandle(ends[0])};
            workerEnds.emplace_back(ends[1]);
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return cannot("no page worker: ", errno);
            channel.requests = fileio::FileHandle(sockets[0]);
            workerEnds.emplace_back(sockets[1]);
            // Room for a whole page image, so that the worker goes on with its next page while the
            // thread stores the last one (best effort: the system may hold pipes smaller).
            ::fcntl(channel.output.fd(), F_SETPIPE_SZ, 1 << 20);
            channels.push_back(std::move(channel));
        }

        PageWorker::Limits limits;
        limits.cpuSeconds = rendering.cpuSeconds;
        limits.pageCpuSeconds = rendering.cpuSeconds;
#if !defined(__SANITIZE_ADDRESS__)
        limits.addressSpaceMiB = DeckImporter::workerAddressSpaceMiB(rendering.addressSpaceMiB, count);
#endif
        QList<QByteArray> args{fileio::nativePath(program)};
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
        error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        if (error) return cannot("could not start the page worker: ", error);
        process = std::make_unique<Worker>(pid);
        return true;
    }

    // Lets the worker open the complete copy and waits for its page count: 0 when it is no PDF, is
    // locked or has no pages. Throws invalidPDF with the limit that stopped the worker, or
    // lessonChanged when `stop` asks.
    int open(const std::function<bool()>& stop, const DeckImporter::Rendering& rendering, int count) {
        Channel& first = channels.front();
        const std::int32_t word = PageWorker::copyComplete;
        PageWorker::FrameHeader header;
        char* into = reinterpret_cast<char*>(&header);
        size_t have = 0;
        if (::send(first.requests.fd(), &word, sizeof word, MSG_NOSIGNAL) == ssize_t(sizeof word)) {
            while (have < sizeof header) {
                if (stop && stop()) throw DeckImporter::Failure::lessonChanged();
                pollfd ready{first.output.fd(), POLLIN, 0};
                const int r = ::poll(&ready, 1, 50);
                if (r < 0 && errno != EINTR) break;
                if (r <= 0) continue;
                const ssize_t n = ::read(first.output.fd(), into + have, sizeof header - have);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                have += size_t(n);
            }
        }
        if (have == sizeof header && header.page == PageWorker::copyComplete && header.length >= 0) return header.length;
        bool cpuLimit = false;
        const QString how = process->end(&cpuLimit);
        std::int32_t code = have == sizeof header && header.page == PageWorker::copyComplete ? header.length : 0;
        if (cpuLimit) code = PageWorker::timeLimit;
        openStoppedBy = code;
        diag("deck", QStringLiteral("the page worker could not open the PDF: it ") + how);
        const QString reason = limitReason(code, rendering, count);
        if (reason.isEmpty()) throw DeckImporter::Failure::invalidPDF();
        throw DeckImporter::Failure::invalidPDF(reason);
    }
};

// Waits a short while (so that a stop is seen soon) for a worker's output and appends what came to
// `buffer`. Returns the bytes read: 0 when the worker closed its end, -1 when nothing came yet; on a
// failure to read, -1 with the error number in `*error`.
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

// Makes pages through one worker channel; `current` follows the oldest page asked for.
void renderInWorker(PageRun& run, Workers::Channel& channel, Worker* firstProcess, const DeckImporter::Rendering& rendering,
                    int processes, int& current) {
    const auto stopped = [&](std::int32_t code, const QString& what) {
        diag("deck", QStringLiteral("the page worker for page %1 %2").arg(current + 1).arg(what));
        const QString reason = limitReason(code, rendering, processes);
        if (reason.isEmpty()) throw DeckImporter::Failure::thumbnail(current);
        throw DeckImporter::Failure::thumbnail(current, reason);
    };
    const auto broken = [&](const QString& what) { stopped(0, what); };
    // Two pages asked ahead: the worker renders the next while this thread stores the last.
    std::deque<int> asked;
    bool exhausted = false;
    const auto ask = [&] {
        while (!exhausted && asked.size() < 2) {
            const std::int32_t page = run.take();
            if (page < 0) {
                exhausted = true;
                ::shutdown(channel.requests.fd(), SHUT_WR); // the worker ends after the pages it has
                break;
            }
            asked.push_back(page);
            if (::send(channel.requests.fd(), &page, sizeof page, MSG_NOSIGNAL) != ssize_t(sizeof page)) {
                // A worker gone already: what it said before it went (which limit stopped it) is read
                // below, and its end follows.
                diag("deck", QStringLiteral("the page worker could not be asked for page %1: ").arg(page + 1) +
                                 fileio::errnoText(errno));
                exhausted = true;
                break;
            }
        }
    };
    run.awaitBegin();
    ask();
    QByteArray buffer;
    PageWorker::FrameHeader header;
    while (!asked.empty()) {
        current = asked.front();
        run.stopIfAsked();
        if (buffer.size() >= qsizetype(sizeof header)) {
            std::memcpy(&header, buffer.constData(), sizeof header);
            if (header.page == PageWorker::cannotFork)
                throw cannotStartWorker(header.length > 0 ? header.length : EAGAIN);
            if (header.page == current && (header.length == PageWorker::timeLimit || header.length == PageWorker::memoryLimit))
                stopped(header.length, header.length == PageWorker::timeLimit ? QStringLiteral("stopped at its time limit")
                                                                                : QStringLiteral("stopped at its memory limit"));
            if (header.page != current || header.length == 0 || header.length < PageWorker::pageFailed ||
                header.length > PageWorker::maxImageBytes)
                broken(QStringLiteral("sent something other than that page")); // killed as the worker goes
            if (header.length < 0) throw DeckImporter::Failure::thumbnail(current);
            const qsizetype frame = qsizetype(sizeof header) + header.length;
            if (buffer.size() >= frame) {
                run.store(current, QByteArrayView(buffer.constData() + sizeof header, header.length));
                buffer.remove(0, frame);
                asked.pop_front();
                ask();
                continue;
            }
        }
        int error = 0;
        const ssize_t n = readSome(channel.output.fd(), buffer, &error);
        if (error) broken(QStringLiteral("could not be read: ") + fileio::errnoText(error));
        // The first process's end tells how the worker went; the others are its children.
        if (n == 0) {
            bool cpuLimit = false;
            const QString how = firstProcess ? QStringLiteral(": it ") + firstProcess->end(&cpuLimit) : QString();
            stopped(cpuLimit ? PageWorker::timeLimit : 0, QStringLiteral("stopped before it") + how);
        }
    }
}

// Makes pages through `channel` (or in this process when there is none) until none is left; a failure
// is recorded at its page.
void makePages(PageRun& run, Workers::Channel* channel, Worker* firstProcess, const DeckImporter::Rendering& rendering,
               int processes) {
    // A stop seen with no page in hand ranks after every page's failure.
    int current = std::numeric_limits<int>::max();
    try {
        if (channel) renderInWorker(run, *channel, firstProcess, rendering, processes, current);
        else renderHere(run, current);
    } catch (...) {
        run.fail(current, std::current_exception());
    }
}

} // namespace

// ---- Failure

DeckImporter::Failure::Failure(Case c, const QString& text, std::optional<int> pageIndex)
    : Error(QStringLiteral("DeckImporter.Failure"), int(c), text), case_(c), pageIndex_(pageIndex) {}

DeckImporter::Failure DeckImporter::Failure::thumbnail(int pageIndex) {
    return {Case::thumbnail,
            QStringLiteral("讲义第 ") + QString::number(qint64(pageIndex) + 1) + QStringLiteral(" 页无法生成缩略图，未导入。"),
            pageIndex};
}
DeckImporter::Failure DeckImporter::Failure::thumbnail(int pageIndex, const QString& reason) {
    return {Case::thumbnail,
            QStringLiteral("讲义第 ") + QString::number(qint64(pageIndex) + 1) + QStringLiteral(" 页无法生成缩略图（") + reason +
                QStringLiteral("），未导入。"),
            pageIndex};
}
DeckImporter::Failure DeckImporter::Failure::invalidPDF() {
    return {Case::invalidPDF, QStringLiteral("无法读取 PDF：文件损坏、已加密或没有页面。请先解锁并导出 PDF。")};
}
DeckImporter::Failure DeckImporter::Failure::invalidPDF(const QString& reason) {
    return {Case::invalidPDF, QStringLiteral("无法读取 PDF：读取这个文件") + reason + QStringLiteral("，文件可能已损坏。未导入。")};
}
DeckImporter::Failure DeckImporter::Failure::alreadyImported() {
    return {Case::alreadyImported, QStringLiteral("这节课已有讲义或同名文件。为保留页码关联，暂不支持覆盖讲义。")};
}
DeckImporter::Failure DeckImporter::Failure::lessonChanged() {
    return {Case::lessonChanged, QStringLiteral("课程已切换或变为只读，未导入讲义。")};
}

// ---- phases

int DeckImporter::workerAddressSpaceMiB(int budgetMiB, int processes) {
    return std::clamp(budgetMiB / std::max(processes, 1), 1, workerMaxMiB);
}

DeckImporter::Rendering DeckImporter::defaultRendering() {
    Rendering rendering;
    rendering.parallel = std::clamp(QThread::idealThreadCount(), 1, maxRenderThreads);
    QStringList candidates;
    if (QCoreApplication::instance())
        candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/pelmor-deck-pages");
    candidates << QStringLiteral(PELMOR_BUILT_PAGE_WORKER);
    // Never none: a missing worker fails the import with its reason instead of parsing the PDF here.
    rendering.workerProgram = candidates.back();
    for (const QString& candidate : candidates) {
        if (::access(fileio::nativePath(candidate).constData(), X_OK) == 0) {
            rendering.workerProgram = candidate;
            break;
        }
    }
    return rendering;
}

DeckImporter::Rendering DeckImporter::readerRendering() {
    Rendering rendering = defaultRendering();
    rendering.parallel = 1;
    rendering.addressSpaceMiB = readerBudgetMiB;
    return rendering;
}

DeckImporter::Prepared DeckImporter::prepare(const QString& pdfFile, const QString& lessonFolder,
                                             const std::function<bool()>& stop,
                                             const std::function<void(int, int)>& progress) {
    return prepare(pdfFile, lessonFolder, stop, progress, defaultRendering());
}

DeckImporter::Prepared DeckImporter::prepare(const QString& pdfFile, const QString& lessonFolder,
                                             const std::function<bool()>& stop,
                                             const std::function<void(int, int)>& progress,
                                             const Rendering& rendering) {
    removeStaleStaging(lessonFolder);
    const QString staging = QDir(lessonFolder).filePath(QString(stagingPrefix) + uuidText(newUuid()));
    makeFolder(staging);
    setActive(staging, true);
    // Every failure from here on removes the staging folder and passes the first error on.
    try {
        const QString copy = staging + QLatin1Char('/') + kPdf;
        // The user chose this file: a link is followed, but a FIFO or a device is never waited on.
        int openError = 0;
        const fileio::FileHandle in = fileio::openForReading(pdfFile, fileio::Links::follow, &openError);
        if (!in.isOpen()) throw posixError(openError, QStringLiteral("无法读取所选文件"));
        const fileio::FileHandle out = fileio::openNoFollow(copy, O_WRONLY | O_CREAT | O_EXCL, 0644, &openError);
        if (!out.isOpen()) throw posixError(openError, QStringLiteral("无法复制讲义"));
        const QString thumbs = staging + QLatin1Char('/') + kThumbs;
        makeFolder(thumbs);

        // Declared first: it outlives the threads that read it.
        QPdfDocument document;
        // The worker starts up (a good part of its time) while the copy is written.
        const int threads = std::clamp(rendering.parallel, 1, maxRenderThreads);
        const bool inProcess = rendering.workerProgram.isEmpty();
        Workers workers;
        int startError = 0;
        if (!inProcess && !workers.start(rendering.workerProgram, copy, threads, rendering, &startError))
            throw cannotStartWorker(startError);
        PageRun run(copy, thumbs, stop, progress);
        for (int t = 0; t < threads; ++t) {
            Workers::Channel* channel = inProcess ? nullptr : &workers.channels[size_t(t)];
            Worker* firstProcess = !inProcess && t == 0 ? workers.process.get() : nullptr;
            run.threads.emplace_back(
                [&run, channel, firstProcess, &rendering, threads] { makePages(run, channel, firstProcess, rendering, threads); });
        }
        copyData(in, out);
        // The PDF is outside data: it is parsed where the worker's limits stop a file that never ends
        // parsing or takes all memory, never in this process.
        int pages = 0;
        if (inProcess) {
            // A locked (encrypted) document fails to load with a password error.
            if (document.load(copy) == QPdfDocument::Error::None) pages = document.pageCount();
        } else {
            pages = workers.open(stop, rendering, threads);
        }
        if (pages < 1) throw Failure::invalidPDF();
        run.begin(pages, inProcess ? &document : nullptr);
        // On disk before the deck is installed; the pages are made meanwhile.
        if (const int e = fileio::syncFd(out.fd())) throw posixError(e, QStringLiteral("无法复制讲义"));
        run.finish();
        if (workers.process) workers.process->end();

        Prepared prepared{staging, LessonDeck{}};
        prepared.deck.fileName = kPdf;
        prepared.deck.pageCount = pages;
        for (int i = 0; i < pages; ++i) prepared.deck.pages.push_back({newUuid(), i, std::nullopt, std::nullopt});
        return prepared;
    } catch (...) {
        fileio::removeTree(staging);
        setActive(staging, false);
        throw;
    }
}

bool DeckImporter::makeLessonPages(fileio::FileHandle pdf, const PageWorker::Orders& orders, const Rendering& rendering) {
    if (rendering.workerProgram.isEmpty()) return false;
    // The pages are given up, never made in this process, when the worker cannot start or open the PDF.
    const auto giveUp = [&] {
        while (const std::optional<int> page = orders.next()) orders.made(*page, std::nullopt);
        return true;
    };
    // Which limit stopped the worker on a page, told before the page is handed over as none.
    const auto limited = [&](int page, std::int32_t code) {
        const QString reason = limitReason(code, rendering, 1);
        if (!reason.isEmpty() && orders.stopped) orders.stopped(page, reason);
    };
    Workers workers;
    int startError = 0;
    if (!workers.start(rendering.workerProgram, std::move(pdf), 1, rendering, &startError)) return giveUp();
    try {
        // The copy is complete: the worker opens it under its limits and says how many pages it has.
        if (workers.open(orders.stop, rendering, 1) < 1) return giveUp();
    } catch (const Failure&) {
        if (orders.stop()) return true;
        std::optional<int> first = orders.next();
        if (first) {
            limited(*first, workers.openStoppedBy);
            orders.made(*first, std::nullopt);
        }
        return giveUp();
    }
    Workers::Channel& channel = workers.channels[0];
    const auto send = [&](std::int32_t word) {
        return ::send(channel.requests.fd(), &word, sizeof word, MSG_NOSIGNAL) == ssize_t(sizeof word);
    };
    if (const QSize box = PageWorker::boundedFit(orders.fitInto); !box.isEmpty() &&
        !(send(PageWorker::fitInto) && send(box.width()) && send(box.height()))) {
        diag("deck", QStringLiteral("the page worker could not be told the page size: ") + fileio::errnoText(errno));
        return giveUp();
    }
    // Two pages asked ahead: the worker renders the next while the last is handed over.
    std::deque<int> asked;
    bool exhausted = false;
    const auto ask = [&] {
        while (!exhausted && asked.size() < 2) {
            const std::optional<int> page = orders.next();
            if (!page) {
                exhausted = true;
                ::shutdown(channel.requests.fd(), SHUT_WR); // the worker ends after the pages it has
                return true;
            }
            asked.push_back(*page);
            if (!send(*page)) return false;
        }
        return true;
    };
    const auto broken = [&](const QString& what) {
        diag("deck", QStringLiteral("the page worker for page %1 %2").arg(asked.front() + 1).arg(what));
        orders.made(asked.front(), std::nullopt);
        return true;
    };
    if (!ask()) return broken(QStringLiteral("could not be asked for it: ") + fileio::errnoText(errno));
    QByteArray buffer;
    PageWorker::FrameHeader header;
    while (!asked.empty()) {
        if (orders.stop()) return true; // the worker is killed as it goes
        if (buffer.size() >= qsizetype(sizeof header)) {
            std::memcpy(&header, buffer.constData(), sizeof header);
            if (header.page == asked.front() &&
                (header.length == PageWorker::timeLimit || header.length == PageWorker::memoryLimit)) {
                limited(asked.front(), header.length);
                return broken(header.length == PageWorker::timeLimit ? QStringLiteral("stopped at its time limit")
                                                                      : QStringLiteral("stopped at its memory limit"));
            }
            if (header.page != asked.front() || header.length == 0 || header.length < -1 ||
                header.length > PageWorker::maxImageBytes)
                return broken(QStringLiteral("sent something other than that page"));
            const qsizetype frame = qsizetype(sizeof header) + std::max(header.length, 0);
            if (buffer.size() >= frame) {
                orders.made(asked.front(), header.length < 0 ? std::nullopt
                                                             : std::optional(buffer.mid(sizeof header, header.length)));
                buffer.remove(0, frame);
                asked.pop_front();
                if (!ask()) return broken(QStringLiteral("could not be asked for it: ") + fileio::errnoText(errno));
                continue;
            }
        }
        int error = 0;
        const ssize_t n = readSome(channel.output.fd(), buffer, &error);
        if (error) return broken(QStringLiteral("could not be read: ") + fileio::errnoText(error));
        if (n == 0) {
            bool cpuLimit = false;
            const QString how = workers.process->end(&cpuLimit);
            if (cpuLimit) limited(asked.front(), PageWorker::timeLimit);
            return broken(QStringLiteral("stopped before it: it ") + how);
        }
    }
    workers.process->end();
    return true;
}

std::optional<QByteArray> DeckImporter::thumbnailData(QPdfDocument& document, int pageIndex) {
    return PageThumbnails::pngData(document, pageIndex);
}

LessonCanvas DeckImporter::install(const Prepared& prepared, const QString& lessonFolder, LessonCanvas canvas) {
    const QDir folder(lessonFolder);
    if (canvas.deck || exists(folder.filePath(kPdf)) || exists(folder.filePath(kThumbs))) throw Failure::alreadyImported();

    QStringList moved;
    const auto undoMoves = [&] {
        for (const QString& path : moved) fileio::removeTree(path);
    };
    for (const QString& name : {kPdf, kThumbs}) {
        const QString target = folder.filePath(name);
        if (const int e = moveNoReplace(prepared.directory + QLatin1Char('/') + name, target)) {
            undoMoves();
            throw posixError(e, QStringLiteral("无法把讲义移入课程文件夹"));
        }
        moved << target;
    }

    canvas.deck = prepared.deck;
    try {
        Migration::writeCanvas(canvas, lessonFolder);
    } catch (...) {
        undoMoves();
        throw;
    }
    return canvas;
}

void DeckImporter::discard(const Prepared& prepared) {
    fileio::removeTree(prepared.directory);
    setActive(prepared.directory, false);
}

} // namespace pelmor
