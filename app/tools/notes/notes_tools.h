/*
 * Declares the note tools and the two functions through which the rest of the program gets them
 * and the digest. The tools share one NotesStore and keep nothing else, so their results depend
 * only on the arguments and the notes on disk. Only notes_write overrides the permission methods,
 * since it is the one that changes notes.
 */
#pragma once
#include "kv_export.h"
#include "tools/notes/notes_store.h"
#include "tools/tool.h"

#include <memory>
#include <optional>
#include <vector>

namespace kv {

class KV_APP_EXPORT NotesReadTool : public Tool {
public:
    // The store must not be null; execute() uses it without a check.
    explicit NotesReadTool(std::shared_ptr<const NotesStore> store);
    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] bool trimsOutput() const override;
    [[nodiscard]] QStringList pathArguments() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    std::shared_ptr<const NotesStore> m_store;
};

// Replaces or appends to one note per call. Its permission action depends on the scope: global
// writes ask, project writes are allowed by default.
class KV_APP_EXPORT NotesWriteTool : public Tool {
public:
    explicit NotesWriteTool(std::shared_ptr<const NotesStore> store);
    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    // Returns "global" for a global write, else an empty string; both are keys of defaultTiers().
    [[nodiscard]] QString actionOf(const ToolArgs &arguments) const override;
    [[nodiscard]] TierMap defaultTiers() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] bool trimsOutput() const override;
    [[nodiscard]] QStringList pathArguments() const override;
    // An invalid scope or topic, empty content and an oversized note come back as error results,
    // not exceptions.
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    std::shared_ptr<const NotesStore> m_store;
};

class KV_APP_EXPORT NotesSearchTool : public Tool {
public:
    explicit NotesSearchTool(std::shared_ptr<const NotesStore> store);
    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;

private:
    std::shared_ptr<const NotesStore> m_store;
};

// notes_read, notes_write and notes_search on one store.
[[nodiscard]] KV_APP_EXPORT std::vector<std::shared_ptr<Tool>> notesTools(std::shared_ptr<const NotesStore> store);

// The short digest of existing notes for the system prompt. Listing failures reach the caller.
[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<QString>> notesBootstrap(std::shared_ptr<const NotesStore> store);

} // namespace kv
