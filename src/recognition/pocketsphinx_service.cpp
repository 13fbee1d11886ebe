#include "recognition/pocketsphinx_service.h"

#include "audio/mono_resampler.h"
#include "records/serial_queue.h"

#include <QFileInfo>
#include <QLocale>
#include <atomic>
#include <cmath>
#include <mutex>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace pelmor {

const QString PocketSphinxService::kErrorDomain = QStringLiteral("pelmor.pocketsphinx");

namespace {

constexpr double kDecoderRate = 16000;
constexpr std::size_t kPiece = 1600; // 0.1 s: the decoder's speech detection is checked this often

// PocketSphinx keeps its log file in a global; decoders are made and freed under this lock.
std::mutex& decoderLock() {
    static std::mutex m;
    return m;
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

class PocketSphinxTask : public SpeechAudioSink,
                         public SpeechRecognitionTask,
                         public std::enable_shared_from_this<PocketSphinxTask> {
public:
    PocketSphinxTask(PocketSphinxService::Config config, bool partials, bool punctuate, SpeechResultHandler handler)
        : config_(std::move(config)), partials_(partials), punctuate_(punctuate && config_.punctuateUtterances),
          handler_(std::move(handler)),
          queue_("pelmor.sphinx") {}

    ~PocketSphinxTask() override { release(); }

    void append(const PcmBufferPtr& buffer) override {
        if (!buffer || cancelled_.load()) return;
        std::weak_ptr<PocketSphinxTask> weak = weak_from_this();
        queue_.async([weak, buffer] {
            if (auto self = weak.lock()) self->process(*buffer);
        });
    }

    void endAudio() override {
        std::weak_ptr<PocketSphinxTask> weak = weak_from_this();
        queue_.async([weak] {
            if (auto self = weak.lock()) self->finishAudio();
        });
    }

    void cancel() override {
        std::lock_guard lock(deliverMutex_);
        cancelled_.store(true);
        handler_ = nullptr;
    }

private:
    bool ensureDecoder() {
        if (decoder_) return true;
        if (failed_) return false;
        std::lock_guard lock(decoderLock());
        err_set_logfp(nullptr);
        const QByteArray hmm = config_.acousticModel.toLocal8Bit();
        const QByteArray dict = config_.dictionary.toLocal8Bit();
        const bool grammar = !config_.grammar.isEmpty();
        const QByteArray model = (grammar ? config_.grammar : config_.languageModel).toLocal8Bit();
        // Dither: captured audio often holds stretches of exact digital zeros (silence fill, files), on which
        // the decoder's features and speech detection go wrong. A fixed seed keeps decoding repeatable.
        cmd_ln_t* cfg = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-dict", dict.constData(),
                                    grammar ? "-jsgf" : "-lm", model.constData(), "-logfn", "/dev/null", "-dither",
                                    "yes", "-seed", "7", nullptr);
        if (cfg) {
            decoder_ = ps_init(cfg);
            frameRate_ = cmd_ln_int32_r(cfg, "-frate");
            cmd_ln_free_r(cfg); // the decoder keeps its own reference
        }
        if (!decoder_ || frameRate_ <= 0 || ps_start_stream(decoder_) < 0 || ps_start_utt(decoder_) < 0) {
            failed_ = true;
            deliver(std::nullopt, Error(PocketSphinxService::kErrorDomain, 2,
                                        QStringLiteral("语音模型加载失败（") + config_.acousticModel + u'）'));
            return false;
        }
        return true;
    }

    void release() {
        std::lock_guard lock(decoderLock());
        if (decoder_) ps_free(decoder_);
        decoder_ = nullptr;
        resampler_.reset();
    }

    void deliver(std::optional<SpeechResult> result, std::optional<Error> error) {
        std::lock_guard lock(deliverMutex_);
        if (cancelled_.load() || !handler_) return;
        handler_(std::move(result), std::move(error));
    }

    void process(const PcmBuffer& buffer) {
        if (cancelled_.load() || ended_ || !ensureDecoder()) return;
        const double rate = buffer.format().sampleRate;
        if (!(rate > 0) || !std::isfinite(rate)) return;
        // One resampler state for the whole task, made anew when the input rate changes.
        if (!resampler_ || resampler_->inputRate() != rate) resampler_ = MonoResampler::make(rate, kDecoderRate);
        if (!resampler_) return;
        converted_.clear();
        resampler_->convert(buffer, converted_); // on failure, what was made before it
        feed(converted_);
        if (partials_ && sincePartial_ >= kPiece) {
            sincePartial_ = 0;
            report(false);
        }
    }

    void feed(const std::vector<float>& samples) {
        pcm_.reserve(pcm_.size() + samples.size());
        for (float v : samples) pcm_.push_back(std::int16_t(std::lround(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f)));
        std::size_t at = 0;
        while (pcm_.size() - at >= kPiece) {
            decodePiece(pcm_.data() + at, kPiece);
            at += kPiece;
        }
        pcm_.erase(pcm_.begin(), pcm_.begin() + std::ptrdiff_t(at));
    }

    void decodePiece(const std::int16_t* data, std::size_t n) {
        if (ps_process_raw(decoder_, data, n, 0, 0) < 0) {
            failed_ = true;
            deliver(std::nullopt, Error(PocketSphinxService::kErrorDomain, 3, QStringLiteral("语音解码失败")));
            return;
        }
        sincePartial_ += n;
        const bool inSpeech = ps_get_in_speech(decoder_) != 0;
        if (inSpeech) {
            uttHasSpeech_ = true;
        } else if (uttHasSpeech_) {
            closeUtterance();
            ps_start_utt(decoder_);
            if (partials_) report(false);
        }
    }

    // The words and times the decoder has for the running utterance (final after ps_end_utt).
    void utteranceWords(QStringList& words, std::vector<SpeechSegment>& segments) const {
        const qsizetype before = words.size();
        for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
            const QString w = spokenWord(ps_seg_word(seg));
            if (w.isEmpty()) continue;
            int sf = 0, ef = 0;
            ps_seg_frames(seg, &sf, &ef);
            // Frames count from the start of the stream, which began with the task's first audio.
            const double start = double(sf) / frameRate_;
            const double duration = double(std::max(0, ef - sf + 1)) / frameRate_;
            words << w;
            segments.push_back({w, start, duration});
        }
        if (words.size() > before) return;
        // No segmentation yet: the words alone (the recogniser then times the sentence by the clock).
        const char* hyp = ps_get_hyp(decoder_, nullptr);
        for (const QString& piece : QString::fromUtf8(hyp ? hyp : "").split(u' ', Qt::SkipEmptyParts)) {
            const QString w = spokenWord(piece.toUtf8().constData());
            if (!w.isEmpty()) words << w;
        }
    }

