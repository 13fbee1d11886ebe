#pragma once
// LessonView: what every part of the lesson controller reads of the open lesson, and the status line
// it reports to. Each part extends it with what only that part needs. Every call comes on the main
// thread; the lesson outlives the part that reads it.
#include "records/chunk.h"
#include "records/note_card.h"
#include "records/status_message.h"

#include <QString>

#include <optional>
#include <vector>

namespace pelmor {

class LessonView {
public:
    virtual ~LessonView() = default;
    // Counts replacements of the open lesson; none while no lesson is open.
    virtual std::optional<quint64> openGeneration() const = 0;
    virtual bool writable() const = 0;
    // A session exists (listening or paused).
    virtual bool sessionRunning() const = 0;
    virtual const std::vector<Chunk>& chunks() const = 0;
    virtual const std::vector<NoteCard>& cards() const = 0;
    // Read when a request goes out, not when it is asked for.
    virtual QString apiKey() const = 0;
    virtual void showStatus(const StatusMessage& message) = 0;
};

} // namespace pelmor
