/*
 * Keeps Markdown notes in two scopes, a project folder and a global one, and lists, reads, writes,
 * deletes and searches them. Public calls reduce a topic or a listed summary to a bare file name,
 * and the *Name() methods turn scope and name into a path. The file work runs in a closure off the
 * calling thread, resolving the folder's real location there before touching a file. Writes and
 * deletes of one note share a lock chosen by its path, and a project write also adds the notes
 * folder to git's exclude file.
 */
#include "tools/notes/notes_store.h"

#include "tools/notes/confined_files.h"
#include "tools/project/project_root.h"
#include "tools/off_thread.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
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
    // Two paths may hash to the same mutex, which merely makes one wait for the other. Code
    // holding one of these locks must not take a second one, as it could be the same mutex. The
    // locks work within this process only.
    static std::array<std::mutex, 64> stripes;
    return stripes[qHash(path) % stripes.size()];
}

std::mutex &excludeLock()
{
    // writeName() takes this while it holds a note's lock. Taking them in the opposite order
    // elsewhere could deadlock.
    static std::mutex m;
    return m;
}

std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end of the bytes an error, instead of holding it
    // back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// A note's text, read only where it really lies inside its folder. Missing or outside: absent.
std::optional<QString> readNote(const QString &realFolder, const QString &path)
{
    // A note outside its folder looks the same to callers as a missing one. Bad UTF-8 and other
    // read failures still throw, so that an append does not take an unreadable note for an empty
    // one and overwrite it.
    std::optional<QByteArray> bytes;
    try {
        bytes = confined::readInside(realFolder, path);
    } catch (const confined::OutsideFolder &) {
        return std::nullopt;
    }
    if (!bytes)
        return std::nullopt;
    auto text = decodeUtf8(*bytes);
    if (!text)
        throw NoteReadError(QStringLiteral("%1 is not valid UTF-8").arg(path).toStdString());
    return text;
}

