#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace kv {

// Writes the full output of one tool call to <root>/<safe conversation id>/<safe call id>.txt.
// Files are never deleted here.
class KV_APP_EXPORT ToolLogStore {
public:
    using Root = std::function<QCoro::Task<QString>()>;

    explicit ToolLogStore(Root root);

    // Rooted at "tool-logs" in the application's data folder.
    [[nodiscard]] static ToolLogStore appSupport();

    [[nodiscard]] QCoro::Task<QString> root() const;

    // Creates the folders and replaces an existing file; returns the file's path. A call without
    // an id (or with an empty one) gets a unique "<ms>-<n>" name. File-system failures throw.
    [[nodiscard]] QCoro::Task<QString> write(QString conversationId, std::optional<QString> callId, QString text) const;

    // Every character other than A-Z, a-z, 0-9, ".", "_", "-" becomes "_"; a name that would
    // point at a folder itself ("", ".", "..") is made harmless too.
    [[nodiscard]] static QString safeName(const QString &name);

private:
    Root m_root;
};

} // namespace kv
