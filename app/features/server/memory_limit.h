#pragma once
#include "companion/control_records.h"
#include "core/platform/tailscale_status.h"
#include "features/server/server_format.h"
#include "kv_export.h"
#include "ui/dialog_host.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class QLabel;
class QPushButton;
class QSlider;

namespace kv {

// Whether host names the computer the application runs on (loopback, or this device's tailnet
// name, also as a bare machine name).
[[nodiscard]] KV_APP_EXPORT bool serverIsThisMac(const std::optional<QString> &host, const std::optional<TailscaleStatus> &status);

struct KV_APP_EXPORT MemoryWarning {
    bool severe = false;
    QString text;
    bool operator==(const MemoryWarning &) const = default;
};
// What a limit of mb would cost: too little for the server's model, or too little left for the Mac.
[[nodiscard]] KV_APP_EXPORT std::optional<MemoryWarning> memoryLimitWarning(const ServerMemoryLimit &limit, qint64 mb,
                                                                           bool thisMac, qint64 totalMb);
// The recommendation that applies: the shared one on this computer when the server gives one.
[[nodiscard]] KV_APP_EXPORT qint64 recommendedLimitMb(const ServerMemoryLimit &limit, bool thisMac);
// The value text of the header's "Memory for models" row.
[[nodiscard]] KV_APP_EXPORT QString memoryLimitRowText(const ServerMemoryLimit &limit, bool thisMac);

// The answer of the memory dialog: automatic (no mb) or a limit in MB.
struct KV_APP_EXPORT MemoryLimitChoice {
    std::optional<qint64> mb;
    bool automatic = false;
    bool operator==(const MemoryLimitChoice &) const = default;
};

// Picks how much memory models may use, in whole GB between the server's bounds.
class KV_APP_EXPORT MemoryLimitDialog : public DialogCard {
    Q_OBJECT
public:
    MemoryLimitDialog(companion::ServerMemory memory, QString serverName, bool thisMac, QWidget *parent = nullptr);

    [[nodiscard]] qint64 mb() const { return m_mb; }
    // Whether the bounds leave more than one whole GB to choose from.
    [[nodiscard]] bool choosable() const { return maxMb() > minMb(); }
    [[nodiscard]] qint64 minMb() const;
    [[nodiscard]] qint64 maxMb() const;
    [[nodiscard]] qint64 clampMb(qint64 mb) const;
    [[nodiscard]] MemoryLimitChoice choice() const;

private:
    void follow();

    ServerMemoryLimit m_limit;
    QString m_serverName;
    bool m_thisMac;
    qint64 m_totalMb;
    bool m_hasRecommendation;
    qint64 m_recommended;
    qint64 m_mb;
    QLabel *m_value;
    QLabel *m_left;
    QSlider *m_slider = nullptr;
    QPushButton *m_middle;
    QWidget *m_warning;
    QLabel *m_warningIcon;
    QLabel *m_warningText;
    QPushButton *m_set;
};

[[nodiscard]] KV_APP_EXPORT QCoro::Task<std::optional<MemoryLimitChoice>>
showMemoryLimitDialog(QWidget *parent, companion::ServerMemory memory, QString serverName, bool thisMac);

} // namespace kv
