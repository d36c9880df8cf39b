#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>

namespace kv::test {

// A scripted answer of the fake HTTP server: a head, then steps run in order.
//   FakeReply::json(200, R"({"ok":true})")              fixed body with Content-Length
//   FakeReply::stream().event(obj).pause(50).event(obj)  chunked text/event-stream
//   FakeReply::stream().chunk("data: {").close()         drop the connection mid-body
//   FakeReply::never()                                   no answer until released (timeouts)
// A chunked reply gets its terminating chunk when its steps run out, unless it ended with
// close(), abort() or end().
class FakeReply {
public:
    struct Step {
        enum class Kind { Head, Bytes, Chunk, EndChunks, Pause, Hold, Close, Abort, Flood };
        Kind kind;
        QByteArray data;
        int ms = 0;
        QString key;
        qint64 repeat = 0;
    };

    FakeReply() = default; // 200, empty body

    [[nodiscard]] static FakeReply bytes(int status, QByteArray body, QByteArray contentType = "text/plain");
    [[nodiscard]] static FakeReply json(int status, QByteArray body);
    [[nodiscard]] static FakeReply json(int status, const nlohmann::ordered_json &body);
    // {"error": {"message": message}} with the given status.
    [[nodiscard]] static FakeReply error(int status, const QString &message);
    // Chunked body; add pieces with chunk()/event().
    [[nodiscard]] static FakeReply stream(int status = 200, QByteArray contentType = "text/event-stream");
    // Body without length or chunking, ended by closing the connection.
    [[nodiscard]] static FakeReply unframed(int status = 200, QByteArray contentType = "text/plain");
    // Closes the connection without any answer.
    [[nodiscard]] static FakeReply hangUp();
    // Never answers (no head) until released by key; then closes the connection.
    [[nodiscard]] static FakeReply never(QString key = {});

    FakeReply &header(QByteArray name, QByteArray value);
    FakeReply &reason(QByteArray phrase);

    FakeReply &chunk(QByteArray data);                        // one framed chunk
    FakeReply &event(const QByteArray &data);                 // chunk "data: <data>\n\n"
    FakeReply &event(const nlohmann::ordered_json &data);
    FakeReply &raw(QByteArray bytes);                         // written as is (malformed framing too)
    // pattern written times over (framed as chunks in a chunked reply), as fast as the client
    // reads it; never held in memory whole.
    FakeReply &flood(QByteArray pattern, qint64 times);
    FakeReply &end();                                         // terminating chunk now
    FakeReply &pause(int ms);
    FakeReply &hold(QString key = {});                        // wait for FakeHttpServer::release(key)
    FakeReply &close();                                       // flush, then close (FIN)
    FakeReply &abort();                                       // reset the connection at once
    FakeReply &delayHead(int ms);                             // wait before the head
    FakeReply &holdHead(QString key = {});                    // no head until released

    [[nodiscard]] int status() const { return m_status; }
    [[nodiscard]] bool isChunked() const { return m_chunked; }
    [[nodiscard]] bool closesConnection() const { return m_unframed; }
    [[nodiscard]] const QList<Step> &steps() const { return m_steps; }
    // The status line and headers, as written.
    [[nodiscard]] QByteArray headBytes() const;

private:
    int m_status = 200;
    QByteArray m_reason;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    bool m_chunked = false;
    bool m_unframed = false;
    QList<Step> m_steps{Step{Step::Kind::Head, {}}};
};

} // namespace kv::test
