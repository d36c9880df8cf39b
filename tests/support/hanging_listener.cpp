#include "hanging_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::test {

HangingListener::HangingListener()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listener < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(m_listener, 0) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return;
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
