// The SCPI command set of the simulated 6.5-digit meters: parses one program message, keeps
// the error queue and the measurement configuration, and makes the answer text.
// Supported: *IDN? *RST *CLS *OPC? SYSTem:ERRor[:NEXT]? SYSTem:VERSion?
// MEASure:{VOLTage|CURRent}[:DC]? CONFigure:{VOLTage|CURRent}[:DC] READ?, ';' separated.
#pragma once

#include "sim/bench_state.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace sim {

enum class MeterKind { Voltmeter, Ammeter };

struct MeterFaults {
    bool no_answer = false;            // commands are taken, nothing is ever answered
    std::chrono::milliseconds late{0}; // extra delay before every answer
    bool crlf = false;                 // answers end in CR LF instead of LF
    bool long_answer = false;          // answers padded past 64 bytes
    bool drop = false;                 // the connection closes instead of an answer
    int at = 0;                        // late and drop hit only the Nth answer; 0: every one
    std::size_t stall_after = 0;       // VXI-11: answers stop after this many bytes, no END
};

struct MeterConfig {
    MeterKind kind = MeterKind::Voltmeter;
    std::chrono::milliseconds measuring_time{0}; // integration time of one reading
    double load_ohms = 1000.0;                   // the ammeter reads output_volts / load_ohms
    double noise = 1e-6;                         // standard deviation, as a fraction of the range
    std::uint32_t seed = 1;
    MeterFaults faults;
};

struct MeterAnswer {
    std::string text; // with its line end
    std::chrono::milliseconds delay{0};
    bool drop = false;           // close the connection after the delay instead of answering
    std::size_t stall_after = 0; // VXI-11: give this many bytes without END, then nothing
};

class MeterModel {
  public:
    MeterModel(const MeterConfig& config, const BenchState& bench);

    // One program message without its line end; the answer, if the message asked for one.
    std::optional<MeterAnswer> handle(std::string_view message);
    // An unread answer was dropped by a new message (IEEE 488.2 query interrupted).
    void interrupted();

    const char* who() const { return config_.kind == MeterKind::Voltmeter ? "volt" : "amp"; }

    // Range and resolution texts as MEAS? and CONF take them; 0 when accepted, else the
    // SCPI error number.
    struct Setting {
        double range = 10.0; // 0 for auto range
        double resolution = 3e-6;
    };
    static int parse_setting(std::string_view range, std::string_view resolution,
                             bool has_resolution, Setting& setting);

  private:
    struct Reply {
        std::string text;
        bool measured = false;
    };
    // Executes one command; false after an error, which ends the message.
    bool execute(std::string_view header, std::string_view params, Reply& reply);
    std::string reading();
    void push_error(int code);

    const MeterConfig config_;
    const BenchState& bench_;
    std::mutex mutex_; // guards every member below: TCP and VXI-11 clients share a meter
    std::deque<int> errors_;
    Setting setting_;
    std::mt19937 random_;
    int answers_ = 0;
};

// Text of a SCPI error number, as SYST:ERR? gives it.
const char* scpi_error_text(int code);

} // namespace sim
