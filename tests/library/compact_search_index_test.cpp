// The form of the search index the history panel keeps: its files beside the cache file, the same hits
// as the whole index over a synthetic library and over lectures in English and in Chinese, what a
// search reads of them, and what it refuses to open.
#include "library/compact_search_index.h"
#include "lecture_library.h"
#include "library_test_util.h"
#include "read_accounting.h"
#include "synthetic_library.h"

#include "records/chunk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

class CompactSearchIndexTest : public libtest::LibraryRoot {
protected:
    void SetUp() override { LessonSearchIndex::clearMemory(); }
    QString cache() const { return tmp.filePath(QStringLiteral("cache")); }
    QString gramsOf(const QString& lesson) const { return cache() + "/" + CompactSearchIndex::fileName(lesson); }
    QString jsonOf(const QString& lesson) const { return cache() + "/" + LessonSearchIndex::cacheFileName(lesson); }

    // The hits of each query over the whole indexes built from the folders and over their compact
    // forms, at several limits, compared; returns how many hits there were.
    static std::size_t expectSameHits(const QStringList& folders, const std::vector<SharedCompactIndex>& compact,
                                      const QStringList& queries) {
        std::vector<LessonSearchIndex> whole;
        for (const QString& f : folders) whole.push_back(LessonSearchIndex::build(f));
        std::vector<const LessonSearchIndex*> wholePointers;
        for (const auto& i : whole) wholePointers.push_back(&i);
        std::vector<const CompactSearchIndex*> compactPointers;
        for (const auto& i : compact) compactPointers.push_back(i.get());
        std::size_t total = 0;
        for (const QString& query : queries)
            for (const int limit : {1, 3, 1000}) {
                const auto expected = LessonSearchIndex::search(query, wholePointers, limit);
                EXPECT_EQ(CompactSearchIndex::search(query, compactPointers, limit), expected)
                    << query.toStdString() << " at most " << limit;
                EXPECT_EQ(CompactSearchIndex::search(query, compactPointers, limit, 3), expected)
                    << query.toStdString() << " at most " << limit << " on three threads";
                total += expected.size();
            }
        return total;
    }

    static std::vector<SharedCompactIndex> loadEach(const QStringList& folders, const QString& cache) {
        std::vector<SharedCompactIndex> out;
        for (const QString& f : folders) out.push_back(LessonSearchIndex::loadCompact(f, cache));
        return out;
    }
};

QStringList lectureQueries() {
    QStringList queries;
    for (const libtest::LectureTerm& term : libtest::lectureSearchTerms()) queries << term.en << term.zh;
    // Parts of words and of Chinese words, a word across a space, single letters and characters,
    // words of every lesson, and words of none.
    queries << "itochon" << "粒体" << "光合" << "entropy the" << "Channel  CAPACITY" << "熵" << "e" << "的" << "the"
            << "is" << "zzqx" << "熵熵熵" << "mitochondriae";
    return queries;
}

} // namespace

// A search hit found by the whole index is found by the compact one, in English and in Chinese: the
// same hits in the same order, for lectures and for the synthetic library's hard cases (full-width
// letters, ligatures, irregular spaces, old canvases, deleted cards).
TEST_F(CompactSearchIndexTest, SearchesLikeTheWholeIndexInEnglishAndInChinese) {
    libtest::LectureShape lecture;
    lecture.sentences = 150;
    lecture.cards = 8;
    QStringList lectures;
    for (int i = 0; i < 12; ++i) lectures << libtest::writeLecture(root(), i, lecture);
    const auto compact = loadEach(lectures, cache());
    for (const auto& index : compact) {
        ASSERT_TRUE(index);
        EXPECT_FALSE(index->listingOnly());
        ASSERT_TRUE(QFileInfo::exists(gramsOf(index->lesson())));
    }
    EXPECT_GT(expectSameHits(lectures, compact, lectureQueries()), 300u) << "the queries do find things";

    libtest::SyntheticLibraryShape shape;
    shape.lessons = 10;
    shape.sentences = 120;
    shape.seed = 11;
    const QStringList synthetic = libtest::writeSyntheticLibrary(tmp.filePath("synthetic"), shape);
    EXPECT_GT(expectSameHits(synthetic, loadEach(synthetic, cache()), libtest::syntheticQueries()), 100u);

    // Held in memory where the cache cannot be written: the same hits again.
    LessonSearchIndex::clearMemory();
    pelmor::testing::putFile(tmp.filePath("not-a-folder"), "x");
    EXPECT_GT(expectSameHits(lectures, loadEach(lectures, tmp.filePath("not-a-folder/cache")), lectureQueries()), 300u);
}

