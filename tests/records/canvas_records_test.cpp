/*
 * Exercises reading and writing lesson canvas snapshots and the deck they may carry. Most tests
 * start from the text built by canvasJson, which read turns into a LessonCanvas and line turns
 * back into compact JSON with sorted keys, so a test can compare either the values or the exact
 * bytes. Damaged input goes through decodeLine or decodeRecord instead, whose empty result stands
 * for failure, while a value that JSON cannot hold makes the write throw EncodeError. The last
 * test covers equality and hashing of the deck alone.
 */
#include "records/canvas_records.h"
#include "records/codec.h"
#include "records/ids.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmor;

namespace {

// The id goes in before the title, so a title containing ID stays as given. The point has no id of
// its own and the snapshot still decodes, unlike one with a page that lacks its id.
QByteArray cardJson(const char* id, const char* title) {
    return QByteArray(R"({"id":"ID","createdAt":"2025-03-04T01:30:00Z","startSec":10,"endSec":20,"titleEn":"TITLE",
      "titleZh":"","isRaw":true,"points":[{"en":"a","zh":"","isKey":false}]})")
        .replace("ID", id)
        .replace("TITLE", title);
}

// A full snapshot: two cards (listed out of id order) and a deck of three pages.
QByteArray canvasJson() {
    // Contains a key the record does not keep, and pages with both coordinates, none, and x alone.
    // The bad-snapshot test edits exact fragments of this text, so a change of spacing or key
    // order here must be matched there.
    return "{\"schemaVersion\":3,\"lessonTitle\":\"Week 1/2\",\"journalCursor\":\"not even a uuid\",\"cards\":[" +
           cardJson("BBBBBBBB-0000-0000-0000-000000000000", "second") + "," +
           cardJson("aaaaaaaa-0000-0000-0000-000000000000", "first") + "]," +
           R"("deck":{"fileName":"deck.pdf","pageCount":3,"pages":[
             {"id":"00000000-0000-0000-0000-000000000003","index":2,"x":1.5,"y":-4},
             {"id":"00000000-0000-0000-0000-000000000001","index":0},
             {"id":"00000000-0000-0000-0000-000000000002","index":1,"x":1e300}]}})";
}

LessonCanvas read(const QByteArray& json) { return LessonCanvas::fromJson(parseJsonObject(json)); }
QByteArray line(const LessonCanvas& c) { return writeJson(c.toJson(), {.sortKeys = true, .pretty = false}); }

} // namespace

TEST(LessonCanvas, FullSnapshotRoundTripsInOrder) {
    const LessonCanvas c = read(canvasJson());
    EXPECT_EQ(c.schemaVersion, 3);
    EXPECT_EQ(c.lessonTitle, "Week 1/2");
    ASSERT_EQ(c.cards.size(), 2u);
    EXPECT_EQ(c.cards[0].titleEn, "second");
    EXPECT_EQ(c.cards[1].titleEn, "first");
    ASSERT_TRUE(c.deck);
    ASSERT_EQ(c.deck->pages.size(), 3u);
    // Pages keep the order of the file and are not sorted by index: 2 comes first here, then 0 and
    // 1.
    EXPECT_EQ(c.deck->pages[0].index, 2);
    EXPECT_EQ(c.deck->pages[0].y, -4.0);
    // A missing coordinate reads as no value, so it stays distinct from a page placed at 0.
    EXPECT_FALSE(c.deck->pages[1].x);
    EXPECT_EQ(c.deck->pages[2].x, 1e300);
    EXPECT_FALSE(c.deck->pages[2].y);

    const QByteArray out = line(c);
    // An unknown key is ignored even with odd contents, and since the canvas does not store it, it
    // is gone after a write.
    EXPECT_FALSE(out.contains("journalCursor"));
    EXPECT_TRUE(out.contains(R"("lessonTitle":"Week 1\/2")"));
    // Absent y leaves no key behind, and the exponent comes out as 1e+300 although it was read as
    // 1e300.
    EXPECT_TRUE(out.contains(R"({"id":"00000000-0000-0000-0000-000000000002","index":1,"x":1e+300})"));
    EXPECT_TRUE(out.contains(R"({"id":"00000000-0000-0000-0000-000000000001","index":0})"));
    EXPECT_TRUE(out.startsWith(R"({"cards":[)"));

    const LessonCanvas back = read(out);
    EXPECT_EQ(back.cards, c.cards);
    EXPECT_EQ(back.deck, c.deck);
    EXPECT_EQ(back.schemaVersion, c.schemaVersion);
    EXPECT_EQ(back.lessonTitle, c.lessonTitle);
    // Writing what was just read back gives the same bytes, so repeated saves do not drift.
    EXPECT_EQ(line(back), out);

    // Pretty output lists the top-level members in byte order of their keys.
    const QByteArray pretty = writeJson(c.toJson(), {.sortKeys = true, .pretty = true});
    // indexOf gives -1 for a missing key, and the strictly rising chain from cards >= 0 rules that
    // out for all four.
    const auto cards = pretty.indexOf("\"cards\""), deck = pretty.indexOf("\"deck\""),
               title = pretty.indexOf("\"lessonTitle\""), version = pretty.indexOf("\"schemaVersion\"");
    EXPECT_TRUE(cards >= 0 && cards < deck && deck < title && title < version) << pretty.toStdString();
}

