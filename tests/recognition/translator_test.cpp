// The translator's job queue, serving loops, time-outs and status texts: first against a scripted
// in-process session with a manual clock, then against a LibreTranslate-like HTTP server on 127.0.0.1.
#include "recognition/libretranslate_service.h"
#include "recognition/translator.h"

#include "fake_translate_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <map>

using namespace pelmor;
using namespace pelmor::test;

namespace {

// ---- scripted service ---------------------------------------------------------------------------------

struct ScriptedSession : TranslationSession {
    // One request the translator has sent. The callback is held unanswered until the test calls
    // answer() or fail(), so a test decides when, and in which order, translations finish.
    struct Call {
        QString text;
        std::function<void(std::variant<QString, Error>)> done;
    };
    // Entries are appended and stay after being answered, so an index keeps meaning the same
    // request and size() counts all requests received, not those still open.
    std::vector<Call> calls;
    std::function<void(std::optional<Error>)> preparing; // the unanswered preparation
    int prepareCalls = 0;

    // Keeps the callback without calling it, so whoever asked for the preparation stays waiting
    // until the test invokes `preparing` itself.
    void prepareTranslation(std::function<void(std::optional<Error>)> done) override {
        ++prepareCalls;
        preparing = std::move(done);
    }
    void translate(const QString& text, std::function<void(std::variant<QString, Error>)> done) override {
        calls.push_back({text, std::move(done)});
    }
    // Without a text, the reply is the request's own text with a prefix: "four" gives "译:four".
    // The check is isNull(), so an empty but non-null string is passed on as it is. Answer an
    // index once, since its callback is moved away.
    void answer(size_t i, QString text = {}) {
        // The callback is moved to a local first because running it may lead to another
        // translate(), whose push_back can reallocate the vector the callback would otherwise be
        // living in.
        auto d = std::move(calls.at(i).done);
        d(text.isNull() ? QString(QStringLiteral("译:") + calls.at(i).text) : text);
    }
    void fail(size_t i, const QString& why) { std::move(calls.at(i).done)(Error("test", 7, why)); }
};

// Availability is answered before availability() returns, so tests can check the status right
// after a refresh without running the event loop. Sessions are kept in order of creation, and
// their shared ownership lets a test inspect one after its loop has ended.
struct ScriptedService : TranslationService {
    TranslationAvailability answer = TranslationAvailability::installed;
    int availabilityCalls = 0;
    std::vector<std::shared_ptr<ScriptedSession>> sessions;
    void availability(const QString&, const QString&, std::function<void(TranslationAvailability)> done) override {
        ++availabilityCalls;
        done(answer);
    }
    std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration&) override {
        sessions.push_back(std::make_shared<ScriptedSession>());
        return sessions.back();
    }
};

// Time-outs on a manual clock.
struct ManualTimers {
    // Seconds on the manual clock; it moves in advance() and nowhere else, so no test using it
    // waits in real time.
    double now = 0;
    // Keyed by absolute due time, not by delay. Entries with the same time keep the order in which
    // they were scheduled.
    std::multimap<double, std::function<void()>> due;
    // The returned function captures this object, so the timers must stay alive and in place for
    // as long as the translator may schedule something.
    Translator::Scheduler scheduler() {
        return [this](double s, std::function<void()> fn) { due.emplace(now + s, std::move(fn)); };
    }
    // Remaining seconds in order of due time, whatever the order of scheduling: limits of 1.5 and
    // then 1.0 come out as {1.0, 1.5}.
    std::vector<double> delays() const {
        std::vector<double> out;
        for (auto& [t, fn] : due) out.push_back(t - now);
        return out;
    }
    // Runs what falls due up to and including the new time, earliest first. After advance(7.9),
    // advance(0.1) reaches 8 and fires a timer due at 8.
    void advance(double dt) {
        const double end = now + dt;
        while (!due.empty() && due.begin()->first <= end) {
            auto it = due.begin();
            // The clock stands at the callback's own due time while it runs, so a timer it
            // schedules counts from there and still fires in this same call if it falls due by
            // `end`.
            now = it->first;
            auto fn = std::move(it->second);
            // Erased before the call, because the callback may add to `due` or clear it, and must
            // not be found here a second time.
            due.erase(it);
            fn();
        }
        now = end;
    }
};

