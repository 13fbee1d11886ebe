#include "library/compact_search_index.h"

#include "library/json_scan.h"
#include "library/plain_form.h"
#include "records/diag.h"
#include "records/file_io.h"
#include "records/ids.h"
#include "records/lesson_store.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>
#include <QJsonObject>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

namespace pelmor {

namespace {

using Kind = LessonSearchIndex::Kind;
using Entry = LessonSearchIndex::Entry;

// The layout's version is the last character: a file of another layout is made again.
constexpr char kMagic[8] = {'P', 'L', 'M', 'G', 'R', 'A', 'M', '2'};

struct Head {
    char magic[8];
    // The cache file whose entries this indexes, as it was on disk.
    std::int64_t cacheSize;
    std::int64_t cacheMtimeNs;
    std::uint64_t cacheInode;
    // The lesson's source stamps that cache file was made for.
    double mtime[3];
    std::int64_t size[3];
    std::uint32_t lessonBytes;
    std::uint32_t titleBytes;
    std::uint32_t entries;
    std::uint32_t blocks;
    std::uint32_t rowBits; // a power of two
    std::uint32_t hashes;  // bits set per run of letters
    // The checksum of what lies before the tables (this head with 0 here, the names, the blocks and the
    // sums of the tables' pages).
    std::uint64_t check;
    std::uint64_t reserved[2];
};
static_assert(sizeof(Head) == 128);

// The signature: one row of bits per bit of a block's signature, one bit per block in each row, so
// that a query reads its few rows and no block's whole signature. Blocks are closed once about this
// share of their signature's bits is set; two bits a run then keep a block that lacks one of the
// query's runs from passing for it about one time in six, and a query of several runs almost never.
constexpr std::uint32_t kMaxRowBits = 8192;
constexpr std::uint32_t kHashes = 2;
constexpr double kBlockFill = 0.4;
constexpr qsizetype kMaxBlockEntries = 128;
// What a file this program writes can hold: a name or title far longer is none of its.
constexpr std::uint32_t kMaxNameBytes = 64 * 1024;

// The tables are checked a page at a time as a search reads them, against a sum per page.
constexpr qint64 kPageBytes = 1024;

constexpr qint64 align8(qint64 n) { return (n + 7) & ~qint64(7); }

template <typename T>
T readAt(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// A hash that tells damaged bytes from those written (a disk's or a program's damage, not an
// adversary's): words of eight bytes mixed in turn, then the bits of the last mixed through.
std::uint64_t checksum(QByteArrayView bytes, std::uint64_t seed) {
    constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
    std::uint64_t h = (seed + std::uint64_t(bytes.size())) * k1;
    const char* p = bytes.data();
    qsizetype n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) h = std::rotl(h ^ (readAt<std::uint64_t>(p) * k2), 31) * k1;
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, std::size_t(n));
    h = std::rotl(h ^ (tail * k2), 31) * k1;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

// The sum of page `page` of the tables: its place counts, so that pages swapped are damage too.
std::uint32_t pageSum(QByteArrayView bytes, qint64 page) { return std::uint32_t(checksum(bytes, std::uint64_t(page))); }

// The check of what lies before the tables, the check itself taken as 0.
std::uint64_t frontCheck(QByteArrayView front) {
    QByteArray copy = front.toByteArray();
    std::memset(copy.data() + offsetof(Head, check), 0, sizeof(Head::check));
    return checksum(copy, ~std::uint64_t(0));
}

// The runs of one to three characters (code points) of a normalised text that hold no space, each as
// a key of its characters; `each(key, length)` is called once per run, repeats included. A single ASCII
// character is no run: nearly every block holds each of them, and a query of one finds its hits in the
// first entries anyway.
template <typename Each>
void eachRun(QStringView text, Each&& each) {
    constexpr std::uint64_t none = 0x1FFFFF; // no code point
    constexpr std::uint64_t empty = (none << 42) | (none << 21) | none;
    std::uint64_t window = empty;
    int filled = 0;
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        char32_t c = p[i++];
        if (QChar::isHighSurrogate(char16_t(c)) && i < n && QChar::isLowSurrogate(p[i]))
            c = QChar::surrogateToUcs4(char16_t(c), p[i++]);
        if (c == U' ') {
            filled = 0;
            window = empty;
            continue;
        }
        window = ((window << 21) | c) & ((std::uint64_t(1) << 63) - 1);
        filled = std::min(filled + 1, 3);
        // The runs ending here, of one, two and three characters, the places before a run "none".
        if (c >= 0x80) each((none << 42) | (none << 21) | c, 1);
        if (filled >= 2) each((none << 42) | (window & ((std::uint64_t(1) << 42) - 1)), 2);
        if (filled >= 3) each(window, 3);
    }
}

// Bit `k` of a run's key in a signature of `rowBits` bits: the top bits of a product with an odd
// constant of its own (multiplicative hashing).
std::uint32_t bitOf(std::uint64_t key, std::uint32_t k, std::uint32_t rowBits) {
    static constexpr std::uint64_t factor[3] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull};
    return std::uint32_t((key * factor[k]) >> (64 - std::countr_zero(rowBits)));
}

