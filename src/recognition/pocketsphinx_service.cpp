#include "recognition/pocketsphinx_service.h"

#include "audio/mono_resampler.h"
#include "records/diag.h"
#include "records/serial_queue.h"

#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

namespace pelmor {

const QString PocketSphinxService::kErrorDomain = QStringLiteral("pelmor.pocketsphinx");

namespace {

constexpr double kDecoderRate = 16000;
constexpr std::size_t kPiece = 1600; // 0.1 s: the decoder's speech detection is checked this often

// PocketSphinx keeps its log file in a global; decoders are made and freed under this lock. Never
// destroyed, so that decoders freed at exit still find it.
std::mutex& decoderLock() {
    static auto* m = new std::mutex;
    return *m;
}

QString canonicalLocale(QString locale) {
    return locale.replace(u'_', u'-').trimmed().toLower();
}

// A recognised word as shown to the user: no fillers, no pronunciation variant suffix.
QString spokenWord(const char* raw) {
    if (!raw || !*raw) return {};
    QString w = QString::fromUtf8(raw);
    if (w.startsWith(u'<') || w.startsWith(u'[') || w.startsWith(u'+')) return {}; // <s> </s> <sil> [NOISE] +NSN+
    const qsizetype paren = w.indexOf(u'(');
    if (paren > 0 && w.endsWith(u')')) w.truncate(paren);
    return w;
}

bool endsSentence(const QString& w) {
    return w.endsWith(u'.') || w.endsWith(u'?') || w.endsWith(u'!');
}

// What one recogniser's tasks share: the feature normalisation its last closed utterance left, so a task
// that has to move to another decoder starts where the speaker's audio left off rather than cold.
struct Lane {
    std::mutex lock;
    std::vector<float> cmn;
    std::uint64_t version = 0;
};

} // namespace

// One loaded model decoding one continuous stream on its own thread. Tasks take turns on it, in the order
// their jobs reach its queue; between two tasks the stream, the open utterance's silence and the feature
// normalisation stay.
struct SphinxDecoder {
    explicit SphinxDecoder(PocketSphinxService::Config c) : config(std::move(c)), queue("pelmor.sphinx") {}
    ~SphinxDecoder() {
        // The queue's jobs hold the decoder, so none is left by now.
        std::lock_guard lock(decoderLock());
        if (ps) ps_free(ps);
    }

    // On the queue. False when the model cannot be loaded (the reason is kept in `broken`).
    bool load() {
        if (ps) return true;
        if (broken) return false;
        std::lock_guard lock(decoderLock());
        err_set_logfp(nullptr);
        const QByteArray hmm = config.acousticModel.toLocal8Bit();
        const QByteArray dict = config.dictionary.toLocal8Bit();
        const bool grammar = !config.grammar.isEmpty();
        const QByteArray model = (grammar ? config.grammar : config.languageModel).toLocal8Bit();
        // Dither: captured audio often holds stretches of exact digital zeros (silence fill, files), on which
        // the decoder's features and speech detection go wrong. A fixed seed keeps decoding repeatable.
        cmd_ln_t* cfg = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-dict", dict.constData(),
                                    grammar ? "-jsgf" : "-lm", model.constData(), "-logfn", "/dev/null", "-dither",
                                    "yes", "-seed", "7", nullptr);
        if (cfg) {
            ps = ps_init(cfg);
            frameRate = cmd_ln_int32_r(cfg, "-frate");
            cmd_ln_free_r(cfg); // the decoder keeps its own reference
        }
        if (!ps || frameRate <= 0 || ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) {
            if (ps) ps_free(ps);
            ps = nullptr;
            broken = true;
            return false;
        }
        return true;
    }

    const PocketSphinxService::Config config;

    // Shared with the tasks' threads.
    std::atomic<double> backlogSec{0}; // audio handed to tasks on this decoder and not yet decoded
    std::atomic<int> openTasks{0};     // tasks whose audio has not ended: nobody else may start here
    std::atomic<int> boundTasks{0};    // tasks not yet done with the decoder

    // On the queue.
    ps_decoder_t* ps = nullptr;
    int frameRate = 100;
    bool broken = false;
    std::int64_t streamSamples = 0; // decoded since the stream started
    bool uttHasSpeech = false;
    const void* uttOwner = nullptr; // the task whose speech the open utterance holds
    std::weak_ptr<Lane> normalisedFor;
    std::uint64_t normalisedVersion = 0;

