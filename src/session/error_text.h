#pragma once
// The user-facing text of any error the model catches.
#include "records/error.h"

#include <QString>
#include <exception>

namespace pelmor {

inline QString errorText(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->description();
    return QString::fromUtf8(e.what());
}

} // namespace pelmor
