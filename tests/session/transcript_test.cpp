// The live transcript path: the translation chain against the fake translation server (order, a
// stalled translation), late links of a replaced lesson, unsaved-line bookkeeping, rule tags and
// todos, the organiser's question tags and the Chinese back-fill of raw cards.
#include "live_fixture.h"

#include "assistant/organizer.h"

#include <QJsonArray>

using namespace pelmor;
using namespace pelmor::livetest;
using testsupport::StderrCapture;
using testsupport::waitUntil;

namespace {

// Keeps one entry for each line handed over by logLines: text that does not parse as JSON becomes
// an empty object and holds its place, so counts and positions still match the file.
QList<QJsonObject> jsonLines(const QString& path) {
    QList<QJsonObject> out;
    for (const QByteArray& line : logLines(path)) out << QJsonDocument::fromJson(line).object();
    return out;
}

std::shared_ptr<LibreTranslateService> libreTranslate(const test::FakeTranslateServer& server) {
    return std::make_shared<LibreTranslateService>(server.url());
}

TEST_F(LiveTest, TranslationsLandInCommitOrderWhateverOrderTheServerWouldAnswerIn) {
    test::FakeTranslateServer server;
    // Earlier sentences take longer: served side by side, later ones would overtake them.
    server.setDelayFor([](const QString& text) {
        // If all four sentences were asked side by side, the second and fourth (delay 0) would
        // come back first, then the third (300), then the first (600). The commit order expected
        // below can therefore come only from the chain.
        if (text.contains(QStringLiteral("first"))) return 600;
        if (text.contains(QStringLiteral("third"))) return 300;
        return 0;
    });
    make(libreTranslate(server), 2); // two main windows serve the one queue
    ASSERT_TRUE(waitUntil([&] { return translator->ready(); }));
    open();
    listen();
    model->transcriptPipeline().begin(1);

    const std::vector<Chunk> lecture = {
        sentence(0, 3, QStringLiteral("The first idea is recursion.")),
        sentence(3, 5, QStringLiteral("The second is a base case.")),
        sentence(5, 8, QStringLiteral("The third is the step.")),
        sentence(8, 9, QStringLiteral("Now an example.")),
    };
    StderrCapture err;
    now = 9;
    for (const Chunk& c : lecture) engine().say(RecognizerEvent::committed(c)); // all within one moment
    // Both conditions are needed. The chain is also idle before the first sentence has reached it,
    // so idle alone could end the wait too early, and four chunks alone say nothing about their
    // translations.
    ASSERT_TRUE(waitUntil([&] { return model->chunks().size() == 4 && model->translationChain().idle(); }, 20000));
    const QString log = QString::fromUtf8(err.finish());

    // The highest number of requests the server had open at once. With two windows available, 1
    // shows that the next sentence is held back by the chain and not by a lack of workers.
    EXPECT_EQ(server.maxInFlight(), 1) << "one translation of the live path at a time";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    QStringList expectedLines;
    for (std::size_t i = 0; i < lecture.size(); ++i) {
        EXPECT_EQ(requests[i].q, lecture[i].en);
        EXPECT_EQ(model->chunks()[i].zh, QStringLiteral("译:") + lecture[i].en);
        expectedLines << QStringLiteral("[chunk %1] ").arg(i);
    }
    const QStringList chunkLines = linesStarting(log, QStringLiteral("[chunk "));
    ASSERT_EQ(chunkLines.size(), 4);
    for (int i = 0; i < 4; ++i) {
        // Checks only the start and the end of each line, since the latency figure between them
        // differs from run to run.
        EXPECT_TRUE(chunkLines[i].startsWith(expectedLines[i])) << chunkLines[i].toStdString();
        EXPECT_TRUE(chunkLines[i].endsWith(QStringLiteral(" | ") + lecture[std::size_t(i)].en + QStringLiteral(" | 译:") +
                                           lecture[std::size_t(i)].en));
    }
    // The times come from the sentence itself: sentence(0, 3, ...) is printed as 0.0–3.0s.
    EXPECT_TRUE(chunkLines[0].startsWith(QStringLiteral("[chunk 0] 0.0–3.0s latency ")));

    // Each sentence is written untranslated at once, then once more with its translation, in order.
    const auto lines = jsonLines(lessonFile(QStringLiteral("transcript.jsonl")));
    ASSERT_EQ(lines.size(), 8);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i]["id"].toString(), uuidText(lecture[std::size_t(i)].id));
        EXPECT_EQ(lines[i]["zh"].toString(), QString());
        EXPECT_EQ(lines[4 + i]["id"].toString(), uuidText(lecture[std::size_t(i)].id));
        EXPECT_EQ(lines[4 + i]["zh"].toString(), QStringLiteral("译:") + lecture[std::size_t(i)].en);
    }
    model->awaitCanvasWrites(); // the Markdown transcript, rewritten by the lesson writer
    const QString markdown = QString::fromUtf8(fileBytes(lessonFile(QStringLiteral("transcript.md"))));
    EXPECT_TRUE(markdown.contains(QStringLiteral("> 译:Now an example.")));
    // Both logs gain one entry for each translated sentence, four here. A sentence that stays
    // untranslated adds none, as the stalled case below shows.
    EXPECT_EQ(model->latencyLog().size(), 4u);
    EXPECT_EQ(model->e2eLog().size(), 4u);
    EXPECT_EQ(model->lastEn(), QStringLiteral("Now an example."));
    EXPECT_EQ(model->lastZh(), QStringLiteral("译:Now an example."));
}

