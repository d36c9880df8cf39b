#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace kv {

class ProviderContainer;
class ProviderNodeBase;

// Which instance: the provider, and for a family member its key.
struct ProviderKey {
    quint64 id = 0;
    QString arg;
    friend bool operator==(const ProviderKey &, const ProviderKey &) = default;
};
inline size_t qHash(const ProviderKey &k, size_t seed = 0) { return qHashMulti(seed, k.id, k.arg); }

// Thrown into a build that is no longer current (its provider was invalidated, rebuilt or disposed)
// when it touches its Ref again; the framework swallows it.
class KV_APP_EXPORT ProviderCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "provider build is outdated"; }
};

// What a provider is (its build function); instances live in a ProviderContainer.
class KV_APP_EXPORT ProviderBase {
public:
    virtual ~ProviderBase() = default;
    [[nodiscard]] const ProviderKey &key() const { return m_key; }
    [[nodiscard]] const QString &name() const { return m_name; }
    [[nodiscard]] virtual std::unique_ptr<ProviderNodeBase> createNode() const = 0;

    // The instance in the current container: dropped and rebuilt on next use / removed now.
    void invalidate() const;
    void dispose() const;
    // The instance's QObject (created on first use, not built yet); connect to its `changed` signal.
    [[nodiscard]] ProviderNodeBase *node() const;

    [[nodiscard]] static quint64 nextId();

protected:
    ProviderBase(ProviderKey key, QString name);

private:
    ProviderKey m_key;
    QString m_name;
};

// Handle a build uses to reach other providers. Cheap to copy; take it by value in coroutines.
// Once the build is outdated every call throws ProviderCancelled, so code after a co_await
// cannot act on stale inputs.
class KV_APP_EXPORT Ref {
public:
    Ref() = default;
    Ref(ProviderNodeBase *node, quint64 generation);

    // Current value of p; this provider is built again whenever p changes.
    template <class P> typename P::Value watch(const P &p) const;
    // Same, but rebuilt only when selector(value of p) changes (compared with ==).
    template <class P, class F> auto watch(const P &p, F selector) const;
    // Current value of p, taken once.
    template <class P> typename P::Value read(const P &p) const;
    // Watches an asynchronous provider and waits for its data; its error is thrown.
    template <class P> QCoro::Task<typename P::Data> future(const P &p) const;
    // The notifier object of a notifier provider (to call its methods).
    template <class P> typename P::NotifierType &notifier(const P &p) const;
    void invalidate(const ProviderBase &p) const;

    // Runs when this build is dropped (invalidated, rebuilt, disposed or at exit).
    void onDispose(std::function<void()> fn) const;
    // Lives as long as this build: a context object for signal connections.
    [[nodiscard]] QObject *context() const;
    // False once this build is outdated.
    [[nodiscard]] bool mounted() const;
    [[nodiscard]] quint64 generation() const { return m_generation; }

protected:
    [[nodiscard]] ProviderNodeBase *self() const; // throws ProviderCancelled when not mounted
    void watchNode(ProviderNodeBase *dep, std::function<bool()> filter) const;
    void beginAwait(ProviderNodeBase *dep) const;
    void endAwait(ProviderNodeBase *dep) const;

private:
    template <class P> static QCoro::Task<typename P::Data> awaitData(Ref ref, P p);
    QPointer<ProviderNodeBase> m_node;
    quint64 m_generation = 0;
};

// One instance of a provider: holds the value, the dependencies of the current build and the
// `changed` signal. Values are rebuilt lazily: invalidation only marks the instance and signals.
class KV_APP_EXPORT ProviderNodeBase : public QObject {
    Q_OBJECT
public:
    ~ProviderNodeBase() override;

    [[nodiscard]] const QString &name() const { return m_name; }
    [[nodiscard]] quint64 generation() const { return m_generation; }
    [[nodiscard]] bool isBuilding() const { return m_building; }
    [[nodiscard]] ProviderContainer *container() const { return m_container; }

    // Drops the current value (running disposers, cancelling pending results) and signals change;
    // the next read builds it again.
    void invalidate();

Q_SIGNALS:
    void changed();

protected:
    ProviderNodeBase() = default;
    [[nodiscard]] Ref beginBuild();
    void ensureBuilt();
    virtual void build() = 0;
    // Emits changed, except during the build the reader is waiting for.
    void notifyChanged();
    // True while a listener, a dependent's build or an awaiting reader is connected.
    [[nodiscard]] bool isWatched() const;

private:
    friend class Ref;
    friend class ProviderContainer;
    void tearDown();
    void dependencyChanged(ProviderNodeBase *dep);

