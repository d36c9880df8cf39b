/*
 * Runs an HTTP/1.1 server on the test's own event loop. The listener hands each socket to
 * accept(), which wraps it in a FakeConnection; that collects bytes, parses one request, has the
 * server log it and choose a reply, and then plays the reply step by step. Pauses, holds and
 * floods leave the step loop and enter it again from a timer, a release or a socket signal. Each
 * connection handles one request at a time, so its answers keep the order of its requests. The
 * waiting methods spin the event loop, as the server could not work otherwise.
 */
#include "fake_http_server.h"
#include "test_ca.h"

#include <QHostAddress>

#include <algorithm>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

namespace kv::test {

// ---- routes ----

FakeRoute &FakeRoute::reply(FakeReply standing)
{
    m_standing = std::move(standing);
    // take() prefers a handler to the standing reply, so an older handler has to go. Queued
    // one-time replies stay and are still used first.
    m_handler = {};
    return *this;
}

FakeRoute &FakeRoute::replyOnce(FakeReply once)
{
    m_once.append(std::move(once));
    return *this;
}

FakeRoute &FakeRoute::handle(Handler handler)
{
    m_handler = std::move(handler);
    return *this;
}

bool FakeRoute::matches(const RecordedRequest &request) const
{
    if (m_method != QLatin1String("*") && m_method.compare(request.method, Qt::CaseInsensitive) != 0)
        return false;
    if (m_path.endsWith(QLatin1Char('*'))) {
        if (!request.path.startsWith(m_path.chopped(1)))
            return false;
    } else if (m_path != request.path) {
        return false;
    }
    // The predicate runs last, so it sees just the requests whose method and path already fit.
    return !m_when || m_when(request);
}

FakeReply FakeRoute::take(const RecordedRequest &request)
{
    // Counts the requests this route answered, not those it was compared with.
    ++m_hits;
    if (!m_once.isEmpty())
        return m_once.takeFirst();
    if (m_handler)
        return m_handler(request);
    return m_standing;
}

// ---- one connection ----

class FakeConnection : public QObject {
public:
    FakeConnection(FakeHttpServer *server, QTcpSocket *socket, int id, bool tls)
        : QObject(server), m_server(server), m_socket(socket), m_id(id), m_tls(tls)
    {
        // As a child of the connection, the socket is deleted together with it.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &FakeConnection::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &FakeConnection::onDisconnected);
        // Goes on with a flood when the socket has sent something. The state check keeps a late
        // signal from continuing a reply on a closed connection.
        const auto pump = [this] {
            if (m_floodLeft > 0 && m_state == State::Answering && pumpFlood())
                runSteps();
        };
        connect(socket, &QTcpSocket::bytesWritten, this, pump);
        // With TLS, room on the wire is reported by this signal; bytesWritten alone would not show
        // that the encrypted data has left.
        if (auto *tls = qobject_cast<QSslSocket *>(socket))
            connect(tls, &QSslSocket::encryptedBytesWritten, this, pump);
    }

    [[nodiscard]] bool isHeld() const { return m_held; }
    [[nodiscard]] QString holdKey() const { return m_holdKey; }

    void resume()
    {
        if (!m_held)
            return;
        // Cleared first, so a second release does nothing. The steps go on from a timer, so no
        // reply is played while release() is still walking the connections.
        m_held = false;
        QTimer::singleShot(0, this, &FakeConnection::runSteps);
    }

    void shut()
    {
        // Set before abort(), which emits disconnected at once; otherwise the server would count
        // this as the client leaving.
        m_closingByUs = true;
        m_socket->abort();
    }

private:
    // Head and Body wait for bytes and Answering plays the reply, then a kept connection returns
    // to Head. Closed is final.
    enum class State { Head, Body, Answering, Closed };

