// The canvas file: cursor handling, the back-fill of audio spans and the verified upgrade.
#include "records/migration.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "store_test_util.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pelmor;
using namespace pelmor::testing;

namespace {

Chunk sentenceWithID(double start, const char* en, const char* id) {
    return Chunk{QUuid(QString::fromLatin1(id)), start, start + 2, QString::fromUtf8(en), QString(), std::nullopt};
}

NotePoint point(const char* en, std::vector<AudioSpan> spans = {}) {
    return NotePoint(newUuid(), QString::fromUtf8(en), QString(), false, NoteSource::ai, std::move(spans), false);
}

NoteCard card(double start, double end, std::vector<NotePoint> points) {
    NoteCard c;
    c.id = newUuid();
    c.createdAt = QDateTime(QDate(2025, 3, 1), QTime(9, 15), Qt::UTC);
    c.startSec = start;
    c.endSec = end;
    c.points = std::move(points);
    return c;
}

AudioSpan sentenceSpan(const Chunk& c) { return {c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence}; }
AudioSpan rangeSpan(double s, double e) { return {s, e, std::nullopt, AudioSpan::Precision::cardRange}; }

QStringList topLevelKeys(const QByteArray& json) { return QJsonDocument::fromJson(json).object().keys(); }

} // namespace

using CanvasFileTest = LessonFolder;

TEST_F(CanvasFileTest, CursorOmittedKeepsExplicitNoneRemoves) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    LessonCanvas c = LessonCanvas::fresh(QStringLiteral("Week 1/2"));
    c.deck = LessonDeck{};
    c.cards.push_back(card(0, 1, {point("a")}));
    c.cards[0].createdAt = QDateTime(QDate(2025, 3, 1), QTime(9, 15, 0, 999), Qt::UTC);
    const QUuid id("{12345678-9ABC-DEF0-1234-56789ABCDEF0}");

    Migration::writeCanvas(c, folder()); // no file yet: no cursor
    EXPECT_FALSE(bytes("canvas.json").contains("journalCursor"));
    Migration::writeCanvas(c, folder(), id);
    const QByteArray withCursor = bytes("canvas.json");
    EXPECT_EQ(topLevelKeys(withCursor), (QStringList{"cards", "deck", "journalCursor", "lessonTitle", "schemaVersion"}));
    // Pretty, keys sorted at every level, in the file's own byte order, slashes escaped.
    EXPECT_TRUE(withCursor.startsWith("{\n"));
    EXPECT_LT(withCursor.indexOf("\"cards\""), withCursor.indexOf("\"deck\""));
    EXPECT_LT(withCursor.indexOf("\"deck\""), withCursor.indexOf("\"journalCursor\""));
    EXPECT_LT(withCursor.indexOf("\"journalCursor\""), withCursor.indexOf("\"lessonTitle\""));
    EXPECT_LT(withCursor.indexOf("\"createdAt\""), withCursor.indexOf("\"endSec\""));
    EXPECT_TRUE(withCursor.contains(R"("Week 1\/2")"));
    EXPECT_TRUE(withCursor.contains(R"("12345678-9ABC-DEF0-1234-56789ABCDEF0")"));
    EXPECT_TRUE(withCursor.contains(R"("2025-03-01T09:15:00Z")"));

    c.lessonTitle = QStringLiteral("Renamed");
    Migration::writeCanvas(c, folder()); // omitted: keeps the file's cursor
    EXPECT_EQ(Migration::readJournalCursor(folder()), id);
    Migration::writeCanvas(c, folder(), std::nullopt); // explicit none: removes it
    EXPECT_FALSE(bytes("canvas.json").contains("journalCursor"));
    EXPECT_EQ(topLevelKeys(bytes("canvas.json")), (QStringList{"cards", "deck", "lessonTitle", "schemaVersion"}));

    LessonStore store(folder());
    const auto back = store.loadCanvas();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->lessonTitle, "Renamed");
    EXPECT_EQ(back->cards[0].createdAt, QDateTime(QDate(2025, 3, 1), QTime(9, 15), Qt::UTC));
}

TEST_F(CanvasFileTest, FailedWriteLeavesTheOldFile) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    LessonCanvas c = LessonCanvas::fresh(QStringLiteral("T"));
    Migration::writeCanvas(c, folder(), std::nullopt);
    const QByteArray before = bytes("canvas.json");
    c.cards.push_back(card(0, std::nan(""), {}));
    EXPECT_THROW(Migration::writeCanvas(c, folder(), std::nullopt), EncodeError);
    EXPECT_EQ(bytes("canvas.json"), before);
}

