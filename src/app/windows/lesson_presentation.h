#pragma once
// What the app's windows need of the main-window coordinator: the per-window LessonPresentation with
// its pending reveal request, its library store and its word lookup, and the word lookup over the
// translator. The main window and the library build on these.
#include "library/library_store.h"
#include "library/word_lookup.h"
#include "records/chunk.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace pelmor {

class LessonModel;
class Translator;

// One window's coordinator: its library, its word lookup (made on first use) and the pending
// request to show one sentence.
class LessonPresentation : public QObject {
    Q_OBJECT
public:
    struct Reveal {
        QUuid token;
        QString folder;
        QUuid chunkID;
        bool operator==(const Reveal&) const = default;
    };

    // No reveal request, no word lookup, a library on `libraryRoot`.
    explicit LessonPresentation(const QString& libraryRoot, QObject* parent = nullptr);

    LibraryStore& library() { return library_; }
    WordLookup* lookup() const { return lookup_.get(); }
    void setLookup(std::unique_ptr<WordLookup> lookup) { lookup_ = std::move(lookup); }
    const std::optional<Reveal>& reveal() const { return reveal_; }

    // A new reveal request for the sentence when it is one of the model's sentences; else nothing.
    void select(const Chunk& chunk, const LessonModel& model);

Q_SIGNALS:
    void revealChanged();

private:
    LibraryStore library_;
    std::unique_ptr<WordLookup> lookup_;
    std::optional<Reveal> reveal_;
};

} // namespace pelmor
