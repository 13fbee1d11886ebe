/*
 * Checks a stored record and turns it back into a value for the JSON writer. fromJson copies out
 * only the kind and keeps the object whole; toJson writes from that object alone, so a change to
 * `kind` by itself never reaches the written line.
 */
#include "insight_record.h"

#include <QHash>
#include <QJsonArray>

namespace pelmor {

const EnumTexts<InsightRecord::Kind, 4> insightKindTexts{{{
    {InsightRecord::Kind::todos, "todos"}, {InsightRecord::Kind::summary, "summary"},
    {InsightRecord::Kind::quiz, "quiz"}, {InsightRecord::Kind::todoReminderShown, "todoReminderShown"}}}};

namespace {

JValue fromQJson(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Bool:
        return JValue(v.toBool());
    case QJsonValue::Double:
        return JValue(v.toDouble());
    case QJsonValue::String:
        return JValue(v.toString());
    case QJsonValue::Array: {
        JValue::Array a;
        for (const QJsonValue& e : v.toArray()) a.push_back(fromQJson(e));
        return JValue(std::move(a));
    }
    case QJsonValue::Object: {
        JValue o = JValue::object();
        const QJsonObject obj = v.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it) o.set(it.key(), fromQJson(it.value()));
        return o;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        // Both become a default JValue, as does anything that leaves the switch.
        break;
    }
    return JValue();
}

} // namespace

JValue InsightRecord::toJson() const {
    return fromQJson(object);
}

InsightRecord InsightRecord::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    // The values read here are dropped: the calls are made for the error they throw on a bad
    // member.
    r.uuid("id");
    InsightRecord rec;
    rec.kind = insightKindTexts.decode(r.raw("kind"), "kind");
    r.date("at");
    r.string("by");
    for (const char* list : {"todos", "summary", "quiz"}) r.optArray(list);
    rec.object = json;
    return rec;
}

// Hashes the same two members that the defaulted operator== compares, so equal records hash alike;
// a new member must keep that true.
size_t qHash(const InsightRecord& r, size_t seed) {
    return qHashMulti(seed, int(r.kind), r.object);
}

} // namespace pelmor
