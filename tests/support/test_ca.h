#pragma once
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <utility>

namespace kv::test {

// A certificate authority and a server certificate (for "localhost" and 127.0.0.1) made with
// openssl into a temporary folder the first time they are needed in a process.
class TestCa {
public:
    [[nodiscard]] static const TestCa &instance();

    [[nodiscard]] bool isValid() const { return !m_ca.isNull() && !m_key.isNull(); }
    [[nodiscard]] QString error() const { return m_error; }
    [[nodiscard]] QSslCertificate caCertificate() const { return m_ca; }
    [[nodiscard]] QSslCertificate serverCertificate() const { return m_server; }
    [[nodiscard]] QSslKey serverKey() const { return m_key; }
    [[nodiscard]] QString caFile() const { return m_caFile; }
    // A server certificate and key for another name, signed by this CA (made once per name).
    [[nodiscard]] std::pair<QSslCertificate, QSslKey> certificateFor(const QString &dnsName) const;

    // The default configuration with the test CA added to its trusted authorities.
    [[nodiscard]] QSslConfiguration clientConfiguration() const;
    // Adds the test CA to the process-wide default configuration, so code that makes its own
    // QNetworkAccessManager trusts the fake HTTPS server.
    static void trustGlobally();
    // Restores the system authorities only (TLS failures can be tested after trustGlobally()).
    static void untrustGlobally();

private:
    TestCa();
    QSslCertificate m_ca;
    QSslCertificate m_server;
    QSslKey m_key;
    QString m_caFile;
    QString m_error;
};

} // namespace kv::test