// What the cache holds beside the files of its format stays a small part of them: a lecture's
// ".grams" is at most a quarter of its ".json".
TEST_F(CompactSearchIndexTest, TheFileBesideTheCacheFileIsAtMostAQuarterOfIt) {
    libtest::LectureShape lecture;
    lecture.sentences = 600;
    for (int i = 0; i < 2; ++i) {
        const QString folder = libtest::writeLecture(root(), i, lecture);
        const SharedCompactIndex index = LessonSearchIndex::loadCompact(folder, cache());
        ASSERT_TRUE(index);
        const qint64 json = QFileInfo(jsonOf(index->lesson())).size();
        qint64 beside = 0;
        for (const QFileInfo& f : QDir(cache()).entryInfoList(QDir::Files | QDir::Hidden))
            if (f.completeBaseName() == index->lesson() && f.suffix() != "json") beside += f.size();
        EXPECT_GT(json, 100000);
        EXPECT_LE(beside * 4, json) << "beside " << beside << " bytes, the cache file " << json;
    }
}

// A search keeps nothing of the files in memory: none is mapped, and it reads a small part of them
// (its query's bits, the whole signature of a lesson this short, and the entries that may hold it),
// not every lesson's texts.
TEST_F(CompactSearchIndexTest, ASearchReadsLittleOfTheFilesAndMapsNone) {
    libtest::LectureShape lecture;
    lecture.sentences = 300;
    QStringList folders;
    for (int i = 0; i < 20; ++i) folders << libtest::writeLecture(root(), i, lecture);
    std::vector<const CompactSearchIndex*> pointers;
    const auto compact = loadEach(folders, cache());
    for (const auto& i : compact) pointers.push_back(i.get());
    qint64 cacheBytes = 0;
    for (const QFileInfo& f : QDir(cache()).entryInfoList(QDir::Files)) cacheBytes += f.size();

    for (const QString& query : {QStringLiteral("mitochondria"), QStringLiteral("线粒体"), QStringLiteral("zzqx")}) {
        const qint64 before = testsupport::bytesReadHere();
        const auto hits = CompactSearchIndex::search(query, pointers, 3);
        const qint64 read = testsupport::bytesReadHere() - before;
        EXPECT_LT(read * 6, cacheBytes) << query.toStdString() << ": read " << read << " of " << cacheBytes << " bytes";
        if (query != QLatin1String("zzqx")) EXPECT_FALSE(hits.empty());
    }
    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_FALSE(maps.readAll().contains(QFile::encodeName(cache()))) << "a file of the cache is mapped";
}

