// The simulated bench's two SCPI meters: a voltmeter and an ammeter on loopback TCP, both
// behind one HiSLIP server (hislip0 = voltmeter, hislip1 = ammeter), and optionally behind one
// VXI-11 server (devices inst0 = voltmeter, inst1 = ammeter).
#pragma once

#include "sim/bench_state.h"
#include "sim/hislip_server.h"
#include "sim/meter_scpi.h"
#include "sim/meter_server.h"
#include "sim/recorder.h"
#include "sim/vxi11_server.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

struct SimOptions;
class MeterBench;

// Starts both meters as the options say, into the caller's bench, and prints their resource
// strings; false when a port cannot be had (the bench's error() says which and why).
bool start_meters(const SimOptions& options, BenchState& bench, Recorder& recorder,
                  MeterBench& meters);

struct MeterSetup {
    std::uint16_t volt_port = 5025; // 0 picks a free port
    std::uint16_t amp_port = 5026;
    bool vxi11 = false;
    std::uint16_t vxi11_port = 0;
    bool vxi11_register = true; // with the local portmapper, where liblxi and pyvisa look
    bool hislip = true;
    std::uint16_t hislip_port = 0;
    HislipBehaviour hislip_behaviour;
    int hislip_fault_at = 0; // the faulty answer of a HiSLIP session; 0: every one
    MeterConfig volt;
    MeterConfig amp;
};

class MeterBench {
  public:
    MeterBench() = default;
    ~MeterBench() { stop(); }
    MeterBench(const MeterBench&) = delete;
    MeterBench& operator=(const MeterBench&) = delete;

    bool start(const MeterSetup& setup, const BenchState& bench, Recorder& recorder);
    void stop();

    std::uint16_t volt_port() const { return volt_server_ ? volt_server_->port() : 0; }
    std::uint16_t amp_port() const { return amp_server_ ? amp_server_->port() : 0; }
    std::uint16_t vxi11_port() const { return vxi11_ ? vxi11_->port() : 0; }
    bool vxi11_registered() const { return vxi11_ && vxi11_->registered(); }
    std::uint16_t hislip_port() const { return hislip_ ? hislip_->port() : 0; }
    // Why the last start() failed: the port, the cause and the option that picks another.
    const std::string& error() const { return error_; }

  private:
    std::unique_ptr<MeterModel> volt_;
    std::unique_ptr<MeterModel> amp_;
    std::unique_ptr<MeterServer> volt_server_;
    std::unique_ptr<MeterServer> amp_server_;
    std::unique_ptr<Vxi11Server> vxi11_;
    std::unique_ptr<HislipServer> hislip_;
    std::string error_;
};

} // namespace sim
