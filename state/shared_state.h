// Process-wide state shared by the callbacks (main thread) and the acquisition loop (worker
// thread), and the panel and control IDs that the layout file fixes. Words that both threads
// touch are atomic; the rest belong to one thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/visa/session.h"

// Panels: resource IDs in varnel.uir.
constexpr int PANEL = 1;
constexpr int CHARTS = 2;

// Main panel controls.
constexpr int PANEL_SETPOINT = 6;
constexpr int PANEL_AMP_ADDR = 7;
constexpr int PANEL_VOLT_ADDR = 8;
constexpr int PANEL_COMMAND = 9;
constexpr int PANEL_COM_PORT = 10;
constexpr int PANEL_FINAL = 12;
constexpr int PANEL_STEP = 13;
constexpr int PANEL_START = 14;
constexpr int PANEL_AUTORUN = 15;
constexpr int PANEL_AMP_RANGE = 23;
constexpr int PANEL_AMP_RES = 24;
constexpr int PANEL_VOLT_RES = 25;
constexpr int PANEL_VOLT_RANGE = 26;
constexpr int PANEL_RESPONSE = 28;
constexpr int PANEL_ADC = 29;
constexpr int PANEL_DAC = 30;
constexpr int PANEL_CURRENT = 31;
constexpr int PANEL_VOLTAGE = 32;
constexpr int PANEL_RUN_LED = 33;
constexpr int PANEL_AUTO_STEP = 34;
constexpr int PANEL_COUNT = 35;
constexpr int PANEL_MISSED_REPORTS = 36;
constexpr int PANEL_NOTICE = 37;
constexpr int PANEL_RETURN_TO_ZERO = 38;
// Seeing the bench and the console: 40 to 69.
constexpr int PANEL_COM_STATUS = 40;
constexpr int PANEL_VOLT_STATUS = 41;
constexpr int PANEL_AMP_STATUS = 42;
constexpr int PANEL_SWEEP_PROGRESS = 43;
constexpr int PANEL_RUN_STATE = 44;
constexpr int PANEL_TRANSCRIPT = 45;
constexpr int PANEL_QUERY = 46;
constexpr int PANEL_CONSOLE_METER = 47;
constexpr int PANEL_STATUS_BAR = 48;
// The open log file's name, for as long as it is open.
constexpr int PANEL_LOG_FILE = 49;

// Values of PANEL_CONSOLE_METER.
constexpr int CONSOLE_VOLTMETER = 0;
constexpr int CONSOLE_AMMETER = 1;

// Chart panel controls.
constexpr int CHARTS_CURRENT = 2;
constexpr int CHARTS_VOLTAGE = 3;
constexpr int CHARTS_ADC = 4;
// X-Y charts, a trace per sweep: 20 to 29.
constexpr int CHARTS_XY_IV = 20;      // ammeter against voltmeter
constexpr int CHARTS_XY_CURRENT = 21; // ammeter against set-point
constexpr int CHARTS_XY_VOLTAGE = 22; // voltmeter against set-point
// The charts' menu as buttons: 10 to 19.
constexpr int CHARTS_FOLLOW = 10;
constexpr int CHARTS_FIT = 11;
constexpr int CHARTS_SAVE_PNG = 12;
constexpr int CHARTS_SAVE_CSV = 13;

constexpr std::int32_t MCU_MEAS_REQUEST = 131072;
// The board's DAC: 262144 counts make 5 V.
constexpr double kDacCountsPerVolt = 52428.8;

extern int mainPanel;
extern int chartPanel;
extern int com_enable;
extern std::atomic<std::int32_t> com_address;
extern char rx_buffer[256];
extern char tx_buffer[256];
extern char log_buffer[256];
extern std::uint64_t milis;
extern std::uint64_t lastMilis;
extern int status;
extern ViSession defaultRM;
// The meter sessions, `buffer` and `retCount` are used through links/meter_io, which keeps
// one exchange whole.
extern std::atomic<ViSession> instrV;
extern std::atomic<ViSession> instrC;
extern std::atomic<ViUInt32> retCount;
extern char buffer[512];
extern char voltage_str[64];
extern char current_str[64];
extern char voltmeter_address[64];
extern char ampmeter_address[64];
extern std::atomic<std::int32_t> dac;
extern std::atomic<std::int32_t> adc;
extern std::atomic<std::int32_t> fw;
extern char filename[512];
// A sweep's values (`input`, `inc_val`, `final_val`) change through measurement/sweep_state.
extern std::atomic<std::int32_t> input;
extern std::atomic<std::int32_t> lastInput;
extern std::atomic<std::int32_t> autorun;
extern std::atomic<std::int32_t> final_val;
extern std::atomic<std::int32_t> inc_val;
extern std::atomic<std::int32_t> mcu_meas_fin;
// PANEL_RETURN_TO_ZERO as its callback last saw it: 1 sends the board to 0 when a sweep ends.
extern std::atomic<std::int32_t> return_to_zero;

// Advanced at every sweep start (measurement/sweep_state, which alone changes it).
extern std::atomic<std::uint32_t> sweep_generation;
// Board reports that did not come within their time-out in this sweep.
extern std::atomic<std::int32_t> missed_reports;

// Readings with no value: one bit per field of the log line, so that a missing reading is
// never shown, plotted or logged as a number (state/readings keeps them).
constexpr std::uint32_t MISSING_DAC = 1u << 0;
constexpr std::uint32_t MISSING_ADC = 1u << 1;
constexpr std::uint32_t MISSING_VOLTAGE = 1u << 2;
constexpr std::uint32_t MISSING_CURRENT = 1u << 3;
