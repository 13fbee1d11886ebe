/*
 * Takes the Whisper model from files on disk, or from nothing, to a loaded pipeline in one chained
 * run. The blocking steps (model download, tokenizer fetch, load) go one after another to a worker
 * thread, and each hands its outcome back through the mailbox to a continuation on the engine's
 * thread, which starts the next step. State, status and pipe change only on that thread, so they
 * need no lock. Each way out of a run publishes ready or failed and then clears the running flag,
 * after which prepare() can start another.
 */
#include "recognition/whisper_engine.h"

#include "records/diag.h"
#include "records/error.h"

#include <QMetaObject>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace pelmor {

// Carries results of the worker thread back to the engine's thread. The engine detaches itself when it
// goes away, so a result on its way is dropped instead of reaching a destroyed engine.
struct WhisperEngine::Mailbox {
    // Held both while a call is queued on `target` and while the destructor clears it, so the
    // engine cannot be destroyed in the middle of queueing.
    std::mutex lock;
    QObject* target = nullptr;

    // Callable from any thread. `fn` runs later from the event loop of the target's thread,
    // outside the lock, so it may itself start work that posts again.
    void post(std::function<void()> fn) {
        std::lock_guard guard(lock);
        if (target) QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
    }
};

// The percentage is rounded to a whole number: a fraction of 0.426 shows as 43%.
QString WhisperEngine::State::label(const QString& variant) const {
    switch (kind) {
    case Kind::idle: return QStringLiteral("Whisper：未检查");
    case Kind::missing: return QStringLiteral("Whisper：模型未下载");
    case Kind::downloading: return QString::asprintf("Whisper：下载模型 %.0f%%", fraction * 100);
    case Kind::loading: return QStringLiteral("Whisper：加载模型中…");
    case Kind::ready: return QStringLiteral("Whisper：就绪（") + variant + QStringLiteral("）");
    case Kind::failed: return QStringLiteral("Whisper：") + message;
    }
    return {};
}

// Only ready and failed have separate parts; the other kinds wrap the plain label. Failed builds
// on `said` rather than `message`, which keeps the parts the message was made of.
StatusMessage WhisperEngine::State::labelMessage(const QString& variant) const {
    switch (kind) {
    case Kind::ready:
        return StatusMessage(QStringLiteral("Whisper：就绪"))
            .add(StatusMessage::Part::detail, variant, QStringLiteral("（"), QStringLiteral("）"));
    case Kind::failed: return StatusMessage().happened(QStringLiteral("Whisper")).then(said, QStringLiteral("："));
    default: return label(variant);
    }
}

WhisperEngine::WhisperEngine(QObject* parent)
    : WhisperEngine(makeDefaultWhisperRuntime(), WhisperModelLayout::standard(), parent) {}

// `status_` is computed from `state_` and `layout_`, so both must stay declared before it in the
// class. The initial idle status is set without a signal.
WhisperEngine::WhisperEngine(std::shared_ptr<WhisperRuntime> runtime, WhisperModelLayout layout, QObject* parent)
    : QObject(parent), runtime_(std::move(runtime)), layout_(std::move(layout)), status_(state_.label(layout_.variant())),
      mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->target = this;
}

// The lock is released before the join: a worker finishing its work needs it inside post(), and
// holding it here would leave both threads waiting for each other.
WhisperEngine::~WhisperEngine() {
    {
        std::lock_guard guard(mailbox_->lock);
        mailbox_->target = nullptr;
    }
    // A download ends at its next byte; a model being loaded is waited for (it reads files only).
    cancel_.cancel();
    if (worker_.joinable()) worker_.join();
}

bool WhisperEngine::isDownloaded() {
    return WhisperModelLayout::standard().isComplete();
}

// The flag is set here and not in run(), so a second call made before the queued run starts is
// ignored too.
void WhisperEngine::prepare() {
    if (task_) return;
    task_ = true;
    QMetaObject::invokeMethod(this, [this] { run(); }, Qt::QueuedConnection);
}

// State and status are both updated before anyone is told, so slots and `onReady` read matching
// values.
void WhisperEngine::set(State state) {
    state_ = std::move(state);
    status_ = state_.label(layout_.variant());
    diag("whisper", status_);
    Q_EMIT stateChanged();
    if (state_.kind == State::Kind::ready && onReady) onReady();
}

void WhisperEngine::finish() {
    task_ = false;
}

// Call it on the engine's thread, and only once the previous work has delivered its result;
// otherwise the join blocks that thread until the work ends. An empty failure passed to `then`
// means success.
void WhisperEngine::offMain(std::function<void()> work, std::function<void(std::optional<Error>)> then) {
    // The call before this one has handed back its result (this runs from it): its thread is ending.
    if (worker_.joinable()) worker_.join();
    // The thread gets the mailbox but not `this`. Everything thrown is caught, because an
    // exception leaving a thread function ends the process.
    worker_ = std::thread([work = std::move(work), then = std::move(then), mailbox = mailbox_]() mutable {
        std::optional<Error> failure;
        try {
            work();
        } catch (const Error& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure = Error(QStringLiteral("Whisper"), 0, QString::fromUtf8(e.what()));
        } catch (...) {
            failure = Error(QStringLiteral("Whisper"), 0, QStringLiteral("未知错误"));
        }
        mailbox->post([then = std::move(then), failure] { then(failure); });
    });
}

