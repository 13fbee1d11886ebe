#include "library/compact_search_index.h"

#include "records/file_io.h"

#include <QHash>
#include <QUuid>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pelmor {

namespace {

constexpr char kMagic[8] = {'P', 'L', 'M', 'T', 'R', 'M', '0', '1'};

struct Head {
    char magic[8];
    double mtime[3];
    std::int64_t size[3];
    std::uint32_t lessonUnits;
    std::uint32_t titleUnits;
    std::uint32_t entries;
    std::uint32_t ids;
    std::uint64_t joinedUnits; // the normalised texts, each followed by a line feed
    std::uint64_t textBytes;   // the texts as shown, UTF-8
};
static_assert(sizeof(Head) == 88);

// One entry, in search order.
struct Record {
    double sec;
    std::uint32_t textOffset;
    std::uint32_t textBytes;
    std::int32_t sentence; // the place in search order of the cited sentence's English entry, −1 none
    std::uint32_t id[4];   // chunk, card, point, note: 1 + place in the id table, 0 for none
    std::uint8_t kind;
    std::uint8_t hasSec;
    std::uint8_t pad[2];
};
static_assert(sizeof(Record) == 40);

constexpr std::uint64_t align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t(7); }

template <typename T>
T readAt(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

void appendAligned(QByteArray& out, const void* data, std::size_t bytes) {
    out.append(static_cast<const char*>(data), qsizetype(bytes));
    out.append(qsizetype(align8(std::uint64_t(out.size())) - std::uint64_t(out.size())), '\0');
}

} // namespace

struct CompactSearchIndex::Layout {
    std::uint64_t lesson, title, joined, starts, records, ids, texts, end;

    // The section offsets of a head, none when they do not fit in `size` bytes.
    static std::optional<Layout> of(const Head& h, std::uint64_t size) {
        // Each count is bounded first, so the sums below cannot wrap.
        constexpr std::uint64_t limit = std::uint64_t(1) << 40;
        if (h.joinedUnits > limit || h.textBytes > limit) return std::nullopt;
        Layout l{};
        l.lesson = sizeof(Head);
        l.title = l.lesson + align8(2ull * h.lessonUnits);
        l.joined = l.title + align8(2ull * h.titleUnits);
        l.starts = l.joined + align8(2ull * h.joinedUnits);
        l.records = l.starts + align8(4ull * (std::uint64_t(h.entries) + 1));
        l.ids = l.records + std::uint64_t(sizeof(Record)) * h.entries;
        l.texts = l.ids + 16ull * h.ids;
        l.end = l.texts + h.textBytes;
        if (l.end > size) return std::nullopt;
        return l;
    }
};

CompactSearchIndex::~CompactSearchIndex() = default;

SharedCompactIndex CompactSearchIndex::titleOnly(QString lesson, QString title) {
    auto index = std::shared_ptr<CompactSearchIndex>(new CompactSearchIndex);
    index->lesson_ = std::move(lesson);
    index->title_ = std::move(title);
    return index;
}

QString CompactSearchIndex::fileName(const QString& lesson) {
    QString name = LessonSearchIndex::cacheFileName(lesson);
    name.chop(5); // ".json"
    return name + QStringLiteral(".terms");
}

