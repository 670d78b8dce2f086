// One measurement: a changed set-point during a sweep, the MCU request, both meter readings
// and the counter.
#pragma once

#include <cstddef>
#include <cstdint>

void measure();
// The cycle at this set-point; with send_setpoint its frame goes out first, with the settle
// wait. measure() is this with input, sent while a sweep runs and it differs from lastInput.
void measure_at(std::int32_t setpoint, bool send_setpoint);

// Turns the bytes of one meter read into a reading text of at most size - 1 characters:
// the answer less its terminator; an empty read gives an empty text.
void reading_text(const char* answer, std::uint32_t count, char* text, std::size_t size);

// The measurement counter's next text value; empty or non-numeric text counts as 0.
std::int32_t next_count(const char* counter_text);