TEST(LessonCanvas, DefaultsOnReadAndWhatIsWrittenBack) {
    // Null counts as absent for the optional members: the version falls back to 1, the file name
    // to deck.pdf, the pages to an empty list, and a null deck is not written at all. Numbers are
    // not checked against each other, so a page index of 99 with a pageCount of -1 still reads.
    struct Case {
        const char* json;
        const char* written; // a fragment the compact sorted write must contain
        const char* absent;  // a fragment it must not contain, or nullptr
    } cases[] = {
        {R"({"lessonTitle":"t","cards":[]})", R"("schemaVersion":1)", "deck"},
        {R"({"schemaVersion":null,"lessonTitle":"t","cards":[],"deck":null})", R"("schemaVersion":1)", "deck"},
        {R"({"schemaVersion":7,"lessonTitle":"t","cards":[]})", R"("schemaVersion":7)", nullptr},
        {R"({"schemaVersion":2.0,"lessonTitle":"t","cards":[]})", R"("schemaVersion":2})", nullptr},
        {R"({"lessonTitle":"t","cards":[],"deck":{"pageCount":12}})",
         R"("deck":{"fileName":"deck.pdf","pageCount":12,"pages":[]})", nullptr},
        {R"({"lessonTitle":"t","cards":[],"deck":{"fileName":null,"pageCount":0,"pages":null}})",
         R"("deck":{"fileName":"deck.pdf","pageCount":0,"pages":[]})", nullptr},
        {R"({"lessonTitle":"t","cards":[],"deck":{"fileName":"slides.pdf","pageCount":-1,"pages":[
            {"id":"00000000-0000-0000-0000-000000000001","index":99,"x":3,"y":null}]}})",
         R"("pages":[{"id":"00000000-0000-0000-0000-000000000001","index":99,"x":3}])", R"("y")"},
    };
    for (const auto& c : cases) {
        auto canvas = decodeRecord<LessonCanvas>(parseJsonObject(c.json));
        ASSERT_TRUE(canvas) << c.json;
        const QByteArray out = line(*canvas);
        EXPECT_TRUE(out.contains(c.written)) << out.toStdString();
        if (c.absent) {
            EXPECT_FALSE(out.contains(c.absent)) << out.toStdString();
        }
        // An absent value is left out rather than written as null, whatever the input held.
        EXPECT_FALSE(out.contains("null")) << out.toStdString();
    }
    auto noPages = read(R"({"lessonTitle":"t","cards":[],"deck":{"pageCount":12}})");
    EXPECT_EQ(noPages.deck->pageCount, 12);
    EXPECT_TRUE(noPages.deck->pages.empty());
    EXPECT_EQ(noPages.deck->fileName, "deck.pdf");
    EXPECT_TRUE(read(R"({"lessonTitle":"t","cards":[]})").cards.empty());

    // A new canvas starts at version 3, whereas text without a version reads as 1, so the two must
    // not share one default.
    const LessonCanvas fresh = LessonCanvas::fresh(QStringLiteral("Lesson"));
    EXPECT_EQ(line(fresh), R"({"cards":[],"lessonTitle":"Lesson","schemaVersion":3})");
}

