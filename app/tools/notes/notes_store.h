#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace kv {

struct KV_APP_EXPORT NoteSummary {
    QString scope; // "project" or "global"
    QString topic;
    QString firstLine;
    qint64 size = 0; // bytes on disk
    QString path;
    QDateTime modified;
};

struct KV_APP_EXPORT NoteMatch {
    QString scope;
    QString topic;
    int lineNumber = 0; // from 1
    QString text;
};

// A note that would pass the size limit; nothing was written.
class KV_APP_EXPORT NoteTooLarge : public std::runtime_error {
public:
    explicit NoteTooLarge(qsizetype length);
    [[nodiscard]] qsizetype length() const { return m_length; }
    [[nodiscard]] QString message() const;

private:
    qsizetype m_length;
};

// A scope or topic that names no note file.
class KV_APP_EXPORT NoteArgumentError : public std::invalid_argument {
public:
    explicit NoteArgumentError(const QString &message);
    [[nodiscard]] QString message() const { return QString::fromUtf8(what()); }
};

// A note file that is not valid UTF-8.
class KV_APP_EXPORT NoteReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Short Markdown notes that outlive a conversation, one file per topic: "project" notes under
// <project>/.korvane/notes, "global" notes under the data folder. Every operation goes to the disk,
// on a worker thread; writes to one note are serialised within the process. A folder or note that a
// link leads elsewhere is neither listed, read nor written, and writes never follow a link.
class KV_APP_EXPORT NotesStore {
public:
    static constexpr qsizetype kMaxChars = 8192;
    static constexpr int kMaxMatches = 60;

    NotesStore(std::optional<QString> projectRoot, QString globalDir);

    // The store of the application's data folder; nothing is created on disk.
    [[nodiscard]] static QCoro::Task<NotesStore> forApp(std::optional<QString> projectRoot);

    // 1 to 64 characters of a-z, 0-9, "_" and "-", or absent.
    [[nodiscard]] static std::optional<QString> normalizeTopic(const QString &topic);

    [[nodiscard]] const std::optional<QString> &projectRoot() const { return m_projectRoot; }
    [[nodiscard]] const QString &globalDir() const { return m_globalDir; }
    [[nodiscard]] std::optional<QString> dirFor(const QString &scope) const;

    // Project notes first, then global; each in path order. Without a scope, both.
    [[nodiscard]] QCoro::Task<QList<NoteSummary>> list(std::optional<QString> scope = std::nullopt) const;
    [[nodiscard]] QCoro::Task<std::optional<QString>> read(QString scope, QString topic) const;
    // mode "append" adds a dated line; anything else replaces. Returns the characters written.
    // Throws NoteArgumentError or NoteTooLarge.
    [[nodiscard]] QCoro::Task<qsizetype> write(QString scope, QString topic, QString content,
                                               QString mode = QStringLiteral("replace")) const;
    [[nodiscard]] QCoro::Task<bool> remove(QString scope, QString topic) const;
    // A note as listed, through the file it was listed under (a hand-made "Decisions.md" is not the
    // normalised topic's file). A path outside the scope's folder names no note.
    [[nodiscard]] QCoro::Task<std::optional<QString>> readListed(NoteSummary note) const;
    [[nodiscard]] QCoro::Task<qsizetype> writeListed(NoteSummary note, QString content) const;
    [[nodiscard]] QCoro::Task<bool> removeListed(NoteSummary note) const;
    // At most kMaxMatches lines holding the query, any case. Throws NoteReadError for a note that is not UTF-8.
    [[nodiscard]] QCoro::Task<QList<NoteMatch>> search(QString query) const;

private:
    // A scope's folder as named, and what its real location must be: <anchor>/<relative>, links resolved.
    struct Folder {
        QString scope;
        QString dir;
        QString anchor;
        QString relative;
        // The real folder, or absent when a link leads it elsewhere.
        [[nodiscard]] std::optional<QString> real() const;
    };
    [[nodiscard]] std::optional<Folder> folderFor(const QString &scope) const;
    // The file name without ".md" of a listed note, when its path lies directly in its scope's folder.
    [[nodiscard]] std::optional<QString> listedName(const NoteSummary &note) const;
    [[nodiscard]] QCoro::Task<std::optional<QString>> readName(QString scope, std::optional<QString> name) const;
    [[nodiscard]] QCoro::Task<qsizetype> writeName(QString scope, std::optional<QString> name, QString content,
                                                   QString mode) const;
    [[nodiscard]] QCoro::Task<bool> removeName(QString scope, std::optional<QString> name) const;

    std::optional<QString> m_projectRoot;
    QString m_globalDir;
};

} // namespace kv
