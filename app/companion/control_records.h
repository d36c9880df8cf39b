#pragma once
#include "data/vocabulary.h"
#include "kv_export.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

// What the companion server's control API answers, read without trusting it: missing entries take
// defaults, and only an entry of the wrong JSON type where a rule demands one fails (FormatError).

namespace kv {

using ControlJson = nlohmann::ordered_json;

struct KV_APP_EXPORT ServerModelFile {
    QString id;
    qint64 size = 0;

    [[nodiscard]] static ServerModelFile fromJson(const ControlJson &json);
    bool operator==(const ServerModelFile &) const = default;
};

struct KV_APP_EXPORT ServerEngineStatus {
    QString key;
    QString title;
    bool installed = false;
    bool running = false;
    bool healthy = false;
    QString detail;
    QString url;
    std::optional<QString> model;
    QStringList flags;
    QList<ServerModelFile> models;

    // The key's engine; Unknown for a key this version does not know.
    [[nodiscard]] ServerEngine engine() const { return fromWord<ServerEngine>(key); }

    [[nodiscard]] static ServerEngineStatus fromJson(const QString &key, const ControlJson &json);
    bool operator==(const ServerEngineStatus &) const = default;
};

struct KV_APP_EXPORT ServerTailscale {
    bool online = false;
    bool ssh = false;

    [[nodiscard]] static ServerTailscale fromJson(const ControlJson &json);
    bool operator==(const ServerTailscale &) const = default;
};

struct KV_APP_EXPORT PairedClient {
    QString name;
    std::optional<QString> pairedAt;
    std::optional<QString> tailnetUser;

    [[nodiscard]] static PairedClient fromJson(const ControlJson &json);
    bool operator==(const PairedClient &) const = default;
};

struct KV_APP_EXPORT ServerMemoryLimit {
    qint64 currentMb = 0;
    std::optional<qint64> effectiveMb;
    bool automatic = false;
    qint64 recommendedMb = 0;
    qint64 recommendedSharedMb = 0;
    qint64 minMb = 0;
    qint64 maxMb = 0;
    std::optional<qint64> lowBelowMb;
    std::optional<qint64> highAboveMb;
    std::optional<qint64> highAboveSharedMb;
    bool canSet = true;
    std::optional<QString> cannotSetReason;
    bool restartAdvised = false;

    // restartAdvice: the enclosing memory object advises a restart.
    [[nodiscard]] static ServerMemoryLimit fromJson(const ControlJson &json, bool restartAdvice = false);
    // Whether mb is below what the server calls low.
    [[nodiscard]] bool tooLow(qint64 mb) const;
    bool operator==(const ServerMemoryLimit &) const = default;
};

// Its own namespace: the model-server adapters have a memory record of the same name.
namespace companion {
struct KV_APP_EXPORT ServerMemory {
    qint64 total = 0;
    qint64 used = 0;
    qint64 wired = 0;
    std::optional<qint64> wiredLimitMb;
    std::optional<ServerMemoryLimit> limit;

    [[nodiscard]] static ServerMemory fromJson(const ControlJson &json);
    bool operator==(const ServerMemory &) const = default;
};
} // namespace companion

struct KV_APP_EXPORT ServerStatus {
    QString version;
    qint64 keyVersion = 1;
    std::optional<QString> macos;
    std::optional<qint64> uptime;
    std::optional<companion::ServerMemory> memory;
    qint64 diskFree = 0;
    std::optional<ServerTailscale> tailscale;
    QList<PairedClient> paired;
    QList<ServerEngineStatus> engines; // in the answer's order

    [[nodiscard]] static ServerStatus fromJson(const ControlJson &json);
    [[nodiscard]] const ServerEngineStatus *engine(ServerEngine engine) const;
    bool operator==(const ServerStatus &) const = default;
};

struct KV_APP_EXPORT EngineBundle {
    QString title;
    bool enabled = false;
    QString url;
    std::optional<QString> key; // the engine's API key
    std::optional<QString> model;

    [[nodiscard]] static EngineBundle fromJson(const QString &engineKey, const ControlJson &json);
    bool operator==(const EngineBundle &) const = default;
};

// The answer of pairing, of a keys request and of a rotation.
struct KV_APP_EXPORT PairBundle {
    QString name = QStringLiteral("Server");
    QString host;
    std::optional<QString> user;
    QString version;
    qint64 keyVersion = 1;
    QString controlUrl;
    QList<std::pair<QString, EngineBundle>> engines; // by engine key, in the answer's order
    std::optional<QString> token;

    [[nodiscard]] static PairBundle fromJson(const ControlJson &json);
    [[nodiscard]] const EngineBundle *engine(ServerEngine engine) const;
    bool operator==(const PairBundle &) const = default;
};

struct KV_APP_EXPORT PairingCode {
    QString code;

    [[nodiscard]] static PairingCode fromJson(const ControlJson &json);
    bool operator==(const PairingCode &) const = default;
};

// One event of a streamed operation: exactly one of the three is present.
struct KV_APP_EXPORT ServerEvent {
    std::optional<QString> line;
    std::optional<ControlJson> result; // always an object
    std::optional<QString> error;

    [[nodiscard]] static ServerEvent fromJson(const ControlJson &json);
    [[nodiscard]] static ServerEvent ofLine(QString line);
    [[nodiscard]] static ServerEvent ofError(QString error);
    [[nodiscard]] bool ends() const { return result.has_value() || error.has_value(); }
    bool operator==(const ServerEvent &) const = default;
};

} // namespace kv
