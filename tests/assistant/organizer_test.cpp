#include "assistant/organizer.h"
#include "fake_claude.h"
#include "records/ids.h"
#include "records/text.h"
#include "test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::testing;

namespace {

const QString kOrganizerKey = QStringLiteral("sk-ant-test-SECRET-organizer");

Chunk sentence(int i, const QString& en, const QString& zh = QString()) {
    return Chunk{newUuid(), 10.0 * i, 10.0 * i + 4.5, en, zh, std::nullopt};
}

std::vector<Chunk> lecture(std::initializer_list<QString> texts) {
    std::vector<Chunk> out;
    int i = 1;
    for (const QString& t : texts) out.push_back(sentence(i++, t));
    return out;
}

NoteCard cardOver(const std::vector<Chunk>& chunks) { return *Organizer::rawCard(chunks, 3); }

// An answer with one point citing `src` (a JSON array text) whose Chinese text carries the exam mark.
QString answerCiting(const char* src, const char* questionLines = "[]") {
    return QStringLiteral(R"({"titleEn":"Sorting","titleZh":"排序","points":[)"
                          R"({"en":"Merge sort is stable.","zh":"归并排序是稳定的（考试重点）","isKey":true,"src":%1}],)"
                          R"("questionLines":%2})")
        .arg(QLatin1String(src), QLatin1String(questionLines));
}

TEST(Organizer, NumberedTranscript) {
    const QUuid q = newUuid();
    std::vector<Chunk> chunks = {sentence(1, QStringLiteral("Good morning."), QStringLiteral("早上好。")),
                                 sentence(2, QStringLiteral("Sorry, what is a heap?")),
                                 sentence(3, QStringLiteral("A heap is a tree."), QStringLiteral("堆是一棵树。")),
                                 sentence(4, QStringLiteral("Right."), QStringLiteral(" "))};
    chunks[1].id = q;
    EXPECT_EQ(Organizer::numberedTranscript(chunks, {q}),
              QStringLiteral("[1] Good morning.\n    （早上好。）\n[2][提问] Sorry, what is a heap?\n"
                             "[3] A heap is a tree.\n    （堆是一棵树。）\n[4] Right.\n    （ ）"));
    // A translated question takes the marker form and its Chinese line.
    chunks[2].id = q;
    EXPECT_TRUE(Organizer::numberedTranscript(chunks, {q}).contains(
        QStringLiteral("[3][提问] A heap is a tree.\n    （堆是一棵树。）\n")));
    EXPECT_EQ(Organizer::numberedTranscript({}, {q}), QString());
}

TEST(Organizer, RawCard) {
    const QString twelve = QStringLiteral("Hello there!");
    std::vector<Chunk> chunks = {sentence(2, twelve, QStringLiteral("你好！")), sentence(3, QStringLiteral("Next."))};
    const auto card = Organizer::rawCard(chunks, 7);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->titleEn, QStringLiteral("Segment 7"));
    EXPECT_EQ(card->titleZh, QStringLiteral("第 7 段（未整理）· Hello there!…"));
    EXPECT_EQ(card->startSec, 20);
    EXPECT_EQ(card->endSec, 34.5);
    EXPECT_TRUE(card->isRaw);
    EXPECT_FALSE(card->userEdited || card->x || card->y || card->deckPageID || card->editedAt);
    ASSERT_EQ(card->points.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const NotePoint& p = card->points[i];
        EXPECT_EQ(p.en, chunks[i].en);
        EXPECT_EQ(p.zh, chunks[i].zh);
        EXPECT_EQ(p.source, NoteSource::teacher);
        EXPECT_FALSE(p.isKey || p.edited);
        EXPECT_EQ(p.spans, (std::vector<AudioSpan>{{chunks[i].startSec, chunks[i].endSec, chunks[i].id,
                                                    AudioSpan::Precision::sentence}}));
    }
    EXPECT_NE(card->points[0].id, card->points[1].id);

    // The preview is cut after 40 user-perceived characters (an accent with its letter is one).
    const QString accented = QStringLiteral("Cafe\u0301 ") + QString(50, QLatin1Char('x'));
    const auto longer = Organizer::rawCard({sentence(1, accented)}, 12);
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->titleZh, QStringLiteral("第 12 段（未整理）· ") + accented.left(41) + QStringLiteral("…"));

    // No sentences: no card.
    EXPECT_FALSE(Organizer::rawCard(std::vector<Chunk>{}, 1));
}

