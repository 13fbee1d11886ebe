#include "records/codec.h"
#include "records/ids.h"
#include "records/question_tags.h"
#include "records/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace pelmor;

namespace {
const QUuid kA = *parseUuid(u"AAAAAAAA-0000-0000-0000-000000000001");
const QUuid kB = *parseUuid(u"BBBBBBBB-0000-0000-0000-000000000002");
const QDateTime kAt = *parseIsoDate(u"2025-03-04T01:30:00Z");

ChunkTag tag(const QUuid& id, ChunkTag::By by, bool on) { return {id, ChunkTag::Kind::question, on, by, kAt}; }
} // namespace

TEST(ChunkTag, LineFormAndStrictDecoding) {
    const ChunkTag t = tag(kA, ChunkTag::By::ai, true);
    const QByteArray line = encodeLogLine(t);
    EXPECT_EQ(line, R"({"at":"2025-03-04T01:30:00Z","by":"ai","chunkID":"AAAAAAAA-0000-0000-0000-000000000001",)"
                    R"("kind":"question","on":true})");
    EXPECT_EQ(decodeLine<ChunkTag>(line), t);
    EXPECT_EQ(qHash(*decodeLine<ChunkTag>(line)), qHash(t));
    EXPECT_NE(tag(kA, ChunkTag::By::rule, true), t);

    const std::pair<const char*, const char*> edits[] = {
        {R"("on":true)", R"("on":1)"},
        {R"("on":true)", R"("on":"true")"},
        {R"("on":true)", R"("on":null)"},
        {R"("by":"ai")", R"("by":"AI")"},
        {R"("by":"ai")", R"("by":"model")"},
        {R"("kind":"question")", R"("kind":"statement")"},
        {R"("kind":"question",)", ""},
        {R"("at":"2025-03-04T01:30:00Z",)", ""},
        {R"("at":"2025-03-04T01:30:00Z")", R"("at":1e300)"},
        {"AAAAAAAA-0000-0000-0000-000000000001", "AAAAAAAA-0000-0000-0000-00000000001"},
        {"AAAAAAAA-0000-0000-0000-000000000001", "not-a-uuid"},
        {R"("on":true)", R"("on":NaN)"},
    };
    for (const auto& [from, to] : edits) {
        QByteArray bad = line;
        bad.replace(from, to);
        ASSERT_NE(bad, line) << from;
        EXPECT_FALSE(decodeLine<ChunkTag>(bad)) << bad.constData();
    }
    // Lower-case UUIDs and offset dates are valid input.
    auto lower = decodeLine<ChunkTag>(
        R"({"chunkID":"aaaaaaaa-0000-0000-0000-000000000001","kind":"question","on":true,"by":"ai","at":"2025-03-04T02:30:00+01:00","x":1})");
    EXPECT_EQ(lower, t);
}

TEST(ChunkTag, ResolveLetsTheUsersLastWordDecide) {
    using By = ChunkTag::By;
    struct Case {
        const char* name;
        std::vector<ChunkTag> tags;
        QSet<QUuid> expected;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"rule on", {tag(kA, By::rule, true)}, {kA}},
        {"rule on, user off", {tag(kA, By::rule, true), tag(kA, By::user, false)}, {}},
        {"user off, rule on", {tag(kA, By::user, false), tag(kA, By::rule, true)}, {}},
        {"user off, ai on, rule on", {tag(kA, By::user, false), tag(kA, By::ai, true), tag(kA, By::rule, true)}, {}},
        {"user on, rule off", {tag(kA, By::user, true), tag(kA, By::rule, false)}, {kA}},
        {"user on, user off", {tag(kA, By::user, true), tag(kA, By::user, false)}, {}},
        {"user off, user on", {tag(kA, By::user, false), tag(kA, By::user, true)}, {kA}},
        {"rule on, ai off", {tag(kA, By::rule, true), tag(kA, By::ai, false)}, {}},
        {"ai off, rule on", {tag(kA, By::ai, false), tag(kA, By::rule, true)}, {kA}},
        {"sentences apart", {tag(kA, By::rule, true), tag(kB, By::user, true), tag(kB, By::ai, false)}, {kA, kB}},
        {"unknown sentence still counts", {tag(newUuid(), By::ai, false), tag(kB, By::ai, true)}, {kB}},
    };
    for (const auto& c : cases) EXPECT_EQ(ChunkTag::resolve(c.tags), c.expected) << c.name;
}

