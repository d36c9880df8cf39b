#pragma once
#include "kv_export.h"
#include "core/providers/providers.h"
#include "core/terminal/terminal_session.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QString>

#include <memory>

namespace kv {

using TerminalSessions = QMap<QString, std::shared_ptr<TerminalSession>>;

// Every conversation's shell for the life of the application: hiding the pane or opening another
// chat leaves it running. Each change replaces the map, so watchers see every open and close.
// A chat that is deleted, however (its menu, "Delete all data", another computer's sync), ends
// its shell: the registry checks its chats after every write to the conversations.
class KV_APP_EXPORT TerminalRegistry : public Notifier<TerminalSessions> {
public:
    TerminalRegistry();
    ~TerminalRegistry() override;

    [[nodiscard]] std::shared_ptr<TerminalSession> get(const QString &conversationId) const;
    // The conversation's session; a new one started in directory when it has none (the directory
    // is ignored otherwise). Throws TerminalError when the shell cannot start.
    std::shared_ptr<TerminalSession> open(const QString &conversationId, const QString &directory);
    void close(const QString &conversationId);
    void disposeAll();

protected:
    TerminalSessions build(Ref) override { return {}; }

private:
    void watchConversations();
    static QCoro::Task<> closeDeleted(QPointer<QObject> alive, TerminalRegistry *registry, QStringList ids);

    // Lives and dies with the registry; connections to the store hang off it.
    std::unique_ptr<QObject> m_watch;
    bool m_watching = false;
};

extern KV_APP_EXPORT const NotifierProvider<TerminalRegistry> terminalRegistryProvider;

// Where the conversation's shell starts: its project folder (the bookmark's answer when it has
// one), else HOME, else "/". Returns the existing session when there is one.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::shared_ptr<TerminalSession>> openTerminalFor(QString conversationId);

} // namespace kv