    void closeUtterance() {
        ps_end_utt(decoder_);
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
        uttHasSpeech_ = false;
    }

    void report(bool final) {
        SpeechTranscription t;
        QStringList words = doneWords_;
        t.segments = doneSegments_;
        if (uttHasSpeech_ && !final) {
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
        if (cancelled_.load() || ended_) return;
        ended_ = true;
        if (!ensureDecoder()) return;
        if (resampler_) {
            converted_.clear();
            resampler_->flush(converted_);
            feed(converted_);
        }
        if (!pcm_.empty()) decodePiece(pcm_.data(), pcm_.size());
        pcm_.clear();
        if (!failed_) {
            closeUtterance();
            report(true);
        }
        release();
    }

    const PocketSphinxService::Config config_;
    const bool partials_;
    const bool punctuate_;
    std::mutex deliverMutex_;
    SpeechResultHandler handler_;
    std::atomic<bool> cancelled_{false};

    // On the worker queue.
    ps_decoder_t* decoder_ = nullptr;
    int frameRate_ = 100;
    bool failed_ = false;
    bool ended_ = false;
    bool uttHasSpeech_ = false;
    std::unique_ptr<MonoResampler> resampler_;
    std::vector<float> converted_;
    std::vector<std::int16_t> pcm_;
    std::size_t sincePartial_ = 0;
    QStringList doneWords_;
    QStringList runningWords_; // last words of the running utterance
    std::vector<SpeechSegment> runningSegments_;
    std::vector<SpeechSegment> doneSegments_;
    SpeechTranscription lastReported_;

    SerialQueue queue_; // last: ends before the decoder state goes
};

class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(PocketSphinxService::Config config) : config_(std::move(config)) {}
    QString localeIdentifier() const override { return config_.locale; }
    bool supportsOnDeviceRecognition() const override { return true; }
    void setDefaultTaskHint(SpeechTaskHint) override {}
    std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechAudioBufferRequest> request,
                                                           SpeechResultHandler handler) override {
        auto task = std::make_shared<PocketSphinxTask>(config_, request->shouldReportPartialResults,
                                                       request->addsPunctuation, std::move(handler));
        request->attach(task);
        return task;
    }

private:
    PocketSphinxService::Config config_;
};

} // namespace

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
    return std::make_shared<PocketSphinxRecognizer>(config_);
}

QString PocketSphinxService::systemLocale() const {
    return QLocale::system().bcp47Name();
}

void PocketSphinxService::requestAuthorization(std::function<void(bool)> done) {
    if (done) done(true);
}

} // namespace pelmor
