#include "core/platform/secret_service.h"

#include "core/platform/secret_store.h"

#include <QCoro/QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMap>
#include <QMessageAuthenticationCode>

#include <gcrypt.h>
#include <qt6keychain/keychain.h>

#include <cstring>

namespace kv {

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kAlgorithm = QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7");

// The keychain library's item format: its schema's attributes, text stored as UTF-8.
const QString kUser = QStringLiteral("user");
const QString kServer = QStringLiteral("server");
const QString kType = QStringLiteral("type");
const QString kPlainText = QStringLiteral("plaintext");

// The protocol's group: the 1024-bit MODP group of RFC 2409 (second Oakley group), generator 2.
constexpr char kPrimeHex[] = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
                             "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
                             "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
                             "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
constexpr int kPrimeBytes = 128;

// Not this read's answer: the caller asks the keychain library.
struct NotHere {};

bool cryptoReady()
{
    static const bool ready = [] {
        if (!gcry_check_version(GCRYPT_VERSION))
            return false;
        // Whoever comes first finishes the library's set-up; the others find it done.
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    return ready;
}

class Mpi {
public:
    Mpi() : m_value(gcry_mpi_new(0)) { }
    explicit Mpi(gcry_mpi_t value) : m_value(value) { }
    ~Mpi() { gcry_mpi_release(m_value); }
    Mpi(const Mpi &) = delete;
    Mpi &operator=(const Mpi &) = delete;
    [[nodiscard]] gcry_mpi_t get() const { return m_value; }

    static Mpi fromBytes(const QByteArray &bytes)
    {
        gcry_mpi_t value = nullptr;
        if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, bytes.constData(), size_t(bytes.size()), nullptr) != 0)
            throw NotHere{};
        return Mpi(value);
    }

    // Big-endian, left-padded with zeros to the group's size, as the protocol exchanges numbers.
    [[nodiscard]] QByteArray bytes() const
    {
        QByteArray out(kPrimeBytes, '\0');
        size_t written = 0;
        if (gcry_mpi_print(GCRYMPI_FMT_USG, reinterpret_cast<unsigned char *>(out.data()), size_t(out.size()),
                           &written, m_value) != 0)
            throw NotHere{};
        if (written < size_t(kPrimeBytes)) {
            std::memmove(out.data() + (kPrimeBytes - written), out.constData(), written);
            std::memset(out.data(), 0, kPrimeBytes - written);
        }
        return out;
    }

private:
    gcry_mpi_t m_value;
};

Mpi prime()
{
    gcry_mpi_t value = nullptr;
    if (gcry_mpi_scan(&value, GCRYMPI_FMT_HEX, kPrimeHex, 0, nullptr) != 0)
        throw NotHere{};
    return Mpi(value);
}

// HKDF-SHA256 (RFC 5869) with no salt and no info, 16 bytes: the session's AES key.
QByteArray sessionKey(const QByteArray &shared)
{
    const QByteArray pseudoRandom =
        QMessageAuthenticationCode::hash(shared, QByteArray(32, '\0'), QCryptographicHash::Sha256);
    return QMessageAuthenticationCode::hash(QByteArray(1, '\x01'), pseudoRandom, QCryptographicHash::Sha256).left(16);
}

QByteArray decrypt(const QByteArray &key, const QByteArray &iv, QByteArray data)
{
    if (iv.size() != 16 || data.isEmpty() || data.size() % 16 != 0)
        throw NotHere{};
    gcry_cipher_hd_t cipher = nullptr;
    if (gcry_cipher_open(&cipher, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CBC, 0) != 0)
        throw NotHere{};
    const bool ok = gcry_cipher_setkey(cipher, key.constData(), size_t(key.size())) == 0 &&
                    gcry_cipher_setiv(cipher, iv.constData(), size_t(iv.size())) == 0 &&
                    gcry_cipher_decrypt(cipher, data.data(), size_t(data.size()), nullptr, 0) == 0;
    gcry_cipher_close(cipher);
    if (!ok)
        throw NotHere{};
    // PKCS#7 padding: a wrong key shows here.
    const int pad = static_cast<unsigned char>(data.back());
    if (pad < 1 || pad > 16)
        throw NotHere{};
    for (int i = 1; i <= pad; ++i)
        if (static_cast<unsigned char>(data.at(data.size() - i)) != pad)
            throw NotHere{};
    data.chop(pad);
    return data;
}

// One Secret Service call, answered or failed within the keychain's limit; an error reply throws
// KeychainError with the service's message.
QCoro::Task<QDBusMessage> callSecretService(QDBusMessage call)
{
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 20000));
    if (!watcher->isFinished())
        co_await qCoro(watcher, &QDBusPendingCallWatcher::finished);
    const QDBusMessage reply = watcher->reply();
    watcher->deleteLater();
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw KeychainError(QKeychain::OtherError, reply.errorMessage());
    co_return reply;
}

QDBusMessage method(const QString &path, const QString &interface, const QString &name,
                    const QList<QVariant> &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, name);
    message.setArguments(arguments);
    return message;
}

void closeSession(const QString &path)
{
    (void)QDBusConnection::sessionBus().send(
        method(path, QStringLiteral("org.freedesktop.Secret.Session"), QStringLiteral("Close")));
}

QVariant argumentAt(const QDBusMessage &reply, int index)
{
    if (reply.arguments().size() <= index)
        throw NotHere{};
    return reply.arguments().at(index);
}