QByteArray CompactSearchIndex::encode(const std::vector<SourceStamp>& sources, const LessonSearchIndex& index) {
    const auto& entries = index.entries();
    const std::span<const int> order = index.searchOrder();
    const std::size_t n = entries.size();

    std::vector<int> rankOf(n);
    for (std::size_t r = 0; r < n; ++r) rankOf[std::size_t(order[r])] = int(r);

    QHash<QUuid, std::uint32_t> idPlaces;
    QByteArray ids;
    const auto place = [&](const std::optional<QUuid>& id) -> std::uint32_t {
        if (!id) return 0;
        const auto it = idPlaces.constFind(*id);
        if (it != idPlaces.cend()) return *it;
        const std::uint32_t p = std::uint32_t(idPlaces.size()) + 1;
        idPlaces.insert(*id, p);
        ids += id->toRfc4122();
        return p;
    };

    // The index holds the normalised texts joined in search order already; the texts as shown are
    // written straight into the block at its end. A lesson at the bounds gives a block of tens of MB,
    // which copies growing beside it held two or three times over.
    const QStringView joined = index.joinedTexts();
    std::vector<std::uint32_t> starts(index.joinedStarts().begin(), index.joinedStarts().end());
    if (starts.empty()) starts.push_back(0);
    std::vector<Record> records;
    records.reserve(n);
    std::uint64_t textBytes = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const auto& e = entries[std::size_t(order[r])];
        Record rec{};
        rec.sec = e.sec.value_or(0);
        rec.hasSec = e.sec.has_value();
        rec.kind = std::uint8_t(e.kind);
        const qsizetype bytes = e.text.toUtf8().size();
        rec.textOffset = std::uint32_t(textBytes);
        rec.textBytes = std::uint32_t(bytes);
        textBytes += std::uint64_t(bytes);
        rec.sentence = -1;
        if (e.chunkID) {
            const auto it = index.sentenceIndex().constFind(*e.chunkID);
            if (it != index.sentenceIndex().cend()) rec.sentence = rankOf[std::size_t(*it)];
        }
        rec.id[0] = place(e.chunkID);
        rec.id[1] = place(e.cardID);
        rec.id[2] = place(e.pointID);
        rec.id[3] = place(e.noteID);
        records.push_back(rec);
    }

    Head head{};
    std::memcpy(head.magic, kMagic, sizeof kMagic);
    for (std::size_t i = 0; i < 3 && i < sources.size(); ++i) {
        head.mtime[i] = sources[i].mtime;
        head.size[i] = sources[i].size;
    }
    head.lessonUnits = std::uint32_t(index.lesson().size());
    head.titleUnits = std::uint32_t(index.title().size());
    head.entries = std::uint32_t(n);
    head.ids = std::uint32_t(idPlaces.size());
    head.joinedUnits = std::uint64_t(joined.size());
    head.textBytes = textBytes;

    QByteArray out;
    out.reserve(qsizetype(sizeof head) + 2 * (index.lesson().size() + index.title().size() + joined.size()) +
                qsizetype(4 * starts.size() + sizeof(Record) * n) + ids.size() + qsizetype(textBytes) + 64);
    appendAligned(out, &head, sizeof head);
    appendAligned(out, index.lesson().constData(), 2 * std::size_t(index.lesson().size()));
    appendAligned(out, index.title().constData(), 2 * std::size_t(index.title().size()));
    appendAligned(out, joined.constData(), 2 * std::size_t(joined.size()));
    appendAligned(out, starts.data(), 4 * starts.size());
    out.append(reinterpret_cast<const char*>(records.data()), qsizetype(sizeof(Record) * n));
    out += ids;
    for (std::size_t r = 0; r < n; ++r) out += entries[std::size_t(order[r])].text.toUtf8();
    return out;
}

SharedCompactIndex CompactSearchIndex::over(QByteArrayView bytes, const QString* lesson,
                                            const std::vector<SourceStamp>* sources, std::shared_ptr<void> owner) {
    if (std::size_t(bytes.size()) < sizeof(Head)) return nullptr;
    const Head head = readAt<Head>(bytes.data());
    if (std::memcmp(head.magic, kMagic, sizeof kMagic) != 0) return nullptr;
    const auto layout = Layout::of(head, std::uint64_t(bytes.size()));
    if (!layout) return nullptr;
    if (sources) {
        if (sources->size() != 3) return nullptr;
        for (std::size_t i = 0; i < 3; ++i)
            if ((*sources)[i].mtime != head.mtime[i] || (*sources)[i].size != head.size[i]) return nullptr;
    }
    const char* base = bytes.data();
    const auto text = [&](std::uint64_t at, std::uint32_t units) {
        return QStringView(reinterpret_cast<const char16_t*>(base + at), qsizetype(units));
    };
    if (lesson && text(layout->lesson, head.lessonUnits) != *lesson) return nullptr;

    auto index = std::shared_ptr<CompactSearchIndex>(new CompactSearchIndex);
    index->lesson_ = text(layout->lesson, head.lessonUnits).toString();
    index->title_ = text(layout->title, head.titleUnits).toString();
    index->entries_ = qsizetype(head.entries);
    index->owner_ = std::move(owner);
    index->base_ = base;
    index->size_ = bytes.size();
    index->joined_ = QStringView(reinterpret_cast<const char16_t*>(base + layout->joined), qsizetype(head.joinedUnits));
    index->starts_ = base + layout->starts;
    index->records_ = base + layout->records;
    index->ids_ = base + layout->ids;
    index->idCount_ = qsizetype(head.ids);
    index->texts_ = base + layout->texts;
    index->textBytes_ = qsizetype(head.textBytes);
    return index;
}

SharedCompactIndex CompactSearchIndex::fromBytes(QByteArray bytes) {
    auto owned = std::make_shared<QByteArray>(std::move(bytes));
    const QByteArrayView view(*owned);
    return over(view, nullptr, nullptr, std::move(owned));
}

