// One simulated meter on a loopback TCP port: raw SCPI, one line per program message.
// Clients may come one after another or at once; each gets its own thread.
#pragma once

#include "sim/accept.h"
#include "sim/meter_scpi.h"
#include "sim/recorder.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sim {

class MeterServer {
  public:
    MeterServer(MeterModel& model, Recorder& recorder);
    ~MeterServer();
    MeterServer(const MeterServer&) = delete;
    MeterServer& operator=(const MeterServer&) = delete;

    // Binds 127.0.0.1:port and ::1:port (0 picks a free one); false when the port cannot be had.
    bool start(std::uint16_t port);
    void stop();
    std::uint16_t port() const { return port_; }

  private:
    void accept_loop();
    void serve(int fd);
    // Sleeps up to delay; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds delay);

    MeterModel& model_;
    Recorder& recorder_;
    LoopbackListeners listeners_;
    int stop_fd_ = -1; // eventfd, readable once stop() was called
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex clients_mutex_; // guards clients_
    std::vector<std::thread> clients_;
};

// Sends all bytes; false when the peer is gone or stop_fd fires.
bool send_all(int fd, std::string_view bytes, int stop_fd);

} // namespace sim
