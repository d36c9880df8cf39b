#pragma once
#include "kv_export.h"
#include "data/settings_map.h"
#include "tools/db/db_access.h"
#include "tools/tool.h"

#include <memory>
#include <vector>

namespace kv {

class DbPool;
class SecretStore;

// Shared by the three tools: their database work has its own limit and cancel; the contract's
// limit sits above it so their own time-out answer always comes first.
class KV_APP_EXPORT DbTool : public Tool {
public:
    explicit DbTool(std::shared_ptr<const DbAccess> access);
    [[nodiscard]] std::chrono::milliseconds timeout() const override;

protected:
    std::shared_ptr<const DbAccess> m_access;
};

class KV_APP_EXPORT DbQueryTool final : public DbTool {
public:
    using DbTool::DbTool;
    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;
};

class KV_APP_EXPORT DbSchemaTool final : public DbTool {
public:
    using DbTool::DbTool;
    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;
};

class KV_APP_EXPORT DbExecuteTool final : public DbTool {
public:
    using DbTool::DbTool;
    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] TierMap defaultTiers() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;
};

// db_query, db_schema and, unless read-only, db_execute.
[[nodiscard]] KV_APP_EXPORT std::vector<std::shared_ptr<Tool>> dbTools(std::shared_ptr<const DbAccess> access,
                                                                     bool readOnly);

// The database tools of one tool set: none when no connection applies and there is no project.
[[nodiscard]] KV_APP_EXPORT std::vector<std::shared_ptr<Tool>> dbToolsFor(const SettingsMap &settings,
                                                                        std::shared_ptr<const SecretStore> secrets,
                                                                        DbPool *pool,
                                                                        const std::optional<QString> &projectRoot,
                                                                        bool readOnly);

// A Markdown table of the rows; cells cut at 80 characters.
[[nodiscard]] KV_APP_EXPORT QString renderRows(const QueryResult &result);
[[nodiscard]] KV_APP_EXPORT QString cellText(const QVariant &value);

} // namespace kv
