/*
 * Stands in for the platform's speech recognition so that a Recognizer can be tested without audio
 * hardware or real waiting. The harness gives the Recognizer its clocks, its timer queue and its
 * callbacks; audio goes in through advance(), and scripted answers go through the handler that the
 * fake recognizer stored when the task was started. Events and log lines come back into lists that
 * the test reads. Callbacks and accessors share one mutex, and the driving methods flush the
 * Recognizer before they return. create() or start() must come before anything that uses rec.
 */
#pragma once
// A scriptable speech service and a harness that drives a Recognizer over it on manual clocks: the test
// decides every transcription, error, buffer level and second of wall and lesson time.
#include "recognition/recognizer.h"

#include <QStringList>
#include <map>
#include <mutex>

namespace pelmor::test {

// One object plays both ends of a recognition: the sink attached to the request and the task
// handed back to the caller. A test can therefore check audio, end and cancellation in one place.
// The atomics allow reads while another thread is updating them.
struct FakeTask : SpeechAudioSink, SpeechRecognitionTask {
    SpeechResultHandler handler;
    std::atomic<int> buffers{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> cancelled{false};
    void append(const PcmBufferPtr&) override { ++buffers; }
    void endAudio() override { ended = true; }
    void cancel() override { cancelled = true; }
    // Seconds of audio the scripted service has heard; below 0 it does not say.
    std::atomic<double> heard{-1};
    // Loaded once so that the test and the returned value agree if the script changes it
    // meanwhile. 0 is a real answer, nothing heard yet, and differs from the default -1, which
    // gives nullopt.
    std::optional<double> heardSec() const override {
        const double h = heard.load();
        return h < 0 ? std::nullopt : std::optional<double>(h);
    }
};

struct FakeRecognizer : SpeechRecognizer {
    QString locale;
    bool onDevice = true;
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeTask>> tasks;
    SpeechTaskHint hint = SpeechTaskHint::unspecified;
    std::vector<std::shared_ptr<SpeechAudioBufferRequest>> requests;

    FakeRecognizer(QString l, bool d) : locale(std::move(l)), onDevice(d) {}
    QString localeIdentifier() const override { return locale; }
    bool supportsOnDeviceRecognition() const override { return onDevice; }
    void setDefaultTaskHint(SpeechTaskHint h) override { hint = h; }
    std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechAudioBufferRequest> request,
                                                           SpeechResultHandler handler) override {
        auto t = std::make_shared<FakeTask>();
        t->handler = std::move(handler);
        // The handler is stored before the task is attached or listed, so whoever finds the task
        // can already call it.
        request->attach(t);
        std::lock_guard lock(mutex);
        // Both lists grow under one lock, so tasks[i] and requests[i] belong to the same call.
        tasks.push_back(t);
        requests.push_back(request);
        return t;
    }
    std::size_t taskCount() {
        std::lock_guard lock(mutex);
        return tasks.size();
    }
    // Throws std::out_of_range when task `i` has not been started.
    std::shared_ptr<FakeTask> task(std::size_t i) {
        std::lock_guard lock(mutex);
        return tasks.at(i);
    }
};

struct FakeSpeechService : SpeechService {
    std::map<QString, std::shared_ptr<FakeRecognizer>> recognizers;
    QString system = QStringLiteral("fr-FR");
    std::shared_ptr<FakeRecognizer> add(const QString& locale, bool onDevice) {
        // Adding a locale again replaces its recognizer; holders of the earlier one keep the old
        // object.
        return recognizers[locale] = std::make_shared<FakeRecognizer>(locale, onDevice);
    }
    std::shared_ptr<SpeechRecognizer> recognizer(const QString& locale, std::optional<Error>* why) override {
        // Exact match only: asking for en-GB does not fall back to en-US.
        auto it = recognizers.find(locale);
        if (it != recognizers.end()) return it->second;
        if (why) *why = Error(QStringLiteral("fake"), 9, QStringLiteral("没有 ") + locale);
        return nullptr;
    }
    QString systemLocale() const override { return system; }
    void requestAuthorization(std::function<void(bool)> done) override { done(true); }
};

// Segments with one entry per word of `text`, starting at `from` and `per` seconds each.
inline std::vector<SpeechSegment> evenSegments(const QString& text, double from, double per) {
    // With from = 2 and per = 0.5, three words start at 2, 2.5 and 3, each 0.45 long, which leaves
    // a short gap before the next.
    std::vector<SpeechSegment> out;
    for (const QString& w : Recognizer::words(text)) {
        out.push_back({w, from, per * 0.9});
        from += per;
    }
    return out;
}

// A float mono 16 kHz buffer whose every sample is `level` (so its RMS is `level`).
inline PcmBufferPtr levelBuffer(float level, double seconds) {
    AudioFormat f{16000, 1, SampleType::Float32, true};
    // A fraction of a frame is cut off: 0.1 s gives 1600 frames, 0.00005 s gives none.
    auto b = PcmBuffer::zeroed(f, std::int64_t(seconds * 16000));
    for (std::uint32_t i = 0; i < b->frameLength(); ++i) b->floatData(0)[i] = level;
    return b;
}

class RecognizerHarness {
public:
    static constexpr float kQuiet = 0.001f;
    static constexpr float kLoud = 0.1f;