TEST(Organizer, RequestAsSentToTheService) {
    FakeClaude& server = fakeClaude();
    server.reset([](const SeenRequest&) { return textReply(QStringLiteral("the answer")); });
    ClaudeRequestGate::shared().credentialsChanged();
    const QString transcript = QStringLiteral("[1] Good morning.\n    （早上好。）\n[2][提问] Sorry?");
    EXPECT_EQ(Organizer::request(transcript, kOrganizerKey), QStringLiteral("the answer"));
    EXPECT_EQ(Organizer::makeRequest(transcript, kOrganizerKey).timeoutSec, 60);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const SeenRequest& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_TRUE(r.header("x-api-key") == kOrganizerKey.toStdString()); // compared without printing the key
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");

    EXPECT_NE(r.body.find(R"("max_tokens":1200)"), std::string::npos); // an integer, not 1200.0
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    EXPECT_EQ(body.keys().size(), 5);
    EXPECT_EQ(body.value("model").toString(), QStringLiteral("claude-sonnet-4-6"));
    EXPECT_EQ(body.value("system").toString(), Organizer::systemPrompt());
    const QJsonArray messages = body.value("messages").toArray();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].toObject(), (QJsonObject{{"role", "user"}, {"content", transcript}}));

    const QJsonObject format = body.value("output_config").toObject().value("format").toObject();
    EXPECT_EQ(format.value("type").toString(), QStringLiteral("json_schema"));
    const QJsonObject schema = format.value("schema").toObject();
    EXPECT_EQ(schema.value("type").toString(), QStringLiteral("object"));
    EXPECT_EQ(schema.value("required").toArray(), (QJsonArray{"titleEn", "titleZh", "points", "questionLines"}));
    EXPECT_EQ(schema.value("additionalProperties"), QJsonValue(false));
    const QJsonObject props = schema.value("properties").toObject();
    EXPECT_EQ(props.value("titleEn").toObject(), (QJsonObject{{"type", "string"}}));
    EXPECT_EQ(props.value("questionLines").toObject(),
              (QJsonObject{{"type", "array"}, {"items", QJsonObject{{"type", "integer"}}}}));
    const QJsonObject point = props.value("points").toObject().value("items").toObject();
    EXPECT_EQ(point.value("required").toArray(), (QJsonArray{"en", "zh", "isKey", "src"}));
    EXPECT_EQ(point.value("additionalProperties"), QJsonValue(false));
    EXPECT_EQ(point.value("properties").toObject().value("isKey").toObject(), (QJsonObject{{"type", "boolean"}}));
    EXPECT_EQ(point.value("properties").toObject().value("src").toObject(),
              (QJsonObject{{"type", "array"}, {"items", QJsonObject{{"type", "integer"}}}}));

    // The answer format rests on the prompt's markers.
    for (const char* marker : {"[提问]", "（考试重点）", "「」", "titleEn", "questionLines", "src", "isKey"})
        EXPECT_TRUE(Organizer::systemPrompt().contains(QString::fromUtf8(marker))) << marker;
}

TEST(Organizer, OrganizeRetriesOneUnusableAnswer) {
    FakeClaude& server = fakeClaude();
    ClaudeRequestGate::shared().credentialsChanged();
    const auto chunks = lecture({QStringLiteral("Merge sort splits the list."), QStringLiteral("It is stable.")});
    const NoteCard card = cardOver(chunks);
    const QString good = answerCiting("[2]");
    const QString empty = QStringLiteral(R"({"titleEn":"Sorting","titleZh":"排序","points":[],"questionLines":[]})");
    const std::string retryLine = "[organize] 返回格式无法解析，重试一次\n";

    // The first answer has no points: asked once more, the second is used.
    server.reset([&](const SeenRequest&) {
        return textReply(server.requests().size() == 1 ? empty : good);
    });
    ::testing::internal::CaptureStderr();
    const auto tagged = Organizer::organize(card, chunks, {}, kOrganizerKey);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, retryLine);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.maxInFlight(), 1);
    EXPECT_EQ(tagged.card.titleZh, QStringLiteral("排序"));

    // Two unusable answers: the failure, after one retry only.
    server.reset([&](const SeenRequest&) { return textReply(empty); });
    ::testing::internal::CaptureStderr();
    auto f = failureOf([&] { Organizer::organize(card, chunks, {}, kOrganizerKey); });
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->description(), QStringLiteral("Claude 返回格式无法解析"));
    EXPECT_EQ(ClaudeServiceStatus::shared().message(), f->description());
    EXPECT_EQ(err, retryLine);
    EXPECT_EQ(server.requests().size(), 2u);

    // An unusable envelope is the gate's failure: not retried.
    server.reset([](const SeenRequest&) { return FakeReply{200, R"({"content":[]})", {}}; });
    ::testing::internal::CaptureStderr();
    f = failureOf([&] { Organizer::organize(card, chunks, {}, kOrganizerKey); });
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), Organizer::Failure::Kind::badResponse);
    EXPECT_EQ(err, "");
    EXPECT_EQ(server.requests().size(), 1u);

    // No key or no sentences: nothing is sent.
    server.reset([&](const SeenRequest&) { return textReply(good); });
    f = failureOf([&] { Organizer::organize(card, chunks, {}, QString()); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->description(), QStringLiteral("未填写 Claude API Key"));
    f = failureOf([&] { Organizer::organize(card, {}, {}, kOrganizerKey); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), Organizer::Failure::Kind::badResponse);
    EXPECT_EQ(server.requests().size(), 0u);

    // A success empties the banner.
    EXPECT_EQ(Organizer::organize(card, chunks, {}, kOrganizerKey).card.points.size(), 1u);
    EXPECT_EQ(ClaudeServiceStatus::shared().message(), QString());
}

