// The simulated instruments' accept loop: every connection gets its own handler until the stop
// descriptor becomes readable.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

void accept_until_stopped(int listen_fd, int stop_fd, const std::function<void(int client)>& serve);

// Wakes the accept loop and every client through the stop descriptor, then joins them all.
void stop_and_join(int stop_fd, std::thread& acceptor, std::mutex& clients_mutex,
                   std::vector<std::thread>& clients);

// Fills the buffer from the client; false when the peer is gone or the stop descriptor wakes.
bool read_exact(int fd, char* buffer, std::size_t size, int stop_fd);

} // namespace sim
