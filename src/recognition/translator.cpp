/*
 * Queues texts, hands them one at a time to each serving loop's session and answers callers
 * through callbacks. translate() puts a job in pending_ (not yet taken) and outstanding_ (not yet
 * answered), then wakes parked loops. Whichever of result, time-out, cancel or failOutstanding()
 * takes the id out of outstanding_ first gives the answer. Failures and availability answers share
 * one status, and failing_ decides whether an "installed" answer may replace it. There are no
 * locks, so all of this must run on the translator's thread. A TranslationHost keeps one loop
 * running and replaces it when the configuration is invalidated.
 */
#include "recognition/translator.h"

#include "records/diag.h"

#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {
const double kStalledTimeout = 1.5;
} // namespace

// The continuation is emptied before it is called, so a callback that re-enters the translator, or
// a second finish(), finds nothing left to answer.
void Translator::Job::finish(std::optional<QString> value) {
    if (!continuation) return;
    Callback c = std::move(continuation);
    continuation = nullptr;
    c(std::move(value));
}

// The flag is set before endLoop(), so steps still queued for this loop see it and stop. Once the
// translator is gone owner_ reads null and only the flag changes.
void TranslationLoop::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (Translator* t = owner_.data()) t->endLoop(this);
}

Translator::Translator(std::shared_ptr<TranslationService> service, QObject* parent)
    : QObject(parent), service_(std::move(service)), status_(QStringLiteral("翻译：未就绪")) {
    // Runs once the creator had the chance to connect to the signals.
    QMetaObject::invokeMethod(this, [this] { refreshAvailability(); }, Qt::QueuedConnection);
}

Translator::~Translator() {
    // Handles held elsewhere can outlive the translator, so they must not go on claiming to be
    // parked in its list.
    for (auto& loop : waiters_) loop->waiting_ = false;
    waiters_.clear();
    loops_.clear();
}

void Translator::after(double seconds, std::function<void()> fn) {
    if (scheduler_) {
        scheduler_(seconds, std::move(fn));
        return;
    }
    // QTimer takes whole milliseconds in an int; the translator's limits are seconds, so a week is plenty.
    const double ms = std::clamp(std::ceil(seconds * 1000.0), 0.0, 7.0 * 86400.0 * 1000.0);
    // Rounding up keeps a tiny positive limit from becoming no wait at all: 0.0004 s gives 1 ms.
    QTimer::singleShot(int(ms), this, std::move(fn));
}

void Translator::invalidateConfiguration() {
    // The version changes before the signal goes out, because hosts read the configuration for
    // their new session while handling it.
    ++configuration_.version;
    Q_EMIT configurationChanged();
}

namespace {
// "翻译：语言包准备失败 " + why.
StatusMessage packFailed(const Error& error) {
    return StatusMessage(QStringLiteral("翻译：语言包准备失败")).because(error.said(), QStringLiteral(" "));
}
} // namespace

void Translator::setStatus(const StatusMessage& message, const QString& detail) {
    if (status_ == message && statusDetail_ == detail) return;
    status_ = message;
    statusDetail_ = detail;
    Q_EMIT statusChanged();
}

void Translator::setNeedsDownload(bool on) {
    if (needsDownload_ == on) return;
    needsDownload_ = on;
    Q_EMIT needsDownloadChanged();
}

void Translator::translationFailed(const Error& error) {
    // A refused pack keeps its one status (set by the availability that follows), not one per sentence.
    if (service_->refusal()) return;
    const StatusMessage message = StatusMessage(QStringLiteral("翻译失败")).because(error.said(), QStringLiteral("："));
    // Once per new failure, not once per sentence of a lecture the server keeps refusing.
    if (!failing_ || status_ != message) diag("translate", message.text() + (error.detail().isEmpty() ? QString() : u' ' + error.detail()));
    failing_ = true;
    setStatus(message, error.detail());
}

void Translator::translationSucceeded() {
    if (!failing_) return;
    failing_ = false;
    diag("translate", QStringLiteral("翻译恢复"));
}

void Translator::updateReady() {
    // Several loops may serve at once (the application's and each window's): ready while any of them runs.
    const bool on = servingLoops_ > 0;
    if (ready_ == on) return;
    ready_ = on;
    Q_EMIT readyChanged();
}