// An entry's bytes in the cache file's text: from its start to the start of the next, without the
// separator between them.
QByteArrayView trimmedEntry(QByteArrayView bytes) {
    while (!bytes.isEmpty() && (bytes.back() == ',' || bytes.back() == ' ' || bytes.back() == '\n' ||
                                bytes.back() == '\r' || bytes.back() == '\t'))
        bytes.chop(1);
    return bytes;
}

// The bytes of an entry object's "text" between its quotes; none when it has none as a string.
std::optional<QByteArrayView> rawText(QByteArrayView entry) {
    // As this program writes them: the kind first, then the text.
    static constexpr QByteArrayView kind = "{\"kind\":\"", text = "\",\"text\":\"";
    if (entry.startsWith(kind)) {
        const qsizetype close = entry.indexOf('"', kind.size());
        if (close > 0 && entry.sliced(close).startsWith(text)) {
            const qsizetype from = close + text.size();
            for (qsizetype at = from; (at = entry.indexOf('"', at)) >= 0; ++at) {
                qsizetype escapes = 0;
                while (at - escapes > from && entry[at - escapes - 1] == '\\') ++escapes;
                if (escapes % 2 == 0) return entry.sliced(from, at - from);
            }
        }
    }
    std::optional<QByteArrayView> found;
    jsonscan::Scan(entry).members([&](QByteArrayView key, QByteArrayView raw, bool whole) {
        if (!whole || key != "text") return true;
        if (raw.size() >= 2 && raw.front() == '"') found = raw.sliced(1, raw.size() - 2);
        return false;
    });
    return found;
}

// The "text" of an entry object's text, undecoded otherwise.
std::optional<QString> entryText(QByteArrayView entry) {
    std::optional<QString> text;
    jsonscan::Scan(entry).members([&](QByteArrayView key, QByteArrayView raw, bool whole) {
        if (!whole || key != "text") return true;
        text = jsonscan::decodeString(raw);
        return false;
    });
    return text;
}

// An entry's bytes as its plain characters normalise (plain_form.h): ASCII lower-cased, the full-width
// forms of ASCII as ASCII, the ideographic space as a space, the escapes of a quote, a backslash and a
// slash as those characters; every other byte as it is. A piece of a query without spaces that the
// normal form of a plain entry's text holds is in these bytes.
void plainBytes(QByteArrayView raw, QByteArray& out) {
    out.resize(raw.size());
    char* o = out.data();
    qsizetype n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    const qsizetype size = raw.size();
    for (qsizetype i = 0; i < size;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            if (b == '\\' && i + 1 < size && (p[i + 1] == '"' || p[i + 1] == '\\' || p[i + 1] == '/')) {
                o[n++] = char(p[i + 1]);
                i += 2;
            } else {
                o[n++] = char(b >= 'A' && b <= 'Z' ? b + 32 : b);
                ++i;
            }
            continue;
        }
        if (i + 2 < size && (b == 0xEF || b == 0xE3)) {
            const unsigned code = (unsigned(b & 0x0F) << 12) | (unsigned(p[i + 1] & 0x3F) << 6) | unsigned(p[i + 2] & 0x3F);
            if (code >= 0xFF01 && code <= 0xFF5E) {
                const unsigned char a = static_cast<unsigned char>(code - 0xFEE0);
                o[n++] = char(a >= 'A' && a <= 'Z' ? a + 32 : a);
                i += 3;
                continue;
            }
            if (code == 0x3000) {
                o[n++] = ' ';
                i += 3;
                continue;
            }
        }
        o[n++] = char(b);
        ++i;
    }
    out.truncate(n);
}

