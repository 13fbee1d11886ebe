#pragma once
// Values the records tests share: the doubles no clock or time stamp should hold, and a sentence
// starting at a time, a second long.
#include "records/chunk.h"

#include <QString>
#include <QUuid>

#include <limits>
#include <optional>

namespace recordstest {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline pelmor::Chunk sentence(double start, const char* en, const char* zh = "") {
    return pelmor::Chunk{QUuid(), start, start + 1, QString::fromUtf8(en), QString::fromUtf8(zh), std::nullopt};
}

} // namespace recordstest
