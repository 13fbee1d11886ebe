/*
 * Writes JValue trees as UTF-8 JSON and reads JSON objects back with checked types. On the way
 * out, writeJson sets a JsonOut over a byte array and writeValue walks the tree, each piece asking
 * for room, writing through the pointer and committing its end. The array is longer than the text
 * while this goes on, so finish() has to come last. On the way in, parseJsonObject yields the
 * object, and JsonReader looks up members and passes them to the jsonval converters, which throw a
 * DecodeError naming the key.
 */
#include "json.h"

#include "ids.h"
#include "numbers.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace pelmor {

// Appends without looking for an equal key, so setting one twice writes it twice. On a value that
// is not an object std::get throws.
JValue& JValue::setUtf8(QByteArray key, JValue value) {
    std::get<Object>(v_).emplace_back(key, std::move(value));
    return *this;
}

JValue& JValue::push(JValue value) {
    std::get<Array>(v_).push_back(std::move(value));
    return *this;
}

namespace {

using Out = JsonOut;

const char hexDigits[] = "0123456789abcdef";

// An ASCII character of a string or key: as it is, or escaped.
inline char* putAscii(char* d, char16_t u) {
    // Callers pass only values below 0x80 and have room for six bytes. The slash is escaped too,
    // as "\/", though JSON would allow it bare.
    if (u >= 0x20 && u != '"' && u != '\\' && u != '/') {
        *d++ = char(u);
        return d;
    }
    *d++ = '\\';
    switch (u) {
    case '"': *d++ = '"'; break;
    case '\\': *d++ = '\\'; break;
    case '/': *d++ = '/'; break;
    case '\b': *d++ = 'b'; break;
    case '\f': *d++ = 'f'; break;
    case '\n': *d++ = 'n'; break;
    case '\r': *d++ = 'r'; break;
    case '\t': *d++ = 't'; break;
    default:
        *d++ = 'u', *d++ = '0', *d++ = '0';
        *d++ = hexDigits[u >> 4];
        *d++ = hexDigits[u & 0xF];
    }
    return d;
}

// Writes a JSON string straight from UTF-16: ASCII escaped as needed, the rest as raw UTF-8,
// a lone surrogate as U+FFFD.
void writeString(Out& out, QStringView s) {
    const char16_t* p = s.utf16();
    const qsizetype n = s.size();
    // At most six bytes a unit (an escaped control character), and the quotes.
    char* d = out.room(6 * n + 2);
    *d++ = '"';
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (c < 0x80) {
            d = putAscii(d, char16_t(c));
            continue;
        }
        // A high surrogate counts only with a low one right after it, and the bound is tested
        // before that unit is read. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the extra
        // step of `i` skips the second unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // The shortest UTF-8 form is chosen by range: U+00E9 takes two bytes, C3 A9. A single unit
        // needs at most three bytes here and a pair four, within the room asked for.
        if (c < 0x800) {
            *d++ = char(0xC0 | (c >> 6));
            *d++ = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *d++ = char(0xE0 | (c >> 12));
            *d++ = char(0x80 | ((c >> 6) & 0x3F));
            *d++ = char(0x80 | (c & 0x3F));
        } else {
            *d++ = char(0xF0 | (c >> 18));
            *d++ = char(0x80 | ((c >> 12) & 0x3F));
            *d++ = char(0x80 | ((c >> 6) & 0x3F));
            *d++ = char(0x80 | (c & 0x3F));
        }
    }
    *d++ = '"';
    out.commit(d);
}

// A key or a fixed text: ASCII escaped as needed, other bytes as they are.
void writeBytes(Out& out, const char* text, qsizetype n) {
    char* d = out.room(6 * n + 2);
    *d++ = '"';
    for (qsizetype i = 0; i < n; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the ASCII test
        // without this cast.
        const auto ch = static_cast<unsigned char>(text[i]);
        if (ch < 0x80) d = putAscii(d, char16_t(ch));
        else *d++ = char(ch);
    }
    *d++ = '"';
    out.commit(d);
}