// An entry object as the cache file's reader decodes it (LessonSearchIndex::Entry::fromJson), read member
// by member; what this does not take plainly (a key twice or escaped, a value it cannot read) is left
// to that reader.
std::optional<Entry> decodeEntry(QByteArrayView bytes) {
    Entry e;
    int seen = 0;
    bool plain = true;
    const auto once = [&](int bit) {
        if (seen & bit) return false;
        seen |= bit;
        return true;
    };
    const auto id = [&](QByteArrayView raw, std::optional<QUuid>& out) {
        if (raw == "null") return true;
        const std::optional<QString> text = jsonscan::decodeString(raw);
        out = text ? parseUuid(*text) : std::nullopt;
        return out.has_value();
    };
    const jsonscan::Result read = jsonscan::Scan(bytes).members([&](QByteArrayView key, QByteArrayView raw, bool whole) {
        if (!whole) return plain = false;
        if (key == "kind") {
            const std::optional<QString> text = jsonscan::decodeString(raw);
            bool known = false;
            for (const Kind k : {Kind::title, Kind::en, Kind::zh, Kind::cardTitle, Kind::point, Kind::mine, Kind::note})
                if (text && *text == LessonSearchIndex::kindText(k)) {
                    e.kind = k;
                    known = true;
                }
            plain = once(1) && known;
        } else if (key == "text") {
            const std::optional<QString> text = jsonscan::decodeString(raw);
            plain = once(2) && text;
            if (text) e.text = *text;
        } else if (key == "chunkID") {
            plain = once(4) && id(raw, e.chunkID);
        } else if (key == "cardID") {
            plain = once(8) && id(raw, e.cardID);
        } else if (key == "pointID") {
            plain = once(16) && id(raw, e.pointID);
        } else if (key == "noteID") {
            plain = once(32) && id(raw, e.noteID);
        } else if (key == "sec") {
            plain = once(64);
            if (raw != "null") {
                e.sec = jsonscan::decodeNumber(raw);
                plain = plain && e.sec;
            }
        } else if (key.contains('\\')) {
            plain = false;
        }
        return plain;
    });
    if (plain && read == jsonscan::Result::found && (seen & 3) == 3) return e;

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    try {
        return Entry::fromJson(doc.object());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

struct CompactSearchIndex::Layout {
    qint64 lesson, title, blocks, sums, offsets, byRank, sentence, plain, rows, end;
    qint64 rowBytes, pages;

    // Where the sections of a head's file lie; none when its counts cannot be.
    static std::optional<Layout> of(const Head& h) {
        if (h.rowBits < 64 || !std::has_single_bit(h.rowBits) || h.rowBits > kMaxRowBits || h.hashes == 0 ||
            h.hashes > 3 || h.blocks > h.entries || (h.entries > 0 && h.blocks == 0) || h.lessonBytes > kMaxNameBytes ||
            h.titleBytes > kMaxNameBytes)
            return std::nullopt;
        Layout l{};
        l.rowBytes = (qint64(h.blocks) + 7) / 8;
        // What opening reads first (the names, the blocks, which every search needs, and the sums of
        // the pages that follow), then the tables of the entries, then the signature.
        const qint64 tables = align8(4 * (qint64(h.entries) + 1)) + align8(4 * qint64(h.entries)) +
                              align8(8 * qint64(h.entries)) + align8((qint64(h.entries) + 7) / 8) +
                              qint64(h.rowBits) * l.rowBytes;
        l.pages = (tables + kPageBytes - 1) / kPageBytes;
        l.lesson = sizeof(Head);
        l.title = l.lesson + align8(h.lessonBytes);
        l.blocks = l.title + align8(h.titleBytes);
        l.sums = l.blocks + align8(4 * (qint64(h.blocks) + 1));
        l.offsets = l.sums + align8(4 * l.pages);
        l.byRank = l.offsets + align8(4 * (qint64(h.entries) + 1));
        l.sentence = l.byRank + align8(4 * qint64(h.entries));
        l.plain = l.sentence + align8(8 * qint64(h.entries));
        l.rows = l.plain + align8((qint64(h.entries) + 7) / 8);
        l.end = l.rows + qint64(h.rowBits) * l.rowBytes;
        Q_ASSERT(l.end - l.offsets == tables);
        return l;
    }
    // Writes the sums of the tables' pages (unless told not to), then the check of what lies before
    // the tables.
    void seal(QByteArray& file, bool pageSums = true) const {
        char* base = file.data();
        for (qint64 p = 0; pageSums && p < pages; ++p) {
            const qint64 at = offsets + p * kPageBytes;
            const std::uint32_t sum = pageSum(QByteArrayView(base + at, std::min(kPageBytes, end - at)), p);
            std::memcpy(base + sums + 4 * p, &sum, 4);
        }
        const std::uint64_t check = frontCheck(QByteArrayView(base, offsets));
        std::memcpy(base + offsetof(Head, check), &check, sizeof check);
    }
    // The same, when the sections make up exactly `size` bytes: a file cut short is refused.
    static std::optional<Layout> of(const Head& h, qint64 size) {
        auto l = of(h);
        if (!l || l->end != size) return std::nullopt;
        return l;
    }
};

// What one search needs of a query: its normalised text, the keys of its runs, and the piece of it
// looked for in the bytes of plain entries.
struct CompactSearchIndex::Query {
    QString text;
    std::vector<std::uint64_t> runs;
    // The longest piece between spaces, as UTF-8; empty when it holds a character whose bytes in a
    // cache file need not be the character's own (a quote, a backslash, a slash, a control character).
    QByteArray piece;

    explicit Query(QString normalized) : text(std::move(normalized)) {
        QStringView longest;
        for (const QStringView p : QStringView(text).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            if (p.size() > longest.size()) longest = p;
        if (std::none_of(longest.begin(), longest.end(), [](QChar c) {
                return c == QLatin1Char('"') || c == QLatin1Char('\\') || c == QLatin1Char('/') || c.unicode() < 0x20;
            }))
            piece = longest.toUtf8();

        // Runs of three say the most; a short query has few, and takes its shorter runs as well.
        qsizetype letters = 0;
        for (const QChar c : text) letters += c != QLatin1Char(' ') && !c.isLowSurrogate();
        const bool shortQuery = letters <= 4;
        for (const QStringView part : QStringView(text).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            qsizetype chars = 0;
            for (const QChar c : part) chars += !c.isLowSurrogate();
            eachRun(part, [&](std::uint64_t key, int length) {
                if (shortQuery || chars < 3 || length == 3) runs.push_back(key);
            });
        }
        std::sort(runs.begin(), runs.end());
        runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    }
};

// The two files of one index during one search: opened when first read, and refused when they are not
// the files the index was opened over.
class CompactSearchIndex::Reader {
public:
    explicit Reader(const CompactSearchIndex& index) : index_(index) {}

    enum File { grams = 0, cache = 1 };

    // `bytes` bytes at `offset` of the file, whole; false when they cannot be read so. The ".grams"
    // file is read in whole pages of its tables, each checked against its sum: false too when one
    // differs, or when the bytes lie outside the tables.
    bool read(File file, qint64 offset, qsizetype bytes, QByteArray& out) {
        out.resize(bytes);
        if (bytes == 0) return true;
        if (file == cache) {
            const int fd = opened(cache);
            return fd >= 0 && fileio::readExactly(fd, offset, out.data(), bytes);
        }
        if (!readPages(offset, bytes)) return false;
        std::memcpy(out.data(), pages_.constData() + (offset - pagesAt_), std::size_t(bytes));
        return true;
    }

    // Whether a file was found replaced since the index was opened.
    bool replaced() const { return replaced_; }

private:
    int opened(File file) {
        fileio::FileHandle& handle = handles_[file];
        if (handle.isOpen()) return handle.fd();
        if (replaced_) return -1;
        int error = 0;
        handle = fileio::openForReading(file == grams ? index_.gramsPath_ : index_.cachePath_, fileio::Links::refuse, &error);
        struct stat st {};
        if (!handle.isOpen() || ::fstat(handle.fd(), &st) != 0) {
            replaced_ = true;
            handle.reset();
            return -1;
        }
        if (FileIdentity::of(st) != (file == grams ? index_.gramsFile_ : index_.cacheFile_)) {
            replaced_ = true;
            handle.reset();
            return -1;
        }
        return handle.fd();
    }

    // The pages of the tables that hold [offset, offset + bytes), unless the last ones read hold them.
    bool readPages(qint64 offset, qsizetype bytes) {
        if (offset >= pagesAt_ && offset + bytes <= pagesAt_ + pages_.size()) return true;
        const qint64 tables = index_.offsetsAt_, end = index_.gramsFile_.size;
        if (offset < tables || offset + bytes > end) return false;
        const qint64 first = (offset - tables) / kPageBytes, last = (offset + bytes - 1 - tables) / kPageBytes;
        if (last >= qint64(index_.sums_.size())) return false;
        const qint64 from = tables + first * kPageBytes, to = std::min(end, tables + (last + 1) * kPageBytes);
        const int fd = opened(grams);
        pages_.resize(to - from);
        bool good = fd >= 0 && fileio::readExactly(fd, from, pages_.data(), pages_.size());
        for (qint64 p = first; good && p <= last; ++p) {
            const qint64 at = (p - first) * kPageBytes;
            good = pageSum(QByteArrayView(pages_).sliced(at, std::min(kPageBytes, pages_.size() - at)), p) ==
                   index_.sums_[std::size_t(p)];
        }
        if (!good) pages_.clear();
        pagesAt_ = from;
        return good;
    }

    const CompactSearchIndex& index_;
    fileio::FileHandle handles_[2];
    bool replaced_ = false;
    QByteArray pages_;
    qint64 pagesAt_ = 0;
};

CompactSearchIndex::FileIdentity CompactSearchIndex::FileIdentity::of(const struct stat& st) {
    return {qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec), quint64(st.st_ino)};
}

CompactSearchIndex::~CompactSearchIndex() = default;

SharedCompactIndex CompactSearchIndex::titleOnly(QString lesson, QString title) {
    auto index = std::shared_ptr<CompactSearchIndex>(new CompactSearchIndex);
    index->lesson_ = std::move(lesson);
    index->title_ = std::move(title);
    index->listingOnly_ = true;
    return index;
}

QString CompactSearchIndex::fileName(const QString& lesson) {
    QString name = LessonSearchIndex::cacheFileName(lesson);
    name.chop(5); // ".json"
    return name + QStringLiteral(".grams");
}

QByteArray CompactSearchIndex::encode(const std::vector<SourceStamp>& sources, const FileIdentity& cache,
                                      QByteArrayView cacheText, std::span<const std::uint32_t> offsets,
                                      const LessonSearchIndex& index) {
    const std::span<const int> order = index.searchOrder();
    const std::size_t n = order.size();
    if (offsets.size() != n + 1 || offsets.back() > std::uint64_t(cacheText.size())) return {};

    // The signature's width: enough for the lesson's runs when it is short, else the widest.
    qint64 runs = 0;
    for (std::size_t i = 0; i < n; ++i) runs += 3 * index.normalized(i).size();
    const std::uint32_t rowBits =
        std::uint32_t(std::min<qint64>(kMaxRowBits, std::bit_ceil(std::uint64_t(std::max<qint64>(64, runs)))));

    // Blocks of entries in search order, each closed once its signature is filled to its share (the
    // entry that fills it the last one). Each block's signature is a bitmap of its own, turned into the
    // rows at the end.
    const std::size_t words = rowBits / 64 + (rowBits % 64 != 0);
    std::vector<std::uint32_t> blockStart;
    std::vector<std::uint64_t> signatures; // `words` words a block
    qsizetype set = 0;                     // bits set in the open block
    for (std::size_t r = 0; r < n; ++r) {
        if (r == 0 || double(set) > kBlockFill * rowBits || qsizetype(r - blockStart.back()) >= kMaxBlockEntries) {
            blockStart.push_back(std::uint32_t(r));
            signatures.resize(signatures.size() + words, 0);
            set = 0;
        }
        std::uint64_t* open = signatures.data() + signatures.size() - words;
        eachRun(index.normalized(std::size_t(order[r])), [&](std::uint64_t key, int) {
            for (std::uint32_t k = 0; k < kHashes; ++k) {
                const std::uint32_t b = bitOf(key, k, rowBits);
                const std::uint64_t mask = std::uint64_t(1) << (b % 64);
                set += !(open[b / 64] & mask);
                open[b / 64] |= mask;
            }
        });
    }
    const std::size_t blocks = blockStart.size();
    blockStart.push_back(std::uint32_t(n));

    Head head{};
    std::memcpy(head.magic, kMagic, sizeof kMagic);
    head.cacheSize = cache.size;
    head.cacheMtimeNs = cache.mtimeNs;
    head.cacheInode = cache.inode;
    for (std::size_t i = 0; i < 3 && i < sources.size(); ++i) {
        head.mtime[i] = sources[i].mtime;
        head.size[i] = sources[i].size;
    }
    const QByteArray lesson = index.lesson().toUtf8(), title = index.title().toUtf8();
    head.lessonBytes = std::uint32_t(lesson.size());
    head.titleBytes = std::uint32_t(title.size());
    head.entries = std::uint32_t(n);
    head.blocks = std::uint32_t(blocks);
    head.rowBits = rowBits;
    head.hashes = kHashes;
    const auto l = Layout::of(head);
    if (!l) return {};

    QByteArray out(l->end, '\0');
    char* base = out.data();
    std::memcpy(base, &head, sizeof head);
    std::memcpy(base + l->lesson, lesson.constData(), std::size_t(lesson.size()));
    std::memcpy(base + l->title, title.constData(), std::size_t(title.size()));
    std::memcpy(base + l->offsets, offsets.data(), 4 * (n + 1));
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint32_t ordinal = std::uint32_t(order[r]);
        std::memcpy(base + l->byRank + 4 * qint64(r), &ordinal, 4);
    }
    const auto& entries = index.entries();
    for (std::size_t i = 0; i < n; ++i) {
        // Where the entry of the sentence it cites lies in the cache file, the entry itself when it is
        // that sentence; none (twice 0) without one.
        std::uint32_t sentence[2] = {0, 0};
        if (entries[i].chunkID) {
            const auto it = index.sentenceIndex().constFind(*entries[i].chunkID);
            if (it != index.sentenceIndex().cend()) {
                sentence[0] = offsets[std::size_t(*it)];
                sentence[1] = offsets[std::size_t(*it) + 1];
            }
        }
        std::memcpy(base + l->sentence + 8 * qint64(i), sentence, 8);
        // Plain: characters that normalise one by one, none of them written as a \u escape.
        const QString& text = entries[i].text;
        const auto written = [&] {
            if (offsets[i] > offsets[i + 1]) return false;
            const QByteArrayView bytes = cacheText.sliced(offsets[i], offsets[i + 1] - offsets[i]);
            for (qsizetype at = bytes.indexOf('\\'); at >= 0 && at + 1 < bytes.size(); at = bytes.indexOf('\\', at + 2))
                if (bytes[at + 1] == 'u') return false;
            return true;
        };
        const bool plain =
            std::all_of(text.begin(), text.end(), [](QChar c) { return plainForm(c.unicode()) >= 0; }) && written();
        if (plain) base[l->plain + qint64(i / 8)] |= char(1 << (i % 8));
    }
    std::memcpy(base + l->blocks, blockStart.data(), 4 * blockStart.size());
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t w = 0; w < words; ++w)
            for (std::uint64_t bits = signatures[b * words + w]; bits; bits &= bits - 1) {
                const qint64 bit = qint64(w * 64) + std::countr_zero(bits);
                base[l->rows + bit * l->rowBytes + qint64(b / 8)] |= char(1 << (b % 8));
            }
    l->seal(out);
    return out;
}

