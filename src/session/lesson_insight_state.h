#pragma once
// The after-class insight status of one open lesson: whether a generation runs, whether the todo
// reminder may be shown once, and the last status text. The insights runner owns one per open lesson
// and replaces it when another lesson is opened; every change is re-announced by the lesson model.
#include "records/cancel.h"

#include <QObject>
#include <QString>

#include <optional>

namespace pelmor {

class LessonInsightState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool generating READ generating NOTIFY changed)
    Q_PROPERTY(bool reminderArmed READ reminderArmed NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    // Cancels a running generation.
    ~LessonInsightState() override;

    bool generating() const { return generating_; }
    bool reminderArmed() const { return reminderArmed_; }
    const QString& message() const { return message_; }

Q_SIGNALS:
    void changed();

private:
    friend class InsightsRunner;

    explicit LessonInsightState(quint64 storeGeneration) : storeGeneration_(storeGeneration) {}

    void setGenerating(bool on);
    void setReminderArmed(bool on);
    void setMessage(const QString& text);
    // The running generation's token; a new one per generation.
    const CancelToken& beginTask();
    // The generation ended by any route: not generating, no task; the message stays.
    void endTask();
    bool cancelled() const { return !task_ || task_->isCancelled(); }

    const quint64 storeGeneration_; // the lesson (store) this state belongs to
    bool generating_ = false;
    bool reminderArmed_ = false;
    QString message_;
    std::optional<CancelToken> task_;
};

} // namespace pelmor
