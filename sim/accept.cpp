/*
 * Listens on the loopback addresses and hands each accepted connection to a callback. Stopping
 * rests on one descriptor that the accept loop and the client reads both poll: once written it
 * stays readable, since nothing here reads it, and so it wakes them all.
 */
#include "sim/accept.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr int kBacklog = 8;
// Picks of a free port before ::1 is given up for want of the same one there.
constexpr int kPortAttempts = 8;

// A listening socket on the family's loopback address; -1 with errno when it cannot be had.
int listen_on(int family, std::uint16_t port, std::uint16_t& bound) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        length = sizeof address;
    } else {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof address;
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (::bind(fd, address, length) != 0 || ::listen(fd, kBacklog) != 0 ||
        ::getsockname(fd, address, &length) != 0) {
        // close() may overwrite errno, which listen() also needs to recognise a port already in
        // use.
        const int cause = errno; // for the caller's message
        ::close(fd);
        errno = cause;
        return -1;
    }
    // Read back from the socket because with port 0 the system has chosen the number.
    bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    return fd;
}

} // namespace

// With port 0, IPv4 gets a free port and ::1 is asked for the same one; if it is taken there, both
// start over, up to kPortAttempts times. With a fixed port, or after the last attempt, IPv4 alone
// still counts as success.
bool LoopbackListeners::listen(std::uint16_t port) {
    close();
    for (int attempt = 1;; ++attempt) {
        v4_fd_ = listen_on(AF_INET, port, port_);
        if (v4_fd_ < 0)
            return false;
        std::uint16_t v6_port = 0;
        v6_fd_ = listen_on(AF_INET6, port_, v6_port);
        // Another program may hold the picked port on ::1; then try another.
        if (v6_fd_ >= 0 || errno != EADDRINUSE || port != 0 || attempt == kPortAttempts)
            return true;
        ::close(v4_fd_);
        v4_fd_ = -1;
    }
}

// Resetting to -1 makes a second call harmless.
void LoopbackListeners::close() {
    for (int* fd : {&v4_fd_, &v6_fd_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void accept_until_stopped(const LoopbackListeners& listeners, int stop_fd,
                          const std::function<void(int client)>& serve) {
    for (;;) {
        // A descriptor of -1 is left out by poll.
        pollfd fds[3] = {
            {stop_fd, POLLIN, 0}, {listeners.v4_fd(), POLLIN, 0}, {listeners.v6_fd(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked first, so a connection that arrives together with the stop is not accepted.
        if (fds[0].revents != 0)
            return;
        for (const pollfd& ready : {fds[1], fds[2]}) {
            if (ready.fd < 0 || ready.revents == 0)
                continue;
            // The callback owns the descriptor and runs on this thread, so it must return quickly
            // for others to be accepted.
            const int client = ::accept4(ready.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                serve(client);
        }
    }
}

void stop_and_join(int stop_fd, std::thread& acceptor, std::mutex& clients_mutex,
                   std::vector<std::thread>& clients) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_fd, &one, sizeof one);
    // The acceptor ends first, so it can start no further clients while the list is taken.
    if (acceptor.joinable())
        acceptor.join();
    std::vector<std::thread> stopping;
    {
        // Only the swap is done under the lock; joining outside it lets a handler that needs the
        // mutex finish.
        std::lock_guard lock(clients_mutex);
        stopping.swap(clients);
    }
    for (auto& client : stopping)
        client.join();
}

// A size of 0 succeeds at once. On false the buffer may be partly filled.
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
