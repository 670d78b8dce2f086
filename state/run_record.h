// What this run measured, kept for the exports and the run description beside the log: each
// sweep's settings and how it ended, every sweep point with its time, and what the bench said
// of itself when it was opened. Callable from either thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SweepEndedBy { Running, ByItself, SwitchedOff, NextSweep, LostLink };

// "by itself", "switched off", ...; empty for a sweep still running.
const char* sweep_end_text(SweepEndedBy end);

struct SweepRecord {
    std::uint32_t number = 0; // the sweep's generation
    std::int32_t start = 0;
    std::int32_t step = 0;
    std::int32_t final_value = 0;
    bool steps = false;
    std::int64_t started_ms = 0; // wall clock, milliseconds since 1970
    std::int64_t ended_ms = 0;   // 0 while running
    std::uint32_t points = 0;
    std::uint32_t missing_points = 0; // points with at least one reading missing
    SweepEndedBy end = SweepEndedBy::Running;
};

struct PointRecord {
    std::uint32_t sweep = 0;
    std::uint32_t index = 0; // within its sweep, from 0
    std::int64_t time_ms = 0;
    std::int32_t setpoint = 0;
    std::int32_t dac = 0;
    std::int32_t adc = 0;
    double voltage = 0; // volts; NaN when missing
    double current = 0;
    std::uint32_t missing = 0; // MISSING_* bits
    // The meters' answers as they came, white space around them dropped: what a script reads
    // back, digit for digit.
    std::string voltage_text;
    std::string current_text;
};

struct BenchIdentity {
    std::string voltmeter_resource;
    std::string voltmeter_idn;
    std::string ammeter_resource;
    std::string ammeter_idn;
    std::string board_device;
};

// Points kept for the export; the oldest go first beyond it, so memory stays bounded.
constexpr std::size_t kPointRecordLimit = 200000;
// Sweeps kept; the oldest go first beyond it.
constexpr std::size_t kSweepRecordLimit = 1000;

std::int64_t wall_clock_ms();

// A sweep still running ends as NextSweep.
void record_sweep_started(std::uint32_t number, std::int32_t start, std::int32_t step,
                          std::int32_t final_value, bool steps);
// Only the first end of a sweep counts; a sweep not recorded (or no longer kept) is ignored.
void record_sweep_ended(std::uint32_t number, SweepEndedBy end);
// The point's index is the sweep's count so far.
void record_point(std::uint32_t sweep, std::int32_t setpoint, std::int32_t dac, std::int32_t adc,
                  double voltage, double current, std::uint32_t missing,
                  std::string_view voltage_text, std::string_view current_text);
// The points go from the exports with the charts' own; the sweeps stay, and so do the last
// sweep's points for last_sweep_points().
void clear_point_records();
void record_bench_identity(const BenchIdentity& identity);

std::vector<PointRecord> point_records();
std::vector<SweepRecord> sweep_records();
// The sweep started last; nullopt before the first.
std::optional<SweepRecord> last_sweep();
// Up to count points of the last sweep from its index first, for the remote port: those no
// longer kept (beyond kPointRecordLimit) are left out, those the charts' Clear took are not.
std::vector<PointRecord> last_sweep_points(std::int64_t first, std::int64_t count);
BenchIdentity bench_identity();

// Whoever started or ended a sweep calls tell_sweep_listener once its own locks are released.
using SweepListener = void (*)();
void set_sweep_listener(SweepListener listener);
void tell_sweep_listener();
