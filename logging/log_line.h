// The measurement log's line: what it holds, and writing it to the open log file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/readings.h"

// Whether the text can stand as one field of a log line: no space and no control character,
// except a carriage return at its end (the meter's CR LF less its LF).
bool fits_log_field(const char* text);

// The log line "%i %i %s %s %u\n" of one measurement: a missing board value, and a reading text
// that cannot stand as a field, leave their field empty.
void format_log_line(const MeasurementResult& result, std::uint32_t elapsed_ms, char* line,
                     std::size_t size);

// One measurement's line through `log_buffer` onto the open log file (`fw`, positive). The
// first failed write in a file is shown to the operator once; a file closed meanwhile is not.
// Worker thread.
void append_log_line(const MeasurementResult& result, std::uint32_t elapsed_ms);
