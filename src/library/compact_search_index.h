#pragma once
// The form of a lesson's search index that the history panel keeps while it lists and searches: the
// normalised texts joined in search order, and per entry one fixed record and its text, laid out in
// one block of bytes that is mapped from a file beside the cache file ("<name>.terms"), or held in
// memory when that file cannot be written. A search scans the joined texts and reads the records
// and texts of its hits only, so a listed library costs the pages a search touched, not every
// lesson's whole index. Immutable once made, safe to share between threads.
#include "library/lesson_search_index.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <span>
#include <vector>

namespace pelmor {

class CompactSearchIndex;
using SharedCompactIndex = std::shared_ptr<const CompactSearchIndex>;

class CompactSearchIndex {
public:
    using Hit = LessonSearchIndex::Hit;

    ~CompactSearchIndex();
    CompactSearchIndex(const CompactSearchIndex&) = delete;
    CompactSearchIndex& operator=(const CompactSearchIndex&) = delete;

    // A lesson with its title and nothing to search (a listing, a vanished folder).
    static SharedCompactIndex titleOnly(QString lesson, QString title);
    // The stored form of `index`, valid for the source files while they match `sources`.
    static QByteArray encode(const std::vector<SourceStamp>& sources, const LessonSearchIndex& index);
    // An index over bytes made by encode(); none when they are not such bytes.
    static SharedCompactIndex fromBytes(QByteArray bytes);
    // The file at `path` mapped, when it holds the form of `lesson` for exactly `sources`; else none.
    static SharedCompactIndex map(const QString& path, const QString& lesson, const std::vector<SourceStamp>& sources);
    // "<cache file name without .json>.terms".
    static QString fileName(const QString& lesson);

    const QString& lesson() const { return lesson_; }
    const QString& title() const { return title_; }
    // How many entries can be searched (0 for a title-only index).
    qsizetype entryCount() const { return entries_; }
    // The same hits, in the same order, as LessonSearchIndex::search over the index it was made from.
    std::vector<Hit> search(const QString& query, int perLesson) const;
    static std::vector<Hit> search(const QString& query, std::span<const CompactSearchIndex* const> indexes,
                                   int perLesson);

private:
    struct Layout;
    CompactSearchIndex() = default;
    static SharedCompactIndex over(QByteArrayView bytes, const QString* lesson, const std::vector<SourceStamp>* sources,
                                   std::shared_ptr<void> owner);
    std::vector<Hit> searchNormalized(QStringView q, int perLesson) const;

    QString lesson_;
    QString title_;
    qsizetype entries_ = 0;
    std::shared_ptr<void> owner_; // the mapping or the bytes
    const char* base_ = nullptr;
    qsizetype size_ = 0;
    QStringView joined_;
    const char* starts_ = nullptr;
    const char* records_ = nullptr;
    const char* ids_ = nullptr;
    qsizetype idCount_ = 0;
    const char* texts_ = nullptr;
    qsizetype textBytes_ = 0;
};

} // namespace pelmor
