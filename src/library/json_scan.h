#pragma once
// Finds values in the text of a search cache file without decoding the rest: the lesson list needs
// the head of a file, a search the few entries it reads. Values are skipped by their brackets and
// quotes alone; what is taken is decoded by its own, small, value.
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>

#include <cstring>
#include <optional>

namespace pelmor::jsonscan {

enum class Result { found, malformed, truncated };

class Scan {
public:
    explicit Scan(QByteArrayView text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // Where the cursor is, from the start of the text.
    qsizetype at() const { return p_ - begin_; }

    // Calls `take(key, raw value, whole)` for each member of the object at the cursor until it answers
    // false (found) or the object ends (found; the caller checks what it got). A value the text ends in
    // is handed over as far as it goes (`whole` false): the head of an object cut short may hold what
    // the caller looks for; unless it answers false, the scan is then truncated.
    template <typename Take>
    Result members(Take&& take) {
        return items('{', '}', [&]() -> std::optional<Result> {
            const char* keyStart = p_;
            if (const Result r = skipValue(); r != Result::found) return r;
            if (*keyStart != '"') return Result::malformed;
            const QByteArrayView key(keyStart + 1, p_ - keyStart - 2);
            space();
            if (p_ >= end_) return Result::truncated;
            if (*p_ != ':') return Result::malformed;
            ++p_;
            space();
            const char* valueStart = p_;
            const Result r = skipValue();
            if (r == Result::malformed) return r;
            const bool whole = r == Result::found;
            if (!take(key, QByteArrayView(valueStart, (whole ? p_ : end_) - valueStart), whole)) return Result::found;
            if (!whole) return Result::truncated;
            return std::nullopt;
        });
    }

    // Calls `take(start, end)` with the offsets (from the start of the text) of each element of the array
    // at the cursor, in order, until the array ends (found) or `take` answers false (found).
    template <typename Take>
    Result elements(Take&& take) {
        return items('[', ']', [&]() -> std::optional<Result> {
            const qsizetype start = at();
            if (const Result r = skipValue(); r != Result::found) return r;
            if (!take(start, at())) return Result::found;
            return std::nullopt;
        });
    }

private:
    // The items of the object or array at the cursor, between `open` and `close` and apart by commas:
    // `item()` reads one at the cursor and answers how the scan ends, or nothing to go on.
    template <typename Item>
    Result items(char open, char close, Item&& item) {
        space();
        if (p_ >= end_) return Result::truncated;
        if (*p_ != open) return Result::malformed;
        ++p_;
        for (bool first = true;; first = false) {
            space();
            if (p_ >= end_) return Result::truncated;
            if (*p_ == close) {
                ++p_;
                return Result::found;
            }
            if (!first) {
                if (*p_ != ',') return Result::malformed;
                ++p_;
                space();
            }
            if (const std::optional<Result> ends = item()) return *ends;
        }
    }

    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    Result skipString() {
        for (++p_;;) {
            const auto* quote = static_cast<const char*>(std::memchr(p_, '"', std::size_t(end_ - p_)));
            if (!quote) return Result::truncated;
            const char* run = quote;
            while (run > p_ && run[-1] == '\\') --run;
            p_ = quote + 1;
            if ((quote - run) % 2 == 0) return Result::found; // not escaped
        }
    }

    Result skipValue() {
        if (p_ >= end_) return Result::truncated;
        if (*p_ == '"') return skipString();
        if (*p_ != '{' && *p_ != '[') {
            const char* start = p_;
            while (p_ < end_ && !std::strchr(",}] \t\r\n", *p_)) ++p_;
            if (p_ >= end_) return Result::truncated;
            return p_ > start ? Result::found : Result::malformed;
        }
        int depth = 0;
        while (p_ < end_) {
            const char c = *p_;
            if (c == '"') {
                if (const Result r = skipString(); r != Result::found) return r;
                continue;
            }
            ++p_;
            if (c == '{' || c == '[') {
                if (++depth > 64) return Result::malformed;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return Result::found;
            }
        }
        return Result::truncated;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
};

// One small JSON value given as its text; undefined when it is not one.
QJsonValue decodeValue(QByteArrayView raw);

// Where the string that begins at `from` (its opening quote) ends, past its closing quote, when it is one
// whose text needs no parser: no control character, escapes of single characters, and \u escapes of
// anything but the halves of a pair (`escaped` tells whether it has escapes); none otherwise. UTF-8 is
// not checked.
std::optional<qsizetype> simpleStringEnd(QByteArrayView text, qsizetype from, bool* escaped);
// A JSON string given as its text, quotes included; none when it is not one. Valid UTF-8 with the
// escapes of single characters is decoded without a parser.
std::optional<QString> decodeString(QByteArrayView raw);
// A number as JSON writes it, an integer of 64 bits taken as that integer, as the parser takes it; none
// for anything else, and for a minus zero or a value no double holds, which are left to the parser.
std::optional<double> decodeNumber(QByteArrayView raw);
// The text of a string's bytes between its quotes, which must be valid UTF-8 whose escapes are
// well formed and encode no half of a pair.
QString unescapedString(QByteArrayView inner);

} // namespace pelmor::jsonscan
