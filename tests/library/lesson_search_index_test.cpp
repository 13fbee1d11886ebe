// The lesson search index: what it reads from a lesson folder, its ranking, its stored form, and the
// equivalence of the fast search with the plain sequential rules over a synthetic library.
#include "library/lesson_search_index.h"
#include "library/plain_form.h"
#include "library_test_util.h"
#include "synthetic_library.h"

#include "board/board_records.h"
#include "records/canvas_records.h"
#include "records/chunk.h"
#include "records/ids.h"
#include "records/migration.h"
#include "records/record_bounds.h"
#include "records/text.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>

using namespace pelmor;
using Kind = LessonSearchIndex::Kind;
using Hit = LessonSearchIndex::Hit;

namespace {

// Fixed ids let the assertions name what they expect. The text of S1 is also written out in the
// coding test below, so the two must change together. The result of parseUuid is used unchecked
// while the statics are set up, so these strings have to be valid ids.
const QUuid S1 = *parseUuid(QStringLiteral("11111111-0000-4000-8000-000000000001"));
const QUuid S2 = *parseUuid(QStringLiteral("11111111-0000-4000-8000-000000000002"));
const QUuid S3 = *parseUuid(QStringLiteral("11111111-0000-4000-8000-000000000003"));
const QUuid C1 = *parseUuid(QStringLiteral("22222222-0000-4000-8000-000000000001"));
const QUuid P1 = *parseUuid(QStringLiteral("33333333-0000-4000-8000-000000000001"));
const QUuid P2 = *parseUuid(QStringLiteral("33333333-0000-4000-8000-000000000002"));
const QUuid N1 = *parseUuid(QStringLiteral("44444444-0000-4000-8000-000000000001"));
const QUuid N2 = *parseUuid(QStringLiteral("44444444-0000-4000-8000-000000000002"));
// The same date and time as in the default folder name of the fixture.
const QDateTime kAt(QDate(2025, 3, 4), QTime(9, 10), Qt::UTC);

// A sentence lasts four seconds, so those at 10, 20 and 30 leave gaps between them. The tests on
// timed notes depend on these lengths.
Chunk sentence(const QUuid& id, double start, const QString& en, const QString& zh = {}) {
    Chunk c;
    c.id = id;
    c.startSec = start;
    c.endSec = start + 4;
    c.en = en;
    c.zh = zh;
    return c;
}

// Has the length that sentence() gives, so a citation with the same start covers its sentence
// exactly.
AudioSpan cites(const QUuid& chunk, double start = 0) { return AudioSpan{start, start + 4, chunk, AudioSpan::Precision::sentence}; }

// The Chinese stays empty, so that a point can match a query by its English text alone.
NotePoint point(const QUuid& id, const QString& en, NoteSource source, std::vector<AudioSpan> spans) {
    return NotePoint(id, en, QString(), false, source, std::move(spans), false);
}

// Each helper writes one file of a lesson folder, and a test calls those it needs. A file left out
// is part of the case being tested, as with the folders that have no transcript or no canvas.
class LessonFolderTest : public libtest::LibraryRoot {
protected:
    QString folder(const QString& name = QStringLiteral("2025-03-04 0910 Linear Algebra")) { return lesson(name); }
    void transcript(const QString& f, const std::vector<Chunk>& chunks) {
        QByteArray bytes;
        for (const Chunk& c : chunks) bytes += encodeTranscriptLine(c) + '\n';
        pelmor::testing::putFile(f + "/transcript.jsonl", bytes);
    }
    // The version is set after fresh() and replaces the one given there, so a test can store a
    // canvas of an older schema by passing 2.
    void canvas(const QString& f, std::vector<NoteCard> cards, const QString& title = QStringLiteral("Linear Algebra"),
                std::int64_t version = 3) {
        LessonCanvas c = LessonCanvas::fresh(title);
        c.schemaVersion = version;
        c.cards = std::move(cards);
        Migration::writeCanvas(c, f);
    }
    // The operations are logged in the order given, so a note's removal has to come after its
    // addition.
    void board(const QString& f, const std::vector<BoardOp>& ops) {
        QByteArray bytes;
        for (const BoardOp& op : ops) bytes += encodeLogLine(op) + '\n';
        pelmor::testing::putFile(f + "/board.jsonl", bytes);
    }
    // The card has the id C1 on every call, so a canvas should hold one card from here at most. It
    // lasts a minute from its start.
    static NoteCard card(std::vector<NotePoint> points, const QString& titleEn = {}, double start = 0) {
        NoteCard c;
        c.id = C1;
        c.createdAt = kAt;
        c.startSec = start;
        c.endSec = start + 60;
        c.titleEn = titleEn;
        c.points = std::move(points);
        return c;
    }
    // The operation's own id is random because no test looks at it. Without a time the note is an
    // untimed one, which ranks after the timed notes.
    static BoardOp addNote(const QUuid& id, const QString& text, std::optional<double> at) {
        BoardNote n;
        n.id = id;
        n.text = text;
        n.atSec = at;
        n.createdAt = kAt;
        return BoardOp{QUuid::createUuid(), kAt, BoardOp::Kind::add, std::nullopt, BoardItem::note(n), std::nullopt, std::nullopt};
    }
};

std::vector<Kind> kinds(const std::vector<Hit>& hits) {
    std::vector<Kind> out;
    for (const Hit& h : hits) out.push_back(h.kind);
    return out;
}

} // namespace

