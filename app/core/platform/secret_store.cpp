#include "core/platform/secret_store.h"

#include "core/platform/secret_service.h"

#include <QCoro/QCoroSignal>
#include <QObject>
#include <QPointer>

#include <qt6keychain/keychain.h>

#include <QHash>

#include <atomic>

namespace kv {

namespace {

// Shared between a read and the request behind it, so that an answer arriving after the
// time limit lands here and touches nothing else.
class PendingRead : public QObject {
    Q_OBJECT
public:
    bool done = false;
    std::optional<QString> value;
    std::exception_ptr failure;

Q_SIGNALS:
    void finished();
};

// Runs one backend read to its end, whoever still waits for it.
QCoro::Task<> relayRead(std::shared_ptr<SecretBackend> backend, QString name,
                        std::shared_ptr<PendingRead> pending)
{
    try {
        pending->value = co_await backend->read(name);
    } catch (...) {
        pending->failure = std::current_exception();
    }
    pending->done = true;
    Q_EMIT pending->finished();
}

// The writes and deletes under way, by item name. The keychain library runs its calls in the order
// they were made; a read that goes around it waits for what was asked before it, so that it sees a
// key written (or deleted) just before, as a read through the library would.
class ChangesUnderWay : public QObject {
    Q_OBJECT
public:
    static ChangesUnderWay &instance()
    {
        static ChangesUnderWay changes;
        return changes;
    }

    QHash<QString, int> counts;

    QCoro::Task<> settled(QString name)
    {
        while (counts.value(name) > 0)
            co_await qCoro(this, &ChangesUnderWay::changed);
    }

Q_SIGNALS:
    void changed();
};

// Counts one write or delete of an item from its start to its end, however it ends.
class ChangeUnderWay {
public:
    explicit ChangeUnderWay(QString name) : m_name(std::move(name)) { ++ChangesUnderWay::instance().counts[m_name]; }
    ~ChangeUnderWay()
    {
        ChangesUnderWay &changes = ChangesUnderWay::instance();
        if (--changes.counts[m_name] <= 0)
            changes.counts.remove(m_name);
        Q_EMIT changes.changed();
    }
    ChangeUnderWay(const ChangeUnderWay &) = delete;
    ChangeUnderWay &operator=(const ChangeUnderWay &) = delete;

private:
    QString m_name;
};

[[nodiscard]] bool isMissing(QKeychain::Error error)
{
    return error == QKeychain::EntryNotFound;
}

// Moves on with every write or delete of a search key, so cached search keys are read again.
std::atomic<quint64> searchKeyGeneration{0};

bool isSearchKeyName(const QString &name)
{
    return name.startsWith(QLatin1String("search.")) && name.endsWith(QLatin1String(".apiKey"));
}

void configure(QKeychain::Job *job, const QString &name)
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(name);
}

} // namespace

const char *KeychainTimeout::what() const noexcept
{
    static const QByteArray utf8 = text().toUtf8();
    return utf8.constData();
}

QString KeychainTimeout::text()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("Keychain did not answer in 20 s. A macOS prompt asking to allow Korvane to use the stored "
                          "key is probably waiting: click \"Always Allow\".");
#else
    return QStringLiteral("Keychain did not answer in 20 s. The system keyring is probably locked and waiting for "
                          "its password: unlock it.");
#endif
}

KeychainError::KeychainError(int code, QString message)
    : m_code(code)
    , m_message(std::move(message))
    , m_what(m_message.toUtf8())
{
}

const char *KeychainError::what() const noexcept
{
    return m_what.constData();
}

SecretBackend::~SecretBackend() = default;

KeyringBackend::KeyringBackend(QString serviceName)
    : m_service(std::move(serviceName))
{
}

QCoro::Task<std::optional<QString>> KeyringBackend::read(QString name)
{
    // Straight from the Secret Service where it can answer: the keychain library would load GLib's
    // D-Bus stack and keep it (a few MB) for the rest of the run.
    co_await ChangesUnderWay::instance().settled(name);
    const SecretServiceRead direct = co_await readSecretServiceItem(m_service, name);
    if (direct.answered)
        co_return direct.value;
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    configure(job, name);
    // Subscribe before starting: some failures are reported from inside start().
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await finished;
    const auto error = job->error();
    const QString message = job->errorString();
    const QString value = job->textData();
    job->deleteLater();
    if (error == QKeychain::NoError)
        co_return value;
    if (isMissing(error))
        co_return std::nullopt;
    throw KeychainError(error, message);
}

