#include "records/diag.h"
#include "records/ids.h"
#include "records/json.h"
#include "records/numbers.h"
#include "records/text.h"

#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

using namespace pelmor;

TEST(Numbers, ShortestReprMatchesPython) {
    // Expected texts are Python's repr(float).
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {3.0, "3.0"}, {12.5, "12.5"}, {0.1, "0.1"}, {61.28, "61.28"},
        {0.0001, "0.0001"}, {0.00005, "5e-05"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"}, {-2.5, "-2.5"}, {1.5e300, "1.5e+300"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"}, {0.30000000000000004, "0.30000000000000004"},
        {9.999999999999999e-05, "9.999999999999999e-05"}, {1234567890123456.7, "1234567890123456.8"},
        {100.0, "100.0"}, {1e22, "1e+22"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(shortestRepr(v), QString::fromLatin1(text)) << text;
}

TEST(Numbers, IntegerConversionsNeverOverflow) {
    EXPECT_EQ(wholeToInt64(240.0), 240);
    EXPECT_EQ(wholeToInt64(-3.0), -3);
    EXPECT_FALSE(wholeToInt64(2.5));
    EXPECT_FALSE(wholeToInt64(1e300));
    EXPECT_FALSE(wholeToInt64(9223372036854775808.0));
    EXPECT_FALSE(wholeToInt64(std::nan("")));
    EXPECT_EQ(clampToInt64(1e300, 0, 100), 100);
    EXPECT_EQ(clampToInt64(-1e300, -5, 100), -5);
    EXPECT_EQ(clampToInt64(std::nan(""), 0, 100, 7), 7);
    EXPECT_EQ(clampToInt64(std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
}

TEST(Ids, UuidParsesEitherCaseAndWritesUpper) {
    auto id = parseUuid(u"4f69359f-0136-2f19-9096-46e8c5b6dceb");
    ASSERT_TRUE(id);
    EXPECT_EQ(uuidText(*id), "4F69359F-0136-2F19-9096-46E8C5B6DCEB");
    EXPECT_EQ(parseUuid(u"4F69359F-0136-2F19-9096-46E8C5B6DCEB"), id);
    for (const char16_t* bad : {u"", u"{4F69359F-0136-2F19-9096-46E8C5B6DCEB}", u"4F69359F01362F19909646E8C5B6DCEB",
                                u"4F69359F-0136-2F19-9096-46E8C5B6DCEG", u"4F69359F-0136-2F19-9096_46E8C5B6DCEB",
                                u"4F69359F-0136-2F19-9096-46E8C5B6DCE"})
        EXPECT_FALSE(parseUuid(bad)) << QString::fromUtf16(bad).toStdString();
    EXPECT_EQ(uuidText(newUuid()).size(), 36);
    EXPECT_NE(newUuid(), newUuid());
}

// Fresh ids are random version-4 ids, distinct across threads and between a forked child and its
// parent (whose generators would otherwise go on in step).
TEST(Ids, FreshIdsAreRandomAndNeverRepeatAcrossThreadsOrAFork) {
    std::vector<QUuid> here, there;
    std::thread other([&] {
        for (int i = 0; i < 2000; ++i) there.push_back(newUuid());
    });
    for (int i = 0; i < 2000; ++i) here.push_back(newUuid());
    other.join();
    std::set<QUuid> all(here.begin(), here.end());
    all.insert(there.begin(), there.end());
    EXPECT_EQ(all.size(), here.size() + there.size());
    for (const QUuid& id : here) {
        ASSERT_EQ(id.version(), QUuid::Random) << uuidText(id).toStdString();
        ASSERT_EQ(id.variant(), QUuid::DCE) << uuidText(id).toStdString();
    }

    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const QByteArray bytes = newUuid().toRfc4122();
        _exit(write(pipeEnds[1], bytes.constData(), 16) == 16 ? 0 : 1);
    }
    close(pipeEnds[1]);
    const QUuid parents = newUuid();
    char bytes[16];
    const ssize_t read = ::read(pipeEnds[0], bytes, sizeof bytes);
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(read, 16);
    EXPECT_NE(QUuid::fromRfc4122(QByteArrayView(bytes, 16)), parents) << "the child repeats its parent's next id";
}

TEST(Ids, IsoDatesWholeSecondsUtc) {
    const QDateTime d = QDateTime::fromMSecsSinceEpoch(1741051800700LL, Qt::UTC); // 2025-03-04T01:30:00.7Z
    EXPECT_EQ(isoDateText(d), "2025-03-04T01:30:00Z");
    EXPECT_EQ(parseIsoDate(u"2025-03-04T01:30:00Z"), wholeSeconds(d));
    EXPECT_THROW(isoDateText(QDateTime()), EncodeError);
    EXPECT_THROW(isoDateText(QDateTime(QDate(11476, 8, 15), QTime(5, 20), Qt::UTC)), EncodeError);
    EXPECT_EQ(parseIsoDate(u"2025-03-04T09:30:00+08:00"), wholeSeconds(d));
    EXPECT_EQ(parseIsoDate(u"2025-03-03T20:30:00-05:00"), wholeSeconds(d));
    for (const char16_t* bad : {u"2025-03-04T01:30:00", u"2025-03-04 01:30:00Z", u"2025-03-04T01:30:00.5Z",
                                u"2025-13-04T01:30:00Z", u"2025-02-30T01:30:00Z", u"2025-03-04T25:30:00Z",
                                u"2025-03-04T01:30:00+0800", u"x025-03-04T01:30:00Z"})
        EXPECT_FALSE(parseIsoDate(bad)) << QString::fromUtf16(bad).toStdString();
}

TEST(Ids, Sha256) {
    EXPECT_EQ(sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Json, WriterSortsEscapesAndRefusesNonFinite) {
    JValue inner = JValue::object();
    inner.set("b", 1).set("a", QStringLiteral("x"));
    JValue o = JValue::object();
    o.set("z", 240.0).set("note", QStringLiteral("a/b \"q\" \n 中文 \x01")).set("a", std::move(inner))
        .set("list", JValue::Array{JValue(0.1), JValue(true), JValue()}).set("É", 1).set("Z", -0.5);
    EXPECT_EQ(writeJson(o).toStdString(),
              R"({"Z":-0.5,"a":{"a":"x","b":1},"list":[0.1,true,null],"note":"a\/b \"q\" \n 中文 \u0001","z":240,"É":1})");
    EXPECT_EQ(writeJson(o, {.sortKeys = false}).left(8), R"({"z":240)");
    EXPECT_EQ(writeJson(JValue::object(), {.pretty = true}), "{}");
    JValue p = JValue::object();
    p.set("k", JValue::Array{JValue(1)});
    EXPECT_EQ(writeJson(p, {.pretty = true}), "{\n  \"k\" : [\n    1\n  ]\n}");

    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        JValue n = JValue::object();
        n.set("deep", JValue::Array{JValue(bad)});
        EXPECT_THROW(writeJson(n), EncodeError);
    }
}

// An id kept as it is, a fixed text and a list made as it is written are written as the id's text, the
// text and the list made beforehand would be, in both styles.
TEST(Json, IdsFixedTextsAndListsMadeAsWrittenAreWrittenAsTheirPlainForms) {
    const QUuid ids[] = {QUuid(), QUuid::fromString(QStringLiteral("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}")),
                         QUuid::fromString(QStringLiteral("ffffffff-ffff-ffff-ffff-ffffffffffff"))};
    const std::vector<QString> none;
    const std::vector<QString> texts = {QStringLiteral("plain"), QStringLiteral("a/b \"q\" \\ \n\t 中文 \x01 😀"), QString()};
    const auto made = [&](bool asWritten) {
        JValue o = JValue::object();
        JValue idList = JValue::array();
        for (const QUuid& id : ids) idList.push(asWritten ? JValue(id) : JValue(uuidText(id)));
        o.set("ids", std::move(idList));
        o.set("fixed", asWritten ? JValue::fixed("a/b \"c\"\t") : JValue(QStringLiteral("a/b \"c\"\t")));
        const auto item = [](const QString& t) {
            JValue e = JValue::object(2);
            e.set("t", t).set("n", JValue::Array{JValue(1), JValue()});
            return e;
        };
        o.set("list", asWritten ? jsonList(texts, item) : jsonArray(texts, item));
        o.set("empty", asWritten ? jsonList(none, item) : jsonArray(none, item));
        return o;
    };
    for (const JsonStyle style : {JsonStyle{.sortKeys = true, .pretty = false}, JsonStyle{.sortKeys = true, .pretty = true},
                                  JsonStyle{.sortKeys = false, .pretty = false}}) {
        const QByteArray plain = writeJson(made(false), style);
        EXPECT_EQ(writeJson(made(true), style).toStdString(), plain.toStdString()) << "pretty " << style.pretty;
        EXPECT_TRUE(plain.contains("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"));
    }
}

TEST(Json, KeysSortByCodePointAndTextIsUtf8) {
    JValue o = JValue::object();
    o.set(QStringLiteral("😀"), 1).set(QString(QChar(0xFF01)), 2).set(QStringLiteral("b"), 3);
    o.set(QStringLiteral("s"), QString::fromUtf16(u"x\xD800y😀"));
    EXPECT_EQ(writeJson(o).toStdString(), "{\"b\":3,\"s\":\"x\xEF\xBF\xBDy\xF0\x9F\x98\x80\",\"\xEF\xBC\x81\":2,\"\xF0\x9F\x98\x80\":1}");
}

TEST(Json, NumbersRoundTripShortest) {
    for (double v : {0.1, 1e300, 5e-324, 61.28, 1234567.125, -0.0}) {
        const QByteArray text = writeJson(JValue(v));
        EXPECT_EQ(QByteArray::number(v, 'g', 17).toDouble(), text.toDouble()) << text.constData();
    }
    EXPECT_EQ(writeJson(JValue(3.0)), "3");
}

// Integers are written as integers and read back exactly over the whole 64-bit range; a double
// would change them above 2^53 and write 2^63 for the largest, which no reader takes back.
TEST(Json, IntegersRoundTripExactlyOverTheWholeRange) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::pair<std::int64_t, const char*> table[] = {
        {0, "0"},
        {-1, "-1"},
        {(std::int64_t(1) << 53) + 1, "9007199254740993"},
        {max - 511, "9223372036854775296"},
        {max, "9223372036854775807"},
        {min, "-9223372036854775808"},
    };
    for (const auto& [value, text] : table) {
        JValue o = JValue::object();
        o.set("i", value);
        const QByteArray line = writeJson(o);
        EXPECT_EQ(line, QByteArray(QByteArray("{\"i\":") + text + "}"));
        EXPECT_EQ(JsonReader(parseJsonObject(line)).integer("i"), value) << text;
    }
    // Past the range is no 64-bit integer.
    EXPECT_THROW(JsonReader(parseJsonObject(R"({"i":9223372036854775808})")).integer("i"), DecodeError);
    EXPECT_THROW(JsonReader(parseJsonObject(R"({"i":-10000000000000000000})")).integer("i"), DecodeError);
    // Whole floats still read as integers; ints write as before.
    EXPECT_EQ(JsonReader(parseJsonObject(R"({"i":2.0e3})")).integer("i"), 2000);
    EXPECT_EQ(writeJson(JValue(7)), "7");
}