TEST_F(LessonFolderTest, TitleComesFromTheCanvasElseFromTheFolderName) {
    // A leading date and time is cut off together with the spaces after it, while double spaces
    // inside the title stay. A name that is nothing but date and time, or has none, is used whole.
    const struct {
        const char* name;
        const char* title;
    } cases[] = {
        {"2025-03-04 0910 Linear Algebra", "Linear Algebra"},
        {"2025-03-04 0910  Linear  Algebra", "Linear  Algebra"},
        {"2025-03-04 0910", "2025-03-04 0910"},
        {"Notes", "Notes"},
    };
    for (const auto& c : cases) {
        const LessonSearchIndex index = LessonSearchIndex::build(folder(c.name));
        EXPECT_EQ(index.title(), c.title) << c.name;
        EXPECT_EQ(index.lesson(), c.name);
        ASSERT_EQ(index.entries().size(), 1u) << "a folder without files holds only its title";
        EXPECT_EQ(index.entries()[0].kind, Kind::title);
        EXPECT_EQ(index.entries()[0].sec, 0.0);
    }
    const QString f = folder("2025-03-05 1000 From Name");
    canvas(f, {}, QString());
    EXPECT_EQ(LessonSearchIndex::build(f).title(), "From Name") << "an empty canvas title falls back to the name";
    // The canvas title takes over from the folder name and is kept as written, outer spaces
    // included.
    canvas(f, {}, QStringLiteral(" Canvas Title "));
    EXPECT_EQ(LessonSearchIndex::build(f).title(), " Canvas Title ");
}

TEST_F(LessonFolderTest, SentencesFoldAndAnEnglishAndChineseMatchGivesOneEnglishHit) {
    const QString f = folder();
    // S1 is written twice, first without and then with its Chinese, with S2 in between. The two
    // lines count as one sentence. The line that isn't JSON is passed over and doesn't stop the
    // reading.
    QByteArray bytes = encodeTranscriptLine(sentence(S1, 1, "The Fourier transform", "")) + '\n';
    bytes += encodeTranscriptLine(sentence(S2, 5, "Second fourier line", "第二句")) + '\n';
    bytes += encodeTranscriptLine(sentence(S1, 1, "The Fourier transform", "傅里叶 fourier 变换")) + '\n';
    bytes += "not json\n";
    pelmor::testing::putFile(f + "/transcript.jsonl", bytes);

    const LessonSearchIndex index = LessonSearchIndex::build(f);
    // The title, then English and Chinese for S1 and for S2.
    ASSERT_EQ(index.entries().size(), 5u);
    EXPECT_EQ(index.entries()[1].text, "The Fourier transform") << "the folded sentence keeps its first place";
    EXPECT_EQ(index.entries()[2].text, "傅里叶 fourier 变换");
    // The value is a position in entries(), that of the English entry: the title is at 0, so S1 is
    // at 1.
    EXPECT_EQ(index.sentenceIndex().value(S1), 1);

    // Three entries contain the word, both texts of S1 and the English of S2, yet S1 gives a
    // single hit.
    const auto hits = index.search(QStringLiteral("fourier"), 3);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].kind, Kind::en);
    EXPECT_EQ(hits[0].chunkID, S1) << "one hit per sentence: the en entry wins over zh";
    EXPECT_EQ(hits[1].chunkID, S2);

    const auto zh = index.search(QStringLiteral("变换"), 3);
    ASSERT_EQ(zh.size(), 1u);
    EXPECT_EQ(zh[0].kind, Kind::zh);
    // The match is in the Chinese, but the sentence shown with the hit is the English one.
    EXPECT_EQ(zh[0].sentence, "The Fourier transform");
    EXPECT_EQ(zh[0].sec, 1.0);
}

