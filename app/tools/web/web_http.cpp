#include "tools/web/web_http.h"

#include "core/async/completion_latch.h"
#include "core/client/connection_errors.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <zlib.h>

namespace kv {

namespace {

// One request in flight. Owned by the waiting coroutine through a shared_ptr; Qt's signals reach it
// through connections whose context objects it owns, so nothing calls into it once it is gone.
class Exchange {
public:
    Exchange() = default;
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    ~Exchange()
    {
        for (QTimer *t : {&m_connectTimer, &m_headTimer, &m_totalTimer})
            t->stop();
        if (m_reply) {
            dropOurConnections();
            if (m_reply->isRunning())
                m_reply->abort();
        }
        // The reply is the manager's child; both go once the event loop is back.
        if (m_manager)
            m_manager->deleteLater();
        if (m_inflating)
            inflateEnd(&m_inflate);
    }

    void start(const WebRequest &request, const QUrl &reportUrl, std::chrono::milliseconds connectLimit);
    void cancel() { stop({}, true); }

    std::shared_ptr<CompletionLatch> latch = CompletionLatch::create();
    WebResponse response;
    std::exception_ptr failure;
    bool cancelled = false;

private:
    QNetworkAccessManager *m_manager = nullptr;
    QNetworkReply *m_reply = nullptr;
    QTimer m_connectTimer;
    QTimer m_headTimer;
    QTimer m_totalTimer;
    std::chrono::milliseconds m_connectLimit{0};
    std::chrono::milliseconds m_headLimit{0};
    std::chrono::milliseconds m_totalLimit{0};
    std::optional<qint64> m_maxBody;
    std::function<bool(int, const WebHeaders &)> m_readBody;
    bool m_haveHead = false;
    bool m_done = false;
    // A capped body that came compressed is inflated here, piece by piece, so the cap counts inflated
    // bytes as they appear (Qt's own decompression of a bomb stalls a reply with a read buffer limit).
    z_stream m_inflate{};
    bool m_inflating = false;
    bool m_inflated = false; // the compressed stream ended

    void take(const QByteArray &bytes);

    void onHead();
    void onReadyRead();
    void onFinished();
    void stop(std::exception_ptr failure, bool byCancel = false);
    void timedOut(std::chrono::milliseconds limit, const char *what);
    // Ours only: the manager keeps its own connections to the reply.
    void dropOurConnections() { QObject::disconnect(m_reply, nullptr, m_reply, nullptr); }

    QUrl m_reportUrl;
};

bool isSuccess(int status)
{
    return status >= 200 && status < 300;
}

void Exchange::start(const WebRequest &request, const QUrl &reportUrl, std::chrono::milliseconds connectLimit)
{
    m_reportUrl = reportUrl;
    m_connectLimit = connectLimit;
    m_headLimit = request.headLimit;
    m_totalLimit = request.totalLimit;
    m_maxBody = request.maxBodyBytes;
    m_readBody = request.readBody;

    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    bool http2 = request.http2;
    for (const auto &[name, value] : request.headers) {
        // Qt's HTTP/2 takes the authority from the URL and would drop a Host of our own.
        if (name.compare("host", Qt::CaseInsensitive) == 0)
            http2 = false;
        req.setRawHeader(name, value);
    }
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2);
    if (request.peerVerifyName)
        req.setPeerVerifyName(*request.peerVerifyName);

    // With our own Accept-Encoding, Qt leaves the body as it came.
    if (m_maxBody && !req.hasRawHeader("Accept-Encoding"))
        req.setRawHeader("Accept-Encoding", "gzip, deflate");

    m_manager = new QNetworkAccessManager();
    if (request.noProxy)
        m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    for (QTimer *t : {&m_connectTimer, &m_headTimer, &m_totalTimer}) {
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
    }
    QObject::connect(&m_connectTimer, &QTimer::timeout, &m_connectTimer,
                     [this] { timedOut(m_connectLimit, "No connection in time"); });
    QObject::connect(&m_headTimer, &QTimer::timeout, &m_headTimer,
                     [this] { timedOut(m_headLimit, "No response head in time"); });
    QObject::connect(&m_totalTimer, &QTimer::timeout, &m_totalTimer,
                     [this] { timedOut(m_totalLimit, "No whole response in time"); });

    if (request.method == "GET")
        m_reply = m_manager->get(req);
    else if (request.method == "POST")
        m_reply = m_manager->post(req, request.body);
    else if (request.method == "HEAD")
        m_reply = m_manager->head(req);
    else
        m_reply = m_manager->sendCustomRequest(req, request.method, request.body);

    // Without a read buffer limit Qt may take a whole large body in before we see any of it.
    if (m_maxBody)
        m_reply->setReadBufferSize(64 * 1024);

    // Qt has no connection limit of its own: the timer runs from the first connect attempt until
    // the request is written (so a TLS handshake that never ends counts as connecting).
    if (m_connectLimit.count() > 0) {
        QObject::connect(m_reply, &QNetworkReply::socketStartedConnecting, m_reply,
                         [this] { m_connectTimer.start(m_connectLimit); });
        QObject::connect(m_reply, &QNetworkReply::requestSent, m_reply, [this] { m_connectTimer.stop(); });
    }
    QObject::connect(m_reply, &QNetworkReply::metaDataChanged, m_reply, [this] { onHead(); });
    QObject::connect(m_reply, &QNetworkReply::readyRead, m_reply, [this] { onReadyRead(); });
    QObject::connect(m_reply, &QNetworkReply::finished, m_reply, [this] { onFinished(); });

