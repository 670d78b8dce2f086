/*
 * Serves one meter as raw SCPI lines over TCP, with a thread for each connection. start() binds
 * the port and launches the acceptor, which hands each client to serve(). That cuts the byte
 * stream into lines, passes them to the shared model, waits the delay the answer asks for and
 * sends the text with send_all(). The waits in serve(), pause() and send_all() also poll stop_fd_,
 * so a stop ends them early.
 */
#include "sim/meter_server.h"
#include "sim/accept.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

} // namespace

// send() is kept from blocking, since a client that stops reading would otherwise hold up a stop;
// a full socket buffer leads to poll() on both descriptors instead. Part of the bytes may be out
// when this returns false.
bool send_all(int fd, std::string_view bytes, int stop_fd) {
    while (!bytes.empty()) {
        const long n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return false;
        if (fds[1].revents != 0)
            return false;
    }
    return true;
}

MeterServer::MeterServer(MeterModel& model, Recorder& recorder)
    : model_(model), recorder_(recorder), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MeterServer::~MeterServer() {
    // Comes before the close because running threads still poll stop_fd_.
    stop();
    ::close(stop_fd_);
}

bool MeterServer::start(std::uint16_t port) {
    // MeterBench reads errno after a false return, so nothing that could change it may follow a
    // failed listen().
    if (!listeners_.listen(port))
        return false;
    port_ = listeners_.port();
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void MeterServer::stop() {
    stop_and_join(stop_fd_, acceptor_, clients_mutex_, clients_);
    listeners_.close();
}

bool MeterServer::pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0)
        return true;
    pollfd fd{stop_fd_, POLLIN, 0};
    // poll() returns 0 only when the full delay has passed; a readable stop_fd_ gives 1.
    return ::poll(&fd, 1, static_cast<int>(delay.count())) == 0;
}

void MeterServer::accept_loop() {
    accept_until_stopped(listeners_, stop_fd_, [this](int client) {
        std::lock_guard lock(clients_mutex_);
        clients_.emplace_back([this, client] { serve(client); });
    });
}

void MeterServer::serve(int fd) {
    // Marks where a session begins, so a reader can tell its opening exchanges.
    recorder_.record(model_.who(), "open", "");
    std::string input;
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents != 0)
            break;
        if (fds[0].revents == 0)
            continue;
        const long n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break; // the client went away, possibly in the middle of an exchange
        input.append(chunk, static_cast<std::size_t>(n));
        bool alive = true;
        // One chunk can hold several lines or part of one; a rest without LF stays in input for
        // the next recv().
        for (auto lf = input.find('\n'); alive && lf != std::string::npos; lf = input.find('\n')) {
            const std::string line = input.substr(0, lf + 1);
            input.erase(0, lf + 1);
            recorder_.record(model_.who(), "rx", line);
            std::string_view message(line);
            message.remove_suffix(1);
            if (!message.empty() && message.back() == '\r')
                message.remove_suffix(1);
            // The model's lock is free again once handle() returns, so the delay below holds up
            // this client alone.
            const auto answer = model_.handle(message);
            if (!answer)
                continue;
            if (answer->drop) {
                // Held for the delay first, so the client is waiting in its read.
                pause(answer->delay);
                recorder_.record(model_.who(), "drop", "");
                alive = false;
                break;
            }
            // Recorded before it is sent, so a client that has its answer finds it recorded.
            alive = pause(answer->delay);
            if (alive) {
                recorder_.record(model_.who(), "tx", answer->text);
                alive = send_all(fd, answer->text, stop_fd_);
            }
        }
        // Complete lines have left input by now, so the limit applies to a single unfinished line.
        if (!alive || input.size() > kMaxLine)
            break;
    }
    ::close(fd);
}

} // namespace sim
