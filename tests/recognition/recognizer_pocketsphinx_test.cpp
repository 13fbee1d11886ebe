// The platform recogniser end to end over PocketSphinx on real audio, fed at a multiple of real time as a
// paced file would be: a read-speech recording with the general language model, synthetic sentences with
// a grammar, and a machine without the model files.
#include "word_accuracy.h"
#include "recognition/pocketsphinx_service.h"
#include "recognition/recognizer.h"

#include "wav.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

using namespace pelmor;
using namespace pelmor::test;

namespace {

const QString kTestData = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/");

struct Recognised {
    std::vector<Chunk> chunks;
    std::size_t eventsAtStop = 0;
    std::size_t eventsAfter = 0;
    bool stopped = false;
    QStringList logs;
};

// Feeds the buffers at `speed` times real time with the lesson clock following the audio, then stops.
Recognised recognise(std::shared_ptr<SpeechService> service, const std::vector<PcmBufferPtr>& buffers, double speed) {
    std::mutex m;
    std::vector<RecognizerEvent> events;
    Recognised run;
    std::atomic<double> lesson{0};
    auto rec = Recognizer::create([&] { return lesson.load(); },
                                  [&](const RecognizerEvent& e) {
                                      std::lock_guard lock(m);
                                      events.push_back(e);
                                  },
                                  {service, {}, {}});
    rec->setSpeed(speed);
    rec->log = [&](const QString& line) {
        std::lock_guard lock(m);
        run.logs << line;
    };
    rec->start();
    const auto t0 = std::chrono::steady_clock::now();
    double fed = 0;
    for (const PcmBufferPtr& b : buffers) {
        rec->append(b);
        fed += double(b->frameLength()) / b->format().sampleRate;
        lesson = fed;
        std::this_thread::sleep_until(t0 + std::chrono::duration<double>(fed / speed));
    }
    std::atomic<bool> done{false};
    rec->stop([&] {
        std::lock_guard lock(m);
        run.eventsAtStop = events.size();
        done = true;
    });
    for (int i = 0; i < 1500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rec.reset();
    std::lock_guard lock(m);
    run.stopped = done;
    run.eventsAfter = events.size();
    for (const auto& e : events)
        if (e.kind == RecognizerEvent::Kind::committed) run.chunks.push_back(e.chunk);
    return run;
}

QStringList normWords(const QString& text) {
    QStringList out;
    for (const QString& w : Recognizer::words(text))
        if (const QString n = Recognizer::norm(w); !n.isEmpty()) out << n;
    return out;
}


void append(WavAudio& to, const WavAudio& from) {
    to.sampleRate = from.sampleRate;
    to.channels = from.channels;
    to.samples.insert(to.samples.end(), from.samples.begin(), from.samples.end());
}

void expectOrderedWithTimingsInside(const std::vector<Chunk>& chunks, double audioEnd) {
    double previousEnd = 0;
    for (const Chunk& c : chunks) {
        SCOPED_TRACE(c.en.toStdString());
        EXPECT_GE(c.startSec, previousEnd - 1e-9);
        EXPECT_LE(c.startSec, c.endSec);
        EXPECT_LE(c.endSec, audioEnd + 1e-9);
        EXPECT_TRUE(c.zh.isEmpty());
        previousEnd = c.endSec;
        if (!c.wordTimings) continue;
        for (const TranscriptWordTiming& t : *c.wordTimings) {
            EXPECT_GE(t.startSec, std::max(0.0, c.startSec - 0.25));
            EXPECT_LE(t.endSec, std::min(audioEnd, c.endSec + 0.25));
            EXPECT_LE(t.startSec, t.endSec);
        }
    }
}

TEST(RecognizerOverPocketSphinx, RecordingWithTheGeneralLanguageModelMatchesItsText) {
    struct Part {
        const char* file;
        const char* text;
    };
    const Part parts[] = {
        {"sense_and_sensibility_01_austen_64kb-0880.wav", "he was not an ill disposed young man"},
        {"sense_and_sensibility_01_austen_64kb-0890.wav",
         "unless to be rather cold hearted and rather selfish is to be ill disposed"},
        {"sense_and_sensibility_01_austen_64kb-0930.wav", "he might even have been made amiable himself"},
    };
    WavAudio audio = silence(16000, 0.5);
    QStringList reference;
    for (const Part& p : parts) {
        auto w = readWav(kTestData + QString::fromLatin1(p.file));
        ASSERT_TRUE(w) << p.file;
        ASSERT_EQ(w->sampleRate, 16000);
        append(audio, *w);
        append(audio, silence(16000, 1.0));
        reference += normWords(QString::fromLatin1(p.text));
    }
    const Recognised run = recognise(PocketSphinxService::shared(), buffersOf(audio, 0.1), 2.0);
    ASSERT_TRUE(run.stopped);
    EXPECT_EQ(run.eventsAfter, run.eventsAtStop); // stop() returned after the last sentence
    ASSERT_FALSE(run.chunks.empty());
    QStringList heard;
    for (const Chunk& c : run.chunks) heard += normWords(c.en);
    const double accuracy = wordAccuracy(reference, heard);
    std::cout << "word accuracy " << accuracy << " over " << reference.size() << " words, " << run.chunks.size()
              << " sentences: " << heard.join(' ').toStdString() << "\n";
    RecordProperty("word_accuracy", std::to_string(accuracy));
    // PocketSphinx's own reference decoding of these three recordings (test-lm.match) scores 0.77.
    EXPECT_GE(accuracy, 0.6);
    expectOrderedWithTimingsInside(run.chunks, audio.seconds());
    EXPECT_TRUE(std::any_of(run.chunks.begin(), run.chunks.end(), [](const Chunk& c) { return c.wordTimings.has_value(); }));
}

TEST(RecognizerOverPocketSphinx, GrammarSentencesWithPausesCommitExactlyThreeTimedSentences) {
    const QString data = QStringLiteral(PELMOR_TEST_DATA_DIR);
    auto audio = readWav(data + QStringLiteral("/lecture.wav"));
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->sampleRate, 22050); // the recogniser resamples to the decoder's rate
    PocketSphinxService::Config config = PocketSphinxService::installedModel();
    config.languageModel.clear();
    config.grammar = data + QStringLiteral("/lecture.gram");
    auto service = std::make_shared<PocketSphinxService>(config);

    const Recognised run = recognise(service, buffersOf(*audio, 0.05), 4.0);
    ASSERT_TRUE(run.stopped);
    EXPECT_EQ(run.eventsAfter, run.eventsAtStop);
    const QStringList expected = {"the lecture starts at nine", "entropy always grows in a closed system",
                                  "please write down the main idea"};
    // Where each sentence starts in the audio: 0.5 s lead, sentences of 1.79, 2.59 and 1.91 s, 2 s pauses.
    const double starts[] = {0.5, 4.29, 8.88};
    QStringList shown;
    for (const Chunk& c : run.chunks) shown << QString::asprintf("%.2f-%.2f ", c.startSec, c.endSec) + c.en;
    ASSERT_EQ(run.chunks.size(), 3u) << (run.logs + shown).join('\n').toStdString();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Chunk& c = run.chunks[std::size_t(i)];
        EXPECT_EQ(normWords(c.en).join(u' '), expected[i]) << (run.logs + shown).join('\n').toStdString();
        // Word times count from the start of the task's audio, not of each utterance.
        EXPECT_NEAR(c.startSec, starts[i], 0.35);
        ASSERT_TRUE(c.wordTimings.has_value());
        EXPECT_EQ(int(c.wordTimings->size()), normWords(expected[i]).size());
        EXPECT_NEAR(c.wordTimings->front().startSec, starts[i], 0.35);
    }
    expectOrderedWithTimingsInside(run.chunks, audio->seconds());
}