TEST(OrganizerDecode, FindsTheObjectInsideProseAndFences) {
    const auto chunks = lecture({QStringLiteral("One."), QStringLiteral("Two.")});
    const QString wrapped = QStringLiteral("Here is the card:\n```json\n") + answerCiting("[1]") +
                            QStringLiteral("\n```\nHope that helps {:}");
    // The last "}" closes the trailing prose, so only the fenced object without it decodes.
    EXPECT_THROW(Organizer::decodeTagged(wrapped, cardOver(chunks), chunks, {}), Organizer::Failure);
    const QString fenced = QStringLiteral("  Here is the card:\n```json\n") + answerCiting("[1]") + QStringLiteral("\n```\n");
    EXPECT_EQ(Organizer::decodeTagged(fenced, cardOver(chunks), chunks, {}).card.titleEn, QStringLiteral("Sorting"));
}

TEST(OrganizerDecode, UnusableAnswers) {
    const auto chunks = lecture({QStringLiteral("One."), QStringLiteral("Two.")});
    const NoteCard card = cardOver(chunks);
    const char* answers[] = {
        "",
        "no object here",
        "} {\"titleEn\":\"a\",\"titleZh\":\"b\",\"points\":[{\"en\":\"x\",\"zh\":\"y\",\"isKey\":false}]",
        R"({"titleEn":"a","titleZh":"b","points":[]})",
        R"({"titleEn":" \n","titleZh":"\t","points":[{"en":"x","zh":"y","isKey":false}]})",
        R"({"titleEn":"a","titleZh":"b","points":[{"en":"x","zh":"y","isKey":false},{"en":" ","zh":"\n","isKey":true}]})",
        R"({"titleZh":"b","points":[{"en":"x","zh":"y","isKey":false}]})",
        R"({"titleEn":"a","titleZh":"b","points":[{"en":"x","zh":"y"}]})",
        R"({"titleEn":"a","titleZh":"b","points":[{"en":"x","zh":"y","isKey":"yes"}]})",
        R"({"titleEn":"a","titleZh":"b","points":[{"en":"x","zh":"y","isKey":false,"src":["1"]}]})",
        R"({"titleEn":"a","titleZh":"b","points":[{"en":"x","zh":"y","isKey":false,"src":[1.5]}]})",
        R"({"titleEn":"a","titleZh":"b","points":[{"en":"x","zh":"y","isKey":false}],"questionLines":[1e300]})",
        R"({"titleEn":"a","titleZh":"b","points":{"en":"x","zh":"y","isKey":false}})",
    };
    for (const char* a : answers) {
        auto f = failureOf([&] { Organizer::decodeTagged(QString::fromUtf8(a), card, chunks, {}); });
        ASSERT_TRUE(f) << a;
        EXPECT_EQ(f->kind(), Organizer::Failure::Kind::badResponse) << a;
    }
    // Missing or null line lists are fine; so is one blank title.
    for (const char* a : {R"({"titleEn":"","titleZh":"b","points":[{"en":"x","zh":"","isKey":false,"src":null}],"questionLines":null})",
                          R"({"titleEn":"a","titleZh":"","points":[{"en":"","zh":"y","isKey":false,"src":[2.0]}],"extra":1})"})
        EXPECT_NO_THROW(Organizer::decodeTagged(QString::fromUtf8(a), card, chunks, {})) << a;
}

