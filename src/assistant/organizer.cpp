/*
 * Turns a stretch of lesson sentences into a note card, first as a raw copy and then through the
 * language model. organize() numbers the sentences, sends them and hands the answer to
 * decodeTagged(), which maps the line numbers back to sentences; both steps must therefore see the
 * same list in the same order. Cited lines, proposed questions and exam marks are checked against
 * the sentences before they reach the card. The schema, prompt, URL and patterns are built on
 * first use and only read afterwards.
 */
#include "organizer.h"

#include "claude_settings.h"
#include "records/diag.h"
#include "records/ids.h"
#include "records/text.h"

#include <QDateTime>

#include <algorithm>
#include <set>

namespace pelmor::Organizer {

namespace {

// Must stay identical to the mark in rule 5 of the system prompt: decodeTagged() removes it by
// exact text, so a differently written mark would slip through.
const QString kExamMark = QStringLiteral("（考试重点）");

JValue typed(const char* type) {
    JValue o = JValue::object();
    o.set("type", type);
    return o;
}

JValue arrayOf(JValue items) {
    JValue o = typed("array");
    o.set("items", std::move(items));
    return o;
}

JValue strings(std::initializer_list<const char*> names) {
    JValue::Array out;
    for (const char* n : names) out.emplace_back(n);
    return JValue(std::move(out));
}

// ---- the answer record ----

struct OutPoint {
    // Either text may be blank, but not both. The numbers in src are still the model's own,
    // counted from 1 and unchecked until evidence() looks at them.
    QString en;
    QString zh;
    bool isKey = false;
    std::optional<std::vector<std::int64_t>> src;
};

struct Out {
    QString titleEn;
    QString titleZh;
    std::vector<OutPoint> points;
    std::optional<std::vector<std::int64_t>> questionLines;
};

std::int64_t lineNumber(const QJsonValue& v) { return jsonval::integer(v, "line number"); }

// Checks the shape only; ranges, duplicates and blank texts are left to decodeTagged(). The two
// line lists are read as optional although the schema requires them, so an answer without them can
// still give a card.
Out decodeOut(const QJsonObject& json) {
    JsonReader r(json);
    Out out;
    out.titleEn = r.string("titleEn");
    out.titleZh = r.string("titleZh");
    out.points = r.list("points", [](const QJsonValue& v) {
        JsonReader p(jsonval::object(v, "points"));
        return OutPoint{p.string("en"), p.string("zh"), p.boolean("isKey"), p.optList("src", lineNumber)};
    });
    out.questionLines = r.optList("questionLines", lineNumber);
    return out;
}

bool blank(const QString& text) { return trimWhitespace(text).isEmpty(); }

// The point's audio, and the sentences it cites when every span names one.
struct Evidence {
    // The pointers in cited refer into the sentence list given to evidence(), so that list must
    // outlive them. With the card-range fallback cited stays empty, and the point then cannot keep
    // an exam mark.
    std::vector<AudioSpan> spans;
    std::vector<const Chunk*> cited;
};

// Falls back to the card's whole time range when src is missing, empty, repeats a number or has
// one outside the list. One bad number discards the whole citation: with 10 sentences, [3, 12]
// gives the card range, not sentence 3.
Evidence evidence(const std::optional<std::vector<std::int64_t>>& src, const std::vector<Chunk>& chunks,
                  const NoteCard& card, const QSet<QUuid>& questionIDs) {
    const Evidence cardRange{{AudioSpan{card.startSec, card.endSec, std::nullopt, AudioSpan::Precision::cardRange}}, {}};
    if (!src || src->empty()) return cardRange;
    // The set exposes repeats by its smaller size ([4, 4] becomes one number) and puts the spans
    // in transcript order, so [5, 2] yields sentence 2, then 5.
    const std::set<std::int64_t> numbers(src->begin(), src->end());
    if (numbers.size() != src->size()) return cardRange; // a number named twice
    if (*numbers.begin() < 1 || *numbers.rbegin() > std::int64_t(chunks.size())) return cardRange;
    Evidence out;
    for (std::int64_t n : numbers) {
        const Chunk& chunk = chunks[size_t(n - 1)];
        if (questionIDs.contains(chunk.id)) continue; // a question never serves as evidence
        out.spans.push_back(AudioSpan{chunk.startSec, chunk.endSec, chunk.id, AudioSpan::Precision::sentence});
        out.cited.push_back(&chunk);
    }
    return out.spans.empty() ? cardRange : out;
}

QString layout(std::initializer_list<QString> parts) {
    QStringList out;
    for (const QString& p : parts) out << p;
    return out.join(QLatin1Char('\n'));
}

} // namespace

// The setting is read on the first call only; changing it later has no effect until the program
// restarts.
QUrl endpoint() {
    static const QUrl url = ClaudeSettings::messagesUrl(ClaudeSettings::endpointBase());
    return url;
}

// The keys must match those decodeOut() reads and the prompt names. The schema fixes types and
// required keys only; the limit of 1 to 5 points is stated in the prompt.
const JValue& outputSchema() {
    static const JValue schema = [] {
        JValue pointProps = JValue::object();
        pointProps.set("en", typed("string")).set("zh", typed("string")).set("isKey", typed("boolean"))
            .set("src", arrayOf(typed("integer")));
        JValue point = typed("object");
        point.set("properties", pointProps).set("required", strings({"en", "zh", "isKey", "src"}))
            .set("additionalProperties", false);

        JValue props = JValue::object();
        props.set("titleEn", typed("string")).set("titleZh", typed("string")).set("points", arrayOf(point))
            .set("questionLines", arrayOf(typed("integer")));
        JValue s = typed("object");
        s.set("properties", props).set("required", strings({"titleEn", "titleZh", "points", "questionLines"}))
            .set("additionalProperties", false);
        return s;
    }();
    return schema;
}

// The prompt describes the format made by numberedTranscript(), including the [提问] tag and the
// indented （） line, so the two must change together. Rules 5, 6 and 7 have counterparts in code:
// statesExam(), the question skip in evidence() and acceptsProposedQuestion().
const QString& systemPrompt() {
    static const QString prompt = QStringLiteral(
        "你是一名课堂笔记助手。你会收到英国一所大学某堂课中一段讲授的英文逐字稿：每行一句，行首是行号「[n]」；"
        "某行下面缩进、放在（）里的中文是机器翻译，只作参考，可能有错。\n"
        "\n"
        "请把这一段整理成一张笔记卡片，包含 titleEn、titleZh、points 和 questionLines 四个字段。\n"
        "\n"
        "1. titleEn 用不超过 8 个英文单词概括这一段的主题；titleZh 是与之对应的中文标题。\n"
        "2. points 写 1 到 5 条要点，内容少就少写。en 是英文要点，可以改写讲者的原话，但要保留专业术语；"
        "zh 是准确、通顺的中文要点。\n"
        "3. 每条要点的 src 列出它所依据的逐字稿行号，一个或几个；只列真正支撑这条要点的句子，不要把整段都列进去；"
        "拿不准时给空数组。\n"
        "4. 定义、公式、结论，以及老师明确强调的内容（比如说了 important、remember、key point、make sure），"
        "isKey 设为 true。\n"
        "5. 考试标记：只有老师在逐字稿里明说这部分内容会考时，才在 zh 的末尾加上「（考试重点）」，同时把 isKey 设为 true，"
        "并把说这句话的行号放进 src。这类说法例如 'will be on the exam'、'is on the exam'、'is on the final'、"
        "'you will be tested on this'、'examinable'、'a typical exam question'、'comes up in the midterm'。"
        "句子里必须有考试类名词：只有 test、examine 这类动词而意思是别的（测试水质、检测样本、检查病人、测试软件）不算；"
        "只是提到 exam 这个词（比如什么时候考试、某道考题当年是怎么印的）也不算；疑问句、条件句、转述别人的话，"
        "以及同一句里带否定或收回说法的，都不算。拿不准就不加。\n"
        "6. 行号后面标着「[提问]」的行，是听众（学生）向老师提的问题：它们不能单独成为要点，也不要写「有学生提问」"
        "这类要点；如果老师的回答有价值，要点引用回答所在的行，而不是提问的那一行。\n"
        "7. questionLines 列出听众提问所在的行号。只收明显是听众在向老师提问、打断老师，或请老师重复、解释的句子，例如 "
        "'Sorry, could you repeat the last formula?'、'Excuse me, what does that symbol mean?'、"
        "'Can I ask why we divide by n minus one?'。老师自己的设问、抛给全班的问题和附加疑问句一律不算，例如 "
        "'So what does this tell us?'、'Why would that be?'、'Does anyone know the answer?'、"
        "'This curve is linear, right?'。已经标了「[提问]」的行也要列入。拿不准就不列；一个都没有时给空数组。\n"
        "8. 所有文字里都不能出现英文双引号：英文里引用词语用单引号，中文里用「」。\n"
        "9. 即使这一段大多是闲聊或听不清，也要如实写出要点，不要编造任何内容。");
    return prompt;
}

// The range runs from the first sentence's start to the last one's end, so the sentences must be
// in time order. Index 3 gives "Segment 3" and a Chinese title with the first 40 graphemes of the
// opening sentence; the ellipsis follows even when that sentence is shorter.
std::optional<NoteCard> rawCard(std::span<const Chunk> chunks, int index) {
    if (chunks.empty()) return std::nullopt;
    NoteCard card;
    card.id = newUuid();
    card.createdAt = QDateTime::currentDateTimeUtc();
    card.startSec = chunks.front().startSec;
    card.endSec = chunks.back().endSec;
    card.titleEn = QStringLiteral("Segment ") + QString::number(index);
    card.titleZh = QStringLiteral("第 ") + QString::number(index) + QStringLiteral(" 段（未整理）· ") +
                   graphemePrefix(chunks.front().en, 40) + QStringLiteral("…");
    // Each point keeps its sentence's id and exact times, so a raw card has sentence-level
    // evidence from the start.
    for (const Chunk& c : chunks)
        card.points.emplace_back(newUuid(), c.en, c.zh, false, NoteSource::teacher,
                                 std::vector<AudioSpan>{{c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence}},
                                 false);
    card.isRaw = true;
    return card;
}

// The position in the list is the only link between a number and its sentence: "[1]" is chunks[0],
// and evidence() subtracts the 1 again.
QString numberedTranscript(const std::vector<Chunk>& chunks, const QSet<QUuid>& questionIDs) {
    QStringList lines;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        QString line = QLatin1Char('[') + QString::number(i + 1) + QLatin1Char(']');
        if (questionIDs.contains(c.id)) line += QStringLiteral("[提问]");
        line += QLatin1Char(' ') + c.en;
        if (!c.zh.isEmpty()) line += QStringLiteral("\n    （") + c.zh + QStringLiteral("）");
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// Only the start counts, so a sentence running past the card's end still belongs to it. For a card
// from 60 to 120 s, a start at 59.995 is in and one at 59.98 is out.
std::vector<Chunk> cardSentences(const NoteCard& card, const std::vector<Chunk>& chunks) {
    std::vector<Chunk> out;
    for (const Chunk& c : chunks)
        if (c.startSec >= card.startSec - 0.01 && c.startSec <= card.endSec + 0.01) out.push_back(c);
    return out;
}

// The instructions travel in the system field and the user message holds nothing but the
// transcript.
ClaudeRequest makeRequest(const QString& transcript, const QString& apiKey) {
    JValue message = JValue::object();
    message.set("role", "user").set("content", transcript);
    JValue format = JValue::object();
    format.set("type", "json_schema").set("schema", outputSchema());
    JValue outputConfig = JValue::object();
    outputConfig.set("format", format);
    JValue body = JValue::object();
    body.set("model", "claude-sonnet-4-6").set("max_tokens", 1200).set("system", systemPrompt())
        .set("messages", JValue::Array{message}).set("output_config", outputConfig);

    ClaudeRequest r;
    r.url = endpoint();
    r.headers = {{"content-type", "application/json"}, {"x-api-key", apiKey.toUtf8()},
                 {"anthropic-version", "2023-06-01"}};
    r.body = writeJson(body, {.sortKeys = false, .pretty = false});
    r.timeoutSec = 60;
    return r;
}

QString request(const QString& transcript, const QString& apiKey, const CancelToken& cancel) {
    return ClaudeRequestGate::shared().text(makeRequest(transcript, apiKey), cancel);
}

// Works in a fixed order: parse, reject unusable answers, settle the questions, then build the
// points. Questions come first because a sentence newly recognised as one must no longer support a
// point.
TaggedCard decodeTagged(const QString& answer, const NoteCard& card, const std::vector<Chunk>& chunks,
                        const QSet<QUuid>& questionIDs) {
    // Prose or a code fence around the object is dropped.
    QString text = trimWhitespace(answer);
    // Cutting from the first opening to the last closing brace keeps nested objects whole. Text
    // without such a pair is left for the parser to reject.
    if (const qsizetype first = text.indexOf(QLatin1Char('{')); first >= 0) {
        const qsizetype last = text.lastIndexOf(QLatin1Char('}'));
        if (last > first) text = text.mid(first, last - first + 1);
    }
    Out out;
    try {
        out = decodeOut(parseJsonObject(text.toUtf8()));
    } catch (const DecodeError&) {
        throw Failure::badResponse();
    }
    // One title language is enough, but a single point blank in both languages rejects the whole
    // answer, whereas bad line numbers only cost a point its exact evidence.
    if (out.points.empty() || (blank(out.titleEn) && blank(out.titleZh))) throw Failure::badResponse();
    for (const OutPoint& p : out.points)
        if (blank(p.en) && blank(p.zh)) throw Failure::badResponse();

    TaggedCard result;
    QSet<QUuid> questions = questionIDs;
    if (out.questionLines) {
        // Repeated numbers collapse here and numbers out of range are skipped, so a faulty list
        // never fails the answer.
        const std::set<std::int64_t> lines(out.questionLines->begin(), out.questionLines->end());
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (std::int64_t n : lines) {
            if (n < 1 || n > std::int64_t(chunks.size())) continue;
            const Chunk& chunk = chunks[size_t(n - 1)];
            // Sentences already known as questions get no second tag, though the prompt asks the
            // model to list them too.
            if (questions.contains(chunk.id) || !QuestionTagger::acceptsProposedQuestion(chunk.en)) continue;
            result.questionTags.push_back(ChunkTag{chunk.id, ChunkTag::Kind::question, true, ChunkTag::By::ai, now});
            questions.insert(chunk.id);
        }
    }

    std::vector<NotePoint> points;
    for (const OutPoint& p : out.points) {
        // Takes the enlarged set, not questionIDs, so questions found in this same answer are
        // excluded as well.
        Evidence ev = evidence(p.src, chunks, card, questions);
        QString zh = p.zh;
        const bool stated = std::any_of(ev.cited.begin(), ev.cited.end(), [](const Chunk* c) { return statesExam(c->en); });
        // The mark stays if at least one cited sentence states an exam; otherwise every occurrence
        // in the text goes. isKey is left as the model set it.
        if (!stated) zh.remove(kExamMark);
        points.emplace_back(newUuid(), p.en, zh, p.isKey, NoteSource::ai, std::move(ev.spans), false);
    }
    // Only the user's own points are carried over; the raw "teacher" points and those of an
    // earlier organising are replaced.
    for (const NotePoint& p : card.points)
        if (p.source == NoteSource::mine) points.push_back(p);

    // Copying the card first preserves its id, creation time and time range.
    result.card = card;
    result.card.titleEn = out.titleEn;
    result.card.titleZh = out.titleZh;
    result.card.points = std::move(points);
    result.card.isRaw = false;
    return result;
}

TaggedCard organize(const NoteCard& card, const std::vector<Chunk>& chunks, const QSet<QUuid>& questionIDs,
                    const QString& apiKey, const CancelToken& cancel) {
    if (apiKey.isEmpty()) throw Failure::noKey();
    const QString transcript = numberedTranscript(chunks, questionIDs);
    // Even a sentence with empty text yields "[1] ", so an empty transcript means there were no
    // sentences.
    if (transcript.isEmpty()) throw Failure::badResponse();
    // Runs at most twice. The request stands outside the try block, so a cancellation or a gate
    // failure leaves at once without a retry; only a failed decoding reaches the handler.
    for (bool retried = false;; retried = true) {
        const QString answer = request(transcript, apiKey, cancel);
        try {
            return decodeTagged(answer, card, chunks, questionIDs);
        } catch (const Failure& f) {
            // Set before the retry decision, so the first failure shows on the banner even when a
            // second request follows.
            ClaudeServiceStatus::shared().setMessage(f.description());
            if (f.kind() != Failure::Kind::badResponse || retried) throw;
            diag("organize", QStringLiteral("返回格式无法解析，重试一次"));
        }
    }
}

// ---- exam statements ----

const IcuRegex& examPattern() {
    static const IcuRegex re = [] {
        // A bare "final" counts only before punctuation, the end of the text or a listed linking
        // word: "is on the final." matches, "is in the final chapter" does not.
        const QString noun = QStringLiteral(
            R"((?:exam|exams|examination|examinations|midterm|midterms|final\s+exam|final\s+exams|finals|)"
            R"(final(?=\s*(?:[.,;:!?]|$|\s+(?:and|or|so|too|as|next|this|in|on|at|for|which|that|when)\b))|)"
            R"(quiz|quizzes|assessment|assessments))");
        // The Comments flag makes the regex ignore literal spaces and line breaks, which allows
        // one alternative per line; a space to be matched must be written as \s.
        const QString pattern = layout({
            QStringLiteral(R"(\b(?:)"),
            QStringLiteral(R"(  (?:will|'ll|would|is|are|'s|'re|be|going\s+to\s+be|may\s+be|might\s+be|could\s+be|definitely|certainly)\s+(?:\w+\s+){0,2}?(?:on|in|for)\s+(?:the\s+|your\s+|this\s+|next\s+|that\s+|my\s+|our\s+)?)") + noun + QStringLiteral(R"(\b)"),
            QStringLiteral(R"(| \b(?:you|we|I|they|everyone|everybody|students)\b(?:'ll|'re)?(?:\s+\w+){0,3}?\s+(?:tested|examined|assessed|quizzed)\s+(?:on|about)\b)"),
            QStringLiteral(R"(| \b(?:I|we)\b(?:'ll)?\s+(?:(?:will|would|shall|might|may|could|am\s+going\s+to|are\s+going\s+to|going\s+to)\s+)?(?:also\s+|definitely\s+|certainly\s+)?(?:test|examine|quiz|assess)\s+(?:you|everyone|everybody|the\s+class|students)\b)"),
            QStringLiteral(R"(| \bexaminable\b)"),
            QStringLiteral(R"(| \bassessable\b)"),
            QStringLiteral(R"(| \b(?:an?|typical|classic|classical|favourite|favorite|common|standard|good|possible|likely|obvious|perfect|great|nice|easy)\s+(?:\w+\s+)?(?:exam|examination|midterm|quiz|test)\s+(?:question|questions|topic|topics|material)\b)"),
            QStringLiteral(R"(| \b(?:question|questions)\s+(?:on|about)\s+(?:\w+\s+){0,3}?(?:in|on|for)\s+(?:the\s+)?)") + noun + QStringLiteral(R"(\b)"),
            QStringLiteral(R"(| \b(?:comes?|come|coming|appears?|appear|shows?\s+up|show\s+up|turns?\s+up|turn\s+up)\s+(?:\w+\s+){0,2}?(?:in|on)\s+(?:the\s+|your\s+|every\s+|each\s+)?)") + noun + QStringLiteral(R"(\b)"),
            QStringLiteral(R"(| \bexpect\s+(?:\w+\s+){0,4}?(?:in|on)\s+(?:the\s+)?)") + noun + QStringLiteral(R"(\b)"),
            QStringLiteral(")"),
        });
        return IcuRegex(pattern, IcuRegex::CaseInsensitive | IcuRegex::Comments);
    }();
    return re;
}

const IcuRegex& examNegation() {
    // "n't" stands outside the leading word boundary because it follows a letter, as in "isn't";
    // "cannot" needs its own entry because "not" has no boundary inside it.
    static const IcuRegex re(QStringLiteral(R"(\b(?:not|no|never|none|nothing|neither|nor|nope|cannot)\b|n't\b)"),
                             IcuRegex::CaseInsensitive);
    return re;
}

const IcuRegex& examQuestion() {
    // The opening words catch questions transcribed without a question mark, such as "Will this be
    // on the exam". A statement opening with "When" or "What" is vetoed too.
    static const IcuRegex re(
        QStringLiteral(R"(\?|^\s*(?:is|are|am|will|would|does|do|did|can|could|should|shall|might|may|was|were|has|have|what|which|when|where|how|why|who|whom|whose)\b)"),
        IcuRegex::CaseInsensitive);
    return re;
}

const IcuRegex& examHedge() {
    // "Might" and "may" are absent, so "It might be on the exam" still counts as a statement.
    static const IcuRegex re(
        QStringLiteral(R"(\b(?:if|whether|unless|in\s+case|asked|asking|asks|wonder|wonders|wondering|wondered|suppose|supposing|doubt|doubts|doubtful|unlikely|probably\s+not|hardly)\b)"),
        IcuRegex::CaseInsensitive);
    return re;
}

// The vetoes look at the whole sentence, not just the matched part: "This will be on the exam, but
// not the proof" is refused because of "not".
bool statesExam(const QString& en) {
    return examPattern().contains(en) && !examNegation().contains(en) && !examQuestion().contains(en) &&
           !examHedge().contains(en);
}

} // namespace pelmor::Organizer
