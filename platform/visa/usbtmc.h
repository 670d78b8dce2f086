// USBTMC instruments through libusb-1.0: USB[n]::vendor::product[::serial[::interface]][::INSTR].
// While the session is open it owns the interface: the kernel's usbtmc driver is detached and
// given back at close. Transfers are asynchronous so that close() cancels a blocked read.
// Not implemented: USB488 (status byte, service requests on interrupt-in), USB-RAW sessions.
#pragma once

#include "platform/visa/resource_string.h"
#include "platform/visa/transport.h"

#include <memory>
#include <string>

namespace sb::visa {

class UsbtmcTransport final : public Transport {
  public:
    explicit UsbtmcTransport(const ResourceAddress& address);
    ~UsbtmcTransport() override;
    UsbtmcTransport(const UsbtmcTransport&) = delete;
    UsbtmcTransport& operator=(const UsbtmcTransport&) = delete;

    ViStatus connect(std::chrono::milliseconds timeout) override;
    ViStatus write(std::string_view bytes, std::chrono::milliseconds timeout,
                   std::size_t& written) override;
    ViStatus read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                  std::size_t& got) override;
    // A USBTMC device keeps no answer past the next command, so there is nothing to drop.
    void clear(std::chrono::milliseconds) override {}
    void close() override;
    // INITIATE_CLEAR: the device drops its input and output queues.
    ViStatus device_clear();
    // The clear keeps its own time-outs, as the USBTMC class asks for.
    ViStatus device_clear(std::chrono::milliseconds) override { return device_clear(); }
    std::string failure_text() const override { return failure_; }
    bool another_library_may_reach() const override { return another_library_may_reach_; }

  private:
    class Device;

    const ResourceAddress address_;
    std::unique_ptr<Device> device_;
    std::string failure_;
    bool another_library_may_reach_ = false;
};

} // namespace sb::visa
