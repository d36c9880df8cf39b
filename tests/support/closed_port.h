#pragma once
#include <QtGlobal>

namespace kv::test {

// A TCP port on 127.0.0.1 that refuses every connection: bound but never listening, and held for the
// object's life, so no other server (of this program or another one running beside it) can take it.
// A port found by listening and closing again can be handed to the next listener at once.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    [[nodiscard]] bool isValid() const { return m_port != 0; }
    [[nodiscard]] quint16 port() const { return m_port; }

private:
    int m_socket = -1;
    quint16 m_port = 0;
};

} // namespace kv::test
