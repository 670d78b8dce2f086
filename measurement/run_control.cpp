#include "measurement/run_control.h"

#include <cstdio>
#include <string>

#include "links/meter_console.h"
#include "measurement/acquisition.h"
#include "measurement/measure.h"
#include "measurement/sweep_progress.h"
#include "platform/ui/ui.h"
#include "state/dimming.h"
#include "state/event_line.h"
#include "state/run_record.h"
#include "state/shared_state.h"

namespace {

constexpr int kXYCharts[] = {CHARTS_XY_IV, CHARTS_XY_CURRENT, CHARTS_XY_VOLTAGE};

void start_sweep() {
    // The loop must never see the flag raised over the previous sweep's values, so a
    // restart lowers it first and raises it only once the new values are in place; the lock
    // keeps a pass of the previous sweep from stepping or ending this one.
    std::lock_guard lock(sweep_values_lock);
    autorun = 0;
    ++sweep_generation;
    setpoint_range_exhausted = false; // a new sweep has set-points again
    missed_reports = 0;
    SetCtrlVal(mainPanel, PANEL_COUNT, "0");
    SetCtrlVal(mainPanel, PANEL_MISSED_REPORTS, "0");
    SetCtrlVal(mainPanel, PANEL_NOTICE, "");
    GetCtrlVal(mainPanel, PANEL_START, &input);
    SetCtrlVal(mainPanel, PANEL_SETPOINT, input);
    GetCtrlVal(mainPanel, PANEL_STEP, &inc_val);
    GetCtrlVal(mainPanel, PANEL_FINAL, &final_val);
    int steps = 0;
    GetCtrlVal(mainPanel, PANEL_AUTO_STEP, &steps);
    sweep_progress_started(steps != 0, input, inc_val, final_val);
    // Accepted as it is, but the operator learns that only the switch will end it.
    const std::string endless = endless_sweep_cause(steps != 0, input, inc_val, final_val);
    if (!endless.empty())
        SetCtrlVal(mainPanel, PANEL_NOTICE,
                   ("This sweep will not end by itself: " + endless + "; switch Sweep off to stop")
                       .c_str());
    record_sweep_started(sweep_generation, input, inc_val, final_val, steps != 0);
    for (const int chart : {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC})
        MarkStripChartSweepStart(chartPanel, chart);
    char label[128];
    sweep_trace_label(sweep_generation, input, inc_val, final_val, steps != 0, label, sizeof label);
    for (const int chart : kXYCharts) {
        StartXYTrace(chartPanel, chart, label);
        FollowStripChart(chartPanel, chart);
    }
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 1, kSweepGroup);
    SetCtrlVal(mainPanel, PANEL_RUN_LED, 1);
    // A chart the operator panned away shows the new sweep's points.
    FollowStripChart(chartPanel, CHARTS_CURRENT);
    FollowStripChart(chartPanel, CHARTS_VOLTAGE);
    FollowStripChart(chartPanel, CHARTS_ADC);
    autorun = 1;
}

// Asked for while the console waited; a sweep started meanwhile takes its place.
void measure_after_console() {
    int sweep_switch = 0;
    GetCtrlVal(mainPanel, PANEL_AUTORUN, &sweep_switch);
    if (sweep_switch != 0 || autorun != 0)
        return;
    measure();
    show_success("Measured once");
}

} // namespace

void sweep_trace_label(std::uint32_t number, std::int32_t start, std::int32_t step,
                       std::int32_t final_value, bool steps, char* label, std::size_t size) {
    char now[16];
    time_of_day(now);
    now[8] = '\0'; // to the second
    if (steps)
        std::snprintf(label, size, "#%u %s: %d to %d by %d", static_cast<unsigned>(number), now,
                      static_cast<int>(start), static_cast<int>(final_value),
                      static_cast<int>(step));
    else
        std::snprintf(label, size, "#%u %s: at %d", static_cast<unsigned>(number), now,
                      static_cast<int>(start));
}

int btn_meas_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    int sweep_switch = 0;
    GetCtrlVal(mainPanel, PANEL_AUTORUN, &sweep_switch);
    if (sweep_switch == 0 && console_read_waiting()) {
        // The meters' exchange waits for the console's read, which would hold the window.
        console_after_read(measure_after_console);
        show_last_event("Measuring once the console has the meter's answer");
        return 0;
    }
    if (sweep_switch == 0) {
        autorun = 0;
        measure();
        show_success("Measured once");
        return 0;
    }

    start_sweep();
    // Outside the sweep lock: the run description is written on the way.
    tell_sweep_listener();
    return 0;
}

int btn_autorun_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    int sweep_switch = 0;
    GetCtrlVal(mainPanel, PANEL_AUTORUN, &sweep_switch);
    if (autorun == 1 && sweep_switch == 0) {
        SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 0, kSweepGroup);
        SetCtrlVal(mainPanel, PANEL_RUN_LED, 0);
        SetCtrlVal(mainPanel, PANEL_RUN_STATE, "Sweep stopping");
    }
    return 0;
}

int chk_return_to_zero_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    int chosen = 0;
    GetCtrlVal(mainPanel, PANEL_RETURN_TO_ZERO, &chosen);
    return_to_zero = chosen != 0 ? 1 : 0;
    return 0;
}
