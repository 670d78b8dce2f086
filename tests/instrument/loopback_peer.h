// A scripted instrument on a loopback socket for the session tests: it accepts one client and
// lets the test send, receive and hang up by hand.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

class LoopbackPeer {
  public:
    static constexpr std::chrono::milliseconds kWait{5000};

    LoopbackPeer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 4);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackPeer() {
        hang_up();
        ::close(listen_fd_);
    }

    std::string resource() const {
        return "TCPIP::127.0.0.1::" + std::to_string(port_) + "::SOCKET";
    }

    bool accept() {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(kWait.count())) != 1)
            return false;
        fd_ = ::accept(listen_fd_, nullptr, nullptr);
        return fd_ >= 0;
    }

    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Bytes up to and including the next line feed, or what came before kWait ran out.
    std::string receive_line() {
        std::string line;
        char c = 0;
        while (line.empty() || line.back() != '\n') {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(kWait.count())) != 1 || ::recv(fd_, &c, 1, 0) != 1)
                break;
            line += c;
        }
        return line;
    }

    void hang_up() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int listen_fd_ = -1;
    int fd_ = -1;
    unsigned short port_ = 0;
};
