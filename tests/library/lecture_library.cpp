/*
 * Builds one lesson folder on disk out of random draws: timed English sentences with Chinese
 * beside them go to a transcript, and cards citing those sentences go to a canvas. A lesson's
 * number picks its subject and date and, with the seed, starts one random generator, from which
 * the word picker takes ranks, words and sentences in turn. Since these draws share that
 * generator's state, adding, removing or reordering one changes the text that follows it in the
 * lesson. The sentences must exist before the cards, which pick theirs from them and copy their
 * ids and times.
 */
#include "lecture_library.h"
#include "synthetic_library.h"

#include "records/canvas_records.h"
#include "records/chunk.h"
#include "records/ids.h"
#include "records/migration.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cmath>
#include <random>

using namespace pelmor;

namespace libtest {

namespace {

// The order of the terms matters: they are drawn by rank, so those listed first turn up most
// often.
struct Subject {
    const char* title;
    const char* titleZh;
    std::vector<LectureTerm> terms;
};

// Built once, on the first call. The order decides which lesson gets which subject, so moving or
// inserting an entry changes the content of existing lesson numbers. Some terms stand under two
// subjects, as entropy does under Thermodynamics and Information Theory, so a search for one finds
// lessons of both.
const std::vector<Subject>& subjects() {
    static const std::vector<Subject> list = {
        {"Cell Biology", "细胞生物学",
         {{"mitochondria", "线粒体"}, {"membrane", "细胞膜"}, {"ribosome", "核糖体"}, {"enzyme", "酶"},
          {"nucleus", "细胞核"}, {"cytoplasm", "细胞质"}, {"respiration", "呼吸作用"}, {"glucose", "葡萄糖"},
          {"organelle", "细胞器"}, {"protein", "蛋白质"}}},
        {"Plant Physiology", "植物生理学",
         {{"photosynthesis", "光合作用"}, {"chlorophyll", "叶绿素"}, {"stomata", "气孔"}, {"xylem", "木质部"},
          {"phloem", "韧皮部"}, {"chloroplast", "叶绿体"}, {"transpiration", "蒸腾作用"}, {"glucose", "葡萄糖"}}},
        {"Thermodynamics", "热力学",
         {{"entropy", "熵"}, {"enthalpy", "焓"}, {"equilibrium", "平衡"}, {"temperature", "温度"},
          {"reversible", "可逆"}, {"adiabatic", "绝热"}, {"isothermal", "等温"}, {"heat engine", "热机"}}},
        {"Information Theory", "信息论",
         {{"entropy", "熵"}, {"channel capacity", "信道容量"}, {"redundancy", "冗余"}, {"encoder", "编码器"},
          {"mutual information", "互信息"}, {"compression", "压缩"}}},
        {"Comparative Politics", "比较政治",
         {{"parliament", "议会"}, {"coalition", "联合政府"}, {"constitution", "宪法"}, {"election", "选举"},
          {"minister", "部长"}, {"legislature", "立法机关"}, {"referendum", "全民公投"}}},
        {"Linear Algebra", "线性代数",
         {{"eigenvalue", "特征值"}, {"eigenvector", "特征向量"}, {"determinant", "行列式"}, {"subspace", "子空间"},
          {"matrix", "矩阵"}, {"orthogonal", "正交"}, {"basis", "基"}}},
        {"Quantum Mechanics", "量子力学",
         {{"eigenvalue", "特征值"}, {"wavefunction", "波函数"}, {"operator", "算符"}, {"Hamiltonian", "哈密顿量"},
          {"superposition", "叠加"}, {"uncertainty", "不确定性"}}},
        {"Macroeconomics", "宏观经济学",
         {{"inflation", "通货膨胀"}, {"unemployment", "失业"}, {"interest rate", "利率"}, {"fiscal policy", "财政政策"},
          {"aggregate demand", "总需求"}}},
        {"Modern History", "近代史",
         {{"revolution", "革命"}, {"parliament", "议会"}, {"treaty", "条约"}, {"empire", "帝国"},
          {"industrialisation", "工业化"}}},
        {"Statistics", "统计学",
         {{"variance", "方差"}, {"regression", "回归"}, {"hypothesis", "假设"}, {"likelihood", "似然"},
          {"sampling", "抽样"}, {"distribution", "分布"}}},
    };
    return list;
}

// The most frequent words of spoken English lectures, most frequent first.
const char* const commonWords[] = {
    "the", "of", "and", "to", "a", "in", "is", "that", "we", "it", "this", "you", "so", "for", "be", "on", "are",
    "as", "with", "what", "can", "have", "if", "not", "at", "or", "here", "one", "there", "they", "about", "now",
    "do", "but", "all", "from", "by", "which", "how", "will", "when", "then", "an", "some", "would", "these", "way",
    "see", "look", "think", "going", "get", "make", "because", "also", "just", "more", "like", "very", "know",
    "where", "two", "other", "point", "case", "first", "thing", "time", "mean", "same", "each", "say", "right",
    "example", "why", "take", "let", "different", "number", "call", "our", "us", "only", "really", "into", "them",
    "much", "any", "has", "give", "well", "could", "question", "kind", "part", "start", "change", "use",
    "important", "idea", "system", "result", "actually", "called", "between", "might", "three",
    "remember", "equation", "whole", "model", "problem", "process", "value", "effect", "form", "level", "state",
    "order", "term", "small", "large", "general", "rate", "energy", "structure", "function", "theory", "data",
    "evidence", "argument", "approach", "quantity", "measure", "property", "relation", "condition", "assume",
    "notice", "consider", "compare", "explain", "describe", "define", "show", "write", "draw", "follow",
    "increase", "decrease", "depend", "suppose", "observe", "produce", "require", "involve", "represent",
    "therefore", "however", "although", "instead", "whereas", "roughly", "exactly", "simply", "directly",
    "tomorrow", "yesterday", "lecture", "slide", "board", "exam", "homework", "chapter", "section", "textbook",
};

// The most frequent Chinese characters of ordinary text, most frequent first.
const char16_t commonChars[] =
    u"的一是了我不人在他有这个上们来到时大地为子中你说生国年着就那和要她出也得里后自以会家可下而过天去能对小多"
    u"然于心学么之都好看起发当没成只如事把还用第样道想作种开美总从无情己面最女但现前些所同日手又行意动方期它头经"
    u"长儿回位分爱老因很给名法间斯知世什两次使身者被高已亲其进此话常与活正感见明问力理尔点文几定本公特做外孩相西"
    u"果走将月十实向声车全信重三机工物气每并别真打太新比才便夫再书部水像眼等体却加电主界门利海受听表德少克代员许"
    u"先口由死安写性马光白或住难望教命花结乐色更拉东神记处让母父应直字场平报友关放至张认接告入笑内英军候民岁往"
    u"何度山觉路带万男边风解叫任金快原吃妈变通师立象数四失满战远格士音轻目条呢病始达深完今提求清王化空业思切怎非"
    u"找片罗钱吗语元喜曾离飞科言干流欢约各即指合反题必该论交终林请医晚制球决传画保读运及则房早院量苦火布品近"
    u"坐产答星精视五连司巴奇管类未朋且婚台夜青北队久乎越观落尽形影红爸百令周吧识步希亚术留市半热送兴造谈容极随演"
    u"收首根讲整式取照办强石古华拿计您装似足双妻尼转诉米称丽客南领节衣站黑刻统断福城故历惊脸选包紧争另建维绝树"
    u"系伤示愿持千史谁准联妇纪基买志静阿诗独复痛消社算义竟确酒需单治卡幸兰念举仅钟怕共毛句息功官待究跟穿室易游程"
    u"号居考突皮哪费倒价图具刚脑永歌响商礼细专黄块脚味灵改据般破引食仍存众注笔甚某沉血备习校默务土微娘须试怀料调"
    u"广苏显赛查密议底列富梦错座参八除跑亮假印设线温虽掉京初养香停际致阳纸李纳验助激够严证帝饭忘趣支春集丈木研"
    u"班普导顿睡展跳获艺六波察群皇段急庭创区奥器谢弟店否害草排背止组州朝封睛板角况曲馆育忙质河续哥呼若推境遇雨标"
    u"姐充围案伦护冷警贝著雪索剧啊船险烟依斗值帮汉慢佛肯闻唱沙局伯族低玩资屋击速顾泪洲团圣旁堂兵七露园牛哭旅街劳"
    u"型烈姑陈莫鱼异抱宝权鲁简态级票怪寻杀律胜份汽右洋范床舞秘午登楼贵吸责例追较职属渐左录丝牙党继托赶章智冲叶胡"
    u"吉卖坚喝肉遗救修松临藏担戏善卫药悲敢靠伊村戴词森耳差短祖云规窗散迷油旧适乡架恩投弹铁博雷府压超负勒杂醒洗采"
    u"毫嘴毕九冰既状乱景席珍童顶派素脱农疑练野按犯拍征坏骨余承置彩灯巨琴免环姆暗换技翻束增忍餐洛塞缺忆判欧层付"
    u"阵玛批岛项狗休懂武革良恶恋委拥娜妙探呀营退摇弄桌熟诺宣银势奖宫忽套康供优课鸟喊降夏困刘罪亡鞋健模败伴守挥鲜"
    u"财孤枪禁恐伙杰迹妹遍盖副坦牌江顺秋萨菜划授归浪听凡预奶雄升编典袋莱含盛济蒙棋端腿招释介烧误";

// One generator serves all the draws of a lesson, and each draw moves it on, so equal seeds give
// equal text only while the calls come in the same order.
struct Words {
    std::mt19937 rng;

    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }
    // Both ends are included, and lo must not be above hi.
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return uniform() < p; }
    // A rank in [0, n), the lower the likelier (a Zipf-like curve).
    std::size_t zipf(std::size_t n) {
        // With u drawn from 0 to 1, the rank is (n + 1)^u - 1 rounded down. For n = 99, u = 0.5
        // gives 10 - 1 = 9, so about half of the draws fall among the first nine ranks of 99. The
        // cap at n - 1 keeps a draw rounded up to the top end inside the range. n must be at least
        // 1, as n - 1 would wrap around for zero.
        const double x = std::pow(double(n) + 1, uniform()) - 1;
        return std::min(n - 1, std::size_t(x));
    }

