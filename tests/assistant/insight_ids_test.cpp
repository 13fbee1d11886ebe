/*
 * Checks ids derived by hashing text, the fingerprint of a lesson's sentences and cards, the
 * merging of to-do lists, and the test of whether stored records still match a lesson. The helpers
 * build small objects from fixed ids, so the exact bytes behind a hash can be written out and
 * hashed separately. The parts form a chain: a fingerprint goes into recordID, and isCurrent
 * compares the resulting ids with those of the latest records. To-dos are keyed in a similar way,
 * by sentence id and normalised quote.
 */
#include "assistant/insight_ids.h"
#include "records/ids.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace pelmor;
using namespace pelmor::InsightsEngine;

namespace {

// The parse result is dereferenced unchecked, so the text must be a valid id.
QUuid uuid(const char* text) { return *parseUuid(QString::fromLatin1(text)); }

// Given in lower case while the expected strings below use upper case, so the letter case of the
// input must not reach the hashed text.
const QUuid kChunkA = uuid("0a1b2c3d-0000-4000-8000-00000000000a");
const QUuid kChunkB = uuid("0A1B2C3D-0000-4000-8000-00000000000B");

// With a sentence, the id is derived from sentence and quote and one two-second span is added.
// Without one, the id is random and the spans stay empty. The text only labels the item, so that a
// merge result can be read.
TodoItem todo(const QString& quote, std::optional<QUuid> chunk, double start, const char* text = "t") {
    TodoItem t;
    t.id = chunk ? todoID(*chunk, quote) : newUuid();
    t.text = QString::fromUtf8(text);
    t.quote = quote;
    if (chunk) t.spans = {AudioSpan{start, start + 2, chunk, AudioSpan::Precision::sentence}};
    return t;
}

// The Chinese text is the same for each sentence, so two sentences differ only in id, English and
// times.
Chunk sentence(const QUuid& id, const char* en, double start = 0) {
    Chunk c;
    c.id = id;
    c.startSec = start;
    c.endSec = start + 1;
    c.en = QString::fromUtf8(en);
    c.zh = QStringLiteral("中文");
    return c;
}

// Fixed ids for the card and its point let the fingerprint test spell out the hashed lines.
NoteCard card() {
    NoteCard c;
    c.id = uuid("CCCCCCCC-0000-4000-8000-000000000001");
    c.titleEn = QStringLiteral("Duty");
    c.titleZh = QStringLiteral("义务");
    c.points = {NotePoint(uuid("DDDDDDDD-0000-4000-8000-000000000001"), QStringLiteral("Act from duty"),
                          QStringLiteral("出于义务"), false, NoteSource::ai, {}, false)};
    return c;
}

// The 16 bytes in RFC 4122 order, as 32 lower-case digits without hyphens, compare directly with
// the first half of a SHA-256 digest.
QString hex(const QUuid& id) { return QString::fromLatin1(id.toRfc4122().toHex()); }

// The first 32 hex digits of `sha256sum` over the bytes, run as the shell would.
QString sha256sumPrefix(const QByteArray& bytes) {
    QProcess p;
    p.start(QStringLiteral("sha256sum"), {});
    // An empty result means the tool could not be started; the caller then leaves out that
    // comparison.
    if (!p.waitForStarted()) return {};
    p.write(bytes);
    // The tool reads its input to the end, so without closing the channel it would not finish.
    p.closeWriteChannel();
    p.waitForFinished();
    return QString::fromLatin1(p.readAllStandardOutput().left(32));
}

} // namespace

