#include "measurement/acquisition.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "links/mcu_protocol.h"
#include "measurement/measure.h"
#include "measurement/sweep_progress.h"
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

// Set when the next set-point would leave the 32-bit range: the sweep has run out.
bool setpoint_range_exhausted = false;

void end_sweep() {
    autorun = 0;
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 0, kSweepGroup);
    SetCtrlVal(mainPanel, PANEL_RUN_LED, 0);
    SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
    sweep_progress_ended(false);
}

} // namespace

bool next_setpoint(std::int32_t setpoint, std::int32_t increment, std::int32_t* next) {
    return !__builtin_add_overflow(setpoint, increment, next);
}

void acquisition_pass() {
    if ((autorun & mcu_meas_fin) == 0)
        return;
    GetCtrlVal(mainPanel, PANEL_AUTORUN, &autorun);
    int step = 0;
    GetCtrlVal(mainPanel, PANEL_AUTO_STEP, &step);

    if (input > final_val || setpoint_range_exhausted) {
        setpoint_range_exhausted = false;
        end_sweep();
        return;
    }

    measure();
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
    sweep_progress_point();
    if (autorun == 0)
        sweep_progress_ended(true); // the pass after the switch went off was the last

    if (step != 0) {
        std::int32_t next = 0;
        if (next_setpoint(input, inc_val, &next))
            input = next;
        else
            setpoint_range_exhausted = true; // never send a wrapped set-point
    }
}

int MyThreadFunction(void*) {
    for (;;) {
        acquisition_pass();
        Delay(kPassPauseSeconds);
    }
}
