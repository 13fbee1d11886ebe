// The search cache of the lesson indexes and the batch loading of the history panel.
#include "library/lesson_search_index.h"

#include "library/compact_search_index.h"

#include "records/cancel.h"
#include "records/codec.h"
#include "records/entry_name.h"
#include "records/file_io.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/background.h"
#include "records/serial_queue.h"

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

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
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
// Indexes made from their lessons so far (not mapped or found in use).
std::atomic<std::uint64_t> indexesMade{0};

QString folderName(const QString& folder) { return QFileInfo(QDir::cleanPath(folder)).fileName(); }

// The cache file's text: the header, then the entries written one at a time into the text, instead of
// as one tree of every entry's values written at the end (tens of MB for a lesson at the bounds).
QByteArray encodeCacheFile(const std::vector<SourceStamp>& sources, const LessonSearchIndex& index) {
    JValue o = JValue::object();
    o.set("formatVersion", cacheFormatVersion);
    o.set("sources", jsonArray(sources, [](const SourceStamp& s) {
              JValue x = JValue::object();
              x.set("name", s.name);
              x.set("mtime", s.mtime);
              x.set("size", std::int64_t(s.size));
              return x;
          }));
    JValue head = JValue::object();
    head.set("lesson", index.lesson());
    head.set("title", index.title());
    head.set("entries", JValue::array());
    o.set("index", std::move(head));
    constexpr JsonStyle style{.sortKeys = false, .pretty = false};
    QByteArray text = writeJson(o, style);
    // The compact text of an empty list of entries closing the two objects: the entries go there.
    static const QByteArray end = QByteArrayLiteral("[]}}");
    Q_ASSERT(text.endsWith(end));
    text.chop(end.size() - 1);
    bool first = true;
    for (const LessonSearchIndex::Entry& entry : index.entries()) {
        if (!std::exchange(first, false)) text += ',';
        text += writeJson(entry.toJson(), style);
    }
    text += end.sliced(1);
    return text;
}

// The compact indexes still in use somewhere, by cache folder and lesson folder, with the stamps they
// were made for. Only weak references: what nobody holds any more is gone, mapping and all.
struct MemoryEntry {
    std::vector<SourceStamp> stamps;
    std::weak_ptr<const CompactSearchIndex> index;
};
std::mutex memoryMutex;
std::map<std::pair<QString, QString>, MemoryEntry>& memory() {
    static std::map<std::pair<QString, QString>, MemoryEntry> entries;
    return entries;
}

// The index in use for the folder, when the folder's files are still as it was made from.
SharedCompactIndex fromMemory(const QString& folder, const QString& cacheDirectory, const std::vector<SourceStamp>& now) {
    std::lock_guard lock(memoryMutex);
    const auto it = memory().find(std::make_pair(cacheDirectory, QDir::cleanPath(folder)));
    if (it == memory().end() || it->second.stamps != now) return nullptr;
    return it->second.index.lock();
}

void remember(const QString& folder, const QString& cacheDirectory, std::vector<SourceStamp> stamps,
              const SharedCompactIndex& index) {
    std::lock_guard lock(memoryMutex);
    auto& entries = memory();
    // Forget what nobody holds any more before it piles up.
    for (auto it = entries.begin(); it != entries.end();) it = it->second.index.expired() ? entries.erase(it) : std::next(it);
    entries[std::make_pair(cacheDirectory, QDir::cleanPath(folder))] = MemoryEntry{std::move(stamps), index};
}

// Sets the calling thread's scheduling priority below the window's: loading the library never takes
// the CPU from painting.
void lowerThreadPriority() { ::setpriority(PRIO_PROCESS, pid_t(::gettid()), 10); }

// The library's background queue: loading runs one batch at a time here, never on a thread pool that
// painting waits for. Never destroyed; its thread ends with the application (a batch running then indexes
// no more lessons).
SerialQueue& libraryQueue() {
    static SerialQueue* queue = new SerialQueue("pelmor.library");
    joinWithApplication(*queue);
    return *queue;
}

// Finds values in a cache file's text without decoding the rest: the lesson list needs the format,
// the stamps, the lesson and the title, which come first in the files this program writes, not the
// thousands of entries after them. Values are skipped by their brackets and quotes alone.
class CacheScan {
public:
    enum class Result { found, malformed, truncated };

