// The search cache of the lesson indexes and the batch loading of the history panel.
#include "library/lesson_search_index.h"

#include "library/compact_search_index.h"
#include "library/json_scan.h"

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
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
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

// An entry as writeJson writes its JValue (Entry::toJson): the same keys in the same order, without
// building the value. A lesson's index has thousands of entries.
void appendEntry(QByteArray& out, const LessonSearchIndex::Entry& e) {
    static const std::array<QByteArray, 7> kinds = [] {
        std::array<QByteArray, 7> texts;
        for (int k = 0; k < 7; ++k)
            texts[std::size_t(k)] = "{\"kind\":\"" + LessonSearchIndex::kindText(LessonSearchIndex::Kind(k)).toLatin1() + "\",\"text\":";
        return texts;
    }();
    out += kinds[std::size_t(e.kind)];
    appendJsonString(out, e.text);
    const auto id = [&](QByteArrayView key, const std::optional<QUuid>& value) {
        if (!value) return;
        // ,"key":"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
        static constexpr char hex[] = "0123456789ABCDEF";
        char text[40];
        char* t = text;
        const QByteArray bytes = value->toRfc4122();
        for (int i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) *t++ = '-';
            *t++ = hex[(static_cast<unsigned char>(bytes[i]) >> 4) & 0xF];
            *t++ = hex[static_cast<unsigned char>(bytes[i]) & 0xF];
        }
        out.append(",\"", 2).append(key).append("\":\"", 3).append(text, t - text).append('"');
    };
    id("chunkID", e.chunkID);
    id("cardID", e.cardID);
    id("pointID", e.pointID);
    id("noteID", e.noteID);
    if (e.sec) {
        if (!std::isfinite(*e.sec)) throw EncodeError(QStringLiteral("number is not finite"));
        char buf[32];
        const auto written = std::to_chars(buf, buf + sizeof buf, *e.sec);
        out += ",\"sec\":";
        out.append(buf, written.ptr - buf);
    }
    out += '}';
}

// The cache file's text: the header, then the entries written one at a time into the text, instead of
// as one tree of every entry's values written at the end (tens of MB for a lesson at the bounds). With
// `offsets`, where each entry begins in the text, then where the last one ends.
QByteArray encodeCacheFile(const std::vector<SourceStamp>& sources, const LessonSearchIndex& index,
                           std::vector<std::uint32_t>* offsets = nullptr) {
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
    if (offsets) {
        offsets->clear();
        offsets->reserve(index.entries().size() + 1);
    }
    text.reserve(text.size() + qsizetype(index.entries().size()) * 160);
    bool first = true;
    for (const LessonSearchIndex::Entry& entry : index.entries()) {
        if (!std::exchange(first, false)) text += ',';
        if (offsets) offsets->push_back(std::uint32_t(text.size()));
        appendEntry(text, entry);
    }
    if (offsets) offsets->push_back(std::uint32_t(text.size()));
    text += end.sliced(1);
    return text;
}

