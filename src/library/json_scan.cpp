/*
 * Decodes the raw bytes of one JSON value at a time, by hand for plain strings and numbers so that
 * most need no QJsonDocument. A string goes through decodeString, which lets simpleStringEnd check
 * it before unescapedString reads it, and otherwise hands the same bytes to decodeValue.
 * decodeNumber has no such fallback inside: on none, the caller must turn to the parser. The
 * functions share no state.
 */
#include "library/json_scan.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>

#include <charconv>
#include <cmath>

namespace pelmor::jsonscan {

// The brackets make a bare string or number a document the parser accepts. The size check turns
// away empty input, which becomes [], and two values such as 1,2.
QJsonValue decodeValue(QByteArrayView raw) {
    QByteArray wrapped;
    wrapped.reserve(raw.size() + 2);
    wrapped.append('[').append(raw.data(), raw.size()).append(']');
    const QJsonDocument doc = QJsonDocument::fromJson(wrapped);
    return doc.isArray() && doc.array().size() == 1 ? doc.array().at(0) : QJsonValue(QJsonValue::Undefined);
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<qsizetype> simpleStringEnd(QByteArrayView text, qsizetype from, bool* escaped) {
    *escaped = false;
    if (from >= text.size() || text[from] != '"') return std::nullopt;
    for (qsizetype i = from + 1; i < text.size(); ++i) {
        // Unsigned, so that bytes of multi-byte UTF-8 characters do not compare as negative and
        // fail the control character test.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') return i + 1;
        if (c < 0x20) return std::nullopt;
        if (c != '\\') continue;
        *escaped = true;
        // Steps onto the escaped character, so an escaped quote cannot end the string.
        if (++i >= text.size()) return std::nullopt;
        switch (text[i]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
            // i is at the u, so five bytes must remain: the u and its four digits.
            if (text.size() - i < 5) return std::nullopt;
            unsigned code = 0;
            for (int k = 1; k <= 4; ++k) {
                const int h = hexDigit(text[i + k]);
                if (h < 0) return std::nullopt;
                code = code * 16 + unsigned(h);
            }
            // Halves of a pair, or a lone one: the parser's business.
            if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
            i += 4;
            break;
        }
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// Reads past each backslash without a bounds check, so the input must have passed simpleStringEnd.
QString unescapedString(QByteArrayView inner) {
    if (!inner.contains('\\')) return QString::fromUtf8(inner);
    QString out;
    out.reserve(inner.size());
    // Start of the bytes not yet copied. They are decoded a run at a time, since a multi-byte
    // character decoded byte by byte would be lost.
    qsizetype run = 0;
    for (qsizetype i = 0; i < inner.size();) {
        if (inner[i] != '\\') {
            ++i;
            continue;
        }
        out += QString::fromUtf8(inner.sliced(run, i - run));
        switch (const char e = inner[i + 1]) {
        case 'b': out += QChar(u'\b'); break;
        case 'f': out += QChar(u'\f'); break;
        case 'n': out += QChar(u'\n'); break;
        case 'r': out += QChar(u'\r'); break;
        case 't': out += QChar(u'\t'); break;
        case 'u': {
            unsigned code = 0;
            for (int k = 2; k <= 5; ++k) code = code * 16 + unsigned(hexDigit(inner[i + k]));
            out += QChar(char16_t(code));
            // Four digits here and two below pass all six bytes of the escape.
            i += 4;
            break;
        }
        default: out += QLatin1Char(e); break; // a quote, a backslash or a slash
        }
        i += 2;
        run = i;
    }
    out += QString::fromUtf8(inner.sliced(run));
    return out;
}

std::optional<double> decodeNumber(QByteArrayView raw) {
    const char* p = raw.data();
    const char* const end = p + raw.size();
    const auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
    if (p < end && *p == '-') ++p;
    // A leading zero stands alone: in 012 the cursor stops at the 1 and the end check refuses it.
    if (p < end && *p == '0') {
        ++p;
    } else if (digit()) {
        while (digit()) ++p;
    } else {
        return std::nullopt;
    }
    bool integer = true;
    if (p < end && *p == '.') {
        integer = false;
        ++p;
        if (!digit()) return std::nullopt;
        while (digit()) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        integer = false;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (!digit()) return std::nullopt;
        while (digit()) ++p;
    }
    if (p != end) return std::nullopt;
    double value = 0;
    long long whole = 0;
    // An integer too large for 64 bits, such as 9223372036854775808, fails here and is read as a
    // double instead.
    if (integer && std::from_chars(raw.data(), end, whole).ec == std::errc()) {
        value = double(whole);
    } else {
        const auto [at, error] = std::from_chars(raw.data(), end, value);
        if (error != std::errc() || at != end || !std::isfinite(value)) return std::nullopt;
    }
    // A minus zero, or a number so small it is one: as the parser takes it, not as this guess.
    if (value == 0 && raw.front() == '-') return std::nullopt;
    return value;
}

std::optional<QString> decodeString(QByteArrayView raw) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
    const QByteArrayView inner = raw.sliced(1, raw.size() - 2);
    bool escaped = false;
    // The end must be that of raw: "a"b" ends at 3 of 5 bytes, so it goes to the parser, which
    // refuses it.
    if (simpleStringEnd(raw, 0, &escaped) == raw.size() && inner.isValidUtf8()) return unescapedString(inner);
    const QJsonValue v = decodeValue(raw);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

} // namespace pelmor::jsonscan
