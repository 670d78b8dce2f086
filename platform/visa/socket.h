// Raw SCPI over TCP (TCPIP::host::port::SOCKET).
#pragma once

#include "platform/visa/transport.h"

#include <cstdint>
#include <string>

namespace sb::visa {

// A connected, non-blocking TCP socket (Nagle off) to the first address of host that answers
// before the deadline; names, dotted and IPv6 addresses alike. -1 when none does, and then
// failure (when given) says why: the host not found, refused, or no answer and how long it waited.
int connect_tcp(const std::string& host, std::uint16_t port,
                std::chrono::steady_clock::time_point deadline, std::string* failure = nullptr);

class SocketTransport final : public StreamTransport {
  public:
    SocketTransport(std::string host, std::uint16_t port);

    ViStatus connect(std::chrono::milliseconds timeout) override;
    void close() override;
    std::string failure_text() const override { return failure_; }

  protected:
    long raw_write(const char* data, std::size_t size) override;
    // A blocking read bounded by SO_RCVTIMEO: no poll per answer. close() wakes it with
    // shutdown().
    long receive(char* data, std::size_t size,
                 std::chrono::steady_clock::time_point deadline) override;
    long read_now(char* data, std::size_t size) override;

  private:
    std::string host_;
    std::uint16_t port_;
    std::string failure_;
    std::chrono::milliseconds receive_timeout_{-1}; // what SO_RCVTIMEO holds; -1 before set
};

} // namespace sb::visa