TEST_F(LiveTest, AStalledTranslationLeavesItsSentenceEnglishAndTheChainGoesOn) {
    test::FakeTranslateServer server;
    make(libreTranslate(server), 2);
    ASSERT_TRUE(waitUntil([&] { return translator->ready(); }));
    open();
    listen();
    model->transcriptPipeline().begin(1);

    StderrCapture err;
    // Kept in a variable because its id is needed at the end to find its lines in the transcript
    // file.
    const Chunk stalled = sentence(2, 4, QStringLiteral("This one will STALL forever."));
    engine().say(RecognizerEvent::committed(sentence(0, 2, QStringLiteral("We begin with sorting."))));
    engine().say(RecognizerEvent::committed(stalled));
    // The translator's own limit, in real time: 8 seconds.
    ASSERT_TRUE(waitUntil([&] { return model->chunks().size() == 2 && model->translationChain().idle(); }, 20000));
    // The placeholder is for display only: lastZh shows it, while the chunk itself keeps an empty
    // zh. Code that needs to know whether a sentence was translated can thus test the chunk's text
    // for emptiness.
    EXPECT_EQ(model->lastZh(), QStringLiteral("（未翻译）"));
    EXPECT_EQ(model->chunks()[1].zh, QString());
    // Two sentences were committed but only the first was translated, so the one that ran out of
    // time does not enter the latency figures.
    EXPECT_EQ(model->latencyLog().size(), 1u);
    EXPECT_EQ(model->e2eLog().size(), 1u);

    // Said only after the time limit has passed, to prove that the stalled request no longer holds
    // the chain and that the next sentence is translated as usual.
    engine().say(RecognizerEvent::committed(sentence(4, 6, QStringLiteral("Then we move on to heaps."))));
    ASSERT_TRUE(waitUntil([&] { return model->chunks().size() == 3 && model->translationChain().idle(); }, 20000));
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(model->chunks()[2].zh, QStringLiteral("译:Then we move on to heaps."));
    EXPECT_EQ(model->lastZh(), QStringLiteral("译:Then we move on to heaps."));

    EXPECT_TRUE(log.contains(QStringLiteral("[translate] 8.0 秒没译完，保留英文\n")));
    const QStringList chunkLines = linesStarting(log, QStringLiteral("[chunk "));
    ASSERT_EQ(chunkLines.size(), 3);
    EXPECT_TRUE(chunkLines[1].startsWith(QStringLiteral("[chunk 1] 2.0–4.0s latency ")));
    // Nothing follows the last separator, because the line is logged for an untranslated sentence
    // too, with its Chinese part empty.
    EXPECT_TRUE(chunkLines[1].endsWith(QStringLiteral(" | This one will STALL forever. | ")));
    EXPECT_TRUE(chunkLines[2].startsWith(QStringLiteral("[chunk 2] ")));
    // The stalled sentence has its first line only; transcript.md still shows it.
    int stalledLines = 0;
    for (const QJsonObject& line : jsonLines(lessonFile(QStringLiteral("transcript.jsonl"))))
        if (line["id"].toString() == uuidText(stalled.id)) ++stalledLines;
    // The second line of a sentence is written when its translation lands. None landed here, so
    // the count stays at 1, where a translated sentence would have 2.
    EXPECT_EQ(stalledLines, 1);
    model->awaitCanvasWrites();
    EXPECT_TRUE(fileBytes(lessonFile(QStringLiteral("transcript.md"))).contains("This one will STALL forever."));
}

