#pragma once
// What the after-class insight sheets read from the lesson controller and the actions they call.
// The controller publishes a new state whenever one of its values changes and connects the three
// actions; the sheets only read the state and call the actions.
#include "records/insight_record.h"
#include "records/note_card.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

namespace pelmor {

class InsightSheetModel : public QObject {
    Q_OBJECT
public:
    struct State {
        InsightRecord::Latest insights; // the current record of each kind
        bool generating = false;        // an insight generation is under way
        QString message;                // the insight status line
        bool lessonOpen = false;
        QString folder; // the open lesson's folder
        bool readOnly = false;
        bool running = false; // a listening session is running
        bool canPlayContinuous = false;
        QString continuousPlayHint; // why playing is not possible, when it is not

        bool operator==(const State&) const = default;
    };

    explicit InsightSheetModel(QObject* parent = nullptr) : QObject(parent) {}

    const State& state() const { return state_; }
    // Emits changed(), and folderChanged() first when another lesson (or none) is now open.
    void setState(State state);

    // Starts a generation; the quiz sheet's "重新生成" passes force true, remind false.
    std::function<void(bool force, bool remind)> startInsights;
    // Records that the todo reminder was shown (the controller decides whether a record is due).
    std::function<void()> markTodoReminderShown;
    // The guarded playback of a source's spans: the error text, empty when playing started.
    std::function<QString(const std::vector<AudioSpan>& spans)> playGuarded;

Q_SIGNALS:
    void changed();
    void folderChanged();

private:
    State state_;
};

} // namespace pelmor
