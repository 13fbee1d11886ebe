#pragma once
// What the app's windows add to the main-window coordinator (window/lesson_presentation.h): the
// library store each window's coordinator is made with, and the word lookup over the translator.
#include "library/library_store.h"
#include "window/lesson_presentation.h"

#include <QString>

#include <memory>

namespace pelmor {

class Translator;

// Looks up words of the lecture: the system dictionary first, translation as the fallback.
class WordLookup {
public:
    explicit WordLookup(Translator* translator) : translator_(translator) {}
    Translator* translator() const { return translator_; }

private:
    Translator* translator_;
};

// A window's own view of the library under `root`, for its coordinator.
inline std::shared_ptr<LibraryStore> windowLibrary(const QString& root) { return std::make_shared<LibraryStore>(root); }

} // namespace pelmor