TEST(InsightIds, DerivedIdsMatchSha256sum) {
    // The empty text's digest, taken unchanged: no version or variant bits forced.
    EXPECT_EQ(uuidText(derivedUUID(QString())), QStringLiteral("E3B0C442-98FC-1C14-9AFB-F4C8996FB924"));
    // No sentences and no cards give no lines to hash, so this is the full digest whose first 32
    // digits form the id above.
    EXPECT_EQ(fingerprint({}, {}), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

    // The quote is trimmed, lower-cased and each run of white space becomes one space: "  Read \t
    // Chapter\n3. " enters the hash as "read chapter 3.".
    const QByteArray todoText = "todo|0A1B2C3D-0000-4000-8000-00000000000A|read chapter 3.";
    const QUuid id = todoID(kChunkA, QStringLiteral("  Read \t Chapter\n3. "));
    EXPECT_EQ(hex(id), QString::fromLatin1(sha256(todoText).left(16).toHex()));
    const QString fromTool = sha256sumPrefix(todoText);
    if (!fromTool.isEmpty()) {
        EXPECT_EQ(hex(id), fromTool);
    }

    EXPECT_EQ(todoID(kChunkA, QStringLiteral("Read  Chapter 3.")), todoID(kChunkA, QStringLiteral("read chapter 3.")));
    // Punctuation survives normalising, so the final full stop makes a different id.
    EXPECT_NE(todoID(kChunkA, QStringLiteral("read chapter 3")), todoID(kChunkA, QStringLiteral("read chapter 3.")));
    EXPECT_NE(todoID(kChunkB, QStringLiteral("read chapter 3.")), todoID(kChunkA, QStringLiteral("read chapter 3.")));

    const QString fp(64, QLatin1Char('a'));
    EXPECT_EQ(recordID(InsightRecord::Kind::todos, fp), derivedUUID(QStringLiteral("insight|todos|") + fp));
    // Hashes the bytes directly instead of calling derivedUUID, so an error shared by recordID and
    // derivedUUID would still show.
    EXPECT_EQ(hex(recordID(InsightRecord::Kind::quiz, fp)),
              QString::fromLatin1(sha256(QByteArray(QByteArray("insight|quiz|") + fp.toLatin1())).left(16).toHex()));
}

TEST(InsightIds, FingerprintFollowsTextNotLayout) {
    const std::vector<Chunk> chunks{sentence(kChunkA, "Kant cares about duty.", 1)};
    const std::vector<NoteCard> cards{card()};
    const QString base = fingerprint(chunks, cards);
    // One line per sentence (c), card (k) and point (p), each ended by a newline. The sentence
    // line holds only id and English; card and point lines hold both languages.
    const QByteArray lines = "c|0A1B2C3D-0000-4000-8000-00000000000A|Kant cares about duty.\n"
                             "k|CCCCCCCC-0000-4000-8000-000000000001|Duty|义务|false\n"
                             "p|DDDDDDDD-0000-4000-8000-000000000001|ai|Act from duty|出于义务\n";
    EXPECT_EQ(base, QString::fromLatin1(sha256(lines).toHex()));

    // Position and times are not in the hashed lines, and neither is a sentence's Chinese, so
    // these edits must leave the fingerprint alone.
    auto moved = cards;
    moved[0].x = 40;
    moved[0].startSec = 99;
    auto zh = chunks;
    zh[0].zh = QStringLiteral("别的");
    zh[0].startSec = 7;
    EXPECT_EQ(fingerprint(chunks, moved), base);
    EXPECT_EQ(fingerprint(zh, cards), base);
    // The comparison a finished run makes instead of hashing the lesson again agrees with the hash.
    EXPECT_TRUE(sameFingerprintContent(chunks, cards, chunks, moved));
    EXPECT_TRUE(sameFingerprintContent(chunks, cards, zh, cards));

    // Each copy from here on changes one hashed item. Unlike a sentence's Chinese, a point's
    // Chinese counts.
    auto pointZh = cards;
    pointZh[0].points[0].zh = QStringLiteral("出于义务。");
    auto pointEn = cards;
    pointEn[0].points[0].en = QStringLiteral("Act from duty.");
    auto pointID = cards;
    pointID[0].points[0].id = uuid("DDDDDDDD-0000-4000-8000-000000000002");
    auto source = cards;
    source[0].points[0].source = NoteSource::mine;
    auto raw = cards;
    raw[0].isRaw = true;
    auto en = chunks;
    // Sentence text is hashed as it stands: even one trailing space counts, unlike in a to-do
    // quote.
    en[0].en += QLatin1Char(' ');
    auto chunkID = chunks;
    chunkID[0].id = kChunkB;
    auto title = cards;
    title[0].titleEn = QStringLiteral("Duties");
    auto titleZh = cards;
    titleZh[0].titleZh = QStringLiteral("责任");
    auto cardID = cards;
    cardID[0].id = uuid("CCCCCCCC-0000-4000-8000-000000000002");
    auto morePoints = cards;
    // Repeats the same point, id included: a second identical line still changes the hash.
    morePoints[0].points.push_back(morePoints[0].points[0]);
    const std::vector<std::pair<const char*, std::pair<std::vector<Chunk>, std::vector<NoteCard>>>> changed = {
        {"point's Chinese", {chunks, pointZh}}, {"point's English", {chunks, pointEn}}, {"point's id", {chunks, pointID}},
        {"point's source", {chunks, source}},   {"raw flag", {chunks, raw}},             {"sentence's English", {en, cards}},
        {"sentence's id", {chunkID, cards}},    {"no sentences", {{}, cards}},           {"title", {chunks, title}},
        {"Chinese title", {chunks, titleZh}},   {"card's id", {chunks, cardID}},         {"a point more", {chunks, morePoints}},
        {"no cards", {chunks, {}}}};
    for (const auto& [what, lesson] : changed) {
        EXPECT_NE(fingerprint(lesson.first, lesson.second), base) << what;
        EXPECT_FALSE(sameFingerprintContent(chunks, cards, lesson.first, lesson.second)) << what;
        // Both argument orders are tried, since a comparison that walks only the first lesson's
        // lists could miss an extra point or card in the second.
        EXPECT_FALSE(sameFingerprintContent(lesson.first, lesson.second, chunks, cards)) << what;
    }
}

TEST(InsightIds, MergeKeepsFirstOfEachKeyInLessonOrder) {
    const TodoItem rule = todo(QStringLiteral("Read chapter 3."), kChunkA, 30, "rule");
    // Differs from the rule item only in case and spacing, so both share a key and this later one
    // is dropped.
    const TodoItem aiSame = todo(QStringLiteral("READ  chapter 3."), kChunkA, 30, "ai-same");
    // Part of the same quote from the same sentence is a key of its own, so both items stay.
    const TodoItem aiPart = todo(QStringLiteral("chapter 3"), kChunkA, 30, "ai-part");
    const TodoItem otherSentence = todo(QStringLiteral("Read chapter 3."), kChunkB, 10, "other");
    const TodoItem noSpans = todo(QStringLiteral("Bring a pen."), std::nullopt, 0, "no-spans");
    const TodoItem existing = todo(QStringLiteral("Essay due."), kChunkB, 30, "existing");

    // Six items go in and five come out, sorted by start: 0, 10, then three at 30 in the order of
    // the arguments.
    const auto merged = mergeTodos({rule}, {existing}, {aiSame, aiPart, otherSentence, noSpans});
    std::vector<QString> texts;
    for (const TodoItem& t : merged) texts.push_back(t.text);
    // No spans sorts first (time 0); equal times keep rule, existing, ai.
    EXPECT_EQ(texts, (std::vector<QString>{QStringLiteral("no-spans"), QStringLiteral("other"), QStringLiteral("rule"),
                                           QStringLiteral("existing"), QStringLiteral("ai-part")}));
    // Without spans the sentence part of the key is empty, but the bar stays.
    EXPECT_EQ(todoKey(noSpans), QStringLiteral("|bring a pen."));
    EXPECT_EQ(todoKey(rule), QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000A|read chapter 3."));
    EXPECT_TRUE(mergeTodos({}, {}, {}).empty());
}

TEST(InsightIds, CurrentOnlyWithAllThreeRecordsOfThisContent) {
    const QString fp = fingerprint({sentence(kChunkA, "x")}, {});
    const QString other = fingerprint({sentence(kChunkA, "y")}, {});
    InsightRecord::Latest latest;
    for (auto kind : {InsightRecord::Kind::todos, InsightRecord::Kind::summary, InsightRecord::Kind::quiz}) {
        InsightRecord r;
        r.kind = kind;
        // Only kind and id are set here, so isCurrent has to decide from the ids derived from the
        // fingerprint.
        r.id = recordID(kind, fp);
        latest[kind] = r;
    }
    EXPECT_TRUE(isCurrent(latest, fp));
    EXPECT_FALSE(isCurrent(latest, other));
    auto noSummary = latest;
    noSummary.erase(InsightRecord::Kind::summary);
    EXPECT_FALSE(isCurrent(noSummary, fp));
    auto randomQuiz = latest;
    // A record of the right kind is present but its id does not derive from the fingerprint, so
    // presence alone is not enough.
    randomQuiz[InsightRecord::Kind::quiz].id = newUuid();
    EXPECT_FALSE(isCurrent(randomQuiz, fp));
    EXPECT_FALSE(isCurrent({}, fp));
}
