#pragma once
// The form of a lesson's search index that the history panel keeps while it lists and searches. Its
// texts stay where the search cache file holds them ("<name>.json", in the format the cache keeps):
// beside it, a small file ("<name>.grams") says where each entry of that file begins, the order in
// which a search meets the entries, and for blocks of entries in that order which short runs of
// letters (one to three characters of the normalised texts) they hold, as bits of a signature. A
// search reads the bits of its query's runs, then only the entries of the blocks that may hold it,
// best first, and stops after `perLesson` targets: its hits are those of LessonSearchIndex::search.
// The file's head holds a checksum of what opening reads and a sum of each page of the tables after it,
// which a search checks as it reads them; what the tables give is checked against the cache file as it
// is read. Files that do not agree are made again for the next load, and the search answers meanwhile
// from the index the cache file holds.
// An entry whose characters normalise one by one (plain_form.h) is looked through as its bytes stand
// in the file before it is decoded, so that a block read costs a scan of its bytes.
// Neither file is mapped or kept in memory; each search reads what it needs and lets it go, so a
// listed library costs its titles, not its texts. When the files cannot be written, the whole index is
// held in memory instead. Immutable once made, safe to share between threads.
#include "library/lesson_search_index.h"

#include <QByteArray>
#include <QString>

#include <atomic>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

struct stat;

namespace pelmor {

class CompactSearchIndex;
using SharedCompactIndex = std::shared_ptr<const CompactSearchIndex>;

class CompactSearchIndex {
public:
    using Hit = LessonSearchIndex::Hit;

    // A file as a reader finds it: replaced files (a rename over the old name) differ in their inode,
    // rewritten ones in their time or size.
    struct FileIdentity {
        qint64 size = -1;
        qint64 mtimeNs = 0;
        quint64 inode = 0;
        bool operator==(const FileIdentity&) const = default;
        static FileIdentity of(const struct stat& st);
    };

    ~CompactSearchIndex();
    CompactSearchIndex(const CompactSearchIndex&) = delete;
    CompactSearchIndex& operator=(const CompactSearchIndex&) = delete;

    // A lesson with its title and nothing to search (a listing, a folder whose name cannot be read).
    static SharedCompactIndex titleOnly(QString lesson, QString title);

    // The ".grams" bytes for `index`, whose entries the cache file `cache` (as it is on disk, its text
    // `cacheText`) holds at `offsets`: the start of each entry in the text, then the end of the last.
    static QByteArray encode(const std::vector<SourceStamp>& sources, const FileIdentity& cache, QByteArrayView cacheText,
                             std::span<const std::uint32_t> offsets, const LessonSearchIndex& index);
    // The index of `lesson` whose ".grams" file is at `gramsPath` and cache file at `cachePath`, when
    // that file was made from the cache file as it is now, for the source files as they are (`sources`);
    // none otherwise. Nothing but the head of the ".grams" file is read. `folder` is the lesson's, for
    // a search that finds the files replaced meanwhile (see search()).
    static SharedCompactIndex open(const QString& gramsPath, const QString& cachePath, const QString& folder,
                                   const QString& lesson, const std::vector<SourceStamp>& sources);
    // The whole index held in memory, when its files could not be written.
    static SharedCompactIndex holding(LessonSearchIndex index);

    // For tests that damage the tables: where they lie in ".grams" bytes (none when the head is not one).
    struct Tables {
        qint64 offsets, byRank, sentence, plain, rows, end;
    };
    static std::optional<Tables> tablesOf(QByteArrayView grams);
    // The ".grams" bytes made over for the cache file `cache`, their checksums made again from the bytes
    // as they are: the head's (`head`), and with `all` the sums of the tables' pages too, as a writer who
    // knows the layout writes them, whose tables only their use can find wrong (tests and the fuzz
    // harness). Bytes that are no such file come back as they are.
    enum class Sums { head, all };
    static QByteArray resealed(QByteArray grams, const FileIdentity& cache, Sums sums = Sums::all);
    // "<cache file name without .json>.grams".
    static QString fileName(const QString& lesson);

    const QString& lesson() const { return lesson_; }
    const QString& title() const { return title_; }
    // A listing only: the lesson's title, its texts not read yet.
    bool listingOnly() const { return listingOnly_; }
    // How many entries can be searched (0 for a title-only index).
    qsizetype entryCount() const { return entries_; }

    // The same hits, in the same order, as LessonSearchIndex::search over the index it was made from.
    // When the files were replaced since (another window made them again for a changed lesson), the
    // lesson's files as they are now are searched, or nothing when they do not match its folder.
    std::vector<Hit> search(const QString& query, int perLesson) const;
    // The hits of every index in the given order, the lessons searched on up to `threads` threads (0:
    // as many as the machine has cores, at most four). Once `cancel` is set it stops between lessons and
    // returns nothing: a newer query is waiting.
    static std::vector<Hit> search(const QString& query, std::span<const CompactSearchIndex* const> indexes,
                                   int perLesson, int threads = 1, const std::atomic<bool>* cancel = nullptr);

private:
    struct Layout;
    struct Query;
    class Reader;
    CompactSearchIndex() = default;
    static std::shared_ptr<CompactSearchIndex> over(QByteArrayView head, qint64 size, const QString& lesson,
                                                    const std::vector<SourceStamp>& sources);
    std::vector<Hit> searchQuery(const Query& query, int perLesson) const;
    SharedCompactIndex reopened() const;
    // The index the cache file holds, in memory, once these files were found not to agree with it
    // (their files made again for the next load).
    SharedCompactIndex repaired() const;

    QString lesson_;
    QString title_;
    bool listingOnly_ = false;
    qsizetype entries_ = 0;
    qsizetype blocks_ = 0;
    std::uint32_t rowBits_ = 0;
    std::uint32_t hashes_ = 0;
    // Where the sections lie in the ".grams" bytes.
    qint64 offsetsAt_ = 0, byRankAt_ = 0, sentenceAt_ = 0, plainAt_ = 0, rowsAt_ = 0;
    // Where each block of entries begins in search order, then the count of entries.
    std::vector<std::uint32_t> blockStarts_;
    // The sum of each page of the tables, from `offsetsAt_` on.
    std::vector<std::uint32_t> sums_;
    FileIdentity cacheFile_;
    // The files on disk, or the whole index held in memory.
    QString gramsPath_, cachePath_, folder_;
    FileIdentity gramsFile_;
    std::shared_ptr<const LessonSearchIndex> held_;
    // The lesson's files as a later search found them, once they were replaced, and the index made
    // again once they were found damaged.
    mutable std::mutex newerMutex_;
    mutable SharedCompactIndex newer_;
    mutable SharedCompactIndex repaired_;
};

} // namespace pelmor