// Where each entry of a cache file's text begins, then where the last ends; none when the text is not
// a cache file holding `entries` entries.
std::optional<std::vector<std::uint32_t>> entryOffsets(QByteArrayView text, std::size_t entries) {
    if (text.size() > qsizetype(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
    std::vector<std::uint32_t> offsets;
    offsets.reserve(entries + 1);
    bool seen = false;
    jsonscan::Scan(text).members([&](QByteArrayView key, QByteArrayView raw, bool whole) {
        if (!whole || key != "index") return true;
        jsonscan::Scan(raw).members([&](QByteArrayView k, QByteArrayView v, bool wholeValue) {
            if (!wholeValue || k != "entries") return true;
            const qsizetype from = v.data() - text.data();
            std::uint32_t last = 0;
            const auto r = jsonscan::Scan(v).elements([&](qsizetype start, qsizetype end) {
                offsets.push_back(std::uint32_t(from + start));
                last = std::uint32_t(from + end);
                return true;
            });
            if (r == jsonscan::Result::found) {
                offsets.push_back(offsets.empty() ? std::uint32_t(from + 1) : last);
                seen = true;
            }
            return false;
        });
        return false;
    });
    if (!seen || offsets.size() != entries + 1) return std::nullopt;
    return offsets;
}

// The compact indexes still in use somewhere, by cache folder and lesson folder, with the stamps they
// were made for. Only weak references: what nobody holds any more is gone.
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
    jsonscan::Result nested = jsonscan::Result::found;
    const auto top = jsonscan::Scan(text).members([&](QByteArrayView key, QByteArrayView raw, bool whole) {
        // The index is the one value whose head is enough: its entries come after its lesson and title.
        if (!whole && key != "index") return true;
        if (key == "formatVersion") {
            // Read as the whole file's reader reads it: a number past what an integer holds is none.
            try {
                h.version = jsonval::integer(jsonscan::decodeValue(raw), "formatVersion");
            } catch (const std::exception&) {
                bad = true;
            }
        } else if (key == "sources") {
            try {
                const QJsonValue v = jsonscan::decodeValue(raw);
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
            nested = jsonscan::Scan(raw).members([&](QByteArrayView k, QByteArrayView v, bool wholeValue) {
                if (!wholeValue) return true;
                if (k == "lesson" || k == "title") {
                    const QJsonValue s = jsonscan::decodeValue(v);
                    if (!s.isString()) bad = true;
                    else (k == "lesson" ? h.lesson : h.title) = s.toString();
                }
                return !bad && !(h.lesson && h.title);
            });
            // Cut before its lesson and title: the whole text is needed.
            if (!whole && nested == jsonscan::Result::truncated) return true;
        }
        return !bad && nested == jsonscan::Result::found && !h.complete();
    });
    *truncated = top == jsonscan::Result::truncated && !h.complete();
    if (bad || nested != jsonscan::Result::found || top == jsonscan::Result::malformed || !h.complete())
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
    if (!fileio::readExactly(file.fd(), from, text.data(), text.size())) return std::nullopt;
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
        const QJsonValue title = jsonscan::decodeValue(QByteArrayView(text).sliced(p, end + 1 - p));
        if (!title.isString()) return std::nullopt;
        return title.toString();
    }
    return std::nullopt;
}

// Asks the kernel to read a lesson's source files ahead of the build that reads them: a build waits
// on the disk for each read of a file not in memory, a few pages at a time, while the files asked for
// meanwhile arrive whole and beside the work.
void readAhead(const QString& folder) {
    if (fileio::hasUndecodedBytes(folder)) return;
    for (const QString& name : LessonSearchIndex::sourceFiles()) {
        int error = 0;
        const fileio::FileHandle file = fileio::openForReadingBelow(folder, name, &error);
        if (file.isOpen()) ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_WILLNEED);
    }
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

namespace {

// A cache file read whole, with the file as it was read.
struct CacheRead {
    QByteArray bytes;
    CompactSearchIndex::FileIdentity identity;
};

std::optional<CacheRead> readCacheFile(const QString& path) {
    int error = 0;
    const fileio::FileHandle file = fileio::openForReading(path, fileio::Links::refuse, &error);
    struct stat st {};
    // Never larger than the lesson files it is built from, unless something else wrote it.
    if (!file.isOpen() || ::fstat(file.fd(), &st) != 0 || qint64(st.st_size) > LessonStore::fileLimit) return std::nullopt;
    CacheRead read{QByteArray(qsizetype(st.st_size), Qt::Uninitialized), CompactSearchIndex::FileIdentity::of(st)};
    if (!fileio::readExactly(file.fd(), 0, read.bytes.data(), read.bytes.size())) return std::nullopt;
    return read;
}

// The index a cache file's text holds, when it is valid for the lesson with the source files as `now`.
std::optional<LessonSearchIndex> decodeCached(QByteArrayView text, const QString& lesson,
                                              const std::vector<SourceStamp>& now) {
    try {
        const JsonReader r(parseJsonObject(text));
        const std::int64_t version = r.integer("formatVersion");
        const auto sources = r.list("sources", [](const QJsonValue& v) {
            const JsonReader s(jsonval::object(v, "source"));
            return SourceStamp{s.string("name"), s.number("mtime"), qint64(s.integer("size"))};
        });
        LessonSearchIndex index = LessonSearchIndex::fromJson(r.object("index"));
        if (version != cacheFormatVersion || sources != now || index.lesson() != lesson) return std::nullopt;
        // One built before records were bounded may hold a record past the bounds: built anew without
        // it. No entry is longer than a card's two titles joined.
        for (const LessonSearchIndex::Entry& entry : index.entries())
            if (entry.text.size() > 2 * record_bounds::text + 3) return std::nullopt;
        return index;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A lesson's index with its cache file's text: the valid file read, else the index built and the file
// written. `onDisk` is the file as read or written; none when it could not be written.
struct Prepared {
    LessonSearchIndex index;
    bool fromCache = false;
    std::vector<SourceStamp> sources;
    QByteArray text;
    std::vector<std::uint32_t> offsets;
    std::optional<CompactSearchIndex::FileIdentity> onDisk;
};

Prepared prepare(const QString& folder, const QString& cacheDirectory, const std::atomic<bool>* cancel) {
    Prepared p;
    // Stamps first: a source file written during the read or the build leaves older stamps, so the
    // next load rebuilds rather than trusting an index older than the file.
    p.sources = LessonSearchIndex::stamps(folder);
    const QString lesson = folderName(folder);
    const QString path = cacheDirectory + QLatin1Char('/') + LessonSearchIndex::cacheFileName(lesson);
    if (std::optional<CacheRead> read = readCacheFile(path)) {
        if (std::optional<LessonSearchIndex> cached = decodeCached(read->bytes, lesson, p.sources)) {
            if (auto offsets = entryOffsets(read->bytes, cached->entries().size())) {
                p.index = std::move(*cached);
                p.fromCache = true;
                p.text = std::move(read->bytes);
                p.offsets = std::move(*offsets);
                p.onDisk = read->identity;
                return p;
            }
        }
    }
    p.index = LessonSearchIndex::build(folder, cancel);
    try {
        p.text = encodeCacheFile(p.sources, p.index, &p.offsets);
        fileio::makeDirectories(cacheDirectory);
        // A unique temporary file renamed over the old one: two windows may write the same file. Not
        // waited onto the disk: a file a crash cuts short is refused and made again.
        p.onDisk = CompactSearchIndex::FileIdentity::of(fileio::replaceCacheFile(path, p.text));
    } catch (const std::exception&) {
        // The next load builds again.
    }
    return p;
}

// Old versions kept another form of the index beside the cache files, nine tenths of a library's
// size again: it is gone once a cache folder is first loaded.
void removeOldForms(const QString& cacheDirectory) {
    static std::mutex mutex;
    static QSet<QString> done;
    {
        std::lock_guard lock(mutex);
        if (done.contains(cacheDirectory)) return;
        done.insert(cacheDirectory);
    }
    const QDir folder(cacheDirectory);
    for (const QString& name : folder.entryList({QStringLiteral("*.terms")}, QDir::Files | QDir::System | QDir::Hidden))
        ::unlink(fileio::nativePath(folder.filePath(name)).constData());
}

// The compact index made from the valid cache file, else from the folder's files (the cache file written
// again), its ".grams" file written beside the cache file; held in memory when that cannot be written,
// or when `held` asks for that form (the files are then for the next load). None when `cancel` was set
// while it was made.
SharedCompactIndex makeCompact(const QString& folder, const QString& cacheDirectory, const std::atomic<bool>* cancel,
                               bool held = false) {
    ++indexesMade;
    std::optional<Prepared> made;
    try {
        made = prepare(folder, cacheDirectory, cancel);
    } catch (const Cancelled&) {
        return nullptr;
    }
    Prepared& p = *made;
    const QString lesson = folderName(folder);
    const QString gramsPath = cacheDirectory + QLatin1Char('/') + CompactSearchIndex::fileName(lesson);
    SharedCompactIndex onDisk;
    if (p.onDisk) {
        try {
            fileio::replaceCacheFile(gramsPath, CompactSearchIndex::encode(p.sources, *p.onDisk, p.text, p.offsets, p.index));
            onDisk = CompactSearchIndex::open(gramsPath, cacheDirectory + QLatin1Char('/') + LessonSearchIndex::cacheFileName(lesson),
                                              folder, lesson, p.sources);
        } catch (const std::exception&) {
            // Held in memory instead; the next load writes again.
        }
    }
    const SharedCompactIndex inMemory = held || !onDisk ? CompactSearchIndex::holding(std::move(p.index)) : nullptr;
    remember(folder, cacheDirectory, std::move(p.sources), onDisk ? onDisk : inMemory);
    return held || !onDisk ? inMemory : onDisk;
}

} // namespace

std::optional<LessonSearchIndex> LessonSearchIndex::loadCached(const QString& folder, const QString& cacheDirectory) {
    const std::optional<CacheRead> read = readCacheFile(cacheDirectory + QLatin1Char('/') + cacheFileName(folderName(folder)));
    if (!read) return std::nullopt;
    return decodeCached(read->bytes, folderName(folder), stamps(folder));
}

std::optional<LessonSearchIndex> LessonSearchIndex::cachedListing(const QString& folder, const QString& cacheDirectory) {
    const QString lesson = folderName(folder);
    const QString path = cacheDirectory + QLatin1Char('/') + cacheFileName(lesson);
    // The header sits at the start of the files this program writes: read a little first, the whole
    // file only when another writer put the entries first. Never waits on a special file or follows a
    // link: that lesson is listed as one without a cache, and its cache file made again.
    constexpr qint64 prefix = 8 * 1024;
    int error = 0;
    const fileio::FileHandle file = fileio::openForReading(path, fileio::Links::refuse, &error);
    struct stat st {};
    if (!file.isOpen() || ::fstat(file.fd(), &st) != 0) return std::nullopt;
    QByteArray text(qsizetype(std::min<qint64>(prefix, st.st_size)), Qt::Uninitialized);
    if (!fileio::readExactly(file.fd(), 0, text.data(), text.size())) return std::nullopt;
    bool truncated = false;
    std::optional<CacheHeader> header = scanHeader(text, &truncated);
    if (!header && truncated && text.size() == prefix && qint64(st.st_size) <= LessonStore::fileLimit) {
        text.resize(qsizetype(st.st_size));
        if (!fileio::readExactly(file.fd(), prefix, text.data() + prefix, text.size() - prefix)) return std::nullopt;
        header = scanHeader(text, &truncated);
    }
    if (!header || *header->version != cacheFormatVersion || *header->lesson != lesson || *header->sources != stamps(folder))
        return std::nullopt;
    return LessonSearchIndex(lesson, *header->title, {});
}

LessonSearchIndex::Loaded LessonSearchIndex::load(const QString& folder, const QString& cacheDirectory,
                                                  const std::atomic<bool>* cancel) {
    Prepared p = prepare(folder, cacheDirectory, cancel);
    return {std::move(p.index), p.fromCache, std::move(p.sources)};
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
    if (SharedCompactIndex index = CompactSearchIndex::open(cacheDirectory + QLatin1Char('/') + CompactSearchIndex::fileName(lesson),
                                                            cacheDirectory + QLatin1Char('/') + cacheFileName(lesson), folder,
                                                            lesson, now)) {
        remember(folder, cacheDirectory, now, index);
        return index;
    }
    return makeCompact(folder, cacheDirectory, cancel);
}

SharedCompactIndex LessonSearchIndex::remakeCompact(const QString& folder, const QString& cacheDirectory) {
    return makeCompact(folder, cacheDirectory, nullptr, true);
}

namespace {

enum class Priority { caller, lowered };

// One index per place of [from, to), made by `one` on up to `threads` threads (places are taken in
// order): the calling thread among them, or with `lowered` only threads of their own below the window's
// priority while the caller waits (a thread cannot take its priority back once lowered). Once the
// application is quitting, the places not yet reached get title-only indexes; once `cancel` is set,
// they are left empty.
std::vector<SharedCompactIndex> eachFolder(const QStringList& folders, qsizetype from, qsizetype to, int threads,
                                           const std::atomic<bool>* cancel, Priority priority,
                                           const std::function<SharedCompactIndex(qsizetype)>& one) {
    std::vector<SharedCompactIndex> out(std::size_t(std::max<qsizetype>(0, to - from)));
    if (out.empty()) return out;
    if (threads <= 0) threads = std::max(1, QThread::idealThreadCount());
    threads = std::min<int>(threads, int(out.size()));
    std::atomic<qsizetype> next{from};
    auto work = [&] {
        for (qsizetype i = next++; i < to; i = next++) {
            if (cancel && cancel->load()) return;
            const QString name = folderName(folders[i]);
            out[std::size_t(i - from)] = quitting.load() ? CompactSearchIndex::titleOnly(name, name) : one(i);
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
                      [&](qsizetype i) { return loadCompact(folders[i], cacheDirectory, cancel); });
}

std::vector<SharedCompactIndex> LessonSearchIndex::listAllNow(const QStringList& folders, const QString& cacheDirectory,
                                                             qsizetype from, qsizetype to, int threads,
                                                             const std::atomic<bool>* cancel, std::vector<char>* uncached) {
    return eachFolder(folders, from, to, threads, cancel, Priority::caller, [&](qsizetype i) -> SharedCompactIndex {
        const QString& folder = folders[i];
        if (fileio::hasUndecodedBytes(folder)) return loadCompact(folder, cacheDirectory);
        const std::vector<SourceStamp> now = stamps(folder);
        // An index already in use and still good serves as its own listing, and so does one whose
        // files are good: its head is its listing.
        if (SharedCompactIndex kept = fromMemory(folder, cacheDirectory, now)) return kept;
        const QString lesson = folderName(folder);
        if (SharedCompactIndex index =
                CompactSearchIndex::open(cacheDirectory + QLatin1Char('/') + CompactSearchIndex::fileName(lesson),
                                         cacheDirectory + QLatin1Char('/') + cacheFileName(lesson), folder, lesson, now)) {
            remember(folder, cacheDirectory, now, index);
            return index;
        }
        if (auto listing = cachedListing(folder, cacheDirectory))
            return CompactSearchIndex::titleOnly(listing->lesson(), listing->title());
        // The whole index comes after the listing: making it takes seconds for a long lesson.
        if (uncached) (*uncached)[std::size_t(i)] = 1;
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
        removeOldForms(cacheDirectory);
        const auto complete = [](const std::vector<SharedCompactIndex>& indexes) {
            return std::all_of(indexes.begin(), indexes.end(), [](const SharedCompactIndex& i) { return i && !i->listingOnly(); });
        };
        std::vector<SharedCompactIndex> listing;
        // The lessons the listing found no cache of: their indexes are made from their own files.
        std::vector<char> uncached;
        if (listed) {
            // The list first, newest lessons first: a screenful, then the rest. A lesson whose files are
            // good is listed by its index's head, and is then ready to be searched: a library whose
            // cache holds every lesson is read whole here.
            listing.reserve(std::size_t(folders.size()));
            uncached.resize(std::size_t(folders.size()));
            for (const qsizetype upTo : {std::min<qsizetype>(firstListed, folders.size()), folders.size()}) {
                if (qsizetype(listing.size()) >= upTo) continue;
                auto more = listAllNow(folders, cacheDirectory, qsizetype(listing.size()), upTo, 0, &batch->cancelled_, &uncached);
                if (batch->cancelled()) return;
                std::move(more.begin(), more.end(), std::back_inserter(listing));
                if (qsizetype(listing.size()) == folders.size() && complete(listing)) break;
                deliver(listed, listing);
            }
        }
        // The listing is what someone waits for, at the window's priority; the whole indexes are not.
        const std::uint64_t madeBefore = indexesMade;
        // The files of the lessons to be made are asked for a few lessons ahead of their builds, in the
        // order the builds take them.
        constexpr std::size_t ahead = 6;
        std::vector<qsizetype> toMake, place(uncached.size(), -1);
        for (std::size_t i = 0; i < uncached.size(); ++i)
            if (uncached[i]) place[i] = qsizetype(toMake.size()), toMake.push_back(qsizetype(i));
        for (std::size_t k = 0; k < std::min(ahead, toMake.size()); ++k) readAhead(folders[toMake[k]]);
        auto indexes = eachFolder(folders, 0, folders.size(), 0, &batch->cancelled_, Priority::lowered, [&](qsizetype i) {
            if (std::size_t(i) < place.size() && place[std::size_t(i)] >= 0)
                if (const std::size_t next = std::size_t(place[std::size_t(i)]) + ahead; next < toMake.size())
                    readAhead(folders[toMake[next]]);
            SharedCompactIndex index = std::size_t(i) < listing.size() && listing[std::size_t(i)] &&
                                               !listing[std::size_t(i)]->listingOnly()
                                           ? listing[std::size_t(i)]
                                           : loadCompact(folders[i], cacheDirectory, &batch->cancelled_);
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
