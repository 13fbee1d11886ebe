// The translation chain over a lesson of the test's own: one request at a time and landing in commit
// order, an answer given inside the request landing on a later turn, waiting for the chain to settle,
// and giving up after the limit.
#include "session/translation_chain.h"

#include "records/ids.h"

#include "test_support.h"

#include <gtest/gtest.h>

using namespace pelmor;
using testsupport::waitUntil;

namespace {

// Stands in for a real lesson: it holds the callback of each request until the test answers, and
// records what lands, so each test decides when a translation comes back.
class ChainLesson final : public TranslationChain::Lesson {
public:
    struct Request {
        QString en;
        std::function<void(std::optional<QString>)> done;
    };
    bool canTranslate() const override { return hasTranslator; }
    void translate(const QString& en, double, std::function<void(std::optional<QString>)> done) override {
        // Calls done before translate() has returned, the case in which a chain that landed
        // directly would re-enter itself.
        if (answerAtOnce) {
            done(QStringLiteral("即答"));
            return;
        }
        requests.push_back({en, std::move(done)});
    }
    // Ends each open request with no result and returns how many there were, the number the chain
    // logs when it gives up. The callbacks must not lead to a new request inside this loop, as
    // that would change the vector being walked.
    int failOutstanding() override {
        const int n = int(requests.size());
        for (Request& r : requests) r.done(std::nullopt);
        requests.clear();
        return n;
    }
    void landed(const TranslationChain::Link& link, const QString& zh) override { landings.emplace_back(link.index, zh); }

    // Answers the oldest open request.
    void answer(const QString& zh) {
        // Needs an open request. It is taken out of the list before its callback runs, so the list
        // already shows it as answered whatever the callback does.
        Request r = std::move(requests.front());
        requests.erase(requests.begin());
        r.done(zh);
    }

    bool hasTranslator = true;
    bool answerAtOnce = false;
    std::vector<Request> requests;
    std::vector<std::pair<int, QString>> landings;
};

TranslationChain::Link link(int index, const QString& en) {
    Chunk c;
    c.id = newUuid();
    c.en = en;
    return {c, index, QDateTime::currentDateTimeUtc()};
}

class TranslationChainTest : public ::testing::Test {
protected:
    // Declared before the chain, which is built on a reference to it; members are destroyed in
    // reverse order, so the lesson outlives the chain.
    ChainLesson lesson;
    TranslationChain chain{lesson};
};

TEST_F(TranslationChainTest, OneRequestAtATimeLandingInCommitOrderAndThenTheWaitersRun) {
    chain.push(link(0, QStringLiteral("One.")));
    chain.push(link(1, QStringLiteral("Two.")));
    ASSERT_EQ(lesson.requests.size(), 1u) << "the second waits for the first";
    EXPECT_FALSE(chain.idle());
    int settled = 0;
    chain.whenSettled([&] { ++settled; });

    lesson.answer(QStringLiteral("一"));
    EXPECT_TRUE(lesson.landings.empty()) << "lands on a turn of its own";
    // The list was emptied by the answer, so a size of 1 now means that the second link has been
    // asked.
    ASSERT_TRUE(waitUntil([&] { return lesson.requests.size() == 1; }));
    EXPECT_EQ(lesson.requests[0].en, QStringLiteral("Two."));
    // An empty answer lands like any other and lets the chain finish.
    lesson.answer(QString());
    ASSERT_TRUE(waitUntil([&] { return chain.idle(); }));
    EXPECT_EQ(lesson.landings, (std::vector<std::pair<int, QString>>{{0, QStringLiteral("一")}, {1, QString()}}));
    EXPECT_EQ(settled, 1);

    // Idle: a waiter runs at once. An answer inside the request still lands on a later turn.
    chain.whenSettled([&] { ++settled; });
    EXPECT_EQ(settled, 2);
    lesson.answerAtOnce = true;
    chain.push(link(2, QStringLiteral("Three.")));
    // Still the two earlier landings: the answer was given inside push(), but its landing waits
    // for the event loop.
    EXPECT_EQ(lesson.landings.size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return chain.idle(); }));
    EXPECT_EQ(lesson.landings.back(), (std::pair<int, QString>{2, QStringLiteral("即答")}));
}

TEST_F(TranslationChainTest, SettlingGivesUpAfterItsLimitAndWithoutATranslatorNothingIsAsked) {
    for (int i = 0; i < 3; ++i) chain.push(link(i, QStringLiteral("S%1.").arg(i)));
    bool done = false;
    testsupport::StderrCapture err;
    chain.settle(0.05, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }, 5000));
    // One request and not three, because the second and third links were still waiting behind the
    // first.
    EXPECT_TRUE(QString::fromUtf8(err.finish()).contains(QStringLiteral("放弃 1 个进行中的请求")));
    EXPECT_TRUE(lesson.requests.empty()) << "the waiting ones were not asked";
    // Giving up drops no link: the abandoned one and the two never asked all land, each with empty
    // text.
    ASSERT_EQ(lesson.landings.size(), 3u);
    for (const auto& [index, zh] : lesson.landings) EXPECT_TRUE(zh.isEmpty()) << index;

    // A new session asks again; a settled chain is done at once.
    chain.restart();
    chain.push(link(3, QStringLiteral("Again.")));
    EXPECT_EQ(lesson.requests.size(), 1u);
    lesson.answer(QStringLiteral("再"));
    ASSERT_TRUE(waitUntil([&] { return chain.idle(); }));
    done = false;
    chain.settle(10, [&] { done = true; });
    // Checked without waiting, since an idle chain calls back before settle() returns and the
    // limit of 10 plays no part.
    EXPECT_TRUE(done);

    lesson.hasTranslator = false;
    chain.push(link(4, QStringLiteral("Alone.")));
    ASSERT_TRUE(waitUntil([&] { return chain.idle(); }));
    EXPECT_TRUE(lesson.requests.empty());
    // Without a translator the link still passes through the chain and lands with empty text.
    EXPECT_EQ(lesson.landings.back(), (std::pair<int, QString>{4, QString()}));
}

} // namespace
