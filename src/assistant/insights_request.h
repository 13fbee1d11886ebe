#pragma once
// The after-class insights request: one call to the language model for the lesson's todos, a short
// bilingual summary and review questions, and the strict check of its answer against the lesson.
// Every cited line and card must exist and every quote must be a stretch of its cited sentence;
// what fails is dropped with a note, never repaired.
#include "records/cancel.h"
#include "claude_gate.h"
#include "records/chunk.h"
#include "records/insight_record.h"
#include "records/note_card.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace pelmor::InsightsEngine {

// The model every insights request names, and the `by` of the records made from its answer.
inline const QString kModel = QStringLiteral("claude-sonnet-4-6");

struct Output {
    std::vector<TodoItem> todos;       // accepted, in answer order
    std::vector<SummaryPoint> summary; // at most 5
    std::vector<QuizItem> quiz;        // at most 5
    std::vector<QString> notes;        // one line per dropped or cut element
};

// The numbered transcript and the numbered cards (without the user's own points), as the model sees them.
QString promptInput(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards);

// The 0-based first and last index of the sentences starting inside the card's time span (0.01 s
// tolerance at both ends); nothing when none does.
std::optional<std::pair<int, int>> lineRange(const NoteCard& card, const std::vector<Chunk>& chunks);

const QString& systemPrompt();
// The answer schema, a fixed compact JSON text sent unchanged.
const QByteArray& outputSchema();

// The request for a user text: 4096 tokens at most, a 180 s time-out.
ClaudeRequest makeRequest(const QString& input, const QString& apiKey);
// Sends it through the shared gate and returns the answer text. Blocks: call it off the GUI thread.
QString request(const QString& input, const QString& apiKey, const CancelToken& cancel = CancelToken());

// Checks the answer text against the lesson. Throws Organizer::Failure::badResponse when the text is
// no JSON object of the expected shape or holds none of the three lists; single bad elements only
// leave notes.
Output decode(const QString& answer, const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards);

// No key: noKey; no sentences: badResponse (nothing is sent in either case). Otherwise sends the
// request and decodes the answer; an answer that cannot be decoded also goes to the service banner.
// Throws what the gate throws (Organizer::Failure, Cancelled, transport errors). Blocks.
Output generate(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards, const QString& apiKey,
                const CancelToken& cancel = CancelToken());

} // namespace pelmor::InsightsEngine