    explicit CacheScan(QByteArrayView text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Calls `take(key, raw value, whole)` for each member of the object at the cursor until it answers
    // false (found) or the object ends (found; the caller checks what it got). A value the text ends in
    // is handed over as far as it goes (`whole` false): the head of an object cut short may hold what
    // the caller looks for; unless it answers false, the scan is then truncated.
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
            const Result r = skipValue();
            if (r == Result::malformed) return r;
            const bool whole = r == Result::found;
            if (!take(key, QByteArrayView(valueStart, (whole ? p_ : end_) - valueStart), whole)) return Result::found;
            if (!whole) return Result::truncated;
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
    const auto top = CacheScan(text).members([&](QByteArrayView key, QByteArrayView raw, bool whole) {
        // The index is the one value whose head is enough: its entries come after its lesson and title.
        if (!whole && key != "index") return true;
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
            nested = CacheScan(raw).members([&](QByteArrayView k, QByteArrayView v, bool wholeValue) {
                if (!wholeValue) return true;
                if (k == "lesson" || k == "title") {
                    const QJsonValue s = decodeValue(v);
                    if (!s.isString()) bad = true;
                    else (k == "lesson" ? h.lesson : h.title) = s.toString();
                }
                return !bad && !(h.lesson && h.title);
            });
            // Cut before its lesson and title: the whole text is needed.
            if (!whole && nested == CacheScan::Result::truncated) return true;
        }
        return !bad && nested == CacheScan::Result::found && !h.complete();
    });
    *truncated = top == CacheScan::Result::truncated && !h.complete();
    if (bad || nested != CacheScan::Result::found || top == CacheScan::Result::malformed || !h.complete())
        return std::nullopt;
    return h;
}

