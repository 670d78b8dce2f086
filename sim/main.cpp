// sourcebench-sim: the whole simulated bench (source board on a pseudo-terminal, two meters on
// loopback) until SIGINT or SIGTERM. The first lines on stdout say what was opened.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <random>
#include <string>

#include "sim/bench_state.h"
#include "sim/board.h"
#include "sim/meters.h"
#include "sim/options.h"
#include "sim/recorder.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sim::SimOptions options;
    std::string error;
    bool help = false;
    if (!sim::parse_options(argc, argv, options, error, help)) {
        std::fprintf(stderr, "sourcebench-sim: %s\n", error.c_str());
        return 2;
    }
    if (help) {
        std::fputs(sim::usage().c_str(), stdout);
        return 0;
    }
    if (!options.seed_given)
        options.seed = std::random_device{}();

    // Every thread started below inherits the mask, so only sigwait sees the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A shell starts background jobs with SIGINT ignored, and sigwait never sees those.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    sim::BenchState state;
    sim::Recorder recorder(options.record_path);
    sim::SourceBoard board(
        options, state, recorder,
        [](const std::string& line) { std::printf("%s\n", line.c_str()); },
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    if (!board.start(error)) {
        std::fprintf(stderr, "sourcebench-sim: %s\n", error.c_str());
        return 1;
    }

    // The meters print their resource strings after the board's lines.
    sim::MeterBench meters;
    if (!sim::start_meters(options, state, recorder, meters)) {
        std::fprintf(stderr, "sourcebench-sim: %s\n",
                     meters.error().empty() ? "the meters cannot start" : meters.error().c_str());
        return 1;
    }

    std::printf("sourcebench-sim: running (seed %u), stop with Ctrl-C\n", options.seed);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    board.stop();
    return 0;
}
