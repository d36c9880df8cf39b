#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace kv::test {

// One request as the fake server received it, in wire form.
struct RecordedRequest {
    QString method;                                    // "GET", "POST" …
    QString path;                                      // request target without the query, as sent
    QString query;                                     // raw query string without "?", empty when none
    QList<QPair<QByteArray, QByteArray>> headers;      // in the order received, names as sent
    QByteArray body;                                   // decoded from Content-Length or chunked framing
    int connection = 0;                                // 1-based id of the connection it came on
    bool tls = false;

    // Value of the first header with this name (case-insensitive), or a null array.
    [[nodiscard]] QByteArray header(const QByteArray &name) const;
    [[nodiscard]] bool hasHeader(const QByteArray &name) const;
    [[nodiscard]] QString queryItem(const QString &name) const;
    // Body parsed as JSON (discarded value when it is not JSON).
    [[nodiscard]] nlohmann::ordered_json json() const;
};

} // namespace kv::test
