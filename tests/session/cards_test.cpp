// Card flushing on the lesson timer and organising through the fake Claude server: a scripted
// six-minute lecture, the flush rules at their edges, and how an organised result is applied.
#include "live_fixture.h"

#include "assistant/claude_failure.h"
#include "records/card_edit.h"

#include <QJsonArray>
#include <QRegularExpression>

using namespace pelmor;
using namespace pelmor::livetest;
namespace claude = pelmor::testing;
using claude::FakeReply;
using claude::SeenRequest;
using testsupport::StderrCapture;
using testsupport::waitUntil;

namespace {

using claude::organisedAnswer;
using claude::requestText;

// The answer is built from the text of the request itself, so one handler serves cards of
// different content without a script per card.
FakeReply organise(const SeenRequest& r) { return claude::textReply(organisedAnswer(requestText(r))); }

// Lines that do not decode as a CardEdit are left out, so a size check on the result also shows
// that the expected edits could be read back.
QList<CardEdit> editsIn(const QString& path) {
    QList<CardEdit> out;
    for (const QByteArray& line : logLines(path))
        if (auto e = decodeLine<CardEdit>(line)) out << *e;
    return out;
}

// Twenty sentences over six minutes: seven from 0:01 to 1:55, twenty seconds of silence, ten more
// to 5:15 and three to 6:00. The teacher speaks without pause inside each stretch, so a partial
// text shows between the sentences of a stretch.
struct Step {
    double at;
    RecognizerEvent event;
};
// Fills `said` with the sentences and returns the recogniser's events in time order. The caller
// plays them front to back and stops at the first one still in the future, so the order must hold.
std::vector<Step> sixMinuteLecture(std::vector<Chunk>& said) {
    // Each list holds the boundaries of one stretch: sentence i runs from bound i to bound i+1, so
    // eight bounds make seven sentences. The middle list is filled below with 135, 153 and so on
    // to 315, eleven bounds for ten sentences.
    std::vector<std::vector<double>> stretches = {{1, 17, 33, 49, 65, 81, 97, 115}, {}, {315, 330, 345, 360}};
    for (int k = 0; k <= 10; ++k) stretches[1].push_back(135 + 18 * k);
    std::vector<Step> steps;
    int n = 0;
    for (const auto& bounds : stretches) {
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            ++n;
            const QString text = n == 9 ? QStringLiteral("Please read chapter %1 by Monday.").arg(n)
                                        : QStringLiteral("Sentence %1 of the lecture on graphs.").arg(n);
            // Only the first sentence of a stretch needs this; the later ones get their partial
            // text when the sentence before them is committed.
            if (i == 0) steps.push_back({bounds[i], RecognizerEvent::partial(QStringLiteral("Sentence %1").arg(n))});
            said.push_back(sentence(bounds[i], bounds[i + 1], text));
            steps.push_back({bounds[i + 1], RecognizerEvent::committed(said.back())});
            const bool more = i + 2 < bounds.size();
            // Comes after the commit at the same second. Inside a stretch it shows the next
            // sentence already begun; at the end of a stretch the empty text marks the start of
            // silence. At 315 the third stretch puts a partial text back at once, so the teacher
            // counts as speaking there.
            steps.push_back({bounds[i + 1], RecognizerEvent::partial(more ? QStringLiteral("Sentence %1").arg(n + 1)
                                                                          : QString())});
        }
    }
    return steps;
}