TEST(Json, ReaderIsStrict) {
    const QJsonObject o = parseJsonObject(
        R"({"n":3,"f":2.5,"s":"x","b":true,"nul":null,"u":"4f69359f-0136-2f19-9096-46e8c5b6dceb",
            "d":"2025-03-04T01:30:00Z","big":1e300,"w":3.0,"arr":[1,2]})");
    JsonReader r(o);
    EXPECT_EQ(r.integer("n"), 3);
    EXPECT_EQ(r.integer("w"), 3);
    EXPECT_THROW(r.integer("f"), DecodeError);
    EXPECT_THROW(r.integer("big"), DecodeError);
    EXPECT_DOUBLE_EQ(r.number("big"), 1e300);
    EXPECT_THROW(r.string("n"), DecodeError);
    EXPECT_THROW(r.number("s"), DecodeError);
    EXPECT_THROW(r.boolean("n"), DecodeError);
    EXPECT_THROW(r.number("nul"), DecodeError);  // null counts as absent
    EXPECT_FALSE(r.optNumber("nul"));
    EXPECT_FALSE(r.optString("missing"));
    EXPECT_THROW(r.optString("n"), DecodeError);
    EXPECT_THROW(r.uuid("s"), DecodeError);
    EXPECT_THROW(r.date("s"), DecodeError);
    EXPECT_EQ(uuidText(r.uuid("u")), "4F69359F-0136-2F19-9096-46E8C5B6DCEB");
    EXPECT_EQ(r.list("arr", [](const QJsonValue& v) { return jsonval::integer(v, "e"); }),
              (std::vector<std::int64_t>{1, 2}));

    EXPECT_THROW(parseJsonObject("[1]"), DecodeError);
    EXPECT_THROW(parseJsonObject("{\"a\":"), DecodeError);
    EXPECT_THROW(JsonReader(parseJsonObject(R"({"x":1e400})")).number("x"), DecodeError);
    // Invalid UTF-8 inside a string decodes with U+FFFD in its place.
    EXPECT_EQ(JsonReader(parseJsonObject("{\"s\":\"a\xff" "b\"}")).string("s"), QString::fromUtf8("a\xEF\xBF\xBD" "b"));
}