    SerialQueue queue; // last: ends before the decoder state goes
};

class PocketSphinxService::Pool {
public:
    explicit Pool(Config config) : config_(std::move(config)) {}

    std::atomic<int> maxDecoders{1};
    std::atomic<double> maxBacklogSec{8.0};

    // The decoder for a recogniser's next task: its last one when nobody else runs there and it is not
    // far behind, else an idle one, else a new one while below the cap, else the least busy one that has
    // no open task, else (more recognisers than the cap) a new one.
    std::shared_ptr<SphinxDecoder> pick(const std::shared_ptr<SphinxDecoder>& last) {
        std::lock_guard lock(mutex_);
        if (last && last->openTasks.load() == 0 && last->backlogSec.load() < maxBacklogSec.load()) return last;
        for (const auto& d : decoders_)
            if (d != last && d->boundTasks.load() == 0) return d;
        std::shared_ptr<SphinxDecoder> quietest;
        if (int(decoders_.size()) >= std::max(1, maxDecoders.load())) {
            for (const auto& d : decoders_)
                if (d->openTasks.load() == 0 && (!quietest || d->backlogSec.load() < quietest->backlogSec.load()))
                    quietest = d;
        }
        if (quietest) return quietest;
        auto made = std::make_shared<SphinxDecoder>(config_);
        diag("rec", QStringLiteral("speech decoder %1 loading (at most %2)").arg(decoders_.size() + 1).arg(maxDecoders.load()));
        made->queue.async([made] { made->load(); }); // the model loads before the first audio arrives
        decoders_.push_back(made);
        return made;
    }

    int count() const {
        std::lock_guard lock(mutex_);
        return int(decoders_.size());
    }

private:
    const Config config_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SphinxDecoder>> decoders_;
};

