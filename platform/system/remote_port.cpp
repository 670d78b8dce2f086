#include "platform/system/remote_port.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/system/event_loop.h"

namespace sb::system {

namespace {

// Bytes read per wake-up, and lines handed out before the loop gets its turn again.
constexpr std::size_t kReadChunk = 4096;
constexpr int kLinesPerTurn = 32;
// Whole lines kept while a command is in hand; beyond them the socket is not read.
constexpr std::size_t kLinesHeld = 64;
// With port 0 the two listeners must agree on one free port; another program may take it
// on ::1 between the two binds.
constexpr int kFreePortTries = 8;
// Out of descriptors, a waiting connection cannot be taken: the listeners rest this long
// instead of waking the loop for it again at once.
constexpr std::chrono::milliseconds kAcceptRest{200};

class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

std::string system_error_text(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// A listening socket on one loopback address; port 0 lets the system pick.
Descriptor listen_on(int family, std::uint16_t port, int& error) {
    Descriptor fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        error = errno;
        return {};
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int result = 0;
    if (family == AF_INET6) {
        // ::1 only, never the IPv4 side through a mapped address.
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        result = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        result = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (result != 0 || ::listen(fd.get(), 4) != 0) {
        error = errno;
        return {};
    }
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The machine has no IPv6 loopback to listen on.
bool no_ipv6_here(int error) {
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
}

class SocketPort final : public RemotePort {
  public:
    SocketPort(Descriptor v4, Descriptor v6, Handlers handlers)
        : v4_(std::move(v4)), v6_(std::move(v6)), handlers_(std::move(handlers)),
          port_(bound_port(v4_.get())) {
        EventLoop* loop = event_loop();
        listen_v4_ = loop->watch_readable(v4_.get(), [this] { accept_from(v4_.get()); });
        if (v6_.get() >= 0)
            listen_v6_ = loop->watch_readable(v6_.get(), [this] { accept_from(v6_.get()); });
    }

    ~SocketPort() override {
        *alive_ = false;
        drop_client();
    }

    std::uint16_t port() const override { return port_; }
    bool listens_on_ipv6() const override { return v6_.get() >= 0; }

    void answer(std::uint64_t client, std::string_view text) override {
        if (client != client_id_ || client_.get() < 0)
            return;
        // A line end inside the text would end the answer there and shift every later one.
        const std::size_t start = output_.size();
        output_.append(text);
        std::replace(output_.begin() + static_cast<std::ptrdiff_t>(start), output_.end(), '\n',
                     ' ');
        output_.push_back('\n');
        flush();
    }

    void finish(std::uint64_t client) override {
        if (client != client_id_ || !busy_)
            return;
        busy_ = false;
        schedule_pump();
    }

  private:
    void accept_from(int listener) {
        Descriptor incoming(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (incoming.get() < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                rest_listeners();
            return;
        }
        if (client_.get() >= 0)
            return; // one client at a time: the newcomer's connection closes at once
        const int on = 1;
        ::setsockopt(incoming.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client_ = std::move(incoming);
        ++client_id_;
        reading_ = true;
        read_watch_ = event_loop()->watch_readable(client_.get(), [this] { read_client(); });
        write_watch_ = event_loop()->watch_writable(client_.get(), [this] { flush(); });
        write_watch_->set_enabled(false);
    }

    void rest_listeners() {
        listen_v4_->set_enabled(false);
        if (listen_v6_)
            listen_v6_->set_enabled(false);
        std::shared_ptr<bool> alive = alive_;
        event_loop()->single_shot(kAcceptRest, [this, alive] {
            if (!*alive)
                return;
            listen_v4_->set_enabled(true);
            if (listen_v6_)
                listen_v6_->set_enabled(true);
        });
    }

    void drop_client() {
        read_watch_.reset();
        write_watch_.reset();
        client_.reset();
        lines_.clear();
        partial_.clear();
        output_.clear();
        output_sent_ = 0;
        discarding_ = false;
        busy_ = false;
        peer_finished_ = false;
        ++client_id_; // whatever is still in hand for the old client goes nowhere
    }

    void read_client() {
        char chunk[kReadChunk];
        const ssize_t got = ::recv(client_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0) {
            // The client has said all it will (echo ... | nc): its commands are still answered,
            // a cut last line is not run, and the connection closes once they are out.
            peer_finished_ = true;
            partial_.clear();
            discarding_ = false;
            reading_ = false;
            read_watch_->set_enabled(false);
            pump();
            return;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            drop_client();
            return;
        }
        if (got > 0)
            take_input(std::string_view(chunk, static_cast<std::size_t>(got)));
        pump();
    }

    // A line that cannot be a command is dropped as it comes, so it never fills memory.
    void take_input(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            const bool ends_line = end != std::string_view::npos;
            const std::string_view part = bytes.substr(0, ends_line ? end : bytes.size());
            bytes.remove_prefix(ends_line ? end + 1 : bytes.size());
            if (discarding_) {
                if (ends_line) {
                    discarding_ = false;
                    lines_.push_back({{}, true});
                }
                continue;
            }
            // Room for a CR before the LF.
            if (partial_.size() + part.size() > kMaxCommand + 1) {
                partial_.clear();
                if (ends_line)
                    lines_.push_back({{}, true});
                else
                    discarding_ = true;
                continue;
            }
            partial_.append(part);
            if (!ends_line)
                continue;
            if (!partial_.empty() && partial_.back() == '\r')
                partial_.pop_back();
            const bool overlong = partial_.size() > kMaxCommand;
            lines_.push_back({overlong ? std::string() : std::move(partial_), overlong});
            partial_.clear();
        }
    }

    void schedule_pump() {
        if (pump_scheduled_)
            return;
        pump_scheduled_ = true;
        std::shared_ptr<bool> alive = alive_;
        event_loop()->single_shot(std::chrono::milliseconds(0), [this, alive] {
            if (!*alive)
                return;
            pump_scheduled_ = false;
            pump();
        });
    }

    void pump() {
        for (int turn = 0; turn < kLinesPerTurn; ++turn) {
            if (busy_ || client_.get() < 0)
                break;
            if (lines_.empty())
                break;
            const Line line = std::move(lines_.front());
            lines_.pop_front();
            busy_ = true;
            const std::uint64_t client = client_id_;
            if (line.overlong)
                handlers_.overlong(client);
            else
                handlers_.command(client, line.text);
            if (client != client_id_)
                return; // the client went while its command ran
        }
        if (!busy_ && !lines_.empty())
            schedule_pump(); // more lines wait: the loop has its turn first
        update_reading();
        close_if_finished();
    }

    void close_if_finished() {
        if (client_.get() >= 0 && peer_finished_ && !busy_ && lines_.empty() && output_.empty())
            drop_client();
    }

    // Reads only while there is room: a client that sends and never reads waits in its own
    // socket, not in this program's memory.
    void update_reading() {
        if (client_.get() < 0 || peer_finished_)
            return;
        const bool room = lines_.size() < kLinesHeld && output_.size() < kOutputLimit;
        if (room != reading_) {
            reading_ = room;
            read_watch_->set_enabled(room);
        }
    }

    void flush() {
        if (client_.get() < 0)
            return;
        while (output_sent_ < output_.size()) {
            const ssize_t sent = ::send(client_.get(), output_.data() + output_sent_,
                                        output_.size() - output_sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                drop_client();
                return;
            }
            output_sent_ += static_cast<std::size_t>(sent);
        }
        if (output_sent_ == output_.size()) {
            output_.clear();
            output_sent_ = 0;
        } else if (output_sent_ > kOutputLimit / 2) {
            output_.erase(0, output_sent_);
            output_sent_ = 0;
        }
        write_watch_->set_enabled(!output_.empty());
        update_reading();
        close_if_finished();
    }

    Descriptor v4_;
    Descriptor v6_;
    Handlers handlers_;
    const std::uint16_t port_;
    std::unique_ptr<ReadWatch> listen_v4_;
    std::unique_ptr<ReadWatch> listen_v6_;
    Descriptor client_;
    std::uint64_t client_id_ = 0;
    std::unique_ptr<ReadWatch> read_watch_;
    std::unique_ptr<ReadWatch> write_watch_;
    struct Line {
        std::string text;
        bool overlong = false;
    };
    std::deque<Line> lines_; // whole lines not yet handed out
    std::string partial_;    // the start of the next line
    std::string output_;
    std::size_t output_sent_ = 0;
    bool discarding_ = false;
    bool busy_ = false;
    bool reading_ = true;
    bool peer_finished_ = false; // the client shut its sending side
    bool pump_scheduled_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace

std::unique_ptr<RemotePort> RemotePort::open(std::uint16_t port, Handlers handlers,
                                             std::string& error) {
    if (!event_loop() || !on_main_thread()) {
        error = "no event loop to serve the port on";
        return nullptr;
    }
    for (int attempt = 0; attempt < kFreePortTries; ++attempt) {
        int failure = 0;
        Descriptor v4 = listen_on(AF_INET, port, failure);
        if (v4.get() < 0) {
            error = system_error_text("cannot listen on 127.0.0.1", failure);
            return nullptr;
        }
        Descriptor v6 = listen_on(AF_INET6, bound_port(v4.get()), failure);
        if (v6.get() < 0 && !no_ipv6_here(failure)) {
            if (port == 0 && failure == EADDRINUSE)
                continue;
            error = system_error_text("cannot listen on ::1", failure);
            return nullptr;
        }
        return std::make_unique<SocketPort>(std::move(v4), std::move(v6), std::move(handlers));
    }
    error = "cannot find a port free on both 127.0.0.1 and ::1";
    return nullptr;
}

} // namespace sb::system