QStringList splitLines(const QString &text)
{
    // The pair \r\n is tried first so that it counts as one line end. Otherwise "a\r\nb" would
    // give three lines and shift the line numbers that search() reports.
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

// The exclude line goes only into a real exclude file of the project's own .git folder: a linked
// .git, info folder or exclude file is left alone.
void keepOutOfGit(const QString &projectRoot)
{
    // Where .git is a file, as in a linked worktree, nothing is written. isDir() follows links, so
    // a linked .git passes here and is refused by realFolder() below.
    if (!QFileInfo(projectRoot + QStringLiteral("/.git")).isDir())
        return;
    const auto info = confined::realFolder(projectRoot, QStringLiteral(".git/info"));
    if (!info)
        return;
    const QString path = *info + QStringLiteral("/exclude");
    std::lock_guard lock(excludeLock());
    if (QFileInfo(path).isSymLink())
        return;
    QString existing;
    try {
        if (const auto bytes = confined::readInside(*info, path))
            existing = QString::fromUtf8(*bytes);
        // One of these three spellings is enough to leave the file untouched, so repeated note
        // writes do not pile up entries. Trimming also lets a line ending in \r match.
        for (const QString &line : existing.split(u'\n')) {
            const QString t = line.trimmed();
            if (t == QLatin1String("/.korvane/") || t == QLatin1String(".korvane/") || t == QLatin1String(".korvane"))
                return;
        }
        // Without this newline the entry would join the last pattern: "*.log" would become
        // "*.log/.korvane/".
        if (!existing.isEmpty() && !existing.endsWith(u'\n'))
            existing += u'\n';
        confined::writeInside(*info, QStringLiteral("exclude"), (existing + QStringLiteral("/.korvane/\n")).toUtf8());
    } catch (const confined::OutsideFolder &) {
    }
}

// The notes directly in a folder whose real location was checked; a file that really lies elsewhere
// (a link out) is no note. Paths are given under the folder as it was named.
QList<NoteSummary> listScope(const QString &scope, const QString &folder, const QString &realFolder)
{
    QList<NoteSummary> out;
    const QStringList names = QDir(realFolder).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
    QStringList notes;
    for (const QString &name : names)
        if (name.endsWith(QLatin1String(".md")))
            notes.append(name);
    std::sort(notes.begin(), notes.end());
    for (const QString &name : notes) {
        // A link whose target stays inside the folder is still listed, with the size and date of
        // its target.
        const QString real = realPathOf(realFolder + u'/' + name);
        if (real.isEmpty() || real == realFolder || !isWithin(real, realFolder))
            continue;
        const QFileInfo info(real);
        if (!info.isFile())
            continue;
        const QString path = folder + u'/' + name;
        QString firstLine;
        // A note that cannot be read or decoded stays in the list with an empty first line, rather
        // than making the whole listing fail.
        try {
            if (const auto text = readNote(realFolder, path))
                for (const QString &line : splitLines(*text))
                    if (!line.trimmed().isEmpty()) {
                        firstLine = line.trimmed();
                        break;
                    }
        } catch (const std::exception &) {
        }
        QString topic = name;
        topic.chop(3);
        out.append(NoteSummary{scope, topic, firstLine, info.size(), path, info.lastModified()});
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
    // An empty base would turn the path below into "/notes" at the root of the file system.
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
    // The order of the steps matters: "A & B.md" becomes "a & b", then "a-&-b", then "a--b" and
    // finally "a-b". Dashes are merged after unusable characters are removed, because the removal
    // can bring dashes together. Dots and slashes do not survive, so ".." ends up empty and is
    // rejected. The limit of 64 applies to the cleaned topic.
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

// Splits the folder into an anchor, which may be a link, and a relative part, which may not lead
// elsewhere. For the global folder /a/b/notes the anchor is /a/b and the relative part is "notes";
// for a project, both .korvane and notes belong to the checked part.
std::optional<NotesStore::Folder> NotesStore::folderFor(const QString &scope) const
{
    if (scope == kGlobal) {
        const QString dir = QDir::cleanPath(m_globalDir);
        const QFileInfo info(dir);
        return Folder{scope, dir, info.path(), info.fileName()};
    }
    if (scope == kProject && m_projectRoot)
        return Folder{scope, *dirFor(scope), *m_projectRoot, QStringLiteral(".korvane/notes")};
    return std::nullopt;
}

std::optional<QString> NotesStore::Folder::real() const
{
    return confined::realFolder(anchor, relative);
}

QCoro::Task<QList<NoteSummary>> NotesStore::list(std::optional<QString> scope) const
{
    QList<Folder> folders;
    // The project scope comes first, and search() goes through the notes in this same order until
    // its limit is reached.
    for (const QString &s : {kProject, kGlobal}) {
        if (scope && *scope != s)
            continue;
        if (const auto folder = folderFor(s))
            folders.append(*folder);
    }
    const auto work = [folders] {
        QList<NoteSummary> out;
        for (const Folder &folder : folders) {
            // A notes folder that really lies elsewhere (a linked .korvane or notes) is not looked into.
            const auto real = folder.real();
            if (real && QFileInfo(*real).isDir())
                out += listScope(folder.scope, folder.dir, *real);
        }
        return out;
    };
    co_return co_await runOffThread(work);
}

// Gives the file name as it stands, without normalizeTopic(), so that a listed note such as "My
// Note.md" can still be opened, changed or removed. The path must lie directly in the folder of
// the note's scope, and a file called just ".md" has no name left.
std::optional<QString> NotesStore::listedName(const NoteSummary &note) const
{
    const auto dir = dirFor(note.scope);
    if (!dir)
        return std::nullopt;
    const QFileInfo info(note.path);
    const QString name = info.fileName();
    if (QDir::cleanPath(info.path()) != QDir::cleanPath(*dir) || !name.endsWith(QLatin1String(".md")) || name.size() <= 3)
        return std::nullopt;
    return name.chopped(3);
}

QCoro::Task<std::optional<QString>> NotesStore::read(QString scope, QString topic) const
{
    return readName(std::move(scope), normalizeTopic(topic));
}

QCoro::Task<std::optional<QString>> NotesStore::readListed(NoteSummary note) const
{
    return readName(note.scope, listedName(note));
}

QCoro::Task<std::optional<QString>> NotesStore::readName(QString scope, std::optional<QString> name) const
{
    const auto folder = folderFor(scope);
    if (!folder || !name)
        co_return std::nullopt;
    // The closure owns copies of the folder and name and does not touch the store while it runs on
    // the other thread.
    const auto work = [folder = *folder, name = *name]() -> std::optional<QString> {
        const auto real = folder.real();
        if (!real)
            return std::nullopt;
        const QString file = *real + u'/' + name + QStringLiteral(".md");
        // isFile() follows links, so a link to a file inside the folder can be read here, although
        // writeName() refuses to write to it.
        if (!QFileInfo(file).isFile())
            return std::nullopt;
        return readNote(*real, file);
    };
    co_return co_await runOffThread(work);
}

QCoro::Task<qsizetype> NotesStore::write(QString scope, QString topic, QString content, QString mode) const
{
    return writeName(std::move(scope), normalizeTopic(topic), std::move(content), std::move(mode));
}

QCoro::Task<qsizetype> NotesStore::writeListed(NoteSummary note, QString content) const
{
    return writeName(note.scope, listedName(note), std::move(content), QStringLiteral("replace"));
}

QCoro::Task<qsizetype> NotesStore::writeName(QString scope, std::optional<QString> name, QString content,
                                             QString mode) const
{
    const auto folder = folderFor(scope);
    if (!folder || !name) {
        // A missing project gets its own message, since switching to the global scope solves it;
        // an unknown scope or unusable topic gets the general one.
        if (scope == kProject && !m_projectRoot)
            throw NoteArgumentError(
                QStringLiteral("No project folder is attached to this chat; use scope \"global\"."));
        throw NoteArgumentError(QStringLiteral("Bad scope or topic."));
    }
    // Global notes lie outside the project, so they leave git's exclude file alone.
    const std::optional<QString> gitRoot = scope == kProject ? m_projectRoot : std::nullopt;
    const bool append = mode == QLatin1String("append");
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    const auto work = [folder = *folder, name = *name, gitRoot, append, today,
                       content = trimRight(content)]() -> qsizetype {
        const auto real = folder.real();
        if (!real)
            throw NoteArgumentError(folder.scope == kProject
                                        ? QStringLiteral("The project notes folder .korvane/notes leads outside the "
                                                         "project; notes are not written there.")
                                        : QStringLiteral("The global notes folder leads outside the application's "
                                                         "data folder; notes are not written there."));
        const QString fileName = name + QStringLiteral(".md");
        const QString file = *real + u'/' + fileName;
        // Prepared once because it is thrown in two places: when the link is seen up front, and
        // when writeInside() finds the path leading elsewhere at the moment of writing.
        const NoteArgumentError linked(QStringLiteral("The note %1/%2 is a link; notes are not written through links.")
                                           .arg(folder.scope, name));
        // Held from reading the old text to the rename. Without it, two appends could start from
        // the same text and the later one would drop the other's line.
        std::lock_guard lock(lockFor(file));
        if (QFileInfo(file).isSymLink())
            throw linked;
        QString text;
        if (append) {
            // Trailing blank lines of the old note are dropped so that entries stay on consecutive
            // lines. A missing or blank note starts directly with the first "- date: text" entry.
            const QString existing = trimRight(readNote(*real, file).value_or(QString()));
            text = existing.isEmpty() ? QStringLiteral("- %1: %2").arg(today, content)
                                      : existing + QStringLiteral("\n- %1: %2").arg(today, content);
        } else {
            text = content;
        }
        text += u'\n';
        // The limit applies to the whole resulting note, old text and final newline included. It
        // is tested before anything is written, so a refused append leaves the old note as it was.
        if (text.size() > NotesStore::kMaxChars)
            throw NoteTooLarge(text.size());
        try {
            confined::writeInside(*real, fileName, text.toUtf8());
        } catch (const confined::OutsideFolder &) {
            throw linked;
        }
        // Comes after the note is written, so a refused or failed note does not change the exclude
        // file.
        if (gitRoot)
            keepOutOfGit(*gitRoot);
        return text.size();
    };
    co_return co_await runOffThread(work);
}

QCoro::Task<bool> NotesStore::remove(QString scope, QString topic) const
{
    return removeName(std::move(scope), normalizeTopic(topic));
}

QCoro::Task<bool> NotesStore::removeListed(NoteSummary note) const
{
    return removeName(note.scope, listedName(note));
}

QCoro::Task<bool> NotesStore::removeName(QString scope, std::optional<QString> name) const
{
    const auto folder = folderFor(scope);
    if (!folder || !name)
        co_return false;
    const auto work = [folder = *folder, name = *name] {
        const auto real = folder.real();
        if (!real)
            return false;
        const QString fileName = name + QStringLiteral(".md");
        // Uses the same path as writeName(), so a delete waits for a running append instead of
        // falling between its read and its rename.
        std::lock_guard lock(lockFor(*real + u'/' + fileName));
        return confined::removeInside(*real, fileName);
    };
    co_return co_await runOffThread(work);
}

QCoro::Task<QList<NoteMatch>> NotesStore::search(QString query) const
{
    // Each line contains the empty string, so a blank query would match everything; it returns no
    // matches instead.
    const QString needle = query.trimmed().toLower();
    if (needle.isEmpty())
        co_return QList<NoteMatch>{};
    const QList<NoteSummary> notes = co_await list();
    QHash<QString, Folder> folders;
    for (const QString &s : {kProject, kGlobal})
        if (const auto folder = folderFor(s))
            folders.insert(s, *folder);
    const auto work = [notes, needle, folders] {
        // The real location of each scope's folder is worked out once per search, not again for
        // each note.
        QHash<QString, std::optional<QString>> reals;
        for (auto it = folders.cbegin(); it != folders.cend(); ++it)
            reals.insert(it.key(), it.value().real());
        QList<NoteMatch> out;
        for (const NoteSummary &note : notes) {
            if (out.size() >= kMaxMatches)
                break;
            const auto real = reals.value(note.scope);
            // Notes may have vanished or been moved out since list() ran; those come back absent
            // and are skipped.
            const auto text = real ? readNote(*real, note.path) : std::nullopt;
            if (!text)
                continue;
            const QStringList lines = splitLines(*text);
            for (qsizetype i = 0; i < lines.size() && out.size() < kMaxMatches; ++i)
                if (lines.at(i).toLower().contains(needle))
                    out.append(NoteMatch{note.scope, note.topic, int(i + 1), lines.at(i).trimmed()});
        }
        return out;
    };
    co_return co_await runOffThread(work);
}

} // namespace kv
