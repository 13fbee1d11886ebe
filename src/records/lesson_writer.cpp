#include "lesson_writer.h"

#include "background.h"
#include "serial_queue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace pelmor {

namespace {

// A folder as the file system names it, so that two spellings of one lesson wait for each other.
QString folderKey(const QString& folder) {
    const QFileInfo info(folder);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

struct LessonWriter::State {
    // Never destroyed: drained and joined when the application object goes (drainWithApplication).
    SerialQueue* queue = new SerialQueue("pelmor.writer");
    SerialQueue* logs = new SerialQueue("pelmor.logs");
    mutable std::mutex mutex;
    std::condition_variable written;
    std::map<QString, int> pending; // jobs waiting or running, by folder key
    int jobs = 0;                   // every job waiting or running
    std::uint64_t given = 0;        // the number of the last job given

    // Runs `job` on the queue, counted until what it holds is gone; returns its number.
    std::uint64_t run(Job job, const std::shared_ptr<State>& self, std::optional<QString> key = std::nullopt) {
        return runOn(*queue, std::move(job), self, std::move(key));
    }
    std::uint64_t runOn(SerialQueue& on, Job job, const std::shared_ptr<State>& self, std::optional<QString> key = std::nullopt) {
        std::uint64_t number = 0;
        {
            std::lock_guard lock(mutex);
            ++jobs;
            number = ++given;
            if (key) ++pending[*key];
        }
        // The writer's queue drains first at the end: its jobs may wait for the log thread, never the
        // other way round.
        drainWithApplication(*queue);
        drainWithApplication(*logs);
        on.async([self, key = std::move(key), job = std::move(job)]() mutable {
            try {
                job();
            } catch (...) {
                // A job reports its own failures; the folder still counts as written.
            }
            job = nullptr; // what the job holds (the store and its lock) goes before the folder is free
            {
                std::lock_guard lock(self->mutex);
                --self->jobs;
                if (key && --self->pending[*key] == 0) self->pending.erase(*key);
            }
            self->written.notify_all();
        });
        return number;
    }
};

struct LessonWriter::Hold::Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

LessonWriter::LessonWriter() : state_(std::make_shared<State>()) {}

LessonWriter& LessonWriter::shared() {
    static LessonWriter* writer = new LessonWriter;
    return *writer;
}

std::uint64_t LessonWriter::enqueue(const QString& folder, Job job) {
    return state_->run(std::move(job), state_, folderKey(folder));
}

std::uint64_t LessonWriter::lastGiven() const {
    std::lock_guard lock(state_->mutex);
    return state_->given;
}

void LessonWriter::enqueueLog(const QString& folder, Job job) {
    state_->runOn(*state_->logs, std::move(job), state_, folderKey(folder));
}

void LessonWriter::whenLanded(QObject* context, std::function<void()> landed) {
    // The writer's jobs given before have run when this one runs; the log jobs given before, once the
    // log thread has come this far (no log job waits for the writer).
    state_->run([logs = state_->logs, guard = QPointer<QObject>(context), landed = std::move(landed)]() mutable {
        logs->sync([] {});
        postToMain(std::move(guard), std::move(landed));
    }, state_);
}

void LessonWriter::awaitFolder(const QString& folder) {
    const QString key = folderKey(folder);
    std::unique_lock lock(state_->mutex);
    state_->written.wait(lock, [&] { return !state_->pending.contains(key); });
}

void LessonWriter::drain() {
    state_->logs->sync([] {});
    state_->queue->sync([] {});
}

bool LessonWriter::idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->jobs == 0;
}

bool LessonWriter::writing(const QString& folder) const {
    const QString key = folderKey(folder);
    std::lock_guard lock(state_->mutex);
    return state_->pending.contains(key);
}

void LessonWriter::postToMain(QPointer<QObject> guard, std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [guard = std::move(guard), fn = std::move(fn)] {
            if (guard) fn();
        },
        Qt::QueuedConnection);
}

LessonWriter::Hold LessonWriter::hold() { return holdQueue(false); }

LessonWriter::Hold LessonWriter::holdLogs() { return holdQueue(true); }

LessonWriter::Hold LessonWriter::holdQueue(bool logs) {
    auto gate = std::make_shared<Hold::Gate>();
    state_->runOn(logs ? *state_->logs : *state_->queue, [gate] {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
    }, state_);
    return Hold(gate);
}

LessonWriter::Hold::~Hold() { release(); }

void LessonWriter::Hold::release() {
    if (!gate_) return;
    {
        std::lock_guard lock(gate_->mutex);
        gate_->open = true;
    }
    gate_->opened.notify_all();
    gate_.reset();
}

} // namespace pelmor