TEST_F(CompactSearchIndexTest, AFileForOtherStampsAnotherLessonACacheFileMadeAgainOrOfAnotherShapeIsNotOpened) {
    const QString name = QStringLiteral("2025-03-04 0910 Linear Algebra");
    const QString f = lesson(name);
    pelmor::testing::putFile(f + "/transcript.jsonl",
                             encodeTranscriptLine(Chunk{QUuid::createUuid(), 0, 4, "Eigenvalues of a matrix", "", {}}) + '\n');
    ASSERT_TRUE(LessonSearchIndex::loadCompact(f, cache()));
    const auto stamps = LessonSearchIndex::stamps(f);
    const QByteArray good = pelmor::testing::fileBytes(gramsOf(name));
    ASSERT_GT(good.size(), 128);
    const auto open = [&](const QString& lesson, const std::vector<SourceStamp>& s) {
        return CompactSearchIndex::open(gramsOf(name), jsonOf(name), f, lesson, s);
    };

    auto older = stamps;
    older[0].size += 1;
    QByteArray otherMagic = good;
    otherMagic[7] = 'X';
    QByteArray countsTooBig = good;
    countsTooBig[8 + 24 + 48 + 8] = char(0xff); // the entry count's low byte: the sections run past the end
    QByteArray rowsNotAPower = good;
    rowsNotAPower[8 + 24 + 48 + 16] = char(3);
    QByteArray nameTooLong = good;
    nameTooLong[8 + 24 + 48 + 2] = char(0x10); // the lesson name's length: a MB
    const struct {
        const char* what;
        QByteArray file;
        QString lesson;
        std::vector<SourceStamp> stamps;
        bool opened;
    } cases[] = {
        {"as written", good, name, stamps, true},
        {"the sources changed since", good, name, older, false},
        {"another lesson's file", good, QStringLiteral("2025-01-01 0000 Other"), stamps, false},
        {"another format", otherMagic, name, stamps, false},
        {"counts past its end", countsTooBig, name, stamps, false},
        {"a signature of no power of two", rowsNotAPower, name, stamps, false},
        {"a name no lesson has", nameTooLong, name, stamps, false},
        {"cut short", good.left(good.size() - 1), name, stamps, false},
        {"longer than written", good + QByteArray(8, '\0'), name, stamps, false},
        {"only a head", good.left(128), name, stamps, false},
        {"empty", QByteArray(""), name, stamps, false},
    };
    for (const auto& c : cases) {
        pelmor::testing::putFile(gramsOf(name), c.file);
        const SharedCompactIndex index = open(c.lesson, c.stamps);
        ASSERT_EQ(bool(index), c.opened) << c.what;
        if (index) EXPECT_EQ(index->search("eigen", 3).size(), 1u) << c.what;
    }

    // Made for the cache file as it was: one written again since (its entries may lie elsewhere) is not
    // the file it was made for, though its text is the same.
    pelmor::testing::putFile(gramsOf(name), good);
    const QByteArray json = pelmor::testing::fileBytes(jsonOf(name));
    ASSERT_TRUE(QFile::remove(jsonOf(name)));
    pelmor::testing::putFile(jsonOf(name), json);
    EXPECT_FALSE(open(name, stamps)) << "the cache file written again";
    ASSERT_TRUE(LessonSearchIndex::loadCompact(f, cache())) << "made again for it";
    EXPECT_TRUE(open(name, stamps));

    // Never through a link, never a pipe (opening one would wait for a writer).
    const QByteArray now = pelmor::testing::fileBytes(gramsOf(name));
    QFile::remove(gramsOf(name));
    const QString real = tmp.filePath("elsewhere.grams");
    pelmor::testing::putFile(real, now);
    ASSERT_TRUE(QFile::link(real, gramsOf(name)));
    EXPECT_FALSE(open(name, stamps)) << "a symbolic link";
    QFile::remove(gramsOf(name));
    ASSERT_EQ(::mkfifo(QFile::encodeName(gramsOf(name)).constData(), 0600), 0);
    EXPECT_FALSE(open(name, stamps)) << "a named pipe";
}

