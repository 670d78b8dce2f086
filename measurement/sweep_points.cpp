#include "measurement/sweep_points.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace {

// Kept to the end of the process, like the other process-wide tables: the worker may still add a
// point while the main thread runs the exit handlers.
std::mutex& points_lock = *new std::mutex; //!< Guards points, taken, current_generation,
                                           //!< expected: run control and the remote read, the
                                           //!< loop adds
std::deque<SweepPointRecord>& points = *new std::deque<SweepPointRecord>;
std::int64_t taken = 0;
std::uint32_t current_generation = 0;
std::int64_t expected = 0;

} // namespace

void sweep_points_started(std::uint32_t generation, std::int64_t total) {
    std::lock_guard lock(points_lock);
    current_generation = generation;
    expected = total;
    points.clear();
    taken = 0;
}

void sweep_points_add(std::uint32_t generation, const MeasurementResult& result) {
    std::lock_guard lock(points_lock);
    if (generation != current_generation)
        return;
    points.push_back({taken++, result});
    if (points.size() > kSweepPointLimit)
        points.pop_front();
}

std::int64_t sweep_points_total() {
    std::lock_guard lock(points_lock);
    return expected;
}

std::int64_t sweep_points_count() {
    std::lock_guard lock(points_lock);
    return taken;
}

std::vector<SweepPointRecord> sweep_points_copy(std::int64_t first, std::int64_t count) {
    std::vector<SweepPointRecord> copy;
    std::lock_guard lock(points_lock);
    if (points.empty() || count <= 0)
        return copy;
    const std::int64_t oldest = points.front().index;
    const std::int64_t begin = std::max(first, oldest);
    const std::int64_t end = std::min(first + count, taken);
    for (std::int64_t i = begin; i < end; ++i)
        copy.push_back(points[static_cast<std::size_t>(i - oldest)]);
    return copy;
}