std::shared_ptr<CompactSearchIndex> CompactSearchIndex::over(QByteArrayView head, qint64 size, const QString& lesson,
                                                             const std::vector<SourceStamp>& sources) {
    if (head.size() < qsizetype(sizeof(Head))) return nullptr;
    const Head h = readAt<Head>(head.data());
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return nullptr;
    const auto layout = Layout::of(h, size);
    if (!layout || layout->offsets > head.size() || sources.size() != 3) return nullptr;
    // Damage before the tables refuses the file; damage in them is found as a search reads them.
    if (frontCheck(head.first(qsizetype(layout->offsets))) != h.check) return nullptr;
    // The blocks rise to the count of entries.
    std::vector<std::uint32_t> blockStarts(std::size_t(h.blocks) + 1);
    std::memcpy(blockStarts.data(), head.data() + layout->blocks, 4 * blockStarts.size());
    if (blockStarts.front() != 0 || blockStarts.back() != h.entries ||
        std::adjacent_find(blockStarts.begin(), blockStarts.end(), std::greater_equal<>()) != blockStarts.end())
        return nullptr;
    for (std::size_t i = 0; i < 3; ++i)
        if (sources[i].mtime != h.mtime[i] || sources[i].size != h.size[i]) return nullptr;
    if (QString::fromUtf8(head.data() + layout->lesson, h.lessonBytes) != lesson) return nullptr;
    auto index = std::shared_ptr<CompactSearchIndex>(new CompactSearchIndex);
    index->lesson_ = lesson;
    index->title_ = QString::fromUtf8(head.data() + layout->title, h.titleBytes);
    index->entries_ = qsizetype(h.entries);
    index->blocks_ = qsizetype(h.blocks);
    index->rowBits_ = h.rowBits;
    index->hashes_ = h.hashes;
    index->offsetsAt_ = layout->offsets;
    index->byRankAt_ = layout->byRank;
    index->sentenceAt_ = layout->sentence;
    index->plainAt_ = layout->plain;
    index->blockStarts_ = std::move(blockStarts);
    index->sums_.resize(std::size_t(layout->pages));
    std::memcpy(index->sums_.data(), head.data() + layout->sums, 4 * index->sums_.size());
    index->rowsAt_ = layout->rows;
    index->cacheFile_ = {h.cacheSize, h.cacheMtimeNs, h.cacheInode};
    return index;
}

