#include "recognition/recognizer.h"

#include "recognition/pocketsphinx_service.h"
#include "recognition/recognizer_task_state.h"
#include "records/diag.h"
#include "records/text.h"

#include <QLocale>
#include <chrono>
#include <cmath>

namespace pelmor {

namespace {
// Stand-ins for the distant past and future of wall times: far enough for every threshold, finite so
// that differences stay numbers at any speed.
const double kDistantPast = -1e12;
const double kDistantFuture = 1e12;

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ignoredErrorCode(int code) {
    return code == 1110 || code == 301 || code == 203 || code == 216;
}
} // namespace

const QString Recognizer::kNoRecognizerDescription = QStringLiteral("无可用识别器");

std::shared_ptr<Recognizer> Recognizer::create(LessonClockFn clock, RecognizerEventFn onEvent, Options options) {
    return std::shared_ptr<Recognizer>(new Recognizer(std::move(clock), std::move(onEvent), std::move(options)));
}

Recognizer::Recognizer(LessonClockFn clock, RecognizerEventFn onEvent, Options options)
    : clock_(std::move(clock)), onEvent_(std::move(onEvent)), service_(std::move(options.service)),
      wallNow_(std::move(options.wallNow)), schedule_(std::move(options.schedule)), lastLoudWall_(kDistantPast),
      loudStartWall_(kDistantFuture), queue_("pelmor.recognizer") {
    if (!service_) service_ = PocketSphinxService::shared();
    if (!wallNow_) wallNow_ = steadySeconds;
    log = [](const QString& message) { diag("rec", message); };
    chooseRecognizer();
}

Recognizer::~Recognizer() {
    for (const auto& task : tasks_) releaseTask(*task);
    if (current_) releaseTask(*current_);
}

void Recognizer::releaseTask(TaskState& task) {
    // The service task's result handler holds the task state, which holds the service task and its request:
    // letting go of both breaks that circle whatever the service does with the handler.
    if (task.task) task.task->cancel();
    task.task.reset();
    task.request.reset();
}

void Recognizer::chooseRecognizer() {
    std::optional<Error> whyGB, whyUS, whySystem;
    auto gb = service_->recognizer(QStringLiteral("en-GB"), &whyGB);
    auto us = service_->recognizer(QStringLiteral("en-US"), &whyUS);
    if (gb && gb->supportsOnDeviceRecognition()) {
        recognizer_ = gb;
        localeDescription_ = QStringLiteral("英式英语，本机识别");
    } else if (us && us->supportsOnDeviceRecognition()) {
        recognizer_ = us;
        localeDescription_ = QStringLiteral("美式英语，本机识别（本机没有英式英语的识别资源）");
    } else {
        recognizer_ = gb ? gb : us;
        if (!recognizer_) recognizer_ = service_->recognizer(service_->systemLocale(), &whySystem);
        if (recognizer_) {
            localeDescription_ = recognizer_->localeIdentifier() + QStringLiteral(" 联网");
            hardCapSec = 45;
            absoluteCapSec = 55;
        }
    }
    if (recognizer_) {
        recognizer_->setDefaultTaskHint(SpeechTaskHint::dictation);
    } else {
        // Nothing can recognise here (no model installed): the engine reports it once and stays idle.
        localeDescription_ = kNoRecognizerDescription;
        noRecognizer_ = whyUS ? whyUS : whyGB ? whyGB : whySystem;
        if (!noRecognizer_) noRecognizer_ = Error(QStringLiteral("pelmor.speech"), 1, QStringLiteral("没有可用的语音识别器"));
    }
}

void Recognizer::requestAuthorization(std::function<void(bool)> done, std::shared_ptr<SpeechService> service) {
    if (!service) service = PocketSphinxService::shared();
    service->requestAuthorization(std::move(done));
}

void Recognizer::setSpeed(double speed) {
    // Thresholds are multiplied by the speed: keep it a positive number.
    speed_.store(std::isfinite(speed) && speed > 0 ? speed : 1.0);
}

void Recognizer::say(const QString& message) const {
    if (log) log(message);
}

void Recognizer::emit(Event event) {
    if (onEvent_) onEvent_(event);
}

void Recognizer::after(double seconds, std::function<void()> onQueue) {
    if (!schedule_) {
        // Every delayed job checks its weak reference to the recogniser itself.
        const auto delay = std::chrono::duration_cast<SerialQueue::Clock::duration>(std::chrono::duration<double>(seconds));
        queue_.asyncAfter(delay, std::move(onQueue));
        return;
    }
    std::weak_ptr<Recognizer> weak = weak_from_this();
    schedule_(seconds, [weak, fn = std::move(onQueue)]() mutable {
        if (auto self = weak.lock()) self->queue_.async(std::move(fn));
    });
}

void Recognizer::start() {
    std::weak_ptr<Recognizer> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self || self->running_ || self->started_) return;
        self->started_ = true;
        if (!self->recognizer_) {
            const Error& e = *self->noRecognizer_;
            self->say(QStringLiteral("no recogniser: %1 %2 %3").arg(e.domain()).arg(e.code()).arg(e.description()));
            self->emit(Event::status(QStringLiteral("识别出错：") + e.description() + QStringLiteral(" (") + e.domain() +
                                     u' ' + QString::number(e.code()) + u')'));
            return;
        }
        self->running_ = true;
        self->errorStreak_ = 0;
        self->startTask();
        self->timerOn_ = true;
        self->scheduleTick(++self->timerGeneration_);
    });
}

