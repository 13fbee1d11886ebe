#pragma once
// Page images made in a worker process: the PDF renderer serialises itself process-wide, so pages
// render side by side only in separate processes. A worker reads the PDF from its standard input (a
// descriptor of the lesson's copy, never a name), renders every `step`-th page from `first` on as
// PageThumbnails does, and writes one frame per page to its standard output, in page order: the page
// index and the PNG's length (native 32-bit integers; a length of -1 when the page could not be
// made), then the PNG. The PDF is outside data: the worker limits its own address space and CPU time
// before reading a byte of it.
#include <QStringList>

#include <cstdint>

namespace pelmor::PageWorker {

struct FrameHeader {
    std::int32_t page = 0;
    std::int32_t length = 0; // -1: the page failed
};

// The largest PNG a worker may send; anything larger is a broken worker.
inline constexpr std::int32_t maxImageBytes = 32 << 20;

struct Limits {
    int cpuSeconds = 0;      // CPU time for the worker's whole share
    int addressSpaceMiB = 0; // 0: none (an AddressSanitizer build reserves terabytes)
};

// The worker's arguments after the program name.
QStringList arguments(int first, int step, const Limits& limits);

// The worker's main: parses `arguments`, applies the limits, serves the pages. Returns the exit code.
int run(int argc, char** argv);

} // namespace pelmor::PageWorker