SharedCompactIndex CompactSearchIndex::open(const QString& gramsPath, const QString& cachePath, const QString& folder,
                                            const QString& lesson, const std::vector<SourceStamp>& sources) {
    // Never blocks on a special file, never follows a link.
    int error = 0;
    const fileio::FileHandle file = fileio::openForReading(gramsPath, fileio::Links::refuse, &error);
    struct stat st {};
    // A lesson at the bounds gives a few MB; no larger file is one of this program's.
    if (!file.isOpen() || ::fstat(file.fd(), &st) != 0 || qint64(st.st_size) > LessonStore::fileLimit) return nullptr;
    // The head, the names and the blocks: what lies before the entries' tables, bounded by the file's size.
    QByteArray head(qsizetype(std::min<qint64>(st.st_size, sizeof(Head) + 8 * 1024)), Qt::Uninitialized);
    if (!fileio::readExactly(file.fd(), 0, head.data(), head.size())) return nullptr;
    if (head.size() >= qsizetype(sizeof(Head))) {
        const Head h = readAt<Head>(head.constData());
        const auto l = Layout::of(h, qint64(st.st_size));
        if (l && l->offsets > head.size()) {
            const qsizetype got = head.size();
            head.resize(qsizetype(l->offsets));
            if (!fileio::readExactly(file.fd(), got, head.data() + got, head.size() - got)) return nullptr;
        }
    }
    const auto index = over(head, qint64(st.st_size), lesson, sources);
    if (!index) return nullptr;
    // Made from the cache file as it is: a cache file made again since holds its entries elsewhere.
    struct stat cache {};
    if (::lstat(fileio::nativePath(cachePath).constData(), &cache) != 0 || !S_ISREG(cache.st_mode) ||
        FileIdentity::of(cache) != index->cacheFile_)
        return nullptr;
    index->gramsPath_ = gramsPath;
    index->cachePath_ = cachePath;
    index->folder_ = folder;
    index->gramsFile_ = FileIdentity::of(st);
    return index;
}

