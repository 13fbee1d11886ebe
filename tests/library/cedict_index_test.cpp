// The English→Chinese index: inverting CC-CEDICT glosses, ranking and capping the headwords, the
// cache file, broken or missing data, and the word lookup answering from it (base forms, British
// spellings, possessives, derived forms). Over the checked-in sample (tests/library/data), and once
// over the data scripts/install-deps installs.
#include "library/cedict_index.h"
#include "library/word_lookup.h"

#include "records/file_io.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

const QString kSample = QStringLiteral(LIBRARY_TEST_DATA "/cedict-sample.js");
const QString kFrequencies = QStringLiteral(LIBRARY_TEST_DATA "/word-frequencies.txt");

QByteArray read(const QString& path) { return fileio::readAll(path).bytes; }

CedictIndex sampleIndex() { return CedictIndex::build(read(kSample), read(kFrequencies)); }

} // namespace

TEST(CedictIndex, InvertsGlossesIntoRankedChineseSenses) {
    const CedictIndex index = sampleIndex();
    struct Case {
        const char* word;
        std::optional<QString> entry;
    };
    const std::vector<Case> cases = {
        // Whole-sense matches of common words first, a headword of many senses ("跑") behind the precise
        // ones; verbs and the rest are the two senses, three each.
        {"run", u"run |  | ① 跑步；奔跑；经营 ② 趟"_qs},
        {"  Run ", u"Run |  | ① 跑步；奔跑；经营 ② 趟"_qs},
        // One gloss of several ranks below a whole sense; a literary sense far below is left out.
        {"bank", u"bank |  | ① 银行；岸"_qs},
        {"lecture", u"lecture |  | ① 演讲"_qs},
        {"entropy", u"entropy |  | ① 熵"_qs},
        {"Banks", u"Banks |  | ① 班克斯"_qs},
        {"be", u"be |  | ① 是"_qs},
        // Surnames and headwords with Latin letters are no translations; nor are notes.
        {"mou", std::nullopt},
        {"adult movie", std::nullopt},
        {"physics", std::nullopt},
        {"paw", u"paw |  | ① 跑"_qs},
        {"", std::nullopt},
        {"xyzzy", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(index.entry(QString::fromUtf8(c.word)), c.entry) << c.word;
    // Verbs and the rest trade places for a word read as the other kind, also once cached; a single
    // kind stays as it is.
    const std::optional<CedictIndex> cached = CedictIndex::deserialize(index.serialize("stamp"), "stamp");
    ASSERT_TRUE(cached);
    for (const CedictIndex* i : {&index, &*cached}) {
        EXPECT_EQ(i->entry("measure"), u"measure |  | ① 措施 ② 测量"_qs);
        EXPECT_EQ(i->entry("measure", CedictIndex::Reading::noun), u"measure |  | ① 措施 ② 测量"_qs);
        EXPECT_EQ(i->entry("measure", CedictIndex::Reading::verb), u"measure |  | ① 测量 ② 措施"_qs);
        EXPECT_EQ(i->entry("run", CedictIndex::Reading::noun), u"run |  | ① 趟 ② 跑步；奔跑；经营"_qs);
        EXPECT_EQ(i->entry("bank", CedictIndex::Reading::verb), u"bank |  | ① 银行；岸"_qs);
    }
    EXPECT_GT(*index.strength("run"), *index.strength("paw")) << "a whole first sense outranks an animal's paw";

    // The entry reads as the popover's dictionary explanation.
    const std::optional<WordLookup::Result> run = WordLookup::parseDefinition(*index.entry("run"), "run");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->lemma, "run");
    EXPECT_EQ(run->phonetic, std::nullopt);
    EXPECT_EQ(run->definition, u"① 跑步；奔跑；经营\n② 趟"_qs);
    EXPECT_EQ(run->source, "dictionary");

    // Without a frequency list the order still puts whole senses of short words first.
    const CedictIndex plain = CedictIndex::build(read(kSample), {});
    ASSERT_TRUE(plain.entry("run"));
    EXPECT_TRUE(plain.entry("bank")->contains(u"① 银行"_qs)) << plain.entry("bank")->toStdString();
    EXPECT_FALSE(plain.entry("bank")->contains(u"皋"_qs));
}

TEST(CedictIndex, ItIsCachedUntilItsDataChangesAndBadDataGivesNone) {
    QTemporaryDir dir;
    const QString data = dir.filePath("all.js");
    ASSERT_TRUE(QFile::copy(kSample, data));
    const QString cache = dir.filePath("cache");
    const CedictIndex::Sources sources{data, kFrequencies};

    const std::optional<CedictIndex> built = CedictIndex::open(sources, cache);
    ASSERT_TRUE(built);
    const QString cacheFile = cache + "/cedict-en-zh.tsv";
    ASSERT_TRUE(QFile::exists(cacheFile));
    EXPECT_EQ(built->size(), sampleIndex().size());

    // A second open reads the cache: an entry changed there shows.
    QByteArray text = read(cacheFile);
    text.replace("① 银行", "① 银号");
    fileio::atomicWrite(cacheFile, text);
    EXPECT_EQ(CedictIndex::open(sources, cache)->entry("bank"), u"bank |  | ① 银号；岸"_qs);

    // New data (another size) is built again; a cut-off cache is never half read.
    QFile f(data);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("\n");
    f.close();
    EXPECT_EQ(CedictIndex::open(sources, cache)->entry("bank"), u"bank |  | ① 银行；岸"_qs);
    text = read(cacheFile);
    fileio::atomicWrite(cacheFile, text.left(text.size() - 5));
    EXPECT_EQ(CedictIndex::open(sources, cache)->entry("bank"), u"bank |  | ① 银行；岸"_qs);

    // Missing or broken data: nothing, and the rest of the lookup carries on without it.
    struct Bad {
        const char* name;
        QByteArray bytes;
    };
    for (const Bad& bad : {Bad{"not json", "export default {\"all\": [1, 2"}, Bad{"no list", "export default {\"all\": 3}"},
                           Bad{"no object", "nothing here"}}) {
        fileio::atomicWrite(data, bad.bytes);
        EXPECT_FALSE(CedictIndex::open(sources, dir.filePath(bad.name))) << bad.name;
    }
    EXPECT_FALSE(CedictIndex::open({dir.filePath("missing.js"), {}}, cache));
    // A list whose rows are not entries gives an empty index rather than a crash.
    fileio::atomicWrite(data, "export default {\"all\": [3, [\"a\"], [1, 2, 3, 4], [\"跑\", \"跑\", \"\", 7]]}");
    const std::optional<CedictIndex> odd = CedictIndex::open(sources, dir.filePath("odd"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->size(), 0);
}

TEST(CedictIndex, ABuildCancelledCachesNothingAndTheNextOpenBuildsIt) {
    QTemporaryDir dir;
    const QString cache = dir.filePath("cache");
    const CedictIndex::Sources sources{kSample, kFrequencies};
    CancelToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(CedictIndex::open(sources, cache, cancelled), Cancelled);
    EXPECT_FALSE(QFile::exists(cache + "/cedict-en-zh.tsv"));
    const std::optional<CedictIndex> built = CedictIndex::open(sources, cache);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->size(), sampleIndex().size());
    EXPECT_TRUE(QFile::exists(cache + "/cedict-en-zh.tsv"));
}

TEST(CedictIndex, TheWordLookupAnswersFromItWithWordNetForBaseForms) {
    // This program points PELMOR_CEDICT at the sample (see main.cpp).
    ASSERT_TRUE(CedictIndex::shared());
    struct Case {
        const char* word;
        const char* lemma;       // empty: no dictionary answer
        const char* definition;
    };
    const std::vector<Case> cases = {
        {"run", "run", "① 跑步；奔跑；经营\n② 趟"},
        {"ran", "run", "① 跑步；奔跑；经营\n② 趟"},            // past tense through WordNet
        {"running", "run", "① 跑步；奔跑；经营\n② 趟"},
        {"banks", "bank", "① 银行；岸"},                   // the plural, not the name Banks
        {"apples", "apple", "① 苹果"},
        {"is", "be", "① 是"},
        {"students", "student", "① 学生"},
        {"colour", "colour", "① 颜色"},                        // British spelling
        {"card's", "card", "① 卡片"},                          // possessive
        {"lectures", "lecture", "① 演讲"},
        {"Entropy", "Entropy", "① 熵"},
        // A derived form without an entry is read as its stem; one whose own entry is an old sense
        // ("consumption" as tuberculosis) too. A noun of its own keeps its meaning.
        {"significantly", "significant", "① 显著"},
        {"consumption", "consume", "① 消费"},
        {"savings", "savings", "① 储蓄"},
        // A derived form with a fair entry of its own keeps it, though its stem's is far stronger.
        {"presentation", "presentation", "① 演示"},
        // A plural is read as a noun, a past as a verb, whichever kind ranks first; a base form as
        // WordNet's texts mostly use it ("measure" as a verb).
        {"slide", "slide", "① 滑动\n② 幻灯片"},
        {"slides", "slide", "① 幻灯片\n② 滑动"},
        {"measure", "measure", "① 测量\n② 措施"},
        {"measured", "measure", "① 测量\n② 措施"},
        // No gloss is the word itself: the glosses it ends stand in.
        {"syllabus", "syllabus", "① 教学大纲"},
        {"photosynthesis", "", ""},                            // WordNet's English only: the translation's turn
        {"xyzzy", "", ""},
    };
    for (const Case& c : cases) {
        const std::optional<QString> text = WordLookup::systemDefinition(QString::fromUtf8(c.word));
        const std::optional<WordLookup::Result> result =
            text ? WordLookup::parseDefinition(*text, QString::fromUtf8(c.word)) : std::nullopt;
        if (!*c.lemma) {
            EXPECT_FALSE(result) << c.word << ": " << result->definition.toStdString();
            continue;
        }
        ASSERT_TRUE(result) << c.word << ": " << text.value_or("none").toStdString();
        EXPECT_EQ(result->word, QString::fromUtf8(c.word));
        EXPECT_EQ(result->lemma, QString::fromUtf8(c.lemma)) << c.word;
        EXPECT_EQ(result->definition, QString::fromUtf8(c.definition)) << c.word;
    }
}

TEST(CedictIndex, TheTranslationSharingCharactersWithTheOthersComesFirst) {
    // "teacher": 先生 is the most common headword and gives the word first, but no other translation
    // shares its characters, while 师 runs through three; "derivative": the glosses sharing 生 give way
    // to the one a note marks as mathematics.
    const QByteArray data = R"json({"all":[
        ["先生","先生","xian1 sheng5",["teacher","gentleman; sir","husband"],[],[]],
        ["教師","教师","jiao4 shi1","teacher",[],[]],
        ["老師","老师","lao3 shi1","teacher",[],[]],
        ["導師","导师","dao3 shi1",["tutor","teacher"],[],[]],
        ["衍生","衍生","yan3 sheng1","derivative",[],[]],
        ["衍生物","衍生物","yan3 sheng1 wu4","derivative",[],[]],
        ["派生","派生","pai4 sheng1",["to derive","derivative"],[],[]],
        ["導數","导数","dao3 shu4","(math.) derivative",[],[]]]})json";
    const QByteArray frequencies = "先生 14470 n\n教师 6642 n\n老师 6415 n\n导师 681 n\n"
                                   "衍生 300 v\n衍生物 100 n\n派生 200 v\n导数 257 n\n";
    const CedictIndex index = CedictIndex::build(data, frequencies);
    for (const auto& [word, first] : {std::pair{"teacher", u"教师"_qs}, {"derivative", u"导数"_qs}})
        EXPECT_TRUE(index.entry(word)->startsWith(QString::fromLatin1(word) + u" |  | ① "_qs + first))
            << word << ": " << index.entry(word).value_or("none").toStdString();
}

