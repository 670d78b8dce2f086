// VXI-11 (TCPIP::host[::name][::INSTR]): our own client of the core channel over ONC RPC
// (libtirpc) with create_link, device_write, device_read, device_clear and destroy_link; no abort
// or interrupt channel. The core channel is found through the host's portmapper, so the instrument
// side must be registered with rpcbind: found by our own GETPORT (version 2, then rpcbind's
// GETADDR) on a connection of our own, which the open's time-out bounds. A read that fails
// part-way counts the bytes that did arrive. A read cannot be woken by close(): it ends when the
// instrument's io_timeout expires. The open is bounded by its time-out; close waits at most
// half a second (or the open's time-out) for destroy_link.
#pragma once

#include "platform/visa/transport.h"

#include <cstddef>
#include <string>

struct __rpc_client; // libtirpc's CLIENT

namespace sb::visa {

class Vxi11Transport final : public Transport {
  public:
    Vxi11Transport(std::string host, std::string device);
    ~Vxi11Transport() override;

    ViStatus connect(std::chrono::milliseconds timeout) override;
    ViStatus write(std::string_view bytes, std::chrono::milliseconds timeout,
                   std::size_t& written) override;
    ViStatus read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                  std::size_t& got) override;
    void clear(std::chrono::milliseconds timeout) override;
    ViStatus device_clear(std::chrono::milliseconds timeout) override;
    void close() override;
    std::string failure_text() const override { return failure_; }

  private:
    __rpc_client* create_client(std::chrono::steady_clock::time_point deadline);

    std::string host_;
    std::string device_;
    __rpc_client* client_ = nullptr;
    long lid_ = 0;
    bool linked_ = false;
    std::size_t max_recv_size_ = 0;
    std::chrono::milliseconds open_timeout_{0};
    std::string failure_; // why the open failed: the host, the step and how long it waited
    std::atomic<bool> closed_{false};
};

} // namespace sb::visa
