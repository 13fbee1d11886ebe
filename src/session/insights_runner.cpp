/*
 * Carries one insight run from request to stored records. start() opens a task, wait() polls until
 * card organising ends, and generate() copies the content, works on it in the background and
 * returns to the runner's thread to store the outcome. The state object belongs to one lesson
 * generation: state() replaces it once another lesson is open, which cancels its task and leaves
 * pending callbacks nothing to act on. Until endTask() is called, generating() stays true and
 * start() refuses another run.
 */
#include "session/insights_runner.h"

#include "assistant/after_class.h"
#include "records/background.h"
#include "assistant/insight_ids.h"
#include "assistant/live_insights.h"
#include "session/error_text.h"
#include "session/lesson_insight_state.h"

#include <QDateTime>
#include <QFuture>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace pelmor {

namespace {
const QString kRule = QStringLiteral("rule");

// What a run reads of the lesson, copied on the window's thread: the sentences without their word
// timings (nothing here reads them, and copying them is most of the cost of a long lesson's copy).
struct Content {
    std::vector<Chunk> chunks;
    std::vector<NoteCard> cards;
};

// One immutable copy is shared by the background work and the completion, so the content the
// insights were made from is the same one later compared with the lesson's current sentences and
// cards.
std::shared_ptr<const Content> contentOf(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards) {
    auto content = std::make_shared<Content>();
    content->chunks.reserve(chunks.size());
    for (const Chunk& c : chunks) {
        Chunk text;
        text.id = c.id;
        text.startSec = c.startSec;
        text.endSec = c.endSec;
        text.en = c.en;
        text.zh = c.zh;
        content->chunks.push_back(std::move(text));
    }
    content->cards = cards;
    return content;
}

// A run's result: the stored records were already made from this content, or what the model made of it.
struct Run {
    bool current = false;
    InsightsEngine::AfterClassRun made;
};
} // namespace

// ---- LessonInsightState

LessonInsightState::~LessonInsightState() {
    if (task_) task_->cancel();
}

void LessonInsightState::setGenerating(bool on) {
    generating_ = on;
    Q_EMIT changed();
}

void LessonInsightState::setReminderArmed(bool on) {
    reminderArmed_ = on;
    Q_EMIT changed();
}

void LessonInsightState::setMessage(const QString& text) {
    message_ = text;
    Q_EMIT changed();
}

const CancelToken& LessonInsightState::beginTask() {
    task_.emplace();
    return *task_;
}

void LessonInsightState::endTask() {
    task_.reset();
    setGenerating(false);
}

// ---- InsightsRunner

InsightsRunner::InsightsRunner(Lesson& lesson, int pollMs, QObject* parent)
    : QObject(parent), lesson_(lesson), pollMs_(pollMs) {}

// Defaulted here, where LessonInsightState is a complete type, because the header only
// forward-declares it and unique_ptr must delete it.
InsightsRunner::~InsightsRunner() = default;

LessonInsightState* InsightsRunner::state() {
    const std::optional<quint64> generation = lesson_.openGeneration();
    if (!generation) return nullptr;
    if (state_ && state_->storeGeneration_ == *generation) return state_.get();
    // Another lesson is open: the old state goes, and with it its generation.
    state_.reset(new LessonInsightState(*generation));
    connect(state_.get(), &LessonInsightState::changed, this, &InsightsRunner::stateChanged);
    // state_ is assigned before the signal, so a listener that calls state() again gets this
    // object instead of making another.
    Q_EMIT stateChanged();
    return state_.get();
}

void InsightsRunner::start(bool force, bool remind) {
    if (!lesson_.writable() || !lesson_.sessionIdle()) return;
    LessonInsightState* state = this->state();
    if (!state || state->generating()) return;
    if (lesson_.chunks().empty()) {
        state->setMessage(QStringLiteral("本节课没有原文，未生成课后洞察"));
        return;
    }
    state->setGenerating(true);
    state->setMessage(QStringLiteral("正在生成课后洞察…"));
    // The token must exist before wait(), which calls generate() at once when nothing is being
    // organised, and generate() dereferences it.
    state->beginTask();
    wait(state, state->storeGeneration_, force, remind);
}

// With no lesson open the optional is empty and compares unequal to any generation, so closing the
// lesson stops the run too.
bool InsightsRunner::stopped(const LessonInsightState& state, quint64 generation) const {
    return lesson_.openGeneration() != generation || lesson_.sessionRunning() || state.cancelled();
}

