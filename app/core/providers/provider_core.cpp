/*
 * Keeps lazily built values in a graph that follows its inputs. A read goes through the current
 * container to a node, whose ensureBuilt() runs the build if the node is dirty; the Ref handed to
 * that build connects the node to those it watches. Invalidation travels the other way: a node
 * drops its build state, marks itself dirty and emits changed, which invalidates its dependents,
 * and the next read computes the value again. A generation number ties each Ref to one build.
 */
#include "core/providers/provider_core.h"
#include "core/providers/async_value.h"
#include "core/error_text.h"

#include <QCoreApplication>
#include <QMetaMethod>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace kv {

QString exceptionMessage(const std::exception_ptr &error)
{
    return exceptionMessage(error, QStringLiteral("Unknown error"));
}

QString exceptionMessage(const std::exception_ptr &error, const QString &unknown)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return unknown;
    }
}

// ---- ProviderBase ----

ProviderBase::ProviderBase(ProviderKey key, QString name)
    : m_key(std::move(key))
    , m_name(std::move(name))
{
}

quint64 ProviderBase::nextId()
{
    static std::atomic<quint64> counter{0};
    return ++counter;
}

void ProviderBase::invalidate() const { ProviderContainer::current().invalidate(*this); }
void ProviderBase::dispose() const { ProviderContainer::current().dispose(*this); }
ProviderNodeBase *ProviderBase::node() const { return ProviderContainer::current().nodeOf(*this); }

// ---- Ref ----

Ref::Ref(ProviderNodeBase *node, quint64 generation)
    : m_node(node)
    , m_generation(generation)
{
}

bool Ref::mounted() const
{
    // A generation is not used twice: a Ref from generation 3 is outdated when invalidate() moves
    // the node to 4, and stays so after the rebuild as 5.
    return m_node && !m_node->m_dying && m_node->m_generation == m_generation;
}

ProviderNodeBase *Ref::self() const
{
    if (!mounted())
        throw ProviderCancelled();
    return m_node.data();
}

void Ref::watchNode(ProviderNodeBase *dep, std::function<bool()> filter) const
{
    ProviderNodeBase *me = self();
    if (dep == me)
        throw std::logic_error("a provider cannot watch itself");
    // Plain watches of one dependency share a single connection. A filtered watch has its own
    // selector and last value, so each one connects separately.
    if (!filter) {
        if (me->m_watched.contains(dep))
            return;
        me->m_watched.insert(dep);
    }
    QObject::connect(dep, &ProviderNodeBase::changed, me->m_context, [me, dep, filter] {
        // While the build waits for this dependency's data, the wait consumes its changes.
        if (me->m_awaiting.value(dep) > 0)
            return;
        if (filter && !filter())
            return;
        me->dependencyChanged(dep);
    });
}

void Ref::beginAwait(ProviderNodeBase *dep) const
{
    ++self()->m_awaiting[dep];
}

void Ref::endAwait(ProviderNodeBase *dep) const
{
    // Runs from a destructor in awaitData(), so an outdated Ref returns here instead of throwing
    // through self(). The counts now belong to a newer build.
    if (!mounted())
        return;
    auto it = m_node->m_awaiting.find(dep);
    if (it != m_node->m_awaiting.end() && --it.value() <= 0)
        m_node->m_awaiting.erase(it);
}

void Ref::invalidate(const ProviderBase &p) const
{
    self()->container()->invalidate(p);
}

void Ref::onDispose(std::function<void()> fn) const
{
    self()->m_disposers.push_back(std::move(fn));
}

QObject *Ref::context() const
{
    return self()->m_context;
}

// ---- ProviderNodeBase ----

ProviderNodeBase::~ProviderNodeBase()
{
    m_dying = true;
    tearDown();
}

Ref ProviderNodeBase::beginBuild()
{
    tearDown();
    ++m_generation;
    m_dirty = false;
    m_context = new QObject(this);
    return Ref(this, m_generation);
}

