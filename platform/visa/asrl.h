// A meter on a serial port (ASRL<n>::INSTR): the device named by SOURCEBENCH_COM<n>, else
// /dev/ttyS<n-1>; 9600 baud 8N1, no flow control, answers end at a line feed.
#pragma once

#include "platform/visa/transport.h"

#include <string>

class SerialTransport final : public StreamTransport {
  public:
    explicit SerialTransport(int port);

    ViStatus connect(std::chrono::milliseconds timeout) override;

    static std::string device_path(int port);

  protected:
    long raw_write(const char* data, std::size_t size) override;

  private:
    int port_;
};
