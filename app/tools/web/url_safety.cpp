/*
 * Decides whether a URL may be fetched, judging its scheme, then its host name, then its address.
 * vet() stops at the first refusal and asks the resolver only when the host is neither a blocked
 * name nor an IP literal. An accepted URL comes back with the addresses that were judged; check()
 * passes on just the refusal. Resolver and address rule are replaceable, with systemLookup() and
 * isPublicAddress() as defaults.
 */
#include "tools/web/url_safety.h"

#include "core/async/completion_latch.h"

#include <QCoreApplication>
#include <QHostInfo>

#include <array>

namespace kv {

namespace {

// The leading dot limits the match to whole labels: "box.ts.net" matches, "nots.net" does not.
const QString kTailnetSuffix = QStringLiteral(".ts.net");

bool isPublicIpv4(quint32 ip)
{
    const quint8 a = ip >> 24, b = (ip >> 16) & 0xFF, c = (ip >> 8) & 0xFF;
    if (a == 0 || a == 10 || a == 127 || a >= 224)
        return false;
    if ((a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168))
        return false;
    if (a == 100 && b >= 64 && b <= 127)
        return false;
    if (a == 192 && b == 0 && c == 0)
        return false;
    if (a == 198 && (b == 18 || b == 19))
        return false;
    return true;
}

quint32 ipv4At(const Q_IPV6ADDR &bytes, int offset)
{
    // Each byte is widened before its shift; as a plain int, a first byte of 128 or more would
    // reach the sign bit.
    return quint32(bytes[offset]) << 24 | quint32(bytes[offset + 1]) << 16 | quint32(bytes[offset + 2]) << 8
        | quint32(bytes[offset + 3]);
}

// The range is half-open: 0, 12 tests bytes 0 to 11.
bool allZero(const Q_IPV6ADDR &bytes, int from, int to)
{
    for (int i = from; i < to; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

bool isPublicIpv6(const Q_IPV6ADDR &bytes)
{
    // ::, ::1 and the rest of ::/96 (old IPv4-compatible form) carry an IPv4 address in their last
    // four bytes, as do ::ffff:0:0/96 (mapped) and 64:ff9b::/96 (NAT64); 6to4 (2002::/16) carries one
    // in bytes 2–5. Each is judged by the IPv4 rule on that address (0.0.0.0 and 0.0.0.1 are blocked).
    if (allZero(bytes, 0, 12))
        return isPublicIpv4(ipv4At(bytes, 12));
    if (allZero(bytes, 0, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF)
        return isPublicIpv4(ipv4At(bytes, 12));
    if (bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xFF && bytes[3] == 0x9B && allZero(bytes, 4, 12))
        return isPublicIpv4(ipv4At(bytes, 12));
    if (bytes[0] == 0x20 && bytes[1] == 0x02)
        return isPublicIpv4(ipv4At(bytes, 2));
    if ((bytes[0] & 0xFE) == 0xFC)
        return false; // fc00::/7
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80)
        return false; // fe80::/10
    if (bytes[0] == 0xFF)
        return false; // multicast
    return true;
}

// Compares exactly, so the host must arrive in lower case and without its final dot, as vet()
// prepares it.
bool isLocalName(const QString &host)
{
    static const std::array<QString, 3> names{QStringLiteral("localhost"), QStringLiteral("localhost.localdomain"),
                                              QStringLiteral("ip6-localhost")};
    static const std::array<QString, 3> suffixes{QStringLiteral(".localhost"), QStringLiteral(".local"),
                                                 QStringLiteral(".internal")};
    for (const QString &name : names) {
        if (host == name)
            return true;
    }
    for (const QString &suffix : suffixes) {
        if (host.endsWith(suffix))
            return true;
    }
    return false;
}

// Shared by the waiting coroutine and the lookup callback, so it outlives whichever finishes
// first.
struct LookupState {
    HostLookup result;
    std::shared_ptr<CompletionLatch> done = CompletionLatch::create();
};

} // namespace

UrlSafety::UrlSafety(Resolver resolver, AddressRule allowed)
    : m_resolver(resolver ? std::move(resolver) : Resolver(&UrlSafety::systemLookup))
    , m_allowed(allowed ? std::move(allowed) : AddressRule(&UrlSafety::isPublicAddress))
{
}

bool UrlSafety::isPublicAddress(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return isPublicIpv4(address.toIPv4Address());
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return isPublicIpv6(address.toIPv6Address());
    // An address that is neither IPv4 nor IPv6, such as a null one, is refused.
    return false;
}

QCoro::Task<HostLookup> UrlSafety::systemLookup(QString host)
{
    auto state = std::make_shared<LookupState>();
    const auto deliver = [state](const QHostInfo &info) {
        // An error counts only when no address came with it. A result with neither leaves both
        // fields unset, which vet() reports separately.
        if (info.error() != QHostInfo::NoError && info.addresses().isEmpty())
            state->result.error = info.errorString();
        else
            state->result.addresses = info.addresses();
        state->done->set();
    };
    // The application object as context makes deliver run in that object's thread, so its event
    // loop must be running for the wait to end.
    QHostInfo::lookupHost(host, QCoreApplication::instance(), deliver);
    co_await state->done->wait();
    co_return state->result;
}

QCoro::Task<std::optional<QString>> UrlSafety::check(QUrl url) const
{
    const UrlVerdict verdict = co_await vet(std::move(url));
    co_return verdict.refusal;
}

QCoro::Task<UrlVerdict> UrlSafety::vet(QUrl url) const
{
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        co_return UrlVerdict{QStringLiteral("Only http and https URLs are allowed."), {}};
    const QString host = url.host().toLower();
    if (host.isEmpty())
        co_return UrlVerdict{QStringLiteral("URL has no host."), {}};
    // "localhost." is the same name as "localhost" to the resolver.
    QString name = host;
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (isLocalName(name))
        co_return UrlVerdict{QStringLiteral("Local hostnames are blocked."), {}};
    if (name.endsWith(kTailnetSuffix))
        co_return UrlVerdict{QStringLiteral("Tailscale hostnames are blocked."), {}};

    QString literal = name;
    // setAddress() does not accept brackets, so "[::1]" is reduced to "::1".
    if (literal.startsWith(QLatin1Char('[')))
        literal.remove(0, 1);
    if (literal.endsWith(QLatin1Char(']')))
        literal.chop(1);
    QHostAddress address;
    if (address.setAddress(literal)) {
        if (!m_allowed(address))
            co_return UrlVerdict{QStringLiteral("Private or local IP addresses are blocked."), {}};
        co_return UrlVerdict{std::nullopt, {address}};
    }

    // The resolver gets the host with any final dot, which marks the name as absolute in DNS.
    const HostLookup lookup = co_await m_resolver(host);
    if (lookup.error)
        co_return UrlVerdict{QStringLiteral("Could not resolve %1: %2").arg(host, *lookup.error), {}};
    if (lookup.addresses.isEmpty())
        co_return UrlVerdict{QStringLiteral("Could not resolve %1.").arg(host), {}};
    for (const QHostAddress &each : lookup.addresses) {
        if (!m_allowed(each))
            co_return UrlVerdict{QStringLiteral("%1 resolves to a private or local address, which is blocked.").arg(host), {}};
    }
    co_return UrlVerdict{std::nullopt, lookup.addresses};
}

} // namespace kv
