#pragma once
// The one on-device Whisper model of the process: checks the model files, downloads them once when they
// are missing, loads them into a transcription pipeline and publishes where it stands as a state and a
// Chinese status label. Lives on the main thread; the runtime's blocking calls run on a worker thread of
// its own, one call at a time, which the engine cancels and joins when it goes.
#include "recognition/whisper_runtime.h"
#include "records/cancel.h"
#include "records/error.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace pelmor {

class WhisperEngine : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { idle, missing, downloading, loading, ready, failed };
        Kind kind = Kind::idle;
        double fraction = 0; // downloading only
        QString message;     // failed only
        QString detail;      // failed only: the technical detail behind the message, for tooltips
        StatusMessage said;  // failed only: the message in its parts

        static State idle() { return {}; }
        static State missing() { return {Kind::missing, 0, {}, {}, {}}; }
        static State downloading(double f) { return {Kind::downloading, f, {}, {}, {}}; }
        static State loading() { return {Kind::loading, 0, {}, {}, {}}; }
        static State ready() { return {Kind::ready, 0, {}, {}, {}}; }
        static State failed(const StatusMessage& m, QString detail = {}) {
            return {Kind::failed, 0, m.text(), std::move(detail), m};
        }

        bool operator==(const State&) const = default;
        // The text for the user; `variant` is the model in use, shown when ready.
        QString label(const QString& variant = WhisperModel::variantOf(WhisperModel::defaultRepository)) const;
        // The same in its parts.
        StatusMessage labelMessage(const QString& variant = WhisperModel::variantOf(WhisperModel::defaultRepository)) const;
    };

    // The production engine: this build's runtime over the standard model folder.
    explicit WhisperEngine(QObject* parent = nullptr);
    WhisperEngine(std::shared_ptr<WhisperRuntime> runtime, WhisperModelLayout layout, QObject* parent = nullptr);
    ~WhisperEngine() override;

    const State& state() const { return state_; }
    const QString& status() const { return status_; }
    // The same in its parts.
    StatusMessage statusMessage() const { return state_.labelMessage(layout_.variant()); }
    // Set only while loading succeeded; ready implies a pipe.
    const std::shared_ptr<WhisperPipeline>& pipe() const { return pipe_; }
    // A preparation run is under way.
    bool isPreparing() const { return task_; }
    const WhisperModelLayout& layout() const { return layout_; }

    // Called on the main thread each time the state becomes ready, after state and status have the
    // ready values.
    std::function<void()> onReady;

    // Starts a preparation run unless one is under way; returns before any state changes.
    void prepare();

    // The model and tokenizer of the standard folder are complete. Callable from any thread.
    static bool isDownloaded();
    static bool isDownloaded(const WhisperModelLayout& layout) { return layout.isComplete(); }

Q_SIGNALS:
    // state and status changed (published).
    void stateChanged();

private:
    struct Mailbox;
    struct Shown {
        std::mutex lock;
        double last = -1.0;
    };

    void set(State state);
    void run();
    void download();
    void load();
    void finish();
    // Runs `work` on the engine's worker thread, then `then` on the main thread with the failure text, if
    // any (dropped when this engine is gone by then).
    void offMain(std::function<void()> work, std::function<void(std::optional<Error>)> then);

    std::shared_ptr<WhisperRuntime> runtime_;
    WhisperModelLayout layout_;
    State state_;
    QString status_;
    std::shared_ptr<WhisperPipeline> pipe_;
    bool task_ = false;
    std::shared_ptr<Mailbox> mailbox_;
    QElapsedTimer downloadTimer_;
    // Cancelled when the engine goes: a download under way is aborted, and the worker is joined.
    CancelToken cancel_;
    std::thread worker_;
};

} // namespace pelmor
