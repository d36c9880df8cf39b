/*
 * Sends one HTTP/1.1 request over its own socket and parses the reply piece by piece as bytes
 * arrive. start() opens the socket, onConnected() writes the request, and onReadyRead() appends to
 * m_in, from which parseHead() picks the body framing and parseBody() moves the unframed bytes to
 * m_body. A complete reply ends in finish(); an error goes through fail(), which also stores the
 * exception and closes the socket. Once m_finished or m_aborted is set, later socket events and
 * timeouts have no effect. Consumers learn of changes through notify(), which resumes the waiting
 * coroutine and then emits progressed().
 */
#include "core/client/http_exchange.h"
#include "core/client/connection_errors.h"

#include <QSslSocket>
#include <QTcpSocket>

namespace kv {

namespace {

int defaultPort(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

QByteArray hostHeader(const QUrl &url)
{
    // QUrl gives an IPv6 host without its brackets, so a colon here marks one: ::1 on port 8080
    // becomes [::1]:8080. A port equal to the scheme's default is left out.
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1 && url.port() != defaultPort(url))
        host += ':' + QByteArray::number(url.port());
    return host;
}

} // namespace

HttpExchange::HttpExchange(Request request, QObject *parent) : QObject(parent), m_request(std::move(request))
{
    for (QTimer *t : {&m_connectTimer, &m_headTimer, &m_totalTimer})
        t->setSingleShot(true);
    // Exceeding the connect limit is reported as a socket error, like a refused connection; the
    // other two limits raise TimeoutException with the limit that ran out.
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        fail(std::make_exception_ptr(
            SocketException(QAbstractSocket::SocketTimeoutError, QStringLiteral("Connection timed out"))));
    });
    connect(&m_headTimer, &QTimer::timeout, this, [this] {
        fail(std::make_exception_ptr(TimeoutException(m_headLimit, QStringLiteral("No response head in time"))));
    });
    connect(&m_totalTimer, &QTimer::timeout, this, [this] {
        fail(std::make_exception_ptr(TimeoutException(m_totalLimit, QStringLiteral("No whole response in time"))));
    });
}

HttpExchange::~HttpExchange()
{
    // The waiter is dropped, not resumed, because the coroutine would otherwise run against an
    // object that is being destroyed.
    m_waiter = {};
    closeSocket();
}

QByteArray HttpExchange::header(const QByteArray &lowerName) const
{
    // Names are stored in lower case, so an exact comparison is enough. The first of repeated
    // headers wins, and a missing header looks the same as an empty one.
    for (const auto &[name, value] : m_headers) {
        if (name == lowerName)
            return value;
    }
    return {};
}

QByteArray HttpExchange::takeBody()
{
    // Emptying m_body is also what lets the next progress() suspend: while bytes remain there the
    // awaiter is ready at once, and a loop that does not take them would spin.
    return std::exchange(m_body, QByteArray());
}

void HttpExchange::start()
{
    const QUrl &url = m_request.url;
    const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // A rejected URL notifies from within start(), so a listener to progressed() must be connected
    // before; a later progress() is simply ready at once.
    if (!url.isValid() || url.host().isEmpty()
        || (!tls && url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)) {
        fail(std::make_exception_ptr(HttpClientException(QStringLiteral("Invalid URL: %1").arg(url.toDisplayString()))));
        return;
    }
    if (m_totalLimit.count() > 0)
        m_totalTimer.start(m_totalLimit);
    if (m_connectLimit.count() > 0)
        m_connectTimer.start(m_connectLimit);
    const quint16 port = quint16(url.port(defaultPort(url)));
    if (tls) {
        auto *socket = new QSslSocket(this);
        m_socket = socket;
        // TLS waits for encrypted() rather than connected(), which comes before the handshake, so
        // the request is not written until the handshake is done.
        connect(socket, &QSslSocket::encrypted, this, &HttpExchange::onConnected);
        // Certificate errors are not ignored: they end the exchange. fail() cuts the socket's
        // signals, so a handshake error that follows cannot replace these more precise texts.
        connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            QStringList texts;
            for (const QSslError &e : errors)
                texts.append(e.errorString());
            fail(std::make_exception_ptr(
                SocketException(QAbstractSocket::SslHandshakeFailedError, texts.join(QStringLiteral("; ")))));
        });
        socket->setPeerVerifyName(url.host());
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &HttpExchange::onConnected);
    }
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpExchange::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpExchange::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &HttpExchange::onSocketError);
    if (tls)
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(url.host(), port);
    else
        m_socket->connectToHost(url.host(), port);
}

