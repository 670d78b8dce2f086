#include "measurement/measure.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "links/mcu_protocol.h"
#include "platform/system/runtime.h"
#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "state/shared_state.h"

namespace {

constexpr ViUInt32 kMeterReadCount = 256;
constexpr double kSetpointSettleSeconds = 1.0;

template <std::size_t N> void read_meter(ViSession session, char (&reading)[N], int indicator) {
    retCount = 0;
    viRead(session, buffer, kMeterReadCount, &retCount);
    reading_text(buffer, std::min<ViUInt32>(retCount, kMeterReadCount), reading, N);
    SetCtrlVal(mainPanel, indicator, std::strtod(reading, nullptr));
    SetCtrlVal(mainPanel, PANEL_RESPONSE, reading);
}

} // namespace

void reading_text(const char* answer, std::uint32_t count, char* text, std::size_t size) {
    if (size == 0)
        return;
    // Drop the terminator; a read that delivered nothing has none to drop.
    const std::size_t length = count > 0 ? count - 1 : 0;
    const char* end = static_cast<const char*>(std::memchr(answer, '\0', length));
    std::size_t n = end ? static_cast<std::size_t>(end - answer) : length;
    n = std::min(n, size - 1); // an overlong answer keeps its first characters
    std::memcpy(text, answer, n);
    text[n] = '\0';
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
    // One cycle at a time, and no console exchange or close in the middle of it.
    std::lock_guard lock(meter_exchange_lock);

    if (send_setpoint) {
        SetCtrlVal(mainPanel, PANEL_SETPOINT, setpoint);
        if (com_enable) {
            send_frame(setpoint);
            lastInput = setpoint;
            Delay(kSetpointSettleSeconds);
        }
    }

    adc = 0;
    dac = 0;
    if (com_enable) {
        mcu_meas_fin = 0;
        send_frame(MCU_MEAS_REQUEST);
    }

    char range[16];
    char resolution[16];
    GetCtrlVal(mainPanel, PANEL_VOLT_RANGE, range);
    GetCtrlVal(mainPanel, PANEL_VOLT_RES, resolution);
    viPrintf(instrV, "MEAS:VOLT:DC? %s,%s\n", range, resolution);
    GetCtrlVal(mainPanel, PANEL_AMP_RANGE, range);
    GetCtrlVal(mainPanel, PANEL_AMP_RES, resolution);
    viPrintf(instrC, "MEAS:VOLT:DC? %s,%s\n", range, resolution);

    read_meter(instrC, current_str, PANEL_CURRENT);
    read_meter(instrV, voltage_str, PANEL_VOLTAGE);

    GetCtrlVal(mainPanel, PANEL_COUNT, buffer);
    std::snprintf(tx_buffer, sizeof tx_buffer, "%i", next_count(buffer));
    SetCtrlVal(mainPanel, PANEL_COUNT, tx_buffer);
}
