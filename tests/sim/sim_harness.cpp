// Runs the simulated meters alone for tests with outside clients (pyvisa, lxi):
// prints "ready <volt port> <amp port> <vxi11 port> <registered> <hislip port>" and serves until
// stdin closes.
// Usage: sim_harness [--vxi11] [--volts V] [--record FILE] [--hislip-fault NAME]
#include "sim/meters.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    sim::MeterSetup setup;
    setup.volt_port = 0;
    setup.amp_port = 0;
    double volts = 1.25;
    std::string record;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--vxi11")
            setup.vxi11 = true;
        else if (arg == "--volts" && i + 1 < argc)
            volts = std::atof(argv[++i]);
        else if (arg == "--record" && i + 1 < argc)
            record = argv[++i];
        else if (arg == "--hislip-fault" && i + 1 < argc) {
            const auto* fault = sim::find_hislip_fault(argv[++i]);
            if (!fault) {
                std::fprintf(stderr, "sim_harness: no HiSLIP fault %s\n", argv[i]);
                return 2;
            }
            setup.hislip_behaviour = fault->behaviour;
        }
    }
    sim::BenchState bench;
    bench.output_volts = volts;
    sim::Recorder recorder(record);
    sim::MeterBench meters;
    if (!meters.start(setup, bench, recorder)) {
        std::fprintf(stderr, "sim_harness: cannot start the meters\n");
        return 1;
    }
    std::printf("ready %u %u %u %d %u\n", meters.volt_port(), meters.amp_port(),
                meters.vxi11_port(), meters.vxi11_registered() ? 1 : 0, meters.hislip_port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
