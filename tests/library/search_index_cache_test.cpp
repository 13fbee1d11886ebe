// The search cache: one file per lesson, valid while the three source stamps hold; batch loading.
#include "library/lesson_search_index.h"
#include "library_test_util.h"

#include "records/chunk.h"
#include "records/ids.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

class SearchCacheTest : public libtest::LibraryRoot {
protected:
    QTemporaryDir cacheTmp;
    QString cache() const { return cacheTmp.filePath(QStringLiteral("search")); }
    void SetUp() override { LessonSearchIndex::clearMemory(); }

    QString lessonWithTranscript(const QString& name, const QString& en) {
        const QString f = lesson(name);
        Chunk c;
        c.id = QUuid::createUuid();
        c.startSec = 1;
        c.endSec = 2;
        c.en = en;
        pelmor::testing::putFile(f + "/transcript.jsonl", encodeTranscriptLine(c) + '\n');
        return f;
    }
    QJsonObject cacheJson(const QString& name) const {
        return QJsonDocument::fromJson(pelmor::testing::fileBytes(cache() + "/" + name + ".json")).object();
    }
    static void append(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(bytes);
    }
};

} // namespace

TEST_F(SearchCacheTest, FirstLoadBuildsAndWritesTheFileTheSecondReadsItAndAChangeRebuilds) {
    const QString name = QStringLiteral("2025-03-04 0910 Linear Algebra");
    const QString f = lessonWithTranscript(name, "eigenvalues");

    const auto first = LessonSearchIndex::load(f, cache());
    EXPECT_FALSE(first.fromCache);
    const QJsonObject file = cacheJson(name);
    EXPECT_EQ(file.value("formatVersion").toInt(), 1);
    const QJsonArray sources = file.value("sources").toArray();
    ASSERT_EQ(sources.size(), 3);
    EXPECT_EQ(sources[0].toObject().value("name").toString(), "transcript.jsonl");
    EXPECT_GT(sources[0].toObject().value("mtime").toDouble(), 1e9);
    EXPECT_GT(sources[0].toObject().value("size").toInt(), 0);
    for (int i : {1, 2}) {
        EXPECT_EQ(sources[i].toObject().value("mtime").toDouble(), -1) << "a missing file";
        EXPECT_EQ(sources[i].toObject().value("size").toInt(), 0);
    }
    EXPECT_EQ(sources[1].toObject().value("name").toString(), "canvas.json");
    EXPECT_EQ(sources[2].toObject().value("name").toString(), "board.jsonl");
    EXPECT_EQ(file.value("index").toObject().value("lesson").toString(), name);

    const auto second = LessonSearchIndex::load(f, cache());
    EXPECT_TRUE(second.fromCache);
    EXPECT_EQ(second.index, first.index);
    EXPECT_EQ(second.index.search("eigen", 3).size(), 1u);

    // Creating board.jsonl (absent before) and then appending to it each force a rebuild.
    pelmor::testing::putFile(f + "/board.jsonl", "");
    EXPECT_FALSE(LessonSearchIndex::load(f, cache()).fromCache);
    EXPECT_TRUE(LessonSearchIndex::load(f, cache()).fromCache);
    append(f + "/board.jsonl", "{}\n");
    EXPECT_FALSE(LessonSearchIndex::load(f, cache()).fromCache);
    EXPECT_EQ(cacheJson(name).value("sources").toArray()[2].toObject().value("size").toInt(), 3);
    EXPECT_TRUE(LessonSearchIndex::load(f, cache()).fromCache);
}

