#pragma once
// Published state: a field with a change signal, announced only when its value changed.
#include <QObject>

#include <concepts>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace pelmor {

namespace detail {
// Whether two values of T can be compared: containers only when their elements can (their operator==
// is declared for every element type).
template <typename T>
inline constexpr bool comparable = std::equality_comparable<T>;
template <typename T, typename A>
inline constexpr bool comparable<std::vector<T, A>> = comparable<T>;
template <typename T>
inline constexpr bool comparable<std::optional<T>> = comparable<T>;
template <typename K, typename V, typename C, typename A>
inline constexpr bool comparable<std::map<K, V, C, A>> = comparable<K> && comparable<V>;
} // namespace detail

// Assigns a published field of `owner` and emits `changed` when its value changed. A value without
// equality is announced on every assignment: the canvas (its autosave must see each one) and the logs
// of records without equality, which are only ever assigned when a lesson is opened or closed.
template <typename Owner, typename T, typename V>
void publish(Owner& owner, T& field, V&& value, void (Owner::*changed)()) {
    if constexpr (detail::comparable<T>) {
        if (field == value) return;
    }
    field = std::forward<V>(value);
    Q_EMIT(owner.*changed)();
}

} // namespace pelmor
