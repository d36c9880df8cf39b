/*
 * Drives the openssl command line tool to make a short-lived certificate authority and server
 * certificates signed by it, then loads the PEM files into Qt's SSL types. The constructor leaves
 * the CA key and certificate in one folder shared by the process, and certificateFor() signs
 * further names with them. A failure while the CA is being made ends as text in m_error with the
 * certificate left null, so callers check isValid() first. The trust functions work on Qt's
 * default SSL configuration.
 */
#include "test_ca.h"

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace kv::test {

namespace {

// Made on the first call and kept until the process exits, because certificateFor() still needs
// ca.key and ca.pem long after the constructor has run.
QTemporaryDir &caFolder()
{
    static QTemporaryDir dir;
    return dir;
}

// Runs one openssl command inside dir, so the arguments can name files without a path. On failure
// it returns false and fills *error; on success *error is left as it was.
bool runOpenssl(const QString &dir, const QStringList &args, QString *error)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        *error = QStringLiteral("openssl not found");
        return false;
    }
    QProcess p;
    p.setWorkingDirectory(dir);
    // openssl writes its diagnostics to stderr; merging the channels lets readAll() below put them
    // in the error text.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(openssl, args);
    // waitForFinished() is false both when the program did not start and when 30 seconds ran out.
    // The exit status is checked before the code because the code means nothing after a crash.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2").arg(args.value(0), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TestCa::TestCa()
{
    const QString dir = caFolder().path();
    {
        // The inner scope closes the file, which flushes it to disk before the third openssl
        // command reads it.
        QFile ext(dir + QStringLiteral("/server.ext"));
        if (ext.open(QIODevice::WriteOnly)) {
            ext.write("basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n"
                      "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        }
    }
    // Shared by the CA and the server request: each gets a new P-256 key. With -nodes the key is
    // written unencrypted, so openssl asks for no passphrase and QSslKey needs none.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The order matters: the last command reads ca.pem and ca.key from the first and server.csr
    // from the second. The && chain stops at the first failure, so m_error keeps the message of
    // the step that broke.
    const bool ok =
        runOpenssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                       + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                     QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("3"),
                                     QStringLiteral("-subj"), QStringLiteral("/CN=Korvane Test CA"),
                                     QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                     QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                   &m_error)
        && runOpenssl(dir, QStringList{QStringLiteral("req")} + ec
                          + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                        QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
                      &m_error)
        && runOpenssl(dir, QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                                       QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                                       QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                                       QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
                                       QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                      &m_error);
    if (!ok)
        return;
    m_caFile = dir + QStringLiteral("/ca.pem");
    m_ca = QSslCertificate(readFile(m_caFile), QSsl::Pem);
    m_server = QSslCertificate(readFile(dir + QStringLiteral("/server.pem")), QSsl::Pem);
    // The algorithm given here has to match the key type requested in ec above, or the key loads
    // as null.
    m_key = QSslKey(readFile(dir + QStringLiteral("/server.key")), QSsl::Ec, QSsl::Pem);
    if (m_ca.isNull() || m_server.isNull() || m_key.isNull())
        m_error = QStringLiteral("generated certificate files did not load");
}

// Repeats the request and signing steps for one DNS name. A failed attempt returns a null
// certificate and key and is not remembered, so the next call for that name tries again.
std::pair<QSslCertificate, QSslKey> TestCa::certificateFor(const QString &dnsName) const
{
    static QHash<QString, std::pair<QSslCertificate, QSslKey>> made;
    if (const auto it = made.constFind(dnsName); it != made.cend())
        return *it;
    const QString dir = caFolder().path();
    // Files are numbered by how many names are already cached: name-0 for the first, name-1 for
    // the second. The DNS name itself stays out of the file names.
    const QString stem = QStringLiteral("name-%1").arg(made.size());
    {
        QFile ext(dir + QLatin1Char('/') + stem + QStringLiteral(".ext"));
        if (ext.open(QIODevice::WriteOnly)) {
            ext.write("basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n"
                      "subjectAltName=DNS:" + dnsName.toUtf8() + "\n");
        }
    }
    QString error;
    const bool ok =
        runOpenssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), stem + QStringLiteral(".key"),
                                    QStringLiteral("-out"), stem + QStringLiteral(".csr"), QStringLiteral("-subj"),
                                    QStringLiteral("/CN=") + dnsName},
                   &error)
        && runOpenssl(dir, QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                                       stem + QStringLiteral(".csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                                       QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                                       QStringLiteral("-out"), stem + QStringLiteral(".pem"), QStringLiteral("-days"),
                                       QStringLiteral("2"), QStringLiteral("-extfile"), stem + QStringLiteral(".ext")},
                      &error);
    if (!ok)
        return std::pair<QSslCertificate, QSslKey>();
    std::pair<QSslCertificate, QSslKey> pair{
        QSslCertificate(readFile(dir + QLatin1Char('/') + stem + QStringLiteral(".pem")), QSsl::Pem),
        QSslKey(readFile(dir + QLatin1Char('/') + stem + QStringLiteral(".key")), QSsl::Ec, QSsl::Pem)};
    made.insert(dnsName, pair);
    return pair;
}

const TestCa &TestCa::instance()
{
    static const TestCa ca;
    return ca;
}

QSslConfiguration TestCa::clientConfiguration() const
{
    // Starts from the current default, so other settings made there carry over. The result is a
    // separate copy; the default itself does not change.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(m_ca);
    return config;
}

void TestCa::trustGlobally()
{
    // Only configurations taken from the default after this call include the test CA; copies made
    // earlier stay as they were.
    QSslConfiguration::setDefaultConfiguration(instance().clientConfiguration());
}

void TestCa::untrustGlobally()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Replaces the whole CA list, so any other authority added to the default is dropped too,
    // while the remaining settings are kept.
    config.setCaCertificates(QSslConfiguration::systemCaCertificates());
    QSslConfiguration::setDefaultConfiguration(config);
}

} // namespace kv::test
