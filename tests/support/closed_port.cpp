/*
 * Keeps a loopback socket bound for the object's lifetime; a negative descriptor means there is
 * nothing to close.
 */
#include "closed_port.h"

#include "loopback_socket.h"

namespace kv::test {

ClosedPort::ClosedPort()
{
    sockaddr_in addr;
    m_socket = bindLoopbackSocket(addr);
    if (m_socket >= 0)
        m_port = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

} // namespace kv::test
