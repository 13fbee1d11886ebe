#include "insights_request.h"

#include "claude_failure.h"
#include "insight_ids.h"
#include "organizer.h"
#include "records/error.h"
#include "records/ids.h"
#include "records/json.h"
#include "records/text.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>

namespace pelmor::InsightsEngine {

namespace {

const QChar kLineFeed = QLatin1Char('\n');

// The point text of the user text: zh（en）, or whichever of the two is there.
QString pointText(const NotePoint& p) {
    const QString zh = trimWhitespace(p.zh);
    const QString en = trimWhitespace(p.en);
    if (!zh.isEmpty() && !en.isEmpty()) return zh + QStringLiteral("（") + en + QStringLiteral("）");
    return zh.isEmpty() ? en : zh;
}

// ---- The answer as decoded: every field optional, one bad element never fails the answer. ----

struct OutTodo {
    std::optional<QString> kind, text, due, quote;
    std::optional<std::int64_t> src;
};
struct OutSummary {
    std::optional<QString> zh, en;
    std::optional<std::vector<std::int64_t>> cardIndex;
};
struct OutQuiz {
    std::optional<QString> question, answer, quote;
    std::optional<std::int64_t> src;
};

// An absent list means the answer lacked that section; an empty one means the model had nothing to
// give. decode treats the two differently. `malformed` adds up over all three lists.
struct Out {
    std::optional<std::vector<OutTodo>> todos;
    std::optional<std::vector<OutSummary>> summary;
    std::optional<std::vector<OutQuiz>> quiz;
    int malformed = 0;
};

// The values are matched to OutTodo's members by position. Four of them share one type, so a
// swapped pair would still compile.
OutTodo readTodo(const QJsonObject& o) {
    JsonReader r(o);
    return {r.optString("kind"), r.optString("text"), r.optString("due"), r.optString("quote"), r.optInteger("src")};
}
OutSummary readSummary(const QJsonObject& o) {
    JsonReader r(o);
    return {r.optString("zh"), r.optString("en"),
            r.optList("cardIndex", [](const QJsonValue& v) { return jsonval::integer(v, "cardIndex"); })};
}
OutQuiz readQuiz(const QJsonObject& o) {
    JsonReader r(o);
    return {r.optString("question"), r.optString("answer"), r.optString("quote"), r.optInteger("src")};
}

// A list that must be an array when present; its elements that fail to decode are counted, not kept.
template <typename T, typename F>
std::optional<std::vector<T>> readEntries(const QJsonObject& top, const char* key, F read, int& malformed) {
    const QJsonValue v = top.value(QLatin1String(key));
    // An explicit null counts as absent, but another value that is no array fails the whole
    // answer.
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isArray()) throw Organizer::Failure::badResponse();
    std::vector<T> out;
    for (const QJsonValue& element : v.toArray()) {
        try {
            out.push_back(read(jsonval::object(element, key)));
        } catch (const DecodeError&) {
            ++malformed;
        }
    }
    return out;
}

Out readOut(const QString& text) {
    QJsonObject top;
    try {
        top = parseJsonObject(text.toUtf8());
    } catch (const DecodeError&) {
        throw Organizer::Failure::badResponse();
    }
    Out out;
    out.todos = readEntries<OutTodo>(top, "todos", readTodo, out.malformed);
    out.summary = readEntries<OutSummary>(top, "summary", readSummary, out.malformed);
    out.quiz = readEntries<OutQuiz>(top, "quiz", readQuiz, out.malformed);
    return out;
}

// The JSON text of an answer: from the first "{" to the last "}" when both are there in that order.
QString jsonPart(const QString& answer) {
    // Drops any prose or code fence around the object: 'Here: {"quiz":[]} done' becomes
    // '{"quiz":[]}'. Without such a pair of braces the trimmed text goes on to readOut, which
    // reports a parse failure as badResponse.
    const QString trimmed = trimWhitespace(answer);
    const qsizetype open = trimmed.indexOf(QLatin1Char('{'));
    const qsizetype close = trimmed.lastIndexOf(QLatin1Char('}'));
    if (open >= 0 && close > open) return trimmed.mid(open, close - open + 1);
    return trimmed;
}

QString numberOrNil(const std::optional<std::int64_t>& n) {
    return n ? QString::number(*n) : QStringLiteral("nil");
}

// The line's own spelling of the quote when a case-blind search finds it; the quote otherwise.
QString lineStretch(const QString& line, const QString& quote) {
    // For the line "Please read Chapter 3." and the quote "please read chapter 3" this gives
    // "Please read Chapter 3". The match has the quote's length, so that many characters are cut
    // from the line.
    const qsizetype at = line.indexOf(quote, 0, Qt::CaseInsensitive);
    return at < 0 ? quote : line.mid(at, quote.size());
}

// Covers the whole sentence, even when the quote is only a part of it.
AudioSpan sentenceSpan(const Chunk& c) {
    return AudioSpan{c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence};
}

// The cited sentence when `src` is a 1-based line number of the transcript.
const Chunk* cited(const std::optional<std::int64_t>& src, const std::vector<Chunk>& chunks) {
    // With 40 sentences, 1 gives the first and 40 the last, while 0 and 41 give null. The pointer
    // leads into `chunks`, so it holds only as long as that vector is unchanged.
    if (!src || *src < 1 || *src > std::int64_t(chunks.size())) return nullptr;
    return &chunks[std::size_t(*src - 1)];
}

} // namespace

