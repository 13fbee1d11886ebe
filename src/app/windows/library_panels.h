#pragma once
// The library's pieces as a main window hosts them: the history panel over the window's store, the
// vocabulary book of its vocabulary sheet, and the popover of a clicked word with the window's one
// word lookup. The window supplies how a stored lesson is opened (its coordinator's open) and where
// a status goes; everything else is the library's.
#include "library/history_panel.h"
#include "library/vocab_book_view.h"
#include "library/word_lookup_popover.h"
#include "records/chunk.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace pelmor {

class LessonModel;
class LessonPresentation;
class LibraryStore;
class Translator;

namespace LibraryPanels {

// Opens a lesson folder, at a sentence when one is given; true when that lesson is then open.
using OpenLesson = std::function<bool(const QString& folder, const std::optional<QUuid>& chunkID)>;

inline const QString lessonGoneStatus = QStringLiteral("课程已被移动或删除，无法返回原句");

// Opens a stored lesson in the window, at a sentence when one is given: refused while a session is
// listening or paused, and for a folder that is gone; a missing sentence leaves the lesson open. The
// outcome of a refusal goes to the model's status line. False when refused; `opened` runs once the
// lesson (and sentence) is shown.
bool openInWindow(LessonModel& model, LessonPresentation& presentation, const QString& folder,
                  const std::optional<QUuid>& chunkID, std::function<void()> opened = {});

// The history panel: opening a lesson or a hit goes through `open`; `close` hides the panel.
HistoryPanel* historyPanel(LibraryStore& library, OpenLesson open, std::function<void()> close, QWidget* parent);

// The vocabulary sheet's book: a chosen entry's lesson is looked up among the stored lessons first;
// a lesson that is gone sets `status` to "课程已被移动或删除，无法返回原句" and opens nothing.
VocabBookView* vocabularyBook(LibraryStore& library, OpenLesson open, std::function<void(const QString&)> status,
                              QWidget* parent);

// The popover of a word clicked in `chunk`, over the window's word lookup (made on first use).
WordLookupPopover* wordPopover(LessonPresentation& presentation, Translator* translator, const QString& word,
                               const Chunk& chunk, const QString& lesson, QWidget* parent);

} // namespace LibraryPanels
} // namespace pelmor
