#pragma once
// Page images made in worker processes: the PDF renderer serialises itself process-wide, so pages
// render side by side only in separate processes. One worker is started; it serves `channels` page
// channels, forking a process of its own for every channel after the first once it has opened the PDF
// (so the program's start-up and the PDF's parsing are paid once).
//
// The PDF comes on standard input (a descriptor of the lesson's copy, never a name), read by position
// so that the processes never share a file offset. It is opened once `copyComplete` arrives on channel
// 0 (the first request there), so the worker may start while the copy is still being written; a
// channel 0 that ends before it ends the worker. Each channel is a request descriptor from which it
// reads page indices (native 32-bit integers) until it ends, and an output descriptor to which it
// writes one frame per page in the order asked: the page index and the PNG's length (native 32-bit
// integers; a length of -1 when the page could not be made), then the PNG. Channel 0 is descriptors 3
// (requests) and 1 (output); channel c > 0 is descriptors requestDescriptor(c) and outputDescriptor(c).
//
// Pages are fitted into 1200 × 1200 pixels (the thumbnails) until a request `fitInto` followed by two
// words, a width and a height in pixels (at most maxFitSide each and maxFitPixels together), asks that
// the pages after it be fitted into that box instead.
//
// Once the PDF is open (before any other channel's process is forked) channel 0 gets one frame
// {copyComplete, page count}: a count of 0 when it is no PDF, is locked or has no pages.
//
// The PDF is outside data: the worker limits its own address space and CPU time before reading a byte
// of it, and every page gets its own CPU budget (so a process asked for many pages is not cut short,
// and one stuck in a page ends within that page's budget). Opening the PDF has a budget of its own.
// A process stopped by a limit says which one before it ends, as a frame of the page it was making
// (copyComplete while opening) with the length timeLimit or memoryLimit; a channel whose process could
// not be forked gets the frame {cannotFork, errno}.
#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace pelmor::PageWorker {

struct FrameHeader {
    std::int32_t page = 0;
    std::int32_t length = 0; // -1: the page failed; timeLimit, memoryLimit: the process was stopped
};

inline constexpr int maxChannels = 16;
inline constexpr std::int32_t copyComplete = -1;
inline constexpr std::int32_t cannotFork = -2;
inline constexpr std::int32_t fitInto = -3;
inline constexpr std::int32_t pageFailed = -1;
inline constexpr std::int32_t timeLimit = -2;
inline constexpr std::int32_t memoryLimit = -3;
// How a process stopped by a limit exits when its last words could not be written (a frame was being
// written): its client still tells which limit it was.
inline constexpr int exitMemoryLimit = 5;
inline constexpr int exitTimeLimit = 6;
inline constexpr int requestDescriptor(int channel) { return channel == 0 ? 3 : 2 + 2 * channel; }
inline constexpr int outputDescriptor(int channel) { return channel == 0 ? 1 : 3 + 2 * channel; }

// The largest PNG a worker may send; anything larger is a broken worker.
inline constexpr std::int32_t maxImageBytes = 32 << 20;
// The largest box a page may be fitted into: its 8-bit RGB pixels, and so its PNG, stay below
// maxImageBytes.
inline constexpr int maxFitSide = 8192;
inline constexpr std::int64_t maxFitPixels = 8'000'000;

struct Limits {
    int cpuSeconds = 0;      // CPU time until the first page is asked for
    int pageCpuSeconds = 0;  // CPU time for one page (the first also opens the PDF)
    int addressSpaceMiB = 0; // 0: none (an AddressSanitizer build reserves terabytes)
};

// What a maker of page images is given (on a background thread): the next page wanted (none: no more
// for now, the maker ends), where each page goes as it is made (its PNG, none when it could not be
// made), and whether to stop at once. Optionally the box the pages are fitted into (empty: the
// thumbnails' 1200 × 1200; within maxFitSide and maxFitPixels), and who is told, just before a page is
// handed over as none, which limit stopped the worker on it (the reason as the user reads it).
struct Orders {
    std::function<std::optional<int>()> next;
    std::function<void(int page, std::optional<QByteArray> png)> made;
    std::function<bool()> stop;
    QSize fitInto;
    std::function<void(int page, const QString& reason)> stopped;
};

// `box` scaled down (aspect kept) to fit maxFitSide and maxFitPixels; empty when it is.
QSize boundedFit(QSize box);

// The worker's arguments after the program name.
QStringList arguments(const Limits& limits, int channels);

// The worker's main: parses `arguments`, applies the limits, serves the pages. Returns the exit code.
int run(int argc, char** argv);

// Called by the worker program's allocator when an allocation failed (the address-space limit): a
// process that then crashes says it ran out of memory. Async-signal-safe.
void allocationFailed();

} // namespace pelmor::PageWorker