// Looks at once, then every pollMs_ until organising ends, returning to the event loop between
// looks. With the default 100 ms, organising that ends after 250 ms is noticed at the look near
// 300 ms.
void InsightsRunner::wait(LessonInsightState* state, quint64 generation, bool force, bool remind) {
    if (stopped(*state, generation)) {
        state->endTask();
        return;
    }
    if (lesson_.organizing()) {
        QPointer<LessonInsightState> held(state);
        QTimer::singleShot(pollMs_, Qt::PreciseTimer, this, [this, held, generation, force, remind] {
            if (held) wait(held.data(), generation, force, remind);
        });
        return;
    }
    if (!lesson_.writable()) {
        state->endTask();
        return;
    }

    generate(state, generation, force, remind);
}

void InsightsRunner::generate(LessonInsightState* state, quint64 generation, bool force, bool remind) {
    const QString key = lesson_.apiKey();
    const CancelToken token = *state->task_;
    QPointer<LessonInsightState> held(state);

    // The fingerprint of a long lesson takes tens of milliseconds: it is made with the rest, off the
    // window's thread, from one copy of what it covers.
    const std::shared_ptr<const Content> content = contentOf(lesson_.chunks(), lesson_.cards());
    auto work = [content, stored = lesson_.insights(), force, key](const CancelToken& cancel) {
        Run run;
        if (!force && InsightsEngine::isCurrent(stored, InsightsEngine::fingerprint(content->chunks, content->cards))) {
            run.current = true;
            return run;
        }
        run.made = InsightsEngine::afterClass(content->chunks, content->cards, key, QDateTime::currentDateTimeUtc(), cancel);
        return run;
    };
    auto done = [this, held, generation, remind, content](QFuture<Run> future) {
        if (!held) return; // replaced with its lesson
        LessonInsightState& state = *held;
        Run result;
        try {
            result = future.result();
        } catch (const std::exception&) {
            // Only a cancellation ends the run without an outcome: another lesson or a new session.
            state.endTask();
            return;
        }
        // A lesson change, a new session or lost write access while the model worked makes the
        // result unusable, so it is dropped without a message.
        if (stopped(state, generation) || !lesson_.writable()) {
            state.endTask();
            return;
        }
        if (result.current) {
            const auto& insights = lesson_.insights();
            // Current records may still be rule-made: the fingerprint covers the content, not who
            // made the records, so a quiz by the rule gets the hint to regenerate.
            const auto quiz = insights.find(InsightRecord::Kind::quiz);
            state.setMessage(quiz != insights.end() && quiz->second.by == kRule
                                 ? QStringLiteral("仅保留规则待办；可配置 Key / 恢复网络后重新生成")
                                 : QStringLiteral("课后洞察已是最新"));
            state.setReminderArmed(remind);
            state.endTask();
            return;
        }
        // Cards and sentences can change while the model works; insights drawn from the old copy
        // are refused rather than stored beside newer content.
        if (!InsightsEngine::sameFingerprintContent(content->chunks, content->cards, lesson_.chunks(), lesson_.cards())) {
            state.setMessage(QStringLiteral("课程内容已变化，未保存旧洞察，请重新生成"));
            state.endTask();
            return;
        }
        InsightsEngine::AfterClassRun& run = result.made;
        // Records are stored one by one: if the third fails, the first two stay, the rest are
        // skipped and the reminder is left as it was.
        for (InsightRecord& record : run.records) {
            record.at = QDateTime::currentDateTimeUtc();
            try {
                lesson_.recordInsight(record);
            } catch (const std::exception& e) {
                state.setMessage(QStringLiteral("课后洞察未能保存：") + errorText(e));
                state.endTask();
                return;
            }
        }
        state.setMessage(run.outcome.text());
        state.setReminderArmed(remind);
        lesson_.showStatus(run.outcome);
        state.endTask();
    };
    [[maybe_unused]] auto chained = runInBackground(token, std::move(work)).then(this, std::move(done));
}

bool InsightsRunner::shouldShowTodoReminder() {
    const LessonInsightState* state = this->state();
    if (!state || !state->reminderArmed() || !lesson_.sessionIdle() || !lesson_.writable()) return false;
    const auto& insights = lesson_.insights();
    // Once stored in the lesson, this record outlasts the armed flag, so a later run with `remind`
    // does not show the reminder again.
    if (insights.count(InsightRecord::Kind::todoReminderShown)) return false;
    const auto todos = insights.find(InsightRecord::Kind::todos);
    return todos != insights.end() && todos->second.todos && !todos->second.todos->empty();
}

void InsightsRunner::markTodoReminderShown() {
    if (!shouldShowTodoReminder()) return;
    LessonInsightState* state = this->state();
    try {
        // Stored first and disarmed after: if storing throws, the reminder stays armed and can be
        // shown again.
        lesson_.recordInsight(InsightsEngine::reminderShownRecord(QDateTime::currentDateTimeUtc()));
    } catch (const std::exception& e) {
        state->setMessage(QStringLiteral("待办提醒未能保存：") + errorText(e));
        return;
    }
    state->setReminderArmed(false);
}

} // namespace pelmor
