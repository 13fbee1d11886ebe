// The search cache: one file per lesson, valid while the three source stamps hold; batch loading.
#include "library/compact_search_index.h"
#include "library/lesson_search_index.h"
#include "library_test_util.h"
#include "read_accounting.h"

#include "records/canvas_records.h"
#include "records/chunk.h"
#include "records/migration.h"
#include "records/ids.h"
#include "records/file_io.h"
#include "records/record_bounds.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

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
    // A lecture of a thousand sentences of five seconds each; `%1` in either text is the sentence's number.
    static void putLecture(const QString& folder, const QString& en, const QString& zh) {
        QByteArray transcript;
        for (int i = 0; i < 1000; ++i) {
            Chunk c;
            c.id = QUuid::createUuid();
            c.startSec = 5.0 * i;
            c.endSec = c.startSec + 4.5;
            c.en = en.arg(i);
            c.zh = zh.arg(i);
            transcript += encodeTranscriptLine(c) + '\n';
        }
        pelmor::testing::putFile(folder + "/transcript.jsonl", transcript);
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
    EXPECT_EQ(indexes[3]->entryCount(), 1) << "a vanished folder gives a title-only index";

    // Unchanged lessons come back as the same shared index; a changed one is rebuilt.
    append(folders[1] + "/transcript.jsonl", encodeTranscriptLine(Chunk{QUuid::createUuid(), 9, 10, "fresh", "", {}}) + '\n');
    const auto again = LessonSearchIndex::loadAllNow(folders, cache(), 2);
    EXPECT_EQ(again[0].get(), indexes[0].get());
    EXPECT_NE(again[1].get(), indexes[1].get());
    EXPECT_EQ(again[1]->search("fresh", 3).size(), 1u);

    // The asynchronous form hands the same list to the caller's thread.
    QObject context;
    std::vector<SharedCompactIndex> delivered;
    bool done = false;
    LessonSearchIndex::loadAll(folders, cache(), &context, [&](std::vector<SharedCompactIndex> list) {
        delivered = std::move(list);
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[1].get(), again[1].get());
    EXPECT_TRUE(LessonSearchIndex::loadAllNow({}, cache()).empty());
}

TEST_F(SearchCacheTest, TheListingReadsTheHeadOfAValidCacheFileOnly) {
    const QString name = QStringLiteral("2025-03-04 0910 Linear Algebra");
    const QString f = lessonWithTranscript(name, "eigenvalues");
    const QString path = cache() + "/" + name + ".json";
    LessonSearchIndex::load(f, cache());
    const QJsonObject written = cacheJson(name);
    const QJsonArray sources = written.value("sources").toArray();
    const QJsonArray entries = written.value("index").toObject().value("entries").toArray();
    // A file of the same content with the entries first and padded past the part read at first, as
    // another writer may lay it out (key order carries no meaning).
    QJsonArray manyEntries = entries;
    while (QJsonDocument(manyEntries).toJson().size() < 64 * 1024) manyEntries.append(entries.first());
    const auto header = [&](int version, const QString& lesson, const QString& title) {
        return QByteArray(QByteArray("{\"formatVersion\":") + QByteArray::number(version) + ",\"sources\":" +
               QJsonDocument(sources).toJson(QJsonDocument::Compact) + ",\"index\":{\"lesson\":" +
               QJsonDocument(QJsonArray{lesson}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + ",\"title\":" +
               QJsonDocument(QJsonArray{title}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + ",\"entries\":[]}}");
    };
    const QString odd = QStringLiteral("\"引号\" \\ back\tslash 中文 😀");
    const struct {
        const char* what;
        QByteArray file;
        std::optional<QString> title;
    } cases[] = {
        {"as written", QByteArray(), written.value("index").toObject().value("title").toString()},
        {"escapes in the title", header(1, name, odd), odd},
        {"entries first, long",
         "{\"index\":{\"entries\":" + QJsonDocument(manyEntries).toJson(QJsonDocument::Compact) +
             ",\"title\":\"Late title\",\"lesson\":\"" + name.toUtf8() + "\"},\"sources\":" +
             QJsonDocument(sources).toJson(QJsonDocument::Compact) + ",\"formatVersion\":1}",
         QStringLiteral("Late title")},
        {"another format", header(2, name, "T"), std::nullopt},
        {"another lesson's file", header(1, "2025-01-01 0000 Other", "T"), std::nullopt},
        {"cut short", header(1, name, "T").left(60), std::nullopt},
        {"not JSON", "{\"formatVersion\":1,\"sources\":[{]]}", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        if (!c.file.isNull()) pelmor::testing::putFile(path, c.file);
        const auto listing = LessonSearchIndex::cachedListing(f, cache());
        ASSERT_EQ(listing.has_value(), c.title.has_value()) << c.what;
        if (!listing) continue;
        EXPECT_EQ(listing->lesson(), name) << c.what;
        EXPECT_EQ(listing->title(), *c.title) << c.what;
        EXPECT_TRUE(listing->entries().empty()) << c.what << ": the entries are not decoded";
    }

    // A lesson of lecture-length sentences as the program writes its cache: the entries run far past
    // the head, and only the head is read.
    const QString longName = QStringLiteral("2025-03-05 0910 Long lecture");
    const QString longLesson = lesson(longName);
    putLecture(longLesson, QStringLiteral("When no external force does work on the system its energy is conserved, so sentence %1 writes it down."),
               QStringLiteral("当没有外力对系统做功时，系统的能量守恒，所以第 %1 句把它写下来。"));
    LessonSearchIndex::load(longLesson, cache());
    ASSERT_GT(QFileInfo(cache() + "/" + longName + ".json").size(), 256 * 1024);
    const qint64 before = testsupport::bytesReadHere();
    const auto longListing = LessonSearchIndex::cachedListing(longLesson, cache());
    const qint64 read = testsupport::bytesReadHere() - before;
    ASSERT_TRUE(longListing);
    EXPECT_EQ(longListing->title(), QStringLiteral("Long lecture"));
    EXPECT_LE(read, 64 * 1024) << "the listing read the whole cache file";

    // A source file changed since the cache was written: no listing from it.
    pelmor::testing::putFile(path, header(1, name, "T"));
    ASSERT_TRUE(LessonSearchIndex::cachedListing(f, cache()));
    append(f + "/board.jsonl", "\n");
    EXPECT_FALSE(LessonSearchIndex::cachedListing(f, cache()));
}

// A lesson whose index was never made is listed without making it: its title comes from the end of its
// snapshot, where the program writes it, and nothing else of the lesson is read. Making the index of a
// lesson of thousands of sentences takes seconds, and the list waited for it.
TEST_F(SearchCacheTest, ALessonWithoutACacheIsListedByItsTitleWithoutBuildingItsIndex) {
    const QString name = QStringLiteral("2025-03-06 0910 Mechanics");
    const QString folder = lesson(name);
    putLecture(folder, QStringLiteral("The momentum of the two carts together stays the same before and after they collide, sentence %1."),
               QStringLiteral("两辆小车碰撞前后的总动量保持不变，第 %1 句。"));
    const struct {
        const char* what;
        std::optional<QString> snapshotTitle; // none: no snapshot
        QString listed;
    } cases[] = {
        {"a renamed lesson", QStringLiteral("力学 \"动量\" 守恒"), QStringLiteral("力学 \"动量\" 守恒")},
        {"an untitled snapshot", QString(), QStringLiteral("Mechanics")},
        {"no snapshot", std::nullopt, QStringLiteral("Mechanics")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(folder + "/canvas.json");
        if (c.snapshotTitle) {
            LessonCanvas canvas = LessonCanvas::fresh(*c.snapshotTitle);
            NoteCard card;
            card.id = QUuid::createUuid();
            card.createdAt = QDateTime(QDate(2025, 3, 6), QTime(9, 10), Qt::UTC);
            card.titleEn = QStringLiteral("Collisions");
            for (int i = 0; i < 1000; ++i)
                card.points.emplace_back(QUuid::createUuid(), QStringLiteral("Momentum is conserved in collision %1.").arg(i),
                                         QString(), false, NoteSource::ai, std::vector<AudioSpan>{}, false);
            canvas.cards.push_back(card);
            pelmor::testing::putFile(folder + "/canvas.json", Migration::encode({canvas, std::nullopt}));
            ASSERT_GT(QFileInfo(folder + "/canvas.json").size(), 256 * 1024);
        }
        LessonSearchIndex::clearMemory();
        const qint64 before = testsupport::bytesReadHere();
        const auto listed = LessonSearchIndex::listAllNow({folder}, cache(), 0, 1, 1);
        const qint64 read = testsupport::bytesReadHere() - before;
        ASSERT_EQ(listed.size(), 1u);
        ASSERT_TRUE(listed[0]);
        EXPECT_EQ(listed[0]->lesson(), name);
        EXPECT_EQ(listed[0]->title(), c.listed);
        EXPECT_EQ(listed[0]->entryCount(), 0) << "the index was built for the listing";
        EXPECT_FALSE(QDir(cache()).exists()) << "the listing wrote a cache";
        EXPECT_LE(read, 128 * 1024) << "the listing read the lesson";
    }
    // The whole index, made later, gives the same title.
    EXPECT_EQ(LessonSearchIndex::loadCompact(folder, cache())->title(), QStringLiteral("Mechanics"));
}

// A cache file that is no regular file is never opened: a pipe would hold the listing until a writer came
// (and the program from quitting), a link leads elsewhere. The lesson is listed as one without a cache,
// searched as its own files say, and its cache made again wherever a file can take the name; a folder at
// the name is left as it is, the index held in memory.
TEST_F(SearchCacheTest, ACacheFileThatIsNoRegularFileIsNeverOpenedAndTheLessonIsSearchedFromItsFiles) {
    const QString name = QStringLiteral("2025-03-04 0910 Linear Algebra");
    const QString f = lessonWithTranscript(name, "eigenvalues of a matrix");
    ASSERT_TRUE(LessonSearchIndex::loadCompact(f, cache()));
    const QString json = cache() + "/" + LessonSearchIndex::cacheFileName(name);
    const QByteArray valid = pelmor::testing::fileBytes(json);
    const QString elsewhere = cacheTmp.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    pelmor::testing::putFile(elsewhere + "/copy.json", valid);
    ASSERT_EQ(::mkfifo(QFile::encodeName(elsewhere + "/pipe").constData(), 0600), 0);
    const auto pipeAt = [](const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; };
    const struct {
        const char* what;
        std::function<bool()> put;
        bool madeAgain;
    } cases[] = {
        {"a named pipe", [&] { return pipeAt(json); }, true},
        {"a link to a named pipe", [&] { return QFile::link(elsewhere + "/pipe", json); }, true},
        {"a link to a copy of the cache file", [&] { return QFile::link(elsewhere + "/copy.json", json); }, true},
        {"a folder", [&] { return QDir().mkpath(json) && QFile(json + "/kept").open(QIODevice::WriteOnly); }, false},
    };
    const auto expected = LessonSearchIndex::build(f).search("eigen", 3);
    ASSERT_EQ(expected.size(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LessonSearchIndex::clearMemory();
        ASSERT_EQ(fileio::removeTree(json), 0);
        ASSERT_TRUE(c.put());
        // Listed on a thread of its own: a reader that opened a pipe waits there for a writer, which the
        // test then gives it so that the thread ends.
        std::vector<char> uncached(1);
        auto listing = std::async(std::launch::async, [&] { return LessonSearchIndex::listAllNow({f}, cache(), 0, 1, 1, nullptr, &uncached); });
        if (listing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            for (const QString& pipe : {json, QString(elsewhere + "/pipe")})
                if (const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
            listing.wait();
            ADD_FAILURE() << "the listing waited on the cache file";
            continue;
        }
        const auto listed = listing.get();
        ASSERT_EQ(listed.size(), 1u);
        ASSERT_TRUE(listed[0]);
        EXPECT_EQ(listed[0]->title(), "Linear Algebra");
        EXPECT_EQ(uncached[0], 1) << "listed as a lesson whose index is made from its files";

        const SharedCompactIndex index = LessonSearchIndex::loadCompact(f, cache());
        ASSERT_TRUE(index);
        EXPECT_EQ(index->search("eigen", 3), expected);
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(json).constData(), &st), 0);
        EXPECT_EQ(S_ISREG(st.st_mode), c.madeAgain);
        if (c.madeAgain) {
            EXPECT_EQ(pelmor::testing::fileBytes(json), valid);
            LessonSearchIndex::clearMemory();
            EXPECT_TRUE(LessonSearchIndex::cachedListing(f, cache())) << "the next listing reads the cache made again";
        } else {
            EXPECT_TRUE(QFileInfo::exists(json + "/kept")) << "what the folder holds is kept";
        }
    }
    EXPECT_EQ(pelmor::testing::fileBytes(elsewhere + "/copy.json"), valid) << "what a link led to is untouched";
}

// The listing tells which lessons have no cache at all: their files are read ahead of their builds, and
// a lesson whose cache serves must not have its files read for nothing (a library of lectures is GBs).
TEST_F(SearchCacheTest, TheListingMarksTheLessonsWhoseIndexesAreMadeFromTheirFiles) {
    const QString whole = lessonWithTranscript("2025-03-04 0900 Whole", "eigenvalues");
    const QString jsonOnly = lessonWithTranscript("2025-03-03 0900 Json only", "eigenvalues");
    const QString stale = lessonWithTranscript("2025-03-02 0900 Stale", "eigenvalues");
    const QString none = lessonWithTranscript("2025-03-01 0900 None", "eigenvalues");
    LessonSearchIndex::loadAllNow({whole, jsonOnly, stale}, cache());
    LessonSearchIndex::clearMemory();
    ASSERT_TRUE(QFile::remove(cache() + "/" + CompactSearchIndex::fileName("2025-03-03 0900 Json only")));
    append(stale + "/board.jsonl", "\n");
    const QStringList folders = {whole, jsonOnly, stale, none};
    std::vector<char> uncached(std::size_t(folders.size()), 0);
    ASSERT_EQ(LessonSearchIndex::listAllNow(folders, cache(), 0, folders.size(), 2, nullptr, &uncached).size(), 4u);
    EXPECT_EQ(uncached, (std::vector<char>{0, 0, 1, 1}));
}

TEST_F(SearchCacheTest, LoadAllListsAScreenfulThenEveryLessonBeforeTheWholeIndexes) {
    QStringList folders;
    for (int i = 30; i > 0; --i)
        folders << lessonWithTranscript(QStringLiteral("2025-03-%1 0900 L").arg(i, 2, 10, QLatin1Char('0')),
                                         QStringLiteral("sentence %1").arg(i));
    // The cache files of an earlier version, which kept only the format's own files.
    LessonSearchIndex::loadAllNow(folders, cache());
    LessonSearchIndex::clearMemory();
    for (const QFileInfo& f : QDir(cache()).entryInfoList({"*.grams"}, QDir::Files)) ASSERT_TRUE(QFile::remove(f.filePath()));

    QObject context;
    std::vector<std::vector<SharedCompactIndex>> listings;
    std::vector<SharedCompactIndex> whole;
    LessonSearchIndex::loadAll(
        folders, cache(), &context, [&](std::vector<SharedCompactIndex> list) { whole = std::move(list); },
        [&](std::vector<SharedCompactIndex> list) {
            EXPECT_TRUE(whole.empty()) << "listings come before the whole indexes";
            listings.push_back(std::move(list));
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !whole.empty(); }, 10000));
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_EQ(listings[0].size(), std::size_t(LessonSearchIndex::firstListed));
    ASSERT_EQ(listings[1].size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(listings[1][i]->lesson(), QFileInfo(folders[int(i)]).fileName()) << "in the folders' order";
        EXPECT_TRUE(listings[1][i]->listingOnly()) << "from the cache file's head";
        EXPECT_EQ(whole[i]->lesson(), listings[1][i]->lesson());
        EXPECT_EQ(whole[i]->search(QStringLiteral("sentence %1").arg(30 - i), 3).size(), 1u);
    }

    // Indexes already in memory are their own listing: a screenful listed, then all of them at once.
    std::vector<SharedCompactIndex> again, wholeAgain;
    LessonSearchIndex::loadAll(
        folders, cache(), &context, [&](std::vector<SharedCompactIndex> list) { wholeAgain = std::move(list); },
        [&](std::vector<SharedCompactIndex> list) { again = std::move(list); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !wholeAgain.empty(); }, 10000));
    ASSERT_EQ(again.size(), std::size_t(LessonSearchIndex::firstListed));
    EXPECT_EQ(again[3].get(), whole[3].get());
    EXPECT_EQ(wholeAgain[25].get(), whole[25].get());

    // So are the files beside the cache files, once made: the heads of the files are the listing.
    whole.clear();
    again.clear();
    wholeAgain.clear();
    LessonSearchIndex::clearMemory();
    const qint64 before = testsupport::bytesReadByProcess();
    LessonSearchIndex::loadAll(
        folders, cache(), &context, [&](std::vector<SharedCompactIndex> list) { wholeAgain = std::move(list); },
        [&](std::vector<SharedCompactIndex> list) { again = std::move(list); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !wholeAgain.empty(); }, 10000));
    EXPECT_LT(testsupport::bytesReadByProcess() - before, 30 * 8 * 1024) << "read more than the heads";
    ASSERT_EQ(wholeAgain.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_FALSE(wholeAgain[i]->listingOnly());
        EXPECT_EQ(wholeAgain[i]->search(QStringLiteral("sentence %1").arg(30 - i), 3).size(), 1u);
    }
}

TEST_F(SearchCacheTest, ACancelledBatchReadsNoFurtherLessonAndDeliversNothing) {
    QStringList folders;
    for (int i = 40; i > 0; --i)
        folders << lessonWithTranscript(QStringLiteral("2025-04-%1 0900 L").arg(i, 2, 10, QLatin1Char('0')),
                                        QStringLiteral("sentence %1").arg(i));

    // Stopped before the first lesson: nothing read, nothing written.
    const std::atomic<bool> stopped{true};
    const auto none = LessonSearchIndex::loadAllNow(folders, cache(), 4, &stopped);
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](const SharedCompactIndex& i) { return !i; }));
    EXPECT_FALSE(QDir(cache()).exists());

    // Batches run one at a time; one cancelled while it waits never begins, the one ahead delivers.
    QObject context;
    int deliveredFirst = 0, deliveredSecond = 0;
    const auto first = LessonSearchIndex::loadAll(folders, cache(), &context, [&](auto) { ++deliveredFirst; });
    const auto second = LessonSearchIndex::loadAll(folders, cache(), &context, [&](auto) { ++deliveredSecond; },
                                                   [&](auto) { ++deliveredSecond; });
    second->cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->finished() && deliveredFirst == 1; }, 20000));
    QTest::qWait(50); // anything queued to this thread arrives
    EXPECT_EQ(first->lessonsLoaded(), 40);
    EXPECT_EQ(second->lessonsLoaded(), 0);
    EXPECT_EQ(deliveredSecond, 0);

    // One cancelled after its thread delivered, before the delivery reaches this thread: dropped.
    int late = 0;
    const auto third = LessonSearchIndex::loadAll(folders, cache(), &context, [&](auto) { ++late; });
    for (QElapsedTimer t; !third->finished();) { // without handling this thread's events
        if (!t.isValid()) t.start();
        ASSERT_LT(t.elapsed(), 20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    third->cancel();
    QTest::qWait(50);
    EXPECT_EQ(late, 0);
}

TEST_F(SearchCacheTest, CompactIndexesLiveWhileHeldAndTheirFilesServeTheNextLoad) {
    const QString name = QStringLiteral("2025-03-04 0910 Linear Algebra");
    const QString f = lessonWithTranscript(name, "eigenvalues");
    std::weak_ptr<const CompactSearchIndex> gone;
    {
        const SharedCompactIndex held = LessonSearchIndex::loadCompact(f, cache());
        EXPECT_EQ(LessonSearchIndex::loadCompact(f, cache()).get(), held.get()) << "one in use is shared";
        gone = held;
    }
    EXPECT_TRUE(gone.expired()) << "nothing keeps an index nobody holds";
    ASSERT_TRUE(QFile::exists(cache() + "/" + name + ".json")) << "the cache file is still written";
    ASSERT_TRUE(QFile::exists(cache() + "/" + CompactSearchIndex::fileName(name)));

    // The next load opens the files: neither the lesson nor the cache file's entries are read.
    const qint64 before = testsupport::bytesReadHere();
    const SharedCompactIndex again = LessonSearchIndex::loadCompact(f, cache());
    EXPECT_LT(testsupport::bytesReadHere() - before, 1024);
    EXPECT_EQ(again->search("eigen", 3).size(), 1u);

    // A changed lesson is built again.
    append(f + "/transcript.jsonl", encodeTranscriptLine(Chunk{QUuid::createUuid(), 9, 10, "fresh", "", {}}) + '\n');
    EXPECT_EQ(LessonSearchIndex::loadCompact(f, cache())->search("fresh", 3).size(), 1u);
}

// A cache written before records were bounded, holding a sentence past the bounds of what the lesson
// now loads, is not trusted: the index is built anew from the lesson without it.
TEST_F(SearchCacheTest, ACachedEntryPastTheRecordBoundsIsBuiltAnew) {
    const QString f = lessonWithTranscript("2025-03-04 0910 A", "eigenvalues");
    LessonSearchIndex::load(f, cache());
    QByteArray bytes = pelmor::testing::fileBytes(cache() + "/2025-03-04 0910 A.json");
    ASSERT_TRUE(bytes.contains("\"eigenvalues\""));
    bytes.replace("\"eigenvalues\"", QByteArray('"' + QByteArray(3 * record_bounds::text, 'e') + '"'));
    pelmor::testing::putFile(cache() + "/2025-03-04 0910 A.json", bytes);
    EXPECT_FALSE(LessonSearchIndex::loadCached(f, cache()));
    const auto loaded = LessonSearchIndex::load(f, cache());
    EXPECT_FALSE(loaded.fromCache);
    for (const auto& entry : loaded.index.entries()) EXPECT_LT(entry.text.size(), 1000);
    EXPECT_TRUE(LessonSearchIndex::load(f, cache()).fromCache);
}

// Earlier versions kept another, larger form of every index beside the cache files: loading the library
// removes them, the lesson's own and those of lessons gone, and leaves the cache files themselves.
TEST_F(SearchCacheTest, TheFormsEarlierVersionsKeptBesideTheCacheFilesAreRemoved) {
    const QString name = QStringLiteral("2025-03-04 0910 Linear Algebra");
    const QString f = lessonWithTranscript(name, "eigenvalues");
    QDir().mkpath(cache());
    pelmor::testing::putFile(cache() + "/" + name + ".terms", QByteArray(4096, 'x'));
    pelmor::testing::putFile(cache() + "/2024-01-01 0800 Gone.terms", QByteArray(4096, 'x'));
    pelmor::testing::putFile(cache() + "/2024-01-01 0800 Gone.json", "{}");
    QObject context;
    bool done = false;
    LessonSearchIndex::loadAll({f}, cache(), &context, [&](std::vector<SharedCompactIndex>) { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    EXPECT_FALSE(QFile::exists(cache() + "/" + name + ".terms"));
    EXPECT_FALSE(QFile::exists(cache() + "/2024-01-01 0800 Gone.terms"));
    EXPECT_TRUE(QFile::exists(cache() + "/2024-01-01 0800 Gone.json")) << "nothing deletes a cache file";
    EXPECT_TRUE(QFile::exists(cache() + "/" + name + ".json"));
}

// The cache file is the format's own JSON, byte for byte as the general writer writes the record (compact,
// keys in their order), also for texts that need escapes or are not in the first plane, and for ids and
// seconds of every kind an entry holds.
TEST_F(SearchCacheTest, TheCacheFileIsTheFormatsJsonAsTheWriterWritesIt) {
    const QString f = lesson(QStringLiteral("2025-03-04 0910 A \"quoted\" / title"));
    QByteArray transcript;
    const QStringList texts = {QStringLiteral("Quotes \" back\\slash / slash\ttab\nline \x01 control"),
                               QStringLiteral("熵与信息：“引号”，全角！Ｆｕｌｌ 😀 emoji"), QStringLiteral("ﬁnal café")};
    double sec = 0.1;
    for (const QString& t : texts) {
        transcript += encodeTranscriptLine(Chunk{QUuid::createUuid(), sec, sec + 1.0 / 3, t, t + QStringLiteral("。"), {}}) + '\n';
        sec += 12345.678901234;
    }
    pelmor::testing::putFile(f + "/transcript.jsonl", transcript);
    LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("Title / with \"quotes\""));
    NoteCard card;
    card.id = QUuid::createUuid();
    card.createdAt = QDateTime(QDate(2025, 3, 4), QTime(9, 10), Qt::UTC);
    card.startSec = 1e-7;
    card.titleEn = QStringLiteral("A card");
    card.points.push_back(NotePoint(QUuid::createUuid(), QStringLiteral("mine / point"), QString(), false, NoteSource::mine, {}, true));
    canvas.cards.push_back(card);
    Migration::writeCanvas(canvas, f);

    const auto loaded = LessonSearchIndex::load(f, cache());
    ASSERT_FALSE(loaded.fromCache);
    JValue o = JValue::object();
    o.set("formatVersion", 1);
    o.set("sources", jsonArray(loaded.sources, [](const SourceStamp& s) {
              JValue x = JValue::object();
              x.set("name", s.name);
              x.set("mtime", s.mtime);
              x.set("size", std::int64_t(s.size));
              return x;
          }));
    o.set("index", loaded.index.toJson());
    const QByteArray expected = writeJson(o, {.sortKeys = false, .pretty = false});
    EXPECT_EQ(pelmor::testing::fileBytes(cache() + "/" + LessonSearchIndex::cacheFileName(loaded.index.lesson())), expected);
    EXPECT_EQ(LessonSearchIndex::loadCached(f, cache()), loaded.index);
}
