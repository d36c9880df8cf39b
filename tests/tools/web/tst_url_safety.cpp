/*
 * Runs UrlSafety against a table of URLs and compares the exact refusal text, with an empty text
 * standing for an allowed URL. Most tests hand it fakeLookup in place of the resolver, so names
 * get fixed addresses and no network is needed. check() yields only the refusal, while vet() also
 * yields the addresses that were judged. The remaining tests go through the real system lookup and
 * swap in a different address rule.
 */
#include "tools/web/url_safety.h"

#include "wait_task.h"

#include <QHash>
#include <QTest>

using namespace kv;
using kv::test::waitTask;

namespace {

// Compared as whole strings, so a change of wording in the checker has to be made here as well.
// Refusals that name the host are spelled out in their rows.
const QString kLocal = QStringLiteral("Local hostnames are blocked.");
const QString kPrivate = QStringLiteral("Private or local IP addresses are blocked.");
const QString kScheme = QStringLiteral("Only http and https URLs are allowed.");

// Names as a resolver would answer them; unknown names fail like the system resolver does.
QCoro::Task<HostLookup> fakeLookup(QString host)
{
    // Keys match exactly, so the form with a trailing dot needs its own entry. A key with an empty
    // list is not the same as a missing key: empty.test gives no error and no addresses, while an
    // unknown name gives an error.
    static const QHash<QString, QStringList> names{
        {QStringLiteral("example.org"), {QStringLiteral("93.184.215.14"), QStringLiteral("2606:2800:21f:cb07::1")}},
        {QStringLiteral("example.org."), {QStringLiteral("93.184.215.14")}},
        {QStringLiteral("mixed.test"), {QStringLiteral("93.184.215.14"), QStringLiteral("192.168.0.7")}},
        {QStringLiteral("rebind.test"), {QStringLiteral("::ffff:127.0.0.1")}},
        {QStringLiteral("empty.test"), {}},
    };
    HostLookup lookup;
    if (!names.contains(host)) {
        lookup.error = QStringLiteral("Host not found");
        co_return lookup;
    }
    for (const QString &text : names.value(host))
        lookup.addresses << QHostAddress(text);
    co_return lookup;
}

} // namespace