TEST(OrganizerDecode, CitedLinesBecomeSpans) {
    const auto chunks = lecture({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                                 QStringLiteral("e"), QStringLiteral("f")});
    NoteCard card = cardOver(chunks);
    card.startSec = 8; // the card's own range, not the sentences', makes the fallback span
    const AudioSpan cardRange{8, card.endSec, std::nullopt, AudioSpan::Precision::cardRange};
    auto sentenceSpan = [&](int n) {
        const Chunk& c = chunks[size_t(n - 1)];
        return AudioSpan{c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence};
    };
    struct Case {
        const char* src;
        std::vector<AudioSpan> spans;
    } cases[] = {
        {"[5,2]", {sentenceSpan(2), sentenceSpan(5)}},
        {"[6]", {sentenceSpan(6)}},
        {"[3,3]", {cardRange}},
        {"[0]", {cardRange}},
        {"[7]", {cardRange}},
        {"[2,7]", {cardRange}},
        {"[-1]", {cardRange}},
        {"[]", {cardRange}},
        {"null", {cardRange}},
        {"[4]", {cardRange}},   // only a question line
        {"[4,1]", {sentenceSpan(1)}},
    };
    const QSet<QUuid> questions{chunks[3].id};
    for (const auto& c : cases) {
        const auto tagged = Organizer::decodeTagged(answerCiting(c.src), card, chunks, questions);
        ASSERT_EQ(tagged.card.points.size(), 1u);
        EXPECT_EQ(tagged.card.points[0].spans, c.spans) << c.src;
    }
}

TEST(OrganizerDecode, ExamMarkNeedsAnExplicitStatement) {
    struct Case {
        const char* sentence;
        bool keeps;
    } cases[] = {
        {"This will be on the exam.", true},
        {"You'll be tested on this.", true},
        {"This topic is examinable.", true},
        {"Expect a question like this in the final.", true},
        {"This is a typical exam question.", true},
        {"This will not be on the exam.", false},
        {"This won't be on the exam.", false},
        {"Will this be on the exam?", false},
        {"If this is on the exam, revise it.", false},
        {"The exam is on Tuesday.", false},
        {"We will test the water.", false},
        {"Remember this formula.", false},
    };
    for (const auto& c : cases) {
        const auto chunks = lecture({QStringLiteral("Intro."), QString::fromUtf8(c.sentence)});
        const auto tagged = Organizer::decodeTagged(answerCiting("[2]"), cardOver(chunks), chunks, {});
        const NotePoint& p = tagged.card.points.at(0);
        EXPECT_EQ(p.zh, c.keeps ? QStringLiteral("归并排序是稳定的（考试重点）") : QStringLiteral("归并排序是稳定的"))
            << c.sentence;
        EXPECT_TRUE(p.isKey) << c.sentence;
    }

    // One stating sentence among the cited ones is enough; a card-range point never keeps the mark,
    // and every copy of the mark goes.
    const auto chunks = lecture({QStringLiteral("Intro."), QStringLiteral("This will be on the exam.")});
    EXPECT_TRUE(Organizer::decodeTagged(answerCiting("[1,2]"), cardOver(chunks), chunks, {})
                    .card.points[0].zh.endsWith(QStringLiteral("（考试重点）")));
    EXPECT_EQ(Organizer::decodeTagged(answerCiting("[2,2]"), cardOver(chunks), chunks, {}).card.points[0].zh,
              QStringLiteral("归并排序是稳定的"));
    const QString twice = QStringLiteral(
        R"({"titleEn":"t","titleZh":"t","points":[{"en":"x","zh":"（考试重点）甲（考试重点）","isKey":false,"src":[1]}]})");
    const NotePoint p = Organizer::decodeTagged(twice, cardOver(chunks), chunks, {}).card.points[0];
    EXPECT_EQ(p.zh, QStringLiteral("甲"));
    EXPECT_FALSE(p.isKey);
}

