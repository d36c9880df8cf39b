#include "secure_storage_service.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace kv::host {
namespace {

// The coroutine resumes inside the job's finished signal: never delete the job right there.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

template<typename Job>
using JobPtr = std::unique_ptr<Job, DeleteLater>;

template<typename Job>
JobPtr<Job> makeJob(const QString &service, const QString &key)
{
    JobPtr<Job> job(new Job(service));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

QCoro::Task<> runJob(QKeychain::Job *job)
{
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
}

} // namespace

SecureStorageService::SecureStorageService(QObject *parent, QString service)
    : QObject(parent)
    , m_service(std::move(service))
{
    setObjectName(QStringLiteral("kvSecureStorageService"));
}

QCoro::Task<std::optional<QString>> SecureStorageService::read(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    co_await runJob(job.get());
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw SecureStorageError(job->errorString().toStdString());
    co_return job->textData();
}

QCoro::Task<> SecureStorageService::write(QString key, QString value)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError)
        throw SecureStorageError(job->errorString().toStdString());
}

QCoro::Task<> SecureStorageService::remove(QString key)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw SecureStorageError(job->errorString().toStdString());
}

} // namespace kv::host