TEST_F(SearchCacheTest, AnotherLessonsFileAnotherVersionOrGarbageIsRefusedAndReplaced) {
    const QString a = lessonWithTranscript("2025-03-04 0910 A", "alpha");
    const QString b = lessonWithTranscript("2025-03-04 1010 B", "beta");
    LessonSearchIndex::load(a, cache());
    LessonSearchIndex::load(b, cache());
    ASSERT_TRUE(LessonSearchIndex::loadCached(b, cache()));
    // B's file with B's stamps but naming lesson A, as a file copied over B's would.
    QByteArray copied = pelmor::testing::fileBytes(cache() + "/2025-03-04 1010 B.json");
    copied.replace("\"lesson\":\"2025-03-04 1010 B\"", "\"lesson\":\"2025-03-04 0910 A\"");
    pelmor::testing::putFile(cache() + "/2025-03-04 1010 B.json", copied);
    EXPECT_FALSE(LessonSearchIndex::loadCached(b, cache()));
    auto loaded = LessonSearchIndex::load(b, cache());
    EXPECT_FALSE(loaded.fromCache);
    EXPECT_EQ(loaded.index.lesson(), "2025-03-04 1010 B");
    EXPECT_EQ(cacheJson("2025-03-04 1010 B").value("index").toObject().value("lesson").toString(), "2025-03-04 1010 B");

    QByteArray v2 = pelmor::testing::fileBytes(cache() + "/2025-03-04 0910 A.json");
    v2.replace("\"formatVersion\":1", "\"formatVersion\":2");
    pelmor::testing::putFile(cache() + "/2025-03-04 0910 A.json", v2);
    EXPECT_FALSE(LessonSearchIndex::loadCached(a, cache()));
    EXPECT_FALSE(LessonSearchIndex::load(a, cache()).fromCache);
    EXPECT_EQ(cacheJson("2025-03-04 0910 A").value("formatVersion").toInt(), 1);

    pelmor::testing::putFile(cache() + "/2025-03-04 0910 A.json", "{\"formatVersion\":1,");
    EXPECT_FALSE(LessonSearchIndex::load(a, cache()).fromCache);
    EXPECT_TRUE(LessonSearchIndex::load(a, cache()).fromCache);
}

TEST_F(SearchCacheTest, AnUnwritableCacheStillGivesCorrectIndexes) {
    const QString f = lessonWithTranscript("2025-03-04 0910 A", "alpha");
    pelmor::testing::putFile(cacheTmp.filePath("file"), "x");
    const QString impossible = cacheTmp.filePath("file/search");
    for (int i = 0; i < 2; ++i) {
        const auto loaded = LessonSearchIndex::load(f, impossible);
        EXPECT_FALSE(loaded.fromCache);
        EXPECT_EQ(loaded.index.search("alpha", 3).size(), 1u);
    }
}

TEST_F(SearchCacheTest, ALessonNameTooLongForAFileNameIsCachedUnderItsHash) {
    const QString name = QStringLiteral("2025-03-04 0910 ") + QString(79, QChar(0x6570)); // a 253-byte folder name
    const QString f = lessonWithTranscript(name, "alpha");
    const QString file = LessonSearchIndex::cacheFileName(name);
    EXPECT_LE(file.toUtf8().size(), 255);
    EXPECT_TRUE(file.endsWith(".json"));
    EXPECT_EQ(LessonSearchIndex::cacheFileName("short"), "short.json");
    EXPECT_FALSE(LessonSearchIndex::load(f, cache()).fromCache);
    EXPECT_TRUE(QFileInfo::exists(cache() + "/" + file));
    EXPECT_TRUE(LessonSearchIndex::load(f, cache()).fromCache) << "not rebuilt forever";
}

TEST_F(SearchCacheTest, LoadAllKeepsTheOrderAndFollowsChanges) {
    QStringList folders;
    for (const char* name : {"2025-03-06 0900 C", "2025-03-05 0900 B", "2025-03-04 0900 A"})
        folders << lessonWithTranscript(name, QStringLiteral("word %1").arg(QLatin1String(name)));
    folders << file("2025-01-01 0000 Gone");
    const auto indexes = LessonSearchIndex::loadAllNow(folders, cache(), 3);
    ASSERT_EQ(indexes.size(), 4u);
    EXPECT_EQ(indexes[0]->lesson(), "2025-03-06 0900 C");
    EXPECT_EQ(indexes[1]->lesson(), "2025-03-05 0900 B");
    EXPECT_EQ(indexes[2]->lesson(), "2025-03-04 0900 A");
    EXPECT_EQ(indexes[3]->entries().size(), 1u) << "a vanished folder gives a title-only index";

    // Unchanged lessons come back as the same shared index; a changed one is rebuilt.
    append(folders[1] + "/transcript.jsonl", encodeTranscriptLine(Chunk{QUuid::createUuid(), 9, 10, "fresh", "", {}}) + '\n');
    const auto again = LessonSearchIndex::loadAllNow(folders, cache(), 2);
    EXPECT_EQ(again[0].get(), indexes[0].get());
    EXPECT_NE(again[1].get(), indexes[1].get());
    EXPECT_EQ(again[1]->search("fresh", 3).size(), 1u);

    // The asynchronous form hands the same list to the caller's thread.
    QObject context;
    std::vector<SharedSearchIndex> delivered;
    bool done = false;
    LessonSearchIndex::loadAll(folders, cache(), &context, [&](std::vector<SharedSearchIndex> list) {
        delivered = std::move(list);
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[1].get(), again[1].get());
    EXPECT_TRUE(LessonSearchIndex::loadAllNow({}, cache()).empty());
}
