// The library records: line formats, defaults on read and the two folds.
#include "library/library_records.h"
#include "library_test_util.h"
#include "records/codec.h"
#include "records/ids.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

// Fixed ids, spelled in the same upper case as in the expected log lines below, so that encoded
// text can be compared byte for byte.
const QUuid A = *parseUuid(u"AAAAAAAA-0000-4000-8000-000000000001");
const QUuid B = *parseUuid(u"BBBBBBBB-0000-4000-8000-000000000002");
const QString L = QStringLiteral("2025-03-04 0910 Linear Algebra");
const QString M = QStringLiteral("2025-03-05 1400 Calculus");

// Times differ only in the second: at(0) is written as 2025-03-04T09:10:00Z. Whole seconds in UTC
// survive the round trip through a log line unchanged.
QDateTime at(int second) { return QDateTime(QDate(2025, 3, 4), QTime(9, 10, second), Qt::UTC); }

FolderOp op(FolderOp::Kind kind, std::optional<QUuid> folder, std::optional<QString> name,
            std::optional<QString> lesson, int second = 0) {
    return {kind, folder, name, lesson, at(second)};
}
// The second is a parameter so that a case can tell which of several creates gave a folder its
// date.
FolderOp create(const QUuid& id, const QString& name, int second = 0) {
    return op(FolderOp::Kind::create, id, name, std::nullopt, second);
}
FolderOp assign(const QString& lesson, const QUuid& id) { return op(FolderOp::Kind::assign, id, std::nullopt, lesson); }
FolderOp remove(const QUuid& id) { return op(FolderOp::Kind::remove, id, std::nullopt, std::nullopt); }

std::vector<FolderOp> decodeAll(const QByteArray& log) { return decodeLines<FolderOp>(log); }

// Leaves source, definition and sentence at their defaults. The encoding test below counts on
// source being "dictionary" without setting it.
VocabEntry entry(const QUuid& id, const QString& word, bool deleted = false) {
    VocabEntry e;
    e.id = id;
    e.word = word;
    e.lemma = word;
    e.lesson = L;
    e.chunkID = B;
    e.addedAt = at(0);
    e.deleted = deleted;
    return e;
}

} // namespace

TEST(FolderReplay, FoldsTheLogInOrder) {
    struct Case {
        const char* what;
        std::vector<FolderOp> ops;
        std::vector<LessonFolder> folders;
        QHash<QString, QUuid> assignment;
    };
    // Each case gives the operations and the exact folders and filing expected. In the second
    // case, A is created at second 1 as x and again at second 3 as y: it stays ahead of B and
    // keeps second 1, but is now called y. After a delete the id starts afresh: A created again at
    // second 5 goes behind B, and the lesson assigned to it while it was gone stays unfiled.
    const std::vector<Case> cases = {
        {"empty log", {}, {}, {}},
        {"create twice keeps the first place and date, takes the second name",
         {create(A, "x", 1), create(B, "b", 2), create(A, "y", 3)},
         {{A, "y", at(1)}, {B, "b", at(2)}},
         {}},
        {"rename of an unknown id creates nothing",
         {op(FolderOp::Kind::rename, A, QStringLiteral("r"), std::nullopt)}, {}, {}},
        {"create without a name and assign without a lesson are ignored",
         {op(FolderOp::Kind::create, A, std::nullopt, std::nullopt), create(B, "b"),
          op(FolderOp::Kind::assign, B, std::nullopt, std::nullopt)},
         {{B, "b", at(0)}},
         {}},
        {"a later assign moves the lesson; unassign of an unfiled lesson changes nothing",
         {create(A, "a"), create(B, "b"), assign(L, A), assign(L, B), op(FolderOp::Kind::unassign, std::nullopt, std::nullopt, M)},
         {{A, "a", at(0)}, {B, "b", at(0)}},
         {{L, B}}},
        {"delete unfiles its lessons only, ignores later assigns; a new create goes last",
         {create(A, "a", 1), create(B, "b", 2), assign(L, A), assign(M, B), remove(A), assign(L, A), create(A, "again", 5)},
         {{B, "b", at(2)}, {A, "again", at(5)}},
         {{M, B}}},
        // create A "x", create A "y", assign L→A, delete A, assign L→A, create A "z"
        {"the folder replay of the issue",
         {create(A, "x", 1), create(A, "y", 2), assign(L, A), remove(A), assign(L, A), create(A, "z", 6)},
         {{A, "z", at(6)}},
         {}},
    };
    // Folders are compared as a vector, so their order counts; the filing is a hash and has none.
    for (const Case& c : cases) {
        const LibraryState state = LibraryState::replay(c.ops);
        EXPECT_EQ(state.folders, c.folders) << c.what;
        EXPECT_EQ(state.assignment, c.assignment) << c.what;
    }
}

