#pragma once
#include "kv_export.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace kv {

// Text taken out of an attached document, with a flag telling whether it was cut.
struct KV_APP_EXPORT ExtractedText {
    static constexpr int limit = 40000;

    QString text;
    bool truncated = false;

    // This value when within the limit, else the first `limit` characters and a truncation mark.
    [[nodiscard]] ExtractedText clamp() const;

    friend bool operator==(const ExtractedText &, const ExtractedText &) = default;
};

// A document whose container or XML is broken. Distinct from "no result" (an unsupported or binary file).
class KV_APP_EXPORT TextExtractError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Plain-text readers for attached documents. Each reader returns no value when the content is not something it
// reads, and throws TextExtractError when the content is broken inside (bad UTF-8 or XML in a container entry).
class KV_APP_EXPORT TextExtract {
public:
    [[nodiscard]] static std::optional<ExtractedText> extract(const QString &extension, const QByteArray &bytes);
    [[nodiscard]] static std::optional<ExtractedText> plain(const QByteArray &bytes);
    [[nodiscard]] static bool looksBinary(const QByteArray &bytes);
    [[nodiscard]] static std::optional<ExtractedText> xlsx(const QByteArray &bytes);
    [[nodiscard]] static std::optional<ExtractedText> pptx(const QByteArray &bytes);
    [[nodiscard]] static std::optional<ExtractedText> docx(const QByteArray &bytes);

    // Extensions (any case, without the dot) whose text only the host can read.
    [[nodiscard]] static bool needsNative(const QString &extension);
    // Image extensions: no text is extracted from these.
    [[nodiscard]] static bool isImage(const QString &extension);
};

} // namespace kv