// Records what a caller of translate() receives. `called` tells "not answered yet" from "answered
// without a translation", as both leave `value` empty, and `calls` exposes a caller answered
// twice. The callback points at this object, which must outlive the job.
struct Answer {
    bool called = false;
    std::optional<QString> value;
    int calls = 0;
    Translator::Callback cb() {
        return [this](std::optional<QString> v) {
            called = true;
            ++calls;
            value = std::move(v);
        };
    }
};

// Each test gets a new translator on the scripted service and the manual clock. Results are driven
// by hand: queue a job, settle() so that a loop hands it to its session, then answer the session
// or advance the clock.
class TranslatorRules : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        service = std::make_shared<ScriptedService>();
        translator = std::make_unique<Translator>(service);
        // Has to come before the first translate(), so that the job's limit lands in `timers`,
        // where delays() and advance() can reach it.
        translator->setScheduler(timers.scheduler());
        QCoreApplication::processEvents(); // the initial availability refresh
    }
    // Several passes without waiting, because work done in one pass may queue more for the next.
    // Tests call it between queueing a job and looking for it in a session.
    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    std::shared_ptr<ScriptedService> service;
    std::unique_ptr<Translator> translator;
    ManualTimers timers;
};

// Blank input counts as success with nothing to translate: the callback has run before translate()
// returns, with an empty string rather than nullopt. The id is null, and no job or timer is left
// behind.
TEST_F(TranslatorRules, BlankTextIsAnsweredAtOnceWithEmptyString) {
    Answer a;
    EXPECT_TRUE(translator->translate(QStringLiteral(" \n\t "), 8, a.cb()).isNull());
    ASSERT_TRUE(a.called);
    ASSERT_TRUE(a.value.has_value());
    EXPECT_EQ(*a.value, QString());
    EXPECT_EQ(translator->pendingCount(), 0);
    EXPECT_TRUE(timers.due.empty());
}

// No loop runs during the first part, so the jobs expire while still queued. The first time-out
// sets the stall; after it a requested limit of 8 s is cut to 1.5 s, while 1.0 s is already below
// the cap and stays.
TEST_F(TranslatorRules, TimeOutSetsStalledAndCapsLaterJobsUntilASuccess) {
    StderrCapture err;
    Answer first, second, shortOne;
    translator->translate(QStringLiteral("one"), 8, first.cb());
    EXPECT_EQ(timers.delays(), std::vector<double>{8});
    timers.advance(7.9);
    EXPECT_FALSE(first.called);
    timers.advance(0.1);
    ASSERT_TRUE(first.called);
    EXPECT_FALSE(first.value);
    EXPECT_TRUE(translator->stalled());
    EXPECT_EQ(translator->outstandingCount(), 0);
    EXPECT_EQ(translator->pendingCount(), 0);

    translator->translate(QStringLiteral("two"), 8, second.cb());
    translator->translate(QStringLiteral("three"), 1.0, shortOne.cb()); // not above the cap: kept
    EXPECT_EQ(timers.delays(), (std::vector<double>{1.0, 1.5}));
    timers.advance(1.5);
    EXPECT_TRUE(second.called && !second.value);
    EXPECT_TRUE(shortOne.called && !shortOne.value);
    // The lines follow the due times, so "three" (1.0) comes before "two" (1.5), and they state
    // the limit that was applied, not the 8 s that "two" had asked for.
    EXPECT_EQ(err.text(), QStringLiteral("[translate] 8.0 秒没译完，保留英文\n[translate] 1.0 秒没译完，保留英文\n"
                                         "[translate] 1.5 秒没译完，保留英文\n"));

    // A loop starts and translates: the stall ends and the caller's own limit applies again.
    auto loop = translator->run(service->makeSession({}));
    auto& session = *service->sessions.back();
    Answer fourth, fifth;
    translator->translate(QStringLiteral("four"), 8, fourth.cb());
    settle();
    // Exactly one call: the three jobs that timed out before the loop started are not sent to it
    // afterwards.
    ASSERT_EQ(session.calls.size(), 1u);
    session.answer(0);
    EXPECT_EQ(fourth.value, QStringLiteral("译:four"));
    EXPECT_FALSE(translator->stalled());
    // Drops whatever timer "four" left behind, so that the next check sees the limit of "five"
    // alone.
    timers.due.clear();
    translator->translate(QStringLiteral("five"), 8, fifth.cb());
    EXPECT_EQ(timers.delays(), std::vector<double>{8});
}

