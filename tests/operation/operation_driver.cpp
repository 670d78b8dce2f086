// What the operator meets when setting the board: the first point of every sweep and a sweep
// restarted at the worst moment. The real program
// (its own main, worker thread and panels) driven through its widgets from inside its event
// loop, against the simulated bench; the wire is checked against the simulator's record and
// the log line by line. Each scenario is its own program run (GTEST_FILTER from the test).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <cstdlib>
#include <string>
#include <vector>

#include "log_lines.h"
#include "operator.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/ui.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace {

using namespace sb::test;

constexpr std::chrono::milliseconds kAfterLastPass{600};
constexpr long long kSettleMs = 1000;

const std::string kRequest = frame_hex(MCU_MEAS_REQUEST);

// The frames the board received, from the record entry `from` on.
std::vector<std::string> frames_since(const SimProcess& sim, std::size_t from) {
    auto all = exchanges(sim);
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
    return payloads(all, "board", "rx");
}

std::size_t record_size(const SimProcess& sim) {
    return exchanges(sim).size();
}

// The set-point frames alone, as values (requests left out).
std::vector<std::string> setpoint_frames(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const std::string& f : frames)
        if (f != kRequest)
            out.push_back(f);
    return out;
}

std::vector<std::string> frames_of(std::initializer_list<std::int32_t> values) {
    std::vector<std::string> out;
    for (std::int32_t v : values)
        out.push_back(v == MCU_MEAS_REQUEST ? kRequest : frame_hex(v));
    return out;
}

std::vector<long> dacs_of(const std::string& log_path, std::size_t from_line) {
    std::string problem;
    const auto lines = whole_log_lines(log_path, problem);
    EXPECT_EQ(problem, "");
    std::vector<long> dacs;
    for (std::size_t i = from_line; i < lines.size(); ++i)
        dacs.push_back(lines[i].dac);
    return dacs;
}

void wait_until_idle() {
    ASSERT_TRUE(wait_until([] { return autorun == 0 && mcu_meas_fin == 1; }, kSweepLimit));
    QTest::qWait(static_cast<int>(kAfterLastPass.count()));
}

void start_logging(const std::string& path) {
    std::remove(path.c_str());
    choose_log_file(path);
    ASSERT_GT(fw, 0);
}

// ---- A sweep's first point ----

TEST(SetPoint, EverySweepSetsItsFirstPointEvenWhenTheBoardSeemsToHaveIt) {
    Bench bench = start_bench(22);
    connect_to(bench, 22);
    ASSERT_NE(instrV, 0u);
    const std::string log_path = temp_path("operation", "first-point.txt");
    start_logging(log_path);

    // The operator sets the board by hand; the button's frame leaves lastInput alone, so the
    // cycle still believes the board holds 0.
    set_switch(PANEL_AUTORUN, false);
    std::size_t from = record_size(*bench.sim);
    type_into(PANEL_SETPOINT, "104858");
    click(11);
    ASSERT_TRUE(wait_until([&] { return frames_since(*bench.sim, from) == frames_of({104858}); }));
    EXPECT_EQ(lastInput, 0);

    struct SweepCase {
        const char* what;
        std::int32_t start;
        std::int32_t step;
        std::int32_t final_value;
        std::vector<std::int32_t> frames;
    };
    const SweepCase sweeps[] = {
        {"start equal to lastInput, the board set by hand",
         0,
         5,
         5,
         {0, MCU_MEAS_REQUEST, 5, MCU_MEAS_REQUEST}},
        {"start equal to the last set-point of the sweep before",
         5,
         1,
         6,
         {5, MCU_MEAS_REQUEST, 6, MCU_MEAS_REQUEST}},
        {"the same one-point sweep again", 6, 1, 6, {6, MCU_MEAS_REQUEST}},
    };
    for (const SweepCase& c : sweeps) {
        SCOPED_TRACE(c.what);
        from = record_size(*bench.sim);
        const std::size_t lines_before = file_lines(log_path).size();
        QElapsedTimer first_point;
        first_point.start();
        start_sweep(c.start, c.step, c.final_value, true);
        ASSERT_TRUE(wait_until([] { return text_of(PANEL_COUNT) == "1"; }, kSweepLimit));
        EXPECT_GE(first_point.elapsed(), kSettleMs) << "the set-point's settle wait";
        ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
        wait_until_idle();
        std::vector<std::string> expected;
        std::vector<long> expected_dacs;
        for (std::int32_t v : c.frames) {
            expected.push_back(v == MCU_MEAS_REQUEST ? kRequest : frame_hex(v));
            if (v != MCU_MEAS_REQUEST)
                expected_dacs.push_back(v);
        }
        EXPECT_EQ(frames_since(*bench.sim, from), expected);
        EXPECT_EQ(dacs_of(log_path, lines_before), expected_dacs);
        EXPECT_EQ(lastInput, c.final_value);
    }
    click(22);
    std::remove(log_path.c_str());
}