TEST(LessonCanvas, BadSnapshotsFailWholeWithoutThrowing) {
    const QByteArray good = canvasJson();
    // The unedited text must decode, or the failures below would prove nothing.
    ASSERT_TRUE(decodeLine<LessonCanvas>(good));
    const std::pair<const char*, const char*> edits[] = {
        {R"("lessonTitle":"Week 1/2",)", ""},
        {R"("lessonTitle":"Week 1/2")", R"("lessonTitle":null)"},
        {R"("lessonTitle":"Week 1/2")", R"("lessonTitle":12)"},
        {R"("cards":[)", R"("cardz":[)"},
        {R"("schemaVersion":3)", R"("schemaVersion":"3")"},
        {R"("schemaVersion":3)", R"("schemaVersion":3.5)"},
        {R"("schemaVersion":3)", R"("schemaVersion":1e300)"},
        {R"("schemaVersion":3)", R"("schemaVersion":NaN)"},
        {R"("pageCount":3)", R"("pageCount":null)"},
        {R"("pageCount":3,)", ""},
        {R"("pageCount":3)", R"("pageCount":-1e300)"},
        {R"("fileName":"deck.pdf")", R"("fileName":5)"},
        {R"("index":0)", R"("index":"0")"},
        {R"("index":0)", R"("index":1e300)"},
        {R"(,"index":0)", ""},
        {R"("id":"00000000-0000-0000-0000-000000000001",)", ""},
        {R"("id":"00000000-0000-0000-0000-000000000001")", R"("id":"00000000-0000-0000-0000-00000000001")"},
        {R"("id":"00000000-0000-0000-0000-000000000001")", R"("id":"{00000000-0000-0000-0000-000000000001}")"},
        {R"("x":1.5)", R"("x":"1.5")"},
        {R"("x":1.5)", R"("x":1e999)"},
        {R"("isRaw":true)", R"("isRaw":"yes")"}, // a bad card fails the canvas
        {R"("createdAt":"2025-03-04T01:30:00Z")", R"("createdAt":"yesterday")"},
    };
    for (const auto& [from, to] : edits) {
        QByteArray bad = good;
        // This replace changes every match, so an edit to isRaw or createdAt damages both cards.
        bad.replace(from, to);
        // Catches an edit whose search text no longer occurs in canvasJson.
        ASSERT_NE(bad, good) << from;
        EXPECT_FALSE(decodeLine<LessonCanvas>(bad)) << to;
    }
    for (const char* bad : {R"({"lessonTitle":"t","cards":{}})", R"({"lessonTitle":"t","cards":[null]})",
                            R"({"lessonTitle":"t","cards":[],"deck":[]})",
                            R"({"lessonTitle":"t","cards":[],"deck":{"pageCount":1,"pages":{}}})",
                            R"({"lessonTitle":"t","cards":[],"deck":{"pageCount":1,"pages":[7]}})", "[]", ""})
        EXPECT_FALSE(decodeLine<LessonCanvas>(bad)) << bad;
    // Invalid UTF-8 in a title reads as replacement characters rather than failing.
    auto mangled = decodeLine<LessonCanvas>("{\"lessonTitle\":\"a\xff\",\"cards\":[]}");
    ASSERT_TRUE(mangled);
    EXPECT_EQ(mangled->lessonTitle, QString::fromUtf8("a\uFFFD"));
}

TEST(LessonCanvas, NonFinitePositionsFailTheWrite) {
    const LessonCanvas c = read(canvasJson());
    ASSERT_TRUE(c.deck && c.deck->pages.size() == 3 && c.cards.size() == 2);
    LessonCanvas page = c;
    page.deck.value().pages.at(1).y = std::numeric_limits<double>::quiet_NaN();
    // JSON has no literal for NaN or infinity, so the writer refuses the whole canvas rather than
    // emit text that would not read back.
    EXPECT_THROW(line(page), EncodeError);
    LessonCanvas card = c;
    card.cards.at(1).x = -std::numeric_limits<double>::infinity();
    EXPECT_THROW(line(card), EncodeError);
}

TEST(DeckRecords, EqualityAndHashCoverEveryField) {
    const LessonDeck deck = *read(canvasJson()).deck;
    EXPECT_EQ(qHash(deck), qHash(LessonDeck(deck)));
    auto changed = [&](auto mutate) {
        LessonDeck d = deck;
        mutate(d);
        return d;
    };
    const LessonDeck variants[] = {
        changed([](LessonDeck& d) { d.fileName = QStringLiteral("other.pdf"); }),
        changed([](LessonDeck& d) { d.pageCount = 4; }),
        changed([](LessonDeck& d) { std::swap(d.pages[0], d.pages[1]); }),
        changed([](LessonDeck& d) { d.pages.pop_back(); }),
        changed([](LessonDeck& d) { d.pages[1].x = 0.0; }), // absent differs from zero
        changed([](LessonDeck& d) { d.pages[0].y.reset(); }),
        changed([](LessonDeck& d) { d.pages[0].index = 3; }),
        changed([](LessonDeck& d) { d.pages[0].id = newUuid(); }),
    };
    for (const LessonDeck& v : variants) {
        EXPECT_NE(v, deck);
        // Unequal values may in general share a hash; this only asks that these small changes do
        // not, which shows that the changed field enters the hash.
        EXPECT_NE(qHash(v), qHash(deck));
    }
}
