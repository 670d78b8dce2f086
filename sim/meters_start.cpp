#include <cstdio>

#include "sim/meters.h"
#include "sim/options.h"

namespace sim {

namespace {

MeterFaults faults_of(const SimOptions& options) {
    MeterFaults faults;
    switch (options.meter_fault) {
    case MeterFault::None:
        break;
    case MeterFault::NoAnswer:
        faults.no_answer = true;
        break;
    case MeterFault::LateAnswer:
        faults.late = options.late_answer;
        break;
    case MeterFault::Crlf:
        faults.crlf = true;
        break;
    case MeterFault::Overlong:
        faults.long_answer = true;
        break;
    case MeterFault::Drop:
        faults.drop = true;
        break;
    }
    faults.at = options.fault_at;
    return faults;
}

} // namespace

bool start_meters(const SimOptions& options, BenchState& bench, Recorder& recorder,
                  std::string& error) {
    MeterSetup setup;
    setup.volt_port = options.volt_port;
    setup.amp_port = options.amp_port;
    setup.vxi11 = options.vxi11;
    setup.vxi11_port = options.vxi11_port;
    for (MeterConfig* config : {&setup.volt, &setup.amp}) {
        config->measuring_time = options.measuring_time;
        config->load_ohms = options.load_ohms;
        config->noise = options.meter_noise; // a fraction of the meter's range
        config->seed = options.seed;
    }
    if (options.faulty_meters != FaultyMeters::Amp)
        setup.volt.faults = faults_of(options);
    if (options.faulty_meters != FaultyMeters::Volt)
        setup.amp.faults = faults_of(options);
    // The meters serve until the simulator exits.
    static MeterBench meters;
    if (!meters.start(setup, bench, recorder)) {
        error = meters.error();
        return false;
    }
    // The resource strings to put into the program's meter fields.
    std::printf("SOURCEBENCH_VOLTMETER=TCPIP0::127.0.0.1::%u::SOCKET\n", meters.volt_port());
    std::printf("SOURCEBENCH_AMMETER=TCPIP0::127.0.0.1::%u::SOCKET\n", meters.amp_port());
    if (setup.vxi11)
        std::printf("SOURCEBENCH_VXI11=TCPIP0::127.0.0.1::inst0::INSTR and ::inst1::INSTR "
                    "(port %u%s)\n",
                    meters.vxi11_port(), meters.vxi11_registered() ? ", registered" : "");
    return true;
}

} // namespace sim
