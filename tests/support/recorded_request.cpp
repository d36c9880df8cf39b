/*
 * Lookups over a recorded request, computed from its raw fields at each call.
 */
#include "recorded_request.h"

namespace kv::test {

// A header sent without a value can look like a missing one; hasHeader tells them apart.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString RecordedRequest::queryItem(const QString &name) const
{
    return QUrlQuery(query).queryItemValue(name, QUrl::FullyDecoded);
}

nlohmann::ordered_json RecordedRequest::json() const
{
    // The last argument turns exceptions off, so callers check is_discarded() instead of catching.
    return nlohmann::ordered_json::parse(body.constBegin(), body.constEnd(), nullptr, false);
}

} // namespace kv::test
