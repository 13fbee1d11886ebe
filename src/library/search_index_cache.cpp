// The search cache of the lesson indexes and the batch loading of the history panel.
#include "library/lesson_search_index.h"

#include "records/codec.h"
#include "records/file_io.h"
#include "records/ids.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace pelmor {

namespace {

constexpr int cacheFormatVersion = 1;
constexpr qsizetype maxFileNameBytes = 255;

// Set when the application is about to quit: batches still running stop loading.
std::atomic<bool> quitting{false};

QString folderName(const QString& folder) { return QFileInfo(QDir::cleanPath(folder)).fileName(); }

JValue encodeCacheFile(const std::vector<SourceStamp>& sources, const LessonSearchIndex& index) {
    JValue o = JValue::object();
    o.set("formatVersion", cacheFormatVersion);
    o.set("sources", jsonArray(sources, [](const SourceStamp& s) {
              JValue x = JValue::object();
              x.set("name", s.name);
              x.set("mtime", s.mtime);
              x.set("size", std::int64_t(s.size));
              return x;
          }));
    o.set("index", index.toJson());
    return o;
}

// Indexes in memory, by cache folder and lesson folder, with the stamps they were built for.
struct MemoryEntry {
    std::vector<SourceStamp> stamps;
    SharedSearchIndex index;
};
std::mutex memoryMutex;
std::map<std::pair<QString, QString>, MemoryEntry>& memory() {
    static std::map<std::pair<QString, QString>, MemoryEntry> entries;
    return entries;
}

SharedSearchIndex loadThroughMemory(const QString& folder, const QString& cacheDirectory) {
    const auto key = std::make_pair(cacheDirectory, QDir::cleanPath(folder));
    const std::vector<SourceStamp> now = LessonSearchIndex::stamps(folder);
    {
        std::lock_guard lock(memoryMutex);
        const auto it = memory().find(key);
        if (it != memory().end() && it->second.stamps == now) return it->second.index;
    }
    // The stamps the index is good for are those taken before its files were read.
    auto index = std::make_shared<const LessonSearchIndex>(LessonSearchIndex::load(folder, cacheDirectory).index);
    std::lock_guard lock(memoryMutex);
    memory()[key] = MemoryEntry{now, index};
    return index;
}

} // namespace

QString LessonSearchIndex::defaultCacheDirectory() {
    QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (caches.isEmpty()) caches = QDir::homePath() + QStringLiteral("/.cache");
    // The application has no bundle identifier of its own on this platform: the fixed fallback.
    return caches + QStringLiteral("/local.tormexa.pelmor-assistant/search");
}

QString LessonSearchIndex::cacheFileName(const QString& lesson) {
    const QString name = lesson + QStringLiteral(".json");
    if (name.toUtf8().size() <= maxFileNameBytes) return name;
    return QString::fromLatin1(sha256(lesson.toUtf8()).toHex()) + QStringLiteral(".json");
}

std::vector<SourceStamp> LessonSearchIndex::stamps(const QString& folder) {
    std::vector<SourceStamp> out;
    out.reserve(3);
    for (const QString& name : sourceFiles()) {
        SourceStamp stamp{name, -1, 0};
        struct stat st {};
        if (::stat(fileio::nativePath(folder + QLatin1Char('/') + name).constData(), &st) == 0) {
            stamp.mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
            stamp.size = qint64(st.st_size);
        }
        out.push_back(std::move(stamp));
    }
    return out;
}

std::optional<LessonSearchIndex> LessonSearchIndex::loadCached(const QString& folder, const QString& cacheDirectory) {
    const QString lesson = folderName(folder);
    const fileio::ReadResult read = fileio::readAll(cacheDirectory + QLatin1Char('/') + cacheFileName(lesson));
    if (read.error) return std::nullopt;
    try {
        const JsonReader r(parseJsonObject(read.bytes));
        const std::int64_t version = r.integer("formatVersion");
        const auto sources = r.list("sources", [](const QJsonValue& v) {
            const JsonReader s(jsonval::object(v, "source"));
            return SourceStamp{s.string("name"), s.number("mtime"), qint64(s.integer("size"))};
        });
        LessonSearchIndex index = fromJson(r.object("index"));
        if (version != cacheFormatVersion || sources != stamps(folder) || index.lesson() != lesson) return std::nullopt;
        return index;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

LessonSearchIndex::Loaded LessonSearchIndex::load(const QString& folder, const QString& cacheDirectory) {
    if (auto cached = loadCached(folder, cacheDirectory)) return {std::move(*cached), true};
    // Stamps first: a source file written during the build leaves older stamps, so the next load
    // rebuilds rather than trusting an index older than the file.
    const std::vector<SourceStamp> sources = stamps(folder);
    LessonSearchIndex index = build(folder);
    try {
        const QByteArray bytes = writeJson(encodeCacheFile(sources, index), {.sortKeys = false, .pretty = false});
        fileio::makeDirectories(cacheDirectory);
        // A unique temporary file renamed over the old one: two windows may write the same file.
        fileio::atomicWrite(cacheDirectory + QLatin1Char('/') + cacheFileName(index.lesson()), bytes);
    } catch (const std::exception&) {
        // The next load builds again.
    }
    return {std::move(index), false};
}

std::vector<SharedSearchIndex> LessonSearchIndex::loadAllNow(const QStringList& folders, const QString& cacheDirectory,
                                                             int threads) {
    std::vector<SharedSearchIndex> out(std::size_t(folders.size()));
    if (folders.isEmpty()) return out;
    if (threads <= 0) threads = std::max(1, QThread::idealThreadCount());
    threads = std::min<int>(threads, int(folders.size()));
    std::atomic<qsizetype> next{0};
    auto work = [&] {
        for (qsizetype i = next++; i < folders.size(); i = next++) {
            if (quitting.load()) {
                out[std::size_t(i)] = std::make_shared<const LessonSearchIndex>(folderName(folders[i]), folderName(folders[i]),
                                                                                std::vector<Entry>{});
                continue;
            }
            out[std::size_t(i)] = loadThroughMemory(folders[i], cacheDirectory);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    return out;
}

void LessonSearchIndex::loadAll(const QStringList& folders, const QString& cacheDirectory, QObject* context,
                                std::function<void(std::vector<SharedSearchIndex>)> done) {
    static const bool watching = [] {
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, [] { quitting = true; });
        return true;
    }();
    (void)watching;
    QPointer<QObject> target(context);
    QThreadPool::globalInstance()->start([folders, cacheDirectory, target, done = std::move(done)]() mutable {
        QThread::currentThread()->setPriority(QThread::LowPriority);
        auto indexes = loadAllNow(folders, cacheDirectory);
        auto* app = QCoreApplication::instance();
        if (!app) return;
        // The context is checked on its own (main) thread, where it can be deleted.
        QMetaObject::invokeMethod(
            app,
            [target, done = std::move(done), indexes = std::move(indexes)]() mutable {
                if (target) done(std::move(indexes));
            },
            Qt::QueuedConnection);
    });
}

void LessonSearchIndex::clearMemory() {
    std::lock_guard lock(memoryMutex);
    memory().clear();
}

} // namespace pelmor
