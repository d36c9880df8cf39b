#pragma once
#include "kv_export.h"

#include <QString>

#include <utility>

namespace kv {

// Moves text between "<think>" and "</think>" out of the content into the reasoning.
// One per chat stream; tags may be split over any number of pieces. At most 7 characters
// (a possible start of a tag) are held back.
class KV_APP_EXPORT ThinkTagSplitter {
public:
    // (content, reasoning); either may be empty.
    [[nodiscard]] std::pair<QString, QString> feed(const QString &text);
    [[nodiscard]] std::pair<QString, QString> flush();

    [[nodiscard]] bool inThink() const { return m_inThink; }
    [[nodiscard]] const QString &pending() const { return m_pending; }

    static inline const QString openTag = QStringLiteral("<think>");
    static inline const QString closeTag = QStringLiteral("</think>");

private:
    bool m_inThink = false;
    QString m_pending;
};

} // namespace kv
