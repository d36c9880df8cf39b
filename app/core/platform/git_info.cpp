/*
 * Finds the branch or detached commit of a folder by walking up to the nearest usable .git entry
 * and parsing its HEAD text. readNow does the blocking work and follows a .git file's "gitdir:"
 * line to the real directory. read runs readNow on the tool pool and brings its result or
 * exception back to the awaiting coroutine. Parsing and labelling touch no files.
 */
#include "core/platform/git_info.h"

#include "core/async/work_pool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <stdexcept>
#include <variant>

namespace kv {

namespace {

constexpr int kMaxFolders = 40;

// Strict UTF-8: a file that is not text counts as unreadable.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw std::runtime_error(QStringLiteral("Cannot read %1: it is not UTF-8 text").arg(path).toStdString());
    return text;
}

} // namespace

std::optional<QString> GitInfo::label() const
{
    if (branch)
        return branch;
    if (detachedHash)
        return QStringLiteral("detached @ ") + *detachedHash;
    return std::nullopt;
}

GitInfo GitInfo::parseHead(const QString &text)
{
    GitInfo info;
    info.isRepository = true;
    if (text.startsWith(QLatin1String("ref:"))) {
        // Drops "ref:" (4 characters) and, for a branch, "refs/heads/" (11): "ref:
        // refs/heads/feature/x" gives "feature/x". A ref outside refs/heads/ keeps its full name.
        QString ref = text.mid(4).trimmed();
        if (ref.startsWith(QLatin1String("refs/heads/")))
            ref = ref.mid(11);
        info.branch = ref;
        return info;
    }
    static const QRegularExpression hash(QStringLiteral("^[0-9a-f]{7,40}$"));
    // Text that is neither a ref nor a hash leaves isRepository true with both optionals empty, so
    // label() gives none.
    if (hash.match(text).hasMatch())
        info.detachedHash = text.left(7);
    return info;
}

GitInfo GitInfo::fromGitDir(const QString &dir)
{
    const QString head = QDir(dir).filePath(QStringLiteral("HEAD"));
    // Without a HEAD the result says "no repository", and readNow returns it as it is: the parents
    // are not searched further.
    if (!QFileInfo::exists(head))
        return {};
    return parseHead(readText(head).trimmed());
}

GitInfo GitInfo::readNow(const QString &folder)
{
    QString current = QDir::cleanPath(QDir(folder).absolutePath());
    for (int i = 0; i < kMaxFolders; ++i) {
        const QString entry = QDir(current).filePath(QStringLiteral(".git"));
        const QFileInfo info(entry); // follows links
        if (info.isDir())
            return fromGitDir(entry);
        if (info.isFile()) {
            const QString text = readText(entry).trimmed();
            if (text.startsWith(QLatin1String("gitdir:"))) {
                const QString target = text.mid(7).trimmed();
                // A relative target counts from the folder holding the .git file, not from the
                // working directory: "gitdir: ../x" in /a/b/.git leads to /a/x.
                const QString dir = QDir::isAbsolutePath(target) ? QDir::cleanPath(target)
                                                                 : QDir::cleanPath(QDir(current).filePath(target));
                return fromGitDir(dir);
            }
        }
        const QString parent = QFileInfo(current).dir().absolutePath();
        // The root is its own parent, which ends the walk before the folder limit does.
        if (parent == current)
            break;
        current = parent;
    }
    return {};
}

QCoro::Task<GitInfo> GitInfo::read(QString folder)
{
    using Outcome = std::variant<GitInfo, std::exception_ptr>;
    auto work = [folder]() -> Outcome {
        try {
            return readNow(folder);
        } catch (...) {
            // Carried as a value, so the awaiting side rethrows the very exception that readNow
            // threw.
            return std::current_exception();
        }
    };
    const Outcome outcome = co_await QtConcurrent::run(toolPool(), work);
    if (const auto *error = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*error);
    co_return std::get<GitInfo>(outcome);
}

} // namespace kv
