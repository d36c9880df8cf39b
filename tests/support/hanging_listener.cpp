#include "hanging_listener.h"

#include "loopback_socket.h"

#include <fcntl.h>
#include <poll.h>

namespace kv::test {

HangingListener::HangingListener()
{
    sockaddr_in addr;
    m_listener = bindLoopbackSocket(addr);
    if (m_listener < 0 || ::listen(m_listener, 0) != 0)
        return;
    const socklen_t len = sizeof addr;
    // Fill the queue (never accepted); later handshakes are dropped and the connect hangs.
    for (int &fd : m_fillers) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        (void)::connect(fd, reinterpret_cast<sockaddr *>(&addr), len);
    }
    // The queue is full once the first filler's connection is established.
    pollfd first{m_fillers[0], POLLOUT, 0};
    if (::poll(&first, 1, 10000) != 1 || (first.revents & (POLLERR | POLLHUP)))
        return;
    m_port = ntohs(addr.sin_port);
}

HangingListener::~HangingListener()
{
    for (int fd : m_fillers) {
        if (fd >= 0)
            ::close(fd);
    }
    if (m_listener >= 0)
        ::close(m_listener);
}

} // namespace kv::test