// The markers written here, "[n]", "(c)" and 未整理, are the ones systemPrompt explains, so change
// them together. The numbers start at 1, and decode subtracts 1 again. Titles and sentences are
// appended after arg() has run, so a "%1" inside them stays as it is.
QString promptInput(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards) {
    QStringList lines;
    lines << QStringLiteral("【逐字稿】（[n] = 行号）");
    for (std::size_t i = 0; i < chunks.size(); ++i)
        lines << QStringLiteral("[%1] ").arg(i + 1) + chunks[i].en;
    lines << QString();
    lines << QStringLiteral("【笔记卡片】（(c) = 卡片编号）");
    if (cards.empty()) lines << QStringLiteral("（这节课还没有卡片）");
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const NoteCard& card = cards[i];
        QString head = QStringLiteral("(%1) ").arg(i + 1) + card.titleZh + QStringLiteral(" | ") + card.titleEn;
        if (auto range = lineRange(card, chunks))
            head += QStringLiteral(" —— 原文第 [%1]–[%2] 行").arg(range->first + 1).arg(range->second + 1);
        lines << head;
        if (card.isRaw) {
            lines << QStringLiteral("    （未整理：只有原文）");
            continue;
        }
        // Points whose source is `mine` are left out, so their text does not reach the service.
        for (const NotePoint& p : card.points)
            if (p.source != NoteSource::mine) lines << QStringLiteral("    - ") + pointText(p);
    }
    return lines.join(kLineFeed);
}

// Returns the 0-based indexes of the first and last sentence that start within the card's time, or
// nothing when none does. The 0.01 s margin absorbs rounding: a card from 10 to 20 s takes in
// starts of 9.995 and 20.005 but not 20.5. Sentences between those two indexes belong to the range
// even if their own start lies outside it.
std::optional<std::pair<int, int>> lineRange(const NoteCard& card, const std::vector<Chunk>& chunks) {
    const double from = card.startSec - 0.01;
    const double to = card.endSec + 0.01;
    std::optional<std::pair<int, int>> range;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const double s = chunks[i].startSec;
        // Written as a negated "inside" test so that a start that is not a number is skipped too.
        if (!(s >= from && s <= to)) continue;
        if (!range) range = std::pair<int, int>{int(i), int(i)};
        range->second = int(i);
    }
    return range;
}