// `done` runs after status and needsDownload are updated, and is dropped if the translator has
// gone by then. serve() relies on this to take its next job only once the status is settled.
void Translator::refreshAvailability(std::function<void()> done) {
    QPointer<Translator> self(this);
    service_->availability(configuration_.source, configuration_.target,
                           [self, done = std::move(done)](TranslationAvailability a) {
                               if (!self) return;
                               // The language pack's texts, unless the service says what is true for it.
                               const std::optional<TranslationStatus> own = self->service_->availabilityStatus(a);
                               const auto say = [&](const StatusMessage& text) {
                                   // A server that lists its languages may still refuse every text: its
                                   // "ready" would hide the failure of the last one.
                                   if (self->failing_ && a == TranslationAvailability::installed) return;
                                   // Otherwise what the availability says is the trouble now.
                                   self->failing_ = false;
                                   if (own) self->setStatus(own->text, own->detail);
                                   else self->setStatus(text);
                               };
                               switch (a) {
                               case TranslationAvailability::installed:
                                   // Installed is not usable: a pack refused when read says why.
                                   if (const auto refused = self->service_->refusal())
                                       self->setStatus(packFailed(*refused), refused->detail());
                                   else
                                       say(StatusMessage(QStringLiteral("翻译："))
                                               .detail(QStringLiteral("本地语言包"))
                                               .happened(QStringLiteral("已就绪")));
                                   self->setNeedsDownload(false);
                                   break;
                               case TranslationAvailability::supported:
                                   say(StatusMessage(QStringLiteral("翻译：需下载英文→中文语言包"))
                                                       .add(StatusMessage::Part::detail, QStringLiteral("设置里点“下载”"),
                                                            QStringLiteral("（"), QStringLiteral("）")));
                                   self->setNeedsDownload(true);
                                   break;
                               case TranslationAvailability::unsupported:
                                   say(QStringLiteral("翻译：本机不支持英文→中文"));
                                   self->setNeedsDownload(true);
                                   break;
                               // An unknown state says nothing about the pack, so needsDownload
                               // keeps its last value.
                               case TranslationAvailability::unknown:
                                   say(QStringLiteral("翻译：状态未知"));
                                   break;
                               }
                               if (done) done();
                           });
}

std::shared_ptr<TranslationLoop> Translator::run(std::shared_ptr<TranslationSession> session) {
    auto loop = std::make_shared<TranslationLoop>();
    loop->owner_ = this;
    loop->session_ = std::move(session);
    // Without a session the caller gets a handle that is already cancelled and was never
    // registered, so cancelling it again does nothing.
    if (!loop->session_) {
        loop->cancelled_ = true;
        return loop;
    }
    // Loops run until cancelled; callbacks of their sessions hold them weakly, so a cancelled loop goes
    // with its session even when the session never answers.
    loops_.push_back(loop);
    if (prepareRequested_) {
        // The request is used up here, so only one loop prepares the pack even when several are
        // started.
        prepareRequested_ = false;
        loop->busy_ = true;
        QPointer<Translator> self(this);
        std::weak_ptr<TranslationLoop> weak = loop;
        loop->session_->setPrepareProgress([self](double fraction) {
            if (self) self->setStatus(QString::asprintf("翻译：下载语言包 %.0f%%", fraction * 100));
        });
        loop->session_->prepareTranslation([self, weak](std::optional<Error> error) {
            auto loop = weak.lock();
            if (loop) loop->busy_ = false;
            if (!self) return;
            if (error) self->setStatus(packFailed(*error), error->detail());
            // The refresh may answer later, so the loop is looked up again: one cancelled in the
            // meantime must not start serving.
            auto begin = [self, weak] {
                if (auto l = weak.lock(); l && self) self->beginServing(l);
            };
            // A failed preparation still starts the loop, but skips the refresh, whose answer
            // could replace the failure status just set.
            if (error)
                begin();
            else
                self->refreshAvailability(begin);
        });
    } else {
        beginServing(loop);
    }
    return loop;
}

void Translator::beginServing(const std::shared_ptr<TranslationLoop>& loop) {
    // A loop may have been cancelled while it was preparing, and one that already serves must not
    // be counted twice.
    if (loop->cancelled_ || loop->serving_) return;
    loop->serving_ = true;
    ++servingLoops_;
    updateReady();
    serve(loop);
}

void Translator::endLoop(TranslationLoop* loop) {
    loop->waiting_ = false;
    // A loop cancelled during its preparation was never counted, so only a serving one lowers the
    // number.
    if (loop->serving_) {
        loop->serving_ = false;
        --servingLoops_;
    }
    // Last: this may release the loop.
    std::erase_if(waiters_, [loop](const auto& w) { return w.get() == loop; });
    std::erase_if(loops_, [loop](const auto& l) { return l.get() == loop; });
    updateReady();
}

