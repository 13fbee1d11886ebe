/*
 * Turns doubles into decimal text and into 64-bit integers. Both text functions take their digits
 * from std::to_chars: shortestRepr lays them out again by its own rules, while jsonNumberText
 * passes them on as they come. The integer functions settle NaN and range before they cast,
 * because casting a double that does not fit is undefined behaviour.
 */
#include "numbers.h"

#include <charconv>
#include <cmath>
#include <string>

namespace pelmor {

QString shortestRepr(double value) {
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = false;
    std::size_t pos = 0;
    if (sci[0] == '-') { negative = true; pos = 1; }
    std::size_t ePos = sci.find('e');
    std::string mantissa = sci.substr(pos, ePos - pos);
    int exponent = std::stoi(sci.substr(ePos + 1));
    std::string digits;
    // With the point gone, the value is the first digit, then the rest as its fraction, times ten
    // to the exponent. 1234.5 arrives as "1.2345e+03", so digits is "12345", pointAt is 4 and the
    // split gives "1234.5".
    for (char c : mantissa) if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    if (value == 0.0 || (exponent >= -4 && exponent < 16)) {
        // Positional: decimal point after (exponent + 1) digits.
        int pointAt = exponent + 1;
        if (value == 0.0) {
            out += "0.0";
        } else if (pointAt <= 0) {
            out += "0.";
            out.append(std::size_t(-pointAt), '0');
            out += digits;
        } else if (std::size_t(pointAt) >= digits.size()) {
            out += digits;
            out.append(std::size_t(pointAt) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, std::size_t(pointAt));
            out += '.';
            out += digits.substr(std::size_t(pointAt));
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        int mag = exponent < 0 ? -exponent : exponent;
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    }
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}

QByteArray jsonNumberText(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return QByteArray(buf, res.ptr - buf);
}

std::optional<std::int64_t> wholeToInt64(double value) {
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    // 2^63 is exactly representable; anything at or above it is out of range.
    if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::int64_t clampToInt64(double value, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
    // NaN fails both comparisons below and would otherwise reach the cast.
    if (std::isnan(value)) return fallback;
    if (value <= double(lo)) return lo;
    // INT64_MAX becomes 2^63 as a double, so >= is needed to keep 2^63 itself from the cast.
    // Values inside the bounds lose their fraction: 2.9 gives 2.
    if (value >= double(hi)) return hi;
    return static_cast<std::int64_t>(value);
}

} // namespace pelmor
