#pragma once
// The searchable form of one stored lesson: its title, card titles, points, sticky notes and every
// transcript sentence in English and Chinese, each tagged with the sentence, card, point or note it
// points to and a lesson second. Built only from "transcript.jsonl", "canvas.json" and "board.jsonl";
// a plain value that nothing changes once built or decoded, safe to hand between threads.
//
// Besides the normalised texts, every index keeps them joined in one buffer and a ranking of its
// entries made once, so that a search is one substring scan and stops after `perLesson` targets.
#include "records/json.h"

#include <QHash>
#include <QString>
#include <QUuid>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class QObject;

namespace pelmor {

class LessonSearchIndex;
class CompactSearchIndex;
using SharedCompactIndex = std::shared_ptr<const CompactSearchIndex>;

// The state of one source file when an index was built: mtime in seconds since 1970 (−1 when
// unknown), size in bytes (0 when unknown).
struct SourceStamp {
    QString name;
    double mtime = -1;
    qint64 size = 0;
    bool operator==(const SourceStamp&) const = default;
};

class LessonSearchIndex {
public:
    // What a hit is of (one hit per target): a sentence (0), a point (1), a note (2), a card (3) or the
    // lesson itself (4), with its id.
    struct Target {
        int type = 4;
        QUuid id;
        bool operator==(const Target&) const = default;
    };

    struct Entry {
        // Declared in the order of their stored texts; the search ranks them by `kindRank`.
        enum class Kind { title, en, zh, cardTitle, point, mine, note };

        Kind kind = Kind::title;
        QString text; // as the user sees it
        std::optional<QUuid> chunkID;
        std::optional<QUuid> cardID;
        std::optional<QUuid> pointID;
        std::optional<QUuid> noteID;
        std::optional<double> sec;

        bool operator==(const Entry&) const = default;
        // The sentence it cites, else its point, note or card, else the lesson.
        Target target() const;
        JValue toJson() const;
        static Entry fromJson(const QJsonObject& o); // throws DecodeError
    };
    using Kind = Entry::Kind;

    struct Hit {
        QString lesson;
        QString title;
        Kind kind = Kind::title;
        QString text;
        QString sentence; // the English text of the cited sentence, else `text`
        std::optional<QUuid> chunkID;
        std::optional<QUuid> cardID;
        std::optional<QUuid> pointID;
        std::optional<QUuid> noteID;
        std::optional<double> sec;

        bool operator==(const Hit&) const = default;
    };

    // "transcript.jsonl", "canvas.json", "board.jsonl": what an index is built from, in stamp order.
    static const std::array<QString, 3>& sourceFiles();
    // The search order of the kinds: title 0, cardTitle 1, mine 2, note 3, en 4, zh 5, point 6.
    static int kindRank(Kind kind);
    static QString kindText(Kind kind);

    LessonSearchIndex() = default;
    LessonSearchIndex(QString lesson, QString title, std::vector<Entry> entries);

    // Reads the three files of the lesson folder; never fails (missing files give fewer entries). Once
    // `cancel` is set it stops reading, throwing Cancelled.
    static LessonSearchIndex build(const QString& folder, const std::atomic<bool>* cancel = nullptr);
    // The title a lesson folder name gives: the rest after the date and the time, else the whole name.
    static QString folderTitle(const QString& lesson);

    // Compatibility composition, root lower case, whitespace runs folded to one space and trimmed.
    static QString normalize(const QString& text);

    // At most `perLesson` hits of this index, best first, one per target.
    std::vector<Hit> search(const QString& query, int perLesson) const;
    // The hits of every index in the given order.
    static std::vector<Hit> search(const QString& query, std::span<const LessonSearchIndex* const> indexes,
                                   int perLesson);

    const QString& lesson() const { return lesson_; }
    const QString& title() const { return title_; }
    const std::vector<Entry>& entries() const { return entries_; }
    // normalize() of entry i's text (a view into the index, valid while it lives).
    QStringView normalized(std::size_t i) const;
    const QHash<QUuid, int>& sentenceIndex() const { return sentenceIndex_; }
    // The entries' positions in search order.
    std::span<const int> searchOrder() const { return byRank_; }
    // The normalised texts in search order, each followed by a line feed, and where each begins there
    // (one more: the end).
    QStringView joinedTexts() const { return joined_; }
    std::span<const int> joinedStarts() const { return starts_; }

    // ---- the search cache: one "<lesson>.json" per lesson folder, valid while the stamps hold