void Recognizer::scheduleTick(std::uint64_t generation) {
    std::weak_ptr<Recognizer> weak = weak_from_this();
    after(0.2, [weak, generation] {
        auto self = weak.lock();
        if (!self || !self->timerOn_ || self->timerGeneration_ != generation) return;
        self->tick();
        self->scheduleTick(generation);
    });
}

void Recognizer::startTask() {
    auto request = std::make_shared<SpeechAudioBufferRequest>();
    request->shouldReportPartialResults = true;
    request->requiresOnDeviceRecognition = recognizer_->supportsOnDeviceRecognition();
    request->taskHint = SpeechTaskHint::dictation;
    request->addsPunctuation = true;

    auto state = std::make_shared<TaskState>();
    state->id = ++nextID_;
    state->request = request;
    state->startClock = clock_();
    state->lastCommitClock = state->startClock;
    state->startWall = wallNow_();
    state->lastChangeWall = state->startWall;
    current_ = state;
    tasks_.push_back(state);
    say(QString::asprintf("task %d start @%.1fs", state->id, state->startClock));

    std::weak_ptr<Recognizer> weak = weak_from_this();
    state->task = recognizer_->recognitionTask(
        request, [weak, state](std::optional<SpeechResult> result, std::optional<Error> error) {
            auto self = weak.lock();
            if (!self) return;
            self->queue_.async([weak, state, result = std::move(result), error = std::move(error)]() mutable {
                if (auto s = weak.lock()) s->handle(state, std::move(result), std::move(error));
            });
        });
    if (state->task) {
        std::lock_guard lock(intakeLock_);
        intakeTasks_.push_back(state->task);
    }
}

void Recognizer::append(const PcmBufferPtr& buffer) {
    // Read now: the clock runs on while the buffer waits for the queue.
    if (buffer) appendAt(buffer, clock_());
}

void Recognizer::appendAt(const PcmBufferPtr& buffer, double end) {
    if (!buffer) return;
    const float level = rms(*buffer);
    const double rate = buffer->format().sampleRate;
    const double duration = rate > 0 ? double(buffer->frameLength()) / rate : 0.0;
    {
        std::lock_guard lock(intakeLock_);
        appendedSec_ += duration;
    }
    std::weak_ptr<Recognizer> weak = weak_from_this();
    queue_.async([weak, buffer, level, duration, end] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->running_) {
            self->settleIntake(duration);
            return;
        }
        self->noiseFloor_ = std::min(level, self->noiseFloor_ + 0.0002f);
        self->intakeSec_ += duration;
        if (level > std::max(2.5f * self->noiseFloor_, 0.006f)) {
            const double now = self->wallNow_();
            if (now - self->lastLoudWall_ > 1.0) self->loudStartWall_ = now;
            self->lastLoudWall_ = now;
            if (self->intakeSec_ - self->lastLoudIntake_ > self->speed_.load()) self->loudStartIntake_ = self->intakeSec_;
            self->lastLoudIntake_ = self->intakeSec_;
        }
        self->trackLevel(level, duration, end);
        if (!self->current_) {
            self->settleIntake(duration);
            return;
        }
        TaskState& c = *self->current_;
        if (!c.anchored) {
            // The task's times count from its first audio, placed by the input's time base: before a
            // capture delivers anything (a live device takes a second or two to start) the clock runs on
            // without audio.
            c.anchored = true;
            c.startClock = end - duration;
            c.lastCommitClock = c.startClock;
        }
        c.audioEndClock = end;
        c.receivedSec += duration;
        c.request->append(buffer);
        if (!c.task) self->settleIntake(duration);
    });
}

