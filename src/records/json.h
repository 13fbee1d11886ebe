#pragma once
// Our JSON writer and the strict reader helpers every record codec uses.
//
// Writing goes through JValue, which keeps members in insertion order; the writer sorts keys by
// UTF-8 byte order when asked, escapes '/' as "\/", writes non-ASCII text raw, refuses non-finite
// numbers and writes doubles as their shortest round-trip text. An id is kept as it is and written
// as its text (upper case, without braces), and a fixed text as a reference to it: a card of
// thousands of points is written without making a string for each of its ids and names. Reading parses with QJsonDocument
// and checks every field strictly through JsonReader.
#include "error.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace pelmor {

class JValue;

// Bytes of JSON written straight into a buffer, for a writer that makes no JValue for each of many
// small values. Each piece is written as writeJson writes its JValue, so that the two agree byte for byte.
class JsonOut {
public:
    // Written after the first `at` bytes of `bytes`, which stay as they are; finish() ends it.
    explicit JsonOut(QByteArray& bytes, qsizetype at = 0);
    // Room for n more bytes; commit() says where the bytes written into it end.
    char* room(qsizetype n) {
        if (size_ + n > bytes_.size()) grow(n);
        return bytes_.data() + size_;
    }
    void commit(char* end) { size_ = end - bytes_.data(); }
    void put(char c) { *room(1) = c, ++size_; }
    void put(const char* text, qsizetype n) {
        std::memcpy(room(n), text, std::size_t(n));
        size_ += n;
    }
    template <qsizetype N>
    void put(const char (&text)[N]) { put(text, N - 1); }
    // Text that is already JSON, such as a key with its quotes and colon: `"id":`.
    template <qsizetype N>
    void raw(const char (&json)[N]) { put(json, N - 1); }

    void string(QStringView text);
    // A key or a fixed text, as bytes: ASCII escaped as needed, other bytes as they are.
    void latin1(const char* text, qsizetype n);
    void uuid(const QUuid& id);
    // Throws EncodeError when the number is not finite.
    void number(double x);
    void integer(std::int64_t i);
    void boolean(bool b) {
        if (b) put("true");
        else put("false");
    }
    void finish() { bytes_.truncate(size_); }

private:
    void grow(qsizetype n);
    QByteArray& bytes_;
    qsizetype size_;
};

// A list whose elements are made as it is written, one at a time: a card of thousands of points is
// written without holding the values of all of them at once.
struct JList {
    std::size_t size = 0;
    std::function<JValue(std::size_t)> at;
    // When given, writes the whole list, brackets included, compact and with sorted keys, as writeJson
    // would write the elements `at` makes: the same bytes without a value made for each element.
    std::function<void(JsonOut&)> writeCompactSorted;
};

class JValue {
public:
    using Array = std::vector<JValue>;
    using Member = std::pair<QByteArray, JValue>; // key as UTF-8
    using Object = std::vector<Member>;

    JValue() = default; // null
    JValue(std::nullptr_t) {}
    JValue(bool b) : v_(b) {}
    JValue(double d) : v_(d) {}
    // Integers are kept as integers and written exactly: a double would change values above 2^53.
    JValue(int i) : v_(std::int64_t(i)) {}
    JValue(std::int64_t i) : v_(i) {}
    JValue(const QString& s) : v_(s) {}
    JValue(const char* utf8) : v_(QString::fromUtf8(utf8)) {}
    // Written as the id's text: upper case, without braces.
    JValue(const QUuid& id) : v_(id) {}
    JValue(Array a) : v_(std::move(a)) {}
    JValue(Object o) : v_(std::move(o)) {}
    JValue(std::shared_ptr<const JList> list) : v_(std::move(list)) {}

    // A text that outlives every value, such as a literal: referenced, not copied.
    struct Fixed {
        const char* latin1;
        std::size_t size;
    };
    static JValue fixed(const char* latin1) { return JValue(Fixed{latin1, std::strlen(latin1)}); }

    static JValue object() { return JValue(Object{}); }
    // An object with room for this many members made at once.
    static JValue object(std::size_t members) {
        Object o;
        o.reserve(members);
        return JValue(std::move(o));
    }
    static JValue array() { return JValue(Array{}); }

    // Appends a member to an object (keys are expected to be unique).
    JValue& set(const QString& key, JValue value) { return setUtf8(key.toUtf8(), std::move(value)); }
    // A string-literal key is referenced, not copied: the literal outlives every value.
    template <std::size_t N>
    JValue& set(const char (&key)[N], JValue value) {
        return setUtf8(QByteArray::fromRawData(key, qsizetype(N - 1)), std::move(value));
    }
    JValue& setUtf8(QByteArray key, JValue value);
    // Appends an element to an array.
    JValue& push(JValue value);

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    const Object* asObject() const { return std::get_if<Object>(&v_); }
    const Array* asArray() const { return std::get_if<Array>(&v_); }

    using Variant = std::variant<std::monostate, bool, double, std::int64_t, QString, Array, Object, QUuid, Fixed,
                                 std::shared_ptr<const JList>>;
    const Variant& variant() const { return v_; }

private:
    explicit JValue(Fixed text) : v_(text) {}
    Variant v_;
};

struct JsonStyle {
    bool sortKeys = true;
    bool pretty = false;
};