void HttpExchange::abort()
{
    // An aborted exchange does not count as finished and gets no failure. The waiter is not
    // resumed, so whoever aborts must destroy that coroutine or it stays suspended.
    m_aborted = true;
    m_waiter = {};
    m_connectTimer.stop();
    m_headTimer.stop();
    m_totalTimer.stop();
    closeSocket();
}

void HttpExchange::closeSocket()
{
    if (!m_socket)
        return;
    // The signals are cut first because aborting the socket can emit disconnected() at once and
    // lead back into onDisconnected(). Deletion is deferred since this often runs inside a signal
    // of the same socket.
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

void HttpExchange::onConnected()
{
    if (m_aborted || m_finished || m_sent)
        return;
    m_connectTimer.stop();
    QByteArray target = m_request.url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (m_request.url.hasQuery())
        target += '?' + m_request.url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray head = m_request.method + ' ' + target + " HTTP/1.1\r\nHost: " + hostHeader(m_request.url) + "\r\n";
    // Headers go out exactly as given. Host, Content-Length and Connection are written here, so
    // the request should not bring its own.
    for (const auto &[name, value] : m_request.headers)
        head += name + ": " + value + "\r\n";
    // An empty POST or PUT still states a length of 0, so the server does not have to guess
    // whether a body follows.
    if (!m_request.body.isEmpty() || m_request.method == "POST" || m_request.method == "PUT")
        head += "Content-Length: " + QByteArray::number(m_request.body.size()) + "\r\n";
    // The socket serves one request, and the server's close is what marks the end of an UntilClose
    // body.
    head += "Connection: close\r\n\r\n";
    m_socket->write(head + m_request.body);
    m_sent = true;
    if (m_headLimit.count() > 0)
        m_headTimer.start(m_headLimit);
}

void HttpExchange::onReadyRead()
{
    if (!m_socket || m_finished)
        return;
    // This applies after a read that held only an interim answer: parseHead() moved m_inPos past
    // it and returned false, which skipped the compaction below.
    if (m_inPos > 0 && m_inPos == m_in.size()) {
        m_in.clear();
        m_inPos = 0;
    }
    m_in += m_socket->readAll();
    // Comparing with the old status lets the check at the end report a head that came without body
    // bytes, yet stay quiet after a read that changed nothing, such as half a chunk size line.
    const int statusBefore = m_status;
    if (m_status == 0 && !parseHead())
        return;
    if (m_status != 0)
        parseBody();
    // Compact once per read, so parsing stays linear in the body length.
    if (m_inPos > 0) {
        m_in.remove(0, m_inPos);
        m_inPos = 0;
    }
    // fail() has already notified, so a failure must not be announced again here.
    if (!m_failure && (statusBefore != m_status || !m_body.isEmpty() || m_finished))
        notify();
}

bool HttpExchange::parseHead()
{
    for (;;) {
        const qsizetype end = m_in.indexOf("\r\n\r\n", m_inPos);
        if (end < 0) {
            // An incomplete head is left in place and searched again on the next read; the cap
            // keeps an endless one from filling memory. Interim answers already passed do not
            // count.
            if (m_in.size() - m_inPos > 64 * 1024)
                fail(std::make_exception_ptr(HttpClientException(QStringLiteral("Response head too large"))));
            return false;
        }
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes. value() gives an empty array for a missing part, so a short status line fails
        // the check below instead of reading out of range.
        const QList<QByteArray> lines = m_in.mid(m_inPos, end - m_inPos).split('\n');
        m_inPos = end + 4;
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        bool ok = false;
        const int status = statusLine.value(1).toInt(&ok);
        if (!statusLine.value(0).startsWith("HTTP/1.") || !ok || status < 100) {
            fail(std::make_exception_ptr(HttpClientException(QStringLiteral("Malformed response from the server"))));
            return false;
        }
        // The final head may already follow in the same bytes, so the loop goes on. m_status stays
        // 0 until then, which keeps hasHead() false.
        if (status >= 100 && status < 200)
            continue; // interim answers such as 100 Continue
        m_headTimer.stop();
        m_status = status;
        m_headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                m_headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
        }
        // The order matters: HEAD, 204 and 304 replies have no body even if they state a length,
        // and chunked framing wins over Content-Length when both are present.
        const bool noBody = m_request.method == "HEAD" || status == 204 || status == 304;
        if (noBody) {
            m_mode = BodyMode::None;
        } else if (header("transfer-encoding").toLower().contains("chunked")) {
            m_mode = BodyMode::Chunked;
            m_chunkState = ChunkState::Size;
        } else if (!header("content-length").isEmpty()) {
            m_mode = BodyMode::Length;
            m_remaining = header("content-length").toLongLong(&ok);
            if (!ok || m_remaining < 0) {
                fail(std::make_exception_ptr(HttpClientException(QStringLiteral("Malformed response from the server"))));
                return false;
            }
        } else {
            m_mode = BodyMode::UntilClose;
        }
        // No body byte will come to trigger parseBody(), so the exchange must end here.
        // onReadyRead() then announces head and end together.
        if (m_mode == BodyMode::None || (m_mode == BodyMode::Length && m_remaining == 0))
            finish();
        return true;
    }
}

