#include "canvas_screen/deck_importer.h"

#include "records/diag.h"
#include "records/file_io.h"
#include "records/ids.h"

#include <QDir>
#include <QMutex>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// Whether `name` is one this program gives a staging folder: the prefix and an upper-case UUID.
bool stagingName(const QString& name) {
    if (!name.startsWith(DeckImporter::stagingPrefix)) return false;
    const QString id = name.mid(DeckImporter::stagingPrefix.size());
    const QUuid uuid = QUuid::fromString(id);
    return !uuid.isNull() && uuidText(uuid) == id;
}

// The bytes the file system of `folder` has free for this user; none when it cannot be asked.
std::optional<qint64> availableBytes(const QString& folder) {
    struct statvfs fs {};
    if (::statvfs(fileio::nativePath(folder).constData(), &fs) != 0) return std::nullopt;
    return qint64(std::min<unsigned long long>((unsigned long long)fs.f_bavail * fs.f_frsize,
                                               std::numeric_limits<qint64>::max()));
}

DeckImporter::Failure noSpace(qint64 needed, qint64 available) {
    constexpr qint64 mib = qint64(1) << 20;
    return DeckImporter::Failure::noSpace((needed + mib - 1) / mib, available / mib);
}

// Whether the file system of `folder` has `needed` bytes free for this user; throws noSpace when not.
// A file system that cannot be asked is let be: its writes fail with their own errors.
void ensureSpace(const QString& folder, qint64 needed) {
    if (const auto available = availableBytes(folder); available && *available < needed) throw noSpace(needed, *available);
}

// A write that failed because the disk is full says so as the reckoning does, with what it would have
// needed (`needed`); any other failure passes on as it is.
[[noreturn]] void rethrowWriteFailure(const QString& folder, qint64 needed) {
    try {
        throw;
    } catch (const Error& e) {
        const auto available = availableBytes(folder);
        if (e.domain() == QLatin1String("POSIX") && (e.code() == ENOSPC || e.code() == EDQUOT) && available)
            throw noSpace(needed, *available);
        throw;
    }
}

// One preparation's pages, shared by the threads that have them made, one thread per worker channel.
// Pages are handed out in order from one queue, so a slow page never holds up a fixed share of others,
// every page below the lowest failure is attempted (as a sequential loop would) and no page above it
// is started. The threads are joined when it goes: declared after the workers, it goes before them.
struct PageRun {
    PageRun(const QString& thumbs, int pages, const std::function<bool()>& stop,
            const std::function<void(int, int)>& progress)
        : thumbs(thumbs), pages(pages), stop(stop), progress(progress) {}
    // A run that did not finish (a failure while its pages are made): no further page is handed out.
    ~PageRun() {
        cancelled = true;
        join();
    }
    PageRun(const PageRun&) = delete;
    PageRun& operator=(const PageRun&) = delete;

    const QString thumbs;
    const int pages;
    const std::function<bool()>& stop;
    const std::function<void(int, int)>& progress;
    std::vector<std::thread> threads;
    std::atomic<bool> cancelled{false};
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<qint64> written{0}; // the bytes of the pages made
    std::atomic<int> lowestFailure{std::numeric_limits<int>::max()};
    std::mutex failureMutex;
    std::map<int, std::exception_ptr> failures; // by page index