// One loop with one job in translation and two queued. pendingCount() covers the queued jobs,
// while outstandingCount() also includes the one being translated, hence 1 and 2 after the
// cancellation.
TEST_F(TranslatorRules, AbandonedJobsLeaveTheQueuesAndLateResultsAreDropped) {
    auto loop = translator->run(service->makeSession({}));
    auto& session = *service->sessions.back();
    Answer taken, cancelled, waiting;
    translator->translate(QStringLiteral("taken"), 8, taken.cb());
    settle();
    ASSERT_EQ(session.calls.size(), 1u);
    const QUuid c = translator->translate(QStringLiteral("cancelled"), 8, cancelled.cb());
    // The limit of 20 s lets this job survive the 8 s advance below with 12 s left, so it is still
    // there when the loop becomes free.
    translator->translate(QStringLiteral("waiting"), 20, waiting.cb());
    EXPECT_EQ(translator->pendingCount(), 2);

    translator->cancel(c); // the caller stops waiting
    EXPECT_TRUE(cancelled.called && !cancelled.value);
    EXPECT_EQ(translator->pendingCount(), 1);
    EXPECT_EQ(translator->outstandingCount(), 2);

    timers.advance(8); // the job being translated times out; its later result only ends the stall
    EXPECT_TRUE(taken.called && !taken.value);
    EXPECT_TRUE(translator->stalled());
    // The loop stays occupied by "taken" until the session answers, even though its caller has
    // long been told. This answer therefore frees the loop for "waiting" as well.
    session.answer(0);
    EXPECT_EQ(taken.calls, 1);
    EXPECT_FALSE(taken.value);
    EXPECT_FALSE(translator->stalled());
    settle();
    ASSERT_EQ(session.calls.size(), 2u); // "cancelled" was never sent
    EXPECT_EQ(session.calls[1].text, QStringLiteral("waiting"));
}

// The count returned covers the job in translation as well as the queued ones: "a" plus "b" and
// "c" make 3, and a second call finds nobody left to answer.
TEST_F(TranslatorRules, FailOutstandingAnswersEveryWaitingCallerOnce) {
    auto loop = translator->run(service->makeSession({}));
    auto& session = *service->sessions.back();
    Answer a, b, c;
    translator->translate(QStringLiteral("a"), 8, a.cb());
    settle(); // "a" is being translated
    translator->translate(QStringLiteral("b"), 8, b.cb());
    translator->translate(QStringLiteral("c"), 8, c.cb());
    EXPECT_EQ(translator->failOutstanding(), 3);
    for (Answer* x : {&a, &b, &c}) EXPECT_TRUE(x->called && !x->value && x->calls == 1);
    EXPECT_EQ(translator->pendingCount(), 0);
    EXPECT_EQ(translator->outstandingCount(), 0);
    EXPECT_EQ(translator->failOutstanding(), 0);
    session.answer(0);
    EXPECT_EQ(a.calls, 1);
    // Goes past the 8 s limits of all three jobs, so a timer still pending for one of them would
    // show up as a fourth call.
    timers.advance(10);
    EXPECT_EQ(a.calls + b.calls + c.calls, 3);
}

