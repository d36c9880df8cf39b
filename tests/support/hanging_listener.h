#pragma once
#include <QtGlobal>

namespace kv::test {

// A TCP port on 127.0.0.1 whose accept queue is full, so a further connect neither succeeds nor
// fails: it hangs until the client's own time limit.
class HangingListener {
public:
    HangingListener();
    ~HangingListener();
    HangingListener(const HangingListener &) = delete;
    HangingListener &operator=(const HangingListener &) = delete;

    [[nodiscard]] bool isValid() const { return m_port != 0; }
    [[nodiscard]] quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    int m_fillers[4] = {-1, -1, -1, -1};
    quint16 m_port = 0;
};

} // namespace kv::test
