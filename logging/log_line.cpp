/*
 * Formats one measurement as a line of five space-separated fields and appends it to the open log.
 * append_log_line builds the line in the shared `log_buffer` through format_log_line, which blanks
 * whatever is missing or would break the field layout. A write failure is handed to a deferred
 * call, so the measuring thread does not put up the message box itself.
 */
#include "logging/log_line.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/system/files.h"
#include "platform/system/runtime.h"
#include "platform/ui/ui.h"
#include "state/shared_state.h"

namespace {

// The log file whose failed write the operator has been told of; worker thread only.
int log_failure_reported_for = 0;

// The error number itself travels in the pointer, so there is nothing to free.
void show_log_write_failure(void* error) {
    char message[1024];
    std::snprintf(message, sizeof message,
                  "log write failed: %s (%s); logging goes on trying with the next line",
                  GetFmtIOErrorString(static_cast<int>(reinterpret_cast<std::intptr_t>(error))),
                  filename);
    MessagePopup("Error", message);
}

// Decimal text of a board value, or nothing when it is missing.
void board_field(std::int32_t value, bool missing, char (&text)[12]) {
    // `end` stays at the start for a missing value, which leaves an empty string. The longest
    // value, -2147483648, takes 11 characters and the terminator the twelfth.
    char* end = text;
    if (!missing)
        end = std::to_chars(text, text + sizeof text - 1, value).ptr;
    *end = '\0';
}

} // namespace

bool fits_log_field(const char* text) {
    const std::size_t length = std::strlen(text);
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool breaks_field = c == ' ' || c < 0x20 || c == 0x7F;
        // "1.5" with a final carriage return passes; with the return between digits it does not.
        // Empty text passes as well.
        if (breaks_field && !(c == '\r' && i + 1 == length))
            return false;
    }
    return true;
}

void format_log_line(const MeasurementResult& result, std::uint32_t elapsed_ms, char* line,
                     std::size_t size) {
    char dac_text[12];
    char adc_text[12];
    board_field(result.dac, result.missing & MISSING_DAC, dac_text);
    board_field(result.adc, result.missing & MISSING_ADC, adc_text);
    // An unfit text is dropped but its separators stay: DAC 12, no ADC, then 1.5, 0.2 and 200 ms
    // give "12  1.5 0.2 200", with two spaces around the empty field.
    const char* voltage = fits_log_field(result.voltage) ? result.voltage : "";
    const char* current = fits_log_field(result.current) ? result.current : "";
    std::snprintf(line, size, "%s %s %s %s %u\n", dac_text, adc_text, voltage, current,
                  static_cast<unsigned>(elapsed_ms));
}

void append_log_line(const MeasurementResult& result, std::uint32_t elapsed_ms) {
    format_log_line(result, elapsed_ms, log_buffer, sizeof log_buffer);
    // Read once, because the main thread may close the log during the write. If `fw` differs
    // afterwards, the failure belongs to a file no longer in use and is not reported.
    const int file = fw;
    if (CVI_WriteFile(file, log_buffer, static_cast<long>(std::strlen(log_buffer))) >= 0)
        return;
    const int error = GetFmtIOError();
    if (file == fw && file != log_failure_reported_for) {
        log_failure_reported_for = file;
        PostDeferredCall(show_log_write_failure,
                         reinterpret_cast<void*>(static_cast<std::intptr_t>(error)));
    }
}