// A pack that is there but fails on every text: its "ready" must not hide the failure. The failure
// stays, said once on standard error, until a translation succeeds; one that cannot start replaces it.
TEST_F(TranslatorRules, AFailureStaysUntilATranslationSucceeds) {
    auto loop = translator->run(service->makeSession({}));
    auto& session = *service->sessions.back();
    std::vector<QString> statuses;
    QObject::connect(translator.get(), &Translator::statusChanged, [&] { statuses.push_back(translator->status()); });
    StderrCapture err;
    Answer a, b, c;
    translator->translate(QStringLiteral("a"), 8, a.cb());
    // With a single loop the jobs go out one after the other, so "a", "b" and later "c" are calls
    // 0, 1 and 2 of the session.
    translator->translate(QStringLiteral("b"), 8, b.cb());
    settle();
    session.fail(0, QStringLiteral("坏了"));
    settle();
    EXPECT_TRUE(a.called && !a.value);
    EXPECT_EQ(translator->status(), QStringLiteral("翻译失败：坏了")) << "the availability's ready hid the failure";
    EXPECT_TRUE(translator->failing());
    // The same failure again changes nothing, so it adds neither a status signal nor a log line;
    // the expected lists below hold one failure and one recovery.
    session.fail(1, QStringLiteral("坏了"));
    settle();
    EXPECT_EQ(translator->status(), QStringLiteral("翻译失败：坏了"));
    translator->translate(QStringLiteral("c"), 8, c.cb());
    settle();
    session.answer(2);
    settle();
    EXPECT_EQ(c.value, QStringLiteral("译:c"));
    EXPECT_FALSE(translator->failing());
    EXPECT_EQ(statuses, (std::vector<QString>{QStringLiteral("翻译失败：坏了"), QStringLiteral("翻译：本地语言包已就绪")}));
    EXPECT_EQ(err.text(), QStringLiteral("[translate] 翻译失败：坏了\n[translate] 翻译恢复\n"));

    // A failure after which the service cannot translate at all: what the availability says is the trouble.
    Answer d;
    translator->translate(QStringLiteral("d"), 8, d.cb());
    settle();
    // Set before the failure is delivered, because availability is asked again after a failed
    // translation and must then report that translation is impossible.
    service->answer = TranslationAvailability::unsupported;
    session.fail(3, QStringLiteral("坏了"));
    settle();
    EXPECT_EQ(translator->status(), QStringLiteral("翻译：本机不支持英文→中文"));
    EXPECT_FALSE(translator->failing());
}

// The row order matters. "Unknown" leaves the download flag as the previous answer set it, so it
// is checked once after true and once after false. The last row leaves the flag true, which the
// part after the loop depends on.
TEST_F(TranslatorRules, AvailabilityAnswersSetStatusAndDownloadFlag) {
    struct Row {
        TranslationAvailability answer;
        const char* status;
        bool needsDownload;
    };
    const Row rows[] = {
        {TranslationAvailability::supported, "翻译：需下载英文→中文语言包（设置里点“下载”）", true},
        {TranslationAvailability::unknown, "翻译：状态未知", true}, // unchanged from the row before
        {TranslationAvailability::installed, "翻译：本地语言包已就绪", false},
        {TranslationAvailability::unknown, "翻译：状态未知", false},
        {TranslationAvailability::unsupported, "翻译：本机不支持英文→中文", true},
    };
    EXPECT_EQ(translator->status(), QStringLiteral("翻译：本地语言包已就绪")); // the refresh at creation
    for (const Row& r : rows) {
        service->answer = r.answer;
        translator->refreshAvailability();
        EXPECT_EQ(translator->status(), QString::fromUtf8(r.status));
        EXPECT_EQ(translator->needsDownload(), r.needsDownload) << r.status;
    }
    // While a download is needed, every successful translation refreshes the status.
    auto loop = translator->run(service->makeSession({}));
    Answer a;
    translator->translate(QStringLiteral("a"), 8, a.cb());
    settle();
    // Read once the job is already with the session, so the single extra call counted below can
    // come from nothing but the successful translation.
    const int before = service->availabilityCalls;
    service->answer = TranslationAvailability::installed;
    service->sessions.back()->answer(0);
    EXPECT_EQ(service->availabilityCalls, before + 1);
    EXPECT_FALSE(translator->needsDownload());
}

