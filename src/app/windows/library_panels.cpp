/*
 * Connects the library's widgets to callbacks supplied by the hosting window. Opening a lesson
 * from the history panel or the vocabulary book goes through the given `open`, and openInWindow
 * hands that on to the window's coordinator.
 */
#include "app/windows/library_panels.h"

#include "app/windows/lesson_presentation.h"
#include "library/lesson_search_index.h"
#include "library/library_store.h"

#include "audio/playback_entries.h"
#include "records/lesson_store.h"
#include "session/lesson_model.h"

#include <QDir>
#include <QFileInfo>

namespace pelmor::LibraryPanels {

HistoryPanel* historyPanel(LibraryStore& library, OpenLesson open, std::function<void()> close, QWidget* parent) {
    // The panel's second optional id is dropped here, and so is the result of `open`.
    return new HistoryPanel(
        library,
        [open = std::move(open)](const QString& folder, const std::optional<QUuid>& chunkID, const std::optional<QUuid>&) {
            if (open) open(folder, chunkID);
        },
        std::move(close), LessonSearchIndex::defaultCacheDirectory(), parent);
}

bool openInWindow(LessonModel& model, LessonPresentation& presentation, const QString& folder,
                  const std::optional<QUuid>& chunkID, std::function<void()> opened) {
    // The window's coordinator checks the window's policy, reports each refusal in the status line
    // and reveals the sentence.
    return presentation.open(folder, chunkID, model, std::move(opened));
}

VocabBookView* vocabularyBook(LibraryStore& library, OpenLesson open, std::function<void(const QString&)> status,
                              QWidget* parent) {
    // The view's callback keeps a reference to the library, so the library must outlive the view.
    return new VocabBookView(
        library,
        [&library, open = std::move(open), status = std::move(status)](const QString& lesson, const QUuid& chunkID) {
            // An entry knows its lesson by folder name alone, so the last part of each stored path
            // is compared: "/x/L1" matches "L1". The first match wins.
            for (const QString& folder : library.historyLessons()) {
                if (QFileInfo(folder).fileName() == lesson) {
                    if (open) open(folder, chunkID);
                    return;
                }
            }
            if (status) status(lessonGoneStatus);
        },
        parent);
}

WordLookupPopover* wordPopover(LessonPresentation& presentation, Translator* translator, const QString& word,
                               const Chunk& chunk, const QString& lesson, QWidget* parent) {
    // Made once per coordinator; later calls reuse it, and their `translator` is not used.
    if (!presentation.lookup()) presentation.setLookup(std::make_unique<WordLookup>(translator));
    auto* popover = new WordLookupPopover(word, chunk, lesson, *presentation.lookup(), presentation.library(), parent);
    return popover;
}

} // namespace pelmor::LibraryPanels
