// The simulated instruments' listening sockets and accept loop: every connection gets its own
// handler until the stop descriptor becomes readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

// Listening sockets on 127.0.0.1 and, where the machine has it, ::1, both on one port, so that a
// client reaches the instrument by either loopback address and nothing beyond them.
class LoopbackListeners {
  public:
    LoopbackListeners() = default;
    ~LoopbackListeners() { close(); }
    LoopbackListeners(const LoopbackListeners&) = delete;
    LoopbackListeners& operator=(const LoopbackListeners&) = delete;

    // Binds port on both (0 picks one that is free on both); false, with errno, when 127.0.0.1's
    // cannot be had. ::1 is left out where the machine has no IPv6 loopback.
    bool listen(std::uint16_t port);
    void close();
    std::uint16_t port() const { return port_; }
    bool ipv6() const { return v6_fd_ >= 0; }
    int v4_fd() const { return v4_fd_; }
    int v6_fd() const { return v6_fd_; } // -1 without ::1

  private:
    int v4_fd_ = -1;
    int v6_fd_ = -1;
    std::uint16_t port_ = 0;
};

void accept_until_stopped(const LoopbackListeners& listeners, int stop_fd,
                          const std::function<void(int client)>& serve);

// Wakes the accept loop and every client through the stop descriptor, then joins them all.
void stop_and_join(int stop_fd, std::thread& acceptor, std::mutex& clients_mutex,
                   std::vector<std::thread>& clients);

// Fills the buffer from the client; false when the peer is gone or the stop descriptor wakes.
bool read_exact(int fd, char* buffer, std::size_t size, int stop_fd);

} // namespace sim
