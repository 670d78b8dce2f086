// A meter on a serial port: ASRL<n>::INSTR opens the device named by SOURCEBENCH_COM<n>, else
// /dev/ttyS<n-1>; ASRL/dev/ttyUSB0::INSTR opens that path. 9600 baud 8N1, no flow control,
// answers end at a line feed. The terminal is locked for the session's life, like the MCU
// link's.
#pragma once

#include "platform/system/tty.h"
#include "platform/visa/transport.h"

#include <string>

namespace sb::visa {

class AsrlTransport final : public StreamTransport {
  public:
    explicit AsrlTransport(std::string path);
    ~AsrlTransport() override;

    ViStatus connect(std::chrono::milliseconds timeout) override;
    std::string failure_text() const override { return failure_; }

  protected:
    long raw_write(const char* data, std::size_t size) override;

  private:
    static constexpr sb::system::LineSettings kMeterLine{9600, sb::system::Parity::None, 8, 1};

    std::string path_;
    std::string failure_;
};

} // namespace sb::visa