// An id as uuidText() writes it: upper case, without braces.
void writeUuid(Out& out, const QUuid& id) {
    static const char upper[] = "0123456789ABCDEF";
    // Its sixteen bytes in the order of its text, as QUuid::toRfc4122 gives them, without making them.
    const unsigned char bytes[16] = {
        static_cast<unsigned char>(id.data1 >> 24), static_cast<unsigned char>(id.data1 >> 16),
        static_cast<unsigned char>(id.data1 >> 8),  static_cast<unsigned char>(id.data1),
        static_cast<unsigned char>(id.data2 >> 8),  static_cast<unsigned char>(id.data2),
        static_cast<unsigned char>(id.data3 >> 8),  static_cast<unsigned char>(id.data3),
        id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]};
    // 36 characters and two quotes.
    char* d = out.room(38);
    *d++ = '"';
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) *d++ = '-';
        *d++ = upper[bytes[i] >> 4];
        *d++ = upper[bytes[i] & 0xF];
    }
    *d++ = '"';
    out.commit(d);
}

// Starts a new line with two spaces per level; depth 2 takes five bytes.
void indent(Out& out, int depth) {
    char* d = out.room(1 + 2 * qsizetype(depth));
    *d++ = '\n';
    std::memset(d, ' ', std::size_t(depth) * 2);
    out.commit(d + 2 * depth);
}

// `depth` is the level of the value itself: its elements are indented one deeper, its closing
// bracket at `depth`. The line break before the value is the caller's work. Recursion goes as deep
// as the tree.
void writeValue(Out& out, const JValue& value, const JsonStyle& style, int depth) {
    const auto& v = value.variant();
    if (std::holds_alternative<std::monostate>(v)) {
        out.put("null");
    } else if (const bool* b = std::get_if<bool>(&v)) {
        if (*b) out.put("true");
        else out.put("false");
    } else if (const double* x = std::get_if<double>(&v)) {
        out.number(*x);
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
        out.integer(*i);
    } else if (const QString* s = std::get_if<QString>(&v)) {
        writeString(out, *s);
    } else if (const QUuid* id = std::get_if<QUuid>(&v)) {
        writeUuid(out, *id);
    } else if (const JValue::Fixed* f = std::get_if<JValue::Fixed>(&v)) {
        writeBytes(out, f->latin1, qsizetype(f->size));
    } else if (const auto* list = std::get_if<std::shared_ptr<const JList>>(&v)) {
        // The list's own writer replaces the whole loop, brackets and commas included, and serves
        // only compact output with sorted keys. It has to produce what the loop would, or the text
        // would depend on which path was taken.
        if ((*list)->writeCompactSorted && style.sortKeys && !style.pretty) {
            (*list)->writeCompactSorted(out);
            return;
        }
        out.put('[');
        for (std::size_t k = 0; k < (*list)->size; ++k) {
            if (k > 0) out.put(',');
            if (style.pretty) indent(out, depth + 1);
            writeValue(out, (*list)->at(k), style, depth + 1);
        }
        // An empty list stays "[]" in pretty style as well.
        if (style.pretty && (*list)->size > 0) indent(out, depth);
        out.put(']');
    } else if (const auto* a = std::get_if<JValue::Array>(&v)) {
        out.put('[');
        if (!a->empty()) {
            bool first = true;
            for (const JValue& e : *a) {
                if (!first) out.put(',');
                first = false;
                if (style.pretty) indent(out, depth + 1);
                writeValue(out, e, style, depth + 1);
            }
            if (style.pretty) indent(out, depth);
        }
        out.put(']');
    } else if (const auto* o = std::get_if<JValue::Object>(&v)) {
        // Most objects are small: their order is made on the stack.
        constexpr std::size_t inPlace = 16;
        const JValue::Member* small[inPlace];
        std::vector<const JValue::Member*> large;
        const JValue::Member** members = small;
        // Up to 16 members use the stack array; a 17th moves the order to the vector, which must
        // outlive `members`.
        if (o->size() > inPlace) {
            large.resize(o->size());
            members = large.data();
        }
        // Pointers are sorted, not members, so the const value keeps its own order.
        for (std::size_t k = 0; k < o->size(); ++k) members[k] = &(*o)[k];
        // Keys compare as bytes. The stable sort leaves equal keys in the order they were added,
        // so the same value gives the same text each time.
        if (style.sortKeys)
            std::stable_sort(members, members + o->size(), [](const auto* x, const auto* y) { return x->first < y->first; });
        out.put('{');
        for (std::size_t k = 0; k < o->size(); ++k) {
            if (k > 0) out.put(',');
            if (style.pretty) indent(out, depth + 1);
            writeBytes(out, members[k]->first.constData(), members[k]->first.size());
            if (style.pretty) out.put(" : ");
            else out.put(':');
            writeValue(out, members[k]->second, style, depth + 1);
        }
        if (style.pretty && !o->empty()) indent(out, depth);
        out.put('}');
    }
}