void Recognizer::settleIntake(double seconds) {
    std::lock_guard lock(intakeLock_);
    settledSec_ += seconds;
}

double Recognizer::backlogSec() const {
    std::lock_guard lock(intakeLock_);
    double heard = 0;
    for (const auto& t : intakeTasks_) {
        const std::optional<double> h = t->heardSec();
        if (!h) return 0;
        heard += *h;
    }
    return std::max(0.0, appendedSec_ - settledSec_ - heard);
}

void Recognizer::trackLevel(float level, double duration, double end) {
    onsetFloor_ = std::min(std::max(level, 0.00005f), onsetFloor_ * 1.002f);
    const double t = end;
    levels_.push_back({t - duration, t, level});
    while (levels_.size() > 8000) levels_.pop_front();
}

float Recognizer::rms(const PcmBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return 0;
    const AudioFormat& f = buffer.format();
    if (buffer.bufferCount() < 1 || f.channels < 1) return 0;
    // First channel: every `stride` values in the first data buffer.
    const std::size_t stride = f.interleaved ? std::size_t(f.channels) : 1;
    double sum = 0;
    if (f.sampleType == SampleType::Float32) {
        const float* p = buffer.floatData(0);
        for (std::uint32_t i = 0; i < frames; i += 4) {
            const double v = p[std::size_t(i) * stride];
            sum += v * v;
        }
    } else if (f.sampleType == SampleType::Int16) {
        const std::int16_t* p = buffer.int16Data(0);
        for (std::uint32_t i = 0; i < frames; i += 4) {
            const double v = p[std::size_t(i) * stride] / 32768.0;
            sum += v * v;
        }
    } else {
        return 1.0f; // neither float nor 16-bit data
    }
    const double value = std::sqrt(sum / std::max<double>(1, frames / 4));
    // A NaN sample must not poison the running floors.
    return std::isfinite(value) ? float(value) : 1.0f;
}

QString Recognizer::tail(const TaskState& task) const {
    const QStringList w = words(task.text);
    if (task.committedWords >= w.size()) return {};
    return w.mid(task.committedWords).join(u' ');
}

void Recognizer::tick() {
    if (!running_ || !current_) return;
    std::shared_ptr<TaskState> c = current_;
    const double now = wallNow_();
    const double sp = speed_.load();
    const double quiet = quietFor(*c, now, sp);
    // Wall time × speed is the audio taken in only while the input keeps its pace. A file input held back by a
    // service behind its audio, or delivered late on a busy machine, takes in less: a quarter second of wall
    // time is two seconds of audio at speed 8. A task's age and the loudness times count only what the audio
    // taken in bears out, so a task is never rotated in the middle of speech that merely arrived late.
    const double age = std::min(c->receivedSec, (now - c->startWall) * sp);
    const double silence = std::min(intakeSec_ - lastLoudIntake_, (now - lastLoudWall_) * sp);
    const double loudFor = std::min(intakeSec_ - loudStartIntake_, (now - loudStartWall_) * sp);

    if (!tail(*c).isEmpty() && quiet >= pauseSec) {
        commit(c, std::nullopt);
        emit(Event::partial(QString()));
    }
    const bool stalled = age >= 10 && quiet >= 10 && silence < 1 && loudFor >= 10;
    const bool due = (age >= rotateAfterSec && quiet >= pauseSec && silence >= 0.4) ||
                     (age >= hardCapSec && !(quiet < 0.6 && silence < 0.25)) || age >= absoluteCapSec || stalled;
    if (!due) return;
    if (stalled) {
        say(QString::asprintf("task %d stalled", c->id));
        startTask();
        say(QString::asprintf("task %d retire @%.1fs age %.1fs text %d words", c->id, clock_(), age,
                              int(words(c->text).size())));
        finish(c);
        return;
    }
    // The old task's audio ends before the new one's begins, so a service that decodes one stream sees them
    // in order; the old task is finished by its final result, which carries its last words.
    retire(c);
    startTask();
    say(QString::asprintf("task %d retire @%.1fs age %.1fs text %d words", c->id, clock_(), age, int(words(c->text).size())));
}

double Recognizer::quietFor(const TaskState& task, double now, double speed) const {
    const double byWall = (now - task.lastChangeWall) * speed;
    const std::optional<double> heard = task.task ? task.task->heardSec() : std::nullopt;
    if (!heard) return byWall;
    // Only the audio the service has worked through since the last change counts as quiet: one behind its
    // audio has not heard the words that may be on their way, and wall time × speed runs ahead of an input
    // that arrives late.
    return std::min(*heard - task.heardAtChange, byWall);
}