TEST_F(LiveTest, ASixMinuteLectureBecomesRawCardsByTheFlushRulesAndEachIsOrganised) {
    useFakeClaude();
    claude::fakeClaude().reset(organise);
    test::FakeTranslateServer translation;
    make(std::make_shared<LibreTranslateService>(translation.url()));
    ASSERT_TRUE(waitUntil([&] { return translator->ready(); }));
    open();
    listen();
    model->setApiKey(QString::fromLatin1(kKey));
    model->transcriptPipeline().begin(1);

    std::vector<Chunk> said;
    const std::vector<Step> steps = sixMinuteLecture(said);
    ASSERT_EQ(said.size(), 20u);
    std::vector<int> flushedAt;
    StderrCapture err;
    std::size_t next = 0;
    for (int t = 0; t <= 400; ++t) { // the lesson timer, once a second
        // Lesson time is set by hand, so the six minutes pass without waiting. The loop runs past
        // 360 because the last card needs 15 s of silence, until 375.
        now = t;
        // Events due by this second are played before the flush check, so a sentence ending at 315
        // is already part of the card flushed at 315.
        while (next < steps.size() && steps[next].at <= t) {
            // A fatal assertion inside a helper leaves just the helper; the macro makes it end the
            // test as well.
            ASSERT_NO_FATAL_FAILURE(say({steps[next].event}));
            ++next;
        }
        // A flush shows as a move of the first pending sentence, which gives the second at which
        // it happened.
        const int before = model->pendingSince();
        model->cardOrganizer().checkFlush();
        if (model->pendingSince() != before) flushedAt.push_back(t);
    }
    // The answers arrive asynchronously, so both signs are awaited: no card still being organised
    // and all three edits made.
    ASSERT_TRUE(waitUntil([&] { return model->organizing().isEmpty() && model->edits().size() == 3; }, 20000));
    const QString log = QString::fromUtf8(err.finish());

    // 115 s of speech then 15 s of silence; 180 s of speech while still speaking; the last 45 s then
    // 15 s of silence.
    EXPECT_EQ(flushedAt, (std::vector<int>{130, 315, 375}));
    // The reasons read long pause, three full minutes, and long pause. The first card spans 1 to
    // 115, which is 114 s and short of two minutes, so a brief pause does not flush it and it
    // waits for the full 15 s.
    EXPECT_EQ(linesStarting(log, QStringLiteral("[card ")),
              (QStringList{QStringLiteral("[card 1] 长停顿：7 句 1–115s"), QStringLiteral("[card 2] 满 3 分钟：10 句 135–315s"),
                           QStringLiteral("[card 3] 长停顿：3 句 315–360s")}));
    EXPECT_EQ(claude::fakeClaude().requests().size(), 3u);

    // Each raw card was replaced by its organised card through one "reorganize" edit, and the raw
    // cards hold every sentence exactly once.
    const QList<CardEdit> edits = editsIn(lessonFile(QStringLiteral("edits.jsonl")));
    ASSERT_EQ(edits.size(), 3);
    QList<QUuid> cited;
    for (const CardEdit& e : edits) {
        EXPECT_EQ(e.kind, CardEdit::Kind::reorganize);
        EXPECT_TRUE(e.before.isRaw);
        EXPECT_FALSE(e.after.isRaw);
        EXPECT_EQ(e.after.id, e.before.id);
        EXPECT_EQ(e.after.points.size(), e.before.points.size());
        // Each point of a raw card names the sentence it came from. The ids are collected as a
        // list, not a set, so a sentence used twice would show as well as a missing one.
        for (const NotePoint& p : e.before.points) cited << *p.spans.at(0).chunkID;
    }
    QList<QUuid> all;
    for (const Chunk& c : said) all << c.id;
    std::sort(cited.begin(), cited.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(cited, all);

    ASSERT_EQ(model->canvas().cards.size(), 3u);
    for (const NoteCard& card : model->canvas().cards) EXPECT_FALSE(card.isRaw);
    model->awaitCanvasWrites(); // the organised cards' save, given to the lesson writer
    // Read from the file and not from the model, so this checks what was really saved.
    const QJsonArray stored = jsonFile(lessonFile(QStringLiteral("canvas.json")))["cards"].toArray();
    ASSERT_EQ(stored.size(), 3);
    for (const auto& card : stored) EXPECT_FALSE(card.toObject()["isRaw"].toBool());
    // Compared by its beginning, as the title that follows depends on the card organised last.
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("已整理卡片：整理好的 ")));
    EXPECT_FALSE(log.contains(QString::fromLatin1(kKey)));
}

