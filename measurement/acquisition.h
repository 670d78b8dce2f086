// The worker thread's acquisition loop: paces sweeps, plots and logs each measurement.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "measurement/measure.h"

int MyThreadFunction(void* functionData);

// One pass of the loop, without its closing pause.
void acquisition_pass();

// input + inc_val, or false when the sum leaves the 32-bit range.
bool next_setpoint(std::int32_t setpoint, std::int32_t increment, std::int32_t* next);

// Set by the loop when the next set-point would leave the 32-bit range, so that the sweep
// ends; a new sweep clears it.
extern std::atomic<bool> setpoint_range_exhausted;

// The log line "%i %i %s %s %u\n" of one measurement: a missing board value, and a reading text
// that cannot stand as a field, leave their field empty.
void format_log_line(const MeasurementResult& result, std::uint32_t elapsed_ms, char* line,
                     std::size_t size);
