// A scripted instrument on a loopback socket for the session tests: it accepts one client and
// lets the test send, receive and hang up by hand.
#pragma once

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_listener.h"

class LoopbackPeer {
  public:
    static constexpr std::chrono::milliseconds kWait{5000};

    enum class Family { V4, V6 };

    explicit LoopbackPeer(Family family = Family::V4)
        : family_(family), listener_(family == Family::V6) {}
    ~LoopbackPeer() { hang_up(); }

    // False when the machine has no IPv6 loopback to listen on.
    bool usable() const { return listener_.listening(); }

    std::string resource() const {
        const char* host = family_ == Family::V4 ? "127.0.0.1" : "[::1]";
        return std::string("TCPIP::") + host + "::" + std::to_string(listener_.port()) + "::SOCKET";
    }

    bool accept() {
        fd_ = listener_.accept(kWait);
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

    // Ends both directions at once; a send blocked in another thread returns.
    void shut_down() { ::shutdown(fd_, SHUT_RDWR); }

    void hang_up() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    Family family_;
    sb::test::LoopbackListener listener_;
    int fd_ = -1;
};
