#pragma once
// Page images made in a worker process: the PDF renderer serialises itself process-wide, so pages
// render side by side only in separate processes. A worker reads the PDF from its standard input (a
// descriptor of the lesson's copy, never a name) and the pages to make from descriptor 3, one native
// 32-bit page index each, until that channel ends. It renders each page as PageThumbnails does and
// writes one frame per page to its standard output, in the order asked: the page index and the PNG's
// length (native 32-bit integers; a length of -1 when the page could not be made), then the PNG. The
// PDF is opened at the first request, so a worker may start while the copy is still being written.
// The PDF is outside data: the worker limits its own address space and CPU time before reading a
// byte of it, and every page gets its own CPU budget (so a worker asked for more pages is not cut
// short, and one stuck in a page ends within that page's budget).
#include <QStringList>

#include <cstdint>

namespace pelmor::PageWorker {

struct FrameHeader {
    std::int32_t page = 0;
    std::int32_t length = 0; // -1: the page failed
};

// The descriptor a worker reads its requests from.
inline constexpr int requestChannel = 3;

// The largest PNG a worker may send; anything larger is a broken worker.
inline constexpr std::int32_t maxImageBytes = 32 << 20;

struct Limits {
    int cpuSeconds = 0;      // CPU time until the first page is asked for
    int pageCpuSeconds = 0;  // CPU time for one page (the first also opens the PDF)
    int addressSpaceMiB = 0; // 0: none (an AddressSanitizer build reserves terabytes)
};

// The worker's arguments after the program name.
QStringList arguments(const Limits& limits);

// The worker's main: parses `arguments`, applies the limits, serves the pages. Returns the exit code.
int run(int argc, char** argv);

} // namespace pelmor::PageWorker
