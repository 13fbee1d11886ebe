#pragma once
// The record coding contract. Every stored record type T provides
//     JValue toJson() const;                         // members in field order
//     static T fromJson(const QJsonObject&);          // strict; throws DecodeError
// and these helpers turn that into lines and tolerant decodes that never throw.
#include "json.h"

#include <QByteArray>
#include <exception>
#include <optional>
#include <vector>

namespace pelmor {

// One compact line with sorted keys, without the line feed. Throws EncodeError.
template <typename T>
QByteArray encodeLogLine(const T& record) {
    return writeJson(record.toJson(), {.sortKeys = true, .pretty = false});
}

// Decodes one record from a JSON object; nothing escapes.
template <typename T>
std::optional<T> decodeRecord(const QJsonObject& object) noexcept {
    try {
        return T::fromJson(object);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Decodes one record from one line of UTF-8 text (invalid bytes read as U+FFFD); nothing escapes.
template <typename T>
std::optional<T> decodeLine(QByteArrayView line) noexcept {
    try {
        return T::fromJson(parseJsonObject(line));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Calls f for every non-empty line of log bytes; the last line counts even without a line feed.
template <typename F>
void forEachLine(QByteArrayView bytes, F f) {
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0) end = bytes.size();
        if (end > start) f(bytes.sliced(start, end - start));
        start = end + 1;
    }
}

// Every line of log bytes that decodes as a T, in file order; the others are skipped.
template <typename T>
std::vector<T> decodeLines(QByteArrayView bytes) {
    std::vector<T> out;
    forEachLine(bytes, [&](QByteArrayView line) {
        if (auto record = decodeLine<T>(line)) out.push_back(std::move(*record));
    });
    return out;
}

// Reads a nested record from a JSON value that must be an object.
template <typename T>
T decodeNested(const QJsonValue& v, const char* what) {
    return T::fromJson(jsonval::object(v, what));
}

// Order-sensitive hash combination for memberwise hashing.
inline size_t hashMix(size_t seed, size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

} // namespace pelmor
