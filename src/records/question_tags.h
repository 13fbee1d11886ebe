#pragma once
// Audience-question tags of transcript sentences ("tags.jsonl"), the fold of the tag log into the
// question set, and the fixed English rules that propose and vet question tags.
#include "json.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QUuid>
#include <span>

namespace pelmor {

class IcuRegex;

// One line of "tags.jsonl": one decision about one sentence.
struct ChunkTag {
    enum class Kind { question };
    enum class By { rule, ai, user };

    QUuid chunkID;
    Kind kind = Kind::question;
    bool on = false;
    By by = By::rule;
    QDateTime at; // informational only; the log order is what counts

    bool operator==(const ChunkTag&) const = default;
    // All five members, always.
    JValue toJson() const;
    static ChunkTag fromJson(const QJsonObject& o);

    // The question set of a tag log in log order: the user's last tag on a sentence decides;
    // without one, the last automatic ("rule" or "ai") tag does.
    static QSet<QUuid> resolve(std::span<const ChunkTag> tags);
};
extern const EnumTexts<ChunkTag::Kind, 1> chunkTagKindTexts;
extern const EnumTexts<ChunkTag::By, 3> chunkTagByTexts;

size_t qHash(const ChunkTag& t, size_t seed = 0);

// Fixed rules over one English sentence. Patterns are compiled once per process, on first use, and
// may be used from any thread.
namespace QuestionTagger {

// A student's question to the teacher.
bool isAudienceQuestion(const QString& text);
// Ends with a question mark, or begins with an interrogative word once leading fillers are dropped.
bool isQuestionShaped(const QString& text);
// Shows any mark of the teacher's own questioning of the class.
bool looksLikeTeacherQuestion(const QString& text);
// Vets a sentence the language model proposed as an audience question.
bool acceptsProposedQuestion(const QString& text);

// "you", "your" or "yours" as a word.
const IcuRegex& youWord();

} // namespace QuestionTagger

} // namespace pelmor
