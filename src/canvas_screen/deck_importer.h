#pragma once
// Imports a PDF slide deck into a lesson folder in two phases. prepare() does the slow part (a copy of
// the file and one PNG per page) in a hidden staging folder inside the lesson folder and may run on
// any thread; install() then moves the staged files into place and saves "canvas.json" with the
// deck, on the lesson writer's thread (LessonCards::installDeck), after the caller made sure the lesson
// is still open and writable; discard() removes what is left of the staging. Every failure leaves the lesson folder as
// it was. A lesson holds at most one deck.
//
// Layout: "deck.pdf" (a byte-for-byte copy) and "deck-thumbs/<page index>.png"; while staged, the
// same under ".deck-import-<UUID>".
#include "canvas/page_worker_client.h"
#include "records/canvas_records.h"
#include "records/error.h"

#include <QString>

#include <functional>
#include <optional>

namespace pelmor {

class DeckImporter {
public:
    static constexpr QLatin1String stagingPrefix = LessonDeck::stagingPrefix;

    class Failure : public Error {
    public:
        enum class Case { thumbnail, invalidPDF, alreadyImported, lessonChanged, tooManyPages, noSpace };

        // "讲义第 <index + 1> 页无法生成缩略图，未导入。"; with a reason (which limit stopped the page, or
        // how its worker ended)
        // "讲义第 <index + 1> 页无法生成缩略图（<reason>），未导入。"
        static Failure thumbnail(int pageIndex);
        static Failure thumbnail(int pageIndex, const QString& reason);
        static Failure invalidPDF();
        // A file that could not be read within a limit: the reason names the limit.
        static Failure invalidPDF(const QString& reason);
        // "无法读取 PDF：<reason>。未导入。": the worker reading it ended otherwise (killed, crashed).
        static Failure workerEnded(const QString& reason);
        static Failure alreadyImported();
        static Failure lessonChanged();
        // "讲义有 <pages> 页，超过了能导入的 <maxPages> 页上限，未导入。"
        static Failure tooManyPages(qint64 pages);
        // "课程文件夹所在的磁盘空间不足：导入这份讲义约需 <needed> MiB，只剩 <available> MiB。未导入。"
        static Failure noSpace(qint64 neededMiB, qint64 availableMiB);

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

    // The most pages a deck may have: far more than any lecture's slides, while its page images still
    // take a few hundred MB at most.
    static constexpr int maxPages = 2000;
    // What a deck is reckoned to take on disk before it is copied and before its pages are made: the
    // copy, a page image of this size for every page, and room the lesson keeps for itself (its logs
    // and the recording of a lesson that is running). After each page made, the pages still to come
    // are reckoned at the size of those made so far (photographs take several times this).
    static constexpr qint64 bytesPerPage = 256 * 1024;
    static constexpr qint64 reserveBytes = qint64(256) << 20;

    // Stages a copy of `pdfFile` and its page images inside `lessonFolder` (which must exist). Staging
    // folders left behind by an earlier run that did not finish are removed first (removeStaleStaging).
    // The PDF is parsed only by the page workers, as `workers` says (PageWorkerClient::importSetup()
    // when not given): the copy is opened there once written, and each worker takes the next page not
    // yet handed out whenever it has room. Throws Failure (invalidPDF, with the limit that stopped the
    // opening when one did; tooManyPages past maxPages; noSpace when the lesson's disk cannot hold the
    // copy or the pages, as reckoned or when a write finds it full; thumbnail, of the lowest page that
    // failed, naming the limit that stopped its worker or how it ended; workerEnded, when the worker ended
    // otherwise while it opened the copy), the file system's error, or the error of a
    // worker that could not be started or forked; on failure nothing is left behind. `stop`, asked
    // while the copy is opened and between pages, ends the preparation with lessonChanged when it
    // answers true. `stop` and `progress` (pages finished, page count; after each page) are called on
    // any thread. Every thread and worker process it starts has ended when it returns or throws.
    static Prepared prepare(const QString& pdfFile, const QString& lessonFolder,
                            const std::function<bool()>& stop = {},
                            const std::function<void(int done, int total)>& progress = {});
    static Prepared prepare(const QString& pdfFile, const QString& lessonFolder, const std::function<bool()>& stop,
                            const std::function<void(int done, int total)>& progress,
                            const PageWorkerClient::Setup& workers);

    // Removes the staging folders an import that never finished left in `lessonFolder` (the program was
    // killed, or quit while an import ran): folders directly in it named as this program names them,
    // never a link nor anything under another name, never one an import of this process is staging.
    // Only for a lesson the caller holds writable: its lock keeps every other process from importing
    // there. `stop`, asked between folders, ends it early. Errors are said on standard error only.
    static void removeStaleStaging(const QString& lessonFolder, const std::function<bool()>& stop = {});

    // Moves the staged "deck.pdf" and "deck-thumbs" into the lesson folder and saves the snapshot with
    // the deck through `save` (the lesson's snapshot write). Returns the canvas with the deck set.
    // Throws alreadyImported (the canvas has a deck, or either name exists in the folder; nothing
    // changes) or the move or save error, after removing whatever it had moved.
    static LessonCanvas install(const Prepared& prepared, const QString& lessonFolder, LessonCanvas canvas,
                                const std::function<void(const LessonCanvas&)>& save);

    // Removes the staging folder; errors are ignored.
    static void discard(const Prepared& prepared);
};

} // namespace pelmor
