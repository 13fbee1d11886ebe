#include "serial_queue.h"

#include "diag.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>

namespace pelmor {

struct SerialQueue::State {
    struct Key {
        Clock::time_point when;
        TimerId id; // increasing, so equal times keep the order they were asked for
        bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
    };

    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    // Jobs to run now, in the order of the time each was asked for or fell due.
    struct Ready {
        Clock::time_point at;
        Job job;
    };
    std::deque<Ready> ready;
    std::map<Key, Job> timers;
    std::unordered_map<TimerId, Clock::time_point> timerTimes;
    TimerId nextId = 1;
    bool stopping = false;
    bool givingUp = false; // stop(): the jobs waiting are dropped, not run
    std::thread thread;    // none before the first job and after stop()
    std::thread::id runner; // the thread running the jobs, also while stop() waits for it

    // Starts the thread when there is none; call with the mutex held.
    void ensureThread(const std::shared_ptr<State>& self) {
        if (!thread.joinable() && !stopping && !givingUp) thread = std::thread([self] { self->run(); });
    }

    bool onThread() {
        std::lock_guard lock(mutex);
        return runner == std::this_thread::get_id();
    }

    void run() {
        const std::string threadName = name.substr(0, 15);
        pthread_setname_np(pthread_self(), threadName.c_str());
        std::unique_lock lock(mutex);
        runner = std::this_thread::get_id();
        for (;;) {
            const auto now = Clock::now();
            while (!timers.empty() && timers.begin()->first.when <= now) {
                // Before the jobs asked for after it fell due, however late this thread woke.
                auto node = timers.extract(timers.begin());
                timerTimes.erase(node.key().id);
                const Clock::time_point due = node.key().when;
                const auto at = std::upper_bound(ready.begin(), ready.end(), due,
                                                 [](Clock::time_point t, const Ready& r) { return t < r.at; });
                ready.insert(at, Ready{due, std::move(node.mapped())});
            }
            if (givingUp) {
                givingUp = false;
                runner = {};
                std::deque<Ready> dropped;
                dropped.swap(ready);
                std::map<Key, Job> droppedTimers;
                droppedTimers.swap(timers);
                timerTimes.clear();
                lock.unlock(); // what the jobs hold is released outside the lock
                return;
            }
            if (!ready.empty()) {
                Job job = std::move(ready.front().job);
                ready.pop_front();
                lock.unlock();
                runJob(job);
                job = nullptr; // release what the job holds before taking the lock again
                lock.lock();
                continue;
            }
            if (stopping) {
                runner = {};
                return;
            }
            if (timers.empty()) {
                wake.wait(lock);
            } else {
                // A copy: the timer's node may be erased (cancel, destruction) while this thread waits.
                const Clock::time_point due = timers.begin()->first.when;
                wake.wait_until(lock, due);
            }
        }
    }

    // Runs the jobs waiting, on the calling thread (one of the queue's own jobs), until none is left.
    void drainHere() {
        std::unique_lock lock(mutex);
        while (!ready.empty()) {
            Job job = std::move(ready.front().job);
            ready.pop_front();
            lock.unlock();
            runJob(job);
            job = nullptr;
            lock.lock();
        }
    }

    void runJob(const Job& job) {
        try {
            job();
        } catch (const std::exception& e) {
            diag("queue", QString::fromStdString(name) + QStringLiteral(": job failed: ") + QString::fromUtf8(e.what()));
        } catch (...) {
            diag("queue", QString::fromStdString(name) + QStringLiteral(": job failed"));
        }
    }
};

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
}

SerialQueue::~SerialQueue() {
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->timers.clear();
        state_->timerTimes.clear();
        thread = std::move(state_->thread);
    }
    state_->wake.notify_all();
    if (!thread.joinable()) {
        state_->drainHere(); // none runs: stopped, or never given a job
    } else if (thread.get_id() == std::this_thread::get_id()) {
        // Destroyed by one of its own jobs: the jobs queued behind it run now, while what they refer to
        // is still there, and the thread ends as that job returns.
        state_->drainHere();
        thread.detach();
    } else {
        thread.join();
    }
}

void SerialQueue::stop() {
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->thread.joinable()) return;
        state_->givingUp = true;
        thread = std::move(state_->thread);
    }
    state_->wake.notify_all();
    // Stopped from one of its own jobs, the thread ends as that job returns.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

const std::string& SerialQueue::name() const { return state_->name; }

bool SerialQueue::isCurrent() const { return state_->onThread(); }

void SerialQueue::async(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->ready.push_back(State::Ready{Clock::now(), std::move(job)});
        state_->ensureThread(state_);
    }
    state_->wake.notify_one();
}

void SerialQueue::sync(const Job& job) {
    if (isCurrent()) {
        job();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(doneMutex);
        done = true;
        doneWake.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
}

SerialQueue::TimerId SerialQueue::asyncAfter(Clock::duration delay, Job job) {
    return asyncAt(Clock::now() + delay, std::move(job));
}

SerialQueue::TimerId SerialQueue::asyncAt(Clock::time_point when, Job job) {
    TimerId id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextId++;
        if (state_->stopping) return id;
        state_->timers.emplace(State::Key{when, id}, std::move(job));
        state_->timerTimes.emplace(id, when);
        state_->ensureThread(state_);
    }
    state_->wake.notify_one();
    return id;
}

bool SerialQueue::cancel(TimerId id) {
    Job dropped;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->timerTimes.find(id);
        if (it == state_->timerTimes.end()) return false;
        auto node = state_->timers.extract(State::Key{it->second, id});
        state_->timerTimes.erase(it);
        dropped = std::move(node.mapped());
    }
    return true; // `dropped` is released outside the lock
}

} // namespace pelmor