// Each case appends two sentences that mark the two ends of a span, sets the clock to a chosen
// silence after the second, and runs one flush check.
TEST_F(LiveTest, TheFlushRulesAtTheirEdges) {
    makeQuiet();
    open();
    listen();
    struct Case {
        const char* name;
        double span;
        bool speaking; // a partial text shows
        double silence;
        QString reason; // empty: no card
    };
    // Three rules show here: 180 s flushes at once, even in mid-sentence; past two minutes 3 s of
    // silence is enough; from 45 s on it takes 15 s. The first case has 100 s on the clock since
    // the last sentence and still gives no card, because a partial text means the teacher is
    // speaking.
    const Case cases[] = {
        {"179 s while speaking", 179, true, 100, {}},
        {"180 s while speaking", 180, true, 0, QStringLiteral("满 3 分钟")},
        {"180 s right after a sentence", 180, false, 0, QStringLiteral("满 3 分钟")},
        {"130 s, 2.9 s of silence", 130, false, 2.9, {}},
        {"130 s, 3 s of silence", 130, false, 3, QStringLiteral("2 分钟+停顿")},
        {"119 s, 14 s of silence", 119, false, 14, {}},
        {"44 s, long silence", 44, false, 100, {}},
        {"45 s, 14.9 s of silence", 45, false, 14.9, {}},
        {"45 s, 15 s of silence", 45, false, 15, QStringLiteral("长停顿")},
    };
    int cards = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The half second shows how the log cuts times to whole seconds: a span of 180 s runs from
        // 10.5 to 190.5 and is logged as 10–190s.
        const double start = 10.5;
        const double end = start + c.span;
        const int from = int(model->chunks().size());
        model->document().appendChunk(sentence(start, start + 1, QStringLiteral("First.")));
        model->document().appendChunk(sentence(end - 1, end, QStringLiteral("Last.")));
        // Makes the two new sentences the only pending ones, whatever earlier cases left behind,
        // and passes the card count on so that the numbering continues.
        model->cardOrganizer().reset(from, model->cardOrganizer().cardCount());
        model->transcriptPipeline().liveLine().setPartial(c.speaking ? QStringLiteral("and so") : QString());
        now = end + c.silence;
        // Captures just the one check, so the log can be compared as a whole: empty without a
        // card, exactly one line with one.
        StderrCapture err;
        model->cardOrganizer().checkFlush();
        const QString log = QString::fromUtf8(err.finish());
        if (c.reason.isEmpty()) {
            EXPECT_EQ(model->pendingSince(), from);
            EXPECT_EQ(model->pending(), (LessonModel::Pending{2, start}));
            EXPECT_TRUE(log.isEmpty());
            continue;
        }
        ++cards;
        EXPECT_EQ(model->pendingSince(), from + 2);
        EXPECT_FALSE(model->pending());
        EXPECT_EQ(log, QStringLiteral("[card %1] %2：2 句 10–%3s\n").arg(cards).arg(c.reason).arg(int(end)));
        ASSERT_EQ(model->canvas().cards.size(), std::size_t(cards));
        const NoteCard& card = model->canvas().cards.back();
        EXPECT_TRUE(card.isRaw);
        EXPECT_EQ(card.startSec, start);
        EXPECT_EQ(card.endSec, end);
        // No key is set in this test, so the card stays raw, the status says so and no organising
        // starts.
        EXPECT_EQ(model->status(), QStringLiteral("已生成原文卡 %1（未填 API Key，未整理）").arg(cards));
        EXPECT_TRUE(model->organizing().isEmpty());
        // Saved at once, without waiting for the autosave's quiet time: once the writer has done what it
        // was given, nothing is pending and the file holds the card.
        model->awaitCanvasWrites();
        EXPECT_FALSE(model->canvasSavePending());
        EXPECT_EQ(jsonFile(lessonFile(QStringLiteral("canvas.json")))["cards"].toArray().size(), cards);
    }

    // Nothing while no session runs.
    const int from = int(model->chunks().size());
    // At 200 s this is past the three-minute limit and would be flushed in a running session, so
    // the idle state alone holds it back.
    model->document().appendChunk(sentence(0, 200, QStringLiteral("Long.")));
    model->cardOrganizer().reset(from, model->cardOrganizer().cardCount());
    model->sessionMachine().assume(LessonModel::SessionState::idle);
    model->cardOrganizer().checkFlush();
    EXPECT_EQ(model->pendingSince(), from);
}

// Lets a test change the model between a request and its answer: the fake server's handler waits
// at the gate until the test opens it.
class OrganiseTest : public LiveTest {
protected:
    std::shared_ptr<AnswerGate> gate = std::make_shared<AnswerGate>();

