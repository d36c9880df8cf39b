#pragma once
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace kv {

// One member of a patch: absent (the column is left alone, or takes its default on insert)
// or present. For a nullable column T is std::optional<...>, so a present value may be null.
template<typename T>
class Value {
public:
    Value() = default;
    template<typename U>
        requires(!std::same_as<std::remove_cvref_t<U>, Value> && std::constructible_from<T, U &&>)
    Value(U &&v) : m_value(T(std::forward<U>(v))) // NOLINT: implicit on purpose, as in `c.title = "x"`
    {
    }

    [[nodiscard]] static Value absent() { return {}; }
    [[nodiscard]] bool present() const { return m_value.has_value(); }
    [[nodiscard]] const T &value() const { return *m_value; }
    [[nodiscard]] const T &operator*() const { return *m_value; }
    [[nodiscard]] const T *operator->() const { return &*m_value; }

    bool operator==(const Value &) const = default;

private:
    std::optional<T> m_value;
};

} // namespace kv
