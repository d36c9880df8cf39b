#pragma once
#include "kv_export.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kv {

// The text members of the common streamed chunk, read straight from its bytes.
struct KV_APP_EXPORT SkimmedChunk {
    std::optional<QString> model;
    std::optional<QString> finishReason;
    // Each the member's string, empty when missing, empty or not a string.
    QString content;
    QString reasoningContent;
    QString reasoning;
    QString thinking;
    bool hasChoice = false; // "choices" holds a first element

    bool operator==(const SkimmedChunk &) const = default;
};

// Reads a chunk of the plain kind (text deltas, a finish reason, the model name) without building
// a JSON document: most of a long stream is such chunks. Anything else gives none and is left to
// the full parser: invalid JSON, errors, usage and timings, tool calls, "message" in place of
// "delta", unexpected types, repeated keys. `json` must be valid UTF-8.
// A stream names the same model in every chunk: when the model equals knownModel, that string is
// shared instead of decoded again.
[[nodiscard]] KV_APP_EXPORT std::optional<SkimmedChunk> skimChunk(QByteArrayView json, const QString *knownModel = nullptr);

} // namespace kv