// The title a lesson's snapshot gives, read from the end of "canvas.json": the program writes its keys
// in order, and "lessonTitle" comes after the cards, which are most of the file. None when the end of
// the file holds no such member (another writer's layout, or no snapshot).
std::optional<QString> snapshotTitle(const QString& folder) {
    constexpr qint64 tail = 64 * 1024;
    int error = 0;
    const fileio::FileHandle file =
        fileio::openForReading(folder + QStringLiteral("/canvas.json"), fileio::Links::refuse, &error);
    struct stat st {};
    if (!file.isOpen() || ::fstat(file.fd(), &st) != 0) return std::nullopt;
    const qint64 from = std::max<qint64>(0, qint64(st.st_size) - tail);
    QByteArray text(qsizetype(qint64(st.st_size) - from), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(file.fd(), text.data() + got, std::size_t(text.size() - got), off_t(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    text.truncate(got);
    // The last key of that name: a text holding it has its quotes escaped.
    static const QByteArray key = QByteArrayLiteral("\"lessonTitle\"");
    for (qsizetype at = text.lastIndexOf(key); at >= 0; at = at > 0 ? text.lastIndexOf(key, at - 1) : -1) {
        if (at > 0 && text[at - 1] == '\\') continue;
        qsizetype p = at + key.size();
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
        if (p >= text.size() || text[p] != ':') continue;
        ++p;
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
        if (p >= text.size() || text[p] != '"') return std::nullopt;
        qsizetype end = p + 1;
        for (; end < text.size() && text[end] != '"'; ++end)
            if (text[end] == '\\') ++end;
        if (end >= text.size()) return std::nullopt;
        const QJsonValue title = decodeValue(QByteArrayView(text).sliced(p, end + 1 - p));
        if (!title.isString()) return std::nullopt;
        return title.toString();
    }
    return std::nullopt;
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
    // Never larger than the lesson files it is built from, unless something else wrote it.
    const fileio::ReadResult read =
        fileio::readAll(cacheDirectory + QLatin1Char('/') + cacheFileName(lesson), fileio::Links::refuse, LessonStore::fileLimit);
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
        // One built before records were bounded may hold a record past the bounds: built anew without
        // it. No entry is longer than a card's two titles joined.
        for (const Entry& entry : index.entries())
            if (entry.text.size() > 2 * record_bounds::text + 3) return std::nullopt;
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
    if (!header && truncated && text.size() == prefix && file.size() <= LessonStore::fileLimit) {
        text += file.readAll();
        header = scanHeader(text, &truncated);
    }
    if (!header || *header->version != cacheFormatVersion || *header->lesson != lesson || *header->sources != stamps(folder))
        return std::nullopt;
    return LessonSearchIndex(lesson, *header->title, {});
}

LessonSearchIndex::Loaded LessonSearchIndex::load(const QString& folder, const QString& cacheDirectory,
                                                  const std::atomic<bool>* cancel) {
    // Stamps first: a source file written during the read or the build leaves older stamps, so the
    // next load rebuilds rather than trusting an index older than the file.
    std::vector<SourceStamp> sources = stamps(folder);
    if (auto cached = loadCached(folder, cacheDirectory)) return {std::move(*cached), true, std::move(sources)};
    LessonSearchIndex index = build(folder, cancel);
    try {
        const QByteArray bytes = encodeCacheFile(sources, index);
        fileio::makeDirectories(cacheDirectory);
        // A unique temporary file renamed over the old one: two windows may write the same file.
        fileio::atomicWrite(cacheDirectory + QLatin1Char('/') + cacheFileName(index.lesson()), bytes);
    } catch (const std::exception&) {
        // The next load builds again.
    }
    return {std::move(index), false, std::move(sources)};
}

SharedCompactIndex LessonSearchIndex::loadCompact(const QString& folder, const QString& cacheDirectory,
                                                  const std::atomic<bool>* cancel) {
    // A folder whose name is not UTF-8 has no path of its own here: every path made from its name leads
    // to the folder whose name holds the replacement characters, and so would its cache files. It gets
    // the title its name gives; nothing of it is read or cached.
    if (fileio::hasUndecodedBytes(folder)) {
        const QString lesson = folderName(folder);
        return CompactSearchIndex::titleOnly(lesson, folderTitle(lesson));
    }
    const std::vector<SourceStamp> now = stamps(folder);
    if (SharedCompactIndex kept = fromMemory(folder, cacheDirectory, now)) return kept;
    const QString lesson = folderName(folder);
    const QString path = cacheDirectory + QLatin1Char('/') + CompactSearchIndex::fileName(lesson);
    SharedCompactIndex index = CompactSearchIndex::map(path, lesson, now);
    std::vector<SourceStamp> madeFor = now;
    if (!index) {
        ++indexesMade;
        std::optional<Loaded> made;
        try {
            made = load(folder, cacheDirectory, cancel);
        } catch (const Cancelled&) {
            return nullptr;
        }
        Loaded& loaded = *made;
        QByteArray bytes = CompactSearchIndex::encode(loaded.sources, loaded.index);
        try {
            fileio::makeDirectories(cacheDirectory);
            fileio::atomicWrite(path, bytes);
            index = CompactSearchIndex::map(path, lesson, loaded.sources);
        } catch (const std::exception&) {
            // Held in memory instead; the next load writes again.
        }
        if (!index) index = CompactSearchIndex::fromBytes(std::move(bytes));
        madeFor = std::move(loaded.sources);
    }
    remember(folder, cacheDirectory, std::move(madeFor), index);
    return index;
}

namespace {

enum class Priority { caller, lowered };

// One index per folder of [from, to), made by `one` on up to `threads` threads (folders are taken in
// order): the calling thread among them, or with `lowered` only threads of their own below the window's
// priority while the caller waits (a thread cannot take its priority back once lowered). Once the
// application is quitting, the folders not yet reached get title-only indexes; once `cancel` is set,
// they are left empty.
std::vector<SharedCompactIndex> eachFolder(const QStringList& folders, qsizetype from, qsizetype to, int threads,
                                           const std::atomic<bool>* cancel, Priority priority,
                                           const std::function<SharedCompactIndex(const QString&)>& one) {
    std::vector<SharedCompactIndex> out(std::size_t(std::max<qsizetype>(0, to - from)));
    if (out.empty()) return out;
    if (threads <= 0) threads = std::max(1, QThread::idealThreadCount());
    threads = std::min<int>(threads, int(out.size()));
    std::atomic<qsizetype> next{from};
    auto work = [&] {
        for (qsizetype i = next++; i < to; i = next++) {
            if (cancel && cancel->load()) return;
            const QString name = folderName(folders[i]);
            out[std::size_t(i - from)] = quitting.load() ? CompactSearchIndex::titleOnly(name, name) : one(folders[i]);
        }
    };
    const bool lowered = priority == Priority::lowered;
    std::vector<std::thread> pool;
    for (int t = lowered ? 0 : 1; t < threads; ++t)
        pool.emplace_back([&] {
            if (lowered) lowerThreadPriority();
            work();
        });
    if (!lowered) work();
    for (std::thread& t : pool) t.join();
    return out;
}

} // namespace

std::vector<SharedCompactIndex> LessonSearchIndex::loadAllNow(const QStringList& folders, const QString& cacheDirectory,
                                                              int threads, const std::atomic<bool>* cancel) {
    return eachFolder(folders, 0, folders.size(), threads, cancel, Priority::lowered,
                      [&](const QString& folder) { return loadCompact(folder, cacheDirectory, cancel); });
}

std::vector<SharedCompactIndex> LessonSearchIndex::listAllNow(const QStringList& folders, const QString& cacheDirectory,
                                                             qsizetype from, qsizetype to, int threads,
                                                             const std::atomic<bool>* cancel) {
    return eachFolder(folders, from, to, threads, cancel, Priority::caller, [&](const QString& folder) -> SharedCompactIndex {
        if (fileio::hasUndecodedBytes(folder)) return loadCompact(folder, cacheDirectory);
        // An index already in use and still good serves as its own listing.
        if (SharedCompactIndex kept = fromMemory(folder, cacheDirectory, stamps(folder))) return kept;
        if (auto listing = cachedListing(folder, cacheDirectory))
            return CompactSearchIndex::titleOnly(listing->lesson(), listing->title());
        // The whole index comes after the listing: making it takes seconds for a long lesson.
        const QString lesson = folderName(folder);
        const std::optional<QString> title = snapshotTitle(folder);
        return CompactSearchIndex::titleOnly(lesson, title && !title->isEmpty() ? *title : folderTitle(lesson));
    });
}

std::shared_ptr<LessonSearchIndex::Batch> LessonSearchIndex::loadAll(
    const QStringList& folders, const QString& cacheDirectory, QObject* context,
    std::function<void(std::vector<SharedCompactIndex>)> done, std::function<void(std::vector<SharedCompactIndex>)> listed) {
    static const bool watching = [] {
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, [] { quitting = true; });
        return true;
    }();
    (void)watching;
    auto batch = std::make_shared<Batch>();
    QPointer<QObject> target(context);
    // Results reach the context on its own (main) thread, where it can be deleted and the batch
    // cancelled: both are checked there.
    const auto deliver = [target, batch](std::function<void(std::vector<SharedCompactIndex>)> to,
                                         std::vector<SharedCompactIndex> indexes) {
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [target, batch, to = std::move(to), indexes = std::move(indexes)]() mutable {
                if (target && !batch->cancelled()) to(std::move(indexes));
            },
            Qt::QueuedConnection);
    };
    libraryQueue().async([folders, cacheDirectory, batch, deliver, done = std::move(done), listed = std::move(listed)] {
        struct Finish {
            Batch& b;
            ~Finish() { b.finished_ = true; }
        } finish{*batch};
        if (batch->cancelled() || !QCoreApplication::instance()) return;
        if (listed) {
            // The list first, newest lessons first: a screenful from the headers of their cache files,
            // then the rest; the whole indexes follow.
            std::vector<SharedCompactIndex> listing;
            listing.reserve(std::size_t(folders.size()));
            for (const qsizetype upTo : {std::min<qsizetype>(firstListed, folders.size()), folders.size()}) {
                if (qsizetype(listing.size()) >= upTo) continue;
                auto more = listAllNow(folders, cacheDirectory, qsizetype(listing.size()), upTo, 0, &batch->cancelled_);
                if (batch->cancelled()) return;
                std::move(more.begin(), more.end(), std::back_inserter(listing));
                deliver(listed, listing);
            }
        }
        // The listing is what someone waits for, at the window's priority; the whole indexes are not.
        const std::uint64_t madeBefore = indexesMade;
        auto indexes = eachFolder(folders, 0, folders.size(), 0, &batch->cancelled_, Priority::lowered, [&](const QString& folder) {
            SharedCompactIndex index = loadCompact(folder, cacheDirectory, &batch->cancelled_);
            ++batch->loaded_;
            return index;
        });
        // Making the index of a long lesson used and let go of tens of MB, also when the panel that
        // asked went meanwhile.
        if (indexesMade != madeBefore)
            if (auto* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, [] { returnFreedMemory(); }, Qt::QueuedConnection);
        if (batch->cancelled()) return;
        deliver(std::move(done), std::move(indexes));
    });
    return batch;
}

void LessonSearchIndex::clearMemory() {
    std::lock_guard lock(memoryMutex);
    memory().clear();
}

} // namespace pelmor
