#pragma once
// What the app's windows add to the main-window coordinator (window/lesson_presentation.h): the
// library store each window's coordinator is made with, and the library's word lookup its views share.
#include "library/library_store.h"
#include "library/word_lookup.h"
#include "window/lesson_presentation.h"

#include <QString>

#include <memory>

namespace pelmor {

// A window's own view of the library under `root`, for its coordinator. Its vocabulary is read in the
// background: a year of words must not hold up the window's first answer.
inline std::shared_ptr<LibraryStore> windowLibrary(const QString& root) {
    return std::make_shared<LibraryStore>(root, LibraryStore::FirstRead::background);
}

} // namespace pelmor
