#pragma once
#include "kv_export.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace kv {

// What a name lookup gave: the addresses, or the resolver's failure text.
struct KV_APP_EXPORT HostLookup {
    QList<QHostAddress> addresses;
    std::optional<QString> error;
};

// A URL the fetcher may request, with the addresses it was judged by: the fetcher connects to one
// of these, never to a fresh lookup, so a name that re-resolves elsewhere reaches nothing new.
struct KV_APP_EXPORT UrlVerdict {
    std::optional<QString> refusal;
    QList<QHostAddress> addresses;

    [[nodiscard]] bool allowed() const { return !refusal; }
};

// Decides whether a URL may be fetched: http(s) only, and never this machine, the local network,
// link-local or carrier-grade addresses, the tailnet, or names that resolve to any of these.
class KV_APP_EXPORT UrlSafety {
public:
    using Resolver = std::function<QCoro::Task<HostLookup>(QString host)>;
    using AddressRule = std::function<bool(const QHostAddress &)>;

    // The system resolver and the public-address rule unless told otherwise (tests inject both).
    explicit UrlSafety(Resolver resolver = {}, AddressRule allowed = {});

    // Nothing when the URL may be fetched, else the refusal sentence.
    [[nodiscard]] QCoro::Task<std::optional<QString>> check(QUrl url) const;
    // The same judgement, with the vetted addresses of an allowed URL.
    [[nodiscard]] QCoro::Task<UrlVerdict> vet(QUrl url) const;

    [[nodiscard]] static bool isPublicAddress(const QHostAddress &address);
    // QHostInfo, asking for addresses of any family.
    [[nodiscard]] static QCoro::Task<HostLookup> systemLookup(QString host);

private:
    Resolver m_resolver;
    AddressRule m_allowed;
};

} // namespace kv