    // A rarer word: names, numbers and terms a lecture mentions once.
    QString rare() {
        static const char* const onsets[] = {"b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "v",
                                             "br", "cr", "st", "tr", "pl", "gr", "th", "sh", "ch", "qu"};
        static const char* const vowels[] = {"a", "e", "i", "o", "u", "ea", "io", "ou", "ai", "y"};
        static const char* const codas[] = {"", "", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ng"};
        // One of about 60,000 words, the first ones likelier.
        std::mt19937 word(std::uint32_t(zipf(60000)) * 2654435761u + 17);
        QString out;
        const int syllables = 1 + int(word() % 3);
        for (int s = 0; s < syllables; ++s)
            out += QLatin1String(onsets[word() % std::size(onsets)]) + QLatin1String(vowels[word() % std::size(vowels)]) +
                   QLatin1String(codas[word() % std::size(codas)]);
        return out;
    }

    // One sentence of about `count` words of the subject, and its Chinese.
    std::pair<QString, QString> sentence(const Subject& subject, int count) {
        QStringList en;
        QString zh;
        // English letters not yet matched by Chinese. They are turned into characters when a term
        // comes up and at the sentence's end.
        int letters = 0;
        const auto chinese = [&](int chars) {
            // The array ends in a null character, which the - 1 keeps out of the draw.
            for (int i = 0; i < chars; ++i) zh += QChar(commonChars[zipf(std::size(commonChars) - 1)]);
        };
        // A term counts as one word here even when it is two, like "channel capacity", so a
        // sentence can run a little over the count.
        while (en.size() < count) {
            const double p = uniform();
            QString word;
            // Of the words, 6 in 100 are terms, the next 6 are rare ones and the other 88 are
            // common, so an eighteen-word sentence holds about one term on average.
            if (p < 0.06) {
                const LectureTerm& term = subject.terms[zipf(subject.terms.size())];
                word = term.en;
                // The translation says the term where the English does, in its own words around it.
                chinese(int(std::lround(letters / 2.6)));
                // The letters before the term are now paid for: 26 of them gave 10 characters. The
                // term's own letters are not added, because its translation follows directly.
                letters = 0;
                zh += term.zh;
            } else if (p < 0.12) {
                word = rare();
                letters += int(word.size());
            } else {
                word = QString::fromLatin1(commonWords[zipf(std::size(commonWords))]);
                letters += int(word.size());
            }
            en << word;
        }
        // Covers the words after the last term, or the whole sentence if no term came up.
        chinese(int(std::lround(letters / 2.6)));
        zh.insert(zh.size() / 2, u'，');
        zh += u'。';
        QString text = en.join(QLatin1Char(' '));
        // Needs a non-empty text, so count must be at least 1.
        text[0] = text[0].toUpper();
        return {text + QLatin1Char('.'), zh};
    }
};

} // namespace

