// The search cache of the lesson indexes and the batch loading of the history panel.
#include "library/lesson_search_index.h"

#include "records/codec.h"
#include "records/file_io.h"
#include "records/ids.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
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

// The index kept in memory for the folder, when the folder's files are still as it was built from.
SharedSearchIndex fromMemory(const QString& folder, const QString& cacheDirectory, const std::vector<SourceStamp>& now) {
    std::lock_guard lock(memoryMutex);
    const auto it = memory().find(std::make_pair(cacheDirectory, QDir::cleanPath(folder)));
    return it != memory().end() && it->second.stamps == now ? it->second.index : nullptr;
}

SharedSearchIndex loadThroughMemory(const QString& folder, const QString& cacheDirectory) {
    const std::vector<SourceStamp> now = LessonSearchIndex::stamps(folder);
    if (SharedSearchIndex kept = fromMemory(folder, cacheDirectory, now)) return kept;
    // The stamps the index is good for are those taken before its files were read.
    auto index = std::make_shared<const LessonSearchIndex>(LessonSearchIndex::load(folder, cacheDirectory).index);
    std::lock_guard lock(memoryMutex);
    memory()[std::make_pair(cacheDirectory, QDir::cleanPath(folder))] = MemoryEntry{now, index};
    return index;
}

// Finds values in a cache file's text without decoding the rest: the lesson list needs the format,
// the stamps, the lesson and the title, which come first in the files this program writes, not the
// thousands of entries after them. Values are skipped by their brackets and quotes alone.
class CacheScan {
public:
    enum class Result { found, malformed, truncated };

