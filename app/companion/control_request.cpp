#include "companion/control_request.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace kv::detail {

namespace {

// What Qt's network thread reads ahead of this thread at most.
constexpr qint64 kReadPiece = 1024 * 1024;

// Qt pools connections by host and port alone, and a pooled connection keeps the TLS configuration of
// the request that opened it: a client that trusts otherwise (a server paired again with a new
// certificate) would be refused on it. Each configuration has a manager, and so a pool, of its own.
struct SharedManager {
    std::optional<QSslConfiguration> ssl;
    QPointer<QNetworkAccessManager> manager;
};

QList<SharedManager> &sharedManagers()
{
    static QList<SharedManager> managers;
    return managers;
}

// The pooled connections live on Qt's network thread. They are let go as the application object
// goes, before it deletes the managers: left to a manager's destructor, a TLS connection closing
// just as the program ends was sometimes never freed.
void releasePooledConnections()
{
    for (const SharedManager &shared : std::as_const(sharedManagers())) {
        if (shared.manager)
            shared.manager->clearConnectionCache();
    }
}

// One manager per TLS configuration for the life of the application: its connection pool keeps the
// TLS session of a server that is polled every few seconds.
QNetworkAccessManager *sharedManager(const std::optional<QSslConfiguration> &ssl)
{
    QList<SharedManager> &managers = sharedManagers();
    // Managers are the application object's children: gone with it.
    managers.removeIf([](const SharedManager &shared) { return shared.manager.isNull(); });
    for (const SharedManager &shared : std::as_const(managers)) {
        if (shared.ssl == ssl)
            return shared.manager;
    }
    if (managers.isEmpty())
        qAddPostRoutine(releasePooledConnections);
    auto *manager = new QNetworkAccessManager(QCoreApplication::instance());
    // A redirect would carry the device token to another address; every non-200 fails instead.
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    managers.append({ssl, manager});
    return manager;
}

} // namespace

ControlRequest::ControlRequest(Setup setup)
    : m_setup(std::move(setup))
{
    QNetworkRequest request(m_setup.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (m_setup.ssl)
        request.setSslConfiguration(*m_setup.ssl);
    for (const auto &[name, value] : std::as_const(m_setup.headers))
        request.setRawHeader(name, value);

    m_connectTimer.setSingleShot(true);
    m_answerTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] { limitReached(ServerControlException::Limit::connect); });
    connect(&m_answerTimer, &QTimer::timeout, this, [this] { limitReached(ServerControlException::Limit::answer); });

    QNetworkAccessManager *manager = sharedManager(m_setup.ssl);
    m_reply = m_setup.body ? manager->sendCustomRequest(request, m_setup.method, *m_setup.body)
                          : manager->sendCustomRequest(request, m_setup.method);
    // Qt's network thread otherwise reads as fast as the server sends and queues it all for this
    // thread: a flood would fill memory and the event loop before any limit is checked. The
    // network thread takes the size only once its request exists, which for a request with a
    // body is a turn later: it is set again when the request is out.
    m_reply->setReadBufferSize(kReadPiece);
    connect(m_reply, &QNetworkReply::requestSent, this, [this] {
        m_connectTimer.stop();
        m_reply->setReadBufferSize(kReadPiece);
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &ControlRequest::onMetaData);
    connect(m_reply, &QNetworkReply::readyRead, this, &ControlRequest::readSome);
    connect(m_reply, &QNetworkReply::finished, this, &ControlRequest::onFinished);
    if (m_setup.connectLimit.count() > 0)
        m_connectTimer.start(m_setup.connectLimit);
    if (m_setup.answerLimit.count() > 0)
        m_answerTimer.start(m_setup.answerLimit);
    if (m_setup.cancellation) {
        // Runs at once when already cancelled; the reply then ends on the next turn of the loop.
        m_stopListening = m_setup.cancellation->onCancel([this] { limitReached(ServerControlException::Limit::cancelled); });
    }
}

ControlRequest::~ControlRequest()
{
    abort();
}

void ControlRequest::abort()
{
    if (auto stop = std::exchange(m_stopListening, {}))
        stop();
    m_waiter = {};
    m_connectTimer.stop();
    m_answerTimer.stop();
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
}

bool ControlRequest::gathersBody() const
{
    return m_setup.maxBody > 0 && (!m_setup.stream || (m_status && *m_status != 200));
}

std::optional<int> ControlRequest::status() const
{
    return m_status;
}

QByteArray ControlRequest::contentType() const
{
    return m_contentType;
}

QByteArray ControlRequest::takeBody()
{
    if (m_reply && m_reply->bytesAvailable() > 0)
        m_pieces.append(m_reply->readAll());
    m_gathered = 0;
    if (m_pieces.size() == 1)
        return m_pieces.takeFirst();
    QByteArray body = m_pieces.join();
    m_pieces.clear();
    return body;
}

bool ControlRequest::failed() const
{
    return m_finished && m_error != QNetworkReply::NoError;
}

ServerControlException ControlRequest::failure() const
{
    using Limit = ServerControlException::Limit;
    if (m_limit == Limit::size)
        return {ServerControlErrorKind::other, tooLargeText(m_setup.maxBody)};
    if (m_limit == Limit::cancelled)
        return {ServerControlErrorKind::other, QStringLiteral("Cancelled")};
    return ServerControlException::fromNetworkError(m_error, m_errorString, m_limit, m_setup.url);
}

void ControlRequest::onMetaData()
{
    if (!m_reply || m_status)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    m_status = status.toInt();
    m_contentType = m_reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    m_connectTimer.stop();
    m_answerTimer.stop();
    if (!m_setup.stream && m_setup.answerLimit.count() > 0)
        m_answerTimer.start(m_setup.answerLimit);
    wake();
}

void ControlRequest::onFinished()
{
    if (!m_reply)
        return;
    onMetaData();
    m_connectTimer.stop();
    m_answerTimer.stop();
    // Qt also reports HTTP error statuses as errors; only a failure of the transport counts here.
    m_error = m_reply->error();
    m_errorString = m_reply->errorString();
    if (m_status && m_error >= QNetworkReply::ContentAccessDenied && m_error <= QNetworkReply::UnknownServerError
        && m_limit == ServerControlException::Limit::none)
        m_error = QNetworkReply::NoError;
    m_finished = true;
    wake();
}

void ControlRequest::limitReached(ServerControlException::Limit limit)
{
    if (m_finished || !m_reply)
        return;
    m_limit = limit;
    m_reply->abort(); // finished follows at once, with OperationCanceledError
}

void ControlRequest::readSome()
{
    // A stream's events are taken by its reader as they come; a whole answer (also the error
    // answer of a stream) is gathered here, so an endless or huge one ends at its limit instead
    // of filling memory.
    if (gathersBody() && m_reply) {
        // Kept in pieces and joined once: one growing array would copy its contents at every doubling.
        QByteArray piece = m_reply->readAll();
        m_gathered += piece.size();
        m_pieces.append(std::move(piece));
        if (m_gathered > m_setup.maxBody) {
            m_pieces.clear();
            limitReached(ServerControlException::Limit::size);
            return;
        }
    }
    wake();
}

void ControlRequest::wake()
{
    m_dirty = true;
    if (!m_waiter || m_wakePosted)
        return;
    // Resumed from the event loop, never inside a signal of the reply the coroutine may drop.
    m_wakePosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_wakePosted = false;
            if (auto waiter = std::exchange(m_waiter, {}))
                waiter.resume();
        },
        Qt::QueuedConnection);
}

} // namespace kv::detail
