#pragma once
// Sentences into a lesson the way the program puts them there: committed into the open lesson, or
// written into a folder as an earlier run left it. For tests whose targets link the session library.
#include "records/lesson_store.h"
#include "session/lesson_model.h"

#include <vector>

namespace testsupport {

// Sentences as the recogniser commits them, after the open lesson's own.
inline void commitSentences(pelmor::LessonModel& model, const std::vector<pelmor::Chunk>& chunks) {
    for (const pelmor::Chunk& c : chunks) model.document().appendChunk(c);
}

// A lesson folder written with these sentences.
inline void storeLesson(const QString& folder, const std::vector<pelmor::Chunk>& chunks) {
    pelmor::LessonStore store(folder);
    for (const pelmor::Chunk& c : chunks) store.append(c);
}

} // namespace testsupport
