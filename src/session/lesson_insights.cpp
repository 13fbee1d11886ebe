// LessonModel: the after-class insights of the open lesson and the one-time todo reminder. A run waits
// for card organising to settle, skips the work when the stored records were made from the same
// content, asks the language model off the main thread, and stores nothing computed from content
// that changed meanwhile.
#include "session/lesson_model.h"

#include "assistant/after_class.h"
#include "assistant/background.h"
#include "assistant/insight_ids.h"
#include "assistant/live_insights.h"
#include "records/diag.h"
#include "session/error_text.h"
#include "session/lesson_insight_state.h"

#include <QFuture>
#include <QPointer>
#include <QTimer>

namespace pelmor {

namespace {
const QString kRule = QStringLiteral("rule");
}

// ---- LessonInsightState

LessonInsightState::~LessonInsightState() {
    // A token exists only from beginTask() to endTask(), so with none there is nothing to cancel.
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
    // emplace() replaces a token already there without cancelling it, so a second task must not
    // begin while one runs. The returned reference holds until the next beginTask() or endTask().
    task_.emplace();
    return *task_;
}

void LessonInsightState::endTask() {
    // The token goes before the signal: a slot that starts a new generation on changed() gets its
    // own token, which a reset after the signal would drop.
    task_.reset();
    setGenerating(false);
}

// ---- the model's side

LessonInsightState* LessonModel::insightState() {
    if (!store_) return nullptr;
    // While the same store stays open its state is handed back, with its message and reminder
    // intact.
    if (insightState_ && insightState_->storeGeneration_ == storeGeneration_) return insightState_.get();
    // Another lesson is open: the old state goes, and with it its generation.
    insightState_.reset(new LessonInsightState(storeGeneration_));
    connect(insightState_.get(), &LessonInsightState::changed, this, &LessonModel::insightStateChanged);
    // Announced once insightState_ is filled: a slot that asks for the state again gets this new
    // one and does not recurse.
    Q_EMIT insightStateChanged();
    return insightState_.get();
}

void LessonModel::startInsights(bool force, bool remind) {
    if (readOnly_ || running_ || sessionState_ != SessionState::idle || !store_) return;
    LessonInsightState* state = insightState();
    // A running generation is not restarted, not even with force.
    if (state->generating()) return;
    if (chunks_.empty()) {
        state->setMessage(QStringLiteral("本节课没有原文，未生成课后洞察"));
        return;
    }
    state->setGenerating(true);
    state->setMessage(QStringLiteral("正在生成课后洞察…"));
    // insightWait() takes a state without a task for a cancelled one, so the task has to exist
    // before that call.
    state->beginTask();
    insightWait(state, storeGeneration_, force, remind);
}

bool LessonModel::insightStopped(const LessonInsightState& state, quint64 storeGeneration) const {
    return storeGeneration != storeGeneration_ || running_ || state.cancelled();
}

void LessonModel::insightWait(LessonInsightState* state, quint64 storeGeneration, bool force, bool remind) {
    if (insightStopped(*state, storeGeneration)) {
        state->endTask();
        return;
    }
    if (!organizing_.isEmpty()) {
        // The state may be replaced before the timer fires; held is then null and the wait ends.
        // Each further poll passes the stop test above again, so a session that starts meanwhile
        // ends the wait too.
        QPointer<LessonInsightState> held(state);
        QTimer::singleShot(insightPollMs_, Qt::PreciseTimer, this, [this, held, storeGeneration, force, remind] {
            if (held) insightWait(held.data(), storeGeneration, force, remind);
        });
        return;
    }
    // Tested again because the lesson can turn read-only while card organising is waited for.
    if (readOnly_) {
        state->endTask();
        return;
    }

    // Taken after organising has settled, so that it covers the cards as organised.
    const QString fingerprint = InsightsEngine::fingerprint(chunks_, canvas_.cards);
    if (!force && InsightsEngine::isCurrent(insights_, fingerprint)) {
        const auto quiz = insights_.find(InsightRecord::Kind::quiz);
        state->setMessage(quiz != insights_.end() && quiz->second.by == kRule
                              ? QStringLiteral("仅保留规则待办；可配置 Key / 恢复网络后重新生成")
                              : QStringLiteral("课后洞察已是最新"));
        state->setReminderArmed(remind);
        state->endTask();
        return;
    }
    insightGenerate(state, storeGeneration, remind);
}

void LessonModel::insightGenerate(LessonInsightState* state, quint64 storeGeneration, bool remind) {
    const std::vector<Chunk> chunks = chunks_;
    const std::vector<NoteCard> cards = canvas_.cards;
    const QString key = apiKey_;
    // A copy, since endTask() drops the state's own token while the work may still be running.
    const CancelToken token = *state->task_;
    QPointer<LessonInsightState> held(state);

    auto work = [chunks, cards, key](const CancelToken& cancel) {
        return InsightsEngine::afterClass(chunks, cards, key, QDateTime::currentDateTimeUtc(), cancel);
    };
    auto done = [this, held, storeGeneration, remind](QFuture<InsightsEngine::AfterClassRun> future) {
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
        if (insightStopped(state, storeGeneration) || readOnly_) {
            state.endTask();
            return;
        }
        // run.fingerprint stands for the content copied at the start. If the content has changed
        // since, the two differ and none of the records is stored.
        if (InsightsEngine::fingerprint(chunks_, canvas_.cards) != run.fingerprint) {
            state.setMessage(QStringLiteral("课程内容已变化，未保存旧洞察，请重新生成"));
            state.endTask();
            return;
        }
        for (InsightRecord& record : run.records) {
            record.at = QDateTime::currentDateTimeUtc();
            try {
                // Records are stored one at a time: if the third of four fails, the first two stay
                // stored, the fourth is not tried and this run does not arm the reminder.
                recordInsight(record);
            } catch (const std::exception& e) {
                state.setMessage(QStringLiteral("课后洞察未能保存：") + errorText(e));
                state.endTask();
                return;
            }
        }
        state.setMessage(run.outcome);
        state.setReminderArmed(remind);
        setStatus(run.outcome);
        state.endTask();
    };
    // The continuation has the model as its context, so it runs on the model's thread and may read
    // the lesson's lists there.
    [[maybe_unused]] auto chained = runInBackground(token, std::move(work)).then(this, std::move(done));
}

bool LessonModel::shouldShowTodoReminder() {
    const LessonInsightState* state = insightState();
    if (!state || !state->reminderArmed() || sessionState_ != SessionState::idle || running_ || readOnly_)
        return false;
    // The stored record decides: once shown, the reminder stays away even if a later run arms it
    // again.
    if (insights_.count(InsightRecord::Kind::todoReminderShown)) return false;
    const auto todos = insights_.find(InsightRecord::Kind::todos);
    return todos != insights_.end() && todos->second.todos && !todos->second.todos->empty();
}

void LessonModel::markTodoReminderShown() {
    if (!shouldShowTodoReminder()) return;
    LessonInsightState* state = insightState();
    try {
        // Stored before disarming, so that after a failed write the reminder is still armed and
        // can be offered again.
        recordInsight(InsightsEngine::reminderShownRecord(QDateTime::currentDateTimeUtc()));
    } catch (const std::exception& e) {
        state->setMessage(QStringLiteral("待办提醒未能保存：") + errorText(e));
        return;
    }
    state->setReminderArmed(false);
}

} // namespace pelmor