// ---- Switching off, on and pressing Measure while the old sweep's pass is under way ----

TEST(SetPoint, RestartRightAfterSwitchingOffSkipsNoPoint) {
    // A slow report holds each pass in its reply wait while the operator acts.
    Bench bench = start_bench(23, {"--reply-delay-ms", "800"});
    connect_to(bench, 23);
    ASSERT_NE(instrV, 0u);
    const std::string log_path = temp_path("operation", "restart.txt");
    start_logging(log_path);

    struct Moment {
        const char* what;
        bool in_last_pass; // the loop has already read the switch as off
        std::int32_t old_start;
        std::int32_t new_start;
    };
    const Moment moments[] = {
        {"while a pass of the running sweep waits for its report", false, 100, 0},
        {"during the one more pass that follows switching off", true, 200, 50},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.what);
        const std::size_t from = record_size(*bench.sim);
        const std::size_t lines_before = file_lines(log_path).size();
        const std::size_t points_before = chart_points(CHARTS_ADC);
        start_sweep(m.old_start, 1, 100000, true);
        ASSERT_TRUE(
            wait_until([] { return std::atoi(text_of(PANEL_COUNT).c_str()) >= 2; }, kSweepLimit));
        ASSERT_TRUE(wait_until([] { return mcu_meas_fin == 0; }, kSweepLimit));

        set_switch(PANEL_AUTORUN, false);
        if (m.in_last_pass) {
            const auto in_last_pass = [] { return autorun == 0 && mcu_meas_fin == 0; };
            ASSERT_TRUE(wait_until(in_last_pass, kSweepLimit));
        }
        ASSERT_EQ(mcu_meas_fin, 0) << "the old sweep's pass is still under way";
        start_sweep(m.new_start, 1, 100000, true); // switch on again, Measure
        ASSERT_EQ(mcu_meas_fin, 0) << "the restart came too late to test anything";

        ASSERT_TRUE(
            wait_until([] { return std::atoi(text_of(PANEL_COUNT).c_str()) >= 3; }, kSweepLimit));
        set_switch(PANEL_AUTORUN, false);
        wait_until_idle();

        // Every pass is plotted and logged, the old sweep's last one included.
        const std::vector<long> dacs = dacs_of(log_path, lines_before);
        ASSERT_EQ(dacs.size(), chart_points(CHARTS_ADC) - points_before);
        std::size_t first_new = 0;
        while (first_new < dacs.size() && dacs[first_new] >= m.old_start)
            ++first_new;
        ASSERT_GE(first_new, 2u) << "the old sweep's points";
        ASSERT_GE(dacs.size() - first_new, 3u) << "the new sweep's points";
        for (std::size_t i = 0; i < first_new; ++i) {
            // The one more pass sends no set-point: the board still has the last one.
            const std::size_t step = m.in_last_pass && i + 1 == first_new ? i - 1 : i;
            EXPECT_EQ(dacs[i], m.old_start + static_cast<long>(step)) << i;
        }
        // The new sweep measures from its start value on, none skipped; its last pass (after
        // the final switch-off) measures with the board still at the one before.
        for (std::size_t i = first_new; i + 1 < dacs.size(); ++i)
            EXPECT_EQ(dacs[i], m.new_start + static_cast<long>(i - first_new)) << i;

        std::vector<std::string> expected;
        for (std::size_t i = 0; i < first_new - (m.in_last_pass ? 1 : 0); ++i)
            expected.push_back(frame_hex(m.old_start + static_cast<std::int32_t>(i)));
        for (std::size_t i = first_new; i + 1 < dacs.size(); ++i)
            expected.push_back(frame_hex(m.new_start + static_cast<std::int32_t>(i - first_new)));
        EXPECT_EQ(setpoint_frames(frames_since(*bench.sim, from)), expected);
    }
    click(22);
    std::remove(log_path.c_str());
}

} // namespace

// ---- Running GoogleTest inside the program ----

namespace {

const bool driver_installed = (sb::test::run_tests_inside_program(), true);

} // namespace
