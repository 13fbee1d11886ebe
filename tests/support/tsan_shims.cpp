// Linked into every program of the ThreadSanitizer build (see the top-level CMakeLists.txt). Qt is not
// instrumented, and two things it does would make ThreadSanitizer report races that are none:
//
// - Its queues (a call queued to another thread's event loop, a task queued on a thread pool) are locked
//   inside Qt with QMutex's futex fast path, which ThreadSanitizer does not see: what the thread that queued
//   the call did before would look unordered with the call. The entry points our code queues through are
//   taken over here and say what each hands over, on what the two sides really share, so that a race
//   between threads that hand nothing to each other is still reported:
//   - a queued call's slot object: what was done before it was queued happens before the call, and the call
//     before the slot object is destroyed; a blocking call's caller takes the call over when it returns;
//   - a pool task: what was done before it was started happens before it runs; every task of a pool happens
//     before a wait for that pool's tasks returns;
//   - a future's result store: what the finishing thread did happens before a result or exception is taken
//     from it, before a wait for it returns and before a continuation attached to it runs; what the
//     attaching thread did happens before that continuation.
// - QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child runs in the parent's memory
//   until it execs, and ThreadSanitizer, which takes every clone for a fork, resets its own state of the
//   calling thread there, in the memory it shares with the parent; from then on that thread's locks order
//   nothing. Such a clone becomes an ordinary fork-like one here, which ThreadSanitizer follows (the child
//   gets a copy of the memory, stack included, and execs as before).
#include <QFutureInterfaceBase>
#include <QMetaObject>
#include <QThreadPool>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>
#include <functional>
#include <memory>

namespace {

template <typename F>
F next(const char* symbol) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

// Wraps a queued call's slot object, whose address is the clock the call is handed over on.
class TakesOver final : public QtPrivate::QSlotObjectBase {
public:
    // `returned`: the clock of a caller that waits for the call (a blocking call), else null.
    TakesOver(QtPrivate::QSlotObjectBase* inner, void* returned)
        : QSlotObjectBase(&impl), inner_(inner), returned_(returned) {}

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
        auto* me = static_cast<TakesOver*>(self);
        switch (which) {
        case Destroy:
            __tsan_acquire(me);
            me->inner_->destroyIfLastRef();
            delete me;
            break;
        case Call:
            __tsan_acquire(me);
            me->inner_->call(receiver, args);
            __tsan_release(me);
            if (me->returned_) __tsan_release(me->returned_);
            break;
        case Compare:
            *ret = me->inner_->compare(args);
            break;
        default:
            break;
        }
    }

    QtPrivate::QSlotObjectBase* inner_;
    void* returned_;
};

// A pool task: its own address is the clock it is handed over on (its members are read only once it has
// taken over; the function wrapping it keeps it where it was made, on the heap, as the pool moves it).
struct Task {
    std::function<void()> run;
    QThreadPool* pool;

    void operator()() {
        __tsan_acquire(this);
        run();
        __tsan_release(pool);
    }
};

// The clock of a future's shared state: its result store is the one address every copy of it shares.
const void* stateOf(const QFutureInterfaceBase* future) { return &future->resultStoreBase(); }

// What the finishing thread did and what the attaching thread did meet in the continuation.
void exchange(const void* clock) {
    __tsan_release(const_cast<void*>(clock));
    __tsan_acquire(const_cast<void*>(clock));
}

} // namespace

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
    using Real = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const auto real =
        next<Real>("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    // The call has run when a blocking call returns. On the heap: a clock left at a stack address would
    // order a later call whose frame happens to lie there.
    const bool blocking = type == Qt::BlockingQueuedConnection;
    const auto returned = blocking ? std::make_unique<char>() : nullptr;
    // Made before the release, so that the call sees it made.
    auto* wrapped = new TakesOver(slot, returned.get());
    __tsan_release(wrapped);
    const bool called = real(object, wrapped, type, ret);
    if (blocking) __tsan_acquire(returned.get());
    return called;
}

void QThreadPool::start(std::function<void()> functionToRun, int priority) {
    using Real = void (*)(QThreadPool*, std::function<void()>, int);
    static const auto real = next<Real>("_ZN11QThreadPool5startESt8functionIFvvEEi");
    std::function<void()> task = Task{std::move(functionToRun), this};
    __tsan_release(task.target<Task>());
    real(this, std::move(task), priority);
}

bool QThreadPool::waitForDone(int msecs) {
    using Real = bool (*)(QThreadPool*, int);
    static const auto real = next<Real>("_ZN11QThreadPool11waitForDoneEi");
    const bool done = real(this, msecs);
    __tsan_acquire(this);
    return done;
}

void QFutureInterfaceBase::reportFinished() {
    using Real = void (*)(QFutureInterfaceBase*);
    static const auto real = next<Real>("_ZN20QFutureInterfaceBase14reportFinishedEv");
    exchange(stateOf(this)); // a continuation already attached runs in here
    real(this);
}

void QFutureInterfaceBase::waitForResult(int resultIndex) {
    using Real = void (*)(QFutureInterfaceBase*, int);
    static const auto real = next<Real>("_ZN20QFutureInterfaceBase13waitForResultEi");
    try {
        real(this, resultIndex);
    } catch (...) {
        __tsan_acquire(const_cast<void*>(stateOf(this))); // the exception the future holds
        throw;
    }
    __tsan_acquire(const_cast<void*>(stateOf(this)));
}

void QFutureInterfaceBase::waitForFinished() {
    using Real = void (*)(QFutureInterfaceBase*);
    static const auto real = next<Real>("_ZN20QFutureInterfaceBase15waitForFinishedEv");
    try {
        real(this);
    } catch (...) {
        __tsan_acquire(const_cast<void*>(stateOf(this)));
        throw;
    }
    __tsan_acquire(const_cast<void*>(stateOf(this)));
}

void QFutureInterfaceBase::setContinuation(std::function<void(const QFutureInterfaceBase&)> func) {
    using Real = void (*)(QFutureInterfaceBase*, std::function<void(const QFutureInterfaceBase&)>);
    static const auto real = next<Real>("_ZN20QFutureInterfaceBase15setContinuationESt8functionIFvRKS_EE");
    exchange(stateOf(this)); // a future already finished runs the continuation in here
    real(this, std::move(func));
}

void QFutureInterfaceBase::setContinuation(std::function<void(const QFutureInterfaceBase&)> func,
                                           QFutureInterfaceBasePrivate* continuationFutureData) {
    using Real = void (*)(QFutureInterfaceBase*, std::function<void(const QFutureInterfaceBase&)>,
                          QFutureInterfaceBasePrivate*);
    static const auto real =
        next<Real>("_ZN20QFutureInterfaceBase15setContinuationESt8functionIFvRKS_EEP27QFutureInterfaceBasePrivate");
    exchange(stateOf(this));
    real(this, std::move(func), continuationFutureData);
}

void QFutureInterfaceBase::runContinuation() const {
    using Real = void (*)(const QFutureInterfaceBase*);
    static const auto real = next<Real>("_ZNK20QFutureInterfaceBase15runContinuationEv");
    __tsan_acquire(const_cast<void*>(stateOf(this)));
    real(this);
}

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list rest;
    va_start(rest, arg);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    using Real = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto real = next<Real>("clone");
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK)) flags &= ~(CLONE_VM | CLONE_VFORK);
    return real(fn, stack, flags, arg, parentTid, tls, childTid);
}
