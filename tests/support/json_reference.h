#pragma once
// A JSON value as plain objects and arrays, each list made whole from its elements: what the writer writes
// of it is the general form, against which a writer's shortcut for one kind of list is checked.
#include "records/json.h"

#include <memory>
#include <variant>

namespace testsupport {

inline pelmor::JValue plainJson(const pelmor::JValue& value) {
    using pelmor::JValue;
    const JValue::Variant& v = value.variant();
    if (const auto* o = std::get_if<JValue::Object>(&v)) {
        JValue::Object out;
        for (const auto& [key, member] : *o) out.emplace_back(key, plainJson(member));
        return JValue(std::move(out));
    }
    if (const auto* a = std::get_if<JValue::Array>(&v)) {
        JValue::Array out;
        for (const JValue& e : *a) out.push_back(plainJson(e));
        return JValue(std::move(out));
    }
    if (const auto* list = std::get_if<std::shared_ptr<const pelmor::JList>>(&v)) {
        JValue::Array out;
        for (std::size_t k = 0; k < (*list)->size; ++k) out.push_back(plainJson((*list)->at(k)));
        return JValue(std::move(out));
    }
    return value;
}

} // namespace testsupport