// The transcript is read a block at a time: a lesson of lecture-length sentences with every word's
// timing runs over several blocks, and lines cut by a block's end, a line past the bounds of what is
// parsed, and a last line without its line feed all come out as the whole file read at once gives them.
TEST_F(LessonFolderTest, ALongTranscriptReadInBlocksGivesEverySentence) {
    const QString f = folder();
    const QStringList words = QStringLiteral("so the force on the charge is the charge times the field plus the velocity "
                                             "crossed with the magnetic field")
                                  .split(QLatin1Char(' '));
    std::vector<Chunk> said;
    QByteArray bytes;
    for (int i = 0; i < 2600; ++i) {
        // The number in the text makes each sentence different, so one that is lost, doubled or
        // out of place shows up in the comparison.
        Chunk c = sentence(QUuid::createUuid(), 5.0 * i, words.join(QLatin1Char(' ')) + QStringLiteral(" (%1)").arg(i));
        std::vector<TranscriptWordTiming> timings;
        for (int w = 0; w < words.size(); ++w) timings.push_back({words[w], c.startSec + 0.25 * w, c.startSec + 0.25 * w + 0.2});
        c.wordTimings = std::move(timings);
        bytes += encodeTranscriptLine(c) + '\n'; // heard
        // The same chunk is written again with its Chinese, so its id repeats and the 5200 lines
        // must fold to 2600 sentences.
        c.zh = QStringLiteral("所以电荷受的力等于电荷乘以电场加上速度叉乘磁场（%1）").arg(i);
        bytes += encodeTranscriptLine(c) + '\n'; // translated
        said.push_back(c);
        // Placed in the middle, so that the reader has to find its way back to the next line. The
        // braces make it well-formed JSON, so its length is what sets it apart from a line to be
        // parsed.
        if (i == 1300) bytes += '{' + QByteArray(record_bounds::logLine + 10, ' ') + "}\n"; // never parsed
    }
    bytes.chop(1); // the last line ends without its line feed
    // Takes off the size of the overlong line, so that the sentences alone must exceed 2 MiB.
    // Otherwise that one line could make up the length while the rest fitted into few blocks.
    ASSERT_GT(bytes.size() - record_bounds::logLine, 2 << 20);
    pelmor::testing::putFile(f + "/transcript.jsonl", bytes);

    const LessonSearchIndex index = LessonSearchIndex::build(f);
    // The pointers lead into the index's own entries, so the index must outlive them. Both lists
    // keep the order of the entries, which lets the loop below compare by position.
    std::vector<const LessonSearchIndex::Entry*> en, zh;
    for (const auto& e : index.entries())
        if (e.kind == Kind::en || e.kind == Kind::zh) (e.kind == Kind::en ? en : zh).push_back(&e);
    ASSERT_EQ(en.size(), said.size());
    ASSERT_EQ(zh.size(), said.size());
    for (std::size_t i = 0; i < said.size(); ++i) {
        EXPECT_EQ(en[i]->text, said[i].en) << i;
        EXPECT_EQ(en[i]->chunkID, std::optional(said[i].id)) << i;
        EXPECT_EQ(zh[i]->text, said[i].zh) << i;
    }
}