// The object paths of a SearchItems reply: 0 the unlocked items, 1 the locked ones.
QList<QDBusObjectPath> pathsAt(const QDBusMessage &reply, int index)
{
    if (reply.arguments().size() <= index)
        return {};
    return qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(index));
}

QCoro::Task<QDBusMessage> searchItems(QMap<QString, QString> attributes)
{
    qDBusRegisterMetaType<QMap<QString, QString>>();
    const QDBusMessage search =
        method(kServicePath, kServiceInterface, QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)});
    co_return co_await callSecretService(search);
}

// The (oayays) secret of Item.GetSecret: its parameters (the IV) and its encrypted value.
std::pair<QByteArray, QByteArray> secretOf(const QDBusMessage &reply)
{
    const auto argument = argumentAt(reply, 0).value<QDBusArgument>();
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
    argument.beginStructure();
    argument >> session >> parameters >> value >> contentType;
    argument.endStructure();
    return {parameters, value};
}

struct Session {
    QString path;
    QByteArray key;
};

// The session of this process, opened by the first read and kept, as the keychain library keeps
// its own; dropped when the service refuses it.
std::optional<Session> &sharedSession()
{
    static std::optional<Session> session;
    return session;
}

QCoro::Task<Session> openSession()
{
    if (!cryptoReady())
        throw NotHere{};
    const Mpi p = prime();
    const Mpi generator(gcry_mpi_set_ui(nullptr, 2));
    // A 256-bit exponent: the 1024-bit group gives no more strength than that.
    Mpi secret;
    gcry_mpi_randomize(secret.get(), 256, GCRY_STRONG_RANDOM);
    Mpi mine;
    gcry_mpi_powm(mine.get(), generator.get(), secret.get(), p.get());

    const QDBusMessage open = method(kServicePath, kServiceInterface, QStringLiteral("OpenSession"),
                                     {kAlgorithm, QVariant::fromValue(QDBusVariant(mine.bytes()))});
    const QDBusMessage opened = co_await callSecretService(open);
    const QByteArray theirs = argumentAt(opened, 0).value<QDBusVariant>().variant().toByteArray();
    const QString path = argumentAt(opened, 1).value<QDBusObjectPath>().path();
    if (theirs.isEmpty() || path.isEmpty())
        throw NotHere{};
    const Mpi peer = Mpi::fromBytes(theirs);
    Mpi shared;
    gcry_mpi_powm(shared.get(), peer.get(), secret.get(), p.get());
    co_return Session{path, sessionKey(shared.bytes())};
}

QCoro::Task<Session> session()
{
    if (const std::optional<Session> &kept = sharedSession())
        co_return *kept;
    const Session opened = co_await openSession();
    // Two first reads may both have opened one: the first kept serves, the other is closed.
    if (const std::optional<Session> &kept = sharedSession()) {
        closeSession(opened.path);
        co_return *kept;
    }
    sharedSession() = opened;
    co_return opened;
}

QCoro::Task<std::optional<QString>> readItem(QString service, QString name)
{
    const QMap<QString, QString> attributes{{kUser, name}, {kServer, service}};
    const QDBusMessage found = co_await searchItems(attributes);
    if (found.arguments().size() < 2)
        throw NotHere{};
    const QList<QDBusObjectPath> unlocked = pathsAt(found, 0);
    const QList<QDBusObjectPath> locked = pathsAt(found, 1);
    if (unlocked.isEmpty() && locked.isEmpty())
        co_return std::nullopt;
    // A locked item needs the keyring's unlock prompt, and two items leave the choice to the library.
    if (unlocked.size() != 1 || !locked.isEmpty())
        throw NotHere{};
    const QString item = unlocked.front().path();

    const QDBusMessage get = method(item, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                    {kItemInterface, QStringLiteral("Attributes")});
    const QDBusMessage properties = co_await callSecretService(get);
    const auto itemAttributes =
        qdbus_cast<QMap<QString, QString>>(argumentAt(properties, 0).value<QDBusVariant>().variant());
    if (itemAttributes.value(kType) != kPlainText)
        throw NotHere{};

    const Session used = co_await session();
    const QDBusMessage getSecret =
        method(item, kItemInterface, QStringLiteral("GetSecret"), {QVariant::fromValue(QDBusObjectPath(used.path))});
    try {
        const QDBusMessage secret = co_await callSecretService(getSecret);
        const auto [iv, encrypted] = secretOf(secret);
        co_return QString::fromUtf8(decrypt(used.key, iv, encrypted));
    } catch (...) {
        // A service that restarted knows the session no more: the next read opens another.
        if (sharedSession() && sharedSession()->path == used.path)
            sharedSession().reset();
        closeSession(used.path);
        throw;
    }
}

} // namespace

QCoro::Task<> removeSecretServiceItems(QString service)
{
    const QMap<QString, QString> attributes{{kServer, service}};
    const QDBusMessage found = co_await searchItems(attributes);
    // Unlocked items first; a locked one fails its delete with the keyring's own message.
    for (const QDBusObjectPath &item : pathsAt(found, 0) + pathsAt(found, 1)) {
        const QDBusMessage remove = method(item.path(), kItemInterface, QStringLiteral("Delete"));
        co_await callSecretService(remove);
    }
}

QCoro::Task<SecretServiceRead> readSecretServiceItem(QString service, QString name)
{
    try {
        const std::optional<QString> value = co_await readItem(service, name);
        co_return SecretServiceRead{true, value};
    } catch (...) {
        co_return SecretServiceRead{};
    }
}

} // namespace kv