// A translation that arrives after another lesson was opened must not land there, even where that
// lesson holds a sentence with the same English at the same place.
TEST_F(LiveTest, ALateTranslationLandsOnlyOnItsOwnSentence) {
    // This service holds each request until the test calls answer(), which lets the test swap the
    // lesson at a moment when a translation is certain to be out.
    auto service = std::make_shared<ManualTranslation>();
    make(service);
    ASSERT_TRUE(waitUntil([&] { return translator->ready(); }));
    struct Case {
        const char* name;
        bool sameLesson;
        bool sameSentenceText;
        bool empty;
    };
    // In the first case the index, the times and the English all agree with the sentence that was
    // asked about, so only the sentence id can tell the two apart. In the second there is no
    // sentence at that index at all. The third is the counterpart: after reopening, the id is
    // found again and the translation must land.
    const Case cases[] = {
        {"another lesson, same English at the same index", false, true, false},
        {"another lesson, fewer sentences", false, false, true},
        {"the same lesson opened again", true, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folderA = dir.path() + QStringLiteral("/a%1").arg(n);
        // The number is raised here and not on the line before, so both folders of a case share
        // it: a0 and b0, then a1 and b1. Fresh folders are what makes the check for an empty
        // lesson below hold.
        const QString folderB = dir.path() + QStringLiteral("/b%1").arg(n++);
        model->document().close();
        model->document().open(folderA);
        ASSERT_TRUE(model->chunks().empty());
        listen();
        model->transcriptPipeline().begin(1);
        const Chunk said = sentence(0, 2, QStringLiteral("Hello everyone."));
        engine().say(RecognizerEvent::committed(said));
        ASSERT_TRUE(waitUntil([&] { return model->chunks().size() == 1; }));
        // The request must be out before the lesson is closed; otherwise there would be no late
        // answer to test.
        ASSERT_TRUE(waitUntil([&] { return service->requests.size() == 1; }));

        // The lesson is replaced while the translation is out.
        model->document().close();
        if (!c.sameLesson) {
            // The store lives only in this block, so it is gone before the document opens the same
            // folder. In the empty case it is created but nothing is appended, and no
            // transcript.jsonl appears.
            LessonStore other(folderB);
            if (!c.empty) other.append(sentence(0, 2, QStringLiteral("Hello everyone.")));
        }
        model->document().open(c.sameLesson ? folderA : folderB);
        ASSERT_EQ(model->chunks().size(), c.empty ? 0u : 1u);
        if (c.sameLesson) ASSERT_EQ(model->chunks()[0].id, said.id);
        // A copy, not a reference, so that it still shows the state before the late answer when
        // the two are compared.
        const auto before = model->chunks();
        const QByteArray storedB = fileBytes(folderB + QStringLiteral("/transcript.jsonl"));
        StderrCapture err;
        service->answer(QStringLiteral("大家好。"));
        // Waits until the late answer has been dealt with. Checking earlier would pass even if the
        // translation were about to land in the wrong lesson.
        ASSERT_TRUE(waitUntil([&] { return model->translationChain().idle(); }));
        const QString log = QString::fromUtf8(err.finish());
        if (c.sameLesson) {
            ASSERT_EQ(model->chunks().size(), 1u);
            EXPECT_EQ(model->chunks()[0].zh, QStringLiteral("大家好。"));
            // One line from the commit before the lesson was closed and one from the translation
            // that landed after it was opened again.
            EXPECT_EQ(logLines(folderA + QStringLiteral("/transcript.jsonl")).size(), 2);
            EXPECT_EQ(linesStarting(log, QStringLiteral("[chunk 0] ")).size(), 1);
        } else {
            // The answer must leave no trace in the other lesson: not in memory, not in either
            // transcript file, and not as a chunk line in the log.
            EXPECT_EQ(model->chunks(), before);
            EXPECT_EQ(fileBytes(folderB + QStringLiteral("/transcript.jsonl")), storedB);
            EXPECT_EQ(QFile::exists(folderB + QStringLiteral("/transcript.jsonl")), !c.empty);
            EXPECT_FALSE(QFile::exists(folderB + QStringLiteral("/transcript.md")));
            EXPECT_TRUE(linesStarting(log, QStringLiteral("[chunk ")).isEmpty());
        }
        // The next case starts only once this engine's drain has ended and retired its id.
        bool drained = false;
        model->transcriptPipeline().drain([&] { drained = true; });
        // The wait also keeps the local flag alive until the callback that writes to it by
        // reference has run.
        ASSERT_TRUE(waitUntil([&] { return drained; }));
    }
}

TEST_F(LiveTest, AnUnsavedSentenceCountsUntilItsTranslatedLineIsWritten) {
    auto service = std::make_shared<ManualTranslation>();
    make(service);
    ASSERT_TRUE(waitUntil([&] { return translator->ready(); }));
    open();
    listen();
    model->transcriptPipeline().begin(1);

    // transcript.jsonl cannot be opened: the first line fails.
    ASSERT_TRUE(QDir().mkpath(lessonFile(QStringLiteral("transcript.jsonl"))));
    StderrCapture err;
    const Chunk first = sentence(0, 2, QStringLiteral("First words."));
    engine().say(RecognizerEvent::committed(first));
    ASSERT_TRUE(waitUntil([&] { return model->chunks().size() == 1 && service->requests.size() == 1; }));
    // A directory now stands at the path of the file, so the append fails. The sentence is still
    // kept in memory and sent for translation, which is why a request is out although one sentence
    // counts as unsaved.
    EXPECT_EQ(model->unsavedChunkCount(), 1);
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("逐字稿未能写入：")));
    // Stops the test here if there is no warning, since the next lines dereference it.
    ASSERT_TRUE(model->unsavedWarning());
    // The reason between the brackets is left out of the comparison; only the fixed text before it
    // and the count after it are checked.
    EXPECT_TRUE(model->unsavedWarning()->startsWith(QStringLiteral("⚠ 有内容没保存：逐字稿写不进去（")));
    EXPECT_TRUE(model->unsavedWarning()->endsWith(QStringLiteral("），已有 1 句没保存")));

    // The translated line gets through: the sentence is saved after all.
    ASSERT_TRUE(QDir(lessonFile(QStringLiteral("transcript.jsonl"))).removeRecursively());
    service->answer(QStringLiteral("第一句。"));
    ASSERT_TRUE(waitUntil([&] { return model->translationChain().idle(); }));
    EXPECT_EQ(model->unsavedChunkCount(), 0);
    // One line and not two: the failed first line is not written again. The translated line has
    // the sentence in it as well, so it alone brings the unsaved count from 1 back to 0.
    ASSERT_EQ(logLines(lessonFile(QStringLiteral("transcript.jsonl"))).size(), 1);

    // A translated line that fails while nothing is unsaved: the count stays 0.
    const Chunk second = sentence(2, 4, QStringLiteral("Second words."));
    engine().say(RecognizerEvent::committed(second));
    // Once the request is out, the untranslated line has already been written. Marking the store
    // unreadable before that would make this line fail too, and the count would rise to 1.
    ASSERT_TRUE(waitUntil([&] { return service->requests.size() == 1; }));
    model->store()->markUnreadable(QStringLiteral("test"));
    service->answer(QStringLiteral("第二句。"));
    ASSERT_TRUE(waitUntil([&] { return model->translationChain().idle(); }));
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(model->unsavedChunkCount(), 0);
    // The wording differs from the first warning: here only the translation is missing from the
    // file, as the English line was saved.
    EXPECT_TRUE(model->unsavedWarning()->startsWith(QStringLiteral("⚠ 有内容没保存：逐字稿的译文写不进去（")));
    // The two failures are the untranslated line of the first sentence and the translated line of
    // the second.
    EXPECT_EQ(linesStarting(log, QStringLiteral("[store] transcript.jsonl 写入失败：")).size(), 2);
    EXPECT_EQ(model->chunks()[1].zh, QStringLiteral("第二句。")) << "the sentence keeps its translation in memory";
}

