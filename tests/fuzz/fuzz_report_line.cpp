// libFuzzer target: any bytes as an MCU report line. The parser must not crash or read past
// the line, and a line must parse the same when the C library sees it NUL-terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "links/mcu_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The callback parses at most 128 bytes of text that ends at its first NUL.
    const std::string line(reinterpret_cast<const char*>(data), size);
    const ReportValues direct = parse_report_line(line);
    const ReportValues again = parse_report_line(std::string(line.c_str()));
    if (std::memchr(data, 0, size) == nullptr &&
        (direct.adc != again.adc || direct.dac != again.dac))
        std::abort();
    return 0;
}
