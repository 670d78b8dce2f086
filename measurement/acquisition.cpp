#include "measurement/acquisition.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "links/mcu_protocol.h"
#include "measurement/measure.h"
#include "platform/system/files.h"
#include "platform/system/runtime.h"
#include "platform/ui/ui.h"
#include "state/dimming.h"
#include "state/shared_state.h"

namespace {

constexpr double kPassPauseSeconds = 0.2;
constexpr double kReplyPollSeconds = 0.2;
constexpr double kMeterChartFactor = 1000.0;
constexpr double kAdcChartFactor = 400.0;

constexpr char kRangeEndNotice[] = "Sweep ended: the next set-point would leave the 32-bit range";
constexpr char kRequestValueNotice[] =
    "Sweep ended at set-point 131072: its frame is the MCU's measurement request, so the "
    "board cannot be set to it";

// What one pass works on, taken whole at its start.
struct SweepPoint {
    std::int32_t setpoint = 0;
    std::int32_t final_value = 0;
    std::uint32_t generation = 0;
    bool sweeping = false; // the switch was on: this pass may send its set-point
};

// Worker thread only. The sweep whose next set-point would leave the 32-bit range.
std::optional<std::uint32_t> range_exhausted_in;
// Worker thread only. The sweep whose set-point the board was last sent.
std::optional<std::uint32_t> setpoint_sent_in;

SweepPoint begin_pass() {
    // Under the lock, so a sweep started meanwhile is either wholly before this pass (and
    // the switch reads on) or wholly after it (and raises the flag again itself).
    std::lock_guard lock(sweep_values_lock);
    GetCtrlVal(mainPanel, PANEL_AUTORUN, &autorun);
    return {input, final_val, sweep_generation, autorun == 1};
}

void end_sweep(std::uint32_t generation, const char* notice) {
    std::lock_guard lock(sweep_values_lock);
    if (generation != sweep_generation)
        return; // the operator has started another sweep, which stands
    autorun = 0;
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 0, kSweepGroup);
    SetCtrlVal(mainPanel, PANEL_RUN_LED, 0);
    SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
    if (notice)
        SetCtrlVal(mainPanel, PANEL_NOTICE, notice);
}

void step_setpoint(std::uint32_t generation) {
    std::lock_guard lock(sweep_values_lock);
    if (generation != sweep_generation)
        return; // input already holds the new sweep's start
    std::int32_t next = 0;
    if (next_setpoint(input, inc_val, &next))
        input = next;
    else
        range_exhausted_in = generation; // never send a wrapped set-point
}

} // namespace

bool next_setpoint(std::int32_t setpoint, std::int32_t increment, std::int32_t* next) {
    return !__builtin_add_overflow(setpoint, increment, next);
}

void acquisition_pass() {
    if ((autorun & mcu_meas_fin) == 0)
        return;
    const SweepPoint point = begin_pass();
    int step = 0;
    GetCtrlVal(mainPanel, PANEL_AUTO_STEP, &step);

    if (point.setpoint > point.final_value) {
        end_sweep(point.generation, nullptr);
        return;
    }
    if (range_exhausted_in == point.generation) {
        range_exhausted_in.reset();
        end_sweep(point.generation, kRangeEndNotice);
        return;
    }
    // Its frame would be taken for a measurement request.
    if (point.setpoint == MCU_MEAS_REQUEST) {
        end_sweep(point.generation, kRequestValueNotice);
        return;
    }

    // A sweep's first pass sets the board even when it already had this set-point: the
    // write button may have changed it without lastInput knowing.
    const bool send_setpoint =
        point.sweeping && (point.setpoint != lastInput || setpoint_sent_in != point.generation);
    measure_at(point.setpoint, send_setpoint);
    if (send_setpoint && com_enable)
        setpoint_sent_in = point.generation;
    while (mcu_meas_fin != 1)
        Delay(kReplyPollSeconds);

    milis = sb::clock();
    PlotStripChartPoint(chartPanel, CHARTS_CURRENT,
                        kMeterChartFactor * std::strtod(current_str, nullptr));
    PlotStripChartPoint(chartPanel, CHARTS_VOLTAGE,
                        kMeterChartFactor * std::strtod(voltage_str, nullptr));
    PlotStripChartPoint(chartPanel, CHARTS_ADC,
                        kAdcChartFactor * (kAdcVoltsPerCount * static_cast<double>(adc)));

    if (fw > 0) {
        std::snprintf(log_buffer, sizeof log_buffer, "%i %i %s %s %u\n", dac.load(), adc.load(),
                      voltage_str, current_str, static_cast<unsigned>(milis - lastMilis));
        CVI_WriteFile(fw, log_buffer, static_cast<long>(std::strlen(log_buffer)));
    }
    lastMilis = milis;

    if (step != 0)
        step_setpoint(point.generation);
}

int MyThreadFunction(void*) {
    for (;;) {
        acquisition_pass();
        Delay(kPassPauseSeconds);
    }
}
