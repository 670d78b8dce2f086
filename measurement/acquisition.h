// The worker thread's acquisition loop: paces sweeps, plots and logs each measurement.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "state/readings.h"

int MyThreadFunction(void* functionData);

// One pass of the loop, without its closing pause.
void acquisition_pass();

// The log line "%i %i %s %s %u\n" of one measurement: a missing board value, and a reading text
// that cannot stand as a field, leave their field empty.
void format_log_line(const MeasurementResult& result, std::uint32_t elapsed_ms, char* line,
                     std::size_t size);
