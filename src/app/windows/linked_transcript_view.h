#pragma once
// The whole-lesson transcript panel as the subtitle window uses it: every sentence of the lesson with
// its translation, one sentence highlighted, following the newest sentence until the user scrolls
// away, a click selecting a sentence. The transcript views build their full panel on this interface.
#include "records/chunk.h"

#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QListWidget;

namespace pelmor {

class LessonModel;
class LessonPresentation;

class LinkedTranscriptView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::optional<QUuid> activeChunkID;
        bool showHeader = true;
        bool followLatest = false;
        double fontSize = 16;
        std::function<void(const Chunk&)> onSelect;
    };

    LinkedTranscriptView(LessonModel& model, LessonPresentation& presentation, Options options,
                         QWidget* parent = nullptr);

    void setActiveChunkID(const std::optional<QUuid>& id);
    const std::optional<QUuid>& activeChunkID() const { return options_.activeChunkID; }
    void setFontSize(double size);
    double fontSize() const { return options_.fontSize; }
    bool showHeader() const { return options_.showHeader; }
    bool followLatest() const { return options_.followLatest; }
    // The user scrolled away from the newest sentence; following resumes at the bottom.
    bool followingPaused() const { return followingPaused_; }

    QListWidget* list() const { return list_; }

private:
    void rebuild();
    void highlight();
    // Keeps the newest sentence in view while following and no sentence is highlighted.
    void follow();

    LessonModel& model_;
    LessonPresentation& presentation_;
    Options options_;
    bool followingPaused_ = false;
    bool scrolling_ = false; // the panel itself is scrolling
    QListWidget* list_ = nullptr;
};

} // namespace pelmor