TEST_F(LessonFolderTest, AMinePointBeatsItsSentenceAndATeacherPointLosesToIt) {
    // The card title wins for either source, so this loop shows that the source of a point makes
    // no difference while a title matches too.
    for (const NoteSource source : {NoteSource::mine, NoteSource::teacher}) {
        const QString f = folder(source == NoteSource::mine ? "2025-03-04 0910 Mine" : "2025-03-04 0910 Teacher");
        transcript(f, {sentence(S1, 10, "gradient descent converges")});
        // The card starts at 8 but its title's hit is expected at 10: the title takes its sentence
        // and its time from the point's citation, not from the card.
        canvas(f, {card({point(P1, "gradient descent", source, {cites(S1, 10)})}, "Gradient Descent", 8)});
        const LessonSearchIndex index = LessonSearchIndex::build(f);

        const auto both = index.search(QStringLiteral("gradient descent"), 3);
        ASSERT_EQ(both.size(), 1u) << "card title, point and sentence share the sentence's target";
        EXPECT_EQ(both[0].kind, Kind::cardTitle);
        EXPECT_EQ(both[0].cardID, C1);
        EXPECT_EQ(both[0].chunkID, S1);
        EXPECT_EQ(both[0].sec, 10.0);

    }
    // Without the card title the point and the sentence compete for the sentence's target.
    for (const NoteSource source : {NoteSource::mine, NoteSource::teacher}) {
        const QString f = folder(source == NoteSource::mine ? "2025-03-04 1010 Mine" : "2025-03-04 1010 Teacher");
        transcript(f, {sentence(S1, 10, "gradient descent converges")});
        // No title is passed, which leaves the point and the sentence as the two matches.
        canvas(f, {card({point(P1, "gradient descent", source, {cites(S1, 10)})})});
        const auto hits = LessonSearchIndex::build(f).search(QStringLiteral("Gradient Descent"), 3);
        ASSERT_EQ(hits.size(), 1u);
        // A point of the student's own is of kind mine and ranks before the sentence. A teacher's
        // point is an ordinary point and ranks after it, so the English sentence takes the one
        // place.
        EXPECT_EQ(hits[0].kind, source == NoteSource::mine ? Kind::mine : Kind::en);
        // Even when the point wins, the hit shows the full text of the cited sentence, not the
        // point's shorter one.
        EXPECT_EQ(hits[0].sentence, "gradient descent converges");
    }
}