SharedCompactIndex CompactSearchIndex::holding(LessonSearchIndex index) {
    auto compact = std::shared_ptr<CompactSearchIndex>(new CompactSearchIndex);
    compact->lesson_ = index.lesson();
    compact->title_ = index.title();
    compact->entries_ = qsizetype(index.entries().size());
    compact->held_ = std::make_shared<const LessonSearchIndex>(std::move(index));
    return compact;
}

std::optional<CompactSearchIndex::Tables> CompactSearchIndex::tablesOf(QByteArrayView grams) {
    if (grams.size() < qsizetype(sizeof(Head))) return std::nullopt;
    const auto l = Layout::of(readAt<Head>(grams.data()), grams.size());
    if (!l) return std::nullopt;
    return Tables{l->offsets, l->byRank, l->sentence, l->plain, l->rows, l->end};
}

QByteArray CompactSearchIndex::resealed(QByteArray grams, const FileIdentity& cache, Sums sums) {
    if (grams.size() < qsizetype(sizeof(Head))) return grams;
    Head h = readAt<Head>(grams.constData());
    const auto l = Layout::of(h, grams.size());
    if (!l) return grams;
    h.cacheSize = cache.size;
    h.cacheMtimeNs = cache.mtimeNs;
    h.cacheInode = cache.inode;
    std::memcpy(grams.data(), &h, sizeof h);
    l->seal(grams, sums == Sums::all);
    return grams;
}

SharedCompactIndex CompactSearchIndex::reopened() const {
    std::lock_guard lock(newerMutex_);
    if (newer_ && newer_->gramsFile_ != gramsFile_) {
        // Found replaced before: still the files of then?
        struct stat st {};
        if (::lstat(fileio::nativePath(gramsPath_).constData(), &st) == 0 && FileIdentity::of(st) == newer_->gramsFile_)
            return newer_;
    }
    newer_ = open(gramsPath_, cachePath_, folder_, lesson_, LessonSearchIndex::stamps(folder_));
    if (newer_ && newer_->gramsFile_ == gramsFile_) newer_.reset(); // the same files: no other to search
    return newer_;
}