    explicit CacheScan(QByteArrayView text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Calls `take(key, raw value)` for each member of the object at the cursor until it answers false
    // (found) or the object ends (found; the caller checks what it got).
    template <typename Take>
    Result members(Take&& take) {
        space();
        if (p_ >= end_) return Result::truncated;
        if (*p_ != '{') return Result::malformed;
        ++p_;
        for (bool first = true;; first = false) {
            space();
            if (p_ >= end_) return Result::truncated;
            if (*p_ == '}') return Result::found;
            if (!first) {
                if (*p_ != ',') return Result::malformed;
                ++p_;
                space();
            }
            const char* keyStart = p_;
            if (const Result r = skipValue(); r != Result::found) return r;
            if (*keyStart != '"') return Result::malformed;
            const QByteArrayView key(keyStart + 1, p_ - keyStart - 2);
            space();
            if (p_ >= end_) return Result::truncated;
            if (*p_ != ':') return Result::malformed;
            ++p_;
            space();
            const char* valueStart = p_;
            if (const Result r = skipValue(); r != Result::found) return r;
            if (!take(key, QByteArrayView(valueStart, p_ - valueStart))) return Result::found;
        }
    }

private:
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    Result skipString() {
        for (++p_;;) {
            const auto* quote = static_cast<const char*>(std::memchr(p_, '"', std::size_t(end_ - p_)));
            if (!quote) return Result::truncated;
            const char* run = quote;
            while (run > p_ && run[-1] == '\\') --run;
            p_ = quote + 1;
            if ((quote - run) % 2 == 0) return Result::found; // not escaped
        }
    }

    Result skipValue() {
        if (p_ >= end_) return Result::truncated;
        if (*p_ == '"') return skipString();
        if (*p_ != '{' && *p_ != '[') {
            const char* start = p_;
            while (p_ < end_ && !std::strchr(",}] \t\r\n", *p_)) ++p_;
            if (p_ >= end_) return Result::truncated;
            return p_ > start ? Result::found : Result::malformed;
        }
        int depth = 0;
        while (p_ < end_) {
            const char c = *p_;
            if (c == '"') {
                if (const Result r = skipString(); r != Result::found) return r;
                continue;
            }
            ++p_;
            if (c == '{' || c == '[') {
                if (++depth > 64) return Result::malformed;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return Result::found;
            }
        }
        return Result::truncated;
    }

    const char* p_;
    const char* end_;
};

// One small JSON value given as its text.
QJsonValue decodeValue(QByteArrayView raw) {
    QByteArray wrapped;
    wrapped.reserve(raw.size() + 2);
    wrapped.append('[').append(raw.data(), raw.size()).append(']');
    const QJsonDocument doc = QJsonDocument::fromJson(wrapped);
    return doc.isArray() && doc.array().size() == 1 ? doc.array().at(0) : QJsonValue(QJsonValue::Undefined);
}

struct CacheHeader {
    std::optional<std::int64_t> version;
    std::optional<std::vector<SourceStamp>> sources;
    std::optional<QString> lesson;
    std::optional<QString> title;
    bool complete() const { return version && sources && lesson && title; }
};

// The header of a cache file's text, or none when the text is not a cache file; `truncated` is set
// when the text ended before the header did.
std::optional<CacheHeader> scanHeader(QByteArrayView text, bool* truncated) {
    CacheHeader h;
    bool bad = false;
    CacheScan::Result nested = CacheScan::Result::found;
    const auto top = CacheScan(text).members([&](QByteArrayView key, QByteArrayView raw) {
        if (key == "formatVersion") {
            const QJsonValue v = decodeValue(raw);
            if (!v.isDouble() || v.toDouble() != std::floor(v.toDouble())) bad = true;
            else h.version = std::int64_t(v.toDouble());
        } else if (key == "sources") {
            try {
                const QJsonValue v = decodeValue(raw);
                std::vector<SourceStamp> stamps;
                for (const QJsonValue& s : jsonval::array(v, "sources")) {
                    const JsonReader r(jsonval::object(s, "source"));
                    stamps.push_back(SourceStamp{r.string("name"), r.number("mtime"), qint64(r.integer("size"))});
                }
                h.sources = std::move(stamps);
            } catch (const std::exception&) {
                bad = true;
            }
        } else if (key == "index") {
            nested = CacheScan(raw).members([&](QByteArrayView k, QByteArrayView v) {
                if (k == "lesson" || k == "title") {
                    const QJsonValue s = decodeValue(v);
                    if (!s.isString()) bad = true;
                    else (k == "lesson" ? h.lesson : h.title) = s.toString();
                }
                return !bad && !(h.lesson && h.title);
            });
        }
        return !bad && nested == CacheScan::Result::found && !h.complete();
    });
    *truncated = top == CacheScan::Result::truncated && !h.complete();
    if (bad || nested != CacheScan::Result::found || top == CacheScan::Result::malformed || !h.complete())
        return std::nullopt;
    return h;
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

std::optional<LessonSearchIndex> LessonSearchIndex::cachedListing(const QString& folder, const QString& cacheDirectory) {
    const QString lesson = folderName(folder);
    const QString path = cacheDirectory + QLatin1Char('/') + cacheFileName(lesson);
    // The header sits at the start of the files this program writes: read a little first, the whole
    // file only when another writer put the entries first.
    constexpr qint64 prefix = 8 * 1024;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray text = file.read(prefix);
    bool truncated = false;
    std::optional<CacheHeader> header = scanHeader(text, &truncated);
    if (!header && truncated && text.size() == prefix) {
        text += file.readAll();
        header = scanHeader(text, &truncated);
    }
    if (!header || *header->version != cacheFormatVersion || *header->lesson != lesson || *header->sources != stamps(folder))
        return std::nullopt;
    return LessonSearchIndex(lesson, *header->title, {});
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

namespace {

// One index per folder of [from, to), made by `one` on up to `threads` threads (folders are taken in
// order). Once the application is quitting, the folders not yet reached get title-only indexes.
std::vector<SharedSearchIndex> eachFolder(const QStringList& folders, qsizetype from, qsizetype to, int threads,
                                          const std::function<SharedSearchIndex(const QString&)>& one) {
    std::vector<SharedSearchIndex> out(std::size_t(std::max<qsizetype>(0, to - from)));
    if (out.empty()) return out;
    if (threads <= 0) threads = std::max(1, QThread::idealThreadCount());
    threads = std::min<int>(threads, int(out.size()));
    std::atomic<qsizetype> next{from};
    auto work = [&] {
        for (qsizetype i = next++; i < to; i = next++) {
            const QString name = folderName(folders[i]);
            out[std::size_t(i - from)] = quitting.load()
                                             ? std::make_shared<const LessonSearchIndex>(name, name, std::vector<LessonSearchIndex::Entry>{})
                                             : one(folders[i]);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    return out;
}

} // namespace

std::vector<SharedSearchIndex> LessonSearchIndex::loadAllNow(const QStringList& folders, const QString& cacheDirectory,
                                                             int threads) {
    return eachFolder(folders, 0, folders.size(), threads,
                      [&](const QString& folder) { return loadThroughMemory(folder, cacheDirectory); });
}

std::vector<SharedSearchIndex> LessonSearchIndex::listAllNow(const QStringList& folders, const QString& cacheDirectory,
                                                            qsizetype from, qsizetype to, int threads) {
    return eachFolder(folders, from, to, threads, [&](const QString& folder) -> SharedSearchIndex {
        // A whole index already in memory and still good serves as its own listing.
        if (SharedSearchIndex kept = fromMemory(folder, cacheDirectory, stamps(folder))) return kept;
        if (auto listing = cachedListing(folder, cacheDirectory))
            return std::make_shared<const LessonSearchIndex>(std::move(*listing));
        return loadThroughMemory(folder, cacheDirectory);
    });
}

void LessonSearchIndex::loadAll(const QStringList& folders, const QString& cacheDirectory, QObject* context,
                                std::function<void(std::vector<SharedSearchIndex>)> done,
                                std::function<void(std::vector<SharedSearchIndex>)> listed) {
    static const bool watching = [] {
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, [] { quitting = true; });
        return true;
    }();
    (void)watching;
    QPointer<QObject> target(context);
    QThreadPool::globalInstance()->start([folders, cacheDirectory, target, done = std::move(done),
                                          listed = std::move(listed)]() mutable {
        QThread::currentThread()->setPriority(QThread::LowPriority);
        auto* app = QCoreApplication::instance();
        if (!app) return;
        if (listed) {
            // The list first, newest lessons first: a screenful from the headers of their cache files,
            // then the rest; the whole indexes follow.
            std::vector<SharedSearchIndex> listing;
            listing.reserve(std::size_t(folders.size()));
            for (const qsizetype upTo : {std::min<qsizetype>(firstListed, folders.size()), folders.size()}) {
                if (qsizetype(listing.size()) >= upTo) continue;
                auto more = listAllNow(folders, cacheDirectory, qsizetype(listing.size()), upTo);
                std::move(more.begin(), more.end(), std::back_inserter(listing));
                QMetaObject::invokeMethod(
                    app,
                    [target, listed, listing]() mutable {
                        if (target) listed(std::move(listing));
                    },
                    Qt::QueuedConnection);
            }
        }
        auto indexes = loadAllNow(folders, cacheDirectory);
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