TEST_F(LessonFolderTest, PointsNotesAndCardsFollowTheBoardAndTheCanvasVersion) {
    const QString f = folder();
    transcript(f, {sentence(S1, 10, "first"), sentence(S2, 20, "second"), sentence(S3, 30, "third")});
    const QUuid missing = QUuid::createUuid();
    // The cited id is in no transcript line, so the point has a time from its span but no sentence
    // to share a target with. The second point is empty.
    canvas(f, {card({point(P1, "alpha cited-missing", NoteSource::ai, {cites(missing, 12)}),
                     point(P2, "", NoteSource::ai, {})},
                    "", 5)});
    // The note at 24 belongs to the sentence that began at 20, as the next starts at 30.
    board(f, {addNote(N1, "alpha timed", 24), addNote(N2, "alpha untimed", std::nullopt),
              addNote(QUuid::createUuid(), "", 3)});
    const LessonSearchIndex index = LessonSearchIndex::build(f);

    // Kind goes before time: the point at 12 comes last although it is earlier than the note at
    // 24, and even the untimed note stands before it.
    const auto hits = index.search(QStringLiteral("alpha"), 10);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].kind, Kind::note);
    EXPECT_EQ(hits[0].noteID, N1);
    EXPECT_EQ(hits[0].chunkID, S2) << "a note carries the sentence its second falls in";
    EXPECT_EQ(hits[0].sentence, "second");
    EXPECT_EQ(hits[1].noteID, N2) << "untimed notes come after timed ones";
    EXPECT_FALSE(hits[1].chunkID);
    EXPECT_EQ(hits[2].kind, Kind::point);
    EXPECT_FALSE(hits[2].chunkID) << "a cited sentence missing from the transcript is no sentence";
    EXPECT_EQ(hits[2].pointID, P1);
    EXPECT_EQ(hits[2].sec, 12.0) << "the first span's start";
    // With no sentence found, the hit falls back to the point's own text.
    EXPECT_EQ(hits[2].sentence, "alpha cited-missing");

    // The note shares the sentence's target and ranks before it.
    const auto second = index.search(QStringLiteral("second"), 3);
    // The note at 24 shows this sentence in its hit, but its own text doesn't contain the word, so
    // the transcript's sentence is the one match.
    EXPECT_EQ(kinds(second), std::vector<Kind>{Kind::en});
    EXPECT_EQ(index.search(QStringLiteral("alpha"), 0).size(), 0u);
    // A query of white space is empty once normalised and finds nothing, rather than matching
    // every entry.
    EXPECT_EQ(index.search(QStringLiteral(" \n "), 3).size(), 0u);

    // An old canvas: backfilled spans, no point ids.
    const QString old = folder("2025-03-04 1100 Old");
    transcript(old, {sentence(S1, 10, "beta sentence")});
    // Version 2 with points that have no spans. The first point repeats the transcript's sentence
    // and comes out tied to S1 at 10. The second has no such sentence, so it gets no chunk and
    // takes the card's start, 5.
    canvas(old, {card({point(P1, "beta sentence", NoteSource::teacher, {}), point(P2, "beta other", NoteSource::teacher, {})}, "", 5)},
           QStringLiteral("Old"), 2);
    const LessonSearchIndex oldIndex = LessonSearchIndex::build(old);
    std::vector<LessonSearchIndex::Entry> points;
    for (const auto& e : oldIndex.entries())
        if (e.kind == Kind::point) points.push_back(e);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].chunkID, S1);
    EXPECT_EQ(points[0].sec, 10.0);
    // The canvas was given the id P1, but from this version the index takes over no point ids.
    EXPECT_FALSE(points[0].pointID);
    EXPECT_FALSE(points[1].chunkID);
    EXPECT_EQ(points[1].sec, 5.0) << "the card's start";
    const auto other = oldIndex.search(QStringLiteral("beta other"), 3);
    ASSERT_EQ(other.size(), 1u);
    // With no sentence and no point id to go by, the card is the next thing that can identify the
    // target.
    EXPECT_EQ(other[0].cardID, C1) << "its target is the card";

    // A card deleted by the board log is not indexed; a removed note neither.
    const QString gone = folder("2025-03-04 1200 Gone");
    // The canvas still holds the card, so what hides it is the deletion in the board log.
    canvas(gone, {card({point(P1, "gamma", NoteSource::ai, {})}, "gamma title")});
    BoardNote n;
    n.id = N1;
    n.text = "gamma note";
    n.createdAt = kAt;
    // The log deletes the card, adds a note and then removes that note again. The card's title,
    // its point and the note all contain the word searched for, so any one left in the index would
    // give a hit.
    board(gone, {BoardOp{QUuid::createUuid(), kAt, BoardOp::Kind::deleteCard,
                         BoardItem::card(TrashedCard{card({point(P1, "gamma", NoteSource::ai, {})}, "gamma title"), 0, kAt}),
                         std::nullopt, std::nullopt, std::nullopt},
                 addNote(N1, "gamma note", 1),
                 BoardOp{QUuid::createUuid(), kAt, BoardOp::Kind::remove, BoardItem::note(n), std::nullopt, std::nullopt, std::nullopt}});
    EXPECT_EQ(LessonSearchIndex::build(gone).search(QStringLiteral("gamma"), 3).size(), 0u);
}