// Tables that do not agree with the cache file, in a file whose head and size are as written: the
// lesson's search answers as the lesson's files say, says so on standard error, and the file is made
// again for the next load. Damaged as a disk damages, the sums of the file's pages find it; written
// with its sums made again, as by a writer who knows the layout, what the tables give is found wrong
// where a search meets it. A file of the layout before this one is made again when loaded.
TEST_F(CompactSearchIndexTest, TablesThatDoNotAgreeWithTheCacheFileAnswerAsTheLessonsFilesAndAreMadeAgain) {
    libtest::SyntheticLibraryShape shape;
    shape.lessons = 3;
    shape.sentences = 60;
    const QStringList folders = libtest::writeSyntheticLibrary(root(), shape);
    const SharedCompactIndex made = loadEach(folders, cache())[0];
    const QString name = made->lesson();
    const auto stamps = LessonSearchIndex::stamps(folders[0]);
    const QByteArray good = pelmor::testing::fileBytes(gramsOf(name));
    const auto tables = CompactSearchIndex::tablesOf(good);
    ASSERT_TRUE(tables);
    const qint64 entries = made->entryCount();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(jsonOf(name)).constData(), &st), 0);
    const auto json = CompactSearchIndex::FileIdentity::of(st);
    const auto fill = [](QByteArray& bytes, qint64 from, qint64 count, std::uint32_t value) {
        for (qint64 i = 0; i < count; ++i) std::memcpy(bytes.data() + from + 4 * i, &value, 4);
    };
    const auto sentencesPast = [&](QByteArray& b) {
        for (qint64 i = 0; i < entries; ++i) {
            fill(b, tables->sentence + 8 * i, 1, std::uint32_t(json.size + 16));
            fill(b, tables->sentence + 8 * i + 4, 1, std::uint32_t(json.size + 32));
        }
    };
    const struct {
        const char* what;
        std::function<void(QByteArray&)> damage;
        bool resealed;
    } cases[] = {
        {"entry offsets past the cache file", [&](QByteArray& b) { fill(b, tables->offsets, entries + 1, std::uint32_t(json.size + 64)); }, false},
        {"entry offsets past the cache file, sums made again", [&](QByteArray& b) { fill(b, tables->offsets, entries + 1, std::uint32_t(json.size + 64)); }, true},
        {"entry offsets a byte off, sums made again",
         [&](QByteArray& b) {
             for (qint64 i = 0; i <= entries; ++i) b[tables->offsets + 4 * i] = char(b[tables->offsets + 4 * i] + 1);
         },
         true},
        {"signature rows zeroed", [&](QByteArray& b) { std::memset(b.data() + tables->rows, 0, std::size_t(tables->end - tables->rows)); }, false},
        {"ordinals past the entries", [&](QByteArray& b) { fill(b, tables->byRank, entries, std::uint32_t(entries + 5)); }, false},
        {"ordinals past the entries, sums made again", [&](QByteArray& b) { fill(b, tables->byRank, entries, std::uint32_t(entries + 5)); }, true},
        {"sentence ranges past the cache file", sentencesPast, false},
        {"sentence ranges past the cache file, sums made again", sentencesPast, true},
        {"the layout before this one", [&](QByteArray& b) { b[7] = '1'; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray damaged = good;
        c.damage(damaged);
        if (c.resealed) damaged = CompactSearchIndex::resealed(damaged, json);
        ASSERT_NE(damaged, good);
        pelmor::testing::putFile(gramsOf(name), damaged);
        LessonSearchIndex::clearMemory();
        const std::string said = libtest::stderrOf([&] {
            EXPECT_GT(expectSameHits(folders, loadEach(folders, cache()), libtest::syntheticQueries()), 50u);
        });
        EXPECT_NE(pelmor::testing::fileBytes(gramsOf(name)), damaged) << "made again";
        EXPECT_TRUE(CompactSearchIndex::open(gramsOf(name), jsonOf(name), folders[0], name, stamps)) << "the file made again opens";
        if (damaged[7] == '2') EXPECT_NE(said.find("[search] " + name.toStdString()), std::string::npos) << said;
    }
}

// A cache file written by another hand whose text holds bytes that are no UTF-8: its reader reads them
// as replacement characters, and the search finds that text as the reader reads it.
TEST_F(CompactSearchIndexTest, ATextOfBytesThatAreNoUtf8IsFoundAsTheCacheFileReadsIt) {
    const QString name = QStringLiteral("2025-03-04 0910 Linear Algebra");
    const QString f = lesson(name);
    pelmor::testing::putFile(f + "/transcript.jsonl",
                             encodeTranscriptLine(Chunk{QUuid::createUuid(), 0, 4, "Eigenvalues of a matrix", "", {}}) + '\n' +
                                 encodeTranscriptLine(Chunk{QUuid::createUuid(), 5, 9, "Eigenvectors of a matrix", "", {}}) + '\n');
    ASSERT_TRUE(LessonSearchIndex::loadCompact(f, cache()));
    QByteArray json = pelmor::testing::fileBytes(jsonOf(name));
    ASSERT_EQ(json.count("Eigenvalues of a matrix"), 1);
    json.replace("Eigenvalues of a matrix", "Eigenvalues of a matri\xff");
    pelmor::testing::putFile(jsonOf(name), json);
    const auto whole = LessonSearchIndex::loadCached(f, cache());
    ASSERT_TRUE(whole) << "the cache file is read";
    LessonSearchIndex::clearMemory();
    const SharedCompactIndex index = LessonSearchIndex::loadCompact(f, cache());
    ASSERT_TRUE(index);
    for (const QString& q : {QStringLiteral("eigen"), QStringLiteral("matri"), QStringLiteral("matrix")}) {
        for (const int limit : {1, 3}) EXPECT_EQ(index->search(q, limit), whole->search(q, limit)) << q.toStdString();
    }
    EXPECT_EQ(index->search("eigen", 3).size(), 2u);
}

// Every byte after the head overwritten in turn with values that break offsets, ordinals, blocks and
// bits. As damage, the file is refused or its search answers as the lesson's files say; with its sums
// made again, its search answers within the files it has. The fuzz target "search-cache" runs these
// reads under AddressSanitizer.
TEST_F(CompactSearchIndexTest, DamageAnywhereIsFoundAndNoSearchReadsOutsideTheFiles) {
    libtest::SyntheticLibraryShape shape;
    shape.lessons = 1;
    shape.sentences = 60;
    const QStringList folders = libtest::writeSyntheticLibrary(root(), shape);
    const SharedCompactIndex made = LessonSearchIndex::loadCompact(folders[0], cache());
    const QString name = made->lesson();
    const QByteArray good = pelmor::testing::fileBytes(gramsOf(name));
    const auto stamps = LessonSearchIndex::stamps(folders[0]);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(jsonOf(name)).constData(), &st), 0);
    const auto json = CompactSearchIndex::FileIdentity::of(st);
    const LessonSearchIndex whole = LessonSearchIndex::build(folders[0]);
    std::vector<std::vector<LessonSearchIndex::Hit>> expected;
    for (const QString& q : libtest::syntheticQueries()) expected.push_back(whole.search(q, 1000));
    libtest::stderrOf([&] {
        for (qsizetype at = 128; at < good.size(); at += 7) {
            QByteArray bad = good;
            bad[at] = char(0xff);
            if (at + 1 < bad.size()) bad[at + 1] = char(0x7f);
            for (const bool resealed : {false, true}) {
                // Damage that the sums find makes the files again: every third place is enough for those.
                if (!resealed && (at - 128) % 21 != 0) continue;
                pelmor::testing::putFile(gramsOf(name), resealed ? CompactSearchIndex::resealed(bad, json) : bad);
                const SharedCompactIndex index = CompactSearchIndex::open(gramsOf(name), jsonOf(name), folders[0], name, stamps);
                if (!index) continue;
                const QStringList queries = libtest::syntheticQueries();
                for (qsizetype q = 0; q < queries.size(); ++q) {
                    const auto hits = index->search(queries[q], 1000);
                    if (resealed) EXPECT_LE(hits.size(), std::size_t(made->entryCount())) << "byte " << at;
                    else EXPECT_EQ(hits, expected[std::size_t(q)]) << "byte " << at << ", " << queries[q].toStdString();
                }
            }
        }
    });
}

