/*
 * Sends queued sentences to the translator one at a time and hands each result to the lesson. A
 * pushed link waits until runNext takes it, and finish lands it, then starts the next link or,
 * with none left, runs the waiters. running_ stays true from taking a link to landing it, so the
 * chain is not idle while its queue is empty but an answer is due.
 */
#include "session/translation_chain.h"

#include "records/diag.h"

#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <cmath>
#include <limits>
#include <memory>

namespace pelmor {

namespace {
constexpr double kTranslationLimitSec = 8.0;
}

TranslationChain::TranslationChain(Lesson& lesson, QObject* parent) : QObject(parent), lesson_(lesson) {}

void TranslationChain::push(const Link& link) {
    links_.push_back(link);
    runNext();
}

void TranslationChain::runNext() {
    if (running_ || links_.empty()) return;
    running_ = true;
    const Link link = links_.front();
    links_.pop_front();
    if (abandoned_ || !lesson_.canTranslate()) {
        // Still a turn of its own, like a translation that answers at once.
        QMetaObject::invokeMethod(this, [this, link] { finish(link, QString()); }, Qt::QueuedConnection);
        return;
    }
    QPointer<TranslationChain> self(this);
    lesson_.translate(link.chunk.en, kTranslationLimitSec, [self, link](std::optional<QString> zh) {
        if (!self) return;
        // The answer may come inside translate() (a blank text): finish on a turn of its own.
        QMetaObject::invokeMethod(
            self.data(), [self, link, zh = zh.value_or(QString())] { if (self) self->finish(link, zh); },
            Qt::QueuedConnection);
    });
}

void TranslationChain::finish(const Link& link, const QString& zh) {
    // The guard fires after landed() returns, so a push made inside landed() only queues its link
    // and order is kept.
    const auto next = qScopeGuard([this] {
        running_ = false;
        if (!links_.empty()) {
            runNext();
            return;
        }
        // Moved out first, so a waiter may push or register another waiter without disturbing this
        // loop.
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& waiter : waiters) waiter();
    });
    lesson_.landed(link, zh);
}

void TranslationChain::whenSettled(std::function<void()> fn) {
    if (idle()) {
        fn();
        return;
    }
    waiters_.push_back(std::move(fn));
}

void TranslationChain::settle(double limitSec, std::function<void()> done) {
    if (idle()) {
        if (done) done();
        return;
    }
    // The waiter registered below shares ownership, which keeps the timer alive until the chain
    // settles.
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer.get(), &QTimer::timeout, this, [this, limitSec] {
        abandon();
        const int abandoned = lesson_.failOutstanding();
        diag("translate", QString::asprintf("结束听课：翻译 %.0f 秒没收完，放弃 %d 个进行中的请求，未译句保留英文",
                                            limitSec, abandoned));
    });
    const double ms = std::ceil(limitSec * 1000.0);
    // Rounded up to whole milliseconds: 0.0004 s gives 1.
    timer->start(ms > 0 && ms < double(std::numeric_limits<int>::max()) ? int(ms) : 0);
    whenSettled([timer, done] {
        timer->stop();
        if (done) done();
    });
}

} // namespace pelmor
