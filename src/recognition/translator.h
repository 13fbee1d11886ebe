#pragma once
// English → Simplified Chinese translation as a job queue on the main thread: callers queue a text and get
// the result (or nothing) through a callback with a time-out; serving loops, each over one translation
// session, take the jobs out one at a time.
#include "recognition/translation_service.h"
#include "records/status_message.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

class Translator;

// One serving loop; cancel() ends it (like closing the window whose translation task runs it).
class TranslationLoop {
public:
    void cancel();
    bool isCancelled() const { return cancelled_; }
    bool isServing() const { return serving_; }

private:
    friend class Translator;
    QPointer<Translator> owner_;
    std::shared_ptr<TranslationSession> session_;
    bool cancelled_ = false;
    bool serving_ = false;    // counted in the translator's number of running loops
    bool waiting_ = false;    // parked in the translator's waiters
    bool busy_ = false;       // a prepare or a translation is in flight
    bool wakeQueued_ = false;
};

class Translator : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(std::optional<QString>)>;
    // Runs `fn` on this object's thread after `seconds`; tests replace it to avoid real waiting.
    using Scheduler = std::function<void(double seconds, std::function<void()> fn)>;

    explicit Translator(std::shared_ptr<TranslationService> service, QObject* parent = nullptr);
    ~Translator() override;

    const std::shared_ptr<TranslationService>& service() const { return service_; }
    void setScheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }

    TranslationConfiguration configuration() const { return configuration_; }
    // Ends every hosted serving loop's session; the hosts start new loops with new sessions.
    void invalidateConfiguration();

    QString status() const { return status_.text(); }
    // The same in its parts.
    const StatusMessage& statusMessage() const { return status_; }
    // The technical detail behind a failure status (for its tooltip); empty otherwise.
    QString statusDetail() const { return statusDetail_; }
    bool ready() const { return ready_; }
    bool needsDownload() const { return needsDownload_; }
    // The last translation failed: its status stays, whatever the availability says, until one succeeds.
    bool failing() const { return failing_; }
    bool prepareRequested() const { return prepareRequested_; }
    void setPrepareRequested(bool on) { prepareRequested_ = on; }
    bool stalled() const { return stalled_; }
    int pendingCount() const { return int(pending_.size()); }
    int outstandingCount() const { return int(outstanding_.size()); }

    // Asks the service for en → zh-Hans and updates status and needsDownload; `done` runs afterwards.
    void refreshAvailability(std::function<void()> done = {});

    // Starts a serving loop over `session`. The loop runs until its handle is cancelled.
    std::shared_ptr<TranslationLoop> run(std::shared_ptr<TranslationSession> session);

    // Queues `text` and answers `done` exactly once: the translation, "" at once for a blank text, or
    // nullopt after the time-out, a failure, cancel(id) or failOutstanding(). Returns the job id (null for a
    // blank text).
    QUuid translate(const QString& text, double timeout, Callback done);
    // The caller gives up waiting for the job.
    void cancel(const QUuid& jobId);
    // Answers every waiting caller with nothing and empties the queues; returns how many were waiting.
    int failOutstanding();

Q_SIGNALS:
    void statusChanged();
    void readyChanged();
    void needsDownloadChanged();
    void configurationChanged();

private:
    friend class TranslationLoop;
    struct Job {
        QUuid id;
        QString text;
        Callback continuation;
        void finish(std::optional<QString> value);
    };

    void setStatus(const StatusMessage& message, const QString& detail = {});
    void setNeedsDownload(bool on);
    void translationFailed(const Error& error);
    void translationSucceeded();
    void updateReady();
    void beginServing(const std::shared_ptr<TranslationLoop>& loop);
    void serve(const std::shared_ptr<TranslationLoop>& loop);
    void wakeWaiters();
    void endLoop(TranslationLoop* loop);
    void abandon(const QUuid& id);
    void after(double seconds, std::function<void()> fn);

    std::shared_ptr<TranslationService> service_;
    Scheduler scheduler_;
    TranslationConfiguration configuration_;
    StatusMessage status_;
    QString statusDetail_;
    bool ready_ = false;
    bool needsDownload_ = false;
    bool failing_ = false;
    std::deque<std::shared_ptr<Job>> pending_;
    QHash<QUuid, std::shared_ptr<Job>> outstanding_;
    std::vector<std::shared_ptr<TranslationLoop>> waiters_;
    std::vector<std::shared_ptr<TranslationLoop>> loops_; // running or preparing, until cancelled
    bool prepareRequested_ = false;
    bool stalled_ = false;
    int servingLoops_ = 0;
};

// Hosts one serving loop bound to the translator's configuration: starts a loop over a new session of the
// translator's service, and starts over with a fresh session whenever the configuration is invalidated.
// The application object owns one so that translation works with no window open; windows may add more.
class TranslationHost : public QObject {
    Q_OBJECT
public:
    explicit TranslationHost(Translator* translator, QObject* parent = nullptr);
    ~TranslationHost() override;

private:
    void restart();

    QPointer<Translator> translator_;
    std::shared_ptr<TranslationLoop> loop_;
};

} // namespace pelmor