TEST(Text, IcuRegexReportsUtf16RangesAndGroups) {
    IcuRegex re(QStringLiteral(R"((?x) \b (\p{L}+) (?:-(\d+))? \b)"), IcuRegex::CaseInsensitive);
    const QString text = QStringLiteral("😀 café-12 naïve");
    const auto ms = re.matchAll(text);
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].range, (TextRange{3, 7}));
    EXPECT_EQ(ms[0].captured(text, 1), "café");
    EXPECT_EQ(ms[0].captured(text, 2), "12");
    EXPECT_EQ(ms[1].captured(text, 1), "naïve");
    EXPECT_FALSE(ms[1].groups[1].has_value());
    EXPECT_TRUE(IcuRegex(QStringLiteral("(?-i:ABC)"), IcuRegex::CaseInsensitive).contains(QStringLiteral("xABC")));
    EXPECT_FALSE(IcuRegex(QStringLiteral("(?-i:ABC)"), IcuRegex::CaseInsensitive).contains(QStringLiteral("abc")));
    EXPECT_THROW(IcuRegex(QStringLiteral("(")), std::invalid_argument);
}

// The text cut at every place wordBreaks() gives, pieces joined with "|".
QString brokenAtWords(const QString& text) {
    const std::vector<qsizetype> breaks = wordBreaks(text);
    QStringList pieces;
    for (std::size_t i = 1; i < breaks.size(); ++i) pieces << text.mid(breaks[i - 1], breaks[i] - breaks[i - 1]);
    return pieces.join(u'|');
}

