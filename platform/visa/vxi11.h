// VXI-11 through liblxi (TCPIP::host[::name][::INSTR]). liblxi finds the core channel through
// the host's portmapper, so the instrument side must be registered with rpcbind.
// liblxi keeps a global session table: connect and disconnect are serialised process-wide.
// A read cannot be woken by close(): it ends when the instrument's io_timeout expires.
#pragma once

#include "platform/visa/transport.h"

#include <string>

class Vxi11Transport final : public Transport {
  public:
    Vxi11Transport(std::string host, std::string device);
    ~Vxi11Transport() override;

    ViStatus connect(std::chrono::milliseconds timeout) override;
    ViStatus write(std::string_view bytes, std::chrono::milliseconds timeout,
                   std::size_t& written) override;
    ViStatus read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                  std::size_t& got) override;
    void clear() override;
    void close() override;

  private:
    std::string host_;
    std::string device_;
    int link_ = -1;
    std::atomic<bool> closed_{false};
};
