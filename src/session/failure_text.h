#pragma once
// A failure carried between the steps of a session operation, and what the user is told about it.
#include "session/error_text.h"

#include <QString>
#include <exception>

namespace pelmor {

// The user-facing text of a carried failure.
inline QString failureText(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

// Whether a carried failure is of type T.
template <typename T>
bool failureIs(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const T&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace pelmor
