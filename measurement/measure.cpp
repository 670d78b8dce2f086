#include "measurement/measure.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "links/link_health.h"
#include "links/mcu_protocol.h"
#include "links/meter_io.h"
#include "platform/system/c_locale.h"
#include "platform/system/runtime.h"
#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "state/readings.h"
#include "state/shared_state.h"

namespace {

constexpr double kSetpointSettleSeconds = 1.0;
// A resolution finer than this many decimals is no use on a panel.
constexpr int kMostDecimals = 12;
constexpr std::size_t kShownReadingSize = 64;

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a range or resolution text; a failed read (a panel already gone) leaves it empty.
void read_setting(int control, char (&text)[16]) {
    text[0] = '\0';
    GetCtrlVal(mainPanel, control, text);
}

// Shows one meter's answer on the panel and keeps its reading text.
template <std::size_t N>
void show_answer(const MeterAnswer& answer, char (&reading)[N], int indicator,
                 const char* resolution) {
    const MeterRead outcome = reading_text(answer.bytes, answer.count, answer.status, reading, N);
    char shown[kShownReadingSize];
    reading_shown(reading, resolution, shown, sizeof shown);
    // One change: set apart, the value could show for a moment in the wrong digits.
    SetCtrlReading(mainPanel, indicator, reading_value(reading), shown);
    if (outcome != MeterRead::Refused) {
        SetCtrlVal(mainPanel, PANEL_RESPONSE, reading);
        return;
    }
    // The operator sees what came instead of the reading, to tell why it is missing.
    char arrived[kMeterReadCount + 1];
    std::memcpy(arrived, answer.bytes, answer.count);
    arrived[answer.count] = '\0';
    SetCtrlVal(mainPanel, PANEL_RESPONSE, arrived);
}

} // namespace

MeterRead reading_text(const char* answer, std::uint32_t count, ViStatus status, char* text,
                       std::size_t size) {
    if (size == 0)
        return MeterRead::Refused;
    text[0] = '\0';
    if (status == VI_SUCCESS_MAX_CNT)
        return count > 0 ? MeterRead::Refused : MeterRead::NothingUsable;
    // Only an answer that ended is whole; a time-out or an error may have cut it anywhere.
    if ((status != VI_SUCCESS_TERM_CHAR && status != VI_SUCCESS) || count == 0)
        return MeterRead::NothingUsable;
    std::size_t length = count;
    if (answer[length - 1] == '\n')
        --length;
    if (length > size - 1 || std::memchr(answer, '\0', length) != nullptr)
        return MeterRead::Refused;
    std::memcpy(text, answer, length);
    text[length] = '\0';
    return MeterRead::Reading;
}

double reading_value(const char* text) {
    constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
    char* end = nullptr;
    const double value = strtod_l(text, &end, sb::system::c_numeric_locale());
    if (end == text)
        return kNoValue;
    while (is_c_space(*end))
        ++end;
    return *end == '\0' && std::isfinite(value) ? value : kNoValue;
}

void reading_shown(const char* reading, const char* resolution, char* text, std::size_t size) {
    if (size == 0)
        return;
    text[0] = '\0';
    const double value = reading_value(reading);
    if (std::isnan(value))
        return;
    const double step = reading_value(resolution);
    // Beyond 1e15 a fixed form would show digits the double does not hold.
    if (step > 0 && std::fabs(value) < 1e15) {
        // A hair below each power of ten, so 0.0001 (stored a little above) gives four.
        const int decimals =
            std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, kMostDecimals);
        const auto result =
            std::to_chars(text, text + size - 1, value, std::chars_format::fixed, decimals);
        if (result.ec == std::errc()) {
            *result.ptr = '\0';
            return;
        }
    }
    const char* begin = reading;
    while (is_c_space(*begin))
        ++begin;
    std::size_t length = std::strlen(begin);
    while (length > 0 && is_c_space(begin[length - 1]))
        --length;
    length = std::min(length, size - 1);
    std::memcpy(text, begin, length);
    text[length] = '\0';
}

void measure() {
    const std::int32_t setpoint = input;
    measure_at(setpoint, autorun == 1 && setpoint != lastInput);
}

void measure_at(std::int32_t setpoint, bool send_setpoint) {
    if (send_setpoint) {
        SetCtrlVal(mainPanel, PANEL_SETPOINT, setpoint);
        if (com_enable) {
            send_frame(setpoint);
            lastInput = setpoint;
            // Outside the meter lock: the console and Close stay usable while the board settles.
            Delay(kSetpointSettleSeconds);
        }
    }

    clear_board_values();
    if (com_enable) {
        mcu_meas_fin = 0;
        send_frame(MCU_MEAS_REQUEST);
    }

    char volt_range[16] = {};
    char volt_resolution[16] = {};
    char amp_range[16] = {};
    char amp_resolution[16] = {};
    read_setting(PANEL_VOLT_RANGE, volt_range);
    read_setting(PANEL_VOLT_RES, volt_resolution);
    read_setting(PANEL_AMP_RANGE, amp_range);
    read_setting(PANEL_AMP_RES, amp_resolution);
    char voltage[sizeof voltage_str] = {};
    char current[sizeof current_str] = {};
    measure_both_meters({volt_range, volt_resolution}, {amp_range, amp_resolution},
                        [&](BenchLink meter, const MeterAnswer& answer) {
                            if (meter == BenchLink::Ammeter)
                                show_answer(answer, current, PANEL_CURRENT, amp_resolution);
                            else
                                show_answer(answer, voltage, PANEL_VOLTAGE, volt_resolution);
                        });
    store_meter_texts(voltage, std::isnan(reading_value(voltage)), current,
                      std::isnan(reading_value(current)));

    advance_measurement_count();
}
