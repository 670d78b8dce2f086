// Raw SCPI over TCP (TCPIP::host::port::SOCKET).
#pragma once

#include "platform/visa/transport.h"

#include <cstdint>
#include <string>

class SocketTransport final : public StreamTransport {
  public:
    SocketTransport(std::string host, std::uint16_t port);

    ViStatus connect(std::chrono::milliseconds timeout) override;
    void close() override;

  protected:
    long raw_write(const char* data, std::size_t size) override;

  private:
    std::string host_;
    std::uint16_t port_;
};
