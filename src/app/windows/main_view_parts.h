#pragma once
// The pieces a main window's content takes from the application: the workspace with its canvas,
// transcript pane and history panel, the subtitle strip, the skip notice, the consent sheet, the
// vocabulary book and the focus view's clickable sentence, each over the library and transcript
// views, plus the application's own windows.
#include "window/main_view.h"

#include <functional>

namespace pelmor {

class LessonModel;

struct AppWindowActions {
    std::function<void()> openSubtitleWindow;
    std::function<void()> openSettings;
    std::function<void()> checkForUpdates;
};

MainViewParts mainViewParts(LessonModel& model, AppWindowActions actions);

// Opens the word popover of a word clicked in `chunk` beside `globalRect`, over the window's lookup.
void showWordPopover(LessonModel& model, LessonPresentation& presentation, const QString& word, const Chunk& chunk,
                     const QRect& globalRect, QWidget* parent);

} // namespace pelmor
