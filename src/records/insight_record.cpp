#include "insight_record.h"

#include "codec.h"
#include "ids.h"
#include "text.h"

#include <QHash>

namespace pelmor {

const EnumTexts<InsightRecord::Kind, 4> insightKindTexts{{{
    {InsightRecord::Kind::todos, "todos"}, {InsightRecord::Kind::summary, "summary"},
    {InsightRecord::Kind::quiz, "quiz"}, {InsightRecord::Kind::todoReminderShown, "todoReminderShown"}}}};
const EnumTexts<TodoItem::Kind, 3> todoKindTexts{{{
    {TodoItem::Kind::homework, "homework"}, {TodoItem::Kind::deadline, "deadline"},
    {TodoItem::Kind::reading, "reading"}}}};

namespace {

JValue spansJson(const std::vector<AudioSpan>& spans) {
    return jsonArray(spans, [](const AudioSpan& s) { return s.toJson(); });
}

std::vector<AudioSpan> readSpans(const JsonReader& r) {
    return r.optList("spans", [](const QJsonValue& v) { return decodeNested<AudioSpan>(v, "spans"); })
        .value_or(std::vector<AudioSpan>{});
}

template <typename T>
size_t hashList(size_t h, const std::vector<T>& items) {
    h = hashMix(h, items.size());
    for (const T& item : items) h = hashMix(h, qHash(item));
    return h;
}

template <typename T>
size_t hashOptList(size_t h, const std::optional<std::vector<T>>& items) {
    h = hashMix(h, items.has_value());
    return items ? hashList(h, *items) : h;
}

} // namespace

JValue TodoItem::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("kind", todoKindTexts.text(kind)).set("text", text);
    if (due) o.set("due", *due);
    o.set("quote", quote).set("spans", spansJson(spans));
    return o;
}

TodoItem TodoItem::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    TodoItem t;
    t.id = r.uuid("id");
    t.kind = todoKindTexts.decode(r.raw("kind"), "kind");
    t.text = r.string("text");
    t.due = r.optString("due");
    t.quote = r.string("quote");
    t.spans = readSpans(r);
    return t;
}

JValue SummaryPoint::toJson() const {
    JValue o = JValue::object();
    o.set("zh", zh).set("en", en).set("cardIDs", jsonArray(cardIDs, [](const QUuid& id) { return JValue(uuidText(id)); }));
    return o;
}

SummaryPoint SummaryPoint::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    SummaryPoint p;
    p.zh = r.string("zh");
    p.en = r.string("en");
    p.cardIDs = r.optList("cardIDs", [](const QJsonValue& v) { return jsonval::uuid(v, "cardIDs"); })
                    .value_or(std::vector<QUuid>{});
    return p;
}

JValue QuizItem::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("question", question).set("answer", answer).set("quote", quote)
        .set("spans", spansJson(spans));
    return o;
}

QuizItem QuizItem::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    QuizItem q;
    q.id = r.uuid("id");
    q.question = r.string("question");
    q.answer = r.string("answer");
    q.quote = r.string("quote");
    q.spans = readSpans(r);
    return q;
}

JValue InsightRecord::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("kind", insightKindTexts.text(kind)).set("at", isoDateText(at)).set("by", by);
    if (todos) o.set("todos", jsonArray(*todos, [](const TodoItem& t) { return t.toJson(); }));
    if (summary) o.set("summary", jsonArray(*summary, [](const SummaryPoint& p) { return p.toJson(); }));
    if (quiz) o.set("quiz", jsonArray(*quiz, [](const QuizItem& q) { return q.toJson(); }));
    return o;
}

InsightRecord InsightRecord::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    InsightRecord rec;
    rec.id = r.uuid("id");
    rec.kind = insightKindTexts.decode(r.raw("kind"), "kind");
    rec.at = r.date("at");
    rec.by = r.string("by");
    rec.todos = r.optList("todos", [](const QJsonValue& v) { return decodeNested<TodoItem>(v, "todos"); });
    rec.summary = r.optList("summary", [](const QJsonValue& v) { return decodeNested<SummaryPoint>(v, "summary"); });
    rec.quiz = r.optList("quiz", [](const QJsonValue& v) { return decodeNested<QuizItem>(v, "quiz"); });
    return rec;
}

InsightRecord::Latest InsightRecord::latest(const std::vector<InsightRecord>& records) {
    Latest out;
    for (const InsightRecord& r : records) out.insert_or_assign(r.kind, r);
    return out;
}

QString InsightRecord::normalizedForQuote(const QString& text) {
    // Split at every white-space or line-break code point; surrogate pairs are never blank.
    QString joined;
    joined.reserve(text.size());
    bool pendingSpace = false;
    for (QChar c : text) {
        if (isWhitespaceOrNewline(c.unicode())) {
            pendingSpace = !joined.isEmpty();
            continue;
        }
        if (pendingSpace) joined.append(QLatin1Char(' '));
        pendingSpace = false;
        joined.append(c);
    }
    return rootLower(joined);
}

bool InsightRecord::quote(const QString& quoteText, const QString& text) {
    // Composed forms make canonically equivalent spellings compare equal; a hit must also start and
    // end on character boundaries, so a base letter never matches half of an accented one.
    const QString q = toNfc(normalizedForQuote(quoteText));
    if (q.isEmpty()) return false;
    const QString t = toNfc(normalizedForQuote(text));
    for (qsizetype at = t.indexOf(q); at >= 0; at = t.indexOf(q, at + 1))
        if (isGraphemeBoundary(t, at) && isGraphemeBoundary(t, at + q.size())) return true;
    return false;
}

size_t qHash(const TodoItem& t, size_t seed) {
    size_t h = qHashMulti(seed, t.id, int(t.kind), t.text, t.due.has_value(), t.due.value_or(QString()), t.quote);
    return hashList(h, t.spans);
}

size_t qHash(const SummaryPoint& p, size_t seed) {
    return hashList(qHashMulti(seed, p.zh, p.en), p.cardIDs);
}

size_t qHash(const QuizItem& q, size_t seed) {
    return hashList(qHashMulti(seed, q.id, q.question, q.answer, q.quote), q.spans);
}

size_t qHash(const InsightRecord& r, size_t seed) {
    size_t h = qHashMulti(seed, r.id, int(r.kind), r.at, r.by);
    h = hashOptList(h, r.todos);
    h = hashOptList(h, r.summary);
    return hashOptList(h, r.quiz);
}

} // namespace pelmor