    FakeHttpServer *m_server;
    QTcpSocket *m_socket;
    int m_id;
    bool m_tls;
    State m_state = State::Head;
    QByteArray m_buffer;
    RecordedRequest m_request;
    qsizetype m_bodyLength = 0;
    bool m_bodyChunked = false;
    FakeReply m_reply;
    qsizetype m_step = 0;
    // Set by an explicit end step, so that runSteps() does not write the closing chunk a second
    // time.
    bool m_chunksEnded = false;
    bool m_held = false;
    QString m_holdKey;
    bool m_closingByUs = false;
    QByteArray m_floodPiece; // the pattern repeated to about 64 KB, framed
    qint64 m_floodLeft = 0;  // pieces still to write

    void onReadyRead()
    {
        // Bytes that arrive during an answer are kept: parse() does nothing in that state, and the
        // next request waits its turn.
        m_buffer += m_socket->readAll();
        parse();
    }

    void onDisconnected()
    {
        // A client is counted as gone when it leaves in the middle of something: a request partly
        // sent or an answer not finished. An idle kept connection closes uncounted.
        const bool waiting = m_state == State::Answering || m_state == State::Body
            || (m_state == State::Head && !m_buffer.isEmpty());
        m_state = State::Closed;
        m_held = false;
        if (waiting && !m_closingByUs)
            m_server->noteClientDisconnect();
        // Deferred because this runs inside a signal of the socket that would be deleted too.
        deleteLater();
    }

    void parse()
    {
        // Head and body often come in one read, so the loop goes straight from one to the other.
        // parseBody() returns false once it has started an answer, which ends the loop.
        while (m_state == State::Head || m_state == State::Body) {
            if (m_state == State::Head && !parseHead())
                return;
            if (m_state == State::Body && !parseBody())
                return;
        }
    }

    bool parseHead()
    {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            // Not HTTP at all (a TLS hello to a plain port): answer as web servers do.
            if (!m_buffer.isEmpty() && !(m_buffer.at(0) >= 'A' && m_buffer.at(0) <= 'Z')) {
                // A TLS hello starts with byte 0x16, outside A to Z, so it is caught at once
                // instead of waiting for a blank line that never comes.
                m_closingByUs = true;
                m_state = State::Closed;
                m_socket->write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                m_socket->disconnectFromHost();
            }
            return false;
        }
        // Splitting at \n leaves a \r on each line, which trimmed() takes off below.
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        m_buffer.remove(0, end + 4);
        m_request = RecordedRequest{};
        m_request.connection = m_id;
        m_request.tls = m_tls;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        m_request.method = QString::fromLatin1(first.value(0));
        const QByteArray target = first.value(1);
        // "/a?b=1" gives path "/a" and query "b=1"; both stay percent-encoded.
        const qsizetype q = target.indexOf('?');
        m_request.path = QString::fromUtf8(q < 0 ? target : target.left(q));
        m_request.query = q < 0 ? QString() : QString::fromUtf8(target.mid(q + 1));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                m_request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // Chunked framing is looked at first in parseBody(), so it wins over a length. An empty or
        // unreadable length counts as 0, and the answer starts right away.
        m_bodyChunked = m_request.header("Transfer-Encoding").toLower().contains("chunked");
        m_bodyLength = m_request.header("Content-Length").toLongLong();
        m_state = State::Body;
        return true;
    }