// The rules stated here are mostly checked again by decode: the allowed kinds, a quote taken from
// the cited line, existing card numbers and at most five summary points and quiz questions. Limits
// such as eight words for a quoted sentence or 40 characters for an answer rest on the prompt
// alone.
const QString& systemPrompt() {
    static const QString prompt = QStringLiteral(
        "你是一名课后笔记助手。下面先是一节英国大学课程的完整英文逐字稿，每行一句，行首的 [n] 是行号；"
        "随后是这节课已经做好的笔记卡片，(c) 是卡片编号，卡片下面列出它的要点；标着「未整理」的卡片只有原文，没有要点。\n"
        "\n"
        "请在一次回答里同时给出 \"todos\"、\"summary\" 和 \"quiz\" 三部分。每一项都必须能在输入里找到依据，不得编造。\n"
        "\n"
        "一、todos：只收老师明确布置给学生的任务，\"kind\" 只能是 \"homework\"、\"deadline\" 或 \"reading\"。\n"
        "- 只收口头明确布置下来的任务，例如 \"Please read chapter 3 before the seminar.\"、"
        "\"Your essay is due next Friday.\"、\"For next week, do questions 1 to 5.\"。"
        "课程内容本身里出现的截止日期、作业或期限（历史叙述、例题、比喻）不算；老师自己对下节课的安排不算；学生的提问也不算。"
        "拿不准就不要收；没有任务时给空数组。\n"
        "- \"text\" 用中文写清要做什么，可以保留英文名词，例如「阅读 Dovrane 第三章」。"
        "\"due\" 逐字照抄逐字稿里的截止说法（如 next Friday、by week 5、before then），绝不换算成日期；没有说截止时间就给空字符串。\n"
        "- \"src\" 是这句话的行号；\"quote\" 必须从这一行原样、连续地复制，不改词、不改标点、不改大小写。"
        "程序会拿 quote 去核对这一行，对不上的条目会被丢弃。\n"
        "\n"
        "二、summary：概括这节课讲了什么，3 到 5 条，内容少就少给。\"zh\" 用中文，\"en\" 用英文；"
        "\"cardIndex\" 列出这一条所依据的一个或多个现有卡片编号。未整理的卡片只要原文确实讲到这一点，也可以引用。\n"
        "\n"
        "三、quiz：出 5 道复习题，每题只考一句话里的知识点；材料不够就少出，绝不为了凑满五道而硬出。"
        "\"question\" 是中文问题，\"answer\" 是一句简短的中文回答。不要出概括整节课的综合题。\n"
        "- 从逐字稿里挑一句能独立成立、至少八个英文单词、明确陈述这个知识点的句子，"
        "其中不能有需要上下文才能看懂的代词或短语；把这一整行复制为 \"quote\"，\"src\" 取它行首的 [n]，不要估计。\n"
        "- 每题只问 quote 直接说出的一个点（一个术语、某人的观点、一个清楚的区分）；"
        "答案只转述 quote 里回答这个问题的那部分，不超过 40 个汉字，不加背景、原因或例子。"
        "禁止出“为什么并举例”“怎么解”“说明并论证”这类题；也不得借别的行或卡片来补全答案。\n"
        "- \"src\" 只能是那一行；一句话被拆成两行时不要拼接，改选另一整行。"
        "不出列举题或多问题，不用代词含义不清的半句话。五道题尽量依据不同的句子。\n"
        "\n"
        "最后：\n"
        "- \"quote\" 和 \"due\" 保留逐字稿原有的大小写、标点和引号（按常规做 JSON 转义），"
        "不要修改逐字稿，不要补句号，也不要把首字母改成大写；其他生成的文字引用原词时用「」标出。\n"
        "- 回答之前逐项检查：\"src\" 那一行确实包含完整的 quote，quote 里没有混进相邻行的内容。");
    return prompt;
}

// Must stay one complete JSON value, because makeRequest pastes it into the body as text without
// parsing it. Every field is required here, yet the readers still take each one as optional and
// leave the checks to decode.
const QByteArray& outputSchema() {
    static const QByteArray schema =
        R"({"type":"object","properties":{)"
        R"("todos":{"type":"array","items":{"type":"object","properties":{"src":{"type":"integer"},)"
        R"("quote":{"type":"string"},"kind":{"type":"string","enum":["homework","deadline","reading"]},)"
        R"("text":{"type":"string"},"due":{"type":"string"}},"required":["src","quote","kind","text","due"],)"
        R"("additionalProperties":false}},)"
        R"("quiz":{"type":"array","items":{"type":"object","properties":{"src":{"type":"integer"},)"
        R"("quote":{"type":"string"},"question":{"type":"string"},"answer":{"type":"string"}},)"
        R"("required":["src","quote","question","answer"],"additionalProperties":false}},)"
        R"("summary":{"type":"array","items":{"type":"object","properties":{)"
        R"("cardIndex":{"type":"array","items":{"type":"integer"}},"zh":{"type":"string"},"en":{"type":"string"}},)"
        R"("required":["cardIndex","zh","en"],"additionalProperties":false}}},)"
        R"("required":["todos","quiz","summary"],"additionalProperties":false})";
    return schema;
}

