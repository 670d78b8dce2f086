/*
 * Turns set-points into binary frames for the board and its text reports into readings. Outgoing,
 * the write button checks the value, stores it in input and, unless autorun is on or the port is
 * off, hands it to send_frame. Incoming, ComCallback reads a line, parse_report_line picks out the
 * tagged numbers through report_number, and they are stored before the panel and mcu_meas_fin are
 * updated.
 */
#include "links/mcu_protocol.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <mutex>
#include <string>

#include "platform/system/c_locale.h"
#include "platform/system/serial.h"
#include "platform/ui/ui.h"
#include "state/event_line.h"
#include "state/readings.h"
#include "state/shared_state.h"

namespace {

constexpr double kDacDisplayDivisor = 52428.8;
// rx_buffer must hold at least this many bytes, since ComCallback clears and reads up to that
// count.
constexpr std::size_t kReportReadCount = 128;
constexpr std::size_t kCommandBufferSize = 128;

constexpr char kRequestValueRefused[] =
    "Set-point 131072 cannot be written: its frame is the MCU's measurement request, so the "
    "board would measure instead; write 131071 or 131073";
constexpr char kFreeTextNotSent[] =
    "Not sent to the MCU: its link carries only 10-byte command frames, and free text would "
    "break their framing";

} // namespace

McuFrame encode_frame(std::int32_t value) {
    // Unsigned, so the shifts are well defined for negative values. 131073 is 0x00020001 and gives
    // the bytes 01 00 02 00 twice, then 0D 0A.
    const auto bits = static_cast<std::uint32_t>(value);
    McuFrame frame{};
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        frame[4 + i] = frame[i];
    }
    frame[8] = '\r';
    frame[9] = '\n';
    return frame;
}

void send_frame(std::int32_t value) {
    static std::mutex frame_lock; //!< Keeps the three writes of one frame together
    const McuFrame frame = encode_frame(value);
    std::lock_guard lock(frame_lock);
    // Read once, so a change of com_address cannot split a frame between two ports.
    const int port = com_address;
    ComWrt(port, frame.data(), 4);
    ComWrt(port, frame.data() + 4, 4);
    ComWrt(port, frame.data() + 8, 2);
}

std::int32_t report_number(const char* text) {
    const double value = strtod_l(text, nullptr, sb::system::c_numeric_locale());
    // Unrepresentable values: nan gives 0, the rest saturate at the int64 range first.
    std::int64_t whole = 0;
    // The upper test uses >= because 2^63 is a double but INT64_MAX is not; casting a value
    // outside the range would be undefined.
    if (std::isnan(value))
        whole = 0;
    else if (value >= 9223372036854775808.0)
        whole = INT64_MAX;
    else if (value < -9223372036854775808.0)
        whole = INT64_MIN;
    else
        whole = static_cast<std::int64_t>(value);
    // Keeps the low 32 bits, so 4294967295 becomes -1; a value saturated at INT64_MAX also gives
    // -1, and one at INT64_MIN gives 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(whole));
}

// "A12 D-5" gives adc 12 and dac -5. Tokens with other tags are skipped, a repeated tag keeps its
// last number, and a bare "A" gives 0, not an empty value.
ReportValues parse_report_line(std::string_view line) {
    ReportValues values;
    std::size_t pos = 0;
    std::string number;
    while (pos < line.size()) {
        if (line[pos] == ' ') {
            ++pos;
            continue;
        }
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos)
            end = line.size();
        const char tag = line[pos];
        if (tag == 'A' || tag == 'D') {
            // A private copy ends the number at the token's end, not at a later token.
            number.assign(line.substr(pos + 1, end - pos - 1));
            const std::int32_t result = report_number(number.c_str());
            (tag == 'A' ? values.adc : values.dac) = result;
        }
        pos = end;
    }
    return values;
}

void ComCallback(int, int eventMask, void*) {
    if (!(eventMask & COM_EVENT_CHAR_RECEIVED))
        return;
    // Clearing first lets strnlen find the end of a short line without picking up bytes of an
    // earlier one.
    std::memset(rx_buffer, 0, kReportReadCount);
    ComRdTerm(com_address, rx_buffer, static_cast<int>(kReportReadCount), kLineFeed);
    const ReportValues values =
        parse_report_line(std::string_view(rx_buffer, strnlen(rx_buffer, sizeof rx_buffer)));
    // The loop takes dac and adc as one pair.
    store_board_report(values.dac, values.adc);
    SetCtrlVal(mainPanel, PANEL_DAC, dac / kDacDisplayDivisor);
    SetCtrlVal(mainPanel, PANEL_ADC, adc * kAdcVoltsPerCount);
    // Set last, and also for a line that carried neither tag.
    mcu_meas_fin = 1;
}

int btn_write_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    int setpoint = 0;
    GetCtrlVal(mainPanel, PANEL_SETPOINT, &setpoint);
    if (setpoint == MCU_MEAS_REQUEST) {
        SetCtrlVal(mainPanel, PANEL_NOTICE, kRequestValueRefused);
        MessagePopup("Error", kRequestValueRefused);
        return 0;
    }
    // Stored even when nothing is sent now; a refused value returns earlier and leaves input as it
    // was.
    input = setpoint;
    if (autorun == 0 && com_enable) {
        send_frame(setpoint);
        show_success(("Set-point " + std::to_string(setpoint) + " written").c_str());
    }
    return 0;
}

int btn_sendM_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    // The board takes no free text; the command is read and goes nowhere, and the operator
    // is told so.
    char command[kCommandBufferSize] = {};
    GetCtrlVal(mainPanel, PANEL_COMMAND, command);
    SetCtrlVal(mainPanel, PANEL_NOTICE, kFreeTextNotSent);
    return 0;
}
