#pragma once
#include "kv_export.h"
#include "tools/project/project_root.h"
#include "tools/tool.h"

#include <optional>

namespace kv {

// run_command: one shell command line in the project folder, through the user's login shell.
class KV_APP_EXPORT RunCommandTool : public Tool {
public:
    static constexpr int kMinSeconds = 5;
    static constexpr int kMaxSeconds = 1800;

    // shell: the program run with "-lc"; absent picks /bin/zsh when it exists, else the login shell.
    explicit RunCommandTool(ProjectRoot root, int defaultTimeoutSeconds = 300,
                            std::optional<QString> shell = std::nullopt);

    // /bin/zsh when it exists, else the user's login shell, else /bin/sh.
    [[nodiscard]] static QString defaultShell();
    // The lines of the command that runs (the argument trimmed).
    [[nodiscard]] static qsizetype lineCount(const QString &command);

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] std::optional<QString> precheck(const ToolArgs &arguments) const override;
    [[nodiscard]] QString actionOf(const ToolArgs &arguments) const override;
    [[nodiscard]] TierMap defaultTiers() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] bool sessionAllowable(const ToolArgs &arguments) const override;
    [[nodiscard]] bool startsConfinedPrograms(const ToolArgs &arguments) const override;
    [[nodiscard]] std::chrono::milliseconds timeout() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    ProjectRoot m_root;
    int m_defaultTimeout;
    std::optional<QString> m_shell;
};

} // namespace kv