SharedCompactIndex CompactSearchIndex::map(const QString& path, const QString& lesson,
                                           const std::vector<SourceStamp>& sources) {
    // Never blocks on a special file, never follows a link; the cache files are replaced by renaming,
    // so a mapped file is never rewritten under the mapping.
    const int fd = ::open(fileio::nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* data = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= off_t(sizeof(Head)) &&
        std::uint64_t(st.st_size) < std::uint64_t(std::numeric_limits<qsizetype>::max()))
        data = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) return nullptr;
    const std::size_t length = std::size_t(st.st_size);
    std::shared_ptr<void> mapping(data, [length](void* p) { ::munmap(p, length); });
    return over(QByteArrayView(static_cast<const char*>(data), qsizetype(length)), &lesson, &sources, std::move(mapping));
}

std::vector<CompactSearchIndex::Hit> CompactSearchIndex::search(const QString& query, int perLesson) const {
    if (perLesson < 1) return {};
    const QString q = LessonSearchIndex::normalize(query);
    if (q.isEmpty()) return {};
    return searchNormalized(q, perLesson);
}

std::vector<CompactSearchIndex::Hit> CompactSearchIndex::search(const QString& query,
                                                                std::span<const CompactSearchIndex* const> indexes,
                                                                int perLesson) {
    std::vector<Hit> hits;
    if (perLesson < 1) return hits;
    const QString q = LessonSearchIndex::normalize(query);
    if (q.isEmpty()) return hits;
    for (const CompactSearchIndex* index : indexes) {
        auto some = index->searchNormalized(q, perLesson);
        hits.insert(hits.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    return hits;
}

std::vector<CompactSearchIndex::Hit> CompactSearchIndex::searchNormalized(QStringView q, int perLesson) const {
    // As LessonSearchIndex does: one scan of the texts joined in search order, one candidate per
    // entry, one hit per target. The records are read, and checked, only for the matches.
    std::vector<Hit> hits;
    if (entries_ == 0) return hits;
    const auto start = [this](qsizetype r) { return qsizetype(readAt<std::uint32_t>(starts_ + 4 * r)); };
    const auto record = [this](qsizetype r) { return readAt<Record>(records_ + qsizetype(sizeof(Record)) * r); };
    const auto textOf = [this](const Record& rec) {
        if (qsizetype(rec.textOffset) + qsizetype(rec.textBytes) > textBytes_) return QString();
        return QString::fromUtf8(texts_ + rec.textOffset, qsizetype(rec.textBytes));
    };
    const auto idOf = [this](std::uint32_t place) -> std::optional<QUuid> {
        if (place == 0 || qsizetype(place) > idCount_) return std::nullopt;
        return QUuid::fromRfc4122(QByteArrayView(ids_ + 16 * qsizetype(place - 1), 16));
    };
    std::vector<std::pair<int, std::uint32_t>> used;
    qsizetype from = 0;
    while (int(hits.size()) < perLesson) {
        const qsizetype at = joined_.indexOf(q, from);
        if (at < 0) break;
        // The entry holding `at`: the last start at or before it.
        qsizetype lo = 0, hi = entries_; // start(lo) <= at < start(hi) when well formed
        while (hi - lo > 1) {
            const qsizetype mid = lo + (hi - lo) / 2;
            (start(mid) <= at ? lo : hi) = mid;
        }
        const qsizetype next = start(lo + 1);
        if (next <= at) break; // not a file this program wrote
        from = next;
        const Record rec = record(lo);
        if (rec.kind > std::uint8_t(LessonSearchIndex::Kind::note)) continue;
        // The target: the sentence, else the point, the note, the card, else the lesson.
        std::pair<int, std::uint32_t> key{4, 0};
        for (const int k : {0, 2, 3, 1})
            if (rec.id[k] != 0) {
                key = {k, rec.id[k]};
                break;
            }
        if (std::find(used.begin(), used.end(), key) != used.end()) continue;
        used.push_back(key);
        QString text = textOf(rec);
        QString sentence = rec.sentence >= 0 && rec.sentence < entries_ ? textOf(record(rec.sentence)) : text;
        std::optional<double> sec;
        if (rec.hasSec) sec = rec.sec;
        hits.push_back(Hit{lesson_, title_, LessonSearchIndex::Kind(rec.kind), std::move(text), std::move(sentence),
                           idOf(rec.id[0]), idOf(rec.id[1]), idOf(rec.id[2]), idOf(rec.id[3]), sec});
    }
    return hits;
}

} // namespace pelmor