TEST(FolderReplay, UnreadableLinesAreSkippedAndTheRestStillReplays) {
    // Only the first and the last of the six lines decode. The second has an unknown kind, the
    // third a number for its date, the fourth no date, and the fifth is not JSON. The last has an
    // unknown key, which is ignored, and no line feed, which does not matter here.
    const QByteArray log =
        R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"create","name":"a"})" "\n"
        R"({"at":"2025-03-04T09:10:00Z","folderID":"BBBBBBBB-0000-4000-8000-000000000002","kind":"move","name":"b"})" "\n"
        R"({"at":1741079400,"folderID":"BBBBBBBB-0000-4000-8000-000000000002","kind":"create","name":"b"})" "\n"
        R"({"folderID":"BBBBBBBB-0000-4000-8000-000000000002","kind":"create","name":"b"})" "\n"
        "not json\n"
        R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"assign","lesson":"L","extra":1})";
    const auto ops = decodeAll(log);
    ASSERT_EQ(ops.size(), 2u);
    const LibraryState state = LibraryState::replay(ops);
    EXPECT_EQ(state.folders, (std::vector<LessonFolder>{{A, "a", at(0)}}));
    EXPECT_EQ(state.assignment.value("L"), A);
}

TEST(LibraryLines, FolderOpsAndVocabEntriesAreWrittenCompactWithSortedKeys) {
    // Optional fields without a value are left out instead of being written as null: a create has
    // no lesson key, an unassign no folderID and no name. encodeLogLine adds no line feed, so
    // whoever writes the line must.
    EXPECT_EQ(encodeLogLine(create(A, "Maths")),
              R"({"at":"2025-03-04T09:10:00Z","folderID":"AAAAAAAA-0000-4000-8000-000000000001","kind":"create","name":"Maths"})");
    EXPECT_EQ(encodeLogLine(op(FolderOp::Kind::unassign, std::nullopt, std::nullopt, L)),
              R"({"at":"2025-03-04T09:10:00Z","kind":"unassign","lesson":"2025-03-04 0910 Linear Algebra"})");
    EXPECT_EQ(encodeLogLine(remove(B)),
              R"({"at":"2025-03-04T09:10:00Z","folderID":"BBBBBBBB-0000-4000-8000-000000000002","kind":"delete"})");

    // Word and lemma differ so that swapping them would show. The definition holds a real line
    // feed, which must come out as an escaped \n: a raw one would split the record into two lines
    // of the log.
    VocabEntry e = entry(A, "Banks");
    e.lemma = "bank";
    e.definition = "银行\n河岸";
    e.sentence = "He went to the \"bank\".";
    EXPECT_EQ(encodeLogLine(e),
              R"({"addedAt":"2025-03-04T09:10:00Z","chunkID":"BBBBBBBB-0000-4000-8000-000000000002",)"
              R"("definition":"银行\n河岸","deleted":false,"id":"AAAAAAAA-0000-4000-8000-000000000001","lemma":"bank",)"
              R"("lesson":"2025-03-04 0910 Linear Algebra","sentence":"He went to the \"bank\".","source":"dictionary","word":"Banks"})");
    EXPECT_EQ(decodeLine<VocabEntry>(encodeLogLine(e)), e);
}

TEST(LibraryLines, VocabularyDefaultsAndRequiredKeys) {
    // Has just the five required keys. An absent lemma falls back to the word, so it must read as
    // apple and not as empty.
    const auto minimal = decodeLine<VocabEntry>(
        R"({"id":"AAAAAAAA-0000-4000-8000-000000000001","word":"apple","lesson":"L",)"
        R"("chunkID":"BBBBBBBB-0000-4000-8000-000000000002","addedAt":"2025-03-04T09:10:00Z"})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->lemma, "apple");
    EXPECT_EQ(minimal->source, "dictionary");
    EXPECT_EQ(minimal->definition, "");
    EXPECT_EQ(minimal->sentence, "");
    EXPECT_FALSE(minimal->deleted);

    // Takes one required key at a time out of an otherwise complete record, so a failure names the
    // key whose absence was accepted.
    for (const char* missing : {"lesson", "chunkID", "addedAt", "id", "word"}) {
        QJsonObject o{{"id", "AAAAAAAA-0000-4000-8000-000000000001"}, {"word", "apple"}, {"lesson", "L"},
                      {"chunkID", "BBBBBBBB-0000-4000-8000-000000000002"}, {"addedAt", "2025-03-04T09:10:00Z"}};
        o.remove(QLatin1String(missing));
        EXPECT_FALSE(decodeRecord<VocabEntry>(o)) << missing;
    }
}

TEST(VocabResolve, LastLineWinsAtTheFirstPlaceAndDeletionHides) {
    VocabEntry changed = entry(A, "apple");
    changed.definition = "苹果";
    // The last line for A marks it deleted, so only B is left, whatever the earlier lines for A
    // said.
    const std::vector<VocabEntry> three = {entry(A, "apple"), entry(B, "pear"), changed, entry(A, "apple", true)};
    EXPECT_EQ(VocabEntry::resolve(three), (std::vector<VocabEntry>{entry(B, "pear")}));

    std::vector<VocabEntry> four = three;
    // A fifth line brings A back. It appears before B, because its place comes from its first line
    // in the log, while its content comes from the last one.
    four.push_back(changed);
    EXPECT_EQ(VocabEntry::resolve(four), (std::vector<VocabEntry>{changed, entry(B, "pear")}));
    EXPECT_TRUE(VocabEntry::resolve({}).empty());
}
