#pragma once
#include "core/providers/async_value.h"
#include "core/platform/tailscale_status.h"
#include "kv_export.h"

#include <QWidget>

#include <optional>

class QLabel;

namespace kv {

// What the tailnet line says about a host; `reachable` is the one good case (the device is online).
struct KV_APP_EXPORT TailnetLine {
    QString text;
    bool reachable = false;
    friend bool operator==(const TailnetLine &, const TailnetLine &) = default;
};

// The line for host under this Tailscale status; none when there is nothing worth saying
// (no host, a loopback host, the status not read yet, a public name that is no tailnet device).
[[nodiscard]] KV_APP_EXPORT std::optional<TailnetLine> tailnetLine(const std::optional<QString> &host,
                                                                   const AsyncValue<TailscaleStatus> &status);

// The line under a base URL field: whether that host will be reachable through Tailscale on this
// computer. Follows tailscaleStatusProvider (reading it the first time runs the Tailscale tool).
class KV_APP_EXPORT TailnetNote : public QWidget {
    Q_OBJECT
public:
    explicit TailnetNote(QWidget *parent = nullptr);

    void setHost(std::optional<QString> host);
    [[nodiscard]] std::optional<TailnetLine> line() const { return m_line; }
    [[nodiscard]] QString text() const;

private:
    void refresh();
    void paintIcon();

    std::optional<QString> m_host;
    std::optional<TailnetLine> m_line;
    QLabel *m_icon;
    QLabel *m_text;
};

} // namespace kv