// Two loops share one queue. ready() holds while at least one of them runs, and each job goes to
// one session only.
TEST_F(TranslatorRules, ReadyCountsLoopsAndEachJobIsServedOnce) {
    EXPECT_FALSE(translator->ready());
    auto one = translator->run(service->makeSession({}));
    auto two = translator->run(service->makeSession({}));
    EXPECT_TRUE(translator->ready());
    auto& s1 = *service->sessions[0];
    auto& s2 = *service->sessions[1];
    Answer a, b, c;
    translator->translate(QStringLiteral("a"), 8, a.cb());
    translator->translate(QStringLiteral("b"), 8, b.cb());
    settle();
    ASSERT_EQ(s1.calls.size() + s2.calls.size(), 2u); // both loops busy at once
    // Together with the total of 2 this means one job per session. Which session got which is left
    // open, and the checks on `a` and `b` hold either way because a reply repeats its request's
    // text.
    ASSERT_EQ(s1.calls.size(), 1u);
    s2.answer(0); // finishing out of order is fine: callers are matched by job
    s1.answer(0);
    EXPECT_EQ(a.value, QStringLiteral("译:a"));
    EXPECT_EQ(b.value, QStringLiteral("译:b"));

    one->cancel(); // one window closes: the other still serves, so translation stays ready
    EXPECT_TRUE(translator->ready());
    translator->translate(QStringLiteral("c"), 8, c.cb());
    settle();
    ASSERT_EQ(s2.calls.size(), 2u);
    // The cancelled loop took no further job; "c" went to the second session as its call 1.
    EXPECT_EQ(s1.calls.size(), 1u);
    s2.answer(1);
    EXPECT_EQ(c.value, QStringLiteral("译:c"));
    two->cancel();
    EXPECT_FALSE(translator->ready());

    // Jobs outlive loops: a job queued with no loop waits for the next one.
    Answer d;
    translator->translate(QStringLiteral("d"), 8, d.cb());
    settle();
    auto three = translator->run(service->makeSession({}));
    settle();
    ASSERT_EQ(service->sessions[2]->calls.size(), 1u);
    service->sessions[2]->answer(0);
    EXPECT_EQ(d.value, QStringLiteral("译:d"));
}

// The host starts a loop when constructed and replaces it whenever the configuration is
// invalidated. Each replacement asks the service for a new session, so sessions[0], [1] and [2]
// are the successive loops.
TEST_F(TranslatorRules, HostRestartsOnInvalidationAndTheNextLoopPreparesThePack) {
    TranslationHost host(translator.get());
    ASSERT_EQ(service->sessions.size(), 1u);
    EXPECT_TRUE(translator->ready());
    EXPECT_EQ(service->sessions[0]->prepareCalls, 0);

    // The settings' download button: request, then invalidate.
    service->answer = TranslationAvailability::supported;
    translator->refreshAvailability();
    // The request must be set before the invalidation, since the loop started by that call reads
    // the flag, prepares its session and resets the flag, all before invalidateConfiguration()
    // returns.
    translator->setPrepareRequested(true);
    translator->invalidateConfiguration();
    ASSERT_EQ(service->sessions.size(), 2u);
    auto& fresh = *service->sessions[1];
    EXPECT_EQ(fresh.prepareCalls, 1);
    EXPECT_FALSE(translator->prepareRequested());
    EXPECT_FALSE(translator->ready()); // the old loop ended; the new one serves after preparing

    // A job queued meanwhile waits for the new loop.
    Answer a;
    translator->translate(QStringLiteral("a"), 8, a.cb());
    settle();
    // The event loop has run and the job is queued, yet nothing is sent while the preparation is
    // unanswered.
    EXPECT_TRUE(fresh.calls.empty());
    // Changed before the preparation is reported done, because availability is asked again at that
    // moment and the new status is checked without settling.
    service->answer = TranslationAvailability::installed;
    std::move(fresh.preparing)(std::nullopt);
    EXPECT_EQ(translator->status(), QStringLiteral("翻译：本地语言包已就绪"));
    EXPECT_TRUE(translator->ready());
    settle();
    ASSERT_EQ(fresh.calls.size(), 1u);
    fresh.answer(0);
    EXPECT_EQ(a.value, QStringLiteral("译:a"));
    EXPECT_EQ(service->sessions[0]->calls.size(), 0u);

    // A failed preparation shows why and serves anyway.
    translator->setPrepareRequested(true);
    translator->invalidateConfiguration();
    auto& third = *service->sessions[2];
    // The error's message ends up in the status text, and the loop starts serving all the same, so
    // jobs are still tried.
    std::move(third.preparing)(Error("test", 1, QStringLiteral("没网")));
    EXPECT_EQ(translator->status(), QStringLiteral("翻译：语言包准备失败 没网"));
    EXPECT_TRUE(translator->ready());
}

