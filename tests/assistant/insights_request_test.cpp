#include "assistant/after_class.h"
#include "assistant/claude_failure.h"
#include "assistant/insight_ids.h"
#include "assistant/insights_request.h"
#include "assistant/rule_todos.h"
#include "fake_claude.h"
#include "records/codec.h"
#include "records/ids.h"
#include "test_support.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::InsightsEngine;
using namespace pelmor::testing;

namespace {

const QString kInsightsKey = QStringLiteral("sk-ant-insights-SECRET-0001");
const QString kUnparsable = QStringLiteral("Claude 返回格式无法解析");

QUuid nthId(int n) { return *parseUuid(QStringLiteral("0A1B2C3D-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'))); }

Chunk sentence(int n, const QString& en) {
    Chunk c;
    c.id = nthId(n);
    c.startSec = 10.0 * n;
    c.endSec = 10.0 * n + 8;
    c.en = en;
    c.zh = QStringLiteral("中文");
    return c;
}

// Ten sentences at 10, 20, … 100 s; the third sets a reading.
std::vector<Chunk> lesson() {
    std::vector<Chunk> out;
    const char* lines[] = {
        "Good morning, everyone.",
        "Kant argues that moral worth comes from acting out of duty alone.",
        "For next week, please read chapter 3 of the textbook.",
        "Your essay on Kant is due on Monday.",
        "Hume thought that reason is the slave of the passions.",
        "Utilitarians judge an action only by the consequences it brings about.",
        "Aristotle placed the virtues between two opposite vices of excess and deficiency.",
        "Rawls imagined choosing principles of justice behind a veil of ignorance.",
        "Mill separated higher pleasures from lower pleasures in his revision of utilitarianism.",
        "That is all for today.",
    };
    int n = 0;
    for (const char* en : lines) out.push_back(sentence(++n, QString::fromUtf8(en)));
    return out;
}

NoteCard card(int n, double start, double end, bool raw = false) {
    NoteCard c;
    c.id = *parseUuid(QStringLiteral("CCCCCCCC-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
    c.startSec = start;
    c.endSec = end;
    c.titleEn = QStringLiteral("Card %1").arg(n);
    c.titleZh = QStringLiteral("卡片 %1").arg(n);
    c.isRaw = raw;
    return c;
}

NotePoint point(const char* en, const char* zh, NoteSource source) {
    return NotePoint(newUuid(), QString::fromUtf8(en), QString::fromUtf8(zh), false, source, {}, false);
}

std::vector<NoteCard> threeCards() { return {card(1, 10, 30), card(2, 40, 60), card(3, 70, 100)}; }

QJsonObject todoJson(int src, const QString& quote, const char* kind = "reading", const char* due = "",
                     const char* text = "阅读 chapter 3") {
    return QJsonObject{{"src", src}, {"quote", quote}, {"kind", kind}, {"text", QString::fromUtf8(text)}, {"due", due}};
}
QJsonObject quizJson(int src, const QString& quote, const char* question = "问题？", const char* answer = "答案。") {
    return QJsonObject{{"src", src}, {"quote", quote}, {"question", QString::fromUtf8(question)},
                       {"answer", QString::fromUtf8(answer)}};
}
QJsonObject summaryJson(QJsonArray cards, const char* zh = "要点", const char* en = "point") {
    return QJsonObject{{"cardIndex", cards}, {"zh", QString::fromUtf8(zh)}, {"en", en}};
}
QString answer(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

} // namespace

TEST(InsightsPrompt, UserTextShowsNumberedLinesAndCards) {
    const std::vector<Chunk> three{sentence(1, QStringLiteral("One.")), sentence(2, QStringLiteral("  Two ")),
                                   sentence(3, QStringLiteral("Three."))};
    EXPECT_EQ(promptInput(three, {}), QStringLiteral("【逐字稿】（[n] = 行号）\n[1] One.\n[2]   Two \n[3] Three.\n\n"
                                                     "【笔记卡片】（(c) = 卡片编号）\n（这节课还没有卡片）"));

    const auto chunks = lesson();
    NoteCard covered = card(1, 40.005, 90); // sentence 4 starts 0.005 s before the card: still inside
    covered.points = {point(" Duty ", " 义务 ", NoteSource::ai), point("Mine only", "我的", NoteSource::mine),
                      point("English only", "", NoteSource::teacher), point("", "", NoteSource::ai)};
    NoteCard raw = card(2, 15, 19, true);
    raw.points = {point("Hidden", "隐藏", NoteSource::teacher)};
    NoteCard empty = card(3, 200, 300);
    EXPECT_EQ(promptInput({chunks[0]}, {covered, raw, empty}),
              QStringLiteral("【逐字稿】（[n] = 行号）\n[1] Good morning, everyone.\n\n【笔记卡片】（(c) = 卡片编号）\n"
                             "(1) 卡片 1 | Card 1\n"
                             "    - 义务（Duty）\n    - English only\n    - \n"
                             "(2) 卡片 2 | Card 2\n    （未整理：只有原文）\n"
                             "(3) 卡片 3 | Card 3"));
    const QString full = promptInput(chunks, {covered});
    EXPECT_TRUE(full.contains(QStringLiteral("(1) 卡片 1 | Card 1 —— 原文第 [4]–[9] 行\n")));
    EXPECT_FALSE(full.contains(QStringLiteral("Mine only")));

    EXPECT_EQ(lineRange(covered, chunks), (std::pair<int, int>{3, 8}));
    EXPECT_EQ(lineRange(card(9, 40.02, 90), chunks), (std::pair<int, int>{4, 8}));
    EXPECT_EQ(lineRange(empty, chunks), std::nullopt);
}

TEST(InsightsPrompt, RequestEnvelopeCarriesTheSchemaAsText) {
    const ClaudeRequest r = makeRequest(QStringLiteral("用户文本"), kInsightsKey);
    EXPECT_EQ(r.url.path(), QStringLiteral("/v1/messages"));
    EXPECT_EQ(r.timeoutSec, 180);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_TRUE(r.header("x-api-key") == kInsightsKey.toUtf8());

    EXPECT_TRUE(r.body.endsWith(QByteArray(outputSchema() + "}}}")));
    EXPECT_TRUE(r.body.contains(R"(, "output_config":{"format":{"type":"json_schema","schema":{)"));
    const QJsonObject body = parseJsonObject(r.body);
    EXPECT_EQ(body.value("model").toString(), QStringLiteral("claude-sonnet-4-6"));
    EXPECT_EQ(body.value("max_tokens").toInt(), 4096);
    EXPECT_EQ(body.value("system").toString(), systemPrompt());
    const QJsonArray messages = body.value("messages").toArray();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].toObject(), (QJsonObject{{"role", "user"}, {"content", QStringLiteral("用户文本")}}));
    const QJsonObject format = body.value("output_config").toObject().value("format").toObject();
    EXPECT_EQ(format.value("type").toString(), QStringLiteral("json_schema"));
    EXPECT_EQ(format.value("schema").toObject(), parseJsonObject(outputSchema()));

    const QJsonObject schema = parseJsonObject(outputSchema());
    EXPECT_EQ(schema.value("required").toArray(), (QJsonArray{"todos", "quiz", "summary"}));
    EXPECT_EQ(schema.value("additionalProperties"), QJsonValue(false));
    const QJsonObject todo = schema["properties"]["todos"]["items"].toObject();
    EXPECT_EQ(todo.value("required").toArray(), (QJsonArray{"src", "quote", "kind", "text", "due"}));
    EXPECT_EQ(todo["properties"]["kind"]["enum"].toArray(), (QJsonArray{"homework", "deadline", "reading"}));
    EXPECT_FALSE(systemPrompt().isEmpty());
}

TEST(InsightsDecode, TodosAreCheckedAgainstTheirLine) {
    const auto chunks = lesson();
    const QString line3 = chunks[2].en;
    const QJsonObject good = todoJson(3, line3, "reading", "For next week");
    const QJsonObject a{{"todos", QJsonArray{
        todoJson(3, QStringLiteral("  please READ   chapter 3 "), "Homework", "for NEXT week"),
        todoJson(3, line3, "exam"),
        QJsonObject{{"src", 3}, {"quote", line3}, {"text", "x"}},
        todoJson(3, line3, "reading", "", "  \n "),
        todoJson(0, line3),
        todoJson(11, line3),
        QJsonObject{{"quote", line3}, {"kind", "reading"}, {"text", "x"}},
        QJsonObject{{"src", "3"}, {"quote", line3}, {"kind", "reading"}, {"text", "x"}},
        todoJson(4, line3),
        QJsonObject{{"src", 3}, {"kind", "reading"}, {"text", "x"}},
        todoJson(3, line3, "deadline", "next Friday"),
        todoJson(4, QStringLiteral("Your essay on Kant is due on Monday."), "deadline", "  "),
        QJsonValue(7),
        good,
    }}};
    const Output out = decode(QStringLiteral("```json\n") + answer(a) + QStringLiteral("\n```\nHope this helps!"),
                              chunks, threeCards());
    EXPECT_EQ(out.notes, (std::vector<QString>{
                             QStringLiteral("条目字段类型错误"),
                             QStringLiteral("条目字段类型错误"),
                             QStringLiteral("todo[2] kind 非法：exam"),
                             QStringLiteral("todo[3] kind 非法：nil"),
                             QStringLiteral("todo[4] text 为空"),
                             QStringLiteral("todo[5] src 越界：0"),
                             QStringLiteral("todo[6] src 越界：11"),
                             QStringLiteral("todo[7] src 越界：nil"),
                             QStringLiteral("todo[8] quote 不是第 4 行子串：") + line3,
                             QStringLiteral("todo[9] quote 不是第 3 行子串："),
                             QStringLiteral("todo[10] due 不是出处子串"),
                         }));
    ASSERT_EQ(out.todos.size(), 3u);
    const TodoItem& first = out.todos[0];
    EXPECT_EQ(first.kind, TodoItem::Kind::homework); // kind is read case-blind
    EXPECT_EQ(first.quote, QStringLiteral("please READ   chapter 3")); // not found verbatim: the trimmed quote
    EXPECT_EQ(first.due, QStringLiteral("for NEXT week"));               // stored as the answer wrote it
    EXPECT_EQ(first.id, todoID(chunks[2].id, first.quote));
    EXPECT_EQ(first.spans, (std::vector<AudioSpan>{{30, 38, chunks[2].id, AudioSpan::Precision::sentence}}));
    EXPECT_EQ(out.todos[1].due, std::nullopt); // a blank due is no due
    EXPECT_EQ(out.todos[2].quote, line3);
    EXPECT_EQ(out.todos[2].text, QStringLiteral("阅读 chapter 3"));

    // A quote found case-blind takes the line's own spelling.
    const Output cased = decode(answer({{"todos", QJsonArray{todoJson(3, QStringLiteral("PLEASE READ CHAPTER 3"))}}}),
                                chunks, {});
    ASSERT_EQ(cased.todos.size(), 1u);
    EXPECT_EQ(cased.todos[0].quote, QStringLiteral("please read chapter 3"));
    EXPECT_TRUE(cased.summary.empty() && cased.quiz.empty() && cased.notes.empty());
    // The same answer twice gives the same todo ids.
    EXPECT_EQ(decode(answer(a), chunks, {}).todos, decode(answer(a), chunks, {}).todos);
}

TEST(InsightsDecode, SummaryAndQuizChecksAndLimits) {
    const auto chunks = lesson();
    const auto cards = threeCards();
    QJsonArray summary{summaryJson({2, 2, 3}), summaryJson({0}), summaryJson({}), summaryJson({1, 4}),
                       summaryJson({1}, " ", "\n"), summaryJson({1}, "", "English only")};
    summary.append(QJsonObject{{"zh", "无卡片"}, {"en", "no cards"}});
    summary.append(QJsonObject{{"zh", "坏"}, {"cardIndex", QJsonArray{1.5}}});
    QJsonArray quiz;
    for (int line : {2, 5, 6, 7, 8, 9, 2}) quiz.append(quizJson(line, chunks[std::size_t(line - 1)].en));
    quiz.append(quizJson(5, QStringLiteral("the slave of the passions."))); // accepted: a stretch of line 5
    quiz.append(quizJson(5, QStringLiteral("slave of passions")));
    quiz.append(quizJson(12, chunks[0].en));
    quiz.append(quizJson(2, chunks[1].en, " ", "答"));
    const Output out = decode(answer({{"summary", summary}, {"quiz", quiz}}), chunks, cards);

    EXPECT_EQ(out.notes, (std::vector<QString>{
                             QStringLiteral("条目字段类型错误"),
                             QStringLiteral("summary[2] cardIndex 为空或越界：[0]"),
                             QStringLiteral("summary[3] cardIndex 为空或越界：[]"),
                             QStringLiteral("summary[4] cardIndex 为空或越界：[1, 4]"),
                             QStringLiteral("summary[5] 内容为空"),
                             QStringLiteral("summary[7] cardIndex 为空或越界：[]"),
                             QStringLiteral("quiz[9] quote 不是第 5 行子串：slave of passions"),
                             QStringLiteral("quiz[10] src 越界：12"),
                             QStringLiteral("quiz[11] 题干或答案为空"),
                             QStringLiteral("quiz 8 题，截到 5"),
                         }));
    ASSERT_EQ(out.summary.size(), 2u);
    EXPECT_EQ(out.summary[0], (SummaryPoint{QStringLiteral("要点"), QStringLiteral("point"), {cards[1].id, cards[2].id}}));
    EXPECT_EQ(out.summary[1], (SummaryPoint{QString(), QStringLiteral("English only"), {cards[0].id}}));
    ASSERT_EQ(out.quiz.size(), 5u);
    EXPECT_EQ(out.quiz[0].quote, chunks[1].en);
    EXPECT_EQ(out.quiz[0].spans, (std::vector<AudioSpan>{{20, 28, chunks[1].id, AudioSpan::Precision::sentence}}));
    EXPECT_EQ(out.quiz[4].quote, chunks[7].en);
    EXPECT_NE(out.quiz[0].id, out.quiz[1].id);
    // Question ids are fresh for every answer.
    EXPECT_NE(decode(answer({{"quiz", quiz}}), chunks, cards).quiz[0].id, out.quiz[0].id);

    QJsonArray six;
    for (int i = 0; i < 6; ++i) six.append(summaryJson({1}));
    const Output cut = decode(answer({{"summary", six}}), chunks, cards);
    EXPECT_EQ(cut.summary.size(), 5u);
    EXPECT_EQ(cut.notes, (std::vector<QString>{QStringLiteral("summary 6 条，截到 5")}));
}

TEST(InsightsDecode, UnusableAnswersFailWhole) {
    const auto chunks = lesson();
    for (const char* text : {"{}", "{\"other\":[]}", "not json", "", "} {", "[1, 2]", "{\"todos\":{}}",
                             "{\"todos\":[],\"quiz\":\"none\"}", "{\"summary\":3}", "{\"todos\": [}"}) {
        const auto f = failureOf([&] { decode(QString::fromUtf8(text), chunks, {}); });
        ASSERT_TRUE(f) << text;
        EXPECT_EQ(f->kind(), Organizer::Failure::Kind::badResponse) << text;
    }
    // Null lists count as absent, and one present list is enough.
    const Output nulls = decode(QStringLiteral(R"({"todos":null,"summary":null,"quiz":[]})"), chunks, {});
    EXPECT_TRUE(nulls.todos.empty() && nulls.summary.empty() && nulls.quiz.empty() && nulls.notes.empty());
    EXPECT_TRUE(failureOf([&] { decode(QStringLiteral(R"({"todos":null})"), chunks, {}); }));
    // Every element bad: an empty result with notes only.
    const Output bad = decode(QStringLiteral(R"({"todos":[1,"x",null]})"), chunks, {});
    EXPECT_EQ(bad.notes.size(), 3u);
    EXPECT_TRUE(bad.todos.empty());
}

class InsightsServer : public ::testing::Test {
protected:
    void SetUp() override {
        ClaudeRequestGate::shared().credentialsChanged();
        ClaudeServiceStatus::shared().setMessage(QString());
    }
    void answerWith(const QString& text) {
        server.reset([text](const SeenRequest&) { return textReply(text); });
    }
    FakeClaude& server = fakeClaude();
};

TEST_F(InsightsServer, GenerateSendsOneRequestAndValidatesTheAnswer) {
    const auto chunks = lesson();
    const auto cards = threeCards();
    QJsonArray quiz;
    for (int line : {2, 5, 6, 7, 8, 9, 2}) quiz.append(quizJson(line, chunks[std::size_t(line - 1)].en));
    answerWith(answer({{"todos", QJsonArray{todoJson(3, chunks[2].en, "exam")}},
                       {"summary", QJsonArray{summaryJson({1, 3})}}, {"quiz", quiz}}));

    const Output out = generate(chunks, cards, kInsightsKey);
    EXPECT_EQ(out.quiz.size(), 5u);
    EXPECT_EQ(out.summary.size(), 1u);
    EXPECT_TRUE(out.todos.empty());
    EXPECT_EQ(out.notes, (std::vector<QString>{QStringLiteral("todo[1] kind 非法：exam"), QStringLiteral("quiz 7 题，截到 5")}));
    EXPECT_EQ(outcomeText(out).text(), QStringLiteral("课后洞察：总结 1 条，复习题 5 道；2 项未通过出处校验或超过上限"));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/messages");
    EXPECT_TRUE(seen[0].header("x-api-key") == kInsightsKey.toStdString());
    EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
    const QJsonObject body = parseJsonObject(QByteArray::fromStdString(seen[0].body));
    EXPECT_EQ(body["messages"][0]["content"].toString(), promptInput(chunks, cards));
    EXPECT_EQ(ClaudeServiceStatus::shared().message(), QString());
}

TEST_F(InsightsServer, UnusableAnswersAndMissingInputsFail) {
    const auto chunks = lesson();
    answerWith(QStringLiteral("{}"));
    auto f = failureOf([&] { generate(chunks, {}, kInsightsKey); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), Organizer::Failure::Kind::badResponse);
    EXPECT_EQ(ClaudeServiceStatus::shared().message(), kUnparsable);
    EXPECT_EQ(server.requests().size(), 1u);

    // No key, or no sentences: nothing is sent.
    ClaudeServiceStatus::shared().setMessage(QString());
    answerWith(QStringLiteral(R"({"todos":[]})"));
    f = failureOf([&] { generate(chunks, {}, QString()); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), Organizer::Failure::Kind::noKey);
    f = failureOf([&] { generate({}, {}, kInsightsKey); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), Organizer::Failure::Kind::badResponse);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(ClaudeServiceStatus::shared().message(), QString());

    // A service failure reaches the caller as the gate reported it; the key appears in no text.
    server.reset([](const SeenRequest&) { return errorReply(500, "boom"); });
    ::testing::internal::CaptureStderr();
    f = failureOf([&] { generate(chunks, {}, kInsightsKey); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status(), 500);
    EXPECT_FALSE(f->description().contains(QStringLiteral("SECRET")));
    EXPECT_FALSE(ClaudeServiceStatus::shared().message().contains(QStringLiteral("SECRET")));
    EXPECT_EQ(err.find("SECRET"), std::string::npos);
}

TEST_F(InsightsServer, AfterClassWithoutKeyWritesRuleRecords) {
    const auto chunks = lesson();
    const auto cards = threeCards();
    answerWith(QStringLiteral(R"({"todos":[]})"));
    const QDateTime at = *parseIsoDate(u"2025-03-04T01:30:00Z");
    const AfterClassRun run = afterClass(chunks, cards, QString(), at);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(run.modelAnswered);
    EXPECT_EQ(run.outcome.text(), QStringLiteral("仅保留规则待办；总结和复习题未生成：未填写 Claude API Key"));
    EXPECT_EQ(run.fingerprint, fingerprint(chunks, cards));

    // Appended as the store appends: one compact, key-sorted line each.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("insights.jsonl")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    for (const InsightRecord& r : run.records) file.write(encodeLogLine(r) + '\n');
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[3].isEmpty());

    const InsightRecord::Kind kinds[] = {InsightRecord::Kind::todos, InsightRecord::Kind::summary,
                                         InsightRecord::Kind::quiz};
    std::vector<InsightRecord> read;
    for (int i = 0; i < 3; ++i) {
        auto r = decodeLine<InsightRecord>(lines[i]);
        ASSERT_TRUE(r) << lines[i].constData();
        EXPECT_EQ(r->kind, kinds[i]);
        EXPECT_EQ(r->by, QStringLiteral("rule"));
        EXPECT_EQ(r->id, recordID(kinds[i], run.fingerprint));
        EXPECT_EQ(r->at, at);
        EXPECT_EQ(*r, run.records[std::size_t(i)]);
        read.push_back(*r);
    }
    EXPECT_TRUE(lines[1].endsWith(R"("kind":"summary","summary":[]})"));
    EXPECT_TRUE(lines[2].endsWith(R"("kind":"quiz","quiz":[]})"));
    EXPECT_EQ(*read[0].todos, ruleTodos(chunks));
    ASSERT_EQ(read[0].todos->size(), 2u);
    EXPECT_EQ(read[0].todos->at(0).text, QStringLiteral("阅读 chapter 3 of the textbook"));
    EXPECT_EQ(read[0].todos->at(1).text, QStringLiteral("提交 Your essay on Kant"));
    // The todos line starts with its keys in sorted order.
    EXPECT_TRUE(lines[0].startsWith(R"({"at":"2025-03-04T01:30:00Z","by":"rule","id":")"));
    EXPECT_TRUE(lines[0].contains(R"(","kind":"todos","todos":[{"due":"For next week","id":")"));
    // Records of this content are current from now on.
    EXPECT_TRUE(isCurrent(InsightRecord::latest(read), fingerprint(chunks, cards)));
}

TEST_F(InsightsServer, AfterClassMergesModelTodosAfterTheRuleOnes) {
    const auto chunks = lesson();
    const auto cards = threeCards();
    answerWith(answer({{"todos", QJsonArray{todoJson(3, chunks[2].en.toUpper()), // the rule todo again
                                            todoJson(4, QStringLiteral("essay on Kant"), "deadline", "on Monday", "交论文"),
                                            todoJson(2, QStringLiteral("out of duty"), "homework", "", "复习 duty")}},
                       {"summary", QJsonArray{summaryJson({1})}},
                       {"quiz", QJsonArray{quizJson(5, chunks[4].en)}}}));
    const AfterClassRun run = afterClass(chunks, cards, kInsightsKey, QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(run.modelAnswered);
    EXPECT_EQ(run.outcome.text(), QStringLiteral("课后洞察：总结 1 条，复习题 1 道（依据不足，不补题）"));
    ASSERT_EQ(run.records.size(), 3u);
    for (const InsightRecord& r : run.records) EXPECT_EQ(r.by, QStringLiteral("claude-sonnet-4-6"));
    std::vector<QString> texts;
    for (const TodoItem& t : *run.records[0].todos) texts.push_back(t.text);
    EXPECT_EQ(texts, (std::vector<QString>{QStringLiteral("复习 duty"), QStringLiteral("阅读 chapter 3 of the textbook"),
                                           QStringLiteral("提交 Your essay on Kant"), QStringLiteral("交论文")}));
    EXPECT_EQ(run.records[1].summary->size(), 1u);
    EXPECT_EQ(run.records[2].quiz->size(), 1u);

    // A failing service keeps the rule todos only.
    server.reset([](const SeenRequest&) { return errorReply(500, "boom"); });
    const AfterClassRun failed = afterClass(chunks, cards, kInsightsKey, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(failed.outcome.text(), ruleOnlyText(QStringLiteral("整理服务暂不可用（500），原文已保留，请稍后重试")).text());
    EXPECT_EQ(*failed.records[0].todos, ruleTodos(chunks));
    EXPECT_EQ(failed.records[0].by, QStringLiteral("rule"));

    // Cancelled before the request: nothing to store.
    CancelToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(afterClass(chunks, cards, kInsightsKey, QDateTime::currentDateTimeUtc(), cancelled), Cancelled);
}
