// The simulated meters' VXI-11 core channel (program 0x0607AF, version 1), written straight
// on TCP with ONC RPC record marking and XDR. Procedures: create_link, device_write,
// device_read, device_readstb, device_trigger, device_clear, device_remote, device_local,
// device_lock, device_unlock, destroy_link; the abort and interrupt channels are not offered.
// Clients find the port through the portmapper, so start() registers with rpcbind.
#pragma once

#include "sim/accept.h"
#include "sim/meter_scpi.h"
#include "sim/recorder.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

constexpr std::uint32_t kVxi11CoreProgram = 0x0607AF;
constexpr std::uint32_t kVxi11CoreVersion = 1;

class Vxi11Server {
  public:
    // Device names as clients give them to create_link ("inst0"), each with its meter.
    using Device = std::pair<std::string, MeterModel*>;
    Vxi11Server(std::vector<Device> devices, Recorder& recorder);
    ~Vxi11Server();
    Vxi11Server(const Vxi11Server&) = delete;
    Vxi11Server& operator=(const Vxi11Server&) = delete;

    // Binds 127.0.0.1:port and ::1:port (0 picks a free one) and, when asked, registers the port
    // with the local portmapper for tcp and tcp6. False when the port cannot be had;
    // registered() tells the rest.
    bool start(std::uint16_t port, bool register_with_portmapper);
    void stop();
    std::uint16_t port() const { return port_; }
    bool registered() const { return registered_; }

  private:
    void accept_loop();
    void serve(int fd);

    std::vector<Device> devices_;
    Recorder& recorder_;
    LoopbackListeners listeners_;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    bool registered_ = false;      // with the portmapper, for tcp
    bool registered_tcp6_ = false; // with rpcbind, for tcp6 at ::1
    std::thread acceptor_;
    std::mutex clients_mutex_; // guards clients_ and next_link_
    std::vector<std::thread> clients_;
    std::int32_t next_link_ = 1;

    friend class Vxi11Connection;
};

} // namespace sim