// Seconds of audio the service has heard over all tasks: grows while it makes progress anywhere.
double Recognizer::heardSoFar() const {
    double sum = heardByReleased_;
    for (const auto& t : tasks_) sum += t->task ? t->task->heardSec().value_or(0) : t->heardAtFinish;
    return sum;
}

void Recognizer::retire(const std::shared_ptr<TaskState>& task) {
    if (task->finished || task->retired) return;
    task->retired = true;
    if (task == current_) current_.reset();
    // Its sentences end where its audio ended, however late its final result comes.
    task->stopClock = task->anchored ? task->audioEndClock : clock_();
    task->request->endAudio();
    awaitFinal(task, heardSoFar());
}

// A final result that never comes: after 5 s the words heard are committed. While the service still works
// through audio (it says how much it has heard) — this task's, or that of older tasks it decodes first —
// the task gets another 5 s each time it made progress; once it has heard all of the task's audio, up to
// 30 s more for its last utterance's final search, which a loaded machine may take long over.
void Recognizer::awaitFinal(const std::shared_ptr<TaskState>& task, double heardBefore, int idleRounds) {
    std::weak_ptr<Recognizer> weak = weak_from_this();
    std::weak_ptr<TaskState> weakTask = task;
    after(5.0, [weak, weakTask, heardBefore, idleRounds] {
        auto self = weak.lock();
        auto task = weakTask.lock();
        if (!self || !task || task->finished) return;
        const std::optional<double> own = task->task ? task->task->heardSec() : std::nullopt;
        const double heard = self->heardSoFar();
        if (own && heard > heardBefore + 0.01) {
            self->awaitFinal(task, heard, 0);
            return;
        }
        if (own && *own >= task->receivedSec - 0.01 && idleRounds < 6) {
            self->awaitFinal(task, heard, idleRounds + 1);
            return;
        }
        self->say(QStringLiteral("task ") + QString::number(task->id) +
                  QStringLiteral(" final drain timed out; preserving partial tail"));
        self->finish(task);
    });
}

void Recognizer::handle(const std::shared_ptr<TaskState>& task, std::optional<SpeechResult> result,
                        std::optional<Error> error) {
    if (task->finished) return;
    if (result) {
        const QString& text = result->bestTranscription.formattedString;
        if (text == task->text) {
            task->segments = std::move(result->bestTranscription.segments);
        } else {
            const int newCount = int(words(text).size());
            const QStringList oldWords = words(task->text);
            const int oldCount = int(oldWords.size());
            const QStringList newWords = words(text);
            const std::vector<SpeechSegment>& newSegments = result->bestTranscription.segments;
            bool reset = false;
            if (newCount < oldCount) {
                reset = (!newWords.isEmpty() && !oldWords.isEmpty() && !sameWord(newWords.first(), oldWords.first())) ||
                        oldCount >= 2 * newCount;
                // A final that re-hears the same audio in fewer words is a revision, not a new start.
                if (reset && revisesSameAudio(task->segments, newSegments)) reset = false;
            }
            if (reset) {
                say(QString::asprintf("task %d reset @%.1fs (%d→%d words)", task->id, clock_(), oldCount, newCount));
                commit(task, std::nullopt);
                task->committedWords = 0;
                task->sinceReset = true;
            } else if (task->committedWords > 0) {
                // Words already committed may have been revised: the count follows them into the new text,
                // so nothing is committed twice and no new word is passed over.
                const int before = task->committedWords;
                task->committedWords =
                    revisedCommitCount(oldWords, task->segments, newWords, newSegments, task->committedWords);
                if (task->committedWords != before || newCount < oldCount)
                    say(QString::asprintf("task %d revised @%.1fs (%d→%d words, %d→%d committed)", task->id, clock_(),
                                          oldCount, newCount, before, task->committedWords));
            }
            task->text = text;
            task->segments = std::move(result->bestTranscription.segments);
            task->lastChangeWall = wallNow_();
            if (task->task) task->heardAtChange = task->task->heardSec().value_or(0);
            if ((task == current_ && !task->stopClock) || (task->retired && !task->finished)) commitCompleteSentences(task);
            if (task == current_ && !task->stopClock) emit(Event::partial(tail(*task)));
        }
        errorStreak_ = 0;
        if (result->isFinal) {
            say(QString::asprintf("task %d final @%.1fs", task->id, clock_()));
            const bool wasCurrent = task == current_;
            finish(task);
            if (wasCurrent && running_) startTask();
        }
        return;
    }
    if (!error) return;
    say(QStringLiteral("task %1 error @%2s: %3 %4")
            .arg(task->id)
            .arg(QString::asprintf("%.1f", clock_()), error->domain())
            .arg(error->code()));
    if (!ignoredErrorCode(error->code())) {
        ++errorStreak_;
        emit(Event::status(QStringLiteral("识别出错：") + error->description() + QStringLiteral(" (") + error->domain() +
                           u' ' + QString::number(error->code()) + u')'));
    }
    const bool wasCurrent = task == current_;
    finish(task);
    if (!wasCurrent || !running_) return;
    if (errorStreak_ >= 3) {
        std::weak_ptr<Recognizer> weak = weak_from_this();
        after(3.0, [weak] {
            auto self = weak.lock();
            if (self && self->running_ && !self->current_) self->startTask();
        });
    } else {
        startTask();
    }
}