TEST(Text, LinesBreakAndTextsAreCutOnlyBetweenWords) {
    struct Case {
        const char* text;
        const char* pieces;
    };
    const Case cases[] = {
        // English at its blanks, never at a hyphen or a slash, nor before a comma.
        {"Today we look at well-known results, and/or at photosynthesis.",
         "Today |we |look |at |well-known |results, |and/or |at |photosynthesis."},
        // Chinese between its dictionary's words: 我们 is one.
        {"我们今天要讲的是光合作用的两个阶段", "我们|今天|要|讲的|是|光合作用|的|两|个|阶段"},
        // The program's own terms whole; none after an opening or before a closing mark.
        {"会先结束听课，保存逐字稿、录音和卡片，然后退出 Quindora。",
         "会|先|结束|听课，|保存|逐字稿、|录音|和|卡片，|然后|退出 |Quindora。"},
        // Chinese and the Latin it touches without a blank stay together: 「MB/」 never ends a line; a
        // number keeps its unit.
        {"录音只保存在这节课的文件夹里（16 kHz 单声道，约 115 MB/小时）。",
         "录音|只|保存|在|这|节|课|的|文件夹|里|（16 kHz |单声道，|约 |115 MB/小时）。"},
        {"· 12 句 / 3 卡，共 2.5 GB，50 % 已整理", "· |12 句 |/ |3 卡，|共 |2.5 GB，50 % |已|整理"},
        // A number before a word that is no unit parts from it as any word does.
        {"Lecture 3 Genetics, 45 minutes at 10 am", "Lecture |3 |Genetics, |45 |minutes |at |10 |am"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(brokenAtWords(text), QString::fromUtf8(c.pieces)) << c.text;
        // Whole words kept whole in a label: every place a line breaker could break, but no word break,
        // is joined; what is drawn is the same text (a blank that does not break is drawn as a blank).
        const QString joined = keepWordsWhole(text);
        EXPECT_EQ(QString(joined).remove(QChar(0x2060)).replace(QChar(0x00A0), QLatin1Char(' ')), text);
        QTextBoundaryFinder lines(QTextBoundaryFinder::Line, joined);
        const std::vector<qsizetype> breaks = wordBreaks(text);
        for (qsizetype at = lines.toNextBoundary(); at > 0 && at < joined.size(); at = lines.toNextBoundary()) {
            const qsizetype inText = at - joined.left(at).count(QChar(0x2060));
            EXPECT_TRUE(std::binary_search(breaks.begin(), breaks.end(), inText))
                << c.text << ": a line may break before 「" << text.mid(inText).toStdString() << "」";
        }
    }
    // A cut looked for near a place of a long text: the nearest word's edge either way.
    const QString lecture = QString::fromUtf8("我们今天要讲的是光合作用的两个阶段，").repeated(20);
    EXPECT_EQ(wordBreakNear(lecture, 19 * 18 + 1, true), 19 * 18 + 2);  // …|我们| → after 我们
    EXPECT_EQ(wordBreakNear(lecture, 19 * 18 + 1, false), 19 * 18);     // the sentence's start
    EXPECT_EQ(wordBreakNear(QString(200, u'x'), 100, true), std::nullopt); // one word longer than the reach
}

// A row's lines guessed from its characters: a wide (CJK) one takes `wide`, any other `narrow`, a
// newline starts a line and takes nothing, a character beyond the basic plane counts once; long texts
// too, past the units counted together.
TEST(Text, GuessedLineCounts) {
    struct Case {
        const char* name;
        QString text;
        int lines;
    };
    const QString astral = QString::fromUcs4(U"\U0002A6A5"); // a CJK ideograph beyond the basic plane
    const Case cases[] = {
        {"empty", QString(), 1},
        {"fits exactly", QStringLiteral("abcdefghij"), 2}, // 10 x 10 = 100: a full line starts the next
        {"just under", QStringLiteral("abcdefghi"), 1},
        {"wide characters", QStringLiteral("中文字"), 1},     // 3 x 30 = 90
        {"wide and narrow", QStringLiteral("中文字ab"), 2},   // 110
        {"newlines take no width", QStringLiteral("abc\ndef\n"), 3},
        {"a pair counts once, as wide", astral.repeated(3), 1},
        {"a pair past the line", astral.repeated(4), 2},
        {"long mixed text", QString(QStringLiteral("ab中") + astral + QStringLiteral("\n")).repeated(21) + QStringLiteral("xyz"),
         1 + 21 + (21 * (2 * 10 + 30 + 30) + 3 * 10) / 100},
        {"Hangul jamo is wide, the unit before it narrow", QString(QChar(0x10FF)) + QChar(0x1100), 1}, // 10 + 30
    };
    for (const Case& k : cases) EXPECT_EQ(guessedLineCount(k.text, 10, 30, 100), k.lines) << k.name;
    EXPECT_EQ(guessedLineCount(QStringLiteral("abcdefghij"), 10, 30, 0), 101) << "a width of 0 counts as 1";
}

TEST(Text, GraphemesCaseAndEquivalence) {
    const QString s = QString::fromUtf8("e\xCC\x81" "a\xE2\x80\x8D" "b👍🏽");
    // é (2 units), a+ZWJ+b is... ZWJ joins only before pictographs, so a|ZWJ attaches to a.
    const auto b = graphemeBoundaries(s);
    EXPECT_EQ(b.front(), 0);
    EXPECT_EQ(b.back(), s.size());
    EXPECT_TRUE(isGraphemeBoundary(s, 2));
    EXPECT_FALSE(isGraphemeBoundary(s, 1));
    EXPECT_FALSE(isGraphemeBoundary(s, 3)); // between a and the joiner
    EXPECT_EQ(graphemePrefix(s, 1), QString::fromUtf8("e\xCC\x81"));
    EXPECT_EQ(composedRange(s, {1, 0}), (TextRange{0, 2}));
    EXPECT_EQ(composedRange(s, {1, 2}), (TextRange{0, 4}));

    EXPECT_EQ(rootLower(QStringLiteral("İSTANBUL ÄÖ")), QString::fromUtf8("i\xCC\x87stanbul äö"));
    EXPECT_TRUE(textEquals(QString::fromUtf8("caf\xC3\xA9"), QString::fromUtf8("cafe\xCC\x81")));
    EXPECT_FALSE(textEquals(QStringLiteral("cafe"), QStringLiteral("café")));
    EXPECT_EQ(toNfc(QString::fromUtf8("cafe\xCC\x81")), QString::fromUtf8("caf\xC3\xA9"));

    EXPECT_EQ(trimWhitespace(QString::fromUtf8("\xE3\x80\x80 \n x y\t\xC2\x85")), "x y");
    EXPECT_EQ(trimmedBy(QStringLiteral("«¿Hello?»"), isPunctuation), "Hello");
    EXPECT_EQ(trimWhitespace(QStringLiteral("   ")), "");
}
