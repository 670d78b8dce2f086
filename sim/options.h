// Command-line options of sourcebench-sim: the source board on a pseudo-terminal and the two
// meters on loopback. Defaults give a well-behaved bench.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sim {

enum class MeterFault { None, NoAnswer, LateAnswer, Crlf, Overlong, Drop };
enum class FaultyMeters { Both, Volt, Amp };

struct SimOptions {
    // Source board.
    int com_port = 3; // the N of the SOURCEBENCH_COM<N> line
    std::chrono::milliseconds reply_delay{20};
    int drop_every = 0;     // every Nth request goes unanswered
    int garbage_every = 0;  // every Nth request is answered with a line without tags
    int overlong_every = 0; // every Nth answer is padded past 128 bytes
    bool crlf = false;      // answers end in CR LF
    int close_after = 0;    // the pty goes away after this many requests
    // After close_after: a new pty appears after this pause; negative: it never does.
    std::chrono::milliseconds reopen_after{-1};
    std::string link_path; // kept as a symlink to the current pty; empty: none
    int flood_after = 0;   // after this request the board floods short lines; 0: never
    std::chrono::milliseconds flood_length{1000}; // how long that flood lasts
    double gain = 1.0;                            // output volts per DAC volt
    double offset_volts = 0.0;                    // added to the output
    double adc_noise_volts = 5e-5;                // standard deviation of the ADC reading

    // Meters.
    std::uint16_t volt_port = 5025;
    std::uint16_t amp_port = 5026;
    bool vxi11 = false;
    std::uint16_t vxi11_port = 0;
    std::uint16_t hislip_port = 0;
    std::string hislip_fault = "none"; // a name from kHislipFaults; it uses fault_at too
    std::chrono::milliseconds measuring_time{0};
    double load_ohms = 1000.0;
    MeterFault meter_fault = MeterFault::None;
    std::chrono::milliseconds late_answer{0}; // with MeterFault::LateAnswer
    int fault_at = 0; // late and drop hit only a meter's Nth reading; 0: every reading
    FaultyMeters faulty_meters = FaultyMeters::Both;
    double meter_noise = 1e-6;

    // Both.
    std::uint32_t seed = 0; // fixed when seed_given, else drawn at start
    bool seed_given = false;
    std::string record_path; // empty: record nothing
};

// False with a message in error; help is set for --help.
bool parse_options(int argc, char** argv, SimOptions& options, std::string& error, bool& help);
std::string usage();

} // namespace sim
