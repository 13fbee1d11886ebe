#pragma once
// Number texts and safe conversions shared by every record.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace pelmor {

// The shortest decimal that reads back as the same double, laid out like Python's repr(float):
// positional with at least one fractional digit for 1e-4 <= |x| < 1e16 ("3.0", "0.0001", "-0.0"),
// otherwise exponent form with a signed exponent of at least two digits ("5e-05", "1e+16").
// Used for derived ids and fold keys, so its layout is fixed.
QString shortestRepr(double value);

// JSON number text: the shortest round-trip text, whole values without a fraction ("240").
// The caller guarantees the value is finite.
QByteArray jsonNumberText(double value);

// A double as an integer when it is whole and inside the int64 range; never undefined behaviour.
std::optional<std::int64_t> wholeToInt64(double value);

// Clamps any double (NaN gives `fallback`) into [lo, hi] and converts; safe for huge or non-finite input.
std::int64_t clampToInt64(double value, std::int64_t lo, std::int64_t hi, std::int64_t fallback = 0);

} // namespace pelmor