class TestUrlSafety : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void check_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("refusal"); // empty: allowed

        // example.org has public addresses in the fake, so the scheme alone can cause this
        // refusal.
        QTest::newRow("ftp") << "ftp://example.org/file" << kScheme;
        QTest::newRow("file") << "file:///etc/passwd" << kScheme;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << kScheme;
        // QUrl lowercases the scheme while parsing, so capitals must not lead to a refusal.
        QTest::newRow("HTTPS in capitals") << "HTTPS://example.org/" << "";
        QTest::newRow("no host") << "http:///path" << "URL has no host.";

        // None of these names is in the fake's table, so the expected text can only come from a
        // rule on the name itself. The forms with capitals and with a trailing dot must fall under
        // the same rule as the plain ones.
        for (const char *host : {"localhost", "localhost.localdomain", "ip6-localhost", "app.localhost", "printer.local",
                                 "db.internal", "LOCALHOST", "localhost.", "printer.local.", "db.internal."}) {
            QTest::newRow(host) << QStringLiteral("http://%1:8080/").arg(QLatin1String(host)) << kLocal;
        }
        QTest::newRow("tailnet") << "https://box.tail1234.ts.net/" << "Tailscale hostnames are blocked.";
        QTest::newRow("tailnet trailing dot") << "https://box.tail1234.ts.net./" << "Tailscale hostnames are blocked.";

        for (const char *host : {"127.0.0.1", "10.1.2.3", "172.20.0.1", "192.168.1.1", "169.254.0.1", "100.100.100.100",
                                 "192.0.0.8", "198.18.0.1", "198.19.255.1", "0.0.0.0", "239.1.1.1", "255.255.255.255",
                                 "[::1]", "[::]", "[fd00::1]", "[fe80::1]", "[ff02::1]", "[::ffff:10.0.0.1]",
                                 // shorthand and embedded forms of the same private addresses
                                 "2130706433", "0x7f.1", "127.1", "[64:ff9b::a00:1]", "[2002:a00:1::]", "[::a00:1]",
                                 "[::ffff:127.0.0.1]", "[64:ff9b::c0a8:101]"}) {
            QTest::newRow(host) << QStringLiteral("http://%1/").arg(QLatin1String(host)) << kPrivate;
        }
        for (const char *host : {"172.32.0.1", "100.128.0.1", "172.15.0.1", "8.8.8.8", "[fec0::1]",
                                 "[::ffff:203.0.113.7]", "[64:ff9b::808:808]", "[2002:808:808::1]", "[2606:4700::1111]"}) {
            QTest::newRow(host) << QStringLiteral("http://%1/").arg(QLatin1String(host)) << "";
        }

        QTest::newRow("public name") << "https://example.org/page" << "";
        QTest::newRow("public name, trailing dot") << "https://example.org./page" << "";
        // One private address among the answers is enough to refuse the whole name.
        QTest::newRow("public and private addresses")
            << "https://mixed.test/" << "mixed.test resolves to a private or local address, which is blocked.";
        QTest::newRow("mapped loopback by name")
            << "https://rebind.test/" << "rebind.test resolves to a private or local address, which is blocked.";
        // The resolver's own error text follows the colon; without an error, as in the next row,
        // the sentence ends at the name.
        QTest::newRow("lookup fails") << "https://nowhere.test/" << "Could not resolve nowhere.test: Host not found";
        QTest::newRow("no addresses") << "https://empty.test/" << "Could not resolve empty.test.";
    }
    void check()
    {
        QFETCH(QString, url);
        QFETCH(QString, refusal);
        const UrlSafety safety(&fakeLookup);
        const std::optional<QString> answer = waitTask(safety.check(QUrl(url)));
        // An allowed URL gives nullopt, which becomes an empty string here and so equals the empty
        // text in the table.
        QCOMPARE(answer.value_or(QString()), refusal);
    }

    // The fetcher connects to the addresses the check judged, never to a lookup of its own.
    void vetGivesTheJudgedAddresses()
    {
        const UrlSafety safety(&fakeLookup);
        const UrlVerdict byName = waitTask(safety.vet(QUrl(QStringLiteral("https://example.org/"))));
        QVERIFY(byName.allowed());
        // List equality includes the order, so the addresses must come back as the lookup gave
        // them.
        QCOMPARE(byName.addresses,
                 (QList<QHostAddress>{QHostAddress(QStringLiteral("93.184.215.14")),
                                      QHostAddress(QStringLiteral("2606:2800:21f:cb07::1"))}));
        // This address is not a name the fake knows, so it must be taken from the URL, without the
        // brackets and the port.
        const UrlVerdict literal = waitTask(safety.vet(QUrl(QStringLiteral("http://[2606:4700::1111]:81/"))));
        QCOMPARE(literal.addresses, QList<QHostAddress>{QHostAddress(QStringLiteral("2606:4700::1111"))});
        const UrlVerdict refused = waitTask(safety.vet(QUrl(QStringLiteral("https://mixed.test/"))));
        QVERIFY(!refused.allowed());
        QVERIFY(refused.addresses.isEmpty());
    }

    // The system resolver, through /etc/hosts and a name that cannot exist; neither asks a DNS server
    // (the empty label is refused before any look-up).
    void systemLookup()
    {
        const HostLookup local = waitTask(UrlSafety::systemLookup(QStringLiteral("localhost")));
        QVERIFY(!local.error);
        // Hosts files differ in whether localhost means IPv4, IPv6 or both, so either address will
        // do.
        QVERIFY(local.addresses.contains(QHostAddress(QHostAddress::LocalHost))
                || local.addresses.contains(QHostAddress(QHostAddress::LocalHostIPv6)));
        const HostLookup missing = waitTask(UrlSafety::systemLookup(QStringLiteral("no-such-host..invalid")));
        QVERIFY(missing.error);
        QVERIFY(!missing.error->isEmpty());
        QVERIFY(missing.addresses.isEmpty());
    }

    // A test may admit loopback for a named test site; names and other literals keep their rules.
    void injectedAddressRule()
    {
        const auto lookup = [](QString host) -> QCoro::Task<HostLookup> {
            co_return HostLookup{{QHostAddress(QStringLiteral("127.0.0.1"))}, std::nullopt};
        };
        const auto loopbackToo = [](const QHostAddress &a) {
            return a == QHostAddress(QHostAddress::LocalHost) || UrlSafety::isPublicAddress(a);
        };
        const UrlSafety safety(lookup, loopbackToo);
        QCOMPARE(waitTask(safety.check(QUrl(QStringLiteral("http://site.test:1234/")))), std::nullopt);
        QCOMPARE(waitTask(safety.check(QUrl(QStringLiteral("http://127.0.0.2/")))), std::optional<QString>(kPrivate));
        QCOMPARE(waitTask(safety.check(QUrl(QStringLiteral("http://localhost/")))), std::optional<QString>(kLocal));
    }
};

QTEST_GUILESS_MAIN(TestUrlSafety)
#include "tst_url_safety.moc"
