/*
 * Forks and executes the simulator with its standard output on a pipe, which a reader thread
 * splits into lines under a mutex. The waiting calls poll those lines for a key, and the meter and
 * port getters build on them; the exchange record travels separately, through a temporary file
 * named on the command line. Shutdown has a fixed order: end the child, join the reader, close the
 * pipe. A separate small class holds a bound port that never listens.
 */
#include "sim_process.h"

#include "platform/visa/resource_string.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sb::visa;

namespace sb::test {

SimProcess::SimProcess(std::vector<std::string> args) {
    char pattern[] = "/tmp/sourcebench-record-XXXXXX";
    const int fd = mkstemp(pattern);
    // mkstemp has created the file and filled in its name; the simulator gets only the name, so
    // the descriptor is not needed.
    if (fd >= 0)
        close(fd);
    record_path_ = pattern;
    args.push_back("--record");
    args.push_back(record_path_);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        // The simulator goes with the test, even one killed with SIGKILL.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        // argv holds pointers into program and args, so both must stay alive and unchanged until
        // execv, which needs the closing null.
        std::vector<char*> argv;
        std::string program = SOURCEBENCH_SIM;
        argv.push_back(program.data());
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed. _exit keeps the forked copy from running the test
        // program's exit handlers.
        _exit(127);
    }
    // While the parent held this write end, the reader would never see the end of the stream and
    // stop() would hang in join.
    close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];
    reader_ = std::thread([this] {
        std::string pending;
        char chunk[512];
        for (;;) {
            const ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            // A read can end mid-line: "A=1\nB=" yields "A=1" and keeps "B=" until the rest
            // arrives. A last line without a newline is not stored.
            pending.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    });
}

SimProcess::~SimProcess() {
    stop();
    std::remove(record_path_.c_str());
}

// Can be called again, as the destructor does: each step resets or checks its own member.
void SimProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Up to 100 waits of 20 ms give the child about 2 seconds to end on SIGTERM. If it was
        // reaped here, the next waitpid returns -1, not 0, and SIGKILL is skipped.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            usleep(20000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // The child's end closes the pipe and lets the reader finish. The descriptor is closed only
    // after the join because the thread reads from it.
    if (reader_.joinable())
        reader_.join();
    if (stdout_fd_ >= 0) {
        close(stdout_fd_);
        stdout_fd_ = -1;
    }
}

bool SimProcess::running() const {
    return pid_ > 0 && kill(pid_, 0) == 0;
}

std::optional<std::string>
SimProcess::wait_for_line_starting(const std::string& prefix,
                                   std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each pass searches from the first line, so output printed before the call is found too. The
    // lock is released before the sleep so that the reader can add lines.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            for (const std::string& line : lines_)
                if (line.rfind(prefix, 0) == 0)
                    return line.substr(prefix.size());
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> SimProcess::output() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> SimProcess::record() const {
    std::vector<std::string> lines;
    std::ifstream in(record_path_);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string SimProcess::voltmeter() const {
    return wait_for_line_starting("SOURCEBENCH_VOLTMETER=").value_or("");
}

std::string SimProcess::ammeter() const {
    return wait_for_line_starting("SOURCEBENCH_AMMETER=").value_or("");
}

std::string SimProcess::hislip_meter(int device) const {
    // "TCPIP0::127.0.0.1::hislip0,<port>::INSTR and ::hislip1,<port>::INSTR"
    std::string resource = wait_for_line_starting("SOURCEBENCH_HISLIP=").value_or("");
    resource = resource.substr(0, resource.find(' '));
    const auto name = resource.find("hislip0,");
    if (name == std::string::npos)
        return "";
    return resource.replace(name, 7, "hislip" + std::to_string(device));
}

namespace {

int port_of_socket_resource(const std::string& resource) {
    const auto address = parse_resource_string(resource);
    return address && address->kind == TransportKind::Socket ? address->port : 0;
}

} // namespace

int SimProcess::voltmeter_port() const {
    return port_of_socket_resource(voltmeter());
}

int SimProcess::ammeter_port() const {
    return port_of_socket_resource(ammeter());
}

ClosedLoopbackPort::ClosedLoopbackPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // The port stays zero, so bind lets the kernel choose a free one and getsockname reads it
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
    close(fd_);
}

} // namespace sb::test
