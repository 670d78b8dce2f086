/*
 * Turns the panel's run controls into a single measurement or a sweep. With the sweep switch off,
 * the measure button calls measure() directly, or leaves it to the console when a read is
 * outstanding; with it on, start_sweep takes over. Switching the sweep off only updates the panel
 * here, since begin_sweep_pass reads the switch itself.
 */
#include "measurement/run_control.h"

#include <cstdio>
#include <string>

#include "links/meter_console.h"
#include "measurement/acquisition.h"
#include "measurement/measure.h"
#include "measurement/sweep_state.h"
#include "platform/ui/ui.h"
#include "state/dimming.h"
#include "state/event_line.h"
#include "state/run_record.h"
#include "state/shared_state.h"

namespace {

// Asked for while the console waited; a sweep started meanwhile takes its place.
void measure_after_console() {
    int sweep_switch = 0;
    GetCtrlVal(mainPanel, PANEL_AUTORUN, &sweep_switch);
    // Both are tested because they can differ: the switch may be on before a sweep starts, and
    // autorun stays 1 after switching off until the next pass reads the switch.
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
        // measure() sends a set-point only while autorun is 1, so lowering it first makes this
        // measurement leave the board's set-point alone.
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
    // Turning the switch on does nothing here; the measure button starts the sweep.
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
    // Read when a sweep ends, so a change made during a sweep still counts for it.
    return_to_zero = chosen != 0 ? 1 : 0;
    return 0;
}
