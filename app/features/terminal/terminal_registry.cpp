/*
 * Holds the shells in a map from conversation id to session, and decides where a new one starts.
 * openTerminalFor() looks for a session, reads the conversation for a folder and then calls
 * open(), which adds to the map; close() ends a shell and removes it. The first new shell also
 * starts the watch on the conversations table, which closes shells whose conversation is gone.
 */
#include "features/terminal/terminal_registry.h"

#include "core/platform/native_bridge.h"
#include "core/state/app_providers.h"
#include "data/app_database.h"

namespace kv {

const NotifierProvider<TerminalRegistry> terminalRegistryProvider{QStringLiteral("terminalRegistryProvider")};

TerminalRegistry::TerminalRegistry() : m_watch(std::make_unique<QObject>()) { }

TerminalRegistry::~TerminalRegistry() { disposeAll(); }

void TerminalRegistry::watchConversations()
{
    if (m_watching)
        return;
    m_watching = true;
    QObject::connect(databaseProvider.read().get(), &AppDatabase::tablesChanged, m_watch.get(),
                     [this](const QStringList &tables) {
                         if (!tables.contains(QStringLiteral("conversations")) || state().isEmpty())
                             return;
                         (void)closeDeleted(QPointer<QObject>(m_watch.get()), this, state().keys());
                     });
}

// Each read may suspend, and the registry may be destroyed meanwhile. alive points to m_watch,
// which dies with it, so registry is touched only after alive is tested. The ids are a copy
// because close() replaces the map during the loop.
QCoro::Task<> TerminalRegistry::closeDeleted(QPointer<QObject> alive, TerminalRegistry *registry, QStringList ids)
{
    const auto db = databaseProvider.read();
    for (const QString &id : ids) {
        std::optional<Conversation> row;
        try {
            row = co_await db->getConversation(id);
        } catch (...) {
            continue; // a failed read ends nothing
        }
        if (!alive)
            co_return;
        if (!row)
            registry->close(id);
    }
}

std::shared_ptr<TerminalSession> TerminalRegistry::get(const QString &conversationId) const
{
    return state().value(conversationId);
}

std::shared_ptr<TerminalSession> TerminalRegistry::open(const QString &conversationId, const QString &directory)
{
    if (auto existing = get(conversationId))
        return existing;
    // Nothing is stored before this line, so a shell that cannot start leaves the map as it was.
    auto session = std::make_shared<TerminalSession>(directory);
    watchConversations();
    TerminalSessions next = state();
    next.insert(conversationId, session);
    setState(std::move(next));
    return session;
}

void TerminalRegistry::close(const QString &conversationId)
{
    const auto session = get(conversationId);
    if (!session)
        return;
    // Ended explicitly: a pane may still hold the session, so dropping the map's pointer alone
    // would not destroy it.
    session->dispose();
    TerminalSessions next = state();
    next.remove(conversationId);
    setState(std::move(next));
}

void TerminalRegistry::disposeAll()
{
    for (const auto &session : state())
        session->dispose();
    if (!state().isEmpty())
        setState({});
}

QCoro::Task<std::shared_ptr<TerminalSession>> openTerminalFor(QString conversationId)
{
    if (auto existing = terminalRegistryProvider.notifier().get(conversationId))
        co_return existing;
    const auto db = databaseProvider.read();
    const std::optional<Conversation> row = co_await db->getConversation(conversationId);
    std::optional<QString> path = row ? row->projectPath : std::nullopt;
    // A bookmark that gives no answer leaves the stored path in place.
    if (row && path && row->projectBookmark && !row->projectBookmark->isEmpty()) {
        const auto bridge = nativeBridgeProvider.read();
        if (const std::optional<QString> resolved = co_await bridge->resolveBookmark(*row->projectBookmark))
            path = resolved;
    }
    QString directory = path.value_or(QString());
    if (directory.isEmpty())
        directory = qEnvironmentVariable("HOME");
    if (directory.isEmpty())
        directory = QStringLiteral("/");
    // A second call that overlapped this one finds the first one's session here.
    co_return terminalRegistryProvider.notifier().open(conversationId, directory);
}

} // namespace kv