// One row per sentence: rule tagger, question shape, teacher marks, acceptance of a proposal.
TEST(QuestionTagger, Rules) {
    struct Row {
        const char16_t* text;
        bool audience, shaped, teacher, accepted;
    };
    const Row rows[] = {
        // Openers, after fillers are stripped one by one.
        {u"Sorry, what did you say?", true, true, true, true},
        {u"Um, excuse me, can you repeat that?", true, true, false, true},
        {u"Um, okay, did you say eleven?", true, true, true, true},
        {u"Ummm I don't understand?", true, true, true, true},
        {u"Professor, could you explain that again?", true, true, false, true},
        {u"SORRY, WHAT?", true, true, false, true},
        // Openers that turn out to address the class.
        {u"Could you all explain why?", false, true, true, false},
        {u"Can I ask everyone a question?", false, true, true, false},
        {u"I have a question for you all?", false, true, true, false},
        // Either-or questions.
        {u"Is it linear or quadratic?", true, true, false, true},
        {u"\u3000Is it linear or quadratic?\u0085\n", true, true, false, true},
        {u"Is it that the sign flips or not?", false, true, false, false},
        {u"Is it linear or quadratic, class?", false, true, true, false},
        {u"So is it linear or quadratic?", false, true, true, false},
        {u"Is it this item or that one?", false, true, false, false},
        {u"Is it one two three four five six seven eight or nine?", true, true, false, true},
        {u"Is it one two three four five six seven eight nine or ten?", false, true, false, false},
        {u"Is it linear or quadratic\uFF1F", false, true, false, false},
        // No question mark.
        {u"Sorry, what did you say", false, false, true, false},
        {u"Could you repeat that", false, true, false, true},
        {u"Hello, is the midterm next week", false, true, false, false},
        // Fillers need white space after them.
        {u"Okay?", false, true, true, false},
        // Proposals from the language model.
        {u"Can you give an example?", false, true, false, true},
        {u"Why would you use a loop here?", false, true, true, false},
        {u"Do you agree?", false, true, true, false},
        {u"Is this on the exam?", false, true, false, false},
        {u"Is that what you're using?", false, true, false, true},
        {u"That is your answer, isn't it?", false, true, true, false},
        {u"What about your second loop?", false, true, true, false},
        // Nothing at all.
        {u"", false, false, false, false},
        {u" \t\n\u2028 ", false, false, false, false},
    };
    for (const Row& r : rows) {
        const QString text = QString::fromUtf16(r.text);
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(QuestionTagger::isAudienceQuestion(text), r.audience);
        EXPECT_EQ(QuestionTagger::isQuestionShaped(text), r.shaped);
        EXPECT_EQ(QuestionTagger::looksLikeTeacherQuestion(text), r.teacher);
        EXPECT_EQ(QuestionTagger::acceptsProposedQuestion(text), r.accepted);
    }
    EXPECT_TRUE(QuestionTagger::youWord().contains(QStringLiteral("you're")));
    EXPECT_FALSE(QuestionTagger::youWord().contains(QStringLiteral("youth")));
}

TEST(QuestionTagger, SafeFromSeveralThreadsOnFirstUse) {
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&right] {
            if (QuestionTagger::acceptsProposedQuestion(QStringLiteral("Can you give an example?")) &&
                !QuestionTagger::acceptsProposedQuestion(QStringLiteral("Do you agree?")))
                ++right;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right, 4);
}
