#include "canvas/page_worker.h"

#include "canvas/page_thumbnails.h"

#include <QFile>
#include <QPdfDocument>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pelmor::PageWorker {

namespace {

bool writeAll(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The next page asked for; false when the channel ended (or broke).
bool nextRequest(std::int32_t* page) {
    char* p = reinterpret_cast<char*>(page);
    size_t have = 0;
    while (have < sizeof *page) {
        const ssize_t n = ::read(requestChannel, p + have, sizeof *page - have);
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

double cpuSecondsUsed() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

QStringList arguments(const Limits& limits) {
    return {QString::number(limits.cpuSeconds), QString::number(limits.pageCpuSeconds),
            QString::number(limits.addressSpaceMiB)};
}

int run(int argc, char** argv) {
    if (argc != 4) return 2;
    const int cpuSeconds = std::atoi(argv[1]), pageCpuSeconds = std::atoi(argv[2]);
    const int addressSpaceMiB = std::atoi(argv[3]);
    if (cpuSeconds < 1 || pageCpuSeconds < 1 || addressSpaceMiB < 0) return 2;
    // Gone with the thread that started it; a parent already gone leaves nobody to read the pages.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 2;
    // Past the soft CPU limit SIGXCPU ends the worker; the hard one is left as inherited, so that each
    // page's budget can be set.
    ::signal(SIGXCPU, SIG_DFL);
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

    QFile input;
    QPdfDocument document;
    bool opened = false;
    std::int32_t page = 0;
    while (nextRequest(&page)) {
        if (!limit(RLIMIT_CPU, std::min(rlim_t(cpuSecondsUsed()) + 1 + rlim_t(pageCpuSeconds), cpuCap), cpuCap)) return 2;
        if (!opened) {
            if (!input.open(STDIN_FILENO, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return 3;
            document.load(&input);
            if (document.status() != QPdfDocument::Status::Ready) return 3;
            opened = true;
        }
        const auto png = PageThumbnails::pngData(document, page);
        FrameHeader header{page, -1};
        if (png && png->size() <= maxImageBytes) header.length = std::int32_t(png->size());
        if (!writeAll(&header, sizeof header)) return 4;
        if (header.length > 0 && !writeAll(png->constData(), size_t(png->size()))) return 4;
    }
    return 0;
}

} // namespace pelmor::PageWorker
