#pragma once
// The "听课" menu of a main window: pause or resume, show or hide the transcript pane, open the
// vocabulary book. Its items act on the window whose actions the provider gives at the moment an
// item is chosen, and each item owns its shortcut (Ctrl+Shift+P, Ctrl+Shift+T, Ctrl+Shift+V), scoped
// to its window, so two open main windows never compete for a key.
#include "window/lesson_commands.h"

#include <QMenu>

#include <functional>
#include <optional>

namespace pelmor {

class LessonCommandsMenu : public QMenu {
    Q_OBJECT
public:
    // The actions of the window the menu acts on; none when no main window offers any.
    using Provider = std::function<std::optional<LessonCommandActions>()>;

    explicit LessonCommandsMenu(Provider provider, QWidget* parent = nullptr);
    // The menu of one main window, kept in step with the model and that window's coordinator.
    LessonCommandsMenu(LessonModel& model, LessonPresentation& presentation, QWidget* parent = nullptr);

    QAction* pauseAction() const { return pause_; }
    QAction* transcriptAction() const { return transcript_; }
    QAction* vocabularyAction() const { return vocabulary_; }

    // Titles and enabled states from the provider's actions now.
    void refresh();

private:
    Provider provider_;
    QAction* pause_ = nullptr;
    QAction* transcript_ = nullptr;
    QAction* vocabulary_ = nullptr;
};

} // namespace pelmor