ClaudeRequest makeRequest(const QString& input, const QString& apiKey) {
    JValue message = JValue::object();
    message.set("role", "user").set("content", input);
    JValue body = JValue::object();
    body.set("model", kModel).set("max_tokens", 4096).set("system", systemPrompt()).set("messages", JValue::Array{message});
    QByteArray text = writeJson(body, {.sortKeys = false, .pretty = false});
    text.chop(1); // the closing brace: the schema goes in as text, unchanged
    // The three braces at the end close "format", "output_config" and the body, whose own brace
    // was cut off above.
    text += R"(, "output_config":{"format":{"type":"json_schema","schema":)" + outputSchema() + "}}}";

    ClaudeRequest r;
    r.url = Organizer::endpoint();
    r.headers = {{"content-type", "application/json"}, {"x-api-key", apiKey.toUtf8()},
                 {"anthropic-version", "2023-06-01"}};
    r.body = text;
    // The body does not ask for streaming, so the connection may stay silent while the model
    // writes. The default of 60 seconds, which also limits silence, could end a long answer early.
    r.timeoutSec = 180;
    return r;
}

// Blocks until the gate returns, so it belongs on a worker thread, as does generate.
QString request(const QString& input, const QString& apiKey, const CancelToken& cancel) {
    return ClaudeRequestGate::shared().text(makeRequest(input, apiKey), cancel);
}

