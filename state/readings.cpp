/*
 * Hands one measurement's values from the code that receives them to the code that takes the
 * result. Every function holds the same lock throughout, so a taker never sees half of a store.
 * The numbers and texts live in the shared globals; the bits saying which of them count live here.
 */
#include "state/readings.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "state/shared_state.h"

namespace {

std::mutex reading_lock; //!< Guards voltage_str, current_str, missing_readings, dac+adc
// Readings with no value, as MISSING_* bits.
std::uint32_t missing_readings = 0;

} // namespace

void clear_board_values() {
    std::lock_guard lock(reading_lock);
    adc = 0;
    dac = 0;
}

void store_board_report(const std::optional<std::int32_t>& dac_value,
                        const std::optional<std::int32_t>& adc_value) {
    std::lock_guard lock(reading_lock);
    // An absent value leaves the earlier number standing, 0 after clear_board_values(), yet both
    // board bits are cleared below.
    if (adc_value)
        adc = *adc_value;
    if (dac_value)
        dac = *dac_value;
    missing_readings &= ~(MISSING_DAC | MISSING_ADC);
}

void mark_board_report_missing() {
    std::lock_guard lock(reading_lock);
    missing_readings |= MISSING_DAC | MISSING_ADC;
}

void store_meter_texts(const char* voltage, bool voltage_missing, const char* current,
                       bool current_missing) {
    std::lock_guard lock(reading_lock);
    std::snprintf(current_str, sizeof current_str, "%s", current);
    std::snprintf(voltage_str, sizeof voltage_str, "%s", voltage);
    // Both meter bits are cleared before either is set, so nothing lingers from the cycle before;
    // the board's bits stay untouched.
    missing_readings &= ~(MISSING_VOLTAGE | MISSING_CURRENT);
    if (voltage_missing)
        missing_readings |= MISSING_VOLTAGE;
    if (current_missing)
        missing_readings |= MISSING_CURRENT;
}

MeasurementResult take_measurement_result() {
    MeasurementResult result;
    std::lock_guard lock(reading_lock);
    result.dac = dac;
    result.adc = adc;
    std::memcpy(result.voltage, voltage_str, sizeof result.voltage);
    std::memcpy(result.current, current_str, sizeof result.current);
    result.voltage[sizeof result.voltage - 1] = '\0';
    result.current[sizeof result.current - 1] = '\0';
    result.missing = missing_readings;
    return result;
}

void reset_missing_readings() {
    std::lock_guard lock(reading_lock);
    missing_readings = 0;
}
