#pragma once
// The after-class insights of a lesson, one record per line of "insights.jsonl": the todo list, the
// summary, the review questions, and the marker that the todo reminder was shown. The file only
// grows; the current record of each kind is the last line of that kind.
#include "json.h"
#include "note_card.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <map>
#include <optional>
#include <vector>

namespace pelmor {

// One todo the teacher set: a Chinese text, the deadline words as spoken, and the English source.
struct TodoItem {
    enum class Kind { homework, deadline, reading };

    QUuid id;
    Kind kind = Kind::homework;
    QString text;
    std::optional<QString> due; // never a computed date
    QString quote;              // a stretch of the cited transcript sentence, verbatim
    std::vector<AudioSpan> spans;

    bool operator==(const TodoItem&) const = default;
    JValue toJson() const;
    static TodoItem fromJson(const QJsonObject& o);
};
extern const EnumTexts<TodoItem::Kind, 3> todoKindTexts;

struct SummaryPoint {
    QString zh;
    QString en;
    std::vector<QUuid> cardIDs;

    bool operator==(const SummaryPoint&) const = default;
    JValue toJson() const;
    static SummaryPoint fromJson(const QJsonObject& o);
};

struct QuizItem {
    QUuid id;
    QString question;
    QString answer;
    QString quote;
    std::vector<AudioSpan> spans;

    bool operator==(const QuizItem&) const = default;
    JValue toJson() const;
    static QuizItem fromJson(const QJsonObject& o);
};

struct InsightRecord {
    enum class Kind { todos, summary, quiz, todoReminderShown };

    QUuid id;
    Kind kind = Kind::todos;
    QDateTime at;
    QString by; // "rule" or the language model's id
    std::optional<std::vector<TodoItem>> todos;
    std::optional<std::vector<SummaryPoint>> summary;
    std::optional<std::vector<QuizItem>> quiz;

    bool operator==(const InsightRecord&) const = default;
    // Members in field order; absent lists are left out.
    JValue toJson() const;
    // Strict: an unknown record kind, or one todo of an unknown kind, fails the whole record.
    static InsightRecord fromJson(const QJsonObject& o);

    using Latest = std::map<Kind, InsightRecord>;
    // The last record of each kind, in the given (line) order; dates play no part.
    static Latest latest(const std::vector<InsightRecord>& records);

    // Blank runs collapsed to one space, ends trimmed, full lower case.
    static QString normalizedForQuote(const QString& text);
    // Whether the quote, normalised, is a stretch of the normalised text. An empty quote never is.
    static bool quote(const QString& quote, const QString& isSubstringOf);
};
extern const EnumTexts<InsightRecord::Kind, 4> insightKindTexts;

size_t qHash(const TodoItem& t, size_t seed = 0);
size_t qHash(const SummaryPoint& p, size_t seed = 0);
size_t qHash(const QuizItem& q, size_t seed = 0);
size_t qHash(const InsightRecord& r, size_t seed = 0);

} // namespace pelmor