// ---- over HTTP ------------------------------------------------------------------------------------------

class TranslatorOverHttp : public ::testing::Test {
protected:
    void SetUp() override { app(); }
    // No manual scheduler is installed here, so limits run in real time and the tests wait with
    // waitFor(). The service is also kept in the fixture, where a test can reach it.
    std::unique_ptr<Translator> make(const QUrl& url, LibreTranslateService::Options o = {}) {
        service = std::make_shared<LibreTranslateService>(url, o);
        auto t = std::make_unique<Translator>(service);
        return t;
    }
    std::shared_ptr<LibreTranslateService> service;
};

// The fake server answers a request whose bytes come a while after its connection, as on a busy machine
// (it used to close such a connection unanswered, and the translation failed with "Connection closed").
TEST(FakeTranslateServerTest, AnswersARequestThatArrivesLateOnItsConnection) {
    FakeTranslateServer server;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(server.url().port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string body = R"({"q":"late","source":"en","target":"zh-Hans","format":"text"})";
    // Content-Length is computed from the body, so the text can be edited without breaking the
    // request's framing.
    const std::string request = "POST /translate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed assertion;
    // without it SIGPIPE would end the whole test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    std::string answer;
    char chunk[1024];
    // Reads until the server closes the connection or an error occurs. The call blocks and runs no
    // event loop on this thread.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, std::size_t(n));
    ::close(fd);
    // rfind with position 0 can match at the start only, so this tests for a prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find(QStringLiteral("译:late").toStdString()), std::string::npos) << answer;
}

TEST_F(TranslatorOverHttp, CompletionFollowsSubmissionOrder) {
    FakeTranslateServer server;
    // A short delay per answer keeps later jobs queued behind earlier ones. Five times 20 ms is
    // far below the 8 s limit, so no job should time out.
    server.setDelayMs(20);
    auto translator = make(server.url());
    TranslationHost host(translator.get());
    std::vector<QString> answers;
    const QStringList texts{"Good morning.", "Today we look at entropy.", "  It always grows.  ", "Questions?", "Bye."};
    for (const QString& t : texts)
        translator->translate(t, 8, [&](std::optional<QString> v) { answers.push_back(v.value_or("<none>")); });
    ASSERT_TRUE(waitFor([&] { return answers.size() == 5; }));
    QStringList expected;
    // The third text is submitted with blanks around it, and its expected answer is "译:It always
    // grows.", so they are gone from the result.
    for (const QString& t : texts) expected << QStringLiteral("译:") + t.trimmed();
    EXPECT_EQ(QStringList(answers.begin(), answers.end()), expected);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.source, "en");
        EXPECT_EQ(r.target, "zh-Hans");
    }
    EXPECT_EQ(translator->status(), QStringLiteral("翻译：本机翻译服务已就绪"));
    EXPECT_TRUE(translator->ready());
}