TEST(OrganizerDecode, QuestionLinesBecomeVettedTags) {
    const auto chunks = lecture({
        QStringLiteral("Today we look at heaps."),
        QStringLiteral("Do you mean the second one?"),     // question-shaped, to "you", not the teacher's
        QStringLiteral("Does the second one count?"),      // the same without "you"
        QStringLiteral("Sorry, could you repeat that?"),   // an audience question
        QStringLiteral("So what does this tell us?"),      // the teacher's own
        QStringLiteral("Excuse me, is that log n?"),       // already tagged
    });
    const QSet<QUuid> known{chunks[5].id};
    const QString answer = QStringLiteral(
        R"({"titleEn":"Heaps","titleZh":"堆","points":[{"en":"x","zh":"y","isKey":false,"src":[2,4]}],)"
        R"("questionLines":[4,4,2,3,5,6,0,99]})");
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const auto tagged = Organizer::decodeTagged(answer, cardOver(chunks), chunks, known);
    ASSERT_EQ(tagged.questionTags.size(), 2u);
    EXPECT_EQ(tagged.questionTags[0].chunkID, chunks[1].id); // ascending line order
    EXPECT_EQ(tagged.questionTags[1].chunkID, chunks[3].id);
    for (const ChunkTag& t : tagged.questionTags) {
        EXPECT_TRUE(t.on);
        EXPECT_EQ(t.by, ChunkTag::By::ai);
        EXPECT_EQ(t.kind, ChunkTag::Kind::question);
        EXPECT_GE(t.at, before);
    }
    // Lines tagged by this answer are no evidence either.
    EXPECT_EQ(tagged.card.points[0].spans.at(0).precision, AudioSpan::Precision::cardRange);
}

TEST(OrganizerDecode, CardKeepsItsIdentityAndMinePoints) {
    const auto chunks = lecture({QStringLiteral("One."), QStringLiteral("Two.")});
    NoteCard card = cardOver(chunks);
    card.x = 120;
    card.y = -40;
    card.deckPageID = newUuid();
    card.userEdited = true;
    card.editedAt = QDateTime::currentDateTimeUtc();
    NotePoint mine(newUuid(), QStringLiteral("my note"), QString(), false, NoteSource::mine, {}, true);
    card.points.insert(card.points.begin() + 1, mine);
    ASSERT_EQ(card.points.size(), 3u); // teacher, mine, teacher

    const QString answer = QStringLiteral(
        R"({"titleEn":" Two points ","titleZh":"两点","points":[)"
        R"({"en":"First","zh":"一","isKey":false,"src":[1]},{"en":"Second","zh":"二","isKey":true,"src":[2]}]})");
    const NoteCard out = Organizer::decodeTagged(answer, card, chunks, {}).card;
    ASSERT_EQ(out.points.size(), 3u);
    EXPECT_EQ(out.points[0].en, QStringLiteral("First"));
    EXPECT_EQ(out.points[1].en, QStringLiteral("Second"));
    EXPECT_EQ(out.points[2], mine);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(out.points[i].source, NoteSource::ai);
        EXPECT_FALSE(out.points[i].edited);
    }
    EXPECT_TRUE(out.points[1].isKey);
    EXPECT_EQ(out.titleEn, QStringLiteral(" Two points "));
    EXPECT_FALSE(out.isRaw);
    NoteCard same = out;
    same.titleEn = card.titleEn;
    same.titleZh = card.titleZh;
    same.points = card.points;
    same.isRaw = card.isRaw;
    EXPECT_EQ(same, card); // every other field as it was
}

TEST(Organizer, CardSentencesTakeStartsWithinTheRange) {
    const auto chunks = lecture({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}); // starts 10, 20, 30
    NoteCard card = cardOver(chunks);
    card.startSec = 20.005;
    card.endSec = 29.995;
    const auto inside = Organizer::cardSentences(card, chunks);
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_EQ(inside[0].en, QStringLiteral("b"));
    EXPECT_EQ(inside[1].en, QStringLiteral("c"));
}

} // namespace

#include "assistant/claude_settings.h"

namespace {

TEST(ClaudeSettings, EndpointSetting) {
    struct Case {
        const char* setting;
        const char* url;
    } cases[] = {
        {"", "https://api.anthropic.com/v1/messages"},
        {"  https://api.anthropic.com  ", "https://api.anthropic.com/v1/messages"},
        {"https://proxy.example.org/claude/", "https://proxy.example.org/claude/v1/messages"},
        {"https://proxy.example.org/?x=1#y", "https://proxy.example.org/v1/messages"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/messages"},
        {"http://LOCALHOST:9", "http://localhost:9/v1/messages"},
        {"http://proxy.example.org", "https://api.anthropic.com/v1/messages"}, // the key would travel in clear
        {"ftp://127.0.0.1", "https://api.anthropic.com/v1/messages"},
        {"api.anthropic.com", "https://api.anthropic.com/v1/messages"},
        {"https://", "https://api.anthropic.com/v1/messages"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClaudeSettings::messagesUrl(ClaudeSettings::endpointBaseFrom(QString::fromUtf8(c.setting))).toString(),
                  QString::fromUtf8(c.url))
            << c.setting;
    // The test program points the setting at its fake server.
    EXPECT_EQ(Organizer::endpoint(), fakeClaude().messagesUrl());
}

} // namespace
