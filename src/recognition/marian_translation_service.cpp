#include "recognition/marian_translation_service.h"

#include "recognition/inference/compute.h"
#include "recognition/inference/marian_model.h"
#include "recognition/libretranslate_service.h"
#include "recognition/whisper_hub.h"
#include "recognition/whisper_inference.h"
#include "records/diag.h"
#include "records/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pelmor {

namespace {

const QString domain = QStringLiteral("Translation");
const QStringList requiredFiles = {QStringLiteral("config.json"), QStringLiteral("source.spm"),
                                   QStringLiteral("target.spm"), QStringLiteral("vocab.json")};
const QStringList weightFiles = {QStringLiteral("model.safetensors"), QStringLiteral("pytorch_model.bin")};
const QStringList optionalFiles = {QStringLiteral("generation_config.json")};

bool supportedPair(const QString& source, const QString& target) {
    return source.startsWith(QLatin1String("en"), Qt::CaseInsensitive) &&
           (target.compare(QLatin1String("zh-Hans"), Qt::CaseInsensitive) == 0 ||
            target.compare(QLatin1String("zh"), Qt::CaseInsensitive) == 0);
}

} // namespace

QString MarianPackLayout::folder() const {
    return base + QStringLiteral("/models/") + repository;
}

bool MarianPackLayout::isComplete() const {
    if (base.isEmpty() || !(WhisperModelLayout{base, repository}.hasValidRepository())) return false;
    for (const QString& f : requiredFiles)
        if (!QFileInfo(folder() + QLatin1Char('/') + f).isFile()) return false;
    for (const QString& f : weightFiles)
        if (QFileInfo(folder() + QLatin1Char('/') + f).isFile()) return true;
    return false;
}

MarianPackLayout MarianPackLayout::standard() {
    const Settings settings;
    return {WhisperModelLayout::standardBase(), settings.string(repositorySetting, defaultRepository)};
}

// One worker thread for the service's downloads and translations, and the loaded model. When the service
// goes, the jobs not started are dropped, a download under way is aborted and the thread is joined (a
// translation or a load under way ends first).
struct MarianTranslationService::Shared {
    MarianPackLayout layout;
    QUrl endpoint;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool closed = false;
    CancelToken cancel;
    std::unique_ptr<inference::MarianModel> model; // worker thread only
    // Why the installed pack was refused when read (under `lock`): it is not read again for every
    // sentence, only when a prepare asks for it.
    std::optional<Error> refused;
    int threads = 1;

    void post(std::function<void()> job) {
        {
            std::lock_guard guard(lock);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    static void run(std::shared_ptr<Shared> self) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(self->lock);
                self->wake.wait(guard, [&] { return self->closed || !self->jobs.empty(); });
                if (self->closed) return;
                job = std::move(self->jobs.front());
                self->jobs.pop_front();
            }
            job();
        }
    }

    // Downloads what is missing (only when `mayDownload`), then loads the model once. Throws Error.
    // `progress` gets the downloaded fraction in whole percents.
    void ensureModel(bool mayDownload, const std::function<void(double)>& progress = {}) {
        if (model) return;
        {
            std::lock_guard guard(lock);
            if (refused && !mayDownload) throw *refused;
            refused.reset();
        }
        if (!layout.isComplete()) {
            if (!mayDownload) throw Error(domain, 4, QStringLiteral("需下载英文→中文语言包"));
            download(progress);
        }
        useInferenceThreads(threads);
        try {
            model = inference::MarianModel::load(layout.folder().toStdString());
        } catch (const std::exception& e) {
            const Error failure(domain, 2, QStringLiteral("语言包读不了：") + QString::fromUtf8(e.what()));
            diag("translate", failure.description() + QStringLiteral("（") + layout.repository +
                                  QStringLiteral("）；不再翻译，直到重新准备语言包"));
            std::lock_guard guard(lock);
            refused = failure;
            throw failure;
        }
        diag("translate", QStringLiteral("语言包已加载：") + layout.repository);
    }

    void download(const std::function<void(double)>& progress) {
        if (!(WhisperModelLayout{layout.base, layout.repository}.hasValidRepository()))
            throw Error(domain, 1, QStringLiteral("语言包仓库设置无效：") + layout.repository);
        const WhisperHubClient client(endpoint, cancel);
        const auto listed = client.listFolder(layout.repository, QString());
        std::vector<WhisperHubClient::File> files;
        const auto pick = [&](const QString& name) {
            for (const auto& f : listed)
                if (f.path == name) {
                    files.push_back(f);
                    return true;
                }
            return false;
        };
        for (const QString& name : requiredFiles)
            if (!pick(name)) throw Error(domain, 1, QStringLiteral("语言包仓库里没有 ") + name);
        // The weights once: safetensors where the repository has them, the PyTorch checkpoint otherwise.
        if (!pick(weightFiles[0]) && !pick(weightFiles[1]))
            throw Error(domain, 1, QStringLiteral("语言包仓库里没有模型权重"));
        for (const QString& name : optionalFiles) pick(name);
        qint64 total = 0;
        for (const auto& f : files) total += f.size.value_or(0);
        qint64 done = 0;
        int shown = -1;
        for (const auto& f : files) {
            const QString destination = layout.folder() + QLatin1Char('/') + f.path;
            const QFileInfo present(destination);
            if (!(present.isFile() && (!f.size || present.size() == *f.size))) {
                if (!QDir().mkpath(present.absolutePath()))
                    throw Error(domain, 1, QStringLiteral("无法创建文件夹 ") + present.absolutePath());
                client.fetch(layout.repository, f, destination, [&](qint64 bytes) {
                    if (total <= 0) return;
                    const int percent = int(100.0 * double(done + bytes) / double(total));
                    if (percent == shown) return;
                    if (percent / 10 != shown / 10) diag("translate", QStringLiteral("下载语言包 %1%").arg(percent));
                    shown = percent;
                    if (progress) progress(percent / 100.0);
                });
            }
            done += f.size.value_or(0);
        }
        diag("translate", QStringLiteral("语言包已下载：") + layout.repository);
    }
};

