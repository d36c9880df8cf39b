#pragma once
#include "kv_export.h"
#include "tools/tool.h"

#include <memory>

namespace kv {

class AttachmentService;

// create_file: the model hands the user a file instead of pasting it. Word and PDF documents are rendered from
// Markdown, workbooks built from CSV, anything else written as UTF-8 text; the file is stored as an attachment and
// reported as a produced file, which the chat attaches to the reply. Offered in chats only.
class KV_APP_EXPORT CreateFileTool : public Tool {
public:
    static constexpr qsizetype maxContentLength = 2097152;

    explicit CreateFileTool(std::shared_ptr<AttachmentService> attachments);

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    std::shared_ptr<AttachmentService> m_attachments;
};

} // namespace kv
