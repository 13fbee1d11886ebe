// Linked into every program of the ThreadSanitizer build (see the top-level CMakeLists.txt). Qt is not
// instrumented, and two things it does would make ThreadSanitizer report races that are none:
//
// - Its queues (a call queued to another thread's event loop, a task queued on a thread pool) are locked
//   inside Qt with QMutex's futex fast path, which ThreadSanitizer does not see: what the thread that queued
//   the call did before would look unordered with the call. The two entry points our code queues through
//   are taken over here and say so: everything a thread did before it queued happens before a queued call
//   or task starts, and what the call or task did happens before its slot object is destroyed, before a
//   blocking call returns to its caller and before a wait for the pool's tasks returns. A future's result
//   or exception, likewise, is handed over when it finishes and taken over when it is asked for, and a
//   continuation attached to it is handed to the thread that runs it. (One clock
//   for all of them: this can hide a race, never make one up.)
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

namespace {

char handedOver; // the clock every queued call and task takes over

template <typename F>
F next(const char* symbol) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

// Wraps a queued call's slot object: the call first takes over what was done before it was queued.
class TakesOver final : public QtPrivate::QSlotObjectBase {
public:
    explicit TakesOver(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), inner_(inner) {}

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
        auto* me = static_cast<TakesOver*>(self);
        switch (which) {
        case Destroy:
            __tsan_acquire(&handedOver);
            me->inner_->destroyIfLastRef();
            delete me;
            break;
        case Call:
            __tsan_acquire(&handedOver);
            me->inner_->call(receiver, args);
            __tsan_release(&handedOver);
            break;
        case Compare:
            *ret = me->inner_->compare(args);
            break;
        default:
            break;
        }
    }

    QtPrivate::QSlotObjectBase* inner_;
};

} // namespace

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
    using Real = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const auto real =
        next<Real>("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    auto* wrapped = new TakesOver(slot); // made before the release, so that the call sees it made
    __tsan_release(&handedOver);
    const bool called = real(object, wrapped, type, ret);
    __tsan_acquire(&handedOver); // a blocking call has run
    return called;
}

void QThreadPool::start(std::function<void()> functionToRun, int priority) {
    using Real = void (*)(QThreadPool*, std::function<void()>, int);
    static const auto real = next<Real>("_ZN11QThreadPool5startESt8functionIFvvEEi");
    std::function<void()> task = [run = std::move(functionToRun)] {
        __tsan_acquire(&handedOver);
        run();
        __tsan_release(&handedOver);
    };
    __tsan_release(&handedOver);
    real(this, std::move(task), priority);
}

bool QThreadPool::waitForDone(int msecs) {
    using Real = bool (*)(QThreadPool*, int);
    static const auto real = next<Real>("_ZN11QThreadPool11waitForDoneEi");
    const bool done = real(this, msecs);
    __tsan_acquire(&handedOver);
    return done;
}

void QFutureInterfaceBase::reportFinished() {
    using Real = void (*)(QFutureInterfaceBase*);
    static const auto real = next<Real>("_ZN20QFutureInterfaceBase14reportFinishedEv");
    __tsan_release(&handedOver);
    real(this);
}

void QFutureInterfaceBase::waitForResult(int resultIndex) {
    using Real = void (*)(QFutureInterfaceBase*, int);
    static const auto real = next<Real>("_ZN20QFutureInterfaceBase13waitForResultEi");
    try {
        real(this, resultIndex);
    } catch (...) {
        __tsan_acquire(&handedOver); // the exception the future holds
        throw;
    }
    __tsan_acquire(&handedOver);
}

void QFutureInterfaceBase::setContinuation(std::function<void(const QFutureInterfaceBase&)> func) {
    using Real = void (*)(QFutureInterfaceBase*, std::function<void(const QFutureInterfaceBase&)>);
    static const auto real = next<Real>("_ZN20QFutureInterfaceBase15setContinuationESt8functionIFvRKS_EE");
    __tsan_release(&handedOver);
    real(this, std::move(func));
}

void QFutureInterfaceBase::setContinuation(std::function<void(const QFutureInterfaceBase&)> func,
                                           QFutureInterfaceBasePrivate* continuationFutureData) {
    using Real = void (*)(QFutureInterfaceBase*, std::function<void(const QFutureInterfaceBase&)>,
                          QFutureInterfaceBasePrivate*);
    static const auto real =
        next<Real>("_ZN20QFutureInterfaceBase15setContinuationESt8functionIFvRKS_EEP27QFutureInterfaceBasePrivate");
    __tsan_release(&handedOver);
    real(this, std::move(func), continuationFutureData);
}

void QFutureInterfaceBase::runContinuation() const {
    using Real = void (*)(const QFutureInterfaceBase*);
    static const auto real = next<Real>("_ZNK20QFutureInterfaceBase15runContinuationEv");
    __tsan_acquire(&handedOver);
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