// Writes the value; throws EncodeError when it holds a number that is not finite.
QByteArray writeJson(const JValue& value, JsonStyle style = {});
// The same bytes in place of what `into` holds, in the room it has: a writer of lines of megabytes keeps
// one buffer instead of making fresh pages for each line.
void writeJson(const JValue& value, JsonStyle style, QByteArray& into);
// A string as writeJson writes it, quotes included, appended to `out`: for a writer of many small
// records that builds no JValue for each.
void appendJsonString(QByteArray& out, QStringView text);

// Builds a JValue array by encoding each element with `encode`.
template <typename Seq, typename F>
JValue jsonArray(const Seq& items, F encode) {
    JValue::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(encode(item));
    return JValue(std::move(out));
}

// A list of `items` each encoded with `encode` as it is written. It refers to `items`, which must stay
// as they are until the value is written: for a record's own members, written as the record is.
template <typename Seq, typename F>
JValue jsonList(const Seq& items, F encode) {
    return JValue(std::make_shared<const JList>(
        JList{std::size_t(items.size()), [&items, encode](std::size_t i) { return encode(items[i]); }, {}}));
}

// Decodes UTF-8 bytes (invalid sequences become U+FFFD) and parses one JSON object.
// Throws DecodeError when the text is not a JSON object.
QJsonObject parseJsonObject(QByteArrayView utf8);

// Converters of single JSON values; each throws DecodeError naming `what` on a wrong type.
namespace jsonval {
double number(const QJsonValue& v, const char* what);         // finite numbers only
std::int64_t integer(const QJsonValue& v, const char* what);  // JSON integers (exact) and whole floats
QString string(const QJsonValue& v, const char* what);
bool boolean(const QJsonValue& v, const char* what);
QUuid uuid(const QJsonValue& v, const char* what);
QDateTime date(const QJsonValue& v, const char* what);
QJsonObject object(const QJsonValue& v, const char* what);
QJsonArray array(const QJsonValue& v, const char* what);
} // namespace jsonval

// Decodes every element of an array with `f`, in order.
template <typename F>
auto decodeJsonList(const QJsonArray& a, F f) {
    std::vector<decltype(f(QJsonValue{}))> out;
    out.reserve(std::size_t(a.size()));
    for (const QJsonValue& v : a) out.push_back(f(v));
    return out;
}

// Strict access to the members of one object: a required key that is absent or null fails,
// an optional key that is absent or null gives nothing, and a value of the wrong type fails.
class JsonReader {
public:
    explicit JsonReader(const QJsonObject& object) : o_(object) {}

    bool has(const char* key) const; // present and not null
    QJsonValue raw(const char* key) const { return o_.value(QLatin1String(key)); }

    double number(const char* key) const { return jsonval::number(need(key), key); }
    std::int64_t integer(const char* key) const { return jsonval::integer(need(key), key); }
    QString string(const char* key) const { return jsonval::string(need(key), key); }
    bool boolean(const char* key) const { return jsonval::boolean(need(key), key); }
    QUuid uuid(const char* key) const { return jsonval::uuid(need(key), key); }
    QDateTime date(const char* key) const { return jsonval::date(need(key), key); }
    QJsonObject object(const char* key) const { return jsonval::object(need(key), key); }
    QJsonArray array(const char* key) const { return jsonval::array(need(key), key); }

    std::optional<double> optNumber(const char* key) const;
    std::optional<std::int64_t> optInteger(const char* key) const;
    std::optional<QString> optString(const char* key) const;
    std::optional<bool> optBoolean(const char* key) const;
    std::optional<QUuid> optUuid(const char* key) const;
    std::optional<QDateTime> optDate(const char* key) const;
    std::optional<QJsonObject> optObject(const char* key) const;
    std::optional<QJsonArray> optArray(const char* key) const;

    // Decodes a required array whose elements each decode with `f`.
    template <typename F>
    auto list(const char* key, F f) const {
        return decodeJsonList(array(key), f);
    }
    // The same for an optional array: absent or null gives nothing.
    template <typename F>
    auto optList(const char* key, F f) const -> std::optional<decltype(decodeJsonList(QJsonArray{}, f))> {
        if (!has(key)) return std::nullopt;
        return decodeJsonList(array(key), f);
    }

    const QJsonObject& json() const { return o_; }

private:
    QJsonValue need(const char* key) const;
    QJsonObject o_;
};

// Text form of an enumeration: a fixed table of (value, text) pairs.
template <typename E, std::size_t N>
struct EnumTexts {
    std::array<std::pair<E, const char*>, N> items;

    QString text(E value) const {
        for (const auto& [e, t] : items)
            if (e == value) return QString::fromLatin1(t);
        return {};
    }
    // The text as a JSON value that refers to the table's literal.
    JValue value(E value) const {
        for (const auto& [e, t] : items)
            if (e == value) return JValue::fixed(t);
        return JValue(QString());
    }
    // The text written as writeJson writes value(): for a writer into JsonOut.
    void write(JsonOut& out, E value) const {
        for (const auto& [e, t] : items)
            if (e == value) return out.latin1(t, qsizetype(std::strlen(t)));
        out.string(QStringView());
    }
    std::optional<E> parse(QStringView text) const {
        for (const auto& [e, t] : items)
            if (text == QLatin1String(t)) return e;
        return std::nullopt;
    }
    // Reads a JSON string that must be one of the texts.
    E decode(const QJsonValue& v, const char* what) const {
        auto e = parse(jsonval::string(v, what));
        if (!e) throw DecodeError(QStringLiteral("%1: unknown value").arg(QLatin1String(what)));
        return *e;
    }
};

} // namespace pelmor
