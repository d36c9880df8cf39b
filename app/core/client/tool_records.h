#pragma once
#include "kv_export.h"
#include "core/client/tool_args.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kv {

// One tool call as the model asked for it.
struct KV_APP_EXPORT ToolCall {
    QString id;        // "" when the model gave none
    QString name;
    QString arguments; // the JSON text exactly as streamed

    // One item of an OpenAI-style "tool_calls" array.
    [[nodiscard]] static ToolCall fromJson(const ToolArgs &item);
    [[nodiscard]] ToolArgs toJson() const;

    // Blank text → {}; a JSON object → itself; other valid JSON → {}.
    // Throws nlohmann's parse_error for text that is not JSON.
    [[nodiscard]] ToolArgs parsedArguments() const;
};

// Metadata of one tool run, stored as JSON with the tool message.
struct KV_APP_EXPORT ToolMeta {
    std::optional<int> exitCode;
    std::optional<qint64> durationMs;
    bool truncated = false;
    std::optional<QString> logPath;
    bool timedOut = false;
    bool cancelled = false;

    // Replaces only what is passed; exitCode and timedOut always stay.
    [[nodiscard]] ToolMeta copyWith(std::optional<qint64> durationMs = {}, std::optional<bool> truncated = {},
                                    std::optional<QString> logPath = {}, std::optional<bool> cancelled = {}) const;

    [[nodiscard]] ToolArgs toJson() const;
    [[nodiscard]] static ToolMeta fromJson(const ToolArgs &map);
    // Absent for absent/empty text, text that is not JSON, and JSON that is not an object. Never throws.
    [[nodiscard]] static std::optional<ToolMeta> tryParse(const std::optional<QString> &text);

    bool operator==(const ToolMeta &) const = default;
};

// An image a tool made (browser screenshots).
struct KV_APP_EXPORT ToolImage {
    QString path;
    QString filename;
    bool sendToModel = false;

    bool operator==(const ToolImage &) const = default;
};

// A document a tool wrote into the attachments folder.
struct KV_APP_EXPORT ProducedFile {
    QString id;
    QString filename;
    QString mime;
    qint64 size = 0;
    QString path;

    bool operator==(const ProducedFile &) const = default;
};

struct KV_APP_EXPORT ToolResult {
    QString content;
    QList<ToolImage> images;
    QStringList sources;
    bool isError = false;
    QList<ProducedFile> files;
    ToolMeta meta;

    // "Error: " + message, isError set, no lists.
    [[nodiscard]] static ToolResult error(const QString &message, std::optional<ToolMeta> meta = {});
    // Meta replaced; content and isError only when passed; the lists stay.
    [[nodiscard]] ToolResult copyWith(ToolMeta meta, std::optional<QString> content = {},
                                      std::optional<bool> isError = {}) const;
};

// The question put to the user before an ask-tier call runs.
struct KV_APP_EXPORT PermissionRequest {
    QString tool;
    QString action;         // "" when the tool has no actions
    QString detail;
    QString conversationId; // "none" without a conversation
    bool sessionAllowable = true;
    QString whyAsked; // set when a call that would run without asking is asked after all

    // "tool · action", or the tool alone.
    [[nodiscard]] QString title() const;
    // conversationId|tool|action: what an answer for the session remembers.
    [[nodiscard]] QString sessionKey() const;
};

} // namespace kv