QCoro::Task<> KeyringBackend::write(QString name, QString value)
{
    const ChangeUnderWay change(name);
    auto *job = new QKeychain::WritePasswordJob(m_service);
    configure(job, name);
    job->setTextData(value);
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await finished;
    const auto error = job->error();
    const QString message = job->errorString();
    job->deleteLater();
    if (error != QKeychain::NoError)
        throw KeychainError(error, message);
}

QCoro::Task<> KeyringBackend::remove(QString name)
{
    const ChangeUnderWay change(name);
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    configure(job, name);
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await finished;
    const auto error = job->error();
    const QString message = job->errorString();
    job->deleteLater();
    if (error != QKeychain::NoError && !isMissing(error))
        throw KeychainError(error, message);
}

QCoro::Task<> KeyringBackend::removeAll()
{
    co_await removeSecretServiceItems(m_service);
}

SecretStore::SecretStore(std::shared_ptr<SecretBackend> backend, std::chrono::milliseconds readLimit)
    : m_backend(backend ? std::move(backend) : std::make_shared<KeyringBackend>(serviceName()))
    , m_readLimit(readLimit)
    , m_searchKeys(std::make_shared<SearchKeyCache>())
{
}

QCoro::Task<std::optional<QString>> SecretStore::read(QString name) const
{
    auto pending = std::make_shared<PendingRead>();
    // Subscribe with the limit before the request starts, in case it answers at once.
    auto answered = qCoro(pending.get(), &PendingRead::finished, m_readLimit);
    relayRead(m_backend, name, pending);
    const auto result = co_await answered;
    if (!pending->done && !result.has_value())
        throw KeychainTimeout();
    if (pending->failure)
        std::rethrow_exception(pending->failure);
    co_return pending->value;
}

QCoro::Task<> SecretStore::write(QString name, QString value) const
{
    const bool searchKey = isSearchKeyName(name);
    if (searchKey)
        ++searchKeyGeneration;
    if (value.isEmpty())
        co_await m_backend->remove(name);
    else
        co_await m_backend->write(name, value);
    // Again once written: a read that overlapped the write must not keep the old value.
    if (searchKey)
        ++searchKeyGeneration;
}

QCoro::Task<> SecretStore::remove(QString name) const
{
    const bool searchKey = isSearchKeyName(name);
    if (searchKey)
        ++searchKeyGeneration;
    co_await m_backend->remove(name);
    if (searchKey)
        ++searchKeyGeneration;
}

QCoro::Task<> SecretStore::removeAll() const
{
    ++searchKeyGeneration;
    co_await m_backend->removeAll();
    ++searchKeyGeneration;
}

QCoro::Task<std::optional<QString>> SecretStore::readSearchKey(QString provider) const
{
    const QString name = providerKeyName(provider);
    const std::shared_ptr<SearchKeyCache> cache = m_searchKeys;
    const quint64 generation = searchKeyGeneration.load();
    if (cache->generation != generation) {
        cache->values.clear();
        cache->generation = generation;
    }
    if (const auto it = cache->values.constFind(name); it != cache->values.constEnd())
        co_return *it;
    const std::optional<QString> value = co_await read(name);
    if (searchKeyGeneration.load() == generation && cache->generation == generation)
        cache->values.insert(name, value);
    co_return value;
}

QString SecretStore::serviceName()
{
    return QStringLiteral("korvane");
}

QString SecretStore::profileKeyName(const QString &id)
{
    return QStringLiteral("profile.") + id + QStringLiteral(".apiKey");
}

QString SecretStore::providerKeyName(const QString &provider)
{
    return QStringLiteral("search.") + provider + QStringLiteral(".apiKey");
}

QString SecretStore::serverTokenName(const QString &id)
{
    return QStringLiteral("server.") + id + QStringLiteral(".token");
}

} // namespace kv

#include "secret_store.moc"
