#include "canvas_screen/deck_importer.h"

#include "canvas/page_thumbnails.h"
#include "records/diag.h"
#include "records/file_io.h"
#include "records/ids.h"
#include "records/migration.h"

#include <QDir>
#include <QMutex>
#include <QPdfDocument>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

// A byte-for-byte copy to a new file, synchronised to disk.
void copyFile(const QString& from, const QString& to) {
    // The user chose this file: a link is followed, but a FIFO or a device is never waited on.
    int openError = 0;
    const fileio::FileHandle in = fileio::openForReading(from, fileio::Links::follow, &openError);
    if (!in.isOpen()) throw posixError(openError, QStringLiteral("无法读取所选文件"));
    const fileio::FileHandle out = fileio::openNoFollow(to, O_WRONLY | O_CREAT | O_EXCL, 0644, &openError);
    if (!out.isOpen()) throw posixError(openError, QStringLiteral("无法复制讲义"));
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in.fd(), buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw posixError(errno, QStringLiteral("无法读取所选文件"));
        if (n == 0) break;
        if (const int e = fileio::writeAll(out.fd(), QByteArrayView(buffer.constData(), n)))
            throw posixError(e, QStringLiteral("无法复制讲义"));
    }
    if (const int e = fileio::syncFd(out.fd())) throw posixError(e, QStringLiteral("无法复制讲义"));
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

// Removes staging folders of imports that never finished (a crash, a quit during the preparation).
// Anything else under a staging name, a symbolic link included, is removed itself and never walked.
void removeStaleStaging(const QString& lessonFolder) {
    const QDir dir(lessonFolder);
    const QStringList names = dir.entryList({QString(DeckImporter::stagingPrefix) + QLatin1Char('*')},
                                            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        if (isActive(path)) continue;
        if (const int e = fileio::removeTree(path))
            diag("deck", QStringLiteral("could not remove what an earlier import left: ") + name +
                             QStringLiteral(" (") + fileio::errnoText(e) + QLatin1Char(')'));
        else
            diag("deck", QStringLiteral("removed a staging folder left by an earlier import: ") + name);
    }
}

// Renders and writes every page's image into `thumbs`. Pages are handed out in order to a few
// threads, each holding one page's images at a time; the PDF renderer is used by one thread at a time
// (it is not thread-safe, and serialises itself process-wide anyway), while compositing, PNG encoding
// and writing, most of the work, run side by side. Throws what a sequential loop would: the failure
// of the lowest page that failed, or lessonChanged when `stop` answered true first.
void renderPages(QPdfDocument& document, const QString& thumbs, const std::function<bool()>& stop,
                 const std::function<void(int, int)>& progress) {
    const int pages = document.pageCount();
    const int threads = std::clamp(QThread::idealThreadCount(), 1, std::min(pages, DeckImporter::maxRenderThreads));
    std::mutex renderer;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    std::mutex failureMutex;
    std::map<int, std::exception_ptr> failures; // by page index

    const auto work = [&] {
        for (;;) {
            if (failed.load()) return;
            const int i = next.fetch_add(1);
            if (i >= pages) return;
            try {
                if (stop && stop()) throw DeckImporter::Failure::lessonChanged();
                QImage rendered;
                {
                    std::lock_guard lock(renderer);
                    rendered = PageThumbnails::render(document, i);
                }
                const auto png = PageThumbnails::encode(rendered);
                rendered = QImage();
                if (!png) throw DeckImporter::Failure::thumbnail(i);
                fileio::atomicWrite(thumbs + QLatin1Char('/') + QString::number(i) + QStringLiteral(".png"), *png);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                failures.emplace(i, std::current_exception());
                failed = true;
                return;
            }
            const int finished = ++done;
            if (progress) progress(finished, pages);
        }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
    // Pages are handed out in order, so every page below the lowest failure was attempted as well.
    if (!failures.empty()) std::rethrow_exception(failures.begin()->second);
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
DeckImporter::Failure DeckImporter::Failure::invalidPDF() {
    return {Case::invalidPDF, QStringLiteral("无法读取 PDF：文件损坏、已加密或没有页面。请先解锁并导出 PDF。")};
}
DeckImporter::Failure DeckImporter::Failure::alreadyImported() {
    return {Case::alreadyImported, QStringLiteral("这节课已有讲义或同名文件。为保留页码关联，暂不支持覆盖讲义。")};
}
DeckImporter::Failure DeckImporter::Failure::lessonChanged() {
    return {Case::lessonChanged, QStringLiteral("课程已切换或变为只读，未导入讲义。")};
}

// ---- phases

DeckImporter::Prepared DeckImporter::prepare(const QString& pdfFile, const QString& lessonFolder,
                                             const std::function<bool()>& stop,
                                             const std::function<void(int, int)>& progress) {
    removeStaleStaging(lessonFolder);
    const QString staging = QDir(lessonFolder).filePath(QString(stagingPrefix) + uuidText(newUuid()));
    makeFolder(staging);
    setActive(staging, true);
    // Every failure from here on removes the staging folder and passes the first error on.
    try {
        const QString copy = staging + QLatin1Char('/') + kPdf;
        copyFile(pdfFile, copy);

        QPdfDocument document;
        // A locked (encrypted) document fails to load with a password error.
        if (document.load(copy) != QPdfDocument::Error::None || document.pageCount() < 1) throw Failure::invalidPDF();

        const QString thumbs = staging + QLatin1Char('/') + kThumbs;
        makeFolder(thumbs);
        renderPages(document, thumbs, stop, progress);

        Prepared prepared{staging, LessonDeck{}};
        prepared.deck.fileName = kPdf;
        prepared.deck.pageCount = document.pageCount();
        for (int i = 0; i < document.pageCount(); ++i) prepared.deck.pages.push_back({newUuid(), i, std::nullopt, std::nullopt});
        return prepared;
    } catch (...) {
        fileio::removeTree(staging);
        setActive(staging, false);
        throw;
    }
}

std::optional<QByteArray> DeckImporter::thumbnailData(QPdfDocument& document, int pageIndex) {
    return PageThumbnails::pngData(document, pageIndex);
}

LessonCanvas DeckImporter::install(const Prepared& prepared, const QString& lessonFolder, LessonCanvas canvas) {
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
        Migration::writeCanvas(canvas, lessonFolder);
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