namespace {

class PocketSphinxTask : public SpeechAudioSink,
                         public SpeechRecognitionTask,
                         public std::enable_shared_from_this<PocketSphinxTask> {
public:
    PocketSphinxTask(std::shared_ptr<SphinxDecoder> decoder, std::shared_ptr<Lane> lane, bool partials, bool punctuate,
                     SpeechResultHandler handler)
        : decoder_(std::move(decoder)), lane_(std::move(lane)), partials_(partials),
          punctuate_(punctuate && decoder_->config.punctuateUtterances), handler_(std::move(handler)) {
        ++decoder_->openTasks;
        ++decoder_->boundTasks;
    }

    ~PocketSphinxTask() override {
        // Every task ends its turn on the decoder, also one dropped without endAudio() or cancel().
        if (!audioClosed_.exchange(true)) --decoder_->openTasks;
        if (!released_.exchange(true)) --decoder_->boundTasks;
    }

    // Queues the task's turn on the decoder; the service calls it before attaching the request.
    void begin() {
        auto self = shared_from_this();
        decoder_->queue.async([self] { self->beginOnDecoder(); });
    }

    void append(const PcmBufferPtr& buffer) override {
        if (!buffer || cancelled_.load() || audioClosed_.load()) return;
        const double rate = buffer->format().sampleRate;
        const double seconds = rate > 0 && std::isfinite(rate) ? double(buffer->frameLength()) / rate : 0.0;
        addBacklog(seconds);
        auto self = shared_from_this();
        decoder_->queue.async([self, buffer, seconds] {
            self->process(*buffer);
            self->addBacklog(-seconds);
        });
    }

    void endAudio() override {
        if (audioClosed_.exchange(true)) return;
        --decoder_->openTasks;
        auto self = shared_from_this();
        decoder_->queue.async([self] { self->finishAudio(); });
    }

    void cancel() override {
        {
            std::lock_guard lock(deliverMutex_);
            cancelled_.store(true);
            handler_ = nullptr;
        }
        if (!audioClosed_.exchange(true)) {
            --decoder_->openTasks;
            // The decoder's next task starts after this one's queued audio, which is skipped now.
            auto self = shared_from_this();
            decoder_->queue.async([self] { self->release(); });
        }
    }

    std::optional<double> heardSec() const override { return heard_.load(); }

private:
    void addBacklog(double seconds) {
        double v = decoder_->backlogSec.load();
        while (!decoder_->backlogSec.compare_exchange_weak(v, std::max(0.0, v + seconds))) {
        }
    }

    void release() {
        if (!released_.exchange(true)) --decoder_->boundTasks;
    }

    void deliver(std::optional<SpeechResult> result, std::optional<Error> error) {
        std::lock_guard lock(deliverMutex_);
        if (cancelled_.load() || !handler_) return;
        handler_(std::move(result), std::move(error));
    }

    bool usable() {
        if (failed_) return false;
        if (decoder_->load()) return true;
        failed_ = true;
        deliver(std::nullopt, Error(PocketSphinxService::kErrorDomain, 2,
                                    QStringLiteral("语音模型加载失败（") + decoder_->config.acousticModel + u'）'));
        return false;
    }

    // ---- on the decoder's queue

    void beginOnDecoder() {
        if (cancelled_.load() || !usable()) return;
        SphinxDecoder& d = *decoder_;
        if (d.uttHasSpeech && d.uttOwner != this) {
            // Speech of a task that was cancelled midway: none of it belongs to this task.
            ps_end_utt(d.ps);
            ps_start_utt(d.ps);
            d.uttHasSpeech = false;
        }
        d.uttOwner = this;
        {
            // Carry the recogniser's latest feature normalisation over when this decoder has not seen it.
            std::lock_guard lock(lane_->lock);
            const bool current = d.normalisedFor.lock() == lane_ && d.normalisedVersion == lane_->version;
            feat_t* feat = ps_get_feat(d.ps);
            if (!current && !lane_->cmn.empty() && feat && feat->cmn_struct &&
                feat->cmn_struct->veclen == int32(lane_->cmn.size())) {
                std::vector<mfcc_t> vec(lane_->cmn.begin(), lane_->cmn.end());
                cmn_live_set(feat->cmn_struct, vec.data());
            }
            d.normalisedFor = lane_;
            d.normalisedVersion = lane_->version;
        }
        offsetSec_ = double(d.streamSamples) / kDecoderRate;
        begun_ = true;
    }

    void process(const PcmBuffer& buffer) {
        if (cancelled_.load() || ended_ || !begun_ || failed_) return;
        const double rate = buffer.format().sampleRate;
        if (!(rate > 0) || !std::isfinite(rate)) return;
        // One resampler state for the whole task, made anew when the input rate changes.
        if (!resampler_ || resampler_->inputRate() != rate) resampler_ = MonoResampler::make(rate, kDecoderRate);
        if (!resampler_) return;
        converted_.clear();
        resampler_->convert(buffer, converted_); // on failure, what was made before it
        feed(converted_);
        // A partial at most every 0.1 s of audio and of wall time: a file decoded faster than real time
        // would otherwise spend its time on partial results nobody can read.
        if (partials_ && sincePartial_ >= kPiece) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastPartial_ >= std::chrono::milliseconds(100)) {
                sincePartial_ = 0;
                lastPartial_ = now;
                report(false);
            }
        }
    }

    void feed(const std::vector<float>& samples) {
        pcm_.reserve(pcm_.size() + samples.size());
        for (float v : samples) pcm_.push_back(std::int16_t(std::lround(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f)));
        std::size_t at = 0;
        while (pcm_.size() - at >= kPiece && !failed_) {
            decodePiece(pcm_.data() + at, kPiece);
            at += kPiece;
        }
        pcm_.erase(pcm_.begin(), pcm_.begin() + std::ptrdiff_t(at));
    }

    void decodePiece(const std::int16_t* data, std::size_t n) {
        SphinxDecoder& d = *decoder_;
        if (ps_process_raw(d.ps, data, n, 0, 0) < 0) {
            failed_ = true;
            deliver(std::nullopt, Error(PocketSphinxService::kErrorDomain, 3, QStringLiteral("语音解码失败")));
            return;
        }
        d.streamSamples += std::int64_t(n);
        heard_.store(heard_.load() + double(n) / kDecoderRate);
        sincePartial_ += n;
        if (ps_get_in_speech(d.ps) != 0) {
            d.uttHasSpeech = true;
        } else if (d.uttHasSpeech) {
            closeUtterance();
            ps_start_utt(d.ps);
            if (partials_) report(false);
        }
    }

    // The words and times the decoder has for the running utterance (final after ps_end_utt).
    void utteranceWords(QStringList& words, std::vector<SpeechSegment>& segments) const {
        ps_decoder_t* ps = decoder_->ps;
        const qsizetype before = words.size();
        for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
            const QString w = spokenWord(ps_seg_word(seg));
            if (w.isEmpty()) continue;
            int sf = 0, ef = 0;
            ps_seg_frames(seg, &sf, &ef);
            // Frames count from the start of the decoder's stream; the task began `offsetSec_` into it.
            const double start = std::max(0.0, double(sf) / decoder_->frameRate - offsetSec_);
            const double duration = double(std::max(0, ef - sf + 1)) / decoder_->frameRate;
            words << w;
            segments.push_back({w, start, duration});
        }
        if (words.size() > before) return;
        // No segmentation yet: the words alone (the recogniser then times the sentence by the clock).
        const char* hyp = ps_get_hyp(ps, nullptr);
        for (const QString& piece : QString::fromUtf8(hyp ? hyp : "").split(u' ', Qt::SkipEmptyParts)) {
            const QString w = spokenWord(piece.toUtf8().constData());
            if (!w.isEmpty()) words << w;
        }
    }

    void closeUtterance() {
        SphinxDecoder& d = *decoder_;
        ps_end_utt(d.ps);
        d.uttHasSpeech = false;
        runningWords_.clear();
        runningSegments_.clear();
        QStringList words;
        std::vector<SpeechSegment> segments;
        utteranceWords(words, segments);
        if (!words.isEmpty()) {
            if (punctuate_ && !endsSentence(words.last())) words.last() += u'.';
            doneWords_ += words;
            doneSegments_.insert(doneSegments_.end(), segments.begin(), segments.end());
        }
        // The normalisation the utterance left is where the recogniser's next task should start.
        if (feat_t* feat = ps_get_feat(d.ps); feat && feat->cmn_struct && feat->cmn_struct->cmn_mean) {
            std::lock_guard lock(lane_->lock);
            lane_->cmn.assign(feat->cmn_struct->cmn_mean, feat->cmn_struct->cmn_mean + feat->cmn_struct->veclen);
            ++lane_->version;
            d.normalisedFor = lane_;
            d.normalisedVersion = lane_->version;
        }
    }

    void report(bool final) {
        SpeechTranscription t;
        QStringList words = doneWords_;
        t.segments = doneSegments_;
        if (decoder_->uttHasSpeech && !final) {
            // Mid-utterance the best path jitters: it may end in fewer words, or none, for a moment. Such a
            // shrinking transcription would read as the task starting over, so the words shown for the running
            // utterance only ever grow; its final words replace them when it closes.
            QStringList running;
            std::vector<SpeechSegment> runningSegments;
            utteranceWords(running, runningSegments);
            if (running.size() >= runningWords_.size()) {
                runningWords_ = running;
                runningSegments_ = runningSegments;
            }
            words += runningWords_;
            t.segments.insert(t.segments.end(), runningSegments_.begin(), runningSegments_.end());
        }
        t.formattedString = words.join(u' ');
        if (!final && t == lastReported_) return;
        lastReported_ = t;
        deliver(SpeechResult{std::move(t), final}, std::nullopt);
    }

    void finishAudio() {
        if (cancelled_.load() || ended_ || !begun_ || failed_) {
            release();
            return;
        }
        ended_ = true;
        if (resampler_) {
            converted_.clear();
            resampler_->flush(converted_);
            feed(converted_);
        }
        if (!pcm_.empty() && !failed_) decodePiece(pcm_.data(), pcm_.size());
        pcm_.clear();
        if (!failed_) {
            // An utterance without speech stays open: its silence leads into the next task's audio.
            if (decoder_->uttHasSpeech) {
                closeUtterance();
                ps_start_utt(decoder_->ps);
            }
            report(true);
        }
        release();
    }

    const std::shared_ptr<SphinxDecoder> decoder_;
    const std::shared_ptr<Lane> lane_;
    const bool partials_;
    const bool punctuate_;
    std::mutex deliverMutex_;
    SpeechResultHandler handler_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> audioClosed_{false};
    std::atomic<bool> released_{false};
    std::atomic<double> heard_{0};

    // On the decoder's queue.
    bool begun_ = false;
    bool failed_ = false;
    bool ended_ = false;
    double offsetSec_ = 0;
    std::unique_ptr<MonoResampler> resampler_;
    std::vector<float> converted_;
    std::vector<std::int16_t> pcm_;
    std::size_t sincePartial_ = 0;
    std::chrono::steady_clock::time_point lastPartial_;
    QStringList doneWords_;
    QStringList runningWords_; // last words of the running utterance
    std::vector<SpeechSegment> runningSegments_;
    std::vector<SpeechSegment> doneSegments_;
    SpeechTranscription lastReported_;
};