TEST_F(LiveTest, CommittedSentencesGetRuleQuestionTagsAndRuleTodos) {
    makeQuiet();
    open();
    listen();
    model->translationChain().abandon();
    model->transcriptPipeline().begin(1);

    const Chunk question = sentence(0, 2, QStringLiteral("Professor, could you explain that again?"));
    const Chunk reading = sentence(2, 4, QStringLiteral("Please read chapter 2 by Monday."));
    const Chunk essay = sentence(4, 6, QStringLiteral("Also, the essay is due next Friday."));
    say({RecognizerEvent::committed(question), RecognizerEvent::committed(sentence(1, 2, QStringLiteral("Good.")))});
    const auto tags = logLines(lessonFile(QStringLiteral("tags.jsonl")));
    ASSERT_EQ(tags.size(), 1) << "a sentence that is no question gets no tag line";
    // The outer brackets belong to the raw string, so the text searched for is "by":"rule" with
    // its quotes and no space after the colon.
    EXPECT_TRUE(tags[0].contains(R"("by":"rule")"));
    EXPECT_TRUE(model->questionIDs().contains(question.id));
    EXPECT_FALSE(model->insights().count(InsightRecord::Kind::todos));

    say({RecognizerEvent::committed(reading)});
    say({RecognizerEvent::committed(essay)});
    ASSERT_EQ(logLines(lessonFile(QStringLiteral("insights.jsonl"))).size(), 2);
    const InsightRecord& rule = model->insights().at(InsightRecord::Kind::todos);
    EXPECT_EQ(rule.by, QStringLiteral("rule"));
    ASSERT_TRUE(rule.todos);
    EXPECT_EQ(rule.todos->size(), 2u) << "the rule list grows";

    // After a list made by the language model, a new rule record holds only the new todos.
    InsightRecord byModel = rule;
    byModel.id = newUuid();
    byModel.by = QStringLiteral("claude-sonnet-4-6");
    model->recordInsight(byModel);
    say({RecognizerEvent::committed(sentence(6, 8, QStringLiteral("Please read chapter 3 by Tuesday.")))});
    const InsightRecord& fresh = model->insights().at(InsightRecord::Kind::todos);
    EXPECT_EQ(fresh.by, QStringLiteral("rule"));
    EXPECT_EQ(fresh.todos->size(), 1u);
}

