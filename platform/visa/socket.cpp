#include "platform/visa/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace sb::visa {

SocketTransport::SocketTransport(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

namespace {

// One address: non-blocking connect, then wait for it to finish or the deadline. On failure
// error holds why (ETIMEDOUT when the deadline passed).
int connect_one(const addrinfo& ai, std::chrono::steady_clock::time_point deadline, int& error) {
    const int fd =
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        error = errno;
        ::close(fd);
        return -1;
    }
    for (;;) {
        // Rounded up: a wait that ends short of the deadline would name a refusal where the
        // caller sees the time-out it gave.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLOUT, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n < 0 && errno == EINTR)
            continue;
        error = n == 0 ? ETIMEDOUT : n < 0 ? errno : 0;
        socklen_t length = sizeof error;
        if (n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            return fd;
        ::close(fd);
        return -1;
    }
}

} // namespace

int connect_tcp(const std::string& host, std::uint16_t port,
                std::chrono::steady_clock::time_point deadline, std::string* failure) {
    const auto started = std::chrono::steady_clock::now();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    // The resolver keeps its own time-out (resolv.conf); numeric addresses never wait.
    if (const int found = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); found != 0) {
        if (failure)
            *failure = "host " + host + " not found (" + ::gai_strerror(found) + ")";
        return -1;
    }
    int fd = -1;
    int error = 0;
    for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next)
        fd = connect_one(*ai, deadline, error);
    ::freeaddrinfo(list);
    if (fd < 0) {
        if (failure) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            *failure =
                "host " + host + " port " + service +
                (error == ETIMEDOUT ? ": no answer within " + std::to_string(waited.count()) + " ms"
                                    : ": " + std::string(std::strerror(error)));
        }
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

ViStatus SocketTransport::connect(std::chrono::milliseconds timeout) {
    const int fd = connect_tcp(host_, port_, std::chrono::steady_clock::now() + timeout, &failure_);
    if (fd < 0) {
        failure_ += "; check the host and port, and that the instrument is on and listens there";
        return VI_ERROR_RSRC_NFOUND;
    }
    // Reads block (bounded by SO_RCVTIMEO); writes say MSG_DONTWAIT and poll when full.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    adopt(fd);
    return VI_SUCCESS;
}

void SocketTransport::close() {
    StreamTransport::close();
    if (fd() >= 0)
        ::shutdown(fd(), SHUT_RDWR);
}

long SocketTransport::raw_write(const char* data, std::size_t size) {
    return ::send(fd(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long SocketTransport::read_now(char* data, std::size_t size) {
    return ::recv(fd(), data, size, MSG_DONTWAIT);
}

long SocketTransport::receive(char* data, std::size_t size,
                              std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return read_now(data, size);
    // The option is set again only when the time-out changes, or to what is left of it after
    // an answer came in pieces. SO_RCVTIMEO of zero would mean no limit, so left is at least 1.
    if (left != receive_timeout_) {
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(left.count() / 1000);
        limit.tv_usec = static_cast<suseconds_t>((left.count() % 1000) * 1000);
        if (::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
            return StreamTransport::receive(data, size, deadline);
        receive_timeout_ = left;
    }
    if (closed()) {
        errno = ECANCELED;
        return -1;
    }
    return ::recv(fd(), data, size, 0);
}

} // namespace sb::visa