void HttpExchange::parseBody()
{
    // A body taken at every read is at most what is left of this one: one allocation, not a buffer
    // copied at every doubling. A body left to gather grows as appending grows it.
    if (m_body.isEmpty())
        m_body.reserve(m_in.size() - m_inPos);
    // finish() and fail() both set m_finished, so bytes after the end of the body are not parsed.
    while (!m_finished && m_inPos < m_in.size()) {
        const qsizetype available = m_in.size() - m_inPos;
        switch (m_mode) {
        case BodyMode::None:
            m_inPos = m_in.size();
            return;
        case BodyMode::UntilClose:
            m_body.append(m_in.constData() + m_inPos, available);
            m_inPos = m_in.size();
            return;
        case BodyMode::Length: {
            // Bytes beyond the stated length stay out of the body: with 3 remaining and 10
            // available, 3 are taken.
            const qsizetype take = qsizetype(std::min<qint64>(available, m_remaining));
            m_body.append(m_in.constData() + m_inPos, take);
            m_inPos += take;
            m_remaining -= take;
            if (m_remaining == 0)
                finish();
            break;
        }
        case BodyMode::Chunked:
            // For "5\r\nhello\r\n0\r\n\r\n", Size reads 5, Data takes hello, DataEnd skips the
            // line break, Size reads 0, and the empty line in Trailer ends the body. A state short
            // of bytes returns and carries on at the next read.
            switch (m_chunkState) {
            case ChunkState::Size: {
                const qsizetype lineEnd = m_in.indexOf("\r\n", m_inPos);
                if (lineEnd < 0)
                    return;
                QByteArray sizeText = m_in.mid(m_inPos, lineEnd - m_inPos);
                // Sizes are hexadecimal and may carry an extension, which is cut off: "1a;x=y"
                // means 26 bytes.
                const qsizetype semicolon = sizeText.indexOf(';');
                if (semicolon >= 0)
                    sizeText.truncate(semicolon);
                bool ok = false;
                m_remaining = sizeText.trimmed().toLongLong(&ok, 16);
                if (!ok || m_remaining < 0) {
                    fail(std::make_exception_ptr(HttpClientException(QStringLiteral("Malformed chunked body from the server"))));
                    return;
                }
                m_inPos = lineEnd + 2;
                m_chunkState = m_remaining == 0 ? ChunkState::Trailer : ChunkState::Data;
                break;
            }
            case ChunkState::Data: {
                const qsizetype take = qsizetype(std::min<qint64>(available, m_remaining));
                m_body.append(m_in.constData() + m_inPos, take);
                m_inPos += take;
                m_remaining -= take;
                if (m_remaining == 0)
                    m_chunkState = ChunkState::DataEnd;
                break;
            }
            case ChunkState::DataEnd:
                // A read can end between the two characters of the line break.
                if (available < 2)
                    return;
                if (m_in.at(m_inPos) != '\r' || m_in.at(m_inPos + 1) != '\n') {
                    fail(std::make_exception_ptr(HttpClientException(QStringLiteral("Malformed chunked body from the server"))));
                    return;
                }
                m_inPos += 2;
                m_chunkState = ChunkState::Size;
                break;
            case ChunkState::Trailer: {
                const qsizetype lineEnd = m_in.indexOf("\r\n", m_inPos);
                if (lineEnd < 0)
                    return;
                // Trailer fields are skipped, not added to m_headers. Only the empty line
                // completes the body, so a close before it still counts as a cut reply.
                const bool last = lineEnd == m_inPos;
                m_inPos = lineEnd + 2;
                if (last)
                    finish();
                break;
            }
            }
            break;
        }
    }
}

