#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace kv {

// What kind of project a folder holds, from marker files only (existence tests, one listing of
// the migrations folder and reads of composer.json, package.json and .env). Paths are relative.
struct KV_APP_EXPORT ProjectProfile {
    std::optional<QString> framework;
    std::optional<QString> migrationsDir;
    int migrationCount = 0;
    std::optional<QString> modelsDir;
    std::optional<QString> composeFile;
    std::optional<QString> envDbConnection;
    std::optional<QString> envDbDatabase;
    std::optional<QString> testRunner;

    // Throws std::runtime_error when a marker file that exists cannot be read as text.
    [[nodiscard]] static QCoro::Task<ProjectProfile> detect(QString folder);
    [[nodiscard]] static ProjectProfile detectNow(const QString &folder);

    // "Project profile: …." or none when nothing worth saying was found.
    [[nodiscard]] std::optional<QString> summaryLine() const;
    // How to approach the database, given whether a connection is configured for the project.
    [[nodiscard]] std::optional<QString> guidanceLine(bool connectionConfigured) const;

    bool operator==(const ProjectProfile &) const = default;
};

} // namespace kv
