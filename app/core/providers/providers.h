#pragma once
#include "core/providers/async_value.h"
#include "core/providers/provider_core.h"
#include "core/providers/provider_nodes.h"

#include <type_traits>

// Shared state as lazily created providers.
//
// Declare a provider once, as a global (header: `extern KV_APP_EXPORT const ...;`, source: the definition):
//
//   const Provider<std::shared_ptr<NativeBridge>> nativeBridgeProvider{
//       [](Ref) { return std::make_shared<NativeBridge>(); }, "nativeBridgeProvider"};
//   const StreamProvider<SettingsMap> settingsMapProvider{[](StreamRef<SettingsMap> ref) {
//       auto db = ref.watch(databaseProvider);              // rebuilt when the database changes
//       auto *query = db->watchAllSettings(ref.context());  // context dies with this build
//       QObject::connect(query, &LiveQueryBase::changed, ref.context(), [ref, query] { ref.add(query->value()); });
//   }};
//   const FutureProviderFamily<std::optional<QString>> apiKeyProvider{
//       [](Ref ref, QString profileId) -> QCoro::Task<std::optional<QString>> {
//           auto store = ref.watch(secretStoreProvider);
//           co_return co_await store->read(SecretStore::profileKeyName(profileId));
//       }};
//   class ActiveConversationId : public Notifier<std::optional<QString>> {
//       std::optional<QString> build(Ref) override { return std::nullopt; }
//   };
//   const NotifierProvider<ActiveConversationId> activeConversationIdProvider;
//
// Inside a build: ref.watch(p) (value now, rebuild on change), ref.watch(p, selector) (rebuild only
// when the selected part changes), ref.read(p) (once), co_await ref.future(p) (data of an async
// provider, its error thrown), ref.notifier(p), ref.onDispose(fn), ref.context().
// Builds take Ref by value; after a co_await, a build that became outdated gets ProviderCancelled
// from its next Ref call and its result is dropped.
//
// Outside (widgets, controllers): p.read(), messagesProvider(id).read(), p.listen(this, fn),
// p.invalidate(), p.notifier().setState(...), p.node() for the `changed` signal.
// Future, stream and async notifier values are AsyncValue<T>: loading, data or error; the last data
// stays readable while reloading. Failures are never retried on their own: invalidate() retries.

namespace kv {

namespace detail {

// What every kind offers to code outside builds; acts on the current container.
template <class Self, class NodeT, class ValueT>
class ProviderOps : public ProviderBase {
public:
    using Node = NodeT;
    using Value = ValueT;

    // The current value (built on first use).
    [[nodiscard]] Value read() const { return ProviderContainer::current().node(self())->value(); }

    // Calls onChange(value) after every change, while context lives; with fireNow also right away.
    template <class F>
    QMetaObject::Connection listen(QObject *context, F onChange, bool fireNow = false) const
    {
        Node *n = ProviderContainer::current().node(self());
        QPointer<Node> guard(n);
        auto connection = QObject::connect(n, &ProviderNodeBase::changed, context, [guard, onChange] {
            if (guard)
                onChange(guard->value());
        });
        if (fireNow)
            onChange(n->value());
        return connection;
    }

    // Like listen, but calls onChange(selected) only when selector(value) changed (compared with ==):
    // a widget reacts to the part of a value it shows.
    template <class S, class F>
        requires std::is_invocable_v<F, std::decay_t<std::invoke_result_t<S, const Value &>>>
    QMetaObject::Connection listen(QObject *context, S selector, F onChange, bool fireNow = false) const
    {
        using Selected = std::decay_t<std::invoke_result_t<S, const Value &>>;
        Node *n = ProviderContainer::current().node(self());
        QPointer<Node> guard(n);
        auto last = std::make_shared<Selected>(selector(n->value()));
        auto connection = QObject::connect(n, &ProviderNodeBase::changed, context, [guard, selector, onChange, last] {
            if (!guard)
                return;
            Selected next = selector(guard->value());
            if (next == *last)
                return;
            *last = std::move(next);
            onChange(*last);
        });
        if (fireNow)
            onChange(*last);
        return connection;
    }

protected:
    using ProviderBase::ProviderBase;
    [[nodiscard]] const Self &self() const { return static_cast<const Self &>(*this); }
};

} // namespace detail

// Computed once on first use; again when something it watches changes.
template <typename T>
class Provider : public detail::ProviderOps<Provider<T>, detail::ValueNode<T>, T> {
public:
    using Build = std::function<T(Ref)>;
    using FamilyBuild = std::function<T(Ref, QString)>;

    explicit Provider(Build build, QString name = {})
        : Provider(ProviderKey{ProviderBase::nextId(), {}}, std::move(name), std::move(build)) {}
    Provider(ProviderKey key, QString name, Build build)
        : detail::ProviderOps<Provider<T>, detail::ValueNode<T>, T>(std::move(key), std::move(name))
        , m_build(std::make_shared<const Build>(std::move(build))) {}

