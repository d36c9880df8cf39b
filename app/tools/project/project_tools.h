#pragma once
#include "kv_export.h"
#include "tools/project/project_root.h"
#include "tools/tool.h"

#include <QStringList>

#include <memory>
#include <vector>

namespace kv {

// list_files, read_file, search_files and, unless read-only, the write tools, all on one root.
[[nodiscard]] KV_APP_EXPORT std::vector<std::shared_ptr<Tool>> projectTools(const QString &projectPath,
                                                                         const QStringList &extraReadable,
                                                                         bool readOnly);

// write_file, edit_file, delete_path and run_command (300 s by default).
[[nodiscard]] KV_APP_EXPORT std::vector<std::shared_ptr<Tool>> projectWriteTools(const ProjectRoot &root);

} // namespace kv
