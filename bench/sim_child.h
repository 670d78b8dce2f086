// The simulated bench as a child of a benchmark, without an exchange record (recording would
// load the meters and the board with file writes that a real bench does not have).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace sb::bench {

// Limits the wait for the start-up lines; once it has passed, ok() stays false.
constexpr std::chrono::seconds kSimStartTimeout{10};

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port is left at 0, so bind picks a free one and getsockname reports which. The socket is
    // closed again to let the simulator bind it.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Owns the child process and the read end of its stdout pipe. The constructor blocks until the
// child reports running, its output ends or the time limit passes; the destructor stops the child
// and waits for it.
class SimChild {
  public:
    // Starts sourcebench-sim with fresh meter ports and the board named SOURCEBENCH_COM3;
    // ok() tells whether it came up.
    explicit SimChild(std::vector<std::string> extra)
        : volt_port_(free_loopback_port()), amp_port_(free_loopback_port()) {
        std::vector<std::string> args = {SOURCEBENCH_SIM,
                                         "--com-port",
                                         "3",
                                         "--volt-port",
                                         std::to_string(volt_port_),
                                         "--amp-port",
                                         std::to_string(amp_port_),
                                         "--seed",
                                         "7"};
        args.insert(args.end(), extra.begin(), extra.end());
        int fds[2];
        // Leaves pid_ at -1 and running_ false, so ok() is false and the destructor has nothing to
        // release.
        if (::pipe(fds) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied
            // from the parent, which exit would run and flush a second time.
            _exit(127);
        }
        ::close(fds[1]);
        out_fd_ = fds[0];
        read_until_running();
    }
    ~SimChild() {
        // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may
        // signal. The waitpid below keeps the ended child from staying a zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_fd_ >= 0)
            ::close(out_fd_);
    }
    // A copy would stop the same process and close the same descriptor twice.
    SimChild(const SimChild&) = delete;
    SimChild& operator=(const SimChild&) = delete;

    // Needs both lines from the child. Reading ends with the chunk that holds the running line, so
    // the pty line must have arrived by then.
    bool ok() const { return running_ && !pty_.empty(); }
    const std::string& pty() const { return pty_; }
    int volt_port() const { return volt_port_; }
    int amp_port() const { return amp_port_; }
    pid_t pid() const { return pid_; }

  private:
    void read_until_running() {
        const auto deadline = std::chrono::steady_clock::now() + kSimStartTimeout;
        std::string pending;
        while (!running_ && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{out_fd_, POLLIN, 0};
            // Waits at most 100 ms at a time, so the deadline is tested again even when the child
            // prints nothing.
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            char chunk[256];
            const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
            // End of output, as when the child exits early. It can be seen because the parent has
            // closed its own copy of the write end.
            if (n <= 0)
                return;
            pending.append(chunk, static_cast<std::size_t>(n));
            // Takes out whole lines and keeps the rest for the next read:
            // "SOURCEBENCH_COM3=/dev/pts/5\nsour" sets pty_ to "/dev/pts/5" and leaves "sour"
            // pending.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                const std::string key = "SOURCEBENCH_COM3=";
                if (line.rfind(key, 0) == 0)
                    pty_ = line.substr(key.size());
                if (line.rfind("sourcebench-sim: running", 0) == 0)
                    running_ = true;
            }
        }
    }

    int volt_port_;
    int amp_port_;
    pid_t pid_ = -1;
    // Stays open until the destructor, so that the child's later writes to stdout still have a
    // reading end.
    int out_fd_ = -1;
    bool running_ = false;
    std::string pty_;
};

} // namespace sb::bench
