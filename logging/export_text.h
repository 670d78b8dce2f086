// Text pieces the exports share: local time in ISO 8601 with its offset, numbers in C form
// whatever the locale, JSON strings, and a file written whole through a temporary beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// "2027-01-02T21:50:03.125+01:00", local time.
std::string iso_local_time(std::int64_t ms_since_epoch);
// Shortest text that reads back as the same double, with '.'; empty for NaN or infinity.
std::string number_text(double value);
// A JSON string literal, quotes included; bytes that are no UTF-8 become U+FFFD.
std::string json_string(std::string_view text);
// Writes the whole content to a temporary file in the path's folder and renames it over the
// path: the path holds the old content or the new, never part of either. On failure the
// temporary is removed and false returned with errno's text in `error`.
bool write_file_whole(const std::string& path, std::string_view content, std::string* error);