    bool parseBody()
    {
        if (m_bodyChunked) {
            for (;;) {
                const qsizetype lineEnd = m_buffer.indexOf("\r\n");
                if (lineEnd < 0)
                    return false;
                bool ok = false;
                // The size is hexadecimal and anything after a semicolon is dropped: "1a;x" means
                // 26 bytes.
                const qsizetype size = m_buffer.left(lineEnd).split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok)
                    return fail();
                if (size == 0) {
                    // After the zero chunk comes either a blank line at once or trailer lines up
                    // to a blank line; trailers are thrown away.
                    const qsizetype trailerEnd = m_buffer.indexOf("\r\n\r\n", lineEnd);
                    const qsizetype direct = lineEnd + 2;
                    if (m_buffer.mid(direct, 2) == "\r\n")
                        m_buffer.remove(0, direct + 2);
                    else if (trailerEnd >= 0)
                        m_buffer.remove(0, trailerEnd + 4);
                    else
                        return false;
                    break;
                }
                // For "5\r\nhello\r\n" lineEnd is 1, so 1+2+5+2 = 10 bytes are needed. Whole
                // chunks leave the buffer as they are read, so the next call resumes at the
                // unfinished one.
                if (m_buffer.size() < lineEnd + 2 + size + 2)
                    return false;
                m_request.body += m_buffer.mid(lineEnd + 2, size);
                m_buffer.remove(0, lineEnd + 2 + size + 2);
            }
        } else {
            if (m_buffer.size() < m_bodyLength)
                return false;
            m_request.body = m_buffer.left(m_bodyLength);
            m_buffer.remove(0, m_bodyLength);
        }
        m_state = State::Answering;
        // Logged before the reply is chosen, so a slot on requestReceived can still add a route
        // for this request. If the socket closed meanwhile, no answer is made.
        m_server->record(m_request);
        if (m_state == State::Closed)
            return false;
        m_reply = m_server->answer(m_request);
        m_step = 0;
        m_chunksEnded = false;
        runSteps();
        return false; // leftover bytes are parsed once the answer is done
    }

    bool fail()
    {
        m_closingByUs = true;
        m_state = State::Closed;
        m_socket->abort();
        return false;
    }

    void write(const QByteArray &bytes)
    {
        m_socket->write(bytes);
        // Sends what it can now rather than on the next turn of the event loop, so the bytes go
        // out before a pause begins or an abort drops the queue.
        m_socket->flush();
    }

    // Writes flood pieces while little is queued; true once all are written.
    bool pumpFlood()
    {
        // A TLS socket keeps what it encrypted in a buffer of its own.
        const auto *tls = qobject_cast<QSslSocket *>(m_socket);
        const auto queued = [&] { return m_socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0); };
        // Stops at 256 KB queued, so memory stays bounded however long the flood is.
        while (m_floodLeft > 0 && queued() < 256 * 1024) {
            m_socket->write(m_floodPiece);
            --m_floodLeft;
        }
        return m_floodLeft == 0;
    }

    void runSteps()
    {
        using Kind = FakeReply::Step::Kind;
        const QList<FakeReply::Step> &steps = m_reply.steps();
        while (m_state == State::Answering && m_step < steps.size()) {
            // The index moves on before the step runs, so coming back after a pause or hold
            // continues with the following step.
            const FakeReply::Step &step = steps[m_step++];
            switch (step.kind) {
            case Kind::Head:
                write(m_reply.headBytes());
                break;
            case Kind::Bytes:
                write(step.data);
                break;
            case Kind::Chunk:
                // A chunk of size 0 would end the body, so empty data is left out.
                if (!step.data.isEmpty())
                    write(QByteArray::number(step.data.size(), 16) + "\r\n" + step.data + "\r\n");
                break;
            case Kind::EndChunks:
                write("0\r\n\r\n");
                m_chunksEnded = true;
                break;
            case Kind::Pause:
                // Bound to this object, so the timer is dropped if the connection is deleted
                // during the pause.
                QTimer::singleShot(step.ms, this, &FakeConnection::runSteps);
                return;
            case Kind::Hold:
                // There is no time limit: the reply waits for release() with this key, or for
                // releaseAll().
                m_held = true;
                m_holdKey = step.key;
                return;
            case Kind::Close:
                m_closingByUs = true;
                m_state = State::Closed;
                // Queued bytes are still sent before the socket closes, whereas Abort below
                // discards them.
                m_socket->disconnectFromHost();
                return;
            case Kind::Abort:
                m_closingByUs = true;
                m_state = State::Closed;
                m_socket->abort();
                return;
            case Kind::Flood: {
                // Repeats per piece: a 1,000-byte pattern gives 65536 / 1000 = 65, so 130 repeats
                // make two pieces. Fewer than 65 go out as one piece of just that many. The inner
                // max keeps an empty pattern from dividing by zero.
                const qint64 per = std::max<qint64>(1, (64 * 1024) / std::max<qsizetype>(1, step.data.size()));
                const qint64 pieces = (step.repeat + per - 1) / per;
                QByteArray piece = step.data.repeated(qsizetype(std::min(per, step.repeat)));
                // The last piece may be shorter; the count is rounded up to whole pieces.
                m_floodPiece = m_reply.isChunked() ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece;
                m_floodLeft = pieces;
                if (!pumpFlood())
                    return; // goes on as the client reads
                break;
            }
            }
        }
        if (m_state != State::Answering)
            return;
        // A script without an end step is closed properly here. For a body that breaks off, it
        // must use Close or Abort, which return before this point.
        if (m_reply.isChunked() && !m_chunksEnded)
            write("0\r\n\r\n");
        if (m_reply.closesConnection()
            || m_request.header("Connection").compare("close", Qt::CaseInsensitive) == 0) {
            m_closingByUs = true;
            m_state = State::Closed;
            m_socket->disconnectFromHost();
            return;
        }
        m_state = State::Head;
        // Goes through a timer because this can run inside parse() itself, which must finish
        // before it is entered again.
        if (!m_buffer.isEmpty())
            QTimer::singleShot(0, this, &FakeConnection::parse);
    }
};