TEST(RecognizerOverPocketSphinx, MissingModelReportsOnceDropsAudioAndStopsAtOnce) {
    PocketSphinxService::Config config = PocketSphinxService::installedModel();
    config.acousticModel = QStringLiteral("/nonexistent/pelmor/en-us");
    auto service = std::make_shared<PocketSphinxService>(config);
    std::vector<RecognizerEvent> events;
    std::mutex m;
    auto rec = Recognizer::create([] { return 0.0; },
                                  [&](const RecognizerEvent& e) {
                                      std::lock_guard lock(m);
                                      events.push_back(e);
                                  },
                                  {service, {}, {}});
    rec->log = nullptr;
    EXPECT_EQ(rec->localeDescription(), Recognizer::kNoRecognizerDescription);
    rec->start();
    for (const auto& b : buffersOf(silence(16000, 1.0), 0.1)) rec->append(b);
    std::atomic<bool> done{false};
    rec->stop([&] { done = true; });
    EXPECT_TRUE(done);
    rec->sync([] {});
    std::lock_guard lock(m);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], RecognizerEvent::status(QStringLiteral(
                             "识别出错：找不到语音模型文件 /nonexistent/pelmor/en-us/mdef (pelmor.pocketsphinx 1)")));

    // The installed model: en-US only, on this machine.
    auto installed = Recognizer::create([] { return 0.0; }, [](const RecognizerEvent&) {});
    EXPECT_EQ(installed->localeDescription(), QStringLiteral("en-US 本地（本机无 en-GB 本地资源）"));
    bool authorised = false;
    Recognizer::requestAuthorization([&](bool ok) { authorised = ok; });
    EXPECT_TRUE(authorised);
}

} // namespace
