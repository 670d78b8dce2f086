#include "measurement/acquisition.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "links/link_health.h"
#include "links/mcu_protocol.h"
#include "logging/log_line.h"
#include "measurement/measure.h"
#include "measurement/sweep_progress.h"
#include "measurement/sweep_state.h"
#include "platform/system/runtime.h"
#include "platform/system/serial.h"
#include "platform/ui/ui.h"
#include "state/dimming.h"
#include "state/readings.h"
#include "state/run_record.h"
#include "state/shared_state.h"

namespace {

constexpr double kPassPauseSeconds = 0.2;
constexpr double kReplyPollSeconds = 0.2;
// Like the meters' I/O time-out: a report that has not come by then is given up.
constexpr std::chrono::milliseconds kBoardReportTimeout{5000};
constexpr double kMeterChartFactor = 1000.0;
constexpr double kAdcChartFactor = 400.0;

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

constexpr char kRangeEndNotice[] = "Sweep ended: the next set-point would leave the 32-bit range";
constexpr char kRequestValueNotice[] =
    "Sweep ended at set-point 131072: its frame is the MCU's measurement request, so the "
    "board cannot be set to it";

// Worker thread only. The sweep whose set-point the board was last sent.
std::optional<std::uint32_t> setpoint_sent_in;

enum class ReportWait { Came, TimedOut, LinkLost };

// Waits for the board's report to the request just sent, or until it cannot come: its time-out
// has passed or a link has died.
ReportWait wait_for_report(std::optional<LostLink>& lost) {
    const auto give_up = std::chrono::steady_clock::now() + kBoardReportTimeout;
    while (mcu_meas_fin != 1) {
        lost = check_links();
        if (lost)
            return ReportWait::LinkLost;
        if (std::chrono::steady_clock::now() >= give_up)
            return ReportWait::TimedOut;
        Delay(kReplyPollSeconds);
    }
    return ReportWait::Came;
}

// A report that will not come: its values are missing, and the next pass asks again.
void forget_report() {
    mark_board_report_missing();
    SetCtrlVal(mainPanel, PANEL_DAC, kNoValue);
    SetCtrlVal(mainPanel, PANEL_ADC, kNoValue);
    mcu_meas_fin = 1;
}

// The pass goes on without the board's values: they are missing, not the cleared zeros.
void give_up_report(std::uint32_t generation) {
    forget_report();
    count_missed_report(generation);
}

} // namespace

void acquisition_pass() {
    // Every pass, running or not, so a link that dies is told at once.
    std::optional<LostLink> lost = check_links();
    if ((autorun & mcu_meas_fin) == 0)
        return;
    const SweepPoint point = begin_sweep_pass();
    int step = 0;
    GetCtrlVal(mainPanel, PANEL_AUTO_STEP, &step);

    // A dead link would only fill the log with empty fields or stale values.
    if (lost) {
        end_sweep_lost(point.generation, *lost);
        return;
    }

    if (point.setpoint > point.final_value) {
        end_sweep(point.generation, nullptr);
        return;
    }
    if (sweep_setpoints_used_up()) {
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
    lost = check_links();
    const ReportWait report = lost ? ReportWait::LinkLost : wait_for_report(lost);
    if (report == ReportWait::TimedOut)
        give_up_report(point.generation);
    if (report == ReportWait::LinkLost) {
        // The point is not whole: it is neither plotted nor logged.
        if (mcu_meas_fin != 1)
            forget_report();
        end_sweep_lost(point.generation, *lost);
        return;
    }

    // Whole texts and one report's pair, even when a single measurement runs alongside.
    const MeasurementResult result = take_measurement_result();
    milis = sb::clock();
    const double voltage = reading_value(result.voltage);
    const double current = reading_value(result.current);
    // A pass that sent nothing (the one after the switch went off) measured the board at the
    // set-point it had, not at this pass's.
    const std::int32_t measured_at =
        send_setpoint || !com_enable ? point.setpoint : lastInput.load();
    record_point(point.generation, measured_at, result.dac, result.adc, voltage, current,
                 result.missing, result.voltage, result.current);
    const double setpoint_volts = measured_at / kDacCountsPerVolt;
    PlotXYPoint(chartPanel, CHARTS_XY_IV, voltage, current);
    PlotXYPoint(chartPanel, CHARTS_XY_CURRENT, setpoint_volts, current);
    PlotXYPoint(chartPanel, CHARTS_XY_VOLTAGE, setpoint_volts, voltage);
    PlotStripChartPoint(chartPanel, CHARTS_CURRENT,
                        kMeterChartFactor * reading_value(result.current));
    PlotStripChartPoint(chartPanel, CHARTS_VOLTAGE,
                        kMeterChartFactor * reading_value(result.voltage));
    PlotStripChartPoint(chartPanel, CHARTS_ADC,
                        result.missing & MISSING_ADC
                            ? kNoValue
                            : kAdcChartFactor *
                                  (kAdcVoltsPerCount * static_cast<double>(result.adc)));

    if (fw > 0) {
        append_log_line(result, static_cast<std::uint32_t>(milis - lastMilis));
    }
    lastMilis = milis;
    if (point.generation == sweep_generation)
        sweep_progress_point(result.missing != 0);

    if (step != 0)
        step_sweep(point.generation);
    if (!point.sweeping)
        finish_switched_off(point.generation);
}

int MyThreadFunction(void*) {
    for (;;) {
        acquisition_pass();
        Delay(kPassPauseSeconds);
    }
}
