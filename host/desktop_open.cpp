/*
 * Hands files and folders to the desktop, but diverts what would run as a program to the file
 * manager. openPath makes the path absolute, asks isLaunchable, and then either opens the item or
 * awaits revealPath. revealPath calls the file manager over the session bus and falls back to
 * opening the parent folder. The launch test combines name, permission bit, first bytes and MIME
 * type, and one hit is enough.
 */
#include "desktop_open.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

namespace kv::host {
namespace {

bool hasScriptSuffix(const QFileInfo &info)
{
    // Compared with the lower-cased last suffix, so "Setup.EXE" and "notes.txt.sh" both match.
    static const QStringList suffixes = {
        QStringLiteral("sh"),  QStringLiteral("bash"), QStringLiteral("zsh"),   QStringLiteral("ksh"),
        QStringLiteral("csh"), QStringLiteral("tcsh"), QStringLiteral("fish"),  QStringLiteral("py"),
        QStringLiteral("pyw"), QStringLiteral("pl"),   QStringLiteral("rb"),    QStringLiteral("php"),
        QStringLiteral("lua"), QStringLiteral("tcl"),  QStringLiteral("run"),   QStringLiteral("command"),
        QStringLiteral("bin"), QStringLiteral("appimage"), QStringLiteral("jar"), QStringLiteral("exe"),
        QStringLiteral("msi"), QStringLiteral("bat"),  QStringLiteral("cmd"),   QStringLiteral("ps1"),
        QStringLiteral("vbs"), QStringLiteral("desktop"),
    };
    return suffixes.contains(info.suffix().toLower());
}

bool startsWithShebang(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened, or holds fewer than two bytes, counts as having no shebang.
    return file.open(QIODevice::ReadOnly) && file.read(2) == "#!";
}

bool hasLaunchableType(const QString &path)
{
    static const QStringList types = {
        QStringLiteral("application/x-executable"),  QStringLiteral("application/x-sharedlib"),
        QStringLiteral("application/x-shellscript"), QStringLiteral("application/x-desktop"),
        QStringLiteral("application/x-ms-dos-executable"),
    };
    // The type check uses inherits, so types derived from a listed one match as well.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    for (const QString &name : types) {
        if (type.inherits(name))
            return true;
    }
    return false;
}

void openParentFolder(const QString &absolutePath)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(absolutePath).absolutePath()));
}

} // namespace

bool isLaunchable(const QString &absolutePath)
{
    const QFileInfo info(absolutePath);
    // Must come first: folders usually carry the executable bit and would otherwise count as
    // programs.
    if (info.isDir())
        return false;
    // Tested before existence, so a missing "a.sh" is launchable while a missing "a.txt" is not.
    if (hasScriptSuffix(info))
        return true;
    if (!info.exists())
        return false;
    return info.isExecutable() || startsWithShebang(absolutePath) || hasLaunchableType(absolutePath);
}

// The path is taken by value because the coroutine can suspend, and a reference might not outlive
// the caller's string.
QCoro::Task<> openPath(QString path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (isLaunchable(absolute)) {
        co_await revealPath(absolute);
        co_return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(absolute));
}

QCoro::Task<> revealPath(QString path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openParentFolder(absolute);
        co_return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, which is left empty here.
    call << QStringList{QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)} << QString();
    // Starting a file manager by activation can take a few seconds.
    const QDBusMessage reply = co_await bus.asyncCall(call, 10000);
    // A timeout arrives as an error reply too, so a file manager silent for ten seconds also leads
    // to the parent folder.
    if (reply.type() == QDBusMessage::ErrorMessage)
        openParentFolder(absolute);
}

} // namespace kv::host
