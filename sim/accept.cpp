#include "sim/accept.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

void accept_until_stopped(int listen_fd, int stop_fd,
                          const std::function<void(int client)>& serve) {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            serve(client);
    }
}

void stop_and_join(int stop_fd, std::thread& acceptor, std::mutex& clients_mutex,
                   std::vector<std::thread>& clients) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_fd, &one, sizeof one);
    if (acceptor.joinable())
        acceptor.join();
    std::vector<std::thread> stopping;
    {
        std::lock_guard lock(clients_mutex);
        stopping.swap(clients);
    }
    for (auto& client : stopping)
        client.join();
}

bool read_exact(int fd, char* buffer, std::size_t size, int stop_fd) {
    while (size > 0) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (fds[1].revents != 0)
            return false;
        const long n = ::recv(fd, buffer, size, 0);
        if (n <= 0)
            return false;
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace sim