    if (m_headLimit.count() > 0)
        m_headTimer.start(m_headLimit);
    if (m_totalLimit.count() > 0)
        m_totalTimer.start(m_totalLimit);
}

void Exchange::onHead()
{
    if (m_done || m_haveHead)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    m_haveHead = true;
    m_headTimer.stop();
    m_connectTimer.stop();
    response.status = status.toInt();
    response.headers = m_reply->rawHeaderPairs();
    const QByteArray encoding = response.header("content-encoding").trimmed().toLower();
    if (m_maxBody && (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate")) {
        // 15 + 32: a gzip or zlib header, whichever the stream carries.
        m_inflating = inflateInit2(&m_inflate, 15 + 32) == Z_OK;
    }
    if (m_readBody && !m_readBody(response.status, response.headers)) {
        response.truncated = true;
        stop({});
    }
}

void Exchange::onReadyRead()
{
    if (m_done)
        return;
    if (!m_haveHead)
        onHead();
    if (m_done)
        return;
    take(m_reply->readAll());
}

void Exchange::take(const QByteArray &bytes)
{
    if (!m_inflating) {
        response.body += bytes;
    } else if (!m_inflated && !bytes.isEmpty()) {
        m_inflate.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
        m_inflate.avail_in = uInt(bytes.size());
        char out[65536];
        while (m_inflate.avail_in > 0 && !m_inflated) {
            m_inflate.next_out = reinterpret_cast<Bytef *>(out);
            m_inflate.avail_out = sizeof out;
            const int status = inflate(&m_inflate, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                stop(std::make_exception_ptr(std::runtime_error("the compressed body is broken")));
                return;
            }
            response.body.append(out, qsizetype(sizeof out - m_inflate.avail_out));
            m_inflated = status == Z_STREAM_END;
            if (m_maxBody && response.body.size() > *m_maxBody)
                break;
            if (status == Z_BUF_ERROR)
                break;
        }
    }
    if (m_maxBody && response.body.size() > *m_maxBody) {
        response.truncated = true;
        stop({});
    }
}

void Exchange::onFinished()
{
    if (m_done)
        return;
    onHead();
    if (m_done)
        return;
    take(m_reply->readAll());
    if (m_done)
        return;
    const QNetworkReply::NetworkError error = m_reply->error();
    // A received status is the answer, whatever Qt calls an error (a 503 is ServiceUnavailableError);
    // only a success whose body broke off is a failure.
    if (m_haveHead && (error == QNetworkReply::NoError || !isSuccess(response.status))) {
        stop({});
        return;
    }
    stop(std::make_exception_ptr(ConnectionException::fromNetworkError(error, m_reply->errorString(), m_reportUrl)));
}

void Exchange::timedOut(std::chrono::milliseconds limit, const char *what)
{
    // A refusal whose body is slow still counts as its status.
    if (m_haveHead && !isSuccess(response.status)) {
        stop({});
        return;
    }
    stop(std::make_exception_ptr(TimeoutException(limit, QString::fromLatin1(what))));
}

void Exchange::stop(std::exception_ptr error, bool byCancel)
{
    if (m_done)
        return;
    m_done = true;
    failure = std::move(error);
    cancelled = byCancel;
    for (QTimer *t : {&m_connectTimer, &m_headTimer, &m_totalTimer})
        t->stop();
    if (m_reply && m_reply->isRunning()) {
        // Nothing more is wanted from this reply. The abort waits for the event loop: inside Qt's own
        // signal (the head or a chunk arriving) it would report the reply's error a second time.
        dropOurConnections();
        QMetaObject::invokeMethod(m_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }
    latch->set();
}

} // namespace

QByteArray WebResponse::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

WebHttpClient::WebHttpClient(std::chrono::milliseconds connectLimit) : m_connectLimit(connectLimit) {}

std::shared_ptr<WebHttpClient> WebHttpClient::create(std::chrono::milliseconds connectLimit)
{
    return std::make_shared<WebHttpClient>(connectLimit);
}

QCoro::Task<WebResponse> WebHttpClient::send(WebRequest request, CancellationTokenPtr cancel) const
{
    const QUrl reportUrl = request.reportUrl.isEmpty() ? request.url : request.reportUrl;
    if (cancel && cancel->cancelled())
        throw WebRequestCancelled();
    auto exchange = std::make_shared<Exchange>();
    exchange->start(request, reportUrl, m_connectLimit);
    CancellationToken::Remover removeListener;
    if (cancel) {
        const std::weak_ptr<Exchange> weak = exchange;
        removeListener = cancel->onCancel([weak] {
            if (const auto alive = weak.lock())
                alive->cancel();
        });
    }
    const std::shared_ptr<CompletionLatch> latch = exchange->latch;
    co_await latch->wait();
    if (removeListener)
        removeListener();
    if (exchange->cancelled)
        throw WebRequestCancelled();
    if (exchange->failure)
        throw ConnectionException::from(exchange->failure, reportUrl);
    co_return std::move(exchange->response);
}

WebClientMaker defaultWebClientMaker()
{
    return [] { return WebHttpClient::create(); };
}

} // namespace kv