TEST(CedictIndex, TheInstalledDataAnswersCommonWords) {
    const CedictIndex::Sources installed = CedictIndex::defaultSources();
    if (!QFile::exists(installed.cedict)) GTEST_SKIP() << installed.cedict.toStdString() << " missing: run scripts/install-deps";
    QTemporaryDir cache;
    const std::optional<CedictIndex> index = CedictIndex::open(installed, cache.path());
    ASSERT_TRUE(index);
    EXPECT_GT(index->size(), 50000);
    // What a first start opens is the built index read back from its cache text: no entry lost on the way.
    EXPECT_EQ(index->size(), CedictIndex::build(fileio::readAll(installed.cedict, fileio::Links::follow).bytes,
                                                fileio::readAll(installed.frequencies, fileio::Links::follow).bytes)
                                 .size());
    struct Case {
        const char* word;
        const char* first; // the first headword
    };
    for (const Case& c : {Case{"run", "奔跑"}, Case{"bank", "银行"}, Case{"student", "学生"}, Case{"today", "今日"},
                          Case{"question", "问题"}, Case{"be", "是"}, Case{"entropy", "熵"}, Case{"matrix", "矩阵"},
                          Case{"force", "力量"}, Case{"savings", "积蓄"},
                          Case{"grade", "分数"}, Case{"detail", "细节"}}) {
        const std::optional<QString> entry = index->entry(QString::fromUtf8(c.word));
        ASSERT_TRUE(entry) << c.word;
        EXPECT_TRUE(entry->startsWith(QString::fromUtf8(c.word) + u" |  | ① "_qs + QString::fromUtf8(c.first)))
            << entry->toStdString();
    }
}