TEST_F(LiveTest, ProposedQuestionTagsSkipUserDecisionsExistingQuestionsAndUnknownSentences) {
    makeQuiet();
    open();
    const Chunk userSaid = sentence(0, 1, QStringLiteral("Can we go back?"));
    const Chunk already = sentence(1, 2, QStringLiteral("Sorry, what did you say?"));
    const Chunk fresh = sentence(2, 3, QStringLiteral("Um, excuse me, can you repeat that?"));
    // Added straight to the document and not spoken through the engine, so no rule tags are
    // written on the way. The tag file then holds just what the calls below add.
    for (const Chunk& c : {userSaid, already, fresh}) model->document().appendChunk(c);
    // The user's decision here is that this is not a question. It must stand against a later
    // proposal just as a positive one would.
    model->setQuestion(userSaid.id, false, ChunkTag::By::user);
    model->setQuestion(already.id, true, ChunkTag::By::rule);

    auto proposed = [](const QUuid& id) {
        return ChunkTag{id, ChunkTag::Kind::question, true, ChunkTag::By::ai, QDateTime::currentDateTimeUtc()};
    };
    StderrCapture err;
    // Of the five proposals, the first meets a user decision, the second an existing question and
    // the third an id the lesson does not have. The fourth is written, which makes that sentence a
    // question, so the repeated fifth is skipped as well: 1 written, 4 skipped.
    const int written = model->recordAIQuestionTags(
        {proposed(userSaid.id), proposed(already.id), proposed(newUuid()), proposed(fresh.id), proposed(fresh.id)});
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("[tags] 整理返回 5 条 AI 提问标签：写入 1，跳过 4（用户已改判 / 已是提问）\n")));
    const auto lines = logLines(lessonFile(QStringLiteral("tags.jsonl")));
    // Two lines from the setQuestion calls above and one from the accepted proposal, which comes
    // last.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].contains(R"("by":"ai")"));
    EXPECT_TRUE(model->questionIDs().contains(fresh.id));
    EXPECT_FALSE(model->questionIDs().contains(userSaid.id));

    // Nothing is written or logged for an empty list or a read-only lesson.
    StderrCapture quiet;
    EXPECT_EQ(model->recordAIQuestionTags({}), 0);
    EXPECT_TRUE(quiet.finish().isEmpty());
}