void HttpExchange::onDisconnected()
{
    if (m_aborted || m_finished)
        return;
    // Bytes that came with the close are still to be read.
    if (m_socket && m_socket->bytesAvailable() > 0)
        onReadyRead();
    if (m_finished)
        return;
    // Only a body without stated framing may end by a close. A complete Length or Chunked body
    // would have set m_finished already, so arriving here with one means it was cut.
    if (m_status != 0 && m_mode == BodyMode::UntilClose) {
        finish();
        notify();
        return;
    }
    const QString text = m_status == 0 ? QStringLiteral("Connection closed before the response head")
                                       : QStringLiteral("Connection closed before the end of the response body");
    fail(std::make_exception_ptr(SocketException(QAbstractSocket::RemoteHostClosedError, text)));
}

void HttpExchange::onSocketError()
{
    if (m_aborted || m_finished || !m_socket)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    // A remote close can be reported as an error and as disconnected(). Both lead to
    // onDisconnected(), which tells a proper end from a cut reply, and the second report finds
    // m_finished set.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    fail(std::make_exception_ptr(SocketException(error, m_socket->errorString())));
}

void HttpExchange::finish()
{
    // This does not notify, which is left to the caller, and it leaves the socket open.
    m_finished = true;
    m_connectTimer.stop();
    m_headTimer.stop();
    m_totalTimer.stop();
}

void HttpExchange::fail(std::exception_ptr failure)
{
    // The first failure stays, and an error after a complete reply is ignored. Everything is set
    // before notify(), so a resumed coroutine sees the final state.
    if (m_finished || m_aborted)
        return;
    m_failure = std::move(failure);
    finish();
    closeSocket();
    notify();
}

void HttpExchange::notify()
{
    if (m_aborted)
        return;
    // resume() runs the coroutine inside this call, and it may abort or delete the exchange, hence
    // the guard. The handle is taken out first because the coroutine may await progress() again
    // and store a new one, which clearing afterwards would lose.
    const QPointer<HttpExchange> alive(this);
    if (auto waiter = std::exchange(m_waiter, {}))
        waiter.resume();
    if (alive && !m_aborted)
        Q_EMIT progressed();
}

void HttpExchangeDeleter::operator()(HttpExchange *exchange) const
{
    if (!exchange)
        return;
    // Deletion waits for the event loop; aborting now ensures that no timer or signal resumes the
    // coroutine in the meantime.
    exchange->abort();
    exchange->deleteLater();
}

} // namespace kv