    [[nodiscard]] std::unique_ptr<ProviderNodeBase> createNode() const override
    {
        return std::make_unique<detail::ValueNode<T>>(m_build);
    }
    [[nodiscard]] static Build bind(FamilyBuild build, QString key)
    {
        return [build, key](Ref ref) { return build(std::move(ref), key); };
    }

private:
    std::shared_ptr<const Build> m_build;
};

// The result of an asynchronous computation (a coroutine), as AsyncValue<T>.
template <typename T>
class FutureProvider : public detail::ProviderOps<FutureProvider<T>, detail::FutureNode<T>, AsyncValue<T>> {
public:
    using Data = T;
    using Build = std::function<QCoro::Task<T>(Ref)>;
    using FamilyBuild = std::function<QCoro::Task<T>(Ref, QString)>;

    explicit FutureProvider(Build build, QString name = {})
        : FutureProvider(ProviderKey{ProviderBase::nextId(), {}}, std::move(name), std::move(build)) {}
    FutureProvider(ProviderKey key, QString name, Build build)
        : detail::ProviderOps<FutureProvider<T>, detail::FutureNode<T>, AsyncValue<T>>(std::move(key), std::move(name))
        , m_build(std::make_shared<const Build>(std::move(build))) {}

    [[nodiscard]] std::unique_ptr<ProviderNodeBase> createNode() const override
    {
        return std::make_unique<detail::FutureNode<T>>(m_build);
    }
    [[nodiscard]] static Build bind(FamilyBuild build, QString key)
    {
        return [build, key](Ref ref) { return build(std::move(ref), key); };
    }

private:
    std::shared_ptr<const Build> m_build;
};

// The latest value of a live source, as AsyncValue<T>; the build connects the source and calls
// ref.add() / ref.addError().
template <typename T>
class StreamProvider : public detail::ProviderOps<StreamProvider<T>, detail::StreamNode<T>, AsyncValue<T>> {
public:
    using Data = T;
    using Build = std::function<void(StreamRef<T>)>;
    using FamilyBuild = std::function<void(StreamRef<T>, QString)>;

    explicit StreamProvider(Build build, QString name = {})
        : StreamProvider(ProviderKey{ProviderBase::nextId(), {}}, std::move(name), std::move(build)) {}
    StreamProvider(ProviderKey key, QString name, Build build)
        : detail::ProviderOps<StreamProvider<T>, detail::StreamNode<T>, AsyncValue<T>>(std::move(key), std::move(name))
        , m_build(std::make_shared<const Build>(std::move(build))) {}

    [[nodiscard]] std::unique_ptr<ProviderNodeBase> createNode() const override
    {
        return std::make_unique<detail::StreamNode<T>>(m_build);
    }
    [[nodiscard]] static Build bind(FamilyBuild build, QString key)
    {
        return [build, key](StreamRef<T> ref) { build(std::move(ref), key); };
    }

private:
    std::shared_ptr<const Build> m_build;
};

// A Notifier<T> subclass N holding a value its methods replace.
template <class N>
class NotifierProvider
    : public detail::ProviderOps<NotifierProvider<N>, detail::NotifierNode<N>, typename N::State> {
public:
    using NotifierType = N;

    explicit NotifierProvider(QString name = {})
        : detail::ProviderOps<NotifierProvider<N>, detail::NotifierNode<N>, typename N::State>(
              ProviderKey{ProviderBase::nextId(), {}}, std::move(name)) {}

    [[nodiscard]] std::unique_ptr<ProviderNodeBase> createNode() const override
    {
        return std::make_unique<detail::NotifierNode<N>>();
    }
    [[nodiscard]] N &notifier() const { return ProviderContainer::current().node(*this)->notifier(); }
};

// An AsyncNotifier<T> subclass N: an asynchronous first value, then replaced by its methods.
template <class N>
class AsyncNotifierProvider
    : public detail::ProviderOps<AsyncNotifierProvider<N>, detail::AsyncNotifierNode<N>, AsyncValue<typename N::Data>> {
public:
    using NotifierType = N;
    using Data = typename N::Data;

    explicit AsyncNotifierProvider(QString name = {})
        : detail::ProviderOps<AsyncNotifierProvider<N>, detail::AsyncNotifierNode<N>, AsyncValue<Data>>(
              ProviderKey{ProviderBase::nextId(), {}}, std::move(name)) {}

    [[nodiscard]] std::unique_ptr<ProviderNodeBase> createNode() const override
    {
        return std::make_unique<detail::AsyncNotifierNode<N>>();
    }
    [[nodiscard]] N &notifier() const { return ProviderContainer::current().node(*this)->notifier(); }
};

// One instance of P per key, created on first use of that key: `messagesProvider(conversationId)`.
template <class P>
class Family {
public:
    using Build = typename P::FamilyBuild;

    explicit Family(Build build, QString name = {})
        : m_id(ProviderBase::nextId()), m_name(std::move(name)), m_build(std::move(build)) {}

    [[nodiscard]] P operator()(const QString &key) const { return P(ProviderKey{m_id, key}, m_name, P::bind(m_build, key)); }

private:
    quint64 m_id;
    QString m_name;
    Build m_build;
};

template <typename T> using ProviderFamily = Family<Provider<T>>;
template <typename T> using FutureProviderFamily = Family<FutureProvider<T>>;
template <typename T> using StreamProviderFamily = Family<StreamProvider<T>>;

} // namespace kv