// ---- listener ----

class FakeHttpServer::Listener : public QTcpServer {
public:
    explicit Listener(FakeHttpServer *owner) : QTcpServer(owner), m_owner(owner) {}

protected:
    // Taking the raw descriptor lets accept() make a TLS or a plain socket, in place of the one
    // QTcpServer would create.
    void incomingConnection(qintptr descriptor) override { m_owner->accept(descriptor); }

private:
    FakeHttpServer *m_owner;
};

FakeHttpServer::FakeHttpServer(Scheme scheme, QObject *parent)
    : QObject(parent), m_scheme(scheme), m_listener(new Listener(this))
{
    m_fallback = FakeReply::error(404, QStringLiteral("no route"));
    // Port 0 has the system pick a free port, which port() then reports; loopback alone is served.
    m_listener->listen(QHostAddress::LocalHost, 0);
}

namespace {
const QString kMarkerPath = QStringLiteral("/.fake-server-settle");
}

FakeHttpServer::~FakeHttpServer()
{
    // Done here because the connections are children: ~QObject would delete them after the
    // server's own members are gone.
    closeAllConnections();
    m_markerSockets.clear();
}

bool FakeHttpServer::settle(int timeoutMs)
{
    Q_ASSERT(m_scheme == Scheme::Http);
    // Sends a marker request through the real listener and waits until record() has counted it,
    // behind connections already waiting there. The marker is written without TLS, hence the plain
    // scheme.
    const int wanted = m_markersSeen + 1;
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port());
    socket->write("GET " + kMarkerPath.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    // Kept until the server is destroyed, as a local socket would close when this call returns.
    m_markerSockets.push_back(std::move(socket));
    return QTest::qWaitFor([&] { return m_markersSeen >= wanted; }, timeoutMs);
}

void FakeHttpServer::setCertificate(const QSslCertificate &certificate, const QSslKey &key)
{
    // Applies to connections accepted from now on. With a null certificate the test CA's pair is
    // used and the key is ignored.
    m_certificate = certificate;
    m_key = key;
}

bool FakeHttpServer::isListening() const
{
    return m_listener->isListening();
}

quint16 FakeHttpServer::port() const
{
    return m_listener->serverPort();
}

