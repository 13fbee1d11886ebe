#pragma once
// InsightsRunner: the after-class insights of the open lesson and the one-time todo reminder. A run
// waits for card organising to settle, skips the work when the stored records were made from the same
// content, asks the language model off the main thread, and stores nothing computed from content that
// changed meanwhile or belongs to a lesson no longer open.
#include "records/insight_record.h"
#include "session/lesson_view.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

class LessonInsightState;

class InsightsRunner final : public QObject {
    Q_OBJECT

public:
    // What the runner reads of the open lesson besides the common view, and how it stores its outcome.
    class Lesson : public LessonView {
    public:
        // No session and no session state left behind.
        virtual bool sessionIdle() const = 0;
        // Some card is being organised.
        virtual bool organizing() const = 0;
        virtual const std::map<InsightRecord::Kind, InsightRecord>& insights() const = 0;
        // Stores one record in the open lesson; throws the store's error.
        virtual void recordInsight(const InsightRecord& record) = 0;
    };

    // `pollMs`: how often a run waiting for organising looks again.
    explicit InsightsRunner(Lesson& lesson, int pollMs = 100, QObject* parent = nullptr);
    // Cancels a running generation; its result is dropped.
    ~InsightsRunner() override;

    // The insight status of the open lesson, made on first use per lesson; null without a lesson.
    LessonInsightState* state();
    // Starts a run unless a session runs, the lesson is read-only or a run is under way. `force` asks
    // even when the stored records are current; `remind` arms the todo reminder when the run ends.
    void start(bool force, bool remind);
    bool shouldShowTodoReminder();
    void markTodoReminderShown();

Q_SIGNALS:
    // Any change of the open lesson's insight state, and its replacement.
    void stateChanged();

private:
    bool stopped(const LessonInsightState& state, quint64 generation) const;
    void wait(LessonInsightState* state, quint64 generation, bool force, bool remind);
    void generate(LessonInsightState* state, quint64 generation, bool force, bool remind);

    Lesson& lesson_;
    const int pollMs_;
    std::unique_ptr<LessonInsightState> state_;
};

} // namespace pelmor
