// libFuzzer target: any bytes as a meter's answer, as one read delivers them to the measurement
// cycle (at most 256, the first byte picking the read's status), and any text as the counter.
// The reading text must fit its buffer and be the answer's own bytes, its value must be a
// number or NaN, the log line built from it must fit the log buffer whole with five fields,
// and the counter must never overflow.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "links/meter_io.h"
#include "logging/log_line.h"
#include "measurement/acquisition.h"
#include "measurement/measure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kReadCount = 256;
    constexpr ViStatus kStatuses[] = {VI_SUCCESS_TERM_CHAR, VI_SUCCESS, VI_SUCCESS_MAX_CNT,
                                      VI_ERROR_TMO};
    const ViStatus status = size > 0 ? kStatuses[data[0] % 4] : VI_SUCCESS_TERM_CHAR;
    const std::uint8_t* bytes = size > 0 ? data + 1 : data;
    const std::size_t length_in = size > 0 ? size - 1 : 0;
    char answer[512];
    const std::size_t count = length_in < kReadCount ? length_in : kReadCount;
    std::memcpy(answer, bytes, count);
    std::memset(answer + count, 'X', sizeof answer - count); // stale bytes behind the answer

    char reading[64];
    std::memset(reading, 'Y', sizeof reading);
    const MeterRead outcome =
        reading_text(answer, static_cast<std::uint32_t>(count), status, reading, sizeof reading);
    const std::size_t length = std::strlen(reading);
    if (length > 63 || (count > 0 && length > count) || (count == 0 && length > 0))
        std::abort();
    if (outcome != MeterRead::Reading && length > 0)
        std::abort();
    if (std::memcmp(reading, answer, length) != 0)
        std::abort();

    const double value = reading_value(reading);
    if (!std::isnan(value) && !std::isfinite(value))
        std::abort();
    MeasurementResult result;
    result.dac = -2147483647 - 1;
    result.adc = -2147483647 - 1;
    std::memcpy(result.voltage, reading, length + 1);
    std::memcpy(result.current, reading, length + 1);
    char log_line[256];
    format_log_line(result, 4294967295u, log_line, sizeof log_line);
    const std::size_t line_length = std::strlen(log_line);
    if (line_length == 0 || line_length >= sizeof log_line - 1 || log_line[line_length - 1] != '\n')
        std::abort();
    int spaces = 0;
    for (std::size_t i = 0; i + 1 < line_length; ++i)
        spaces += log_line[i] == ' ';
    if (spaces != 4)
        std::abort();

    const std::string counter(reinterpret_cast<const char*>(data), size);
    (void)next_count(counter.c_str());
    return 0;
}