namespace {

// The way back from the worker to the thread of the session that asked: callbacks run there, on the
// session's context object, and are dropped once that is gone. The worker checks the context and posts
// to it in one step, under the lock its destruction takes.
struct Delivery {
    std::mutex lock;
    QObject* context = nullptr;

    void post(std::function<void()> fn) {
        std::lock_guard guard(lock);
        if (context) QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
    }
};

class MarianSession : public TranslationSession, public std::enable_shared_from_this<MarianSession> {
public:
    explicit MarianSession(std::shared_ptr<MarianTranslationService::Shared> shared)
        : shared_(std::move(shared)), delivery_(std::make_shared<Delivery>()), context_(new QObject) {
        delivery_->context = context_;
        QObject::connect(context_, &QObject::destroyed, [delivery = delivery_] {
            std::lock_guard guard(delivery->lock);
            delivery->context = nullptr;
        });
    }
    ~MarianSession() override { context_->deleteLater(); }

    void setPrepareProgress(std::function<void(double)> progress) override { progress_ = std::move(progress); }

    void prepareTranslation(std::function<void(std::optional<Error>)> done) override {
        // Progress goes back to the caller's thread, like every callback.
        std::function<void(double)> progress;
        if (progress_)
            progress = [delivery = delivery_, report = progress_](double fraction) {
                delivery->post([report, fraction] { report(fraction); });
            };
        shared_->post([shared = shared_, delivery = delivery_, progress, done = std::move(done)]() mutable {
            std::optional<Error> failure;
            try {
                shared->ensureModel(true, progress);
            } catch (const Error& e) {
                failure = e;
            }
            delivery->post([done = std::move(done), failure] { done(failure); });
        });
    }

    void translate(const QString& text, std::function<void(std::variant<QString, Error>)> done) override {
        shared_->post([shared = shared_, delivery = delivery_, text, done = std::move(done)]() mutable {
            std::variant<QString, Error> result = QString();
            try {
                shared->ensureModel(false);
                // A committed sentence's translation goes before the transcription's next operations
                // on the cores they share: it needs a fraction of a second of them, and the student
                // waits for it.
                const inference::ComputePool::Precedence first;
                result = QString::fromStdString(shared->model->translate(text.toStdString())).trimmed();
            } catch (const Error& e) {
                result = e;
            } catch (const std::exception& e) {
                result = Error(domain, 3, QStringLiteral("翻译出错：") + QString::fromUtf8(e.what()));
            }
            delivery->post([done = std::move(done), result] { done(result); });
        });
    }

private:
    std::shared_ptr<MarianTranslationService::Shared> shared_;
    std::shared_ptr<Delivery> delivery_;
    QObject* context_;
    std::function<void(double)> progress_;
};

} // namespace

MarianTranslationService::MarianTranslationService(MarianPackLayout layout, QUrl hubEndpoint)
    : layout_(std::move(layout)), shared_(std::make_shared<Shared>()) {
    shared_->layout = layout_;
    shared_->endpoint = std::move(hubEndpoint);
    shared_->threads = inferenceThreadSetting();
    worker_ = std::thread(&Shared::run, shared_);
}

MarianTranslationService::~MarianTranslationService() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(shared_->lock);
        shared_->closed = true;
        dropped.swap(shared_->jobs);
    }
    shared_->cancel.cancel();
    shared_->wake.notify_all();
    worker_.join();
}

void MarianTranslationService::availability(const QString& source, const QString& target,
                                            std::function<void(TranslationAvailability)> done) {
    if (!supportedPair(source, target)) done(TranslationAvailability::unsupported);
    else done(layout_.isComplete() ? TranslationAvailability::installed : TranslationAvailability::supported);
}

std::optional<Error> MarianTranslationService::refusal() const {
    std::lock_guard guard(shared_->lock);
    return shared_->refused;
}

std::shared_ptr<TranslationSession> MarianTranslationService::makeSession(const TranslationConfiguration& configuration) {
    if (!supportedPair(configuration.source, configuration.target)) return nullptr;
    // An installed pack is read now, not when the first sentence of a lesson waits for it (seconds for a
    // real pack); one that cannot be read says why as it would then. Nothing is downloaded.
    if (layout_.isComplete())
        shared_->post([shared = shared_] {
            try {
                shared->ensureModel(false);
            } catch (const Error&) {
            }
        });
    return std::make_shared<MarianSession>(shared_);
}

std::shared_ptr<TranslationService> makeDefaultTranslationService() {
    const QString endpoint = Settings().string(QLatin1String(LibreTranslateService::kEndpointSetting), QString()).trimmed();
    if (!endpoint.isEmpty()) return std::make_shared<LibreTranslateService>(QUrl(endpoint));
    return std::make_shared<MarianTranslationService>(MarianPackLayout::standard(), WhisperHubSettings::load().endpoint);
}

} // namespace pelmor
