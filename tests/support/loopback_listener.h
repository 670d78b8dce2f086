// A listening TCP socket on 127.0.0.1 (or ::1) with a port the kernel picks, for the scripted
// instruments the tests put behind a resource string.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sb::test {

class LoopbackListener {
  public:
    explicit LoopbackListener(bool ipv6 = false) {
        if (ipv6) {
            fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            socklen_t length = sizeof address;
            listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         ::listen(fd_, 4) == 0;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin6_port);
            return;
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listening_ = ::listen(fd_, 4) == 0;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    // False where the machine has no such loopback address (IPv6 switched off).
    bool listening() const { return listening_; }
    unsigned short port() const { return port_; }

    // The next client's descriptor (close-on-exec), or -1 when none came within wait.
    int accept(std::chrono::milliseconds wait) const {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(wait.count())) != 1)
            return -1;
        return accept_ready();
    }
    // For a caller that polled fd() itself.
    int accept_ready() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  private:
    int fd_ = -1;
    bool listening_ = false;
    unsigned short port_ = 0;
};

} // namespace sb::test