[[noreturn]] void wrongType(const char* what, const char* expected) {
    throw DecodeError(QStringLiteral("%1: expected %2").arg(QLatin1String(what), QLatin1String(expected)));
}

} // namespace

// A buffer that grows by doubling; each piece is written through a pointer into room made for its
// longest form, so that a snapshot of MBs is not written a character at a time.
JsonOut::JsonOut(QByteArray& bytes, qsizetype at) : bytes_(bytes), size_(at) {
    // Takes up the whole capacity already there, and at least 256 bytes. The first `at` bytes are
    // kept and writing goes on behind them; what follows is filler until written.
    bytes_.resize(std::max({bytes_.capacity(), qsizetype(256), at}));
}

// Doubles, or goes straight to the need when that is larger: 256 bytes with 250 used and 600
// wanted become 850. The data may move, so a pointer from an earlier room() must not be used after
// this.
void JsonOut::grow(qsizetype n) { bytes_.resize(std::max(bytes_.size() * 2, size_ + n)); }

void JsonOut::string(QStringView text) { writeString(*this, text); }
void JsonOut::latin1(const char* text, qsizetype n) { writeBytes(*this, text, n); }
void JsonOut::uuid(const QUuid& id) { writeUuid(*this, id); }

void JsonOut::number(double x) {
    // JSON has no text for NaN or infinity.
    if (!std::isfinite(x)) throw EncodeError(QStringLiteral("number is not finite"));
    char* d = room(32);
    // Without a format to_chars gives the shortest text that reads back as the same double, at
    // most 24 characters, so 32 are enough.
    commit(std::to_chars(d, d + 32, x).ptr);
}

void JsonOut::integer(std::int64_t i) {
    // The longest case, -9223372036854775808, has 20 characters.
    char* d = room(24);
    commit(std::to_chars(d, d + 24, i).ptr);
}

void appendJsonString(QByteArray& bytes, QStringView text) {
    // Starting at the present size keeps what the array already holds.
    Out out(bytes, bytes.size());
    writeString(out, text);
    out.finish();
}

QByteArray writeJson(const JValue& value, JsonStyle style) {
    // Written where it is returned: a snapshot of thousands of cards is MBs, and a copy at the end
    // held it twice.
    QByteArray bytes;
    Out out(bytes);
    writeValue(out, value, style, 0);
    out.finish();
    return bytes;
}

void writeJson(const JValue& value, JsonStyle style, QByteArray& into) {
    // Drops the old text but keeps an unshared array's allocation, so a buffer used again need not
    // grow anew.
    into.truncate(0);
    Out out(into);
    writeValue(out, value, style, 0);
    out.finish();
}

QJsonObject parseJsonObject(QByteArrayView utf8) {
    // Replace invalid UTF-8 with U+FFFD before parsing, so a damaged byte costs one character.
    const QByteArray clean = utf8.isValidUtf8() ? QByteArray::fromRawData(utf8.data(), utf8.size())
                                                : QString::fromUtf8(utf8).toUtf8();
    // Valid input is only wrapped by fromRawData, not copied, so the caller's bytes must stay in
    // place until this returns.
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(clean, &err);
    if (err.error != QJsonParseError::NoError) throw DecodeError(err.errorString());
    // A list at the top level is well-formed JSON but is refused here.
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
    // A stored 7 answers 7 both times and is returned. 2.5 answers 0 and then 1, so it goes on to
    // wholeToInt64, and an empty result there becomes the error.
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
    // Two errors are possible: a value that is not text is reported as "expected a string", text
    // of the wrong form as "expected a UUID". date() works the same way.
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

// A null member counts as absent, just as in need(), so writing null and leaving the member out
// read the same.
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

// Absent or null gives nullopt, but a present value of the wrong type still throws. `key` serves
// both for the lookup and as the name in the error.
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
