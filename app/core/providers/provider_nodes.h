/*
 * Implements the instances that hold a provider's state, one class per kind of provider, on top of
 * ProviderNodeBase. A read calls ensureBuilt() and returns the stored state; build() starts with
 * beginBuild(), runs the user's function and stores its result or its exception. Coroutine results
 * come back through settleWhenDone() to settle(), which drops them if the node has been rebuilt
 * since. Notifier objects report through a callback their node installs, so setState() ends in the
 * node's changed signal.
 */
#pragma once
#include "core/providers/async_value.h"
#include "core/providers/provider_core.h"

#include <concepts>
#include <optional>

// The instance types behind each kind of provider. Application code uses providers.h.

namespace kv {

template <typename T> class Notifier;
template <typename T> class AsyncNotifier;

// The Ref of a stream build: add() and addError() deliver values; both are ignored once the
// build is outdated, so a source still firing after a rebuild cannot overwrite newer state.
template <typename T>
class StreamRef : public Ref {
public:
    explicit StreamRef(Ref ref) : Ref(std::move(ref)) {}
    void add(T value) const;
    void addError(std::exception_ptr error) const;
};

namespace detail {

// Runs an asynchronous build to its end and hands the result to the node if still current.
template <typename T, class Node>
QCoro::Task<void> settleWhenDone(QPointer<Node> node, quint64 generation, quint64 version, QCoro::Task<T> task)
{
    AsyncValue<T> result;
    try {
        result = AsyncValue<T>::data(co_await task);
    } catch (const ProviderCancelled &) {
        co_return;
    } catch (...) {
        result = AsyncValue<T>::error(std::current_exception());
    }
    // The node may have been deleted during the await, which clears the QPointer. This call is
    // outside the try, so an exception from it is not mistaken for a build error.
    if (node)
        node->settle(generation, version, std::move(result));
}

template <typename T>
class ValueNode final : public ProviderNodeBase {
public:
    using Build = std::function<T(Ref)>;
    // Shares the function with its provider, as a family's provider is a temporary that may be
    // gone before the node builds.
    explicit ValueNode(std::shared_ptr<const Build> build) : m_build(std::move(build)) {}

    T value()
    {
        ensureBuilt();
        // A failed build is kept: each read throws the same error until an invalidation causes a
        // rebuild. The check comes before the dereference because m_value is then empty.
        if (m_error)
            std::rethrow_exception(m_error);
        return *m_value;
    }

protected:
    void build() override
    {
        Ref ref = beginBuild();
        try {
            m_value = (*m_build)(ref);
            m_error = nullptr;
        } catch (...) {
            m_value.reset();
            m_error = std::current_exception();
        }
    }

private:
    std::shared_ptr<const Build> m_build;
    std::optional<T> m_value;
    std::exception_ptr m_error;
};

// Shared by future and stream instances: an AsyncValue that keeps its data while reloading.
template <typename T>
class AsyncNode : public ProviderNodeBase {
public:
    AsyncValue<T> value()
    {
        ensureBuilt();
        return m_state;
    }

    void settle(quint64 generation, quint64 /*version*/, AsyncValue<T> value)
    {
        if (generation != this->generation())
            return; // outdated
        m_state = value.withPrevious(m_state);
        // Silent if the coroutine finished without suspending, as build() is still running; the
        // waiting reader picks up m_state directly.
        notifyChanged();
    }

protected:
    void startLoading() { m_state = AsyncValue<T>::loading().withPrevious(m_state); }
    void fail(std::exception_ptr e) { m_state = AsyncValue<T>::error(std::move(e)).withPrevious(m_state); }

private:
    AsyncValue<T> m_state;
};

template <typename T>
class FutureNode final : public AsyncNode<T> {
public:
    using Build = std::function<QCoro::Task<T>(Ref)>;
    explicit FutureNode(std::shared_ptr<const Build> build) : m_build(std::move(build)) {}

protected:
    void build() override
    {
        Ref ref = this->beginBuild();
        this->startLoading();
        std::optional<QCoro::Task<T>> task;
        try {
            // The try covers a throw from calling the function itself; an exception inside a
            // coroutine body surfaces at the co_await in settleWhenDone().
            task.emplace((*m_build)(ref));
        } catch (...) {
            this->fail(std::current_exception());
            return;
        }
        settleWhenDone<T, FutureNode>(QPointer<FutureNode>(this), ref.generation(), 0, std::move(*task));
    }

private:
    std::shared_ptr<const Build> m_build;
};

template <typename T>
class StreamNode final : public AsyncNode<T> {
public:
    using Build = std::function<void(StreamRef<T>)>;
    explicit StreamNode(std::shared_ptr<const Build> build) : m_build(std::move(build)) {}

protected:
    void build() override
    {
        StreamRef<T> ref(this->beginBuild());
        this->startLoading();
        // The function returns no value, so the state stays loading until add() or addError() is
        // called. A ProviderCancelled leaves the state alone; other exceptions become the error.
        try {
            (*m_build)(ref);
        } catch (const ProviderCancelled &) {
        } catch (...) {
            this->fail(std::current_exception());
        }
    }

private:
    std::shared_ptr<const Build> m_build;
};

template <class N>
class NotifierNode final : public ProviderNodeBase {
public:
    using T = typename N::State;
    NotifierNode() : m_notifier(std::make_unique<N>())
    {
        base().m_notify = [this] { notifyChanged(); };
    }

