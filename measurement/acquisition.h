// The worker thread's acquisition loop: paces sweeps, plots and logs each measurement.
#pragma once

#include <cstdint>

int MyThreadFunction(void* functionData);

// One pass of the loop, without its closing pause.
void acquisition_pass();

// input + inc_val, or false when the sum leaves the 32-bit range.
bool next_setpoint(std::int32_t setpoint, std::int32_t increment, std::int32_t* next);
