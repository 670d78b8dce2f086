// The run record as the remote port reads it: the last sweep's points by index, past points of
// the sweep before that arrive late, and past the charts' Clear, which only the exports follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "state/run_record.h"

namespace {

// A sweep number no other case in this process has used.
std::uint32_t fresh_sweep() {
    static std::uint32_t next = 1000;
    return next += 10;
}

void add(std::uint32_t sweep, std::int32_t setpoint, const char* volts = "+1.0E+00\n") {
    record_point(sweep, setpoint, setpoint, setpoint + 1, 1.0, 2.0, 0, volts, "+2.0E-03\n");
}

std::vector<std::int32_t> setpoints(const std::vector<PointRecord>& points) {
    std::vector<std::int32_t> out;
    for (const PointRecord& point : points)
        out.push_back(point.setpoint);
    return out;
}

std::vector<std::uint32_t> indices(const std::vector<PointRecord>& points) {
    std::vector<std::uint32_t> out;
    for (const PointRecord& point : points)
        out.push_back(point.index);
    return out;
}

// Begins a sweep with nothing left in the exports from earlier cases.
std::uint32_t start(std::uint32_t sweep = fresh_sweep()) {
    record_sweep_started(sweep, 0, 1, 10, true);
    clear_point_records();
    return sweep;
}

TEST(LastSweepPoints, AreTheLastSweepsByIndexWithALatePointOfTheOneBeforePassedOver) {
    const std::uint32_t before = start();
    for (int i = 0; i < 3; ++i)
        add(before, 100 + i);
    const std::uint32_t sweep = fresh_sweep();
    record_sweep_started(sweep, 0, 1, 10, true);
    EXPECT_TRUE(last_sweep_points(0, 10).empty()) << "no point of the sweep before";
    add(sweep, 0);
    add(before, 103); // the pass in flight when the sweep restarted
    for (int i = 1; i < 6; ++i)
        add(sweep, i);
    ASSERT_TRUE(last_sweep());
    EXPECT_EQ(last_sweep()->number, sweep);
    EXPECT_EQ(last_sweep()->points, 6u);
    struct Window {
        std::int64_t first, count;
        std::vector<std::int32_t> setpoints;
    };
    const Window windows[] = {
        {0, 10, {0, 1, 2, 3, 4, 5}}, {0, 1, {0}}, {1, 1, {1}}, {0, 2, {0, 1}}, {2, 3, {2, 3, 4}},
        {4, 1000, {4, 5}},           {5, 1, {5}}, {6, 1, {}},  {3, 0, {}},
    };
    for (const Window& w : windows) {
        const auto points = last_sweep_points(w.first, w.count);
        EXPECT_EQ(setpoints(points), w.setpoints) << w.first << "," << w.count;
        for (std::size_t i = 0; i < points.size(); ++i)
            EXPECT_EQ(points[i].index, static_cast<std::uint32_t>(w.first) + i);
    }
    // The exports keep both sweeps, the late point under its own sweep.
    EXPECT_EQ(setpoints(point_records()),
              (std::vector<std::int32_t>{100, 101, 102, 0, 103, 1, 2, 3, 4, 5}));
}

TEST(LastSweepPoints, StayAfterTheChartsClearWhichTakesThemFromTheExportsOnly) {
    const std::uint32_t sweep = start();
    add(sweep, 0);
    add(sweep, 1);
    clear_point_records();
    EXPECT_TRUE(point_records().empty());
    add(sweep, 2);
    EXPECT_EQ(setpoints(point_records()), std::vector<std::int32_t>{2});
    EXPECT_EQ(indices(point_records()), std::vector<std::uint32_t>{2});
    EXPECT_EQ(setpoints(last_sweep_points(0, 10)), (std::vector<std::int32_t>{0, 1, 2}));
    // The next sweep ends what the Clear kept back; the exports are as they were.
    const std::uint32_t next = fresh_sweep();
    record_sweep_started(next, 0, 1, 10, true);
    EXPECT_TRUE(last_sweep_points(0, 10).empty());
    EXPECT_EQ(setpoints(point_records()), std::vector<std::int32_t>{2});
}

TEST(LastSweepPoints, KeepTheMetersAnswersWithoutTheWhiteSpaceAroundThem) {
    const std::uint32_t sweep = start();
    add(sweep, 0, "  -4.25000000E-01\r\n");
    add(sweep, 1, "\n");
    const auto points = last_sweep_points(0, 2);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].voltage_text, "-4.25000000E-01");
    EXPECT_EQ(points[0].current_text, "+2.0E-03");
    EXPECT_EQ(points[1].voltage_text, "");
}

TEST(LastSweepPoints, BeyondTheLimitTheOldestGoFromBoth) {
    const std::uint32_t sweep = start();
    add(sweep, -1);
    clear_point_records(); // the first point is kept back for the remote port only
    for (std::size_t i = 0; i < kPointRecordLimit; ++i)
        add(sweep, static_cast<std::int32_t>(i));
    EXPECT_EQ(last_sweep()->points, kPointRecordLimit + 1);
    EXPECT_TRUE(last_sweep_points(0, 1).empty()) << "dropped beyond the limit";
    EXPECT_EQ(setpoints(last_sweep_points(1, 2)), (std::vector<std::int32_t>{0, 1}));
    const auto exported = point_records();
    ASSERT_EQ(exported.size(), kPointRecordLimit);
    EXPECT_EQ(exported.front().setpoint, 0);
}

} // namespace