    // "<caches>/<application id>/search"; not created.
    static QString defaultCacheDirectory();
    // The cache file's name: the folder name with ".json", or a hash of the name when that would be
    // too long for a file name.
    static QString cacheFileName(const QString& lesson);
    static std::vector<SourceStamp> stamps(const QString& folder);
    // The cached index when the cache file is valid for the folder as it is now.
    static std::optional<LessonSearchIndex> loadCached(const QString& folder, const QString& cacheDirectory);
    struct Loaded;
    // The cached index, else a new one, written to the cache (failures to write are ignored). Throws
    // Cancelled once `cancel` is set while it builds.
    static Loaded load(const QString& folder, const QString& cacheDirectory, const std::atomic<bool>* cancel = nullptr);
    // The compact form of the folder's index (see CompactSearchIndex): one still in use whose three
    // stamps are unchanged, else the one its "<name>.grams" file holds when valid, else one made from
    // the valid cache file or from load() and written beside the cache file (the whole index held in
    // memory when it cannot be written). None when `cancel` was set while it was made: making the
    // index of a long lesson stops there.
    static SharedCompactIndex loadCompact(const QString& folder, const QString& cacheDirectory,
                                          const std::atomic<bool>* cancel = nullptr);
    // For an index whose files were found not to agree: the compact form made again as loadCompact makes
    // it without a valid ".grams" file (from the valid cache file, else from the folder's files), its
    // files written and kept for the next load, and returned held in memory.
    static SharedCompactIndex remakeCompact(const QString& folder, const QString& cacheDirectory);
    // loadCompact for every folder, in the order of the folders, on up to `threads` threads.
    // With `cancel` set, lessons not yet made are skipped (their places stay empty).
    static std::vector<SharedCompactIndex> loadAllNow(const QStringList& folders, const QString& cacheDirectory,
                                                      int threads = 0, const std::atomic<bool>* cancel = nullptr);
    // A title-only index (lesson and title, no entries) from the head of a cache file that is valid
    // for the folder as it is now, read without decoding its entries; none without such a file.
    static std::optional<LessonSearchIndex> cachedListing(const QString& folder, const QString& cacheDirectory);
    // What the lesson list shows of folders [from, to): for each, its compact index when one in use is
    // still good or its ".grams" file is valid (whose head is the listing), else its cached listing,
    // else a listing of the title its snapshot or its folder name gives (listingOnly()); for these last,
    // `uncached` (as long as `folders`, when given) is set at the folder's place.
    static std::vector<SharedCompactIndex> listAllNow(const QStringList& folders, const QString& cacheDirectory,
                                                      qsizetype from, qsizetype to, int threads = 0,
                                                      const std::atomic<bool>* cancel = nullptr,
                                                      std::vector<char>* uncached = nullptr);
    // How many lessons the first listing holds: a screenful, shown before the rest is read.
    static constexpr qsizetype firstListed = 20;
    class Batch;
    // loadAllNow on the library's background queue, one batch at a time; `done` runs on `context`'s
    // thread unless context is gone or the batch was cancelled. With `listed`, the folders' listings
    // (listAllNow) come first, in the order of the folders: the first `firstListed` of them, then
    // all, unless that listing holds every whole index already (then `done` follows at once). Once the
    // application is quitting, lessons not yet loaded come back as title-only indexes. The first batch
    // of a cache folder removes the forms of the index earlier versions kept beside its files.
    static std::shared_ptr<Batch> loadAll(const QStringList& folders, const QString& cacheDirectory, QObject* context,
                                          std::function<void(std::vector<SharedCompactIndex>)> done,
                                          std::function<void(std::vector<SharedCompactIndex>)> listed = {});
    // Forgets the indexes kept in memory (tests).
    static void clearMemory();

    // Equal over lesson, title and entries (the derived fields follow from them).
    bool operator==(const LessonSearchIndex& other) const;

    // The stored form: "lesson", "title", "entries".
    JValue toJson() const;
    // Throws DecodeError when a key is missing or of the wrong type, or a kind is unknown.
    static LessonSearchIndex fromJson(const QJsonObject& o);

private:
    void rebuildDerived();
    std::vector<Hit> searchNormalized(const QString& q, int perLesson) const;

    QString lesson_;
    QString title_;
    std::vector<Entry> entries_;
    QHash<QUuid, int> sentenceIndex_;
    // The entries in search order (and each entry's place in it), their normalised texts joined in
    // that order with line feeds (which normalising never leaves in a text), and the start of each
    // text in the joined one. The joined text is the only copy of the normalised texts.
    std::vector<int> byRank_;
    std::vector<int> rankOf_;
    QString joined_;
    std::vector<int> starts_;
};

struct LessonSearchIndex::Loaded {
    LessonSearchIndex index;
    bool fromCache = false;            // read from a valid cache file
    std::vector<SourceStamp> sources;  // the stamps the index is good for
};

// One run of loadAll. cancel() stops it between lessons and drops its results; a batch that has not
// begun when it is cancelled reads nothing.
class LessonSearchIndex::Batch {
public:
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }
    // True once its thread is done with it (delivered, cancelled or quitting).
    bool finished() const { return finished_; }
    // Lessons whose compact index it made or found.
    qsizetype lessonsLoaded() const { return loaded_; }

private:
    friend class LessonSearchIndex;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
    std::atomic<qsizetype> loaded_{0};
};

size_t qHash(const LessonSearchIndex::Entry& e, size_t seed = 0);
size_t qHash(const LessonSearchIndex::Hit& h, size_t seed = 0);
size_t qHash(const LessonSearchIndex& index, size_t seed = 0);

} // namespace pelmor