TEST(CedictIndex, ThePlainSenseOfAWordComesFirst) {
    // Four rules over a small list: a headword whose own senses are few beats a common one that only
    // lists the word among many; a gloss a leading note narrows ("(game)") gives way; a note naming
    // a subject taught ("(physics)") is the sense a lecture means; a noun listed after a headword's
    // verbs is its first noun ("reaction" after "to react").
    const QByteArray data = R"json({"all":[
        ["模型","模型","mo2 xing2",["model","mold","matrix","pattern"],[],[]],
        ["矩陣","矩阵","ju3 zhen4",["array","matrix (math.)"],[],[]],
        ["強攻","强攻","qiang2 gong1","(game) force",[],[]],
        ["力量","力量","li4 liang5",["power","force","strength"],[],[]],
        ["群眾","群众","qun2 zhong4",["mass","the masses","crowd"],[],[]],
        ["質量","质量","zhi4 liang4",["(physics) mass","quality"],[],[]],
        ["反應","反应","fan3 ying4",["to react","to respond","reaction","response"],[],[]],
        ["反動","反动","fan3 dong4",["reaction","reactionary"],[],[]]]})json";
    const QByteArray frequencies =
        "模型 2890 n\n矩阵 257 n\n强攻 300 v\n力量 4000 n\n群众 6000 n\n质量 3500 n\n反应 7652 v\n反动 2232 b\n";
    const CedictIndex index = CedictIndex::build(data, frequencies);
    for (const auto& [word, first] : {std::pair{"matrix", u"矩阵"_qs}, {"force", u"力量"_qs}, {"mass", u"质量"_qs}, {"reaction", u"反应"_qs}})
        EXPECT_TRUE(index.entry(word)->startsWith(QString::fromLatin1(word) + u" |  | ① "_qs + first)) << word << ": " << index.entry(word).value_or("none").toStdString();
}


