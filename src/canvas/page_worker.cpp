#include "canvas/page_worker.h"

#include "canvas/page_thumbnails.h"

#include <QIODevice>
#include <QPdfDocument>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pelmor::PageWorker {

namespace {

// A file read by position (pread), so that processes sharing its descriptor never move each other's
// offset.
class PositionalFile : public QIODevice {
public:
    explicit PositionalFile(int fd) : fd_(fd) {}
    bool isSequential() const override { return false; }
    qint64 size() const override {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? qint64(st.st_size) : 0;
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        for (;;) {
            const ssize_t n = ::pread(fd_, data, size_t(maxSize), off_t(pos()));
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    int fd_;
};

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The next page asked for on `fd`; false when the channel ended (or broke).
bool nextRequest(int fd, std::int32_t* page) {
    char* p = reinterpret_cast<char*>(page);
    size_t have = 0;
    while (have < sizeof *page) {
        const ssize_t n = ::read(fd, p + have, sizeof *page - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += size_t(n);
    }
    return true;
}

bool limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit r{soft, hard};
    return ::setrlimit(resource, &r) == 0;
}

// What a process stopped by a limit says before it ends (see the header); set only by the serving
// thread, read by the signal handlers.
volatile sig_atomic_t reportTo = -1; // the output of the channel being served
volatile sig_atomic_t reportPage = copyComplete;
volatile sig_atomic_t writing = 0;   // a frame is being written: nothing may come between its bytes
volatile sig_atomic_t outOfMemory = 0;

void lastWords(std::int32_t code) {
    if (reportTo < 0 || writing) return;
    const FrameHeader header{std::int32_t(reportPage), code};
    [[maybe_unused]] const ssize_t n = ::write(reportTo, &header, sizeof header);
}

void onCpuLimit(int) {
    lastWords(timeLimit);
    ::_exit(exitTimeLimit);
}

// A crash after a failed allocation is the address-space limit; the crash itself goes on as it was.
void onCrash(int signal) {
    if (outOfMemory) lastWords(memoryLimit);
    ::raise(signal); // the handler was reset on entry
}

void onNewFailure() {
    outOfMemory = 1;
    lastWords(memoryLimit);
    ::_exit(exitMemoryLimit);
}

void installLastWords() {
    static char altStack[64 * 1024]; // a crash of a stack overflow still says its last words
    stack_t stack{};
    stack.ss_sp = altStack;
    stack.ss_size = sizeof altStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds an asynchronous signal back until the thread calls into it, which a parse in
    // the PDF library may never do: there the signal's default action ends the worker, which the client
    // reads as the same limit.
    action.sa_handler = onCpuLimit;
    ::sigaction(SIGXCPU, &action, nullptr);
#endif
    action.sa_handler = onCrash;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE}) ::sigaction(signal, &action, nullptr);
    std::set_new_handler(onNewFailure);
}

bool writeFrame(int fd, const FrameHeader& header, const QByteArray* png) {
    writing = 1;
    const bool ok = writeAll(fd, &header, sizeof header) &&
                    (!png || header.length <= 0 || writeAll(fd, png->constData(), size_t(png->size())));
    writing = 0;
    return ok;
}

double cpuSecondsUsed() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

void allocationFailed() { outOfMemory = 1; }

QSize boundedFit(QSize box) {
    if (box.isEmpty()) return {};
    double scale = std::min({1.0, double(maxFitSide) / box.width(), double(maxFitSide) / box.height()});
    const double pixels = double(box.width()) * box.height() * scale * scale;
    if (pixels > double(maxFitPixels)) scale *= std::sqrt(double(maxFitPixels) / pixels);
    // Rounded down, so that the product stays within the bound.
    return {std::max(1, int(box.width() * scale)), std::max(1, int(box.height() * scale))};
}

QStringList arguments(const Limits& limits, int channels) {
    return {QString::number(limits.cpuSeconds), QString::number(limits.pageCpuSeconds),
            QString::number(limits.addressSpaceMiB), QString::number(channels)};
}

int run(int argc, char** argv) {
    if (argc != 5) return 2;
    const int cpuSeconds = std::atoi(argv[1]), pageCpuSeconds = std::atoi(argv[2]);
    const int addressSpaceMiB = std::atoi(argv[3]), channels = std::atoi(argv[4]);
    if (cpuSeconds < 1 || pageCpuSeconds < 1 || addressSpaceMiB < 0 || channels < 1 || channels > maxChannels) return 2;
    // Gone with the thread that started it; a parent already gone leaves nobody to read the pages.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 2;
    // Past the soft CPU limit SIGXCPU ends the worker (saying so); the hard one is left as inherited, so
    // that each page's budget can be set.
    installLastWords();
    rlimit cpu{};
    if (::getrlimit(RLIMIT_CPU, &cpu) != 0) return 2;
    const rlim_t cpuCap = cpu.rlim_max;
    if (!limit(RLIMIT_CPU, std::min(rlim_t(cpuSeconds), cpuCap), cpuCap) || !limit(RLIMIT_CORE, 0, 0) ||
        (addressSpaceMiB > 0 && !limit(RLIMIT_AS, rlim_t(addressSpaceMiB) << 20, rlim_t(addressSpaceMiB) << 20)))
        return 2;
    // Every page allocates and frees bitmaps of a few MiB; kept in the heap rather than handed back to
    // the system, they are not faulted in afresh for the next page (the address-space limit bounds them).
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20); // the largest glibc takes
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const auto pageBudget = [&] {
        return limit(RLIMIT_CPU, std::min(rlim_t(cpuSecondsUsed()) + 1 + rlim_t(pageCpuSeconds), cpuCap), cpuCap);
    };

