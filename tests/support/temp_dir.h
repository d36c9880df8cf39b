#pragma once
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace kv::test {

// A temporary folder removed with the object, with small file helpers (paths are relative to it).
class TempDir {
public:
    TempDir();

    [[nodiscard]] bool isValid() const { return m_dir.isValid(); }
    [[nodiscard]] QString path() const { return m_dir.path(); }
    [[nodiscard]] QString filePath(const QString &relative) const;
    // Writes the file (creating parent folders) and returns its absolute path.
    QString write(const QString &relative, const QByteArray &bytes) const;
    [[nodiscard]] QByteArray read(const QString &relative) const;
    QString mkdir(const QString &relative) const;
    [[nodiscard]] bool exists(const QString &relative) const;

private:
    QTemporaryDir m_dir;
};

} // namespace kv::test
