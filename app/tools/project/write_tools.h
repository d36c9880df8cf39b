#pragma once
#include "kv_export.h"
#include "tools/project/project_root.h"
#include "tools/tool.h"

namespace kv {

// Secrets, keys and anything under .git or .husky: writes there ask first.
[[nodiscard]] KV_APP_EXPORT bool isSensitivePath(const QString &path);

// The write tools share their tiers: writes run freely, sensitive ones ask.
[[nodiscard]] KV_APP_EXPORT TierMap projectWriteTiers();

// write_file: creates or replaces a whole text file.
class KV_APP_EXPORT WriteFileTool : public Tool {
public:
    static constexpr qsizetype kMaxChars = 2097152;

    explicit WriteFileTool(ProjectRoot root);

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QString actionOf(const ToolArgs &arguments) const override;
    [[nodiscard]] TierMap defaultTiers() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] bool sessionAllowable(const ToolArgs &arguments) const override;
    [[nodiscard]] bool trimsOutput() const override;
    [[nodiscard]] QStringList pathArguments() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    ProjectRoot m_root;
};

// edit_file: replaces one exact snippet.
class KV_APP_EXPORT EditFileTool : public Tool {
public:
    explicit EditFileTool(ProjectRoot root);

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QString actionOf(const ToolArgs &arguments) const override;
    [[nodiscard]] TierMap defaultTiers() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] bool sessionAllowable(const ToolArgs &arguments) const override;
    [[nodiscard]] bool trimsOutput() const override;
    [[nodiscard]] QStringList pathArguments() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    ProjectRoot m_root;
};

// delete_path: removes a file or folder (a link as a link); always asks.
class KV_APP_EXPORT DeletePathTool : public Tool {
public:
    explicit DeletePathTool(ProjectRoot root);

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] TierMap defaultTiers() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] QStringList pathArguments() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    ProjectRoot m_root;
};

} // namespace kv
