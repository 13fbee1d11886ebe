#include "canvas/page_worker.h"

#include "canvas/page_thumbnails.h"

#include <QFile>
#include <QPdfDocument>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

bool limit(int resource, rlim_t value) {
    const rlimit r{value, value};
    return ::setrlimit(resource, &r) == 0;
}

} // namespace

QStringList arguments(int first, int step, const Limits& limits) {
    return {QString::number(first), QString::number(step), QString::number(limits.cpuSeconds),
            QString::number(limits.addressSpaceMiB)};
}

int run(int argc, char** argv) {
    if (argc != 5) return 2;
    const int first = std::atoi(argv[1]), step = std::atoi(argv[2]);
    const int cpuSeconds = std::atoi(argv[3]), addressSpaceMiB = std::atoi(argv[4]);
    if (first < 0 || step < 1 || cpuSeconds < 1 || addressSpaceMiB < 0) return 2;
    // Gone with the thread that started it; a parent already gone leaves nobody to read the pages.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 2;
    if (!limit(RLIMIT_CPU, rlim_t(cpuSeconds)) || !limit(RLIMIT_CORE, 0) ||
        (addressSpaceMiB > 0 && !limit(RLIMIT_AS, rlim_t(addressSpaceMiB) << 20)))
        return 2;

    QFile input;
    QPdfDocument document;
    if (!input.open(STDIN_FILENO, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return 3;
    document.load(&input);
    if (document.status() != QPdfDocument::Status::Ready) return 3;
    for (int page = first; page < document.pageCount(); page += step) {
        const auto png = PageThumbnails::pngData(document, page);
        FrameHeader header{page, -1};
        if (png && png->size() <= maxImageBytes) header.length = std::int32_t(png->size());
        if (!writeAll(&header, sizeof header)) return 4;
        if (header.length > 0 && !writeAll(png->constData(), size_t(png->size()))) return 4;
    }
    return 0;
}

} // namespace pelmor::PageWorker
