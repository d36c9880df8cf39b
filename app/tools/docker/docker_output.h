#pragma once
#include "kv_export.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace kv {

using DockerEntry = nlohmann::ordered_json;
using DockerEntries = std::vector<DockerEntry>;

// docker's JSON as short Markdown for the model. Pure; ordinary docker output never makes them throw.
class KV_APP_EXPORT DockerOutput {
public:
    // One object per line, or one JSON array; other lines and non-object items are skipped.
    [[nodiscard]] static DockerEntries parseJsonLines(const QString &text);
    // The container table of "ps".
    [[nodiscard]] static QString renderRows(const DockerEntries &entries);
    // The service table of `docker compose ps --format json`.
    [[nodiscard]] static QString renderComposePs(const QString &text);
    // A summary of `docker inspect`; environment values never appear.
    [[nodiscard]] static QString renderInspect(const QString &text);
    // "0.0.0.0:8080->80/tcp, :::8080->80/tcp" → "8080→80/tcp".
    [[nodiscard]] static QString ports(const QString &text);
    // The value of the com.docker.compose.service label.
    [[nodiscard]] static std::optional<QString> serviceOf(const DockerEntry &entry);
    // A member's text form: a string as it is, absent or null empty, anything else compact JSON.
    [[nodiscard]] static QString text(const DockerEntry &entry, const char *key);
};

} // namespace kv
