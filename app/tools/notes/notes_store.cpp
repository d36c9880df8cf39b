#include "tools/notes/notes_store.h"

#include "tools/off_thread.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <mutex>

namespace kv {

namespace {

const QString kProject = QStringLiteral("project");
const QString kGlobal = QStringLiteral("global");

// Read-modify-write of one note runs under the lock of its path, so two appends in one round both land.
std::mutex &lockFor(const QString &path)
{
    static std::array<std::mutex, 64> stripes;
    return stripes[qHash(path) % stripes.size()];
}

std::mutex &excludeLock()
{
    static std::mutex m;
    return m;
}

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Missing file: absent. Unreadable: throws.
std::optional<QByteArray> readBytes(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

QString readUtf8(const QString &path)
{
    const auto bytes = readBytes(path);
    if (!bytes)
        fail(QStringLiteral("Could not read %1: the file does not exist").arg(path));
    auto text = decodeUtf8(*bytes);
    if (!text)
        throw NoteReadError(QStringLiteral("%1 is not valid UTF-8").arg(path).toStdString());
    return *text;
}

void writeAtomically(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    file.write(text.toUtf8());
    if (!file.commit())
        fail(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}

QStringList splitLines(const QString &text)
{
    static const QRegularExpression ends(QStringLiteral("\\r\\n|\\r|\\n"));
    return text.split(ends);
}

QString trimRight(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

void keepOutOfGit(const QString &projectRoot)
{
    const QString gitDir = projectRoot + QStringLiteral("/.git");
    if (!QFileInfo(gitDir).isDir())
        return;
    std::lock_guard lock(excludeLock());
    const QString path = gitDir + QStringLiteral("/info/exclude");
    QString existing;
    if (const auto bytes = readBytes(path))
        existing = QString::fromUtf8(*bytes);
    for (const QString &line : existing.split(u'\n')) {
        const QString t = line.trimmed();
        if (t == QLatin1String("/.korvane/") || t == QLatin1String(".korvane/") || t == QLatin1String(".korvane"))
            return;
    }
    if (!existing.isEmpty() && !existing.endsWith(u'\n'))
        existing += u'\n';
    writeAtomically(path, existing + QStringLiteral("/.korvane/\n"));
}

QList<NoteSummary> listScope(const QString &scope, const QString &folder)
{
    QList<NoteSummary> out;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
    QList<QFileInfo> notes;
    for (const QFileInfo &entry : entries)
        if (entry.isFile() && entry.fileName().endsWith(QLatin1String(".md")))
            notes.append(entry);
    std::sort(notes.begin(), notes.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.absoluteFilePath() < b.absoluteFilePath(); });
    for (const QFileInfo &entry : notes) {
        QString firstLine;
        try {
            if (const auto bytes = readBytes(entry.absoluteFilePath()))
                if (const auto text = decodeUtf8(*bytes))
                    for (const QString &line : splitLines(*text))
                        if (!line.trimmed().isEmpty()) {
                            firstLine = line.trimmed();
                            break;
                        }
        } catch (const std::exception &) {
        }
        QString topic = entry.fileName();
        topic.chop(3);
        out.append(NoteSummary{scope, topic, firstLine, entry.size(), entry.absoluteFilePath(), entry.lastModified()});
    }
    return out;
}

} // namespace

NoteTooLarge::NoteTooLarge(qsizetype length)
    : std::runtime_error(QStringLiteral("Note would be %1 bytes; the limit is %2. Condense it and write again.")
                             .arg(length)
                             .arg(NotesStore::kMaxChars)
                             .toStdString()),
      m_length(length)
{
}

QString NoteTooLarge::message() const
{
    return QString::fromUtf8(what());
}

NoteArgumentError::NoteArgumentError(const QString &message) : std::invalid_argument(message.toStdString()) {}

NotesStore::NotesStore(std::optional<QString> projectRoot, QString globalDir)
    : m_projectRoot(std::move(projectRoot)), m_globalDir(std::move(globalDir))
{
}

QCoro::Task<NotesStore> NotesStore::forApp(std::optional<QString> projectRoot)
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data.isEmpty())
        throw std::runtime_error("The application data folder is unknown");
    co_return NotesStore(std::move(projectRoot), data + QStringLiteral("/notes"));
}

std::optional<QString> NotesStore::normalizeTopic(const QString &topic)
{
    static const QRegularExpression separators(QStringLiteral(R"([\s/\\]+)"));
    static const QRegularExpression unusable(QStringLiteral("[^a-z0-9_-]"));
    static const QRegularExpression dashes(QStringLiteral("-{2,}"));
    static const QRegularExpression edges(QStringLiteral("^-+|-+$"));
    QString t = topic.trimmed().toLower();
    if (t.endsWith(QLatin1String(".md")))
        t.chop(3);
    t.replace(separators, QStringLiteral("-"));
    t.remove(unusable);
    t.replace(dashes, QStringLiteral("-"));
    t.remove(edges);
    if (t.isEmpty() || t.size() > 64)
        return std::nullopt;
    return t;
}

std::optional<QString> NotesStore::dirFor(const QString &scope) const
{
    if (scope == kGlobal)
        return m_globalDir;
    if (scope == kProject && m_projectRoot)
        return *m_projectRoot + QStringLiteral("/.korvane/notes");
    return std::nullopt;
}

std::optional<QString> NotesStore::fileFor(const QString &scope, const QString &topic) const
{
    const auto dir = dirFor(scope);
    const auto name = normalizeTopic(topic);
    if (!dir || !name)
        return std::nullopt;
    return *dir + u'/' + *name + QStringLiteral(".md");
}

QCoro::Task<QList<NoteSummary>> NotesStore::list(std::optional<QString> scope) const
{
    QList<std::pair<QString, QString>> folders;
    for (const QString &s : {kProject, kGlobal}) {
        if (scope && *scope != s)
            continue;
        if (const auto dir = dirFor(s))
            folders.append({s, *dir});
    }
    const auto work = [folders] {
        QList<NoteSummary> out;
        for (const auto &[s, dir] : folders)
            if (QFileInfo(dir).isDir())
                out += listScope(s, dir);
        return out;
    };
    co_return co_await runOffThread(work);
}

QCoro::Task<std::optional<QString>> NotesStore::read(QString scope, QString topic) const
{
    const auto path = fileFor(scope, topic);
    if (!path)
        co_return std::nullopt;
    const auto work = [file = *path]() -> std::optional<QString> {
        if (!QFileInfo(file).isFile())
            return std::nullopt;
        return readUtf8(file);
    };
    co_return co_await runOffThread(work);
}

QCoro::Task<qsizetype> NotesStore::write(QString scope, QString topic, QString content, QString mode) const
{
    const auto path = fileFor(scope, topic);
    if (!path) {
        if (scope == kProject && !m_projectRoot)
            throw NoteArgumentError(
                QStringLiteral("No project folder is attached to this chat; use scope \"global\"."));
        throw NoteArgumentError(QStringLiteral("Bad scope or topic."));
    }
    const std::optional<QString> gitRoot = scope == kProject ? m_projectRoot : std::nullopt;
    const bool append = mode == QLatin1String("append");
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    const auto work = [file = *path, gitRoot, append, today, content = trimRight(content)]() -> qsizetype {
        std::lock_guard lock(lockFor(file));
        QString text;
        if (append) {
            QString existing;
            if (QFileInfo::exists(file))
                existing = trimRight(readUtf8(file));
            text = existing.isEmpty() ? QStringLiteral("- %1: %2").arg(today, content)
                                      : existing + QStringLiteral("\n- %1: %2").arg(today, content);
        } else {
            text = content;
        }
        text += u'\n';
        if (text.size() > NotesStore::kMaxChars)
            throw NoteTooLarge(text.size());
        writeAtomically(file, text);
        if (gitRoot)
            keepOutOfGit(*gitRoot);
        return text.size();
    };
    co_return co_await runOffThread(work);
}

QCoro::Task<bool> NotesStore::remove(QString scope, QString topic) const
{
    const auto path = fileFor(scope, topic);
    if (!path)
        co_return false;
    const auto work = [file = *path] {
        std::lock_guard lock(lockFor(file));
        QFile f(file);
        if (!f.exists())
            return false;
        if (!f.remove())
            fail(QStringLiteral("Could not delete %1: %2").arg(file, f.errorString()));
        return true;
    };
    co_return co_await runOffThread(work);
}

QCoro::Task<QList<NoteMatch>> NotesStore::search(QString query) const
{
    const QString needle = query.trimmed().toLower();
    if (needle.isEmpty())
        co_return QList<NoteMatch>{};
    const QList<NoteSummary> notes = co_await list();
    const auto work = [notes, needle] {
        QList<NoteMatch> out;
        for (const NoteSummary &note : notes) {
            if (out.size() >= kMaxMatches)
                break;
            const QStringList lines = splitLines(readUtf8(note.path));
            for (qsizetype i = 0; i < lines.size() && out.size() < kMaxMatches; ++i)
                if (lines.at(i).toLower().contains(needle))
                    out.append(NoteMatch{note.scope, note.topic, int(i + 1), lines.at(i).trimmed()});
        }
        return out;
    };
    co_return co_await runOffThread(work);
}

} // namespace kv
