#pragma once
#include "kv_export.h"
#include "core/terminal/terminal_buffer.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

class QSocketNotifier;
class QTimer;

namespace kv {

// A pseudo-terminal that could not be made, or a shell that could not be started in it.
class KV_APP_EXPORT TerminalError : public std::runtime_error {
public:
    explicit TerminalError(const QString &message) : std::runtime_error(message.toStdString()) {}
    [[nodiscard]] QString message() const { return QString::fromUtf8(what()); }
};

// A login shell in a pseudo-terminal, bound to one emulator model that outlives restarts. The
// shell's output is read on the event loop without blocking; its exit is seen through a pidfd, so
// only this shell is ever reaped (QProcess keeps its own children).
class KV_APP_EXPORT TerminalSession : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kPreferredShell = "/bin/zsh";

    // Starts the shell at once; throws TerminalError when no pseudo-terminal can be made.
    // preferredShell is used when it exists, else the user's login shell.
    explicit TerminalSession(QString cwd, QString preferredShell = QString::fromLatin1(kPreferredShell),
                             QObject *parent = nullptr);
    ~TerminalSession() override;

    // preferred when it exists, else the passwd entry's shell, $SHELL, then "/bin/sh".
    [[nodiscard]] static QString shellFor(const QString &preferred);
    // The environment a shell gets: the tool environment made for people and colours.
    [[nodiscard]] static QStringList shellEnvironment();

    [[nodiscard]] const QString &cwd() const { return m_cwd; }
    [[nodiscard]] const QString &shell() const { return m_shell; }
    [[nodiscard]] TerminalBuffer &terminal() { return m_terminal; }
    [[nodiscard]] const TerminalBuffer &terminal() const { return m_terminal; }
    [[nodiscard]] bool hasPty() const { return m_master >= 0 || m_pid > 0; }
    [[nodiscard]] bool isRunning() const { return hasPty() && !m_exitCode; }
    [[nodiscard]] std::optional<int> exitCode() const { return m_exitCode; }
    [[nodiscard]] bool isDisposed() const { return m_disposed; }
    [[nodiscard]] qint64 pid() const { return m_pid; }

    // A new shell in the same model once the last one has exited; nothing while one runs.
    // Throws TerminalError when it cannot start (no shell, no exit code then).
    void restart();
    void clear();
    void resize(int rows, int columns);
    // Hangs up the shell's process group, closes the terminal and reaps the shell; once.
    void dispose();

Q_SIGNALS:
    // The model changed; sent once per batch of output, not per read.
    void updated();
    void exitCodeChanged();

private:
    void start();
    // Bytes read; 0 once nothing is waiting or the terminal has ended.
    std::size_t readOutput();
    void childChanged();
    void send(const char *bytes, std::size_t length);
    void flushInput();
    void closeMaster();

    QString m_cwd;
    QString m_shell;
    TerminalBuffer m_terminal;
    int m_master = -1;
    qint64 m_pid = 0;
    int m_pidfd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QSocketNotifier *m_exitNotifier = nullptr;
    QTimer *m_exitPoll = nullptr; // without pidfd support
    QByteArray m_pendingInput;
    std::optional<int> m_exitCode;
    bool m_disposed = false;
};

} // namespace kv