// A list that was understood but has no usable Chinese target gives "unsupported"; one of the
// wrong shape, or an HTTP error, gives "unknown". An entry without "targets" counts as able to
// reach the other listed languages, and zh-Hant alone does not count as a match.
TEST_F(TranslatorOverHttp, LanguageListsDecideAvailabilityAndTargetCode) {
    struct Row {
        int status;
        const char* body;
        TranslationAvailability expected;
        const char* target; // code sent to /translate, "" when none
        const char* said; // what the status line says
    };
    const Row rows[] = {
        {200, FakeTranslateServer::kZhHans, TranslationAvailability::installed, "zh-Hans", "翻译：本机翻译服务已就绪"},
        {200, R"([{"code":"en","targets":["de","zh"]},{"code":"zh","targets":["en"]}])", TranslationAvailability::installed, "zh",
         "翻译：本机翻译服务已就绪"},
        {200, R"([{"code":"en","name":"English"},{"code":"zh","name":"Chinese"}])", TranslationAvailability::installed, "zh",
         "翻译：本机翻译服务已就绪"},
        {200, R"([{"code":"en","targets":["de","fr"]}])", TranslationAvailability::unsupported, "", "翻译：本机翻译服务没有英文→中文"},
        {200, R"([{"code":"en","targets":["zh-Hant"]}])", TranslationAvailability::unsupported, "", "翻译：本机翻译服务没有英文→中文"},
        {200, R"({"languages":[]})", TranslationAvailability::unknown, "", "翻译：本机翻译服务的回答看不懂"},
        {500, R"({"error":"boom"})", TranslationAvailability::unknown, "", "翻译：本机翻译服务的回答看不懂"},
    };
    for (const Row& r : rows) {
        // A new server and service per row, so no language list is carried over and the request
        // count starts at zero.
        FakeTranslateServer server;
        server.setLanguages(r.status, r.body);
        auto svc = std::make_shared<LibreTranslateService>(server.url());
        std::optional<TranslationAvailability> got;
        svc->availability("en", "zh-Hans", [&](TranslationAvailability a) { got = a; });
        ASSERT_TRUE(waitFor([&] { return got.has_value(); })) << r.body;
        EXPECT_EQ(int(*got), int(r.expected)) << r.body;
        // A server is no language pack: the status names the server and what it answered.
        const std::optional<TranslationStatus> said = svc->availabilityStatus(*got);
        ASSERT_TRUE(said) << r.body;
        EXPECT_EQ(said->text.text(), QString::fromUtf8(r.said)) << r.body;
        EXPECT_TRUE(said->detail.startsWith(server.url().toString())) << said->detail.toStdString(); // the tooltip names the server

        auto session = svc->makeSession({});
        std::optional<std::variant<QString, Error>> result;
        session->translate("hello", [&](std::variant<QString, Error> v) { result = std::move(v); });
        ASSERT_TRUE(waitFor([&] { return result.has_value(); })) << r.body;
        // Tests the first character: "" marks the rows without a target. There the session must
        // still call back, with an error, and send no translation request.
        if (*r.target) {
            ASSERT_EQ(server.requests().size(), 1u) << r.body;
            EXPECT_EQ(server.requests()[0].target, r.target);
            EXPECT_EQ(std::get<QString>(*result), "译:hello");
        } else {
            EXPECT_TRUE(server.requests().empty()) << r.body;
            EXPECT_TRUE(std::holds_alternative<Error>(*result));
        }
    }
}

// Runs in real time: about 8 s for the stuck job, then 1.5 s for the next. The 4 s allowed for the
// second wait is below the 8 s it asked for, so an uncapped limit would fail the test.
TEST_F(TranslatorOverHttp, StallLogsTheLimitThenTheNextJobWaitsOnlyOneAndAHalfSeconds) {
    FakeTranslateServer server;
    auto translator = make(server.url());
    TranslationHost host(translator.get());
    StderrCapture err;
    Answer stuck, next, after;
    translator->translate(QStringLiteral("STALL here"), 8, stuck.cb());
    ASSERT_TRUE(waitFor([&] { return stuck.called; }, 12000));
    EXPECT_FALSE(stuck.value);
    EXPECT_TRUE(translator->stalled());
    // The loop is still waiting for the stuck answer, so this job is not even sent.
    translator->translate(QStringLiteral("next"), 8, next.cb());
    ASSERT_TRUE(waitFor([&] { return next.called; }, 4000));
    EXPECT_FALSE(next.value);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(err.text(), QStringLiteral("[translate] 8.0 秒没译完，保留英文\n[translate] 1.5 秒没译完，保留英文\n"));

    // Once the server answers again the loop moves on: the next job is translated and the stall ends.
    server.release();
    // Submitted while the stall still holds, so this job too has 1.5 s, within which the loop must
    // finish with the stuck request and translate this one.
    translator->translate(QStringLiteral("after"), 8, after.cb());
    ASSERT_TRUE(waitFor([&] { return after.called; }, 4000));
    EXPECT_EQ(after.value, QStringLiteral("译:after"));
    EXPECT_FALSE(translator->stalled());
    EXPECT_EQ(stuck.calls, 1);
}

