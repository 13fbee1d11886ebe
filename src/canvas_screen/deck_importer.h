#pragma once
// Imports a PDF slide deck into a lesson folder in two phases. prepare() does the slow part (a copy of
// the file and one PNG per page) in a hidden staging folder inside the lesson folder and may run on
// any thread; install() then moves the staged files into place and writes "canvas.json" with the
// deck, on the thread that owns the lesson, after the caller made sure the lesson is still open and
// writable; discard() removes what is left of the staging. Every failure leaves the lesson folder as
// it was. A lesson holds at most one deck.
//
// Layout: "deck.pdf" (a byte-for-byte copy) and "deck-thumbs/<page index>.png"; while staged, the
// same under ".deck-import-<UUID>".
#include "canvas/page_worker.h"
#include "records/canvas_records.h"
#include "records/error.h"
#include "records/file_io.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class QPdfDocument;

namespace pelmor {

class DeckImporter {
public:
    static constexpr QLatin1String stagingPrefix = LessonDeck::stagingPrefix;

    class Failure : public Error {
    public:
        enum class Case { thumbnail, invalidPDF, alreadyImported, lessonChanged };

        // "讲义第 <index + 1> 页无法生成缩略图，未导入。"; with a reason (which limit stopped the page)
        // "讲义第 <index + 1> 页无法生成缩略图（<reason>），未导入。"
        static Failure thumbnail(int pageIndex);
        static Failure thumbnail(int pageIndex, const QString& reason);
        static Failure invalidPDF();
        // A file that could not be read within a limit: the reason names the limit.
        static Failure invalidPDF(const QString& reason);
        static Failure alreadyImported();
        static Failure lessonChanged();

        Case failure() const { return case_; }
        // The zero-based page of a thumbnail failure.
        std::optional<int> pageIndex() const { return pageIndex_; }

    private:
        Failure(Case c, const QString& text, std::optional<int> pageIndex = std::nullopt);
        Case case_;
        std::optional<int> pageIndex_;
    };

    struct Prepared {
        QString directory; // the staging folder
        LessonDeck deck;   // "deck.pdf", the page count, one page per PDF page with a fresh id and no position
    };

    // Most threads or worker processes one preparation makes pages on (each holds one page's images).
    static constexpr int maxRenderThreads = 8;

    // The address space an import's page workers have together, and the most one of them gets.
    static constexpr int importBudgetMiB = 4096;
    static constexpr int workerMaxMiB = 2048;
    // The address space of the page reader's one worker: what each worker of an import on eight cores
    // gets. A page drawn at the size of a screen needs a few tens of MiB more than a thumbnail.
    static constexpr int readerBudgetMiB = importBudgetMiB / maxRenderThreads;

    // How the PDF is opened and its pages made: in `parallel` worker processes (one started from
    // `workerProgram`, which opens the PDF under the limits and forks the others; see
    // canvas/page_worker.h), each taking the next page not yet handed out whenever it has room. A
    // worker that cannot be started or forked fails the import with its reason; one that dies or breaks
    // the protocol fails the oldest page it was asked for, naming the limit that stopped it; its pages
    // are never retried here. With no program, in this process on `parallel` threads, one rendering at
    // a time and without any limit: only for files this program made itself (benchmarks).
    struct Rendering {
        QString workerProgram;
        int parallel = 1;
        int cpuSeconds = 10;                  // for opening the PDF, and for each page
        int addressSpaceMiB = importBudgetMiB; // for all the import's worker processes together
    };
    // What one of `processes` workers may take of `budgetMiB`.
    static int workerAddressSpaceMiB(int budgetMiB, int processes);
    // The page worker installed next to the program, else the one this build made, on one process
    // per core up to maxRenderThreads.
    static Rendering defaultRendering();
    // The same for the page reader: one worker within readerBudgetMiB.
    static Rendering readerRendering();

    // Stages a copy of `pdfFile` and its page images inside `lessonFolder` (which must exist). Staging
    // folders left behind by an earlier run that did not finish are removed first. Throws Failure
    // (invalidPDF, thumbnail — of the lowest page that failed), the file system's error or the error of
    // a page worker that could not be started or forked; on failure
    // nothing is left behind. `stop`, asked before each page, ends the preparation with lessonChanged
    // when it answers true (a running worker is killed). Pages are made as `rendering` says
    // (defaultRendering() when not given); `stop` and `progress` (pages finished, page count; after
    // each page) are called on any thread.
    static Prepared prepare(const QString& pdfFile, const QString& lessonFolder,
                            const std::function<bool()>& stop = {},
                            const std::function<void(int done, int total)>& progress = {});
    static Prepared prepare(const QString& pdfFile, const QString& lessonFolder, const std::function<bool()>& stop,
                            const std::function<void(int done, int total)>& progress, const Rendering& rendering);

    // Makes pages of a lesson's own copy (`pdf`, an open descriptor of it) as `orders` ask (fitted into
    // their box, when they give one), in one page worker with the limits of `rendering`, the next page
    // asked while the last is handed over; blocking, for a background thread. A page the worker could
    // not make is handed over as none; a worker that ends (over a page's limit, say) ends the call with
    // that page handed over as none and the one asked after it not at all; one that cannot start or
    // open the PDF hands every page asked over as none. A limit that stopped the worker is told to
    // `orders.stopped` first, with the page it was on (the first asked, while the PDF was opened).
    // False when no worker program is named (nothing was taken from `orders`).
    static bool makeLessonPages(fileio::FileHandle pdf, const PageWorker::Orders& orders,
                          const Rendering& rendering = defaultRendering());

    // The page's PNG image, fitted into 1200 × 1200 on white; none when rendering fails.
    static std::optional<QByteArray> thumbnailData(QPdfDocument& document, int pageIndex);

    // Moves the staged "deck.pdf" and "deck-thumbs" into the lesson folder and writes the snapshot with
    // the deck, keeping the journal cursor the file holds. Returns the canvas with the deck set. Throws
    // alreadyImported (the canvas has a deck, or either name exists in the folder; nothing changes)
    // or the move or write error, after removing whatever it had moved.
    static LessonCanvas install(const Prepared& prepared, const QString& lessonFolder, LessonCanvas canvas);

    // Removes the staging folder; errors are ignored.
    static void discard(const Prepared& prepared);
};

} // namespace pelmor