QUrl FakeHttpServer::baseUrl() const
{
    QUrl url;
    url.setScheme(m_scheme == Scheme::Https ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    return url;
}

QUrl FakeHttpServer::url(const QString &pathAndQuery) const
{
    // Joined as text, so pathAndQuery must begin with a slash.
    return QUrl(baseUrl().toString() + pathAndQuery);
}

FakeRoute &FakeHttpServer::on(const QString &method, const QString &path,
                              std::function<bool(const RecordedRequest &)> when)
{
    auto route = std::make_unique<FakeRoute>();
    route->m_method = method;
    route->m_path = path;
    route->m_when = std::move(when);
    // Newest first, so a later route overrides an older one. Each route has its own allocation, so
    // the returned reference stays valid as more are added.
    m_routes.push_front(std::move(route));
    return *m_routes.front();
}

void FakeHttpServer::setFallback(FakeReply reply)
{
    m_fallback = std::move(reply);
}

QList<RecordedRequest> FakeHttpServer::requests(const QString &method, const QString &path) const
{
    QList<RecordedRequest> out;
    for (const auto &r : m_log) {
        if (r.method.compare(method, Qt::CaseInsensitive) == 0 && r.path == path)
            out.append(r);
    }
    return out;
}

bool FakeHttpServer::waitForRequests(int n, int timeoutMs)
{
    // Counts the whole log, with requests from before this call; clearLog() starts afresh.
    return QTest::qWaitFor([&] { return m_log.size() >= n; }, timeoutMs);
}

void FakeHttpServer::clearLog()
{
    m_log.clear();
    m_clientDisconnects = 0;
}

void FakeHttpServer::release(const QString &key)
{
    // A release is not remembered: with nothing held under the key yet, it has no effect on a
    // later hold.
    for (const auto &c : std::as_const(m_connections)) {
        // The class has no Q_OBJECT, so qobject_cast is not available. The static cast holds
        // because accept() adds nothing but FakeConnections; deleted ones read as null.
        auto *conn = static_cast<FakeConnection *>(c.data());
        if (conn && conn->isHeld() && conn->holdKey() == key)
            conn->resume();
    }
}

void FakeHttpServer::releaseAll()
{
    for (const auto &c : std::as_const(m_connections)) {
        if (auto *conn = static_cast<FakeConnection *>(c.data()))
            conn->resume();
    }
}

int FakeHttpServer::heldCount() const
{
    int n = 0;
    for (const auto &c : m_connections) {
        auto *conn = static_cast<FakeConnection *>(c.data());
        n += conn && conn->isHeld() ? 1 : 0;
    }
    return n;
}

bool FakeHttpServer::waitForClientDisconnects(int n, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_clientDisconnects >= n; }, timeoutMs);
}

void FakeHttpServer::closeAllConnections()
{
    const auto connections = m_connections;
    // Emptied before the loop, as closing a socket runs its handlers at once and they should not
    // meet a list in use.
    m_connections.clear();
    for (const auto &c : connections) {
        if (auto *conn = static_cast<FakeConnection *>(c.data())) {
            conn->shut();
            delete conn;
        }
    }
}

void FakeHttpServer::accept(qintptr descriptor)
{
    m_connections.removeIf([](const QPointer<QObject> &c) { return c.isNull(); });
    // Counted before the socket is set up, so a descriptor that fails leaves a gap in the ids.
    const int id = ++m_connectionCount;
    if (m_scheme == Scheme::Https) {
        auto *socket = new QSslSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        const TestCa &ca = TestCa::instance();
        socket->setLocalCertificate(m_certificate.isNull() ? ca.serverCertificate() : m_certificate);
        socket->setPrivateKey(m_certificate.isNull() ? ca.serverKey() : m_key);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        m_connections.append(new FakeConnection(this, socket, id, true));
        socket->startServerEncryption();
    } else {
        auto *socket = new QTcpSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        m_connections.append(new FakeConnection(this, socket, id, false));
    }
}

FakeReply FakeHttpServer::answer(const RecordedRequest &request)
{
    // Answered ahead of the routes, so a catch-all route neither sees the marker nor counts a hit.
    if (request.path == kMarkerPath)
        return FakeReply::bytes(204, QByteArray());
    for (auto &route : m_routes) {
        if (route->matches(request))
            return route->take(request);
    }
    return m_fallback;
}

void FakeHttpServer::record(const RecordedRequest &request)
{
    if (request.path == kMarkerPath) {
        ++m_markersSeen;
        return;
    }
    // Appended before the signal, so a slot already finds the request in requests().
    m_log.append(request);
    Q_EMIT requestReceived(request);
}

void FakeHttpServer::noteClientDisconnect()
{
    ++m_clientDisconnects;
    Q_EMIT clientDisconnected();
}

} // namespace kv::test
