#pragma once
#include "kv_export.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <optional>

namespace kv {

// One entry of a server's model list.
struct KV_APP_EXPORT ModelInfo {
    QString id;
    std::optional<qint64> contextLength;
    std::optional<QString> ownedBy;
    nlohmann::ordered_json raw; // the entry exactly as received

    [[nodiscard]] QStringList inputModalities() const;
    [[nodiscard]] bool acceptsImages() const;
    [[nodiscard]] bool acceptsPdf() const;

    // A model-list body: {"data": [...]}, {"models": [...]} or a bare list. Throws
    // nlohmann::json::parse_error for a body that is not JSON.
    [[nodiscard]] static QList<ModelInfo> parseList(const QByteArray &body);
};

} // namespace kv
