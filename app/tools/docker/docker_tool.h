#pragma once
#include "kv_export.h"
#include "tools/docker/docker_output.h"
#include "tools/process_runner.h"
#include "tools/tool.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace kv {

// How every docker command runs; the tool set hands it runProcess, tests a recorded one.
using DockerRunner = std::function<QCoro::Task<ProcessOutput>(QString, QStringList, RunProcessOptions)>;

struct KV_APP_EXPORT DockerKeys {
    // "docker.composeFile." + the project's absolute path.
    [[nodiscard]] static QString composeFile(const QString &projectRoot);
    // The socket path; unset means docker's own default.
    [[nodiscard]] static QString socket();
};

// docker: the containers of the project's own compose stack, and nothing else. It never removes anything.
class KV_APP_EXPORT DockerTool : public Tool {
public:
    static const QStringList kReadActions;
    static const QStringList kChangeActions;

    DockerTool(std::optional<QString> projectRoot, std::optional<QString> composeFile, std::optional<QString> socket,
               bool readOnlyProject, bool modelHostIsThisMachine, DockerRunner runProcess);

    [[nodiscard]] static bool belongsToProject(const DockerEntry &entry, const QString &projectRoot);
    [[nodiscard]] static std::optional<QString> serviceOf(const DockerEntry &entry)
    {
        return DockerOutput::serviceOf(entry);
    }

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] std::optional<QString> precheck(const ToolArgs &arguments) const override;
    [[nodiscard]] QString actionOf(const ToolArgs &arguments) const override;
    [[nodiscard]] std::optional<QString> unavailable(const ToolArgs &arguments) const override;
    [[nodiscard]] TierMap defaultTiers() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] bool sessionAllowable(const ToolArgs &arguments) const override;
    using Tool::timeout;
    [[nodiscard]] std::chrono::milliseconds timeout() const override;
    // compose_up and compose_down outlast the other actions; their runs' own limits are the call's.
    [[nodiscard]] std::chrono::milliseconds timeout(const ToolArgs &arguments) const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    struct Listing;

    [[nodiscard]] QCoro::Task<ProcessOutput> docker(QStringList arguments, CancellationTokenPtr cancel,
                                                    std::chrono::seconds limit = std::chrono::seconds(120)) const;
    [[nodiscard]] QCoro::Task<ProcessOutput> compose(QStringList arguments, CancellationTokenPtr cancel,
                                                     std::chrono::seconds limit = std::chrono::seconds(120)) const;
    [[nodiscard]] std::optional<QString> composePath() const;
    [[nodiscard]] QString composeDescription() const;
    [[nodiscard]] QCoro::Task<Listing> projectContainers(CancellationTokenPtr cancel) const;
    [[nodiscard]] QCoro::Task<ToolResult> notInProject(QString container) const;

    std::optional<QString> m_projectRoot;
    std::optional<QString> m_composeFile;
    std::optional<QString> m_socket;
    bool m_readOnlyProject;
    bool m_modelHostIsThisMachine;
    DockerRunner m_runProcess;
};

// Whether the model server at this base URL runs on this computer (its memory competes with Docker's).
[[nodiscard]] KV_APP_EXPORT bool modelHostIsThisMachine(const std::optional<QString> &serverBaseUrl);

} // namespace kv