    // By default en-GB is absent, so looking it up fails with the fake error.
    explicit RecognizerHarness(bool gbOnDevice = false, bool usOnDevice = true) {
        service = std::make_shared<FakeSpeechService>();
        if (gbOnDevice) service->add(QStringLiteral("en-GB"), true);
        us = service->add(QStringLiteral("en-US"), usOnDevice);
    }

    void create() {
        Recognizer::Options o;
        o.service = service;
        o.wallNow = [this] {
            std::lock_guard lock(mutex);
            return wall;
        };
        o.schedule = [this](double s, std::function<void()> fn) {
            std::lock_guard lock(mutex);
            // Stored by absolute due time: a 2 s delay asked for at wall 1000 is due at 1002.
            // Nothing fires until runDueTimers(), and timers due at the same time keep the order
            // they were added in.
            timers.emplace(wall + s, std::move(fn));
        };
        rec = Recognizer::create(
            [this] {
                std::lock_guard lock(mutex);
                return lesson;
            },
            [this](const RecognizerEvent& e) {
                std::lock_guard lock(mutex);
                events.push_back(e);
            },
            o);
        rec->log = [this](const QString& line) {
            std::lock_guard lock(mutex);
            logs << line;
        };
    }

    void start() {
        // A test may call create() itself first to adjust rec before it starts.
        if (!rec) create();
        rec->start();
        flush();
    }
    void flush() {
        rec->sync([] {});
    }

    // Lets `seconds` of wall and lesson time pass in steps of at most 0.1 s, feeding one buffer of `level`
    // per step when a level is given, of `speed` times the step (a file input replayed faster); due timers
    // run in time order.
    void advance(double seconds, std::optional<float> level = std::nullopt, double speed = 1) {
        const double end = [&] {
            std::lock_guard lock(mutex);
            return wall + seconds;
        }();
        for (;;) {
            double now;
            {
                std::lock_guard lock(mutex);
                now = wall;
            }
            // The tolerance absorbs rounding from the added steps, which could otherwise cause one
            // more, almost empty step. advance(0.25) takes steps of 0.1, 0.1 and 0.05.
            if (now >= end - 1e-9) break;
            const double step = std::min(0.1, end - now);
            {
                std::lock_guard lock(mutex);
                wall += step;
                lesson += step;
            }
            // Appended after the clocks move and before the timers run, so a timer due in this
            // step finds its audio already delivered. At speed 2 a 0.1 s step carries 0.2 s of
            // audio.
            if (level) rec->append(levelBuffer(*level, step * speed));
            runDueTimers();
        }
    }
    void runDueTimers() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex);
                if (timers.empty() || timers.begin()->first > wall + 1e-9) break;
                fn = std::move(timers.begin()->second);
                // Removed before it runs, and run without the lock, because a timer may schedule
                // another through the same mutex. The loop then looks again, so a new timer that
                // is already due runs in this call too.
                timers.erase(timers.begin());
            }
            fn();
            flush();
        }
        flush();
    }

    // A transcription of task `i` (0-based).
    void say(std::size_t i, const QString& text, std::vector<SpeechSegment> segments = {}, bool final = false) {
        SpeechResult r;
        r.bestTranscription.formattedString = text;
        r.bestTranscription.segments = std::move(segments);
        r.isFinal = final;
        // Indexes count en-US tasks only. The handler runs on the calling thread with no harness
        // lock held, so the callbacks it triggers can take the mutex.
        us->task(i)->handler(r, std::nullopt);
        flush();
    }
    void fail(std::size_t i, int code, const QString& description = QStringLiteral("broken")) {
        us->task(i)->handler(std::nullopt, Error(QStringLiteral("kAFAssistantErrorDomain"), code, description));
        flush();
    }

    std::vector<RecognizerEvent> takeEvents() {
        std::lock_guard lock(mutex);
        auto out = std::move(events);
        // Later calls to committed() and lastPartial() see only what arrives after this.
        events.clear();
        return out;
    }
    std::vector<Chunk> committed() {
        std::vector<Chunk> out;
        std::lock_guard lock(mutex);
        for (const auto& e : events)
            if (e.kind == RecognizerEvent::Kind::committed) out.push_back(e.chunk);
        return out;
    }
    QStringList committedTexts() {
        QStringList out;
        // No lock here: committed() takes the mutex, which is not recursive.
        for (const Chunk& c : committed()) out << c.en;
        return out;
    }
    QStringList logLines() {
        std::lock_guard lock(mutex);
        return logs;
    }
    // The newest partial even if other events followed it; nullopt means none since the last
    // takeEvents().
    std::optional<QString> lastPartial() {
        std::lock_guard lock(mutex);
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == RecognizerEvent::Kind::partial) return it->text;
        return std::nullopt;
    }
    void setLesson(double t) {
        std::lock_guard lock(mutex);
        // Lesson time jumps alone: the wall clock stays and no timer runs.
        lesson = t;
    }
    double lessonNow() {
        std::lock_guard lock(mutex);
        return lesson;
    }

    std::shared_ptr<FakeSpeechService> service;
    std::shared_ptr<FakeRecognizer> us;
    std::shared_ptr<Recognizer> rec;

private:
    std::mutex mutex;
    double wall = 1000;
    double lesson = 0;
    std::multimap<double, std::function<void()>> timers;
    std::vector<RecognizerEvent> events;
    QStringList logs;
};

} // namespace pelmor::test