void ProviderNodeBase::ensureBuilt()
{
    if (m_dying)
        throw ProviderCancelled();
    // Set while build() is on the stack: A reading B reading A comes back here. A coroutine that
    // has suspended no longer counts as building.
    if (m_building)
        throw std::logic_error(("circular provider dependency: " + m_name).toStdString());
    if (!m_dirty)
        return;
    m_building = true;
    m_invalidateAfterBuild = false;
    try {
        build();
    } catch (...) {
        m_building = false;
        throw;
    }
    m_building = false;
    // Noted after the build returns, so a dependency read during it is listed first: if A reads B,
    // the order is B, A, and the container's destructor walks it backwards.
    if (!m_everBuilt) {
        m_everBuilt = true;
        if (m_container)
            m_container->noteBuilt(this);
    }
    if (m_invalidateAfterBuild) {
        m_invalidateAfterBuild = false;
        invalidate();
    }
}

void ProviderNodeBase::invalidate()
{
    if (m_dying)
        return;
    if (m_building) {
        // An input changed under the running build: finish it, then drop it.
        m_invalidateAfterBuild = true;
        return;
    }
    // A dirty node holds no build to drop, so a second changed input causes no second signal.
    if (m_dirty)
        return;
    // Disposers run before the generation moves on, so their Ref is still mounted. The node turns
    // dirty before changed goes out, because a listener may read it inside the signal.
    tearDown();
    ++m_generation;
    m_dirty = true;
    Q_EMIT changed();
}

void ProviderNodeBase::notifyChanged()
{
    if (!m_building && !m_dying)
        Q_EMIT changed();
}

bool ProviderNodeBase::isWatched() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&ProviderNodeBase::changed));
}

void ProviderNodeBase::dependencyChanged(ProviderNodeBase *)
{
    invalidate();
}

void ProviderNodeBase::tearDown()
{
    // Moved to a local first, so a disposer that leads back into tearDown() does not run the list
    // twice. Newest first, as later ones may rely on earlier ones.
    auto disposers = std::move(m_disposers);
    m_disposers.clear();
    for (auto it = disposers.rbegin(); it != disposers.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
            // A failing clean-up must not keep the others from running.
        }
    }
    // Cuts the connections made with this context, including the watches, once the disposers are
    // done with it.
    delete m_context;
    m_context = nullptr;
    m_watched.clear();
    m_awaiting.clear();
}

// ---- ProviderContainer ----

namespace {
std::vector<ProviderContainer *> &scopeStack()
{
    static std::vector<ProviderContainer *> stack;
    return stack;
}
} // namespace

ProviderContainer::ProviderContainer() = default;

ProviderContainer::~ProviderContainer()
{
    // Dependents finish building after what they depend on: drop them first.
    std::vector<ProviderNodeBase *> order;
    for (ProviderNodeBase *n : std::as_const(m_nodes))
        if (!n->m_everBuilt)
            order.push_back(n);
    order.insert(order.end(), m_buildOrder.rbegin(), m_buildOrder.rend());
    m_nodes.clear();
    m_buildOrder.clear();
    // Three passes: once all are marked dying, none can be rebuilt or signal through invalidate();
    // then disposers run while each node object still exists; only then are they deleted.
    for (ProviderNodeBase *n : order)
        n->m_dying = true;
    for (ProviderNodeBase *n : order)
        n->tearDown();
    for (ProviderNodeBase *n : order)
        delete n;
}

ProviderContainer &ProviderContainer::current()
{
    if (!scopeStack().empty())
        return *scopeStack().back();
    static QPointer<ProviderContainer> process;
    // The QPointer turns null when the application object deletes the container, and the next call
    // then makes a fresh one.
    if (!process) {
        process = new ProviderContainer();
        // Instances live until the application object goes.
        if (QCoreApplication::instance())
            process->setParent(QCoreApplication::instance());
    }
    return *process;
}

