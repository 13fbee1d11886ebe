#pragma once
// One session operation at a time. Start, continue, pause, resume, finish and the input rebuild run
// over several turns of the event loop; while one is between its steps, another must not begin. An
// operation holds a lease: it ends when the operation's completion runs or, on any path that drops the
// operation's callbacks (a throw, an engine that never answers, the model going), when the last copy
// of the lease goes. Nothing has to remember to release it.
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace pelmor {

class SessionOperations {
    struct State {
        bool busy = false;
        QPointer<QObject> context;
        std::vector<std::function<void()>> waiters;
    };

public:
    class Lease {
    public:
        explicit Lease(std::weak_ptr<State> state) : state_(std::move(state)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { end(); }
        // Ends the operation; later calls do nothing.
        void end();

    private:
        std::weak_ptr<State> state_;
    };
    using LeasePtr = std::shared_ptr<Lease>;

    // Waiters run on `context`'s thread in a later turn of its event loop; none run once it is gone.
    explicit SessionOperations(QObject* context);

    bool busy() const { return state_->busy; }
    // The lease of a new operation; null while another one runs.
    LeasePtr tryBegin();
    // `done` wrapped so that calling it ends the operation first. The lease lives as long as any copy.
    static std::function<void()> endingWith(const LeasePtr& lease, std::function<void()> done);
    // Runs `fn` at once when no operation runs, else after the running one ended, in the order asked.
    void whenIdle(std::function<void()> fn);

private:
    std::shared_ptr<State> state_;
};

} // namespace pelmor
