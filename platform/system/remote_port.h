// A line-oriented command port for scripts: TCP on the loopback addresses only (127.0.0.1, and
// ::1 on the same port where the machine has it), one client at a time, LF-ended lines both
// ways. Runs on the main thread's event loop with non-blocking sockets; never waits.
// Not here: what the lines mean (the program's command table does that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sb::system {

class RemotePort {
  public:
    // The longest command, its line end not counted.
    static constexpr std::size_t kMaxCommand = 256;
    // Answers not yet taken by the client; beyond this its commands wait unread.
    static constexpr std::size_t kOutputLimit = 64 * 1024;

    struct Handlers {
        // One whole line, less its LF and a CR before it. No other line is handed out until
        // finish() is called for this client.
        std::function<void(std::uint64_t client, std::string_view line)> command;
        // A line longer than kMaxCommand came and was dropped whole; finish() follows as for
        // a command.
        std::function<void(std::uint64_t client)> overlong;
    };

    // Main thread only, after the event loop is installed. Port 0 picks a free one. Null,
    // with the reason in error, when it cannot listen.
    static std::unique_ptr<RemotePort> open(std::uint16_t port, Handlers handlers,
                                            std::string& error);
    virtual ~RemotePort() = default;

    virtual std::uint16_t port() const = 0;
    virtual bool listens_on_ipv6() const = 0;
    // Queues text and a LF for the client, when it is still the one connected; a LF inside the
    // text goes out as a space, so the answer stays one line.
    virtual void answer(std::uint64_t client, std::string_view text) = 0;
    // The line handed out is done with; the next one may come.
    virtual void finish(std::uint64_t client) = 0;
};

} // namespace sb::system
