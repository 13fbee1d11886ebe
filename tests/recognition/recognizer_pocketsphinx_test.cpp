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
#include <future>

#include <pocketsphinx.h>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

using namespace pelmor;
using namespace pelmor::test;

namespace {

// The path ends with a slash because file names are joined straight onto it. A recording that
// cannot be read there fails the test that asks for it, it is not skipped.
const QString kTestData = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/");

// What one run leaves behind once its recogniser is gone. The event count is taken twice, inside
// the stop callback and again after the recogniser is destroyed, so equal counts mean that nothing
// was delivered after stop reported completion.
struct Recognised {
    std::vector<Chunk> chunks;
    std::size_t eventsAtStop = 0;
    std::size_t eventsAfter = 0;
    bool stopped = false;
    QStringList logs;
};

// Feeds the buffers at `speed` times real time with the lesson clock following the audio, then stops.
Recognised recognise(std::shared_ptr<SpeechService> service, const std::vector<PcmBufferPtr>& buffers, double speed) {
    // Guards the events and the log lines, which the callbacks write while this thread feeds
    // audio. The state the callbacks capture is declared before the recogniser and so outlives it.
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
    using Clock = std::chrono::steady_clock;
    // An absolute schedule: sleeping until a slot, not for a duration, keeps the time spent in
    // append from adding up as drift. A buffer of 0.1 s moves the slot by 50 ms at speed 2 and by
    // 12.5 ms at speed 8.
    auto slot = Clock::now();
    double fed = 0;
    for (const PcmBufferPtr& b : buffers) {
        // As a paced file does: the clock covers a buffer by the time it is delivered.
        const double seconds = double(b->frameLength()) / b->format().sampleRate;
        fed += seconds;
        lesson = fed;
        rec->append(b);
        slot += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / speed));
        std::this_thread::sleep_until(slot);
        // And as the paced file reader does: while the recogniser is more than 2 s of audio behind it waits,
        // then goes on from now (no burst to make up the time held); one that made no progress for 30 s
        // is not waited for.
        double least = rec->backlogSec();
        // The smallest backlog seen so far measures progress. It has to fall by more than 0.01 s
        // to restart the 30 s allowance, so jitter around one value does not pass for work done.
        // From 5.0 s, a reading of 4.995 leaves the timer running and 4.98 resets it.
        auto progressAt = Clock::now();
        bool held = false;
        for (double backlog = least; backlog > 2.0; backlog = rec->backlogSec()) {
            held = true;
            if (backlog < least - 0.01) {
                least = backlog;
                progressAt = Clock::now();
            } else if (Clock::now() - progressAt > std::chrono::seconds(30)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (held) slot = std::max(slot, Clock::now());
    }
    std::atomic<bool> done{false};
    rec->stop([&] {
        // The count is taken under the lock and before the flag is set, so the waiting loop cannot
        // see the run as done while the snapshot is still missing.
        std::lock_guard lock(m);
        run.eventsAtStop = events.size();
        done = true;
    });
    // Waits at most 12000 × 10 ms, two minutes. A stop that has not reported by then leaves the
    // flag false, which callers assert on before they look at the sentences.
    for (int i = 0; i < 12000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Destroyed before the lock is taken: a callback still running needs the same mutex, and an
    // event it delivers late must get into the second count.
    rec.reset();
    std::lock_guard lock(m);
    run.stopped = done;
    run.eventsAfter = events.size();
    for (const auto& e : events)
        if (e.kind == RecognizerEvent::Kind::committed) run.chunks.push_back(e.chunk);
    return run;
}

// Reference text and recognised text both pass through here, so case or punctuation that norm
// removes cannot count as a word error. A word that norm reduces to nothing is dropped, since an
// empty entry would shift the alignment.
QStringList normWords(const QString& text) {
    QStringList out;
    for (const QString& w : Recognizer::words(text))
        if (const QString n = Recognizer::norm(w); !n.isEmpty()) out << n;
    return out;
}


// Samples are joined as they are and the format of the added audio replaces that of the target.
// Nothing is resampled, so both must have the same rate and channel count or the earlier part
// would play at the wrong speed.
void append(WavAudio& to, const WavAudio& from) {
    to.sampleRate = from.sampleRate;
    to.channels = from.channels;
    to.samples.insert(to.samples.end(), from.samples.begin(), from.samples.end());
}

// Checks that sentences follow one another without overlap and end within the audio. Word times
// may stray 0.25 s outside their sentence but not outside the recording: a sentence at 0.10–2.00 s
// allows words from 0, not from -0.15, up to 2.25 s. A sentence without word times is checked for
// its own range alone.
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

// Joins three recordings with silence between them and scores the committed words against the
// known text. The score is a lower bound and not an exact transcript, because a general language
// model mishears some words.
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
        // The silence around the clips is made at 16000 Hz and append does not convert, so a clip
        // of another rate would distort the times of the whole recording.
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
    // The ordering check passes over sentences without word times, so it would also succeed if
    // none had any. This line requires at least one that has them.
    EXPECT_TRUE(std::any_of(run.chunks.begin(), run.chunks.end(), [](const Chunk& c) { return c.wordTimings.has_value(); }));
}

// A grammar limits what the decoder can hear to a small set of sentences, so this test can demand
// exact words, an exact sentence count and start times, where the general model allows just a
// score.
TEST(RecognizerOverPocketSphinx, GrammarSentencesWithPausesCommitExactlyThreeTimedSentences) {
    const QString data = QStringLiteral(PELMOR_TEST_DATA_DIR);
    auto audio = readWav(data + QStringLiteral("/lecture.wav"));
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->sampleRate, 22050); // the recogniser resamples to the decoder's rate
    PocketSphinxService::Config config = PocketSphinxService::installedModel();
    // The grammar takes the place of the language model, so the model path is emptied before the
    // grammar is set.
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
    // Stops the test here on a wrong count, because the loop below indexes three sentences. The
    // logs and the timed sentences are printed to show where a split or a merge happened.
    ASSERT_EQ(run.chunks.size(), 3u) << (run.logs + shown).join('\n').toStdString();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Chunk& c = run.chunks[std::size_t(i)];
        EXPECT_EQ(normWords(c.en).join(u' '), expected[i]) << (run.logs + shown).join('\n').toStdString();
        // Word times count from the start of the task's audio, not of each utterance.
        EXPECT_NEAR(c.startSec, starts[i], 0.35);
        ASSERT_TRUE(c.wordTimings.has_value());
        // One timing per spoken word: an entry for a silence or a filler, or a word left without
        // its time, would change the count.
        EXPECT_EQ(int(c.wordTimings->size()), normWords(expected[i]).size());
        // The expected starts add up from the lengths above: 0.5 + 1.79 + 2 = 4.29 and 4.29 + 2.59
        // + 2 = 8.88. Times that restarted with each utterance would put the second sentence near
        // 0.
        EXPECT_NEAR(c.wordTimings->front().startSec, starts[i], 0.35);
    }
    expectOrderedWithTimingsInside(run.chunks, audio->seconds());
}