std::vector<CompactSearchIndex::Hit> CompactSearchIndex::search(const QString& query, int perLesson) const {
    if (perLesson < 1) return {};
    const QString q = LessonSearchIndex::normalize(query);
    if (q.isEmpty()) return {};
    return searchQuery(Query(q), perLesson);
}

std::vector<CompactSearchIndex::Hit> CompactSearchIndex::search(const QString& query,
                                                                std::span<const CompactSearchIndex* const> indexes,
                                                                int perLesson, int threads, const std::atomic<bool>* cancel) {
    std::vector<Hit> hits;
    if (perLesson < 1 || indexes.empty()) return hits;
    const QString q = LessonSearchIndex::normalize(query);
    if (q.isEmpty()) return hits;
    const Query parsed(q);
    // Each lesson's hits in its own place, joined in the lessons' order at the end.
    std::vector<std::vector<Hit>> each(indexes.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < indexes.size(); i = next++) {
            if (cancel && cancel->load(std::memory_order_relaxed)) return;
            each[i] = indexes[i]->searchQuery(parsed, perLesson);
        }
    };
    if (threads <= 0) threads = std::clamp(QThread::idealThreadCount(), 1, 4);
    threads = int(std::min<std::size_t>(std::size_t(threads), indexes.size()));
    std::vector<std::thread> helpers;
    try {
        for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // No thread to be had: the lessons are searched here.
    }
    work();
    for (std::thread& t : helpers) t.join();
    if (cancel && cancel->load()) return {};
    for (auto& some : each) hits.insert(hits.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    return hits;
}

SharedCompactIndex CompactSearchIndex::repaired() const {
    std::lock_guard lock(newerMutex_);
    if (!repaired_) {
        diag("search", QStringLiteral("%1: the search index beside the cache file does not agree with it; made again")
                           .arg(lesson_));
        repaired_ = LessonSearchIndex::remakeCompact(folder_, QFileInfo(gramsPath_).path());
    }
    return repaired_;
}

