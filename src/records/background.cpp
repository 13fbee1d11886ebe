#include "background.h"

#include "serial_queue.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <malloc.h>

#include <algorithm>

#include <map>
#include <mutex>
#include <vector>

namespace pelmor {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, CancelToken> calls;
    std::uint64_t next = 1;
    std::vector<QThreadPool*> pools; // pools of their own, joined with backgroundPool()
    std::vector<SerialQueue*> queues;
    std::vector<SerialQueue*> drained;
    bool shutDown = false;
    bool hooked = false;
};

Registry& registry() {
    static Registry* r = new Registry; // outlives every static destructor that might still cancel
    return *r;
}

void cancelAll(bool shutDown) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (shutDown) {
        r.shutDown = true;
        r.hooked = false; // the routine list is consumed; a later application object hooks again
    }
    for (auto& [handle, token] : r.calls) token.cancel();
}

// Post routines run first in ~QCoreApplication: the calls are cancelled, the other pools' tasks and the
// queues' jobs not yet begun dropped, then everything still running is waited for.
void applicationGoing() {
    cancelAll(true);
    std::vector<QThreadPool*> pools;
    std::vector<SerialQueue*> queues;
    std::vector<SerialQueue*> drained;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        pools = r.pools;
        queues = r.queues;
        drained = r.drained;
    }
    for (SerialQueue* queue : drained) {
        queue->sync([] {});
        queue->stop();
    }
    for (QThreadPool* pool : pools) pool->clear();
    for (SerialQueue* queue : queues) queue->stop();
    backgroundPool().waitForDone();
    for (QThreadPool* pool : pools) pool->waitForDone();
}

// Whether the post routine is to be added now, for the application object there is; call with the
// registry's mutex held.
bool hookApplication(Registry& r) {
    if (!QCoreApplication::instance()) return false;
    // A new application object after an earlier one went away starts afresh.
    if (!r.hooked) r.shutDown = false;
    const bool hook = !r.hooked;
    r.hooked = true;
    return hook;
}

// Adds `item` to the registry's `list` of what ends with the application.
template <typename T>
void joinedWithApplication(std::vector<T*> Registry::*list, T& item) {
    Registry& r = registry();
    bool hook = false;
    {
        std::lock_guard lock(r.mutex);
        hook = hookApplication(r);
        std::vector<T*>& joined = r.*list;
        if (std::find(joined.begin(), joined.end(), &item) == joined.end()) joined.push_back(&item);
    }
    if (hook) qAddPostRoutine(applicationGoing);
}

} // namespace

void cancelAllBackgroundWork() { cancelAll(false); }

void joinWithApplication(QThreadPool& pool) { joinedWithApplication(&Registry::pools, pool); }

void joinWithApplication(SerialQueue& queue) { joinedWithApplication(&Registry::queues, queue); }

void drainWithApplication(SerialQueue& queue) { joinedWithApplication(&Registry::drained, queue); }

QThreadPool& backgroundPool() {
    // Never destroyed: it is joined by the post routine above, and a call may still end after that.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        return p;
    }();
    return *pool;
}

void tuneAllocator() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

void returnFreedMemory() {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    // One timer per application object, restarted by each request: what a lesson switch lets go over
    // its next turns (the retired canvas, the old lesson freed on a worker) is given back at once. On a
    // worker: giving back a lesson's worth of pages takes tens to hundreds of milliseconds.
    static QPointer<QTimer> quiet;
    if (!quiet) {
        quiet = new QTimer(app);
        quiet->setSingleShot(true);
        quiet->setInterval(2000);
        QObject::connect(quiet, &QTimer::timeout, [] {
            [[maybe_unused]] auto trimmed = runInBackground(CancelToken{}, [](const CancelToken& token) {
                if (!token.isCancelled()) malloc_trim(0);
            });
        });
    }
    quiet->start();
}

namespace detail {

std::uint64_t trackBackgroundCall(const CancelToken& token) {
    Registry& r = registry();
    bool hook = false;
    std::uint64_t handle = 0;
    {
        std::lock_guard lock(r.mutex);
        hook = hookApplication(r);
        if (r.shutDown) token.cancel();
        handle = r.next++;
        r.calls.emplace(handle, token);
    }
    if (hook) qAddPostRoutine(applicationGoing);
    return handle;
}

void untrackBackgroundCall(std::uint64_t handle) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.calls.erase(handle);
}

} // namespace detail

} // namespace pelmor