TEST(Backfill, MatchesSentencesInsideTheCardInOrder) {
    const Chunk s1 = sentenceWithID(10.5, "Same", "00000000-0000-0000-0000-000000000001");
    const Chunk s2 = sentenceWithID(14, "Same", "00000000-0000-0000-0000-000000000002");
    const Chunk early = sentenceWithID(9.99, "Early", "00000000-0000-0000-0000-000000000003");
    const Chunk late = sentenceWithID(20.01, "Late", "00000000-0000-0000-0000-000000000004");
    const Chunk tooEarly = sentenceWithID(9.98, "TooEarly", "00000000-0000-0000-0000-000000000005");
    const Chunk empty = sentenceWithID(12, "", "00000000-0000-0000-0000-000000000006");
    const Chunk back = sentenceWithID(11, "Back", "00000000-0000-0000-0000-000000000007");
    const std::vector<Chunk> chunks{tooEarly, early, s1, back, empty, s2, late};

    const AudioSpan kept{1, 2, std::nullopt, AudioSpan::Precision::cardRange};
    LessonCanvas c = LessonCanvas::fresh(QStringLiteral("T"));
    c.schemaVersion = 1;
    c.cards = {
        card(10, 20, {point("Same"), point("Same"), point("Early"), point("Late"), point("TooEarly"), point(""),
                      point("same"), point("Same "), point("kept", {kept}), point("Back")}),
        card(10, 20, {point("Same"), point("Same"), point("Same")}),
        card(30, 40, {}),
    };
    const auto [out, report] = Migration::backfill(c, chunks);
    EXPECT_EQ(out.schemaVersion, 3);
    const auto spans = [&](std::size_t card, std::size_t p) { return out.cards[card].points[p].spans; };
    const auto one = [](AudioSpan s) { return std::vector<AudioSpan>{s}; };
    EXPECT_EQ(spans(0, 0), one(sentenceSpan(s1)));
    EXPECT_EQ(spans(0, 1), one(sentenceSpan(s2)));
    EXPECT_EQ(spans(0, 2), one(sentenceSpan(early)));
    EXPECT_EQ(spans(0, 3), one(sentenceSpan(late)));
    EXPECT_EQ(spans(0, 4), one(rangeSpan(10, 20)));  // starts before the card's start - 0.01
    EXPECT_EQ(spans(0, 5), one(rangeSpan(10, 20)));  // empty text never matches
    EXPECT_EQ(spans(0, 6), one(rangeSpan(10, 20)));  // case differs
    EXPECT_EQ(spans(0, 7), one(rangeSpan(10, 20)));  // trailing space differs
    EXPECT_EQ(spans(0, 8), one(kept));
    EXPECT_EQ(spans(0, 9), one(sentenceSpan(back)));  // before the last match: found from the start
    // Candidates are per card: the second card may take the same sentences again.
    EXPECT_EQ(spans(1, 0), one(sentenceSpan(s1)));
    EXPECT_EQ(spans(1, 1), one(sentenceSpan(s2)));
    EXPECT_EQ(spans(1, 2), one(rangeSpan(10, 20)));
    EXPECT_EQ(report, (Migration::Report{.cards = 3, .points = 12, .sentence = 7, .cardRange = 5}));
    // Everything else stays.
    EXPECT_EQ(out.cards[0].points[9].id, c.cards[0].points[9].id);
    EXPECT_EQ(out.lessonTitle, "T");
}

using Upgrade = LessonFolder;

TEST_F(Upgrade, VersionOneIsUpgradedAfterAVerifiedBackup) {
    const QByteArray old = R"({"lessonTitle":"T","journalCursor":"11111111-1111-1111-1111-111111111111","cards":[
      {"id":"22222222-2222-2222-2222-222222222222","createdAt":"2025-03-01T09:15:00Z","startSec":10,"endSec":20,
       "titleEn":"a","titleZh":"","isRaw":true,
       "points":[{"en":"Hello there","zh":"","isKey":false},{"en":"Not said","zh":"","isKey":false}]}]})";
    put("canvas.json", old);
    const std::vector<Chunk> chunks{sentenceWithID(12, "Hello there", "33333333-3333-3333-3333-333333333333")};

    const auto outcome = Migration::migrate(folder(), chunks);
    EXPECT_EQ(outcome, Migration::Outcome::migrated({.cards = 1, .points = 2, .sentence = 1, .cardRange = 1}));
    EXPECT_EQ(bytes("canvas.v1.json"), old);
    const QByteArray fresh = bytes("canvas.json");
    EXPECT_FALSE(fresh.contains("journalCursor"));
    const QJsonObject json = QJsonDocument::fromJson(fresh).object();
    EXPECT_EQ(json["schemaVersion"].toInt(), 3);
    const QJsonArray points = json["cards"][0]["points"].toArray();
    EXPECT_EQ(points[0]["spans"][0]["precision"].toString(), "sentence");
    EXPECT_EQ(points[0]["spans"][0]["chunkID"].toString(), "33333333-3333-3333-3333-333333333333");
    EXPECT_EQ(points[1]["spans"][0]["precision"].toString(), "cardRange");
    EXPECT_FALSE(points[1]["spans"][0].toObject().contains("chunkID"));

    // A second run finds it current; nothing is written.
    EXPECT_EQ(Migration::migrate(folder(), chunks), Migration::Outcome::upToDate(3));
    EXPECT_EQ(bytes("canvas.json"), fresh);
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden), (QStringList{"canvas.json", "canvas.v1.json"}));
}

