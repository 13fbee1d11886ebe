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

namespace pelmor {

namespace {
const QString kRule = QStringLiteral("rule");
}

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

InsightsRunner::~InsightsRunner() = default;

LessonInsightState* InsightsRunner::state() {
    const std::optional<quint64> generation = lesson_.openGeneration();
    if (!generation) return nullptr;
    if (state_ && state_->storeGeneration_ == *generation) return state_.get();
    // Another lesson is open: the old state goes, and with it its generation.
    state_.reset(new LessonInsightState(*generation));
    connect(state_.get(), &LessonInsightState::changed, this, &InsightsRunner::stateChanged);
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
    state->beginTask();
    wait(state, state->storeGeneration_, force, remind);
}

bool InsightsRunner::stopped(const LessonInsightState& state, quint64 generation) const {
    return lesson_.openGeneration() != generation || lesson_.sessionRunning() || state.cancelled();
}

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

    const auto& insights = lesson_.insights();
    const QString fingerprint = InsightsEngine::fingerprint(lesson_.chunks(), lesson_.cards());
    if (!force && InsightsEngine::isCurrent(insights, fingerprint)) {
        const auto quiz = insights.find(InsightRecord::Kind::quiz);
        state->setMessage(quiz != insights.end() && quiz->second.by == kRule
                              ? QStringLiteral("仅保留规则待办；可配置 Key / 恢复网络后重新生成")
                              : QStringLiteral("课后洞察已是最新"));
        state->setReminderArmed(remind);
        state->endTask();
        return;
    }
    generate(state, generation, remind);
}

void InsightsRunner::generate(LessonInsightState* state, quint64 generation, bool remind) {
    const QString key = lesson_.apiKey();
    const CancelToken token = *state->task_;
    QPointer<LessonInsightState> held(state);

    // One copy of the lesson for the background work, made here and moved along: at the end of a long
    // lesson every further copy would be the largest allocation of the run.
    auto work = [chunks = lesson_.chunks(), cards = lesson_.cards(), key](const CancelToken& cancel) {
        return InsightsEngine::afterClass(chunks, cards, key, QDateTime::currentDateTimeUtc(), cancel);
    };
    auto done = [this, held, generation, remind](QFuture<InsightsEngine::AfterClassRun> future) {
        if (!held) return; // replaced with its lesson
        LessonInsightState& state = *held;
        InsightsEngine::AfterClassRun run;
        try {
            run = future.result();
        } catch (const std::exception&) {
            // Only a cancellation ends the run without an outcome: another lesson or a new session.
            state.endTask();
            return;
        }
        if (stopped(state, generation) || !lesson_.writable()) {
            state.endTask();
            return;
        }
        if (InsightsEngine::fingerprint(lesson_.chunks(), lesson_.cards()) != run.fingerprint) {
            state.setMessage(QStringLiteral("课程内容已变化，未保存旧洞察，请重新生成"));
            state.endTask();
            return;
        }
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
    if (insights.count(InsightRecord::Kind::todoReminderShown)) return false;
    const auto todos = insights.find(InsightRecord::Kind::todos);
    return todos != insights.end() && todos->second.todos && !todos->second.todos->empty();
}

void InsightsRunner::markTodoReminderShown() {
    if (!shouldShowTodoReminder()) return;
    LessonInsightState* state = this->state();
    try {
        lesson_.recordInsight(InsightsEngine::reminderShownRecord(QDateTime::currentDateTimeUtc()));
    } catch (const std::exception& e) {
        state->setMessage(QStringLiteral("待办提醒未能保存：") + errorText(e));
        return;
    }
    state->setReminderArmed(false);
}

} // namespace pelmor