void Recognizer::finish(const std::shared_ptr<TaskState>& task) {
    if (task->finished) return;
    task->finished = true;
    commit(task, std::nullopt);
    if (task->task) {
        task->heardAtFinish = task->task->heardSec().value_or(0);
        // Whatever of its audio it did not hear is dropped with it.
        std::lock_guard lock(intakeLock_);
        std::erase(intakeTasks_, task->task);
        settledSec_ += task->receivedSec;
    }
    releaseTask(*task);
    if (task == current_) {
        current_.reset();
        emit(Event::partial(QString()));
    } else if (task->retired) {
        // Rotated out mid-speech, its running words stayed the partial line until this commit: the line is the
        // current task's again.
        emit(Event::partial(current_ ? tail(*current_) : QString()));
    }
    settleInOrder();
}

// Tasks end in any order (a retired task may still be decoding when its successor finishes); their
// sentences and the stop() callers waiting on them are released oldest task first.
void Recognizer::settleInOrder() {
    while (!tasks_.empty() && tasks_.front()->finished) {
        const std::shared_ptr<TaskState> done = tasks_.front();
        tasks_.pop_front();
        heardByReleased_ += done->heardAtFinish;
        auto waiters = std::move(done->stopWaiters);
        done->stopWaiters.clear();
        for (auto& w : waiters)
            if (w) w();
        if (!tasks_.empty()) {
            auto held = std::move(tasks_.front()->held);
            tasks_.front()->held.clear();
            for (Chunk& chunk : held) emit(Event::committed(std::move(chunk)));
        }
    }
}

void Recognizer::emitCommitted(const std::shared_ptr<TaskState>& task, Chunk chunk) {
    if (!tasks_.empty() && tasks_.front() != task) {
        task->held.push_back(std::move(chunk));
        return;
    }
    emit(Event::committed(std::move(chunk)));
}

void Recognizer::stop(std::function<void()> done) {
    bool releaseNow = false;
    queue_.sync([&] {
        running_ = false;
        timerOn_ = false;
        ++timerGeneration_;
        // The caller waits for the newest task, which is released only after every older one: also when the
        // newest already finished but a retired task's final is still awaited.
        if (tasks_.empty()) {
            releaseNow = true;
            return;
        }
        std::shared_ptr<TaskState> c = tasks_.back();
        c->stopWaiters.push_back(std::move(done));
        if (!c->finished && !c->stopClock) {
            c->stopClock = clock_();
            c->request->endAudio();
            awaitFinal(c, heardSoFar());
        }
    });
    if (releaseNow && done) done();
}

// ---- text helpers ----

QStringList Recognizer::words(const QString& text) {
    QStringList out;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool sep = i == text.size() || text[i] == u' ' || text[i] == u'\n';
        if (sep) {
            if (start >= 0) out << text.mid(start, i - start);
            start = -1;
        } else if (start < 0) {
            start = i;
        }
    }
    return out;
}

bool Recognizer::sameWord(const QString& a, const QString& b) {
    return trimmedBy(rootLower(a), isPunctuation) == trimmedBy(rootLower(b), isPunctuation);
}

QString Recognizer::norm(const QString& word) {
    QString out;
    const QString lower = rootLower(word);
    for (char32_t c : lower.toUcs4())
        if (QChar::isLetterOrNumber(c)) out += QString::fromUcs4(&c, 1);
    return out;
}

} // namespace pelmor
