#pragma once
// TranslationChain: the committed sentences on their way to their Chinese text. One link per sentence,
// each started only after the previous one landed, so translations are asked one at a time and land in
// commit order. Finishing a session waits for the chain to settle, and gives up on what is still
// outstanding after a limit: those sentences keep their English only.
#include "records/chunk.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace pelmor {

class TranslationChain final : public QObject {
    Q_OBJECT

public:
    // One sentence on the chain: the sentence as committed, its index in the transcript, and when its
    // last partial text was seen (the start of its latency).
    struct Link {
        Chunk chunk;
        int index = 0;
        QDateTime commitMark;
    };

    // How the chain translates and where a translation lands. Every call comes on the main thread;
    // the lesson outlives the chain.
    class Lesson {
    public:
        virtual ~Lesson() = default;
        // Whether there is a translator at all.
        virtual bool canTranslate() const = 0;
        // Asks for one translation within `limitSec`; `done` (none: no translation) may run on any
        // thread, or inside this call.
        virtual void translate(const QString& en, double limitSec, std::function<void(std::optional<QString>)> done) = 0;
        // Fails every request in flight; returns how many.
        virtual int failOutstanding() = 0;
        // A link's translation (empty: none) arrived, in commit order.
        virtual void landed(const Link& link, const QString& zh) = 0;
    };

    explicit TranslationChain(Lesson& lesson, QObject* parent = nullptr);

    void push(const Link& link);
    bool idle() const { return links_.empty() && !running_; }
    // Runs `fn` once every link pushed so far has landed (at once when idle).
    void whenSettled(std::function<void()> fn);
    // Waits for the chain to settle; after `limitSec` the links still waiting land without a
    // translation and the requests in flight are failed. `done` runs once it settled.
    void settle(double limitSec, std::function<void()> done);
    // Links land without asking for a translation until restart().
    void abandon() { abandoned_ = true; }
    void restart() { abandoned_ = false; }

private:
    void runNext();
    void finish(const Link& link, const QString& zh);

    Lesson& lesson_;
    std::deque<Link> links_;
    bool running_ = false;
    bool abandoned_ = false;
    std::vector<std::function<void()>> waiters_;
};

} // namespace pelmor
