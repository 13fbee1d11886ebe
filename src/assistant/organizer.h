#pragma once
// The card organiser: the raw card of a stretch of sentences, the numbered transcript and the
// organiser's request to the language model, and the vetting of its answer into an organised card
// with audience-question tags.
#include "records/cancel.h"
#include "claude_gate.h"
#include "records/chunk.h"
#include "records/json.h"
#include "records/note_card.h"
#include "records/question_tags.h"

#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>
#include <span>
#include <vector>

namespace pelmor {

class IcuRegex;

namespace Organizer {

// Every language-model request goes to this URL: the "claudeEndpoint" setting + "/v1/messages".
QUrl endpoint();

// The answer's JSON schema: titleEn, titleZh, points (en, zh, isKey, src) and questionLines, all
// required, no other keys.
const JValue& outputSchema();
// The organiser's fixed system prompt.
const QString& systemPrompt();

// The card's first stretch of sentences as a card of "teacher" points, one per sentence, with a
// placeholder title numbered `index`. None for no sentences.
std::optional<NoteCard> rawCard(std::span<const Chunk> chunks, int index);
inline std::optional<NoteCard> rawCard(const std::vector<Chunk>& chunks, int index) {
    return rawCard(std::span<const Chunk>(chunks), index);
}

// One line per sentence, numbered from 1: "[n] <en>" ("[n][提问] <en>" for a sentence in
// `questionIDs`), followed by "\n    （<zh>）" when the Chinese text is not empty; lines joined by
// "\n", nothing after the last. Empty for no sentences.
QString numberedTranscript(const std::vector<Chunk>& chunks, const QSet<QUuid>& questionIDs);

// The sentences a card covers: those whose start lies within the card's range widened by 0.01 s.
std::vector<Chunk> cardSentences(const NoteCard& card, const std::vector<Chunk>& chunks);

// The organiser's request for a numbered transcript: 1200 tokens at most, a 60 s time-out.
ClaudeRequest makeRequest(const QString& transcript, const QString& apiKey);
// Sends it through the shared gate and returns the answer text. Blocks: call it off the GUI thread.
// Throws what the gate throws.
QString request(const QString& transcript, const QString& apiKey, const CancelToken& cancel = CancelToken());

struct TaggedCard {
    NoteCard card;
    std::vector<ChunkTag> questionTags;
};

// Turns the answer text into the organised card: a copy of `card` with the answer's titles and
// points (vetted against `chunks`, the sentences numbered in the request, and the question set)
// followed by its own "mine" points, not raw; and tags ("ai", on) for the proposed question lines the
// rules accept. Throws Failure::badResponse when the answer cannot be used.
TaggedCard decodeTagged(const QString& answer, const NoteCard& card, const std::vector<Chunk>& chunks,
                        const QSet<QUuid>& questionIDs);

// The organising of one card as the lesson controller and the bulk organise run it: no key fails
// with noKey and no sentences with badResponse (neither sends anything); otherwise the numbered
// transcript is sent and the answer decoded. A decoding failure puts its text on the service banner;
// the first unusable answer is asked for once more (an unusable envelope, which the gate already
// rejects, is not). Throws the final failure (or Cancelled). Blocks: call it off the GUI thread.
TaggedCard organize(const NoteCard& card, const std::vector<Chunk>& chunks, const QSet<QUuid>& questionIDs,
                    const QString& apiKey, const CancelToken& cancel = CancelToken());

// Explicit statements that something will be examined, and the three vetoes. Case-insensitive;
// compiled once, shared read-only.
const IcuRegex& examPattern();
const IcuRegex& examNegation();
const IcuRegex& examQuestion();
const IcuRegex& examHedge();
// The exam mark may stand on a point citing this sentence: it states an examination and is
// neither negated, a question nor hedged.
bool statesExam(const QString& en);

} // namespace Organizer
} // namespace pelmor
