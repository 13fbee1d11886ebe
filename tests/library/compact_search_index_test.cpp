// The compact form of the search index the history panel keeps: the same hits as the whole index
// over a synthetic library, from bytes and from a mapped file, and what it refuses to map.
#include "library/compact_search_index.h"
#include "library_test_util.h"
#include "synthetic_library.h"

#include "records/chunk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

class CompactSearchIndexTest : public libtest::LibraryRoot {
protected:
    QString cache() const { return tmp.filePath(QStringLiteral("cache")); }
};

} // namespace

TEST_F(CompactSearchIndexTest, SearchesLikeTheWholeIndexFromBytesAndFromAMappedFile) {
    libtest::SyntheticLibraryShape shape;
    shape.lessons = 10;
    shape.sentences = 120;
    shape.seed = 11;
    const QStringList folders = libtest::writeSyntheticLibrary(root(), shape);
    QDir().mkpath(cache());
    std::vector<LessonSearchIndex> whole;
    std::vector<SharedCompactIndex> fromBytes, mapped;
    for (const QString& f : folders) {
        whole.push_back(LessonSearchIndex::build(f));
        const auto stamps = LessonSearchIndex::stamps(f);
        const QByteArray bytes = CompactSearchIndex::encode(stamps, whole.back());
        fromBytes.push_back(CompactSearchIndex::fromBytes(bytes));
        const QString path = cache() + "/" + CompactSearchIndex::fileName(whole.back().lesson());
        pelmor::testing::putFile(path, bytes);
        mapped.push_back(CompactSearchIndex::map(path, whole.back().lesson(), stamps));
        ASSERT_TRUE(fromBytes.back() && mapped.back());
        EXPECT_EQ(mapped.back()->title(), whole.back().title());
        EXPECT_EQ(mapped.back()->entryCount(), qsizetype(whole.back().entries().size()));
    }
    std::vector<const LessonSearchIndex*> wholePointers;
    for (const auto& i : whole) wholePointers.push_back(&i);
    const auto pointers = [](const std::vector<SharedCompactIndex>& v) {
        std::vector<const CompactSearchIndex*> out;
        for (const auto& i : v) out.push_back(i.get());
        return out;
    };
    std::size_t total = 0;
    for (const QString& query : libtest::syntheticQueries()) {
        for (const int limit : {1, 3, 1000}) {
            const auto expected = LessonSearchIndex::search(query, wholePointers, limit);
            EXPECT_EQ(CompactSearchIndex::search(query, pointers(fromBytes), limit), expected) << query.toStdString();
            EXPECT_EQ(CompactSearchIndex::search(query, pointers(mapped), limit), expected) << query.toStdString();
            total += expected.size();
        }
    }
    EXPECT_GT(total, 100u) << "the queries do find things";
}

TEST_F(CompactSearchIndexTest, AFileForOtherStampsAnotherLessonOrOfAnotherShapeIsNotMapped) {
    const QString name = QStringLiteral("2025-03-04 0910 Linear Algebra");
    const QString f = lesson(name);
    pelmor::testing::putFile(f + "/transcript.jsonl",
                             encodeTranscriptLine(Chunk{QUuid::createUuid(), 0, 4, "Eigenvalues of a matrix", "", {}}) + '\n');
    const auto stamps = LessonSearchIndex::stamps(f);
    const QByteArray good = CompactSearchIndex::encode(stamps, LessonSearchIndex::build(f));
    QDir().mkpath(cache());
    const QString path = cache() + "/" + CompactSearchIndex::fileName(name);

    auto older = stamps;
    older[0].size += 1;
    QByteArray otherMagic = good;
    otherMagic[7] = 'X';
    QByteArray countsTooBig = good;
    countsTooBig[8 + 48 + 8] = char(0xff); // the entry count's low byte: the sections run past the end
    const struct {
        const char* what;
        QByteArray file;
        QString lesson;
        std::vector<SourceStamp> stamps;
        bool mapped;
    } cases[] = {
        {"as written", good, name, stamps, true},
        {"the sources changed since", good, name, older, false},
        {"another lesson's file", good, QStringLiteral("2025-01-01 0000 Other"), stamps, false},
        {"another format", otherMagic, name, stamps, false},
        {"counts past its end", countsTooBig, name, stamps, false},
        {"cut short", good.left(good.size() - 1), name, stamps, false},
        {"only a head", good.left(88), name, stamps, false},
        {"empty", QByteArray(""), name, stamps, false},
    };
    for (const auto& c : cases) {
        pelmor::testing::putFile(path, c.file);
        const SharedCompactIndex index = CompactSearchIndex::map(path, c.lesson, c.stamps);
        ASSERT_EQ(bool(index), c.mapped) << c.what;
        if (index) EXPECT_EQ(index->search("eigen", 3).size(), 1u) << c.what;
    }

    // Never through a link, never a pipe (opening one would wait for a writer).
    QFile::remove(path);
    const QString real = tmp.filePath("elsewhere.terms");
    pelmor::testing::putFile(real, good);
    ASSERT_TRUE(QFile::link(real, path));
    EXPECT_FALSE(CompactSearchIndex::map(path, name, stamps)) << "a symbolic link";
    QFile::remove(path);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    EXPECT_FALSE(CompactSearchIndex::map(path, name, stamps)) << "a named pipe";
}

TEST_F(CompactSearchIndexTest, DamagedRecordsGiveFewerHitsNeverReadsOutsideTheBytes) {
    libtest::SyntheticLibraryShape shape;
    shape.lessons = 1;
    shape.sentences = 60;
    const QStringList folders = libtest::writeSyntheticLibrary(root(), shape);
    const LessonSearchIndex whole = LessonSearchIndex::build(folders[0]);
    const QByteArray good = CompactSearchIndex::encode(LessonSearchIndex::stamps(folders[0]), whole);
    // Every byte after the head and the names overwritten in turn with values that break offsets,
    // counts and ids: the search answers within the bytes it has (the sanitizer builds check).
    for (qsizetype at = 88; at < good.size(); at += 7) {
        QByteArray bad = good;
        bad[at] = char(0xff);
        if (at + 1 < bad.size()) bad[at + 1] = char(0x7f);
        const SharedCompactIndex index = CompactSearchIndex::fromBytes(bad);
        if (!index) continue;
        for (const QString& q : libtest::syntheticQueries()) {
            const auto hits = index->search(q, 1000);
            EXPECT_LE(hits.size(), whole.entries().size());
        }
    }
}
