// The readings of one measurement on their way to the loop: the board's report values, the
// meters' reading texts and which of them are missing. The lock that makes them reach the loop
// whole is this file's own; the others store and take through these operations.
#pragma once

#include <cstdint>
#include <optional>

// One measurement as the loop plots and logs it, taken whole.
struct MeasurementResult {
    std::int32_t dac = 0;
    std::int32_t adc = 0;
    char voltage[64] = {};
    char current[64] = {};
    std::uint32_t missing = 0; // MISSING_* bits
};

// The cycle, before it asks the board: `dac` and `adc` to 0 until its report comes.
void clear_board_values();
// A report line from the board: the values it holds, and neither of them missing any more.
void store_board_report(const std::optional<std::int32_t>& dac,
                        const std::optional<std::int32_t>& adc);
// A report that will not come: both board values are missing.
void mark_board_report_missing();
// Both reading texts of one cycle, with whether each is missing (no number).
void store_meter_texts(const char* voltage, bool voltage_missing, const char* current,
                       bool current_missing);
// Both reading texts from one cycle and `dac` and `adc` from one report line.
MeasurementResult take_measurement_result();
// Nothing missing, as at start-up; a test starts each case from it.
void reset_missing_readings();
