#pragma once
#include "kv_export.h"
#include "data/app_settings.h"
#include "tools/tool.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kv {

class DockerAvailability;
class SecretStore;

// What one chat reply or agent run asks of its tool set.
struct KV_APP_EXPORT ToolSetOptions {
    std::shared_ptr<Tool> createFile;       // added as it is
    std::optional<QString> logRoot;         // the tool-log folder: read_file may read this conversation's logs
    std::optional<QSet<QString>> only;      // keep only these names
    std::optional<QString> projectRoot;     // absolute project folder
    bool readOnlyProject = false;
    std::optional<QString> serverBaseUrl;   // the conversation's model server
    std::shared_ptr<Tool> spawnAgent;       // added as it is
    std::shared_ptr<DockerAvailability> docker; // absent: the process-wide answer
};

// Reads every setting once (the store's getAllSettings); its failure fails the build.
using SettingsReader = std::function<QCoro::Task<SettingsMap>()>;

// The tools of one reply or agent run, in their fixed order, built from the settings, the keychain and
// this machine. Settings and keychain failures reach the caller; a notes store that cannot be made only
// leaves the notes tools out.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::vector<std::shared_ptr<Tool>>> buildToolRegistry(
    SettingsReader readSettings, std::shared_ptr<const SecretStore> secrets, ToolSetOptions options = {});

} // namespace kv
