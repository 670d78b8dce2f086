#include "measurement/acquisition.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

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

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// The log file whose failed write the operator has been told of; worker thread only.
int log_failure_reported_for = 0;

void show_log_write_failure(void* error) {
    char message[1024];
    std::snprintf(message, sizeof message,
                  "log write failed: %s (%s); logging goes on trying with the next line",
                  GetFmtIOErrorString(static_cast<int>(reinterpret_cast<std::intptr_t>(error))),
                  filename);
    MessagePopup("Error", message);
}

// The first failed write in a file is shown once; a file the operator closed meanwhile is not.
void write_log_line() {
    const int file = fw;
    if (CVI_WriteFile(file, log_buffer, static_cast<long>(std::strlen(log_buffer))) >= 0)
        return;
    const int error = GetFmtIOError();
    if (file == fw && file != log_failure_reported_for) {
        log_failure_reported_for = file;
        PostDeferredCall(show_log_write_failure,
                         reinterpret_cast<void*>(static_cast<std::intptr_t>(error)));
    }
}

// Decimal text of a board value, or nothing when it is missing.
void board_field(std::int32_t value, bool missing, char (&text)[12]) {
    char* end = text;
    if (!missing)
        end = std::to_chars(text, text + sizeof text - 1, value).ptr;
    *end = '\0';
}

void end_sweep() {
    autorun = 0;
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 0, kSweepGroup);
    SetCtrlVal(mainPanel, PANEL_RUN_LED, 0);
    SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
    sweep_progress_ended(false);
}

} // namespace

std::atomic<bool> setpoint_range_exhausted{false};

void format_log_line(const MeasurementResult& result, std::uint32_t elapsed_ms, char* line,
                     std::size_t size) {
    char dac_text[12];
    char adc_text[12];
    board_field(result.dac, result.missing & MISSING_DAC, dac_text);
    board_field(result.adc, result.missing & MISSING_ADC, adc_text);
    const char* voltage = fits_log_field(result.voltage) ? result.voltage : "";
    const char* current = fits_log_field(result.current) ? result.current : "";
    std::snprintf(line, size, "%s %s %s %s %u\n", dac_text, adc_text, voltage, current,
                  static_cast<unsigned>(elapsed_ms));
}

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

    // Whole texts and one report's pair, even when a single measurement runs alongside.
    const MeasurementResult result = take_measurement_result();
    milis = sb::clock();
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
        format_log_line(result, static_cast<std::uint32_t>(milis - lastMilis), log_buffer,
                        sizeof log_buffer);
        write_log_line();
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