TEST_F(Upgrade, NothingIsWrittenWithoutAnOldSnapshot) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    EXPECT_EQ(Migration::migrate(folder(), {}), Migration::Outcome::noCanvas());
    EXPECT_TRUE(QDir(folder()).isEmpty());

    const QByteArray v7 = R"({"schemaVersion":7,"lessonTitle":"T","cards":[],"extra":1})";
    put("canvas.json", v7);
    EXPECT_EQ(Migration::migrate(folder(), {}), Migration::Outcome::upToDate(7));
    EXPECT_EQ(bytes("canvas.json"), v7);

    put("canvas.json", R"({"schemaVersion":2,"cards":[]})");
    EXPECT_THROW(Migration::migrate(folder(), {}), DecodeError);
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList{"canvas.json"});

    QFile::remove(file("canvas.json"));
    ASSERT_TRUE(QDir().mkpath(file("canvas.json")));
    try {
        Migration::migrate(folder(), {});
        FAIL() << "expected a failure";
    } catch (const Migration::Failure& f) {
        EXPECT_EQ(f.kind(), Migration::Failure::Kind::unreadable);
        EXPECT_EQ(f.description(), "canvas.json 存在但读不出（Is a directory），未迁移");
    }
    QDir(file("canvas.json")).removeRecursively();
    ASSERT_EQ(::symlink("gone", file("canvas.json").toUtf8().constData()), 0);
    EXPECT_THROW(Migration::migrate(folder(), {}), Migration::Failure);
}

TEST_F(Upgrade, BackupNeverReplacesOtherBytes) {
    const QDateTime at(QDate(2025, 3, 1), QTime(9, 15));
    const QByteArray old = R"({"schemaVersion":2,"lessonTitle":"T","cards":[]})";
    const auto upgradeFresh = [&] { put("canvas.json", old); return Migration::migrate(folder(), {}, at).kind; };

    // Holding exactly the old bytes: reused, not rewritten.
    put("canvas.v1.json", old);
    struct stat before {}, after {};
    ASSERT_EQ(::stat(file("canvas.v1.json").toUtf8().constData(), &before), 0);
    EXPECT_EQ(upgradeFresh(), Migration::Outcome::Kind::migrated);
    ASSERT_EQ(::stat(file("canvas.v1.json").toUtf8().constData(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files), (QStringList{"canvas.json", "canvas.v1.json"}));

    // Other bytes: the stamped name, then the stamp with -2, -3; none of the taken names is touched.
    put("canvas.v1.json", "older");
    EXPECT_EQ(upgradeFresh(), Migration::Outcome::Kind::migrated);
    EXPECT_EQ(bytes("canvas.v1.json"), "older");
    EXPECT_EQ(bytes("canvas.v1.20250301-091500.json"), old);

    put("canvas.v1.20250301-091500.json", "other");
    ASSERT_EQ(::symlink("nowhere", file("canvas.v1.20250301-091500-2.json").toUtf8().constData()), 0);
    EXPECT_EQ(upgradeFresh(), Migration::Outcome::Kind::migrated);
    EXPECT_EQ(bytes("canvas.v1.20250301-091500.json"), "other");
    EXPECT_TRUE(QFileInfo(file("canvas.v1.20250301-091500-2.json")).isSymLink());
    EXPECT_EQ(bytes("canvas.v1.20250301-091500-3.json"), old);
}

TEST_F(Upgrade, FailedBackupLeavesTheSnapshotUntouched) {
    const QByteArray old = R"({"lessonTitle":"T","cards":[]})";
    put("canvas.json", old);
    // The file size limit makes the backup write fail part way.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    EXPECT_THROW(Migration::migrate(folder(), {}), Error);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(bytes("canvas.json"), old);
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{"canvas.json"});
}
