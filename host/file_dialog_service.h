#pragma once
#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>

#include <optional>

class QWidget;

namespace kv::host {

// The system file dialogs as awaitable calls, and atomic file writes for what a save dialog chose.
// Found as the window's child "kvFileDialogService".
class FileDialogService : public QObject {
    Q_OBJECT
public:
    explicit FileDialogService(QWidget *window);

    // Existing files to open; empty when cancelled. `filter` as QFileDialog takes it ("Images (*.png)").
    [[nodiscard]] QCoro::Task<QStringList> openFiles(QString title, QString directory, QString filter,
                                                      bool multiple);
    [[nodiscard]] QCoro::Task<std::optional<QString>> chooseFolder(QString title, QString directory);
    // Where to save; the dialog asks before replacing an existing file.
    [[nodiscard]] QCoro::Task<std::optional<QString>> saveFileName(QString title, QString suggestedPath,
                                                                     QString filter);

    // Writes the whole file or leaves the old one untouched.
    [[nodiscard]] static bool writeFile(const QString &path, const QByteArray &bytes);

private:
    QWidget *m_window;
};

} // namespace kv::host
