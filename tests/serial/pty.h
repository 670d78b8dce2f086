// A pseudo-terminal whose slave end the serial service opens by name, and the wait helpers the
// serial tests share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>

namespace sb::test {

constexpr std::chrono::milliseconds kWireWait{5000};
// How long "nothing arrives" is watched for.
constexpr std::chrono::milliseconds kQuietWait{200};

class Pty {
  public:
    Pty() {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            return;
        path_ = name;
        termios tio{};
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        close_master();
        if (slave_ >= 0)
            ::close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }
    int slave() const { return slave_; }

    // Makes port n name this pty.
    void name_as_port(int port) const {
        setenv(("SOURCEBENCH_COM" + std::to_string(port)).c_str(), path_.c_str(), 1);
    }

    void write(std::string_view bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{master_, POLLOUT, 0};
                if (::poll(&p, 1, static_cast<int>(kWireWait.count())) <= 0)
                    return;
            }
        }
    }

    // Reads until count bytes came or the wait ran out.
    std::string read(std::size_t count, std::chrono::milliseconds wait = kWireWait) const {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[4096];
            const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - out.size()));
            if (n <= 0)
                break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }

    // True once the slave has input waiting.
    bool slave_readable() const {
        pollfd p{slave_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(kWireWait.count())) > 0;
    }

    // The device goes away as an unplugged adapter does.
    void close_master() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

} // namespace sb::test