// Points the acoustic model at a folder that does not exist, then goes through the normal start,
// append and stop calls. The failure has to surface as a single status event, with no sentence and
// no wait at the end.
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
    // Read straight after stop, without the polling used for a working model: with no task to
    // finish, the callback has to run before stop returns.
    EXPECT_TRUE(done);
    rec->sync([] {});
    std::lock_guard lock(m);
    // A second of audio went in as several buffers, so an error raised per buffer or by a retry
    // would show up as more than one event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], RecognizerEvent::status(QStringLiteral(
                             "识别出错：找不到语音模型文件 /nonexistent/pelmor/en-us/mdef (pelmor.pocketsphinx 1)")));

    // The installed model: en-US only, on this machine.
    auto installed = Recognizer::create([] { return 0.0; }, [](const RecognizerEvent&) {});
    EXPECT_EQ(installed->localeDescription(), QStringLiteral("美式英语，本机识别（本机没有英式英语的识别资源）"));
    bool authorised = false;
    // The flag is a local read on the next line, so the test also requires the answer to arrive
    // before the call returns.
    Recognizer::requestAuthorization([&](bool ok) { authorised = ok; });
    EXPECT_TRUE(authorised);
}

// ---- a lecture of real read speech, against the engine itself ------------------------------------------------

// The words PocketSphinx itself hears in `audio`, decoded the way its own continuous tool does: one stream,
// utterances closed where its speech detector hears a pause. Same model and front end as the service.
QStringList rawEngineWords(const WavAudio& audio) {
    const PocketSphinxService::Config c = PocketSphinxService::installedModel();
    // The C interface takes plain character pointers, so these arrays have to stay alive while the
    // configuration is built from them.
    const QByteArray hmm = c.acousticModel.toLocal8Bit(), lm = c.languageModel.toLocal8Bit(),
                     dict = c.dictionary.toLocal8Bit();
    // The argument list ends with a null pointer. Dither adds random noise to the input, and the
    // fixed seed makes that noise the same in every run, so the baseline is repeatable.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), "-logfn", "/dev/null", "-dither", "yes", "-seed", "7", nullptr);
    ps_decoder_t* ps = ps_init(config);
    // The decoder keeps its own reference to the configuration, so this one can be released at
    // once, also when the decoder could not be created.
    cmd_ln_free_r(config);
    // With no baseline words the comparison in the lecture test allows 0 + 0 + 3 recognised words,
    // so a decoder that failed to start cannot pass unnoticed.
    if (!ps) return {};
    QStringList words;
    auto take = [&] {
        // A null hypothesis means that nothing was recognised and adds no words. Markers such as
        // <sil> or [NOISE] are skipped, and a pronunciation variant loses its suffix, so "the(2)"
        // counts as "the".
        for (const QString& w : QString::fromUtf8(ps_get_hyp(ps, nullptr) ? ps_get_hyp(ps, nullptr) : "").split(u' ', Qt::SkipEmptyParts))
            if (!w.startsWith(u'<') && !w.startsWith(u'[')) words += normWords(w.section(u'(', 0, 0));
    };
    ps_start_utt(ps);
    bool inUtterance = false;
    // Blocks of 2048 samples are 128 ms at 16000 Hz, which is also how finely a pause can be
    // noticed. The last block is shorter when the length is not a multiple.
    for (std::size_t at = 0; at < audio.samples.size(); at += 2048) {
        const std::size_t n = std::min<std::size_t>(2048, audio.samples.size() - at);
        ps_process_raw(ps, audio.samples.data() + at, n, FALSE, FALSE);
        const bool speech = ps_get_in_speech(ps) != 0;
        if (speech) inUtterance = true;
        // An utterance is closed on the change from speech to quiet. Without the flag, every quiet
        // block would end an empty utterance and start another.
        if (!speech && inUtterance) {
            ps_end_utt(ps);
            take();
            ps_start_utt(ps);
            inUtterance = false;
        }
    }
    // The audio may end while an utterance is still open, so it is closed before its final
    // hypothesis is taken. Without this the last words would be missing.
    ps_end_utt(ps);
    take();
    ps_free(ps);
    return words;
}

