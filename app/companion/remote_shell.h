#pragma once
#include "core/async/cancellation_token.h"
#include "core/providers/providers.h"
#include "kv_export.h"

#include <QByteArray>
#include <QCoro/QCoroAsyncGenerator>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>

namespace kv {

// A failed remote install, with one sentence for the user.
class KV_APP_EXPORT RemoteShellException : public std::exception {
public:
    explicit RemoteShellException(QString message);
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

// Installs the companion server's package over SSH: the archive goes to the remote side on
// standard input, its install script runs there, and every output line comes back as it is printed.
class KV_APP_EXPORT RemoteShell {
public:
    static constexpr const char *kInstallCancelled = "Install cancelled: ssh was stopped.";

    explicit RemoteShell(QString sshPath = QStringLiteral("/usr/bin/ssh"));

    [[nodiscard]] const QString &sshPath() const { return m_sshPath; }

    // Lines of both output channels in arrival order; ends when the client exits with 0, else
    // fails with RemoteShellException. Dropping the stream stops the lines, not the remote run.
    // Cancelling stop ends ssh at once; the stream then fails with kInstallCancelled.
    [[nodiscard]] QCoro::AsyncGenerator<QString> installPackage(QStringList arguments, QByteArray archive, QString target,
                                                                CancellationTokenPtr stop = {}) const;

    [[nodiscard]] static QStringList sshArgs(const QString &target, const QString &command);
    [[nodiscard]] static QString installCommand(const QStringList &arguments);
    [[nodiscard]] static QString describeExit(int code, const QStringList &errorLines);
    // One word for the POSIX shell: single quotes, an inner quote as '\''.
    [[nodiscard]] static QString shellQuote(const QString &word);
    // user@host, where nothing can be read as an ssh option or split by a shell.
    [[nodiscard]] static bool isValidTarget(const QString &target);

private:
    QString m_sshPath;
};

// The remote shell with the system's ssh; tests put in one with their own wrapper by setState.
class KV_APP_EXPORT RemoteShellHolder : public Notifier<std::shared_ptr<RemoteShell>> {
public:
    std::shared_ptr<RemoteShell> build(Ref) override;
};
extern KV_APP_EXPORT const NotifierProvider<RemoteShellHolder> remoteShellProvider;

} // namespace kv