void WhisperEngine::run() {
    // Dropped before anything can fail, so a failed rerun leaves no earlier pipeline behind.
    pipe_.reset();
    if (isDownloaded(layout_)) {
        load();
        return;
    }
    // A machine that cannot run the model never downloads gigabytes of it.
    if (const auto missing = runtime_->missingInferenceEngine()) {
        set(State::failed(StatusMessage(QStringLiteral("模型加载失败")).reason(*missing, QStringLiteral("："))));
        finish();
        return;
    }
    set(State::missing());
    set(State::downloading(0));
    downloadTimer_.start();

    // With an error code, a folder that cannot be made becomes a failed state instead of an
    // exception thrown out of the event loop. A folder that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(layout_.modelsFolder().toStdString(), ec);
    if (ec) {
        set(State::failed(StatusMessage(QStringLiteral("模型下载失败")).reason(QString::fromStdString(ec.message()), QStringLiteral("："))));
        finish();
        return;
    }
    download();
}

void WhisperEngine::download() {
    // Shared because the progress callback outlives this function. Starting at -1 lets a first
    // report of 0 through.
    auto shown = std::make_shared<Shown>();
    // Runs on the worker, so `engine` is only carried along here; it is used inside the posted
    // call, which runs only while the engine exists.
    WhisperProgressCallback progress = [shown, mailbox = mailbox_, engine = this](const WhisperDownloadProgress& p) {
        const double f = p.fractionCompleted;
        {
            std::lock_guard guard(shown->lock);
            // The tolerance keeps a step of exactly 0.005 from being lost to rounding (0.105 - 0.1).
            if (!(f - shown->last >= 0.005 - 1e-12)) return;
            // Moves only when a report is passed on, so small steps add up: after 0.42, a report
            // of 0.424 is dropped and 0.426 goes out.
            shown->last = f;
        }
        // A report handled after the download stage must not overwrite loading, ready or failed.
        mailbox->post([engine, f] {
            if (engine->state_.kind == State::Kind::downloading) engine->set(State::downloading(f));
        });
    };
    // Both requests are filled in on the engine's thread, so the worker reads no member of the
    // engine.
    WhisperVariantDownload variant{layout_.variant(), layout_.base, false, layout_.repository,
                                   std::nullopt, std::nullopt, cancel_};
    WhisperTokenizerFetch tokenizer{layout_.repository, layout_.base, {}, false, cancel_};

    offMain([runtime = runtime_, variant, progress] { runtime->downloadVariant(variant, progress); },
            [this, tokenizer](std::optional<Error> failure) {
                if (failure) {
                    set(State::failed(StatusMessage(QStringLiteral("模型下载失败")).because(failure->said(), QStringLiteral("：")),
                                                  failure->detail()));
                    finish();
                    return;
                }
                // Nested in the first continuation because offMain() takes one piece of work at a
                // time. This stage reports no progress.
                offMain([runtime = runtime_, tokenizer] { runtime->fetchTokenizer(tokenizer); },
                        [this](std::optional<Error> failure) {
                            if (failure) {
                                set(State::failed(StatusMessage(QStringLiteral("模型下载失败")).because(failure->said(), QStringLiteral("：")),
                                                  failure->detail()));
                                finish();
                                return;
                            }
                            diag("whisper", QString::asprintf("model downloaded in %.0fs",
                                                              downloadTimer_.elapsed() / 1000.0));
                            // Two steps without an error do not prove a full set: the hub runtime
                            // fetches just those model files the repository lists and fails only
                            // if it finds none.
                            if (!isDownloaded(layout_)) {
                                set(State::failed(QStringLiteral("模型文件不完整，请重试下载")));
                                finish();
                                return;
                            }
                            load();
                        });
            });
}

void WhisperEngine::load() {
    set(State::loading());
    WhisperPipelineConfig config;
    config.model = layout_.variant();
    config.downloadBase = layout_.base;
    config.modelRepository = layout_.repository;
    config.modelFolder = layout_.variantFolder();
    config.tokenizerFolder = layout_.base;

    // A box the worker fills and the continuation empties; the continuation is posted after the
    // work ends, so the two never touch it at once.
    auto loaded = std::make_shared<std::shared_ptr<WhisperPipeline>>();
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    offMain(
        [runtime = runtime_, config, loaded] {
            *loaded = runtime->createPipeline(config);
            // A null pipeline counts as a failure, which keeps the rule that ready implies a pipe.
            if (!*loaded) throw Error(QStringLiteral("Whisper"), 1, QStringLiteral("没有得到可用的模型"));
        },
        [this, loaded, timer](std::optional<Error> failure) {
            if (failure) {
                set(State::failed(StatusMessage(QStringLiteral("模型加载失败")).because(failure->said(), QStringLiteral("：")),
                                  failure->detail()));
                finish();
                return;
            }
            // Stored before ready is published, since `onReady` and slots may use the pipe at
            // once.
            pipe_ = *loaded;
            diag("whisper", QString::asprintf("model loaded in %.1fs (%s)", timer->elapsed() / 1000.0,
                                              qUtf8Printable(layout_.variant())));
            set(State::ready());
            // Comes after `onReady` has returned, so a prepare() called from there is ignored.
            finish();
        });
}

} // namespace pelmor
