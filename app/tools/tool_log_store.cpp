/*
 * Stores a tool call's output as a UTF-8 text file in a folder per conversation. A write first
 * awaits the root folder from the function given at construction, then builds the path from
 * sanitised ids and hands the file work to a pool thread. The worker reports failure as text,
 * which the coroutine turns into an exception for its awaiting caller.
 */
#include "tools/tool_log_store.h"

#include "core/async/work_pool.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <stdexcept>

namespace kv {

ToolLogStore::ToolLogStore(Root root) : m_root(std::move(root)) {}

namespace {

QCoro::Task<QString> appSupportLogRoot()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // With an empty base the result would be "/tool-logs", at the top of the file system.
    if (base.isEmpty())
        throw std::runtime_error("The application data folder could not be found.");
    co_return base + QStringLiteral("/tool-logs");
}

// Empty on success, else the reason.
QString writeFile(const QString &folder, const QString &path, const QString &text)
{
    if (!QDir().mkpath(folder))
        return QStringLiteral("Could not create the folder ") + folder;
    // QSaveFile writes to a temporary file, so an early return below leaves an earlier log at this
    // path untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size())
        return file.errorString();
    // Only the commit puts the new content in place under the final name.
    if (!file.commit())
        return file.errorString();
    return {};
}

} // namespace

// Passes the function, not its result: the folder is looked up at each write, and a failed lookup
// surfaces there.
ToolLogStore ToolLogStore::appSupport()
{
    return ToolLogStore(&appSupportLogRoot);
}

QCoro::Task<QString> ToolLogStore::root() const
{
    if (!m_root)
        throw std::runtime_error("The tool log folder is not set.");
    co_return co_await m_root();
}

QString ToolLogStore::safeName(const QString &name)
{
    QString out = name;
    for (QChar &c : out) {
        // Plain ASCII ranges, so accented letters are replaced too: "a/é:1" becomes "a___1".
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.'
            || u == '_' || u == '-';
        if (!ok)
            c = QLatin1Char('_');
    }
    // One underscore more than the length keeps the three cases apart: "" gives "_", "." gives
    // "__" and ".." gives "___".
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        out = QString(out.size() + 1, QLatin1Char('_'));
    return out;
}

QCoro::Task<QString> ToolLogStore::write(QString conversationId, std::optional<QString> callId, QString text) const
{
    // Shared by all stores in the process, hence atomic.
    static std::atomic<quint64> unnamed{0};
    const QString rootFolder = co_await root();
    QString file;
    if (callId && !callId->isEmpty()) {
        file = safeName(*callId);
    } else {
        // Parallel calls without ids share a millisecond; the counter keeps their logs apart.
        file = QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('-')
            + QString::number(++unnamed);
    }
    const QString folder = rootFolder + QLatin1Char('/') + safeName(conversationId);
    const QString path = folder + QLatin1Char('/') + file + QStringLiteral(".txt");
    // Outputs run to megabytes: write off the event loop.
    const QString failure = co_await QtConcurrent::run(toolPool(), &writeFile, folder, path, std::move(text));
    if (!failure.isEmpty())
        throw std::runtime_error(failure.toStdString());
    co_return path;
}

} // namespace kv
