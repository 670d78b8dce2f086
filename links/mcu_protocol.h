// The MCU link: 10-byte command frames out, text report lines in, and the three callbacks that
// use them directly (serial receive, set-point write button, MCU command button).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

using McuFrame = std::array<char, 10>;

// Volts per count of the board's ADC.
constexpr double kAdcVoltsPerCount = 2.32830643654e-09;
// Ends every report line.
constexpr int kLineFeed = 10;

// Value twice, least significant byte first, then CR LF.
McuFrame encode_frame(std::int32_t value);
// One frame to port com_address; frames from both threads never interleave.
void send_frame(std::int32_t value);

// Number of a report token (the text after its tag).
std::int32_t report_number(const char* text);

// What one report line carries; a tag absent from the line stays empty.
struct ReportValues {
    std::optional<std::int32_t> adc;
    std::optional<std::int32_t> dac;
};
ReportValues parse_report_line(std::string_view line);

void ComCallback(int port, int eventMask, void* callbackData);
int btn_write_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
int btn_sendM_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
