// One measurement: a changed set-point during a sweep, the MCU request, both meter readings
// and the counter; and the rules that turn a meter's answer into a reading.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/visa/session.h"

void measure();
// The cycle at this set-point; with send_setpoint its frame goes out first, with the settle
// wait. measure() is this with input, sent while a sweep runs and it differs from lastInput.
void measure_at(std::int32_t setpoint, bool send_setpoint);

// What one meter read gave.
enum class MeterRead {
    Reading,       // an answer that ended with its terminator or END
    NothingUsable, // no byte, a time-out or an error: no answer to keep
    Refused,       // an answer with no room in the reading, or with a NUL in it
};

// Turns the bytes of one meter read and the read's status into a reading text of at most
// size - 1 characters: the answer less the line feed that ends it (a CR before it stays).
// Anything but a Reading leaves the text empty.
MeterRead reading_text(const char* answer, std::uint32_t count, ViStatus status, char* text,
                       std::size_t size);

// The value of a reading text that is wholly a number, white space around it allowed, read
// with a decimal point whatever the locale; NaN for any other text.
double reading_value(const char* text);

// A reading as the panel shows it, in volts: with the decimals the meter's resolution text
// gives (0.0001: four, trailing zeros kept), or, where that text is no positive number (DEF,
// MIN, MAX, empty), the meter's own text less the white space around it. Empty for a text that
// is no number.
void reading_shown(const char* reading, const char* resolution, char* text, std::size_t size);