    std::int32_t page = 0;
    if (!nextRequest(requestDescriptor(0), &page)) return 0;
    if (page != copyComplete || !pageBudget()) return 2;
    reportTo = outputDescriptor(0);
    PositionalFile input(STDIN_FILENO);
    QPdfDocument document;
    if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return 3;
    document.load(&input);
    // A locked document fails to load with a password error.
    const bool ready = document.status() == QPdfDocument::Status::Ready;
    const FrameHeader opened{copyComplete, ready ? std::max(0, document.pageCount()) : 0};
    if (!writeFrame(outputDescriptor(0), opened, nullptr)) return 4;
    if (opened.length < 1) return 3;

    // The other channels' processes, forked with the document open. A channel whose fork failed is
    // closed below: its reader sees it end.
    int channel = 0;
    std::vector<pid_t> children;
    const pid_t first = ::getpid();
    for (int c = 1; c < channels; ++c) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != first) ::_exit(2);
            channel = c;
            children.clear();
            break;
        }
        if (pid > 0) children.push_back(pid);
        else writeFrame(outputDescriptor(c), FrameHeader{cannotFork, errno}, nullptr);
    }
    for (int c = 0; c < channels; ++c)
        if (c != channel) {
            ::close(requestDescriptor(c));
            ::close(outputDescriptor(c));
        }

    const int requests = requestDescriptor(channel), output = outputDescriptor(channel);
    reportTo = output;
    int code = 0;
    QSize box(PageThumbnails::maxSide, PageThumbnails::maxSide);
    while (nextRequest(requests, &page)) {
        if (page == fitInto) {
            std::int32_t width = 0, height = 0;
            if (!nextRequest(requests, &width) || !nextRequest(requests, &height)) break;
            if (width < 1 || height < 1 || width > maxFitSide || height > maxFitSide ||
                std::int64_t(width) * height > maxFitPixels) {
                code = 2;
                break;
            }
            box = QSize(width, height);
            continue;
        }
        reportPage = page;
        outOfMemory = 0;
        if (!pageBudget()) {
            code = 2;
            break;
        }
        const auto png = PageThumbnails::pngData(document, page, box);
        FrameHeader header{page, outOfMemory ? memoryLimit : pageFailed};
        if (png && png->size() <= maxImageBytes) header.length = std::int32_t(png->size());
        if (!writeFrame(output, header, header.length > 0 ? &*png : nullptr)) {
            code = 4;
            break;
        }
    }
    if (channel != 0) ::_exit(code); // nothing of the first process's to tear down
    ::close(output);
    for (const pid_t child : children)
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    return code;
}

} // namespace pelmor::PageWorker
