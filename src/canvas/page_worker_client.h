#pragma once
// The program's side of the page worker (see page_worker.h): the one client of its protocol, for the
// deck import, the canvas's page cards and the page reader. It starts the worker on an open
// descriptor of a PDF with one page channel per process, lets it open the PDF once the copy is
// complete, serves each channel's pages as a maker's orders ask (two asked ahead, so that the worker
// makes the next while the last is handed over), reads every frame within the protocol's bounds, and
// ends the worker: every process it started is killed and reaped before the client goes.
//
// Limits: every process gets its share of the client's address space, and CPU time for opening the
// PDF and for each page; the client gives each of them a wall-clock time too (a worker stopped, or
// waiting on something that never comes, is given up on). A worker that dies, breaks the protocol or
// runs past a limit ends its channel with the page it was on handed over as none; which limit stopped
// it, or else how it ended (killed from elsewhere, crashed, exited), is told first, in the words the
// user reads.
#include "canvas/page_worker.h"
#include "records/file_io.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace pelmor {

class PageWorkerClient {
public:
    // Most worker processes one client starts (each holds one page's images).
    static constexpr int maxProcesses = 8;
    // The address space an import's workers have together, and the most one of them gets.
    static constexpr int importBudgetMiB = 4096;
    static constexpr int workerMaxMiB = 2048;
    // The page reader's one worker: what each worker of an import on eight cores gets. A page drawn at
    // the size of a screen needs a few tens of MiB more than a thumbnail.
    static constexpr int readerBudgetMiB = importBudgetMiB / maxProcesses;

    struct Setup {
        QString program;                       // the worker program
        int processes = 1;                     // page channels, each served by a process of its own
        int cpuSeconds = 10;                   // CPU time to open the PDF, and for each page
        int addressSpaceMiB = importBudgetMiB; // for all the processes together
        int wallSeconds = 120;                 // real time to open the PDF, and for each page
    };
    // The page worker installed next to the program, else the one this build made.
    static QString installedProgram();
    // An import's workers: one process per core, up to maxProcesses.
    static Setup importSetup();
    // The canvas's page cards: one worker with what one import worker may have at most.
    static Setup lessonPagesSetup();
    // The page reader: one worker within readerBudgetMiB.
    static Setup readerSetup();
    // What one of `processes` workers may take of `budgetMiB`.
    static int workerAddressSpaceMiB(int budgetMiB, int processes);

    explicit PageWorkerClient(Setup setup);
    // Kills and reaps whatever is still running.
    ~PageWorkerClient();
    PageWorkerClient(const PageWorkerClient&) = delete;
    PageWorkerClient& operator=(const PageWorkerClient&) = delete;

    const Setup& setup() const { return setup_; }
    int channels() const { return int(channels_.size()); }

    // Starts the worker on `pdf` (read by position; it may still be being written) with
    // setup().processes channels (1 to maxProcesses). False when it cannot, with the error number in
    // `*error`; nothing is left running.
    bool start(fileio::FileHandle pdf, int* error);
    // As start(), trying again while the system refuses for a passing reason (its process, memory or
    // descriptor limits, as at a burst of other programs starting): up to startRetries more times,
    // waiting firstRetryDelay and then twice as long each time, until `stop` asks. Blocking.
    bool startRetrying(const fileio::FileHandle& pdf, int* error, const std::function<bool()>& stop);
    static constexpr int startRetries = 5;
    static constexpr std::chrono::milliseconds firstRetryDelay{250};
    // Whether a worker that could not start for this error number may start a moment later.
    static bool passingStartFailure(int error);

    struct Opening {
        int pages = 0;        // the page count; 0: no PDF, locked, no pages, or the worker ended
        QString limit;        // the limit that stopped the worker while it opened the PDF (empty: none did)
        QString ended;        // why a worker that said nothing ended otherwise (killed, crashed), as the user reads it
        bool stopped = false; // `stop` asked first
    };
    // Lets the worker open the PDF (its copy is complete now) and waits for its page count.
    Opening open(const std::function<bool()>& stop);

    struct Served {
        enum class End {
            finished,    // every page asked was handed over; the orders had no more
            stopped,     // orders.stop asked
            workerEnded, // the worker died, broke the protocol or ran past a limit on `page`
            cannotFork,  // the channel never had a process (its error number in `error`)
        };
        End end = End::finished;
        int page = -1;  // the page the channel ended on: the oldest asked (-1: none was)
        int error = 0;
    };
    // Serves channel `channel` once open() gave pages: asks for the pages orders.next gives and hands
    // each over with orders.made, until the orders have no more (the worker is then told that the
    // channel ends), orders.stop asks, or the worker ends; in the last case its page is handed over as
    // none (after orders.stopped hears which limit, or else how it ended) and pages asked after it are not
    // handed over. A page that could not be made is handed over as none and the channel goes on.
    // Blocking, one thread per channel.
    Served serve(int channel, const PageWorker::Orders& orders);

    // Once every channel is served: a moment for the worker to end by itself, then it is killed.
    void end();

    // Makes pages of a lesson's copy in one worker as `orders` ask; blocking, for a background thread.
    // A worker that cannot start for a passing reason is tried again (startRetrying). One that cannot
    // start at all hands every page asked over as none, each after orders.stopped heard why; one that
    // cannot open the PDF hands every page asked over as none, the first after orders.stopped heard the
    // limit that stopped the opening, or how a worker that said nothing ended. Otherwise as serve():
    // pages asked after the one a worker ended on are not handed over, and are the caller's to ask again.
    static void makePages(fileio::FileHandle pdf, const PageWorker::Orders& orders, Setup setup);

private:
    enum class Limit { none, cpu, memory, wall };
    struct Channel {
        fileio::FileHandle requests; // a socket: a request to a worker that is gone fails instead of raising SIGPIPE
        fileio::FileHandle output;
        QByteArray read; // what came from the output and is not yet taken (past the page count, say)
    };

    QString reason(Limit limit) const;
    // Waits a moment for the first process to end by itself (it has closed its output), then kills
    // it; how it ended, and in `*limit` the limit that ended it (none: none did).
    QString endFirstProcess(Limit* limit = nullptr);
    // How the first process ended when no limit ended it (a signal from elsewhere, a crash, an exit), as
    // the user reads it; once endFirstProcess() reaped it.
    QString endedReason() const;
    // The same for the process of a channel after the first, which ended with its page in hand.
    QString childEndedReason() const;
    void kill();
    std::chrono::milliseconds wallLimit() const;
    bool send(const Channel& channel, std::int32_t word) const;

    Setup setup_;
    std::vector<Channel> channels_;
    // How the first process ended: channel 0's thread reaps it while the others' look at it.
    mutable std::mutex endMutex_;
    pid_t pid_ = 0; // the first process, until it is reaped
    int status_ = 0;
    bool reaped_ = false;
    bool killedHere_ = false; // its end was this client's doing
};

} // namespace pelmor