std::vector<CompactSearchIndex::Hit> CompactSearchIndex::searchQuery(const Query& query, int perLesson) const {
    if (held_) {
        const LessonSearchIndex* one[] = {held_.get()};
        return LessonSearchIndex::search(query.text, one, perLesson);
    }
    std::vector<Hit> hits;
    if (entries_ == 0 || blocks_ == 0) return hits;
    Reader reader(*this);
    // What cannot be read as the index was opened over is searched elsewhere: in the files made again
    // meanwhile (another window, for a changed lesson), or, when these files do not agree with each
    // other, in the index the cache file holds.
    const auto fallBack = [&]() -> std::vector<Hit> {
        const SharedCompactIndex other = reader.replaced() ? reopened() : repaired();
        return other ? other->searchQuery(query, perLesson) : std::vector<Hit>{};
    };
    {
        std::unique_lock lock(newerMutex_);
        if (SharedCompactIndex again = repaired_) {
            lock.unlock();
            return again->searchQuery(query, perLesson);
        }
    }

    // The blocks that may hold the query: those whose signature has every bit of every run.
    const qint64 rowBytes = (blocks_ + 7) / 8;
    QByteArray candidates(rowBytes, char(0xFF));
    if (blocks_ % 8) candidates[rowBytes - 1] = char((1 << (blocks_ % 8)) - 1);
    std::vector<std::uint32_t> rows;
    for (const std::uint64_t run : query.runs)
        for (std::uint32_t k = 0; k < hashes_; ++k) rows.push_back(bitOf(run, k, rowBits_));
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QByteArray piece;
    // Rows within a page of each other are read in one go: copying a few KB costs less than another read.
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i + 1;
        while (j < rows.size() && qint64(rows[j] - rows[j - 1]) * rowBytes <= 4096) ++j;
        if (!reader.read(Reader::grams, rowsAt_ + qint64(rows[i]) * rowBytes, qsizetype((rows[j - 1] - rows[i] + 1) * rowBytes), piece))
            return fallBack();
        for (std::size_t k = i; k < j; ++k) {
            const char* row = piece.constData() + qint64(rows[k] - rows[i]) * rowBytes;
            for (qint64 b = 0; b < rowBytes; ++b) candidates[b] = char(candidates[b] & row[b]);
        }
        i = j;
    }
    if (std::all_of(candidates.cbegin(), candidates.cend(), [](char c) { return c == 0; })) return hits;

    // The cache file's bytes are read a window at a time: from the entry a block needs, then the block's
    // whole stretch of the file when it is short (the entries of a block lie apart: a block of sentences
    // holds every other entry, one of card titles every fifth, one of points jumps between the cards).
    QByteArray window;
    qint64 windowAt = 0;
    const auto readWindow = [&](qint64 a, qint64 b) {
        windowAt = a;
        return reader.read(Reader::cache, a, qsizetype(b - a), window);
    };
    // Every place the tables give lies within the cache file and holds what they say it holds: the
    // ordinals name entries, an entry's bytes decode as one, a sentence's are that sentence's.
    std::vector<LessonSearchIndex::Target> used;
    QByteArray ordinals, offsets, plainBits, word, range, scan;
    for (qsizetype block = 0; block < blocks_ && int(hits.size()) < perLesson; ++block) {
        if (!(candidates[block / 8] & (1 << (block % 8)))) continue;
        const std::uint32_t from = blockStarts_[std::size_t(block)], to = blockStarts_[std::size_t(block) + 1];
        if (!reader.read(Reader::grams, byRankAt_ + 4 * qint64(from), 4 * qsizetype(to - from), ordinals))
            return fallBack();
        std::uint32_t low = std::numeric_limits<std::uint32_t>::max(), high = 0;
        for (std::uint32_t r = 0; r < to - from; ++r) {
            const std::uint32_t o = readAt<std::uint32_t>(ordinals.constData() + 4 * r);
            if (o >= std::uint32_t(entries_)) return fallBack();
            low = std::min(low, o);
            high = std::max(high, o);
        }
        if (!reader.read(Reader::grams, offsetsAt_ + 4 * qint64(low), 4 * qsizetype(high - low + 2), offsets))
            return fallBack();
        if (!query.piece.isEmpty() &&
            !reader.read(Reader::grams, plainAt_ + qint64(low / 8), qsizetype(high / 8 - low / 8 + 1), plainBits))
            return fallBack();
        const auto offsetOf = [&](std::uint32_t o) { return qint64(readAt<std::uint32_t>(offsets.constData() + 4 * (o - low))); };
        const auto plain = [&](std::uint32_t o) {
            return !query.piece.isEmpty() && (plainBits[qsizetype(o / 8 - low / 8)] & (1 << (o % 8)));
        };
        // A block's stretch is read whole once a search goes past the first window of it.
        const qint64 first = offsetOf(low), last = offsetOf(high + 1);
        const bool wholeStretch = first <= last && last <= cacheFile_.size && last - first <= 64 * 1024;
        int windowsRead = 0;

        for (std::uint32_t r = 0; r < to - from && int(hits.size()) < perLesson; ++r) {
            const std::uint32_t o = readAt<std::uint32_t>(ordinals.constData() + 4 * r);
            const qint64 a = offsetOf(o), b = offsetOf(o + 1);
            if (a > b || b > cacheFile_.size) return fallBack();
            if (a < windowAt || b > windowAt + window.size()) {
                const bool whole = wholeStretch && windowsRead++ > 0 && a >= first && b <= last;
                if (!readWindow(whole ? first : a, whole ? last : std::max(b, std::min(cacheFile_.size, a + 8192))))
                    return fallBack();
            }
            const QByteArrayView bytes = trimmedEntry(QByteArrayView(window).sliced(a - windowAt, b - a));
            if (plain(o)) {
                const std::optional<QByteArrayView> raw = rawText(bytes);
                if (!raw) return fallBack();
                plainBytes(*raw, scan);
                if (!::memmem(scan.constData(), std::size_t(scan.size()), query.piece.constData(), std::size_t(query.piece.size())))
                    continue;
            }
            // The text as the scan reads it passes over entries without the query before they are
            // decoded; the decoded entry decides (a text the scan cannot read, or a key twice, is read
            // as the cache file's reader reads it).
            const std::optional<QString> shown = entryText(bytes);
            if (shown && !LessonSearchIndex::normalize(*shown).contains(query.text)) continue;
            std::optional<Entry> entry = decodeEntry(bytes);
            if (!entry) return fallBack();
            if ((!shown || entry->text != *shown) && !LessonSearchIndex::normalize(entry->text).contains(query.text)) continue;
            const LessonSearchIndex::Target key = entry->target();
            if (std::find(used.begin(), used.end(), key) != used.end()) continue;
            used.push_back(key);
            QString sentence = entry->text;
            if (entry->chunkID) {
                if (!reader.read(Reader::grams, sentenceAt_ + 8 * qint64(o), 8, word)) return fallBack();
                const qint64 from = readAt<std::uint32_t>(word.constData()), till = readAt<std::uint32_t>(word.constData() + 4);
                // None (twice 0) when the lesson has no English entry of the sentence; mostly the entry
                // itself or beside it (its translation); a card's lies far.
                if (from != 0 || till != 0) {
                    if (from >= till || till > cacheFile_.size) return fallBack();
                    if (from != a) {
                        QByteArrayView other;
                        if (from >= windowAt && till <= windowAt + window.size()) {
                            other = QByteArrayView(window).sliced(from - windowAt, till - from);
                        } else {
                            if (!reader.read(Reader::cache, from, qsizetype(till - from), range)) return fallBack();
                            other = range;
                        }
                        std::optional<Entry> cited = decodeEntry(trimmedEntry(other));
                        if (!cited || cited->kind != Kind::en || cited->chunkID != entry->chunkID) return fallBack();
                        sentence = std::move(cited->text);
                    }
                }
            }
            hits.push_back(Hit{lesson_, title_, entry->kind, std::move(entry->text), std::move(sentence), entry->chunkID,
                               entry->cardID, entry->pointID, entry->noteID, entry->sec});
        }
    }
    return hits;
}

} // namespace pelmor
