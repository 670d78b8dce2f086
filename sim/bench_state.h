// What the simulated board and the simulated meters share: the board's output.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

struct BenchState {
    std::atomic<std::int32_t> dac{0};      // last set-point frame value
    std::atomic<double> output_volts{0.0}; // board output, before meter noise
};

// DAC counts per volt of the board's output stage.
constexpr double kDacCountsPerVolt = 52428.8;
// Volts per ADC count.
constexpr double kAdcVoltsPerCount = 2.32830643654e-09;

} // namespace sim