    ProviderContainer *m_container = nullptr;
    QString m_name;
    QObject *m_context = nullptr;
    std::vector<std::function<void()>> m_disposers;
    QSet<ProviderNodeBase *> m_watched;
    QHash<ProviderNodeBase *, int> m_awaiting;
    quint64 m_generation = 0;
    bool m_dirty = true;
    bool m_building = false;
    bool m_everBuilt = false;
    bool m_dying = false;
    bool m_invalidateAfterBuild = false;
};

// The set of live provider instances. One process-wide container serves the application;
// a ProviderScope puts a fresh one in front (tests).
class KV_APP_EXPORT ProviderContainer : public QObject {
    Q_OBJECT
public:
    ProviderContainer();
    ~ProviderContainer() override; // disposes dependents before what they depend on

    [[nodiscard]] static ProviderContainer &current();

    template <class P> typename P::Node *node(const P &p)
    {
        if (ProviderNodeBase *n = find(p.key()))
            return static_cast<typename P::Node *>(n);
        return static_cast<typename P::Node *>(insert(p.key(), p.name(), p.createNode()));
    }
    [[nodiscard]] ProviderNodeBase *nodeOf(const ProviderBase &p);
    [[nodiscard]] bool contains(const ProviderBase &p) const { return m_nodes.contains(p.key()); }
    void invalidate(const ProviderBase &p);
    void dispose(const ProviderBase &p);
    // Disposes the family members keyed by `key` that nothing listens to, watches or awaits any
    // more (the state of a closed screen); the next use builds them again.
    void disposeUnwatched(const QString &key);

private:
    friend class ProviderNodeBase;
    friend class ProviderScope;
    [[nodiscard]] ProviderNodeBase *find(const ProviderKey &key) const { return m_nodes.value(key); }
    ProviderNodeBase *insert(const ProviderKey &key, const QString &name, std::unique_ptr<ProviderNodeBase> node);
    void remove(const ProviderKey &key, ProviderNodeBase *node);
    void noteBuilt(ProviderNodeBase *node);

    QHash<ProviderKey, ProviderNodeBase *> m_nodes;
    std::vector<ProviderNodeBase *> m_buildOrder;
};

// Makes a fresh container current for its lifetime (a test function's own providers).
class KV_APP_EXPORT ProviderScope {
public:
    ProviderScope();
    ~ProviderScope();
    ProviderScope(const ProviderScope &) = delete;
    ProviderScope &operator=(const ProviderScope &) = delete;
    [[nodiscard]] ProviderContainer &container() { return *m_container; }

private:
    std::unique_ptr<ProviderContainer> m_container;
};

namespace detail {

// Resumes the awaiting coroutine on the node's next `changed` or its destruction.
class KV_APP_EXPORT NextChange {
public:
    explicit NextChange(ProviderNodeBase *node) : m_node(node) {}
    bool await_ready() const noexcept { return m_node.isNull(); }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}

private:
    QPointer<ProviderNodeBase> m_node;
};

} // namespace detail

// ---- Ref templates ----

template <class P> typename P::Value Ref::watch(const P &p) const
{
    auto *dep = self()->container()->node(p);
    watchNode(dep, {});
    return dep->value();
}

template <class P, class F> auto Ref::watch(const P &p, F selector) const
{
    auto *dep = self()->container()->node(p);
    using Selected = std::decay_t<decltype(selector(dep->value()))>;
    auto last = std::make_shared<Selected>(selector(dep->value()));
    QPointer<ProviderNodeBase> guard(dep);
    watchNode(dep, [guard, dep, last, selector]() {
        if (!guard)
            return true;
        Selected next = selector(static_cast<typename P::Node *>(dep)->value());
        if (next == *last)
            return false;
        *last = std::move(next);
        return true;
    });
    return *last;
}

template <class P> typename P::Value Ref::read(const P &p) const
{
    return self()->container()->node(p)->value();
}

template <class P> typename P::NotifierType &Ref::notifier(const P &p) const
{
    return self()->container()->node(p)->notifier();
}

template <class P> QCoro::Task<typename P::Data> Ref::future(const P &p) const
{
    return awaitData<P>(*this, p);
}

template <class P> QCoro::Task<typename P::Data> Ref::awaitData(Ref ref, P p)
{
    auto *dep = ref.self()->container()->node(p);
    ref.watchNode(dep, {});
    QPointer<ProviderNodeBase> guard(dep);
    ref.beginAwait(dep);
    struct EndAwait {
        Ref ref;
        QPointer<ProviderNodeBase> dep;
        ~EndAwait() { if (dep) ref.endAwait(dep); }
    } end{ref, guard};
    for (;;) {
        auto value = static_cast<typename P::Node *>(dep)->value();
        if (!value.isLoading())
            co_return value.requireValue();
        co_await detail::NextChange(dep);
        if (!guard || !ref.mounted())
            throw ProviderCancelled();
    }
}

} // namespace kv
