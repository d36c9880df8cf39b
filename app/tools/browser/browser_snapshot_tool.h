#pragma once
#include "kv_export.h"
#include "tools/tool.h"

#include <QPointer>

#include <functional>

namespace kv {

class BrowserSidecar;

// browser_snapshot: loads a page in the headless browser, optionally after a few scripted steps, and
// reports status, final URL, title, load time, console errors, failed requests, visible text and a
// screenshot. Pages that cannot leave this machine are allowed; every other host is asked for.
class KV_APP_EXPORT BrowserSnapshotTool : public Tool {
public:
    // The folder of a conversation's screenshots (not created by the function).
    using ScreenshotDir = std::function<QCoro::Task<QString>(QString conversationId)>;

    BrowserSnapshotTool(BrowserSidecar *sidecar, ScreenshotDir screenshotDir);

    [[nodiscard]] QString name() const override;
    [[nodiscard]] QString description() const override;
    [[nodiscard]] ToolArgs parameters() const override;
    [[nodiscard]] QString actionOf(const ToolArgs &arguments) const override;
    [[nodiscard]] TierMap defaultTiers() const override;
    [[nodiscard]] QCoro::Task<QString> permissionDetail(ToolArgs arguments) const override;
    [[nodiscard]] QCoro::Task<ToolResult> execute(ToolArgs arguments, ToolContext context) override;
    [[nodiscard]] std::chrono::milliseconds timeout() const override;
    using Tool::timeout;

    // A host that cannot leave this machine: localhost, *.localhost, 127.0.0.0/8 and ::1.
    [[nodiscard]] static bool isLocalHost(const QString &host);
    // The result text of a sidecar reply.
    [[nodiscard]] static QString render(const ToolArgs &reply);

private:
    QPointer<BrowserSidecar> m_sidecar;
    ScreenshotDir m_screenshotDir;
};

} // namespace kv
