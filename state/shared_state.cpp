/*
 * Defines the shared globals with their start-up values. Each atomic is whole by itself, but
 * values that belong together need the lock of the module that stores them.
 */
#include "state/shared_state.h"

int mainPanel = 0;
int chartPanel = 0;
int com_enable = 1;
std::atomic<std::int32_t> com_address{3};
char rx_buffer[256] = {};
char tx_buffer[256] = {};
char log_buffer[256] = {};
std::uint64_t milis = 0;
std::uint64_t lastMilis = 0;
int status = 0;
ViSession defaultRM = 0;
std::atomic<ViSession> instrV{0};
std::atomic<ViSession> instrC{0};
std::atomic<ViUInt32> retCount{0};
char buffer[512] = {};
// Both sizes must match the text fields of MeasurementResult: take_measurement_result() copies by
// the size of those fields.
char voltage_str[64] = {};
char current_str[64] = {};
char voltmeter_address[64] = {};
char ampmeter_address[64] = {};
std::atomic<std::int32_t> dac{0};
std::atomic<std::int32_t> adc{0};
std::atomic<std::int32_t> fw{0};
char filename[512] = {};
std::atomic<std::int32_t> input{0};
std::atomic<std::int32_t> lastInput{0};
std::atomic<std::int32_t> autorun{0};
std::atomic<std::int32_t> final_val{0};
std::atomic<std::int32_t> inc_val{0};
std::atomic<std::int32_t> mcu_meas_fin{1};
std::atomic<std::int32_t> return_to_zero{0};

std::atomic<std::uint32_t> sweep_generation{0};
std::atomic<std::int32_t> missed_reports{0};
