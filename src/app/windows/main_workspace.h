#pragma once
// The seam between a window's coordinator and the transcript views: the panel's host over a
// LessonPresentation, and the main window's workspace (canvas, transcript pane, link curves, history
// panel).
#include "transcript/transcript_host.h"
#include "window/main_view.h"

class QWidget;

namespace pelmor {

class LessonModel;
class LessonPresentation;

// The panel's view of the window: its reveal request, its library's vocabulary, no close button unless
// given, and the library's word popover over the window's word lookup.
TranscriptHost transcriptHost(LessonPresentation& presentation, LessonModel& model);

// The workspace of a main window over the window's coordinator: the transcript pane and the history
// panel follow its `showTranscript` and `showHistory`, and selections and reveals go through it.
MainViewParts::Workspace makeMainWorkspace(LessonModel& model, LessonPresentation& presentation, QWidget* parent);

} // namespace pelmor