ProviderNodeBase *ProviderContainer::nodeOf(const ProviderBase &p)
{
    if (ProviderNodeBase *n = find(p.key()))
        return n;
    return insert(p.key(), p.name(), p.createNode());
}

ProviderNodeBase *ProviderContainer::insert(const ProviderKey &key, const QString &name,
                                            std::unique_ptr<ProviderNodeBase> node)
{
    node->m_container = this;
    node->m_name = name.isEmpty() ? QStringLiteral("provider#%1").arg(key.id) : name;
    if (!key.arg.isEmpty())
        node->m_name += QStringLiteral("(%1)").arg(key.arg);
    ProviderNodeBase *raw = node.release();
    m_nodes.insert(key, raw);
    return raw;
}

void ProviderContainer::noteBuilt(ProviderNodeBase *node)
{
    m_buildOrder.push_back(node);
}

void ProviderContainer::invalidate(const ProviderBase &p)
{
    if (ProviderNodeBase *n = find(p.key()))
        n->invalidate();
}

void ProviderContainer::dispose(const ProviderBase &p)
{
    ProviderNodeBase *n = find(p.key());
    if (!n)
        return;
    if (n->m_building)
        throw std::logic_error("a provider cannot be disposed while it builds");
    remove(p.key(), n);
}

void ProviderContainer::remove(const ProviderKey &key, ProviderNodeBase *n)
{
    n->invalidate(); // dependents rebuild (and recreate it) on their next read
    m_nodes.remove(key);
    m_buildOrder.erase(std::remove(m_buildOrder.begin(), m_buildOrder.end(), n), m_buildOrder.end());
    n->m_dying = true;
    n->tearDown();
    delete n;
}

void ProviderContainer::disposeUnwatched(const QString &key)
{
    // Providers outside a family have an empty arg, so an empty key would match them all.
    if (key.isEmpty())
        return;
    // A dependent going away can leave what it watched unwatched: again until nothing goes.
    for (bool disposed = true; disposed;) {
        disposed = false;
        // A copy of the keys, because remove() changes the map. If a view watches messages under
        // the same key and messages comes up first, the first round drops the view and the second
        // the messages.
        const QList<ProviderKey> keys = m_nodes.keys();
        for (const ProviderKey &k : keys) {
            ProviderNodeBase *n = k.arg == key ? find(k) : nullptr;
            if (!n || n->m_building || n->isWatched())
                continue;
            remove(k, n);
            disposed = true;
        }
    }
}

// ---- ProviderScope ----

ProviderScope::ProviderScope()
    : m_container(std::make_unique<ProviderContainer>())
{
    scopeStack().push_back(m_container.get());
}

ProviderScope::~ProviderScope()
{
    auto &stack = scopeStack();
    // Erased by value, not popped, so scopes may end in another order than they began. The
    // container is destroyed after this, when it is no longer current.
    stack.erase(std::remove(stack.begin(), stack.end(), m_container.get()), stack.end());
}

// ---- NextChange ----

void detail::NextChange::await_suspend(std::coroutine_handle<> h)
{
    struct State {
        QMetaObject::Connection onChange;
        QMetaObject::Connection onDestroy;
        bool fired = false;
    };
    auto state = std::make_shared<State>();
    auto resume = [state, h] {
        auto s = state;
        auto handle = h;
        if (s->fired)
            return;
        // Set before resuming: a coroutine handle may be resumed just once per suspension, while
        // changed and destroyed can both arrive.
        s->fired = true;
        QObject::disconnect(s->onChange);
        QObject::disconnect(s->onDestroy);
        handle.resume();
    };
    state->onChange = QObject::connect(m_node.data(), &ProviderNodeBase::changed, resume);
    state->onDestroy = QObject::connect(m_node.data(), &QObject::destroyed, resume);
}

} // namespace kv