// The pairs are spelled as in subjects(), in both languages, and must stay so, or a search for
// them would miss the lessons written from there.
const std::vector<LectureTerm>& lectureSearchTerms() {
    static const std::vector<LectureTerm> terms = {
        {"mitochondria", "线粒体"}, {"entropy", "熵"}, {"parliament", "议会"}, {"eigenvalue", "特征值"},
        {"photosynthesis", "光合作用"}, {"channel capacity", "信道容量"}, {"xylem", "木质部"},
    };
    return terms;
}

QString writeLecture(const QString& root, int index, const LectureShape& shape) {
    // The seed and the lesson number together start the generator, so a lesson's text doesn't
    // depend on which others were written before it. Seed 7 and lesson 2 give 7000021 + 2 =
    // 7000023.
    Words words{std::mt19937(shape.seed * 1000003u + std::uint32_t(index))};
    // Subjects take turns: of the ten, lesson 23 gets number 3, Information Theory, and as 23 / 10
    // + 1 = 3 its title is "Information Theory 3". The index must not be negative.
    const Subject& subject = subjects()[std::size_t(index) % subjects().size()];
    // About one lecture a day over the years of a degree, newest last.
    const QDateTime at = QDateTime(QDate(2022, 9, 1), QTime(8, 0), Qt::UTC)
                             .addSecs(qint64(index) * 86400 + qint64(words.between(0, 10)) * 3600);
    const QString title = QStringLiteral("%1 %2").arg(QLatin1String(subject.title)).arg(index / int(subjects().size()) + 1);
    // The start lies between 08:00 and 18:00 of the lesson's own day, so no two lessons share a
    // date and the names sort in the order of their numbers.
    const QString folder = root + QLatin1Char('/') + at.toString(QStringLiteral("yyyy-MM-dd HHmm ")) + title;
    QDir().mkpath(folder);

    // The transcript: each sentence heard with its words' timings, written once with its translation.
    std::vector<Chunk> chunks;
    // The count must not be negative, since the cast would turn it into a huge size.
    chunks.reserve(std::size_t(shape.sentences));
    QByteArray transcript;
    double sec = 0;
    for (int s = 0; s < shape.sentences; ++s) {
        Chunk c;
        c.id = seededUuid(words.rng);
        auto [en, zh] = words.sentence(subject, 18);
        c.en = std::move(en);
        c.zh = std::move(zh);
        c.startSec = sec;
        std::vector<TranscriptWordTiming> timings;
        double t = sec;
        // The split is on spaces, so a two-word term gets two timings and the last word keeps its
        // full stop. A three-letter word lasts 0.12 + 3 * 0.04 = 0.24 seconds, and the next one
        // starts 0.05 later, at 0.29 if it began at 0.
        for (const QString& word : c.en.split(QLatin1Char(' '))) {
            // Times in milliseconds, as the recogniser gives them.
            const double length = 0.12 + 0.04 * double(word.size());
            timings.push_back({word, std::round(t * 1000) / 1000, std::round((t + length) * 1000) / 1000});
            t += length + 0.05;
        }
        c.endSec = std::round(t * 1000) / 1000;
        c.wordTimings = std::move(timings);
        // A pause of 0.4 seconds separates sentences, so their times don't overlap. The next one
        // starts from the rounded value, which keeps its times in step with those written.
        sec = std::round((t + 0.4) * 1000) / 1000;
        // Encoded before the move below, which leaves c without its text and timings.
        transcript += encodeTranscriptLine(c) + '\n';
        chunks.push_back(std::move(c));
    }
    QFile file(folder + QStringLiteral("/transcript.jsonl"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(transcript);
    file.close();

    // Cards made by hand: a question and the student's own points, each but the last citing a sentence.
    LessonCanvas canvas = LessonCanvas::fresh(title);
    // Without sentences no card is made, as there would be nothing to draw a citation from.
    for (int k = 0; k < shape.cards && !chunks.empty(); ++k) {
        NoteCard card;
        card.id = seededUuid(words.rng);
        card.createdAt = at;
        const auto [titleEn, titleZh] = words.sentence(subject, 5);
        card.titleEn = titleEn;
        card.titleZh = titleZh;
        const std::size_t first = std::size_t(words.between(0, int(chunks.size()) - 1));
        for (int p = 0; p < shape.pointsPerCard; ++p) {
            // The points cite consecutive sentences, held at the last one. With 1200 sentences,
            // four points and first = 1198, the first three points cite 1198, 1199 and 1199, and
            // the fourth gets no span.
            const Chunk& cited = chunks[std::min(chunks.size() - 1, first + std::size_t(p))];
            std::vector<AudioSpan> spans;
            if (p + 1 < shape.pointsPerCard)
                spans.push_back(AudioSpan{cited.startSec, cited.endSec, cited.id, AudioSpan::Precision::sentence});
            const auto [en, zh] = words.sentence(subject, 10);
            card.points.emplace_back(seededUuid(words.rng), en, zh, p == 0, NoteSource::mine, std::move(spans), true);
        }
        // The card runs through the sentence at first + pointsPerCard, so one that starts at
        // sentence 10 with four points ends with sentence 14, or with the last sentence if that
        // comes sooner.
        card.startSec = chunks[first].startSec;
        card.endSec = chunks[std::min(chunks.size() - 1, first + std::size_t(shape.pointsPerCard))].endSec;
        card.userEdited = true;
        // Cards fill a grid six to a row: card 7 goes to column 1 of row 1, at x = 360 and y =
        // 300.
        card.x = 40 + 320 * (k % 6);
        card.y = 40 + 260 * (k / 6);
        canvas.cards.push_back(std::move(card));
    }
    Migration::writeCanvas(canvas, folder);
    return folder;
}

} // namespace libtest
