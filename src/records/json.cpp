#include "json.h"

#include "ids.h"
#include "numbers.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>

namespace pelmor {

JValue& JValue::set(const QString& key, JValue value) {
    std::get<Object>(v_).emplace_back(key, std::move(value));
    return *this;
}

JValue& JValue::push(JValue value) {
    std::get<Array>(v_).push_back(std::move(value));
    return *this;
}

namespace {

void writeString(QByteArray& out, const QString& s) {
    const QByteArray utf8 = s.toUtf8();
    out.append('"');
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '/': out.append("\\/"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            if (u < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out.append("\\u00");
                out.append(hex[u >> 4]);
                out.append(hex[u & 0xF]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

void indent(QByteArray& out, int depth) {
    out.append('\n');
    out.append(QByteArray(depth * 2, ' '));
}

void writeValue(QByteArray& out, const JValue& value, const JsonStyle& style, int depth) {
    const auto& v = value.variant();
    if (std::holds_alternative<std::monostate>(v)) {
        out.append("null");
    } else if (const bool* b = std::get_if<bool>(&v)) {
        out.append(*b ? "true" : "false");
    } else if (const double* d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d)) throw EncodeError(QStringLiteral("number is not finite"));
        out.append(jsonNumberText(*d));
    } else if (const QString* s = std::get_if<QString>(&v)) {
        writeString(out, *s);
    } else if (const auto* a = std::get_if<JValue::Array>(&v)) {
        out.append('[');
        if (!a->empty()) {
            bool first = true;
            for (const JValue& e : *a) {
                if (!first) out.append(',');
                first = false;
                if (style.pretty) indent(out, depth + 1);
                writeValue(out, e, style, depth + 1);
            }
            if (style.pretty) indent(out, depth);
        }
        out.append(']');
    } else if (const auto* o = std::get_if<JValue::Object>(&v)) {
        std::vector<std::pair<QByteArray, const JValue*>> members;
        members.reserve(o->size());
        for (const auto& [k, m] : *o) members.emplace_back(k.toUtf8(), &m);
        if (style.sortKeys)
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
        out.append('{');
        if (!members.empty()) {
            bool first = true;
            for (const auto& [k, m] : members) {
                if (!first) out.append(',');
                first = false;
                if (style.pretty) indent(out, depth + 1);
                writeString(out, QString::fromUtf8(k));
                out.append(style.pretty ? " : " : ":");
                writeValue(out, *m, style, depth + 1);
            }
            if (style.pretty) indent(out, depth);
        }
        out.append('}');
    }
}

[[noreturn]] void wrongType(const char* what, const char* expected) {
    throw DecodeError(QStringLiteral("%1: expected %2").arg(QLatin1String(what), QLatin1String(expected)));
}

} // namespace

QByteArray writeJson(const JValue& value, JsonStyle style) {
    QByteArray out;
    writeValue(out, value, style, 0);
    return out;
}

QJsonObject parseJsonObject(QByteArrayView utf8) {
    // Replace invalid UTF-8 with U+FFFD before parsing, so a damaged byte costs one character.
    const QByteArray clean = QString::fromUtf8(utf8).toUtf8();
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(clean, &err);
    if (err.error != QJsonParseError::NoError) throw DecodeError(err.errorString());
    if (!doc.isObject()) throw DecodeError(QStringLiteral("not a JSON object"));
    return doc.object();
}

namespace jsonval {

double number(const QJsonValue& v, const char* what) {
    if (!v.isDouble()) wrongType(what, "a number");
    const double d = v.toDouble();
    if (!std::isfinite(d)) wrongType(what, "a finite number");
    return d;
}

std::int64_t integer(const QJsonValue& v, const char* what) {
    if (!v.isDouble()) wrongType(what, "an integer");
    auto i = wholeToInt64(v.toDouble());
    if (!i) wrongType(what, "an integer");
    return *i;
}

QString string(const QJsonValue& v, const char* what) {
    if (!v.isString()) wrongType(what, "a string");
    return v.toString();
}

bool boolean(const QJsonValue& v, const char* what) {
    if (!v.isBool()) wrongType(what, "a boolean");
    return v.toBool();
}

QUuid uuid(const QJsonValue& v, const char* what) {
    auto id = parseUuid(string(v, what));
    if (!id) wrongType(what, "a UUID");
    return *id;
}

QDateTime date(const QJsonValue& v, const char* what) {
    auto d = parseIsoDate(string(v, what));
    if (!d) wrongType(what, "an ISO 8601 date");
    return *d;
}

QJsonObject object(const QJsonValue& v, const char* what) {
    if (!v.isObject()) wrongType(what, "an object");
    return v.toObject();
}

QJsonArray array(const QJsonValue& v, const char* what) {
    if (!v.isArray()) wrongType(what, "an array");
    return v.toArray();
}

} // namespace jsonval

bool JsonReader::has(const char* key) const {
    const QJsonValue v = o_.value(QLatin1String(key));
    return !v.isUndefined() && !v.isNull();
}

QJsonValue JsonReader::need(const char* key) const {
    const QJsonValue v = o_.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        throw DecodeError(QStringLiteral("%1: missing").arg(QLatin1String(key)));
    return v;
}

#define PELMOR_OPT(Type, Name, Conv)                                              \
    std::optional<Type> JsonReader::Name(const char* key) const {                 \
        if (!has(key)) return std::nullopt;                                       \
        return jsonval::Conv(o_.value(QLatin1String(key)), key);                  \
    }
PELMOR_OPT(double, optNumber, number)
PELMOR_OPT(std::int64_t, optInteger, integer)
PELMOR_OPT(QString, optString, string)
PELMOR_OPT(bool, optBoolean, boolean)
PELMOR_OPT(QUuid, optUuid, uuid)
PELMOR_OPT(QDateTime, optDate, date)
PELMOR_OPT(QJsonObject, optObject, object)
PELMOR_OPT(QJsonArray, optArray, array)
#undef PELMOR_OPT

} // namespace pelmor