// A panel keeps its indexes while another window makes a changed lesson's files again: its search finds
// the lesson as the new files hold it, not what the replaced files' places now point to.
TEST_F(CompactSearchIndexTest, FilesMadeAgainMeanwhileAreSearchedAsTheyAreNow) {
    const QString name = QStringLiteral("2025-03-04 0910 Linear Algebra");
    const QString f = lesson(name);
    pelmor::testing::putFile(f + "/transcript.jsonl",
                             encodeTranscriptLine(Chunk{QUuid::createUuid(), 0, 4, "Eigenvalues of a matrix", "", {}}) + '\n');
    const SharedCompactIndex held = LessonSearchIndex::loadCompact(f, cache());
    ASSERT_EQ(held->search("eigen", 3).size(), 1u);

    QFile log(f + "/transcript.jsonl");
    ASSERT_TRUE(log.open(QIODevice::Append));
    log.write(encodeTranscriptLine(Chunk{QUuid::createUuid(), 5, 9, "Orthogonal eigenvectors", "正交的特征向量", {}}) + '\n');
    log.close();
    LessonSearchIndex::clearMemory();
    const SharedCompactIndex again = LessonSearchIndex::loadCompact(f, cache()); // "another window"
    ASSERT_NE(again.get(), held.get());

    const auto hits = held->search("eigen", 3);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[1].text, "Orthogonal eigenvectors");
    EXPECT_EQ(held->search("特征向量", 3).size(), 1u);
}
