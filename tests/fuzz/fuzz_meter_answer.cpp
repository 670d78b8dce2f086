// libFuzzer target: any bytes as a meter's answer, as one read delivers them to the measurement
// cycle (at most 256), and any text as the counter. The reading text must fit its buffer, the
// log line built from it must fit the log buffer whole, and the counter must never overflow.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "measurement/measure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kReadCount = 256;
    char answer[512];
    const std::size_t count = size < kReadCount ? size : kReadCount;
    std::memcpy(answer, data, count);
    std::memset(answer + count, 'X', sizeof answer - count); // stale bytes behind the answer

    char reading[64];
    std::memset(reading, 'Y', sizeof reading);
    reading_text(answer, static_cast<std::uint32_t>(count), reading, sizeof reading);
    const std::size_t length = std::strlen(reading);
    if (length > 63 || (count > 0 && length > count - 1))
        std::abort();
    if (std::memcmp(reading, answer, length) != 0)
        std::abort();

    (void)std::strtod(reading, nullptr);
    char log_line[256];
    const int written =
        std::snprintf(log_line, sizeof log_line, "%i %i %s %s %u\n", -2147483647 - 1,
                      -2147483647 - 1, reading, reading, 4294967295u);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof log_line)
        std::abort();

    const std::string counter(reinterpret_cast<const char*>(data), size);
    (void)next_count(counter.c_str());
    return 0;
}