class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    PocketSphinxRecognizer(PocketSphinxService::Config config, std::shared_ptr<PocketSphinxService::Pool> pool)
        : config_(std::move(config)), pool_(std::move(pool)) {
        last_ = pool_->pick(nullptr); // its model loads now, before the first task
    }
    QString localeIdentifier() const override { return config_.locale; }
    bool supportsOnDeviceRecognition() const override { return true; }
    void setDefaultTaskHint(SpeechTaskHint) override {}
    std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechAudioBufferRequest> request,
                                                           SpeechResultHandler handler) override {
        std::shared_ptr<SphinxDecoder> decoder;
        {
            std::lock_guard lock(mutex_);
            last_ = pool_->pick(last_);
            decoder = last_;
        }
        auto task = std::make_shared<PocketSphinxTask>(std::move(decoder), lane_, request->shouldReportPartialResults,
                                                       request->addsPunctuation, std::move(handler));
        task->begin();
        request->attach(task);
        return task;
    }

private:
    const PocketSphinxService::Config config_;
    const std::shared_ptr<PocketSphinxService::Pool> pool_;
    const std::shared_ptr<Lane> lane_ = std::make_shared<Lane>();
    std::mutex mutex_;
    std::shared_ptr<SphinxDecoder> last_;
};

} // namespace