// For every reference word, whether the best alignment of `hyp` to `ref` matches it exactly.
std::vector<bool> matchedReferenceWords(const QStringList& ref, const QStringList& hyp) {
    const std::size_t n = std::size_t(ref.size()), m = std::size_t(hyp.size());
    // Edit distances in one flat table, where entry (i, j) is the cost of turning the first i
    // reference words into the first j heard words. The extra row and column stand for an empty
    // side, so empty lists work too.
    std::vector<int> d((n + 1) * (m + 1));
    auto at = [&](std::size_t i, std::size_t j) -> int& { return d[i * (m + 1) + j]; };
    for (std::size_t i = 0; i <= n; ++i) at(i, 0) = int(i);
    for (std::size_t j = 0; j <= m; ++j) at(0, j) = int(j);
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (ref[qsizetype(i - 1)] == hyp[qsizetype(j - 1)] ? 0 : 1)});
    std::vector<bool> matched(n, false);
    // Walks back from the full alignment, trying a pairing before a missing word and an extra word
    // last. For the reference "a b c" heard as "a c", c pairs with c, b is passed over at cost 1,
    // and a pairs with a, which gives true, false, true. Reference words left when the heard words
    // run out stay unmatched.
    for (std::size_t i = n, j = m; i > 0 && j > 0;) {
        const bool same = ref[qsizetype(i - 1)] == hyp[qsizetype(j - 1)];
        if (at(i, j) == at(i - 1, j - 1) + (same ? 0 : 1)) {
            matched[i - 1] = same;
            --i;
            --j;
        } else if (at(i, j) == at(i - 1, j) + 1) {
            --i;
        } else {
            --j;
        }
    }
    return matched;
}

