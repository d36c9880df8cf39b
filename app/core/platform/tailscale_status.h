#pragma once
#include "core/providers/providers.h"
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

namespace kv {

// Another device on the tailnet, as the Tailscale command line reports it.
struct KV_APP_EXPORT TailscalePeer {
    QString dnsName;  // MagicDNS name without the trailing dot; may be empty
    QString hostName; // may be empty
    bool online = false;
    QStringList ips;
    std::optional<QString> os;

    // Throws FormatError when a member has the wrong JSON type.
    [[nodiscard]] static TailscalePeer fromJson(const nlohmann::ordered_json &json);
    // Whether host (a name, an address, or a URL as typed) names this device.
    [[nodiscard]] bool matches(const QString &host) const;

    friend bool operator==(const TailscalePeer &, const TailscalePeer &) = default;
};

// This computer's view of its tailnet, read from `tailscale status --json`. Nothing is ever sent
// to Tailscale.
struct KV_APP_EXPORT TailscaleStatus {
    static constexpr std::chrono::milliseconds kReadLimit{15000};

    bool installed = false;
    std::optional<QString> backendState; // "Running", "NeedsLogin", "Stopped", "NeedsMachineAuth" …
    std::optional<QString> dnsName;      // without the trailing dot
    std::optional<QString> ip;           // the first Tailscale address
    std::optional<QString> loginName;
    QList<TailscalePeer> peers; // in the tool's order
    std::optional<QString> error; // why the status could not be read

    // Runs the tool once (directly, no shell) and reads its answer. Never fails: every problem
    // becomes a status with an error.
    [[nodiscard]] static QCoro::Task<TailscaleStatus> read();
    [[nodiscard]] static QCoro::Task<TailscaleStatus> read(QStringList candidates,
                                                         std::chrono::milliseconds limit = kReadLimit);

    // The first candidate that exists as a file.
    [[nodiscard]] static std::optional<QString> binaryPath();
    [[nodiscard]] static std::optional<QString> binaryPath(const QStringList &candidates);
    // Where the tool is looked for, in order: the defaults unless set; process-wide, so tests can
    // put a stand-in there.
    [[nodiscard]] static QStringList binaryCandidates();
    static void setBinaryCandidates(QStringList candidates);
    // The known install locations, then the tool on the search path as it is at the call.
    [[nodiscard]] static QStringList defaultBinaryCandidates();

    // Reads the tool's JSON. Throws FormatError for text that is not a JSON object or has a
    // member of the wrong type.
    [[nodiscard]] static TailscaleStatus parse(const QString &text);

    [[nodiscard]] bool online() const { return installed && backendState == QLatin1String("Running"); }
    // One line for the user.
    [[nodiscard]] QString summary() const;
    // The first peer that matches host.
    [[nodiscard]] std::optional<TailscalePeer> peer(const QString &host) const;

    friend bool operator==(const TailscaleStatus &, const TailscaleStatus &) = default;
};

// This computer's Tailscale status, read once until invalidated.
extern KV_APP_EXPORT const FutureProvider<TailscaleStatus> tailscaleStatusProvider;

} // namespace kv