    void join() {
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
    // Waits for the threads; throws the failure of the lowest page that failed.
    void finish() {
        join();
        if (!failures.empty()) std::rethrow_exception(failures.begin()->second);
    }
    // The next page to make; none (-1) when every page was handed out or a lower one failed.
    int take() {
        const int page = next++;
        return page < pages && page < lowestFailure.load() ? page : -1;
    }
    bool stopped() const { return cancelled || (stop && stop()); }
    // Records the failure of a page; `replace` puts it in place of one the page already has.
    void fail(int page, std::exception_ptr failure, bool replace = false) {
        std::lock_guard lock(failureMutex);
        if (replace) failures[page] = std::move(failure);
        else failures.emplace(page, std::move(failure));
        int seen = lowestFailure.load();
        while (page < seen && !lowestFailure.compare_exchange_weak(seen, page)) {}
    }
    // Writes a page's image; throws noSpace when the disk has no room for it, or for the pages still
    // to come reckoned at the size of those made so far (photographs take far more than the first
    // reckoning gave them).
    void store(int page, QByteArrayView png) {
        try {
            fileio::atomicWrite(thumbs + QLatin1Char('/') + QString::number(page) + QStringLiteral(".png"), png);
        } catch (...) {
            rethrowWriteFailure(thumbs, png.size() + need(done.load() + 1, written.load() + png.size()));
        }
        const qint64 total = written += png.size();
        const int finished = ++done;
        ensureSpace(thumbs, need(finished, total));
        if (progress) progress(finished, pages);
    }
    // The room the pages after the first `finished` take at the size of those, with the lesson's reserve.
    qint64 need(int finished, qint64 bytes) const {
        const qint64 perPage = std::max<qint64>(bytes / std::max(finished, 1), 1);
        return std::max(pages - finished, 0) * perPage + DeckImporter::reserveBytes;
    }
};

// Has pages made through one worker channel until none is left; each failure is recorded at its page.
void serveChannel(PageWorkerClient& workers, int channel, PageRun& run) {
    // The limit that stopped the worker, told just before its page is handed over as none.
    int limitedPage = -1;
    QString limit;
    PageWorker::Orders orders;
    orders.next = [&run]() -> std::optional<int> {
        const int page = run.take();
        return page < 0 ? std::nullopt : std::optional(page);
    };
    orders.made = [&](int page, std::optional<QByteArray> png) {
        if (!png) {
            run.fail(page, std::make_exception_ptr(page == limitedPage ? DeckImporter::Failure::thumbnail(page, limit)
                                                                       : DeckImporter::Failure::thumbnail(page)));
            return;
        }
        try {
            run.store(page, *png);
        } catch (...) {
            run.fail(page, std::current_exception());
        }
    };
    orders.stop = [&run] { return run.stopped(); };
    orders.stopped = [&](int page, const QString& reason) {
        limitedPage = page;
        limit = reason;
    };
    const PageWorkerClient::Served served = workers.serve(channel, orders);
    // A stop seen with no page in hand ranks after every page's failure.
    const int at = served.page >= 0 ? served.page : std::numeric_limits<int>::max();
    if (served.end == PageWorkerClient::Served::End::stopped)
        run.fail(at, std::make_exception_ptr(DeckImporter::Failure::lessonChanged()));
    else if (served.end == PageWorkerClient::Served::End::cannotFork)
        run.fail(at, std::make_exception_ptr(cannotStartWorker(served.error)), true);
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
DeckImporter::Failure DeckImporter::Failure::workerEnded(const QString& reason) {
    return {Case::invalidPDF, QStringLiteral("无法读取 PDF：") + reason + QStringLiteral("。未导入。")};
}
DeckImporter::Failure DeckImporter::Failure::alreadyImported() {
    return {Case::alreadyImported, QStringLiteral("这节课已有讲义或同名文件。为保留页码关联，暂不支持覆盖讲义。")};
}
DeckImporter::Failure DeckImporter::Failure::lessonChanged() {
    return {Case::lessonChanged, QStringLiteral("课程已切换或变为只读，未导入讲义。")};
}
DeckImporter::Failure DeckImporter::Failure::tooManyPages(qint64 pages) {
    return {Case::tooManyPages,
            QStringLiteral("讲义有 %1 页，超过了能导入的 %2 页上限，未导入。").arg(pages).arg(DeckImporter::maxPages)};
}
DeckImporter::Failure DeckImporter::Failure::noSpace(qint64 neededMiB, qint64 availableMiB) {
    return {Case::noSpace, QStringLiteral("课程文件夹所在的磁盘空间不足：导入这份讲义约需 %1 MiB，只剩 %2 MiB。未导入。")
                               .arg(neededMiB)
                               .arg(availableMiB)};
}

// ---- phases

DeckImporter::Prepared DeckImporter::prepare(const QString& pdfFile, const QString& lessonFolder,
                                             const std::function<bool()>& stop,
                                             const std::function<void(int, int)>& progress) {
    return prepare(pdfFile, lessonFolder, stop, progress, PageWorkerClient::importSetup());
}

void DeckImporter::removeStaleStaging(const QString& lessonFolder, const std::function<bool()>& stop) {
    const QDir dir(lessonFolder);
    const QStringList names = dir.entryList({QString(stagingPrefix) + QLatin1Char('*')},
                                            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (stop && stop()) return;
        const QString path = dir.filePath(name);
        struct stat st {};
        // A link, or anything else under a name this program would not give, is not its own.
        if (!stagingName(name) || ::lstat(fileio::nativePath(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            isActive(path))
            continue;
        if (const int e = fileio::removeTree(path))
            diag("deck", QStringLiteral("could not remove what an earlier import left: ") + name +
                             QStringLiteral(" (") + fileio::errnoText(e) + QLatin1Char(')'));
        else
            diag("deck", QStringLiteral("removed a staging folder left by an earlier import: ") + name);
    }
}

DeckImporter::Prepared DeckImporter::prepare(const QString& pdfFile, const QString& lessonFolder,
                                             const std::function<bool()>& stop,
                                             const std::function<void(int, int)>& progress,
                                             const PageWorkerClient::Setup& workers) {
    removeStaleStaging(lessonFolder);
    const QString staging = QDir(lessonFolder).filePath(QString(stagingPrefix) + uuidText(newUuid()));
    // Marked before it exists: a sweep of the lesson running meanwhile never takes it for a stale one.
    setActive(staging, true);
    try {
        makeFolder(staging);
    } catch (...) {
        setActive(staging, false);
        throw;
    }
    // Every failure from here on removes the staging folder and passes the first error on.
    try {
        const QString copy = staging + QLatin1Char('/') + kPdf;
        // The user chose this file: a link is followed, but a FIFO or a device is never waited on.
        int openError = 0;
        const fileio::FileHandle in = fileio::openForReading(pdfFile, fileio::Links::follow, &openError);
        if (!in.isOpen()) throw posixError(openError, QStringLiteral("无法读取所选文件"));
        struct stat source {};
        if (::fstat(in.fd(), &source) != 0) throw posixError(errno, QStringLiteral("无法读取所选文件"));
        ensureSpace(staging, qint64(source.st_size) + reserveBytes);
        const fileio::FileHandle out = fileio::openNoFollow(copy, O_WRONLY | O_CREAT | O_EXCL, 0644, &openError);
        if (!out.isOpen()) throw posixError(openError, QStringLiteral("无法复制讲义"));
        const QString thumbs = staging + QLatin1Char('/') + kThumbs;
        makeFolder(thumbs);

        // Killed and reaped, whatever they are doing, when this frame goes.
        PageWorkerClient client(workers);
        {
            // The worker starts up (a good part of its time) while the copy is written.
            fileio::FileHandle pdf = fileio::openForReading(copy, fileio::Links::refuse, &openError);
            int startError = openError;
            if (!pdf.isOpen() || !client.startRetrying(pdf, &startError, stop)) {
                if (stop && stop()) throw Failure::lessonChanged();
                throw cannotStartWorker(startError);
            }
        }
        try {
            copyData(in, out);
        } catch (...) {
            rethrowWriteFailure(staging, qint64(source.st_size) + reserveBytes);
        }
        // The PDF is outside data: it is parsed where the worker's limits stop a file that never ends
        // parsing or takes all memory, never in this process.
        const PageWorkerClient::Opening opening = client.open(stop);
        if (opening.stopped) throw Failure::lessonChanged();
        if (opening.pages < 1 && !opening.limit.isEmpty()) throw Failure::invalidPDF(opening.limit);
        if (opening.pages < 1 && !opening.ended.isEmpty()) throw Failure::workerEnded(opening.ended);
        if (opening.pages < 1) throw Failure::invalidPDF();
        if (opening.pages > maxPages) throw Failure::tooManyPages(opening.pages);
        ensureSpace(staging, qint64(opening.pages) * bytesPerPage + reserveBytes);

        {
            PageRun run(thumbs, opening.pages, stop, progress);
            for (int c = 0; c < client.channels(); ++c)
                run.threads.emplace_back([&client, &run, c] { serveChannel(client, c, run); });
            // On disk before the deck is installed; the pages are made meanwhile.
            if (const int e = fileio::syncFd(out.fd())) throw posixError(e, QStringLiteral("无法复制讲义"));
            run.finish();
        }
        client.end();

        Prepared prepared{staging, LessonDeck{}};
        prepared.deck.fileName = kPdf;
        prepared.deck.pageCount = opening.pages;
        for (int i = 0; i < opening.pages; ++i) prepared.deck.pages.push_back({newUuid(), i, std::nullopt, std::nullopt});
        return prepared;
    } catch (...) {
        fileio::removeTree(staging);
        setActive(staging, false);
        throw;
    }
}

LessonCanvas DeckImporter::install(const Prepared& prepared, const QString& lessonFolder, LessonCanvas canvas,
                                   const std::function<void(const LessonCanvas&)>& save) {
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
        save(canvas);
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