TEST(CedictIndex, AStudentsSenseAndPluralGlossesCount) {
    // A note naming the exam is the sense a student means ("(exam) grade"), unless it only lists the
    // exam room among other examples; a two-word gloss putting the word on campus ("course credit") is
    // among its translations although whole glosses exist; a plural gloss ("details") translates the
    // singular word, which otherwise only a verb and a narrow sense give.
    const QByteArray data = R"json({"all":[
        ["等級","等级","deng3 ji2",["grade","rank","status"],[],[]],
        ["年級","年级","nian2 ji2",["grade","year (in school, college etc)"],[],[]],
        ["分數","分数","fen1 shu4",["(exam) grade","mark","score","fraction"],[],[]],
        ["下場","下场","xia4 chang3",["to leave (the stage, an exam room, the playing field etc)","to take part in some activity"],[],[]],
        ["離去","离去","li2 qu4",["to leave","to exit"],[],[]],
        ["離開","离开","li2 kai1","to depart; to leave",[],[]],
        ["走出","走出","zou3 chu1","to leave (a room etc); to go out through (a door etc)",[],[]],
        ["走開","走开","zou3 kai1","to leave; to walk away",[],[]],
        ["信貸","信贷","xin4 dai4",["credit","borrowed money"],[],[]],
        ["學分","学分","xue2 fen1","course credit",[],[]],
        ["選派","选派","xuan3 pai4",["to select","to detail","to set apart","to appoint"],[],[]],
        ["細部","细部","xi4 bu4",["small part (of a whole ensemble)","detail"],[],[]],
        ["細節","细节","xi4 jie2","details; particulars",[],[]]]})json";
    const QByteArray frequencies = "等级 2010 b\n年级 657 b\n分数 1157 n\n下场 322 n\n离去 909 v\n离开 7600 v\n走出 3073 v\n走开 500 v\n信贷 633 n\n学分 275 n\n"
                                   "选派 309 n\n细部 41 n\n细节 1339 n\n";
    const CedictIndex index = CedictIndex::build(data, frequencies);
    const auto firstSense = [&index](const char* word) {
        const QString entry = index.entry(QString::fromLatin1(word)).value_or(QString());
        return entry.section(u"① "_qs, 1).section(u" ② "_qs, 0, 0).split(QChar(0xFF1B));
    };
    EXPECT_EQ(firstSense("grade").value(0), u"分数"_qs) << firstSense("grade").join(' ').toStdString();
    EXPECT_NE(firstSense("leave").value(0), u"下场"_qs) << firstSense("leave").join(' ').toStdString();
    EXPECT_TRUE(firstSense("credit").contains(u"学分"_qs)) << firstSense("credit").join(' ').toStdString();
    EXPECT_EQ(firstSense("detail").value(0), u"细节"_qs) << firstSense("detail").join(' ').toStdString();
    // A plural gloss adds to a word's own glosses; it makes no entry for a word without any.
    EXPECT_FALSE(index.entry("particular"));
}