void Translator::serve(const std::shared_ptr<TranslationLoop>& loop) {
    loop->wakeQueued_ = false;
    // A loop handles one job at a time: while busy_ is set, a stray wake-up ends here.
    if (loop->cancelled_ || !loop->serving_ || loop->busy_) return;
    if (pending_.empty()) {
        // waiting_ keeps a loop from being parked twice when it is woken and finds the queue empty
        // again.
        if (!loop->waiting_) {
            loop->waiting_ = true;
            waiters_.push_back(loop);
        }
        return;
    }
    // The job leaves pending_ but stays in outstanding_, so a time-out or cancel can still answer
    // its caller while the session works on it.
    std::shared_ptr<Job> job = pending_.front();
    pending_.pop_front();
    loop->busy_ = true;
    QPointer<Translator> self(this);
    // The next job is taken on a later turn of the event loop, so a session that answers synchronously
    // does not recurse through the whole queue.
    std::weak_ptr<TranslationLoop> weak = loop;
    auto next = [self, weak] {
        auto loop = weak.lock();
        if (!loop) return;
        loop->busy_ = false;
        if (!self || loop->cancelled_) return;
        loop->wakeQueued_ = true;
        QMetaObject::invokeMethod(self.data(), [self, loop] { if (self) self->serve(loop); }, Qt::QueuedConnection);
    };
    loop->session_->translate(job->text, [self, job, next](std::variant<QString, Error> result) {
        if (!self) return;
        if (auto* text = std::get_if<QString>(&result)) {
            // Even an answer that comes too late for its caller shows the service is responding,
            // so the shortened time-out ends.
            self->stalled_ = false;
            // Read before translationSucceeded() clears the flag. Recovery needs a refresh, since
            // nothing else here replaces the old failure status.
            const bool recovered = self->failing_;
            self->translationSucceeded();
            // remove() gives 0 when the job was already timed out or cancelled; the late text is
            // then discarded.
            if (self->outstanding_.remove(job->id) > 0) job->finish(*text);
            if (self->needsDownload_ || recovered)
                self->refreshAvailability(next);
            else
                next();
        } else {
            self->translationFailed(std::get<Error>(result));
            if (self->outstanding_.remove(job->id) > 0) job->finish(std::nullopt);
            self->refreshAvailability(next);
        }
    });
}

void Translator::wakeWaiters() {
    std::vector<std::shared_ptr<TranslationLoop>> woken;
    // The list is swapped out first because serve() may park loops in it again. With one new job
    // and three parked loops all three wake, the first takes the job and the others park again.
    // Queuing the calls also means no session runs inside translate().
    woken.swap(waiters_);
    QPointer<Translator> self(this);
    for (auto& loop : woken) {
        loop->waiting_ = false;
        loop->wakeQueued_ = true;
        QMetaObject::invokeMethod(this, [self, loop] { if (self) self->serve(loop); }, Qt::QueuedConnection);
    }
}

QUuid Translator::translate(const QString& text, double timeout, Callback done) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        if (done) done(QString());
        return {};
    }
    // After a time-out later callers wait less until a translation succeeds: a limit of 8 s
    // becomes 1.5 s, while 1 s stays 1 s. A limit of 0 is not above 1.5, so it still means no
    // time-out.
    const double effective = (stalled_ && timeout > kStalledTimeout) ? kStalledTimeout : timeout;
    auto job = std::make_shared<Job>();
    job->id = QUuid::createUuid();
    job->text = trimmed;
    job->continuation = std::move(done);
    pending_.push_back(job);
    outstanding_.insert(job->id, job);
    wakeWaiters();
    if (effective > 0) { // NaN and non-positive limits mean no time-out
        QPointer<Translator> self(this);
        const QUuid id = job->id;
        after(effective, [self, id, effective] {
            // The timer is not stopped when a job is answered, so it checks first whether anyone
            // is still waiting.
            if (!self || !self->outstanding_.contains(id)) return;
            self->stalled_ = true;
            diag("translate", QString::asprintf("%.1f 秒没译完，保留英文", effective));
            self->abandon(id);
        });
    }
    return job->id;
}

void Translator::cancel(const QUuid& jobId) {
    abandon(jobId);
}

// Takes the job out of both collections before answering, so the callback sees consistent counts.
// An unknown or already answered id does nothing. If a loop has already taken the job, that loop
// stays busy until its session answers.
void Translator::abandon(const QUuid& id) {
    auto it = outstanding_.find(id);
    if (it == outstanding_.end()) return;
    std::shared_ptr<Job> job = it.value();
    outstanding_.erase(it);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), job), pending_.end());
    job->finish(std::nullopt);
}

int Translator::failOutstanding() {
    const int count = int(outstanding_.size());
    // The jobs are copied and the queues emptied before any callback runs, so a text queued from a
    // callback is kept rather than failed with the rest.
    const auto jobs = outstanding_.values();
    outstanding_.clear();
    pending_.clear();
    for (const auto& job : jobs) job->finish(std::nullopt);
    return count;
}

TranslationHost::TranslationHost(Translator* translator, QObject* parent)
    : QObject(parent), translator_(translator) {
    connect(translator, &Translator::configurationChanged, this, &TranslationHost::restart);
    restart();
}

TranslationHost::~TranslationHost() {
    // Letting go of the handle is not enough: the translator holds the loop too, until it is
    // cancelled.
    if (loop_) loop_->cancel();
}

// Jobs not yet taken stay in the translator's queue across the restart and go to the new loop. A
// null translator leaves the host without a loop.
void TranslationHost::restart() {
    if (loop_) loop_->cancel();
    loop_.reset();
    if (!translator_) return;
    loop_ = translator_->run(translator_->service()->makeSession(translator_->configuration()));
}

} // namespace pelmor
