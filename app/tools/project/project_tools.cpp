/*
 * Assembles the tools for a project folder, all built from one ProjectRoot, and leaves out the
 * writing ones when readOnly is set.
 */
#include "tools/project/project_tools.h"

#include "tools/project/read_tools.h"
#include "tools/project/run_command_tool.h"
#include "tools/project/write_tools.h"

namespace kv {

std::vector<std::shared_ptr<Tool>> projectTools(const QString &projectPath, const QStringList &extraReadable,
                                                bool readOnly)
{
    // ProjectRoot compares its path as text, so "/p/x/../app/" has to become "/p/app" first.
    const ProjectRoot root(ProjectRoot::normalise(projectPath));
    std::vector<std::shared_ptr<Tool>> tools{std::make_shared<ListFilesTool>(root),
                                             std::make_shared<ReadFileTool>(root, extraReadable),
                                             std::make_shared<SearchFilesTool>(root)};
    if (!readOnly)
        for (auto &tool : projectWriteTools(root))
            tools.push_back(std::move(tool));
    return tools;
}

// Running commands is grouped with writing, so a readOnly project gets no RunCommandTool either.
std::vector<std::shared_ptr<Tool>> projectWriteTools(const ProjectRoot &root)
{
    return {std::make_shared<WriteFileTool>(root), std::make_shared<EditFileTool>(root),
            std::make_shared<DeletePathTool>(root), std::make_shared<RunCommandTool>(root, 300)};
}

} // namespace kv
