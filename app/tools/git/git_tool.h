#pragma once
#include "kv_export.h"
#include "tools/git/git_output.h"
#include "tools/tool.h"

#include <QStringList>

#include <optional>

namespace kv {

struct ProcessOutput;

// git: reads the project's repository freely and, with the user's consent, stages, commits, switches
// branches, stashes and pushes. Paths and refs are checked before git sees them.
class KV_APP_EXPORT GitTool : public Tool {
public:
    GitTool(QString projectRoot, bool readOnlyProject, int maxDiffLines);

    [[nodiscard]] static const QStringList &readingActions();
    [[nodiscard]] static const QStringList &changingActions();

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QString actionOf(const ToolArgs &arguments) const override;
    [[nodiscard]] std::optional<QString> unavailable(const ToolArgs &arguments) const override;
    [[nodiscard]] TierMap defaultTiers() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;
    using Tool::timeout;
    // A push may take longer than the other actions.
    [[nodiscard]] std::chrono::milliseconds timeout(const ToolArgs &arguments) const override;
    [[nodiscard]] QStringList pathArguments() const override;
    [[nodiscard]] bool startsConfinedPrograms(const ToolArgs &arguments) const override;

    // The path relative to the project folder ("." for the folder itself); none when blank, when it
    // begins with "-", or when it leads outside the folder.
    [[nodiscard]] std::optional<QString> safePath(const QString &path) const;
    [[nodiscard]] static bool safeRef(const QString &ref);
    // The paths a ref names (REV:path, :path, :N:path), in every way git may split a range; each as
    // the ref wrote it.
    [[nodiscard]] static QStringList refPaths(const QString &ref);
    // Whether a path of REV:path lands inside the project folder. git reads "./" and "../" paths
    // from the project folder and all others from the repository's top folder.
    [[nodiscard]] bool refPathInside(const QString &path, const QString &topLevel) const;

    // The hooks git may run for a changing action; the sheet names those present and executable.
    [[nodiscard]] static QStringList hooksOf(const QString &action);

private:
    // Reads run no hook at all; changes run the repository's hooks, which their sheet names.
    enum class Mode { reading, changing };
    [[nodiscard]] QCoro::Task<ProcessOutput> git(QStringList arguments, CancellationTokenPtr cancel = {},
                                                 std::chrono::milliseconds limit = std::chrono::seconds(60),
                                                 Mode mode = Mode::reading, bool approvedOnSheet = false) const;
    // The ref's paths that lead outside the project folder, checked against the repository's top.
    [[nodiscard]] QCoro::Task<bool> refLeavesProject(QString ref) const;
    // "Hooks that will run (folder): …" for the sheet of a change; empty when none would.
    [[nodiscard]] QCoro::Task<QString> hooksNote(QStringList hooks) const;
    [[nodiscard]] QCoro::Task<GitStatus> status() const;
    [[nodiscard]] QStringList offeredActions() const;

    QString m_projectRoot;
    bool m_readOnlyProject;
    int m_maxDiffLines;
};

} // namespace kv