// Compares the service with the bare engine on the same audio, so mishearings of the model count
// against both and what remains is the loss, repetition or reordering added by rotation and
// sentence cutting.
TEST(RecognizerOverPocketSphinx, MinutesOfReadSpeechReachTheTranscriptOnceInOrderAsTheEngineHeardThem) {
    // The five LibriVox recordings, six times over in changing order, 1–2 s apart, with a 17 s silence in
    // the middle: several rotations, one in a long silence, each sentence findable by its place.
    struct Recording {
        const char* file;
        const char* text;
    };
    const Recording recordings[] = {
        {"sense_and_sensibility_01_austen_64kb-0870.wav",
         "and mister john dashwood had then leisure to consider how much there might be prudently in his power to do for them"},
        {"sense_and_sensibility_01_austen_64kb-0880.wav", "he was not an ill disposed young man"},
        {"sense_and_sensibility_01_austen_64kb-0890.wav",
         "unless to be rather cold hearted and rather selfish is to be ill disposed"},
        {"sense_and_sensibility_01_austen_64kb-0920.wav",
         "had he married a more a amiable woman he might have been made still more respectable than he was"},
        {"sense_and_sensibility_01_austen_64kb-0930.wav", "he might even have been made amiable himself"},
    };
    std::vector<WavAudio> clips;
    for (const Recording& r : recordings) {
        auto w = readWav(kTestData + QString::fromLatin1(r.file));
        ASSERT_TRUE(w && w->sampleRate == 16000 && w->channels == 1) << r.file;
        clips.push_back(*w);
    }
    const int orders[6][5] = {{0, 1, 2, 3, 4}, {3, 0, 4, 1, 2}, {2, 4, 1, 0, 3}, {1, 3, 0, 2, 4}, {4, 2, 3, 1, 0}, {0, 3, 1, 4, 2}};
    const double pauses[] = {1.3, 1.0, 1.7, 2.0, 1.5};
    WavAudio audio = silence(16000, 0.8);
    std::vector<std::pair<int, int>> sentenceSpans; // reference word ranges, one per spoken sentence
    QStringList reference;
    for (int cycle = 0; cycle < 6; ++cycle) {
        for (int k = 0; k < 5; ++k) {
            const int i = orders[cycle][k];
            append(audio, clips[std::size_t(i)]);
            const QStringList words = normWords(QString::fromLatin1(recordings[i].text));
            // The range is half open and is stored before the reference grows, so its start is the
            // current size. The first sentence has 22 words and the next 8, which gives 0–22 and
            // 22–30.
            sentenceSpans.push_back({int(reference.size()), int(reference.size() + words.size())});
            reference += words;
            // The index moves on by one with each cycle, so the same place in a cycle gets another
            // pause: the first clip is followed by 1.3 s in the first cycle and by 1.0 s in the
            // second.
            append(audio, silence(16000, pauses[(cycle + k) % 5]));
        }
        // This comes on top of the ordinary pause after the last clip, index (2 + 4) % 5 = 1 or
        // 1.0 s, so the silence lasts 18 s in all.
        if (cycle == 2) append(audio, silence(16000, 17.0));
    }
    ASSERT_GT(audio.seconds(), 180.0);

    // The baseline decodes on its own thread while the paced run goes on, which takes at least
    // 22.5 s for 180 s of audio at speed 8. The audio must not change until the result has been
    // collected.
    auto raw = std::async(std::launch::async, [&] { return rawEngineWords(audio); });
    const Recognised run = recognise(PocketSphinxService::shared(), buffersOf(audio, 0.1), 8.0);
    const QStringList engine = raw.get();
    ASSERT_TRUE(run.stopped);
    EXPECT_EQ(run.eventsAfter, run.eventsAtStop);

    QStringList heard;
    for (const Chunk& c : run.chunks) heard += normWords(c.en);
    const double ours = 1.0 - wordAccuracy(reference, heard);
    const double theirs = 1.0 - wordAccuracy(reference, engine);
    std::cout << "lecture of " << audio.seconds() << " s, " << reference.size() << " words: WER " << ours
              << " (engine alone " << theirs << "), " << run.chunks.size() << " sentences, "
              << heard.size() << " words heard (engine alone " << engine.size() << ")\n";
    RecordProperty("wer", std::to_string(ours));
    RecordProperty("engine_wer", std::to_string(theirs));
    const QString logs = run.logs.join(u'\n');
    // The service may lose at most three words in a hundred more than the engine does on its own.
    EXPECT_LE(ours, theirs + 0.03) << logs.toStdString();
    // Nothing twice: no more words than the engine itself heard, give or take its own jitter.
    EXPECT_LE(heard.size(), engine.size() + engine.size() / 20 + 3);
    // Counts the log lines that mark a task being retired. Without at least four of them the run
    // would not have exercised rotation, however good its words are. The match is on text, so this
    // depends on the wording of the log.
    EXPECT_GE(run.logs.filter(QStringLiteral(" retire @")).size(), 4) << logs.toStdString();

    // Every sentence the engine recognised is found, in its place, in the transcript.
    const std::vector<bool> mine = matchedReferenceWords(reference, heard);
    const std::vector<bool> its = matchedReferenceWords(reference, engine);
    for (std::size_t s = 0; s < sentenceSpans.size(); ++s) {
        const auto [from, to] = sentenceSpans[s];
        const int n = to - from;
        const int a = int(std::count(mine.begin() + from, mine.begin() + to, true));
        const int b = int(std::count(its.begin() + from, its.begin() + to, true));
        // Overall scores could hide one lost sentence, so each is compared with what the engine
        // matched there, less a third of its length or two words. With 22 words and 20 matched by
        // the engine, 20 - 7 = 13 are needed; with 8 and 7, 7 - 2 = 5. A sentence the engine
        // itself missed asks for nothing.
        EXPECT_GE(a, std::min(b, n) - std::max(2, n / 3))
            << "sentence " << s << ": " << reference.mid(from, n).join(' ').toStdString() << "\n"
            << heard.join(' ').toStdString();
    }
    expectOrderedWithTimingsInside(run.chunks, audio.seconds());
}

} // namespace