    T value()
    {
        ensureBuilt();
        if (m_error)
            std::rethrow_exception(m_error);
        return *base().m_state;
    }
    N &notifier()
    {
        // Unlike value(), this does not rethrow a build error, so the methods stay reachable after
        // a failed build. The object outlives rebuilds: its own members keep their values.
        ensureBuilt();
        return *m_notifier;
    }

protected:
    void build() override
    {
        Ref ref = beginBuild();
        base().m_ref = ref;
        try {
            // The returned value replaces one set through setState() during the build. On a throw
            // the old state stays stored, but value() throws instead of returning it.
            base().m_state = base().build(ref);
            m_error = nullptr;
        } catch (...) {
            m_error = std::current_exception();
        }
    }

private:
    Notifier<T> &base() { return *m_notifier; }
    std::unique_ptr<N> m_notifier;
    std::exception_ptr m_error;
};

template <class N>
class AsyncNotifierNode final : public ProviderNodeBase {
public:
    using T = typename N::Data;
    AsyncNotifierNode() : m_notifier(std::make_unique<N>())
    {
        base().m_notify = [this] { notifyChanged(); };
    }

    AsyncValue<T> value()
    {
        ensureBuilt();
        return base().m_state;
    }
    N &notifier()
    {
        ensureBuilt();
        return *m_notifier;
    }

    void settle(quint64 generation, quint64 version, AsyncValue<T> value)
    {
        // A state set by hand after the build began wins over the build's result.
        if (generation != this->generation() || version != base().m_version)
            return;
        base().m_state = value.withPrevious(base().m_state);
        notifyChanged();
    }

protected:
    void build() override
    {
        Ref ref = beginBuild();
        base().m_ref = ref;
        base().m_state = AsyncValue<T>::loading().withPrevious(base().m_state);
        // Taken before build() runs, so a setState() in its first synchronous part counts too. If
        // this is 4 and setState() makes it 5, the result arriving with 4 is dropped.
        const quint64 version = base().m_version;
        std::optional<QCoro::Task<T>> task;
        try {
            task.emplace(base().build(ref));
        } catch (...) {
            base().m_state = AsyncValue<T>::error(std::current_exception()).withPrevious(base().m_state);
            return;
        }
        settleWhenDone<T, AsyncNotifierNode>(QPointer<AsyncNotifierNode>(this), ref.generation(), version, std::move(*task));
    }

private:
    AsyncNotifier<T> &base() { return *m_notifier; }
    std::unique_ptr<N> m_notifier;
};

} // namespace detail

template <typename T>
void StreamRef<T>::add(T value) const
{
    // Returns quietly where self() would throw, since a source may still fire after the build is
    // outdated.
    if (!mounted())
        return;
    static_cast<detail::StreamNode<T> *>(self())->settle(generation(), 0, AsyncValue<T>::data(std::move(value)));
}

template <typename T>
void StreamRef<T>::addError(std::exception_ptr error) const
{
    if (!mounted())
        return;
    static_cast<detail::StreamNode<T> *>(self())->settle(generation(), 0, AsyncValue<T>::error(std::move(error)));
}

// Base of a notifier: a value that callers replace through its methods.
// build() gives the first value (and runs again when something it watches changes).
template <typename T>
class Notifier {
public:
    using State = T;
    virtual ~Notifier() = default;

    // Needs a value from build() or setState() first; dereferencing an empty optional is
    // undefined.
    [[nodiscard]] const T &state() const { return *m_state; }
    void setState(T value)
    {
        // An equal value causes no signal, so dependents are not rebuilt. Types without == notify
        // on each call.
        if constexpr (std::equality_comparable<T>) {
            if (m_state && *m_state == value)
                return;
        }
        m_state = std::move(value);
        // Empty until a node installs it, so a notifier used on its own just stores the value.
        if (m_notify)
            m_notify();
    }

protected:
    virtual T build(Ref ref) = 0;
    [[nodiscard]] Ref ref() const { return m_ref; }

private:
    template <class> friend class detail::NotifierNode;
    std::optional<T> m_state;
    Ref m_ref;
    std::function<void()> m_notify;
};

// Base of an async notifier: like Notifier, with an asynchronous first value.
// build() is a member coroutine: after each co_await, touch `this` only while ref.mounted().
template <typename T>
class AsyncNotifier {
public:
    using Data = T;
    virtual ~AsyncNotifier() = default;

    [[nodiscard]] const AsyncValue<T> &state() const { return m_state; }
    void setState(T value) { setState(AsyncValue<T>::data(std::move(value))); }
    void setState(AsyncValue<T> value)
    {
        // Outdates the result of a build still running. Equal values are not filtered here, so
        // each call notifies.
        ++m_version;
        m_state = value.withPrevious(m_state);
        if (m_notify)
            m_notify();
    }

protected:
    virtual QCoro::Task<T> build(Ref ref) = 0;
    [[nodiscard]] Ref ref() const { return m_ref; }

private:
    template <class> friend class detail::AsyncNotifierNode;
    AsyncValue<T> m_state;
    quint64 m_version = 0;
    // Replaced by each build. Between an invalidation and the next build it is outdated, and calls
    // that need the node throw ProviderCancelled.
    Ref m_ref;
    std::function<void()> m_notify;
};

} // namespace kv
