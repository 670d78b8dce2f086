#include "measurement/measure.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <mutex>

#include "links/link_health.h"
#include "links/mcu_protocol.h"
#include "platform/system/c_locale.h"
#include "platform/system/runtime.h"
#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "state/shared_state.h"

namespace {

constexpr ViUInt32 kMeterReadCount = 256;
constexpr double kSetpointSettleSeconds = 1.0;
// How long the rest of a refused answer is read and dropped before giving up on it.
constexpr std::chrono::milliseconds kAnswerDropLimit{5000};
// A resolution finer than this many decimals is no use on a panel.
constexpr int kMostDecimals = 12;
constexpr std::size_t kShownReadingSize = 64;
constexpr std::uint16_t kUnreadInput = VI_READ_BUF_DISCARD | VI_IO_IN_BUF_DISCARD;

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a range or resolution text; a failed read (a panel already gone) leaves it empty.
void read_setting(int control, char (&text)[16]) {
    text[0] = '\0';
    GetCtrlVal(mainPanel, control, text);
}

// An answer too long for its reading is refused whole: its unread rest goes too, or the next
// read would take it for the next answer.
void drop_rest_of_answer(ViSession session) {
    const auto give_up = std::chrono::steady_clock::now() + kAnswerDropLimit;
    char rest[kMeterReadCount];
    ViUInt32 count = 0;
    while (std::chrono::steady_clock::now() < give_up &&
           viRead(session, rest, sizeof rest, &count) == VI_SUCCESS_MAX_CNT) {
    }
}

// Late answers to an earlier query are dropped first, so they are never taken for this one.
void query_meter(ViSession session, BenchLink meter, const char* range, const char* resolution) {
    viFlush(session, kUnreadInput);
    note_meter_status(meter, viPrintf(session, "MEAS:VOLT:DC? %s,%s\n", range, resolution));
}

template <std::size_t N>
void read_meter(ViSession session, BenchLink meter, char (&reading)[N], int indicator,
                const char* resolution) {
    retCount = 0;
    const ViStatus status = viRead(session, buffer, kMeterReadCount, &retCount);
    note_meter_status(meter, status);
    // A meter that missed its time-out may still answer; a device clear keeps that answer out
    // of the next cycle.
    if (status == VI_ERROR_TMO)
        viClear(session);
    const ViUInt32 count = std::min<ViUInt32>(retCount, kMeterReadCount);
    const MeterRead outcome = reading_text(buffer, count, status, reading, N);
    SetCtrlVal(mainPanel, indicator, reading_value(reading));
    char shown[kShownReadingSize];
    reading_shown(reading, resolution, shown, sizeof shown);
    if (shown[0] != '\0')
        SetCtrlVal(mainPanel, indicator, shown);
    if (outcome != MeterRead::Refused) {
        SetCtrlVal(mainPanel, PANEL_RESPONSE, reading);
        return;
    }
    // The operator sees what came instead of the reading, to tell why it is missing.
    char arrived[kMeterReadCount + 1];
    std::memcpy(arrived, buffer, count);
    arrived[count] = '\0';
    SetCtrlVal(mainPanel, PANEL_RESPONSE, arrived);
    if (status == VI_SUCCESS_MAX_CNT)
        drop_rest_of_answer(session);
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

bool fits_log_field(const char* text) {
    const std::size_t length = std::strlen(text);
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool breaks_field = c == ' ' || c < 0x20 || c == 0x7F;
        if (breaks_field && !(c == '\r' && i + 1 == length))
            return false;
    }
    return true;
}

MeasurementResult take_measurement_result() {
    MeasurementResult result;
    std::lock_guard lock(reading_lock);
    result.dac = dac;
    result.adc = adc;
    std::memcpy(result.voltage, voltage_str, sizeof result.voltage);
    std::memcpy(result.current, current_str, sizeof result.current);
    result.voltage[sizeof result.voltage - 1] = '\0';
    result.current[sizeof result.current - 1] = '\0';
    result.missing = missing_readings;
    return result;
}

std::int32_t next_count(const char* counter_text) {
    errno = 0;
    const long long count = std::strtoll(counter_text, nullptr, 10);
    // Saturates instead of overflowing at either end of the 32-bit range.
    if (count >= INT32_MAX)
        return INT32_MAX;
    if (count < INT32_MIN)
        return INT32_MIN + 1;
    return static_cast<std::int32_t>(count + 1);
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

    {
        std::lock_guard lock(reading_lock);
        adc = 0;
        dac = 0;
    }
    if (com_enable) {
        mcu_meas_fin = 0;
        send_frame(MCU_MEAS_REQUEST);
    }

    char voltage[sizeof voltage_str];
    char current[sizeof current_str];
    {
        // One cycle's exchanges at a time, and no console exchange or close in their middle.
        std::lock_guard lock(meter_exchange_lock);
        char range[16] = {};
        char volt_resolution[16] = {};
        char amp_resolution[16] = {};
        read_setting(PANEL_VOLT_RANGE, range);
        read_setting(PANEL_VOLT_RES, volt_resolution);
        query_meter(instrV, BenchLink::Voltmeter, range, volt_resolution);
        read_setting(PANEL_AMP_RANGE, range);
        read_setting(PANEL_AMP_RES, amp_resolution);
        query_meter(instrC, BenchLink::Ammeter, range, amp_resolution);

        read_meter(instrC, BenchLink::Ammeter, current, PANEL_CURRENT, amp_resolution);
        read_meter(instrV, BenchLink::Voltmeter, voltage, PANEL_VOLTAGE, volt_resolution);
    }
    {
        std::lock_guard lock(reading_lock);
        std::memcpy(current_str, current, sizeof current_str);
        std::memcpy(voltage_str, voltage, sizeof voltage_str);
        missing_readings &= ~(MISSING_VOLTAGE | MISSING_CURRENT);
        if (std::isnan(reading_value(voltage)))
            missing_readings |= MISSING_VOLTAGE;
        if (std::isnan(reading_value(current)))
            missing_readings |= MISSING_CURRENT;
    }

    std::lock_guard lock(meter_exchange_lock); // `buffer` is the console's too
    GetCtrlVal(mainPanel, PANEL_COUNT, buffer);
    std::snprintf(tx_buffer, sizeof tx_buffer, "%i", next_count(buffer));
    SetCtrlVal(mainPanel, PANEL_COUNT, tx_buffer);
}
