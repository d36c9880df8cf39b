/*
 * Builds a scripted HTTP reply: a status, a header list and an ordered list of steps such as
 * bytes, chunks, pauses, holds and closing. A static factory picks how the body is delimited
 * (length, chunked or neither), then chained calls add steps, mostly at the end, so call order is
 * script order. headBytes() turns status and headers into text and uses the m_chunked and
 * m_unframed flags to decide whether a length must be added.
 */
#include "fake_reply.h"

namespace kv::test {

namespace {

QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A neutral phrase keeps the status line complete for codes not listed here.
    default: return "Status";
    }
}

} // namespace

FakeReply FakeReply::bytes(int status, QByteArray body, QByteArray contentType)
{
    FakeReply r;
    r.m_status = status;
    r.header("Content-Type", contentType);
    // The size has to be read before the body is moved into the step below. Bytes added later with
    // raw() are not counted, and a later header("Content-Length", ...) replaces this value, so a
    // reply can declare a length that differs from its body.
    r.header("Content-Length", QByteArray::number(body.size()));
    r.m_steps.append(Step{Step::Kind::Bytes, std::move(body)});
    return r;
}

// The body is sent unchecked, so malformed JSON can be served under the JSON content type.
FakeReply FakeReply::json(int status, QByteArray body)
{
    return bytes(status, std::move(body), "application/json");
}

FakeReply FakeReply::json(int status, const nlohmann::ordered_json &body)
{
    return json(status, QByteArray::fromStdString(body.dump()));
}

FakeReply FakeReply::error(int status, const QString &message)
{
    return json(status, nlohmann::ordered_json{{"error", {{"message", message.toStdString()}}}});
}

FakeReply FakeReply::stream(int status, QByteArray contentType)
{
    FakeReply r;
    r.m_status = status;
    r.m_chunked = true;
    r.header("Content-Type", contentType);
    r.header("Cache-Control", "no-cache");
    r.header("Transfer-Encoding", "chunked");
    return r;
}

// Sends neither a length nor chunked coding, so under HTTP/1.1 the client takes the end of the
// connection as the end of the body.
FakeReply FakeReply::unframed(int status, QByteArray contentType)
{
    FakeReply r;
    r.m_status = status;
    r.m_unframed = true;
    r.header("Content-Type", contentType);
    r.header("Connection", "close");
    return r;
}

FakeReply FakeReply::hangUp()
{
    FakeReply r;
    r.m_unframed = true;
    // Assigns the whole list instead of appending, so closing is the only step and no response
    // bytes are scripted.
    r.m_steps = {Step{Step::Kind::Close, {}}};
    return r;
}

FakeReply FakeReply::never(QString key)
{
    FakeReply r;
    r.m_unframed = true;
    r.m_steps.prepend(Step{Step::Kind::Hold, {}, 0, std::move(key)});
    r.m_steps.append(Step{Step::Kind::Close, {}});
    // With any Head step gone, a released reply goes from the hold to the close without sending a
    // status line.
    r.m_steps.removeIf([](const Step &s) { return s.kind == Step::Kind::Head; });
    return r;
}

// Replaces a header of the same name in any letter case, keeping its first spelling and position:
// header("content-type", "x") after bytes() changes the value but still sends "Content-Type". A
// name therefore cannot occur twice.
FakeReply &FakeReply::header(QByteArray name, QByteArray value)
{
    for (auto &h : m_headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = std::move(value);
            return *this;
        }
    }
    m_headers.append({std::move(name), std::move(value)});
    return *this;
}

FakeReply &FakeReply::reason(QByteArray phrase)
{
    m_reason = std::move(phrase);
    return *this;
}

FakeReply &FakeReply::chunk(QByteArray data)
{
    m_steps.append(Step{Step::Kind::Chunk, std::move(data)});
    return *this;
}

// The blank line ends the event. Data should be a single line, as only its start gets the "data: "
// prefix.
FakeReply &FakeReply::event(const QByteArray &data)
{
    return chunk("data: " + data + "\n\n");
}

// dump() without an indent yields one line and escapes newlines inside strings, so the result fits
// the single data line.
FakeReply &FakeReply::event(const nlohmann::ordered_json &data)
{
    return event(QByteArray::fromStdString(data.dump()));
}

FakeReply &FakeReply::raw(QByteArray bytes)
{
    m_steps.append(Step{Step::Kind::Bytes, std::move(bytes)});
    return *this;
}

// Stores the pattern once with a count, so a huge body costs little memory in the script: 1 KiB
// repeated 1048576 times stands for 1 GiB.
FakeReply &FakeReply::flood(QByteArray pattern, qint64 times)
{
    Step step{Step::Kind::Flood, std::move(pattern)};
    step.repeat = times;
    m_steps.append(std::move(step));
    return *this;
}

FakeReply &FakeReply::end()
{
    m_steps.append(Step{Step::Kind::EndChunks, {}});
    return *this;
}

FakeReply &FakeReply::pause(int ms)
{
    m_steps.append(Step{Step::Kind::Pause, {}, ms});
    return *this;
}

FakeReply &FakeReply::hold(QString key)
{
    m_steps.append(Step{Step::Kind::Hold, {}, 0, std::move(key)});
    return *this;
}

FakeReply &FakeReply::close()
{
    m_steps.append(Step{Step::Kind::Close, {}});
    return *this;
}

FakeReply &FakeReply::abort()
{
    m_steps.append(Step{Step::Kind::Abort, {}});
    return *this;
}

// Goes in front of all steps added so far, so it can be called at any point in the chain. Among
// such calls the last one runs first: delayHead(50).holdHead("k") holds, then pauses.
FakeReply &FakeReply::delayHead(int ms)
{
    m_steps.prepend(Step{Step::Kind::Pause, {}, ms});
    return *this;
}

FakeReply &FakeReply::holdHead(QString key)
{
    m_steps.prepend(Step{Step::Kind::Hold, {}, 0, std::move(key)});
    return *this;
}

QByteArray FakeReply::headBytes() const
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(m_status) + ' '
        + (m_reason.isEmpty() ? reasonFor(m_status) : m_reason) + "\r\n";
    bool hasLength = false;
    for (const auto &[name, value] : m_headers) {
        head += name + ": " + value + "\r\n";
        hasLength = hasLength || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
    }
    // Without a length or another delimiter, a client on a connection that stays open could not
    // tell that the body is empty and would wait for more.
    if (!m_chunked && !m_unframed && !hasLength)
        head += "Content-Length: 0\r\n";
    head += "\r\n";
    return head;
}

} // namespace kv::test
