#pragma once
#include "kv_export.h"

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace kv {

// The user-facing text of a failure: what() of a std::exception, else a generic text.
[[nodiscard]] KV_APP_EXPORT QString exceptionMessage(const std::exception_ptr &error);

// The state of an asynchronous value: loading, data or error.
// While a value reloads, or after a reload failed, the last data stays readable through
// valueOrNull(); the state still says loading or error.
template <typename T>
class AsyncValue {
public:
    enum class State { Loading, Data, Error };

    AsyncValue() = default; // loading, nothing yet

    [[nodiscard]] static AsyncValue loading() { return AsyncValue(); }
    [[nodiscard]] static AsyncValue data(T value)
    {
        AsyncValue v;
        v.m_state = State::Data;
        v.m_value = std::move(value);
        return v;
    }
    [[nodiscard]] static AsyncValue error(std::exception_ptr error)
    {
        AsyncValue v;
        v.m_state = State::Error;
        v.m_error = std::move(error);
        return v;
    }

    // This state, carrying previous's value when this one has none.
    [[nodiscard]] AsyncValue withPrevious(const AsyncValue &previous) const
    {
        AsyncValue v = *this;
        if (!v.m_value && previous.m_value)
            v.m_value = previous.m_value;
        return v;
    }

    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] bool isLoading() const { return m_state == State::Loading; }
    [[nodiscard]] bool hasData() const { return m_state == State::Data; }
    [[nodiscard]] bool hasError() const { return m_state == State::Error; }
    // Loading again while an earlier value is still shown.
    [[nodiscard]] bool isReloading() const { return isLoading() && m_value.has_value(); }

    // The data, or the previous data while loading again or after a failed reload.
    [[nodiscard]] bool hasValue() const { return m_value.has_value(); }
    [[nodiscard]] const std::optional<T> &valueOrNull() const { return m_value; }
    [[nodiscard]] T valueOr(T fallback) const { return m_value ? *m_value : std::move(fallback); }
    // The data of the data state only: none while loading (even again) or after an error.
    [[nodiscard]] std::optional<T> dataOrNull() const { return hasData() ? m_value : std::nullopt; }

    // The data; rethrows the error in the error state; throws std::logic_error when nothing is loaded yet.
    [[nodiscard]] const T &requireValue() const
    {
        if (m_state == State::Error)
            std::rethrow_exception(m_error);
        if (!m_value)
            throw std::logic_error("value requested while still loading");
        return *m_value;
    }

    [[nodiscard]] std::exception_ptr error() const { return m_error; }
    [[nodiscard]] QString errorMessage() const { return m_error ? exceptionMessage(m_error) : QString(); }

private:
    State m_state = State::Loading;
    std::optional<T> m_value;
    std::exception_ptr m_error;
};

} // namespace kv