TEST_F(LiveTest, BackfillsFillOnlyUntouchedEmptyPointsOfRawCards) {
    makeQuiet();
    open();
    const Chunk a = sentence(0, 1, QStringLiteral("One."));
    const Chunk b = sentence(1, 2, QStringLiteral("Two."));
    const Chunk c = sentence(2, 3, QStringLiteral("Three."));
    // The result is dereferenced at once, so rawCard has to return a card for these sentences.
    // Points 0, 1 and 2 stand for a, b and c, and their Chinese is empty because the chunks have
    // none yet.
    NoteCard raw = *Organizer::rawCard({a, b, c}, 1);
    raw.points[1].edited = true;            // the user's own text stays
    raw.points[2].zh = QStringLiteral("原有"); // so does a translation already there
    NoteCard organised = raw;
    organised.id = newUuid();
    organised.isRaw = false;
    // Leaves an untouched, empty point on the organised card. It would be filled like the one on
    // the raw card if the back-fill did not look at isRaw.
    organised.points[0].zh.clear();
    LessonCanvas canvas = model->canvas();
    canvas.cards = {organised, raw};
    model->setCanvas(canvas);

    // These copies keep the ids of a, b and c, which ties them to the points of the cards. They
    // enter the document only after the canvas is set, so the Chinese is newer than the cards.
    std::vector<Chunk> translated = {a, b, c};
    for (Chunk& x : translated) x.zh = QStringLiteral("译") + x.en;
    for (const Chunk& x : translated) model->document().appendChunk(x);
    model->document().cards().backfillTranslations();
    const NoteCard& filled = model->canvas().cards[1];
    EXPECT_EQ(filled.points[0].zh, QStringLiteral("译One."));
    // Still empty: the edited flag alone keeps the back-fill away, even though a translation for
    // this sentence exists.
    EXPECT_EQ(filled.points[1].zh, QString());
    EXPECT_EQ(filled.points[2].zh, QStringLiteral("原有"));
    EXPECT_EQ(model->canvas().cards[0].points[0].zh, QString()) << "organised cards are left alone";
}

} // namespace
