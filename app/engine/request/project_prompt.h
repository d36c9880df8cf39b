#pragma once
#include "data/app_settings.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace kv {

// What the system message of a reply is made from.
struct KV_APP_EXPORT ProjectPromptInput {
    std::optional<QString> systemPrompt; // the conversation's own
    std::optional<QString> projectPath;  // as stored
    std::optional<QString> projectRoot;  // the folder with its bookmark resolved, when there is one
    bool toolsEnabled = true;
    SettingsMap settings;

    // Whether an SQL connection applies to the folder; none counts as "no connection".
    std::function<bool(const SettingsMap &, const std::optional<QString> &root)> connectionConfigured;
    // The notes digest for the folder (global notes without one); may throw; none leaves it out.
    std::function<QCoro::Task<std::optional<QString>>(std::optional<QString> root)> notesDigest;
};

// The conversation's prompt, the project line, the project profile, the approval note and the
// notes digest, joined by blank lines; none when there is nothing to say. Only a failure to read
// the git state reaches the caller; the other sections are left out when they fail.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> systemPromptWithProject(ProjectPromptInput input);

} // namespace kv