TEST_F(TranslatorOverHttp, NoServerMeansUnsupported) {
    const int port = closedPort();
    const QString unreachable = QStringLiteral("翻译：连不上本机翻译服务");
    auto translator = make(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    TranslationHost host(translator.get());
    // Waits for the status to leave its initial "not ready" text, as the result of contacting the
    // port arrives through the event loop.
    ASSERT_TRUE(waitFor([&] { return translator->status() != QStringLiteral("翻译：未就绪"); }));
    EXPECT_EQ(translator->status(), unreachable);
    EXPECT_TRUE(translator->statusDetail().startsWith(QStringLiteral("http://127.0.0.1:%1：").arg(port)))
        << "the tooltip does not say where and why: " << translator->statusDetail().toStdString();
    EXPECT_TRUE(translator->needsDownload());
    // A job fails at once rather than waiting for its limit.
    Answer a;
    translator->translate(QStringLiteral("hello"), 8, a.cb());
    // The 3 s allowed are well under the job's 8 s limit, so a job that merely timed out would not
    // pass.
    ASSERT_TRUE(waitFor([&] { return a.called; }, 3000));
    EXPECT_FALSE(a.value);
    // The failed job may show its own failure text first; the wait lasts until the answer about
    // availability has replaced it.
    ASSERT_TRUE(waitFor([&] { return translator->status() == unreachable; }));
    EXPECT_FALSE(translator->stalled());
}

// One failing job must not stop the loop: the next one is still translated, and the message from
// the server's error reply reaches the status.
TEST_F(TranslatorOverHttp, ServerErrorFailsTheJobAndShowsTheServersText) {
    FakeTranslateServer server;
    auto translator = make(server.url());
    TranslationHost host(translator.get());
    std::vector<QString> statuses;
    // Records the whole sequence, because the failure text may already have been replaced by the
    // time "fine" is answered.
    QObject::connect(translator.get(), &Translator::statusChanged, [&] { statuses.push_back(translator->status()); });
    Answer bad, good;
    translator->translate(QStringLiteral("FAIL please"), 8, bad.cb());
    translator->translate(QStringLiteral("fine"), 8, good.cb());
    ASSERT_TRUE(waitFor([&] { return good.called; }));
    EXPECT_TRUE(bad.called && !bad.value);
    EXPECT_EQ(good.value, QStringLiteral("译:fine"));
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), QStringLiteral("翻译失败：本机翻译服务出错（HTTP 500）：model crashed")),
              statuses.end());
    // The translation that came through clears the failure once the server is asked again.
    EXPECT_TRUE(waitFor([&] { return translator->status() == QStringLiteral("翻译：本机翻译服务已就绪"); }))
        << translator->status().toStdString();
}

TEST_F(TranslatorOverHttp, EndpointComesFromTheSettingWithALoopbackDefault) {
    QTemporaryDir home;
    // Points the settings at a temporary folder, so the test does not write to the user's own
    // configuration.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    QCoreApplication::setOrganizationName(QStringLiteral("PelmorTest"));
    // QSettings fixes its folder at its first use in a process: when other tests ran before in this
    // one, the variable above came too late, and what they stored must not count.
    QSettings().remove(LibreTranslateService::kEndpointSetting);
    EXPECT_EQ(LibreTranslateService::endpointFromSettings(), QUrl("http://127.0.0.1:5000"));
    // The surrounding blanks are dropped while the path "/lt" is kept, and a host other than
    // loopback is accepted when set explicitly.
    QSettings().setValue(LibreTranslateService::kEndpointSetting, " http://192.168.1.20:5000/lt ");
    EXPECT_EQ(LibreTranslateService::endpointFromSettings(), QUrl("http://192.168.1.20:5000/lt"));
    // Leaves no stored endpoint behind for tests that run later in the same process.
    QSettings().remove(LibreTranslateService::kEndpointSetting);
    // Only http and https endpoints are contacted.
    auto svc = std::make_shared<LibreTranslateService>(QUrl("ftp://127.0.0.1/"));
    std::optional<TranslationAvailability> got;
    svc->availability("en", "zh-Hans", [&](TranslationAvailability a) { got = a; });
    ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
    EXPECT_EQ(*got, TranslationAvailability::unsupported);
}

} // namespace
