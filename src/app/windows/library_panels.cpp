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
    return new HistoryPanel(
        library,
        [open = std::move(open)](const QString& folder, const std::optional<QUuid>& chunkID, const std::optional<QUuid>&) {
            if (open) open(folder, chunkID);
        },
        std::move(close), LessonSearchIndex::defaultCacheDirectory(), parent);
}

bool openInWindow(LessonModel& model, LessonPresentation& presentation, const QString& folder,
                  const std::optional<QUuid>& chunkID) {
    PlaybackEntries& entries = model;
    if (model.sessionState() != LessonModel::SessionState::idle) {
        entries.setStatus(QStringLiteral("请先结束听课，再切换课程"));
        return false;
    }
    if (!QFileInfo(folder).isDir()) {
        entries.setStatus(lessonGoneStatus);
        return false;
    }
    const QString wanted = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const auto openFolder = [&] {
        return model.store() ? QDir::cleanPath(QFileInfo(model.store()->folder()).absoluteFilePath()) : QString();
    };
    if (openFolder() != wanted) model.openLesson(folder);
    if (openFolder() != wanted) return false;
    if (!chunkID) return true;
    const auto& chunks = model.chunks();
    const auto it = std::find_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.id == *chunkID; });
    if (it == chunks.end()) {
        entries.setStatus(QStringLiteral("已打开课程，但原句已不存在"));
        return false;
    }
    presentation.select(*it, model);
    return true;
}

VocabBookView* vocabularyBook(LibraryStore& library, OpenLesson open, std::function<void(const QString&)> status,
                              QWidget* parent) {
    return new VocabBookView(
        library,
        [&library, open = std::move(open), status = std::move(status)](const QString& lesson, const QUuid& chunkID) {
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
    if (!presentation.lookup()) presentation.setLookup(std::make_unique<WordLookup>(translator));
    auto* popover = new WordLookupPopover(word, chunk, lesson, *presentation.lookup(), presentation.library(), parent);
    return popover;
}

} // namespace pelmor::LibraryPanels