    void SetUp() override {
        useFakeClaude();
        makeQuiet();
        open();
        model->translationChain().abandon();
        model->setApiKey(QString::fromLatin1(kKey));
    }
    void TearDown() override {
        // Opened before anything else, so a handler still waiting after a failed assertion is
        // released and cannot hold up the end of the test.
        gate->open();
        claude::fakeClaude().reset(nullptr);
    }
    // Answers organised cards once the gate opens.
    void answerAfterGate() {
        // The handler holds its own share of the gate, which therefore lives as long as the
        // handler may wait on it.
        claude::fakeClaude().reset([g = gate](const SeenRequest& r) {
            g->wait();
            return organise(r);
        });
    }
    // A raw card flushed from two sentences; its organising has started.
    NoteCard flushTwo() {
        // Times follow from the number of sentences so far: the first call covers 0 to 8, the
        // second starts at 2 × 10 and covers 20 to 28. The ranges must not overlap, because a card
        // finds its sentences by its time range.
        const std::size_t at = model->chunks().size();
        model->document().appendChunk(sentence(double(at) * 10, double(at) * 10 + 4, QStringLiteral("Graphs have vertices.")));
        model->document().appendChunk(sentence(double(at) * 10 + 4, double(at) * 10 + 8, QStringLiteral("And edges.")));
        model->cardOrganizer().flushCard(QStringLiteral("暂停"));
        return model->canvas().cards.back();
    }
    void replaceCard(const NoteCard& card) {
        LessonCanvas canvas = model->canvas();
        // Changes a copy and sets the whole canvas again, as the user interface's edits would not
        // come from inside the organiser. An unknown id changes no card.
        for (NoteCard& c : canvas.cards)
            if (c.id == card.id) c = card;
        model->setCanvas(canvas);
    }
};

TEST_F(OrganiseTest, AnAutomaticResultIsCommittedOnlyForAnUntouchedRawCard) {
    answerAfterGate();
    const NoteCard moved = flushTwo();
    const NoteCard edited = flushTwo();
    EXPECT_EQ(model->organizing(), (LessonModel::IdSet{moved.id, edited.id}));
    // One waiting request is enough: no answer can have been given yet, so the changes below come
    // before both results.
    ASSERT_TRUE(waitUntil([&] { return gate->waiting() >= 1; }));

    // Meanwhile the user moves one card and edits the other.
    NoteCard movedNow = moved;
    movedNow.x = 420;
    movedNow.y = 42;
    replaceCard(movedNow);
    NoteCard editedNow = edited;
    editedNow.titleZh = QStringLiteral("我的标题");
    editedNow.userEdited = true;
    replaceCard(editedNow);

    gate->open();
    ASSERT_TRUE(waitUntil([&] { return model->organizing().isEmpty(); }, 10000));
    ASSERT_EQ(editsIn(lessonFile(QStringLiteral("edits.jsonl"))).size(), 1);
    const auto& edits = model->edits();
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].cardID, moved.id);
    EXPECT_EQ(edits[0].kind, CardEdit::Kind::reorganize);
    // The edit starts from the card as it stands when the answer arrives, with its new position,
    // not from the card that was sent.
    EXPECT_EQ(edits[0].before, movedNow);
    EXPECT_EQ(edits[0].after.x, std::optional<double>(420)) << "the card stays where the user put it";
    EXPECT_EQ(edits[0].after.y, std::optional<double>(42));
    EXPECT_FALSE(edits[0].after.isRaw);

    // The edited card is not overwritten; its result waits as a proposal beside the user's
    // version.
    ASSERT_TRUE(model->reorganizeProposal());
    EXPECT_EQ(model->reorganizeProposal()->id(), edited.id);
    EXPECT_EQ(model->reorganizeProposal()->original, editedNow);
    EXPECT_EQ(model->reorganizeProposal()->candidate.titleZh, QStringLiteral("整理好的 2 句"));
    EXPECT_EQ(model->canvas().cards[1], editedNow) << "a proposal changes nothing by itself";
}

