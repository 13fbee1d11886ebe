#pragma once
// The record coding contract. Every stored record type T provides
//     JValue toJson() const;                         // members in field order
//     static T fromJson(const QJsonObject&);          // strict; throws DecodeError
// and these helpers turn that into lines and tolerant decodes that never throw.
#include "error.h"
#include "json.h"
#include "record_bounds.h"

#include <QByteArray>
#include <concepts>
#include <exception>
#include <optional>
#include <vector>

namespace pelmor {

// One compact line with sorted keys, without the line feed. Throws EncodeError.
template <typename T>
QByteArray encodeLogLine(const T& record) {
    return writeJson(record.toJson(), {.sortKeys = true, .pretty = false});
}

// The same line in place of what `line` holds, keeping its room. Throws EncodeError.
template <typename T>
void encodeLogLine(const T& record, QByteArray& line) {
    writeJson(record.toJson(), {.sortKeys = true, .pretty = false}, line);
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

// Whether a decoded record is past the bounds of what this program writes (see record_bounds.h).
// Types with such bounds declare `bool exceedsBounds(const T&)` beside themselves.
template <typename T>
bool recordExceedsBounds(const T& record) {
    if constexpr (requires { { exceedsBounds(record) } -> std::convertible_to<bool>; })
        return exceedsBounds(record);
    else
        return false;
}

// Decodes one record from one line of UTF-8 text (invalid bytes read as U+FFFD); nothing escapes.
// A record past its bounds is not returned; `oversized`, when given, says so.
template <typename T>
std::optional<T> decodeLine(QByteArrayView line, bool* oversized = nullptr) noexcept {
    if (oversized) *oversized = false;
    try {
        std::optional<T> record = T::fromJson(parseJsonObject(line));
        if (recordExceedsBounds(*record)) {
            if (oversized) *oversized = true;
            return std::nullopt;
        }
        return record;
    } catch (const PastBoundsError&) {
        if (oversized) *oversized = true;
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The longest line of a log of T: record_bounds::logLine, unless T declares `logLineBound` (the records
// that carry whole cards).
template <typename T>
constexpr qsizetype logLineBoundOf() {
    if constexpr (requires { { T::logLineBound } -> std::convertible_to<qsizetype>; })
        return T::logLineBound;
    else
        return record_bounds::logLine;
}

// One log line decoded: a line longer than its type's bound (logLineBoundOf) is not even parsed.
template <typename T>
std::optional<T> decodeLogLine(QByteArrayView line, bool* oversized = nullptr) noexcept {
    if (line.size() > logLineBoundOf<T>()) {
        if (oversized) *oversized = true;
        return std::nullopt;
    }
    return decodeLine<T>(line, oversized);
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

// Every line of log bytes that decodes as a T, in file order; the others are skipped. `oversized`,
// when given, counts the lines skipped for being past the bounds.
template <typename T>
std::vector<T> decodeLines(QByteArrayView bytes, qsizetype* oversized = nullptr) {
    std::vector<T> out;
    if (oversized) *oversized = 0;
    forEachLine(bytes, [&](QByteArrayView line) {
        bool over = false;
        if (auto record = decodeLogLine<T>(line, &over)) out.push_back(std::move(*record));
        else if (over && oversized) ++*oversized;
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