TEST(LessonSearchNormalize, FoldsWidthCaseAndWhiteSpace) {
    // Full-width letters and the joined fi become plain letters, and capitals become small ones
    // with their accents kept. A run of white space, the ideographic space included, becomes one
    // space inside the text and nothing at its ends.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {" Ｆｏｕｒｉｅｒ ", "fourier"}, {"Fourier  transform", "fourier transform"}, {"Fourier\ntransform", "fourier transform"},
        {"\t a \u3000 b \n", "a b"},   {"ﬁnal", "final"},                         {"ÉTÉ", "été"},
        {"", ""},                      {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LessonSearchIndex::normalize(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;

    // Built from its entries without a folder. The queries are passed raw, so the search itself
    // has to normalise them in the same way as the stored text.
    const LessonSearchIndex index(QStringLiteral("L"), QStringLiteral("Fourier transform"), {{Kind::title, "Fourier transform"}});
    EXPECT_EQ(index.search(QString::fromUtf8(" Ｆｏｕｒｉｅｒ "), 3).size(), 1u);
    EXPECT_EQ(index.search(QStringLiteral("fourier  transform"), 3).size(), 1u);
    EXPECT_EQ(index.search(QStringLiteral("fourier\ntransform"), 3).size(), 1u);
}

// The characters lecture texts are mostly made of are normalised one by one, without the Unicode tables:
// each of them, beside letters, spaces and one another, comes out as the tables would make it
// (compatibility composition, root lower case, white space folded).
TEST(LessonSearchNormalize, CharactersTakenOneByOneComeOutAsTheTablesMakeThem) {
    // The slow reference: compatibility composition comes first and lower case second, and white
    // space is folded last, so that spaces produced by the composition are folded too.
    const auto byTheTables = [](const QString& text) {
        const QString mapped = rootLower(text.normalized(QString::NormalizationForm_KC));
        QString out;
        // White space is held back until another character follows. A run thus gives one space,
        // and leading or trailing white space gives none: " a  b " becomes "a b".
        bool pending = false;
        for (qsizetype i = 0; i < mapped.size(); ++i) {
            if (isWhitespaceOrNewline(mapped[i].unicode())) {
                pending = true;
                continue;
            }
            if (pending && !out.isEmpty()) out += QLatin1Char(' ');
            pending = false;
            out += mapped[i];
        }
        return out;
    };
    QString all;
    // The counter is wider than 16 bits because a char16_t would wrap to 0 before reaching 0x10000
    // and the loop would never end.
    for (char32_t c = 0; c < 0x10000; ++c) {
        // A negative value marks a character that isn't taken one by one, so there is nothing to
        // compare for it.
        if (plainForm(char16_t(c)) < 0) continue;
        const QString one = QString(QChar(char16_t(c)));
        all += one;
        // Alone, between two letters, and doubled between spaces: the neighbours matter because
        // composition can join characters and white space is folded across them.
        for (const QString& text : QStringList{one, QStringLiteral("A") + one + QStringLiteral("b"), QStringLiteral("x ") + one + one + QStringLiteral(" Y")})
            ASSERT_EQ(LessonSearchIndex::normalize(text), byTheTables(text)) << std::hex << unsigned(c);
    }
    // Guards the loop above, which would pass without testing anything if plainForm turned every
    // character down.
    EXPECT_GT(all.size(), 20000) << "ASCII, full width forms and the ideographs";
    // One long text in which each accepted character stands beside the next one.
    EXPECT_EQ(LessonSearchIndex::normalize(all), byTheTables(all));
}

TEST(LessonSearchIndexCoding, RoundTripsAndRefusesUnknownKinds) {
    // The entries differ in which optional fields they fill, and the note has no time at all, so
    // absent values must come back absent and not as zero or an empty id.
    std::vector<LessonSearchIndex::Entry> entries = {
        {Kind::title, "T", {}, {}, {}, {}, 0.0},
        {Kind::en, "hello", S1, {}, {}, {}, 1.5},
        {Kind::mine, "mine", S1, C1, P1, {}, 2.0},
        {Kind::note, "note", {}, {}, {}, N1, {}},
    };
    const LessonSearchIndex index(QStringLiteral("L"), QStringLiteral("T"), entries);
    const QByteArray bytes = writeJson(index.toJson(), {.sortKeys = false});
    EXPECT_TRUE(bytes.contains(R"("chunkID":"11111111-0000-4000-8000-000000000001")"));
    // The normalised text isn't stored. It has to be worked out again on reading, which the checks
    // on normalized() below confirm: "T" comes back as "t".
    EXPECT_FALSE(bytes.contains("normalized"));
    const LessonSearchIndex back = LessonSearchIndex::fromJson(parseJsonObject(bytes));
    EXPECT_EQ(back, index);
    EXPECT_EQ(back.normalized(2), QStringLiteral("mine"));
    EXPECT_EQ(back.normalized(0), QStringLiteral("t"));

    QByteArray bad = bytes;
    // A single unknown kind refuses the whole index with an exception, instead of dropping that
    // entry. The same goes for an object without its entries.
    bad.replace(R"("kind":"note")", R"("kind":"sticky")");
    EXPECT_THROW(LessonSearchIndex::fromJson(parseJsonObject(bad)), std::exception);
    EXPECT_THROW(LessonSearchIndex::fromJson(parseJsonObject(R"({"lesson":"L","title":"T"})")), std::exception);
}

// ---- equivalence with the sequential rules

namespace {

// The search as the rules describe it, step by step, without the prepared ranking or joined text.
std::vector<Hit> sequentialSearch(const LessonSearchIndex& index, const QString& query, int perLesson) {
    const QString q = LessonSearchIndex::normalize(query);
    // An empty query is contained in every text, so without this check it would match all entries.
    if (q.isEmpty() || perLesson < 1) return {};
    std::vector<int> candidates;
    for (int i = 0; i < int(index.entries().size()); ++i)
        if (index.normalized(std::size_t(i)).contains(q)) candidates.push_back(i);
    // Candidates are ordered by the rank of their kind, then by time, with untimed ones after
    // timed ones. The position in the index settles what is left, which is needed because
    // std::sort doesn't keep equal elements in order. Two notes at 24 and without a time come in
    // that order, whichever was entered first.
    std::sort(candidates.begin(), candidates.end(), [&](int a, int b) {
        const auto& x = index.entries()[std::size_t(a)];
        const auto& y = index.entries()[std::size_t(b)];
        if (LessonSearchIndex::kindRank(x.kind) != LessonSearchIndex::kindRank(y.kind))
            return LessonSearchIndex::kindRank(x.kind) < LessonSearchIndex::kindRank(y.kind);
        if (x.sec && y.sec && *x.sec != *y.sec) return *x.sec < *y.sec;
        if (x.sec.has_value() != y.sec.has_value()) return x.sec.has_value();
        return a < b;
    });
    std::vector<Hit> hits;
    QSet<QString> used;
    for (int i : candidates) {
        const auto& e = index.entries()[std::size_t(i)];
        // The key names what a hit leads to, taking the first id present in the order sentence,
        // point, note, card. A card title, a point and a sentence that all carry S1 share one key,
        // so the best ranked of them stands for all. The prefix keeps ids of different sorts
        // apart, and an entry without ids stands for the lesson.
        const QString key = e.chunkID ? "chunk:" + uuidText(*e.chunkID)
                            : e.pointID ? "point:" + uuidText(*e.pointID)
                            : e.noteID  ? "note:" + uuidText(*e.noteID)
                            : e.cardID  ? "card:" + uuidText(*e.cardID)
                                        : QStringLiteral("lesson");
        // Skipped before the count below, so repeats of a target don't use up the limit.
        if (used.contains(key)) continue;
        used.insert(key);
        QString sentence = e.text;
        // The entry's own text stands unless its sentence is in the transcript, in which case the
        // English of that sentence replaces it.
        if (e.chunkID && index.sentenceIndex().contains(*e.chunkID))
            sentence = index.entries()[std::size_t(index.sentenceIndex().value(*e.chunkID))].text;
        hits.push_back(Hit{index.lesson(), index.title(), e.kind, e.text, sentence, e.chunkID, e.cardID, e.pointID, e.noteID, e.sec});
        if (int(hits.size()) == perLesson) break;
    }
    return hits;
}

} // namespace

TEST_F(LessonFolderTest, TheSearchEqualsTheSequentialRulesOverASyntheticLibrary) {
    libtest::SyntheticLibraryShape shape;
    shape.lessons = 12;
    shape.sentences = 120;
    shape.seed = 7;
    const QStringList folders = libtest::writeSyntheticLibrary(root(), shape);
    std::vector<LessonSearchIndex> indexes;
    for (const QString& f : folders) indexes.push_back(LessonSearchIndex::build(f));
    // The addresses are taken once the vector is complete, because a later push_back could move
    // the indexes and leave the pointers dangling.
    std::vector<const LessonSearchIndex*> pointers;
    for (const auto& i : indexes) pointers.push_back(&i);

    int total = 0;
    for (const QString& query : libtest::syntheticQueries()) {
        // The limits cover a single hit, a short list, and one far above the 120 sentences of a
        // lesson, so that cutting off and running to the end are both compared.
        for (const int limit : {1, 3, 1000}) {
            std::vector<Hit> expected;
            // The limit holds for each lesson, not for the whole result: with 12 lessons and a
            // limit of 3 there can be up to 36 hits. They are joined in the order of the lessons,
            // which the fast search must keep too.
            for (const auto& index : indexes) {
                auto some = sequentialSearch(index, query, limit);
                expected.insert(expected.end(), some.begin(), some.end());
            }
            EXPECT_EQ(LessonSearchIndex::search(query, pointers, limit), expected) << query.toStdString() << " / " << limit;
            total += int(expected.size());
        }
    }
    // Two empty results are equal as well, so without this sum the comparison could pass with
    // nothing found.
    EXPECT_GT(total, 100) << "the queries do find things";
}