Output decode(const QString& answer, const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards) {
    const Out out = readOut(jsonPart(answer));
    if (!out.todos && !out.summary && !out.quiz) throw Organizer::Failure::badResponse();

    Output result;
    for (int i = 0; i < out.malformed; ++i) result.notes.push_back(QStringLiteral("条目字段类型错误"));

    if (out.todos) {
        int n = 0;
        for (const OutTodo& t : *out.todos) {
            const QString tag = QStringLiteral("todo[%1] ").arg(++n);
            const QString rawKind = t.kind.value_or(QString());
            // Lower-cased first, so "Homework" and "homework" are read alike.
            const auto kind = todoKindTexts.parse(rawKind.toLower());
            if (!kind) {
                result.notes.push_back(tag + QStringLiteral("kind 非法：") + (t.kind ? rawKind : QStringLiteral("nil")));
                continue;
            }
            const QString text = trimWhitespace(t.text.value_or(QString()));
            if (text.isEmpty()) {
                result.notes.push_back(tag + QStringLiteral("text 为空"));
                continue;
            }
            // Comes before the quote check, which needs the line. Past this point `src` is known
            // to hold a value, so the note below may dereference it.
            const Chunk* line = cited(t.src, chunks);
            if (!line) {
                result.notes.push_back(tag + QStringLiteral("src 越界：") + numberOrNil(t.src));
                continue;
            }
            const QString quote = trimWhitespace(t.quote.value_or(QString()));
            if (!InsightRecord::quote(quote, line->en)) {
                result.notes.push_back(tag + QStringLiteral("quote 不是第 %1 行子串：").arg(*t.src) + t.quote.value_or(QString()));
                continue;
            }
            const QString due = trimWhitespace(t.due.value_or(QString()));
            if (!due.isEmpty() && !InsightRecord::quote(due, line->en)) {
                result.notes.push_back(tag + QStringLiteral("due 不是出处子串"));
                continue;
            }
            TodoItem item;
            // Stores the line's own spelling rather than the model's, and the id is then derived
            // from that stored quote.
            item.quote = lineStretch(line->en, quote);
            item.id = todoID(line->id, item.quote);
            item.kind = *kind;
            item.text = text;
            if (!due.isEmpty()) item.due = due;
            item.spans = {sentenceSpan(*line)};
            result.todos.push_back(std::move(item));
        }
    }

    if (out.summary) {
        int n = 0;
        for (const OutSummary& s : *out.summary) {
            const QString tag = QStringLiteral("summary[%1] ").arg(++n);
            const QString zh = trimWhitespace(s.zh.value_or(QString()));
            const QString en = trimWhitespace(s.en.value_or(QString()));
            // One language is enough; a point is refused only when both texts are empty.
            if (zh.isEmpty() && en.isEmpty()) {
                result.notes.push_back(tag + QStringLiteral("内容为空"));
                continue;
            }
            const std::vector<std::int64_t> raw = s.cardIndex.value_or(std::vector<std::int64_t>{});
            // Repeats are removed in order of first mention, so [2, 2, 1] becomes [2, 1] and no
            // card is linked twice.
            std::vector<std::int64_t> unique;
            for (std::int64_t c : raw)
                if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);
            const bool inRange = std::all_of(unique.begin(), unique.end(), [&](std::int64_t c) {
                return c >= 1 && c <= std::int64_t(cards.size());
            });
            // all_of is true for an empty list, hence the separate test. A single number out of
            // range drops the whole point, which also keeps the c - 1 lookup below within `cards`.
            if (unique.empty() || !inRange) {
                QStringList numbers;
                for (std::int64_t c : raw) numbers << QString::number(c);
                result.notes.push_back(tag + QStringLiteral("cardIndex 为空或越界：[") + numbers.join(QStringLiteral(", ")) +
                                       QLatin1Char(']'));
                continue;
            }
            SummaryPoint point{zh, en, {}};
            for (std::int64_t c : unique) point.cardIDs.push_back(cards[std::size_t(c - 1)].id);
            result.summary.push_back(std::move(point));
        }
        // Cut after the checks, so refused entries take no places: of seven points with two
        // refused, the other five all stay. The note is written before the resize to report the
        // full count.
        if (result.summary.size() > 5) {
            result.notes.push_back(QStringLiteral("summary %1 条，截到 5").arg(result.summary.size()));
            result.summary.resize(5);
        }
    }

    if (out.quiz) {
        int n = 0;
        for (const OutQuiz& q : *out.quiz) {
            const QString tag = QStringLiteral("quiz[%1] ").arg(++n);
            const QString question = trimWhitespace(q.question.value_or(QString()));
            const QString answerText = trimWhitespace(q.answer.value_or(QString()));
            if (question.isEmpty() || answerText.isEmpty()) {
                result.notes.push_back(tag + QStringLiteral("题干或答案为空"));
                continue;
            }
            const Chunk* line = cited(q.src, chunks);
            if (!line) {
                result.notes.push_back(tag + QStringLiteral("src 越界：") + numberOrNil(q.src));
                continue;
            }
            const QString quote = trimWhitespace(q.quote.value_or(QString()));
            if (!InsightRecord::quote(quote, line->en)) {
                result.notes.push_back(tag + QStringLiteral("quote 不是第 %1 行子串：").arg(*q.src) + q.quote.value_or(QString()));
                continue;
            }
            result.quiz.push_back(QuizItem{newUuid(), question, answerText, lineStretch(line->en, quote), {sentenceSpan(*line)}});
        }
        if (result.quiz.size() > 5) {
            result.notes.push_back(QStringLiteral("quiz %1 题，截到 5").arg(result.quiz.size()));
            result.quiz.resize(5);
        }
    }
    return result;
}

Output generate(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards, const QString& apiKey,
                const CancelToken& cancel) {
    // Both checks come before the request, so nothing is sent without a key or without sentences.
    // These failures also leave the banner as it was.
    if (apiKey.isEmpty()) throw Organizer::Failure::noKey();
    if (chunks.empty()) throw Organizer::Failure::badResponse();
    const QString answer = request(promptInput(chunks, cards), apiKey, cancel);
    // By now the gate has counted the request as a success and emptied the banner, so a failure to
    // read the answer must set it here. Failures of the request itself are thrown outside this
    // try, as the gate handles their banner text.
    try {
        return decode(answer, chunks, cards);
    } catch (const Organizer::Failure& f) {
        ClaudeServiceStatus::shared().setMessage(f.description());
        throw;
    }
}

} // namespace pelmor::InsightsEngine
