// The simulated meters over HiSLIP 1.0: sub-addresses name the meters ("hislip0", "hislip1"),
// each client session has a synchronous and an asynchronous channel on one TCP port. Offers
// Initialize, Data/DataEnd, Interrupted in synchronized mode, overlapped mode, device clear,
// AsyncMaximumMessageSize and AsyncStatusQuery; no locking, no TLS. Misbehaviours for tests
// are chosen by name from a table.
#pragma once

#include "sim/accept.h"
#include "sim/meter_scpi.h"
#include "sim/recorder.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

// How one simulated server differs from a well-behaved one.
struct HislipBehaviour {
    std::size_t data_piece = 0;  // answers go out in Data messages of this many bytes; 0: one
    std::size_t write_piece = 0; // every message goes out in sends of this many bytes; 0: one
    std::uint64_t max_message_size = 1 << 20; // told in AsyncMaximumMessageSizeResponse
    bool prefer_overlapped = false;           // until a device clear asks otherwise
    bool fatal_error = false; // FatalError instead of the faulty answer, then both channels close
    std::chrono::milliseconds async_initialize_delay{0};
    bool drop_async = false; // the async channel closes instead of the faulty answer
};

struct HislipFaultEntry {
    std::string_view name;
    std::string_view meaning;
    HislipBehaviour behaviour;
};

// The named behaviours, "none" first.
extern const HislipFaultEntry kHislipFaults[7];
const HislipFaultEntry* find_hislip_fault(std::string_view name);

class HislipServer {
  public:
    // Sub-addresses as clients give them to Initialize, each with its meter.
    using Device = std::pair<std::string, MeterModel*>;
    // fault_at: the faulty answer of a session (1 = its first); 0: every answer.
    HislipServer(std::vector<Device> devices, const HislipBehaviour& behaviour, int fault_at,
                 Recorder& recorder);
    ~HislipServer();
    HislipServer(const HislipServer&) = delete;
    HislipServer& operator=(const HislipServer&) = delete;

    // Binds 127.0.0.1:port and ::1:port (0 picks a free one); false when the port cannot be had.
    bool start(std::uint16_t port);
    void stop();
    std::uint16_t port() const { return port_; }

    struct Session;

  private:
    void accept_loop();
    void serve(int fd);
    void serve_sync(int fd, std::string_view sub_address);
    void serve_async(int fd, std::uint32_t session_id);
    bool pause(std::chrono::milliseconds delay);

    std::vector<Device> devices_;
    const HislipBehaviour behaviour_;
    const int fault_at_;
    Recorder& recorder_;
    LoopbackListeners listeners_;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex clients_mutex_; // guards clients_
    std::vector<std::thread> clients_;
    std::mutex sessions_mutex_; // guards sessions_ and next_session_
    std::map<std::uint16_t, std::shared_ptr<Session>> sessions_;
    std::uint16_t next_session_ = 1;
};

} // namespace sim
