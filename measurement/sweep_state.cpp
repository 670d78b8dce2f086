#include "measurement/sweep_state.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "links/mcu_protocol.h"
#include "measurement/run_control.h"
#include "measurement/sweep_progress.h"
#include "platform/system/serial.h"
#include "platform/ui/ui.h"
#include "state/dimming.h"
#include "state/run_record.h"
#include "state/shared_state.h"

namespace {

std::mutex sweep_values_lock; //!< Guards input, inc_val, final_val, sweep_generation
// Raised when the next set-point would leave the 32-bit range; an end or a new sweep lowers it.
std::atomic<bool> setpoints_used_up{false};

constexpr int kXYCharts[] = {CHARTS_XY_IV, CHARTS_XY_CURRENT, CHARTS_XY_VOLTAGE};

// Caller holds sweep_values_lock, with its sweep the current one. The 0 frame as the write
// button sends it, when the operator asked for it and the board can still be reached.
void return_to_zero_locked() {
    if (return_to_zero == 0)
        return;
    if (com_enable && !ComLostCause(com_address).empty())
        return;
    SetCtrlVal(mainPanel, PANEL_SETPOINT, 0);
    input = 0;
    if (com_enable) {
        send_frame(0);
        lastInput = 0;
    }
}

// How a sweep ends: by itself (with an optional notice) or with a lost link.
struct SweepEnd {
    const char* notice = nullptr;
    const LostLink* lost = nullptr;
};

void end_sweep_as(std::uint32_t generation, SweepEnd how) {
    std::lock_guard lock(sweep_values_lock);
    if (generation != sweep_generation)
        return; // the operator has started another sweep, which stands
    setpoints_used_up = false;
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 0, kSweepGroup);
    SetCtrlVal(mainPanel, PANEL_RUN_LED, 0);
    SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
    if (how.lost)
        sweep_progress_lost(link_name(how.lost->link), how.lost->cause);
    else
        sweep_progress_ended(false);
    if (how.notice)
        SetCtrlVal(mainPanel, PANEL_NOTICE, how.notice);
    if (!how.lost || how.lost->link != BenchLink::Board)
        return_to_zero_locked();
    record_sweep_ended(generation, how.lost ? SweepEndedBy::LostLink : SweepEndedBy::ByItself);
    // Last, so whoever sees the sweep over also finds the panel showing it over.
    autorun = 0;
}

} // namespace

void start_sweep() {
    // The loop must never see the flag raised over the previous sweep's values, so a
    // restart lowers it first and raises it only once the new values are in place; the lock
    // keeps a pass of the previous sweep from stepping or ending this one.
    std::lock_guard lock(sweep_values_lock);
    autorun = 0;
    ++sweep_generation;
    setpoints_used_up = false; // a new sweep has set-points again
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

SweepPoint begin_sweep_pass() {
    // Under the lock, so a sweep started meanwhile is either wholly before this pass (and
    // the switch reads on) or wholly after it (and raises the flag again itself).
    std::lock_guard lock(sweep_values_lock);
    GetCtrlVal(mainPanel, PANEL_AUTORUN, &autorun);
    return {input, final_val, sweep_generation, autorun == 1};
}

void end_sweep(std::uint32_t generation, const char* notice) {
    end_sweep_as(generation, SweepEnd{notice, nullptr});
    tell_sweep_listener();
}

void end_sweep_lost(std::uint32_t generation, const LostLink& lost) {
    end_sweep_as(generation, SweepEnd{nullptr, &lost});
    tell_sweep_listener();
}

void finish_switched_off(std::uint32_t generation) {
    {
        std::lock_guard lock(sweep_values_lock);
        if (generation != sweep_generation)
            return;
        sweep_progress_ended(true);
        record_sweep_ended(generation, SweepEndedBy::SwitchedOff);
        return_to_zero_locked();
    }
    tell_sweep_listener();
}

void step_sweep(std::uint32_t generation) {
    std::lock_guard lock(sweep_values_lock);
    if (generation != sweep_generation)
        return; // input already holds the new sweep's start
    std::int32_t next = 0;
    if (next_setpoint(input, inc_val, &next))
        input = next;
    else
        setpoints_used_up = true; // never send a wrapped set-point
}

bool sweep_setpoints_used_up() {
    return setpoints_used_up;
}

void count_missed_report(std::uint32_t generation) {
    std::lock_guard lock(sweep_values_lock);
    if (generation != sweep_generation)
        return; // counted for its own sweep only
    char count[12];
    std::snprintf(count, sizeof count, "%i", static_cast<int>(++missed_reports));
    SetCtrlVal(mainPanel, PANEL_MISSED_REPORTS, count);
}

bool next_setpoint(std::int32_t setpoint, std::int32_t increment, std::int32_t* next) {
    return !__builtin_add_overflow(setpoint, increment, next);
}
