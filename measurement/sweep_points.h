// The points of the last or current sweep as the loop took them, for those who ask for them
// after the fact (the remote port's DATA?). The oldest go first beyond kSweepPointLimit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "measurement/measure.h"

constexpr std::size_t kSweepPointLimit = 100000;

struct SweepPointRecord {
    std::int64_t index = 0; // from 0 at the sweep's first point
    MeasurementResult result;
};

// Run control at a sweep's start: the old points go. total: the points it will take, 0 when
// that is not known (sweep_point_total).
void sweep_points_started(std::uint32_t generation, std::int64_t total);
std::int64_t sweep_points_total();
// The loop, for each point; a point of an earlier sweep is not kept.
void sweep_points_add(std::uint32_t generation, const MeasurementResult& result);
// Points taken in this sweep, those dropped beyond the limit included.
std::int64_t sweep_points_count();
// Up to count points from index first; those no longer kept are left out.
std::vector<SweepPointRecord> sweep_points_copy(std::int64_t first, std::int64_t count);
