#pragma once
#include "kv_export.h"
#include "tools/project/project_root.h"
#include "tools/tool.h"

#include <QStringList>

#include <chrono>

namespace kv {

// list_files: the project's files as the walk sees them, with sizes.
class KV_APP_EXPORT ListFilesTool : public Tool {
public:
    static constexpr int kMaxShown = 500;

    explicit ListFilesTool(ProjectRoot root);

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QStringList pathArguments() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    ProjectRoot m_root;
};

// read_file: one text file with line numbers, from the project or from this conversation's tool logs.
class KV_APP_EXPORT ReadFileTool : public Tool {
public:
    static constexpr int kMaxTokens = 8000;

    // extraFolders: folders holding a sub-folder of logs per conversation (the tool-log root); a call may
    // read only below its own conversation's sub-folder.
    ReadFileTool(ProjectRoot root, QStringList extraFolders = {});

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QStringList pathArguments() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    ProjectRoot m_root;
    QStringList m_extraFolders;
};

// search_files: lines matching a text or expression, any case, across the walked files. Expressions run
// under match limits (a line over them counts as not matching and is reported as skipped); the walk
// stops at the time limit or on cancellation and answers with what it found.
class KV_APP_EXPORT SearchFilesTool : public Tool {
public:
    static constexpr int kMaxMatches = 200;

    explicit SearchFilesTool(ProjectRoot root, std::chrono::milliseconds timeLimit = std::chrono::seconds(60));

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] std::chrono::milliseconds timeout() const override;
    [[nodiscard]] QStringList pathArguments() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    ProjectRoot m_root;
    std::chrono::milliseconds m_timeLimit;
};

} // namespace kv