TEST_F(OrganiseTest, ARequestedReorganiseIsAlwaysAProposalAndNeverRunsTwiceAtOnce) {
    claude::fakeClaude().reset(organise);
    // Without a key the flush leaves a raw card and sends nothing. The key comes back below, so
    // the only request is the one asked for explicitly.
    model->setApiKey(QString());
    const NoteCard raw = flushTwo();
    answerAfterGate();
    model->setApiKey(QString::fromLatin1(kKey));
    // With false the result becomes a proposal although the card is raw and untouched; the
    // automatic path would commit it directly.
    model->organize(raw.id, false);
    model->organize(raw.id, false); // ignored while the first runs
    ASSERT_TRUE(waitUntil([&] { return gate->waiting() == 1; }));
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return model->organizing().isEmpty(); }, 10000));
    EXPECT_EQ(claude::fakeClaude().requests().size(), 1u);
    EXPECT_TRUE(model->edits().empty());
    ASSERT_TRUE(model->reorganizeProposal());
    EXPECT_EQ(model->reorganizeProposal()->original, raw);
    EXPECT_EQ(model->status(), QStringLiteral("整理建议已生成：整理好的 2 句（等待确认）"));
    model->clearReorganizeProposal();
    EXPECT_FALSE(model->reorganizeProposal());
}

TEST_F(OrganiseTest, FailuresKeepTheRawCardAndOneUnreadableAnswerIsAskedAgain) {
    const QString unreadable = QStringLiteral("这不是 JSON");
    claude::fakeClaude().reset([&](const SeenRequest& r) {
        // The request being answered is already in the list, so a size of 1 means the first try:
        // that one gets the unreadable text and the retry a proper answer.
        return claude::fakeClaude().requests().size() == 1 ? claude::textReply(unreadable) : organise(r);
    });
    StderrCapture err;
    QStringList banner;
    // The context of the connection. It is destroyed before `banner`, which cuts the connection to
    // the shared status object before the list it writes to is gone.
    QObject scope;
    QObject::connect(&ClaudeServiceStatus::shared(), &ClaudeServiceStatus::messageChanged, &scope,
                     [&](const QString& m) { banner << m; });
    const NoteCard raw = flushTwo();
    // The card stays marked as being organised through the retry, so the wait covers both
    // requests.
    ASSERT_TRUE(waitUntil([&] { return model->organizing().isEmpty(); }, 10000));
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(claude::fakeClaude().requests().size(), 2u);
    EXPECT_EQ(linesStarting(log, QStringLiteral("[organize]")), QStringList{QStringLiteral("[organize] 返回格式无法解析，重试一次")});
    EXPECT_EQ(banner.count(Organizer::Failure::badResponse().description()), 1);
    EXPECT_EQ(model->edits().size(), 1u);

    // A card whose range holds no sentence: nothing is sent.
    claude::fakeClaude().reset(organise);
    // A copy of the raw card with an id of its own. The sentences so far end at 8 s, so the range
    // from 5000 to 5001 matches none of them.
    NoteCard empty = raw;
    empty.id = newUuid();
    empty.startSec = 5000;
    empty.endSec = 5001;
    LessonCanvas canvas = model->canvas();
    canvas.cards.push_back(empty);
    model->setCanvas(canvas);
    model->organize(empty.id, true);
    ASSERT_TRUE(waitUntil([&] { return model->organizing().isEmpty(); }));
    EXPECT_EQ(model->status(), QStringLiteral("整理失败（保留原文卡，可右键“重新整理”）：") +
                                   Organizer::Failure::badResponse().description());
    // Resetting the fake cleared its earlier requests, so an empty list proves that this card
    // failed before anything was sent.
    EXPECT_TRUE(claude::fakeClaude().requests().empty());
    EXPECT_TRUE(model->canvas().cards.back().isRaw);

    // The service refuses: the same prefix with its text, the card stays raw.
    claude::fakeClaude().reset([](const SeenRequest&) { return claude::errorReply(500, "overloaded"); });
    const NoteCard refused = flushTwo();
    ASSERT_TRUE(waitUntil([&] { return model->organizing().isEmpty(); }, 10000));
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("整理失败（保留原文卡，可右键“重新整理”）：")));
    EXPECT_TRUE(model->canvas().cards.back().isRaw);
    // Confirms that the last card is the refused one and not the empty card added before it.
    EXPECT_EQ(model->canvas().cards.back().id, refused.id);
}

} // namespace
