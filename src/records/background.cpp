#include "background.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

#include <map>
#include <mutex>

namespace pelmor {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, CancelToken> calls;
    std::uint64_t next = 1;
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

// Post routines run first in ~QCoreApplication: the calls are cancelled, then waited for.
void applicationGoing() {
    cancelAll(true);
    backgroundPool().waitForDone();
}

} // namespace

void cancelAllBackgroundWork() { cancelAll(false); }

QThreadPool& backgroundPool() {
    // Never destroyed: it is joined by the post routine above, and a call may still end after that.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        return p;
    }();
    return *pool;
}

namespace detail {

std::uint64_t trackBackgroundCall(const CancelToken& token) {
    Registry& r = registry();
    bool hook = false;
    std::uint64_t handle = 0;
    {
        std::lock_guard lock(r.mutex);
        if (QCoreApplication::instance()) {
            // A new application object after an earlier one went away starts afresh.
            if (!r.hooked) r.shutDown = false;
            hook = !r.hooked;
            r.hooked = true;
        }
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
