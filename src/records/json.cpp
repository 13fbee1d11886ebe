#include "json.h"

#include "ids.h"
#include "numbers.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace pelmor {

JValue& JValue::setUtf8(QByteArray key, JValue value) {
    std::get<Object>(v_).emplace_back(key, std::move(value));
    return *this;
}

JValue& JValue::push(JValue value) {
    std::get<Array>(v_).push_back(std::move(value));
    return *this;
}

namespace {

void appendEscapedAscii(QByteArray& out, char16_t u) {
    switch (u) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '/': out += "\\/"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
        if (u < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += char(u);
        }
    }
}

// Writes a JSON string straight from UTF-16: ASCII escaped as needed, the rest as raw UTF-8,
// a lone surrogate as U+FFFD.
void writeString(QByteArray& out, QStringView s) {
    out += '"';
    const char16_t* p = s.utf16();
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '/') {
            qsizetype j = i + 1;
            while (j < n && p[j] >= 0x20 && p[j] < 0x80 && p[j] != '"' && p[j] != '\\' && p[j] != '/') ++j;
            for (qsizetype k = i; k < j; ++k) out += char(p[k]);
            i = j - 1;
            continue;
        }
        if (c < 0x80) {
            appendEscapedAscii(out, char16_t(c));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    out += '"';
}

void indent(QByteArray& out, int depth) {
    out += '\n';
    out.append(qsizetype(depth) * 2, ' ');
}

void writeKey(QByteArray& out, const QByteArray& utf8) {
    out += '"';
    for (char ch : utf8) {
        if (static_cast<unsigned char>(ch) < 0x80) appendEscapedAscii(out, char16_t(ch));
        else out += ch;
    }
    out += '"';
}

void writeValue(QByteArray& out, const JValue& value, const JsonStyle& style, int depth) {
    const auto& v = value.variant();
    if (std::holds_alternative<std::monostate>(v)) {
        out += "null";
    } else if (const bool* b = std::get_if<bool>(&v)) {
        out += *b ? "true" : "false";
    } else if (const double* d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d)) throw EncodeError(QStringLiteral("number is not finite"));
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, *d);
        out.append(buf, res.ptr - buf);
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, *i);
        out.append(buf, res.ptr - buf);
    } else if (const QString* s = std::get_if<QString>(&v)) {
        writeString(out, *s);
    } else if (const auto* a = std::get_if<JValue::Array>(&v)) {
        out += '[';
        if (!a->empty()) {
            bool first = true;
            for (const JValue& e : *a) {
                if (!first) out += ',';
                first = false;
                if (style.pretty) indent(out, depth + 1);
                writeValue(out, e, style, depth + 1);
            }
            if (style.pretty) indent(out, depth);
        }
        out += ']';
    } else if (const auto* o = std::get_if<JValue::Object>(&v)) {
        std::vector<const JValue::Member*> members;
        members.reserve(o->size());
        for (const auto& m : *o) members.push_back(&m);
        if (style.sortKeys)
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* x, const auto* y) { return x->first < y->first; });
        out += '{';
        if (!members.empty()) {
            bool first = true;
            for (const auto* m : members) {
                if (!first) out += ',';
                first = false;
                if (style.pretty) indent(out, depth + 1);
                writeKey(out, m->first);
                out += style.pretty ? " : " : ":";
                writeValue(out, m->second, style, depth + 1);
            }
            if (style.pretty) indent(out, depth);
        }
        out += '}';
    }
}

[[noreturn]] void wrongType(const char* what, const char* expected) {
    throw DecodeError(QStringLiteral("%1: expected %2").arg(QLatin1String(what), QLatin1String(expected)));
}

} // namespace

QByteArray writeJson(const JValue& value, JsonStyle style) {
    // Written where it is returned: a snapshot of thousands of cards is MBs, and a copy at the end
    // held it twice.
    QByteArray out;
    out.reserve(256);
    writeValue(out, value, style, 0);
    return out;
}

QJsonObject parseJsonObject(QByteArrayView utf8) {
    // Replace invalid UTF-8 with U+FFFD before parsing, so a damaged byte costs one character.
    const QByteArray clean = utf8.isValidUtf8() ? QByteArray::fromRawData(utf8.data(), utf8.size())
                                                : QString::fromUtf8(utf8).toUtf8();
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
    // An integer the parser kept exactly is taken as it is (toDouble() would round it above 2^53);
    // the two defaults tell a real value from "not representable".
    const qint64 exact = v.toInteger(0);
    if (exact == v.toInteger(1)) return exact;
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