PocketSphinxService::PocketSphinxService(Config config) : config_(std::move(config)) {
    pool_ = std::make_shared<Pool>(config_);
    // A second decoder lets a file run go faster than one core decodes; each holds a whole model.
    setMaxDecoders(std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 3));
}

void PocketSphinxService::setMaxDecoders(int count) {
    pool_->maxDecoders = std::max(1, count);
}

void PocketSphinxService::setMaxBacklogSec(double seconds) {
    pool_->maxBacklogSec = std::isfinite(seconds) ? std::max(0.0, seconds) : 8.0;
}

PocketSphinxService::~PocketSphinxService() = default;

int PocketSphinxService::decoderCount() const {
    return pool_->count();
}

PocketSphinxService::Config PocketSphinxService::installedModel() {
    const QString folder = QString::fromLatin1(kModelFolder);
    Config c;
    c.acousticModel = folder + QStringLiteral("/en-us");
    c.dictionary = folder + QStringLiteral("/cmudict-en-us.dict");
    c.languageModel = folder + QStringLiteral("/en-us.lm.bin");
    return c;
}

std::shared_ptr<PocketSphinxService> PocketSphinxService::shared() {
    static std::shared_ptr<PocketSphinxService> service = std::make_shared<PocketSphinxService>(installedModel());
    return service;
}

std::shared_ptr<SpeechRecognizer> PocketSphinxService::recognizer(const QString& locale, std::optional<Error>* why) {
    auto fail = [&](int code, const QString& text) -> std::shared_ptr<SpeechRecognizer> {
        if (why) *why = Error(kErrorDomain, code, text);
        return nullptr;
    };
    if (canonicalLocale(locale) != canonicalLocale(config_.locale))
        return fail(1, QStringLiteral("本机没有 %1 语音模型").arg(locale));
    const QString model = config_.grammar.isEmpty() ? config_.languageModel : config_.grammar;
    for (const QString& path : QStringList{config_.acousticModel + QStringLiteral("/mdef"), config_.dictionary, model}) {
        if (!QFileInfo(path).isFile()) return fail(1, QStringLiteral("找不到语音模型文件 ") + path);
    }
    return std::make_shared<PocketSphinxRecognizer>(config_, pool_);
}

QString PocketSphinxService::systemLocale() const {
    return QLocale::system().bcp47Name();
}

void PocketSphinxService::requestAuthorization(std::function<void(bool)> done) {
    if (done) done(true);
}

} // namespace pelmor
