/*
 * Turns the parsed options into a MeterSetup, starts the meter bench with it and prints the
 * resource strings. The options hold one fault choice, which faults_of() spreads over the fault
 * fields of a meter, and faulty_meters decides whose config gets them. Printing comes after a
 * successful start because an option of 0 has no real port number before that.
 */
#include <cstdio>

#include "sim/meters.h"
#include "sim/options.h"

namespace sim {

namespace {

// The faults that are one switch of the meter; a late answer also takes its delay.
struct FaultSwitch {
    MeterFault fault;
    bool MeterFaults::*flag;
};
constexpr FaultSwitch kFaultSwitches[] = {
    {MeterFault::NoAnswer, &MeterFaults::no_answer},
    {MeterFault::Crlf, &MeterFaults::crlf},
    {MeterFault::Overlong, &MeterFaults::long_answer},
    {MeterFault::Drop, &MeterFaults::drop},
};

MeterFaults faults_of(const SimOptions& options) {
    MeterFaults faults;
    // None and LateAnswer match no entry, so they leave these flags at their defaults.
    for (const FaultSwitch& entry : kFaultSwitches)
        if (entry.fault == options.meter_fault)
            faults.*entry.flag = true;
    // The delay counts only when the late fault is chosen; --late-answer-ms by itself changes
    // nothing.
    if (options.meter_fault == MeterFault::LateAnswer)
        faults.late = options.late_answer;
    faults.at = options.fault_at;
    return faults;
}

} // namespace

bool start_meters(const SimOptions& options, BenchState& bench, Recorder& recorder,
                  MeterBench& meters) {
    MeterSetup setup;
    setup.volt_port = options.volt_port;
    setup.amp_port = options.amp_port;
    setup.vxi11 = options.vxi11;
    setup.vxi11_port = options.vxi11_port;
    setup.hislip_port = options.hislip_port;
    // The result is dereferenced without a check, so the name must be a known one; --hislip-fault
    // looks it up before storing it.
    setup.hislip_behaviour = find_hislip_fault(options.hislip_fault)->behaviour;
    setup.hislip_fault_at = options.fault_at;
    for (MeterConfig* config : {&setup.volt, &setup.amp}) {
        config->measuring_time = options.measuring_time;
        config->load_ohms = options.load_ohms;
        config->noise = options.meter_noise; // a fraction of the meter's range
        config->seed = options.seed;
    }
    // Both passes this test and the next one, Volt passes just this one, Amp just the next.
    if (options.faulty_meters != FaultyMeters::Amp)
        setup.volt.faults = faults_of(options);
    if (options.faulty_meters != FaultyMeters::Volt)
        setup.amp.faults = faults_of(options);
    if (!meters.start(setup, bench, recorder)) {
        return false;
    }
    // The resource strings to put into the program's meter fields.
    std::printf("SOURCEBENCH_VOLTMETER=TCPIP0::127.0.0.1::%u::SOCKET\n", meters.volt_port());
    std::printf("SOURCEBENCH_AMMETER=TCPIP0::127.0.0.1::%u::SOCKET\n", meters.amp_port());
    std::printf("SOURCEBENCH_HISLIP=TCPIP0::127.0.0.1::hislip0,%u::INSTR and ::hislip1,%u::INSTR\n",
                meters.hislip_port(), meters.hislip_port());
    if (setup.vxi11)
        std::printf("SOURCEBENCH_VXI11=TCPIP0::127.0.0.1::inst0::INSTR and ::inst1::INSTR "
                    "(port %u%s)\n",
                    meters.vxi11_port(), meters.vxi11_registered() ? ", registered" : "");
    return true;
}

} // namespace sim
