// A long sweep on one held set-point against the simulated bench, run by the real program from
// inside its event loop: resident memory must level off once the program is warm, and the
// counter, the charts, the log and the board's requests must all stay in step for every pass.
// SOURCEBENCH_SOAK_PASSES sets the number of passes (2000 unless given).
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "log_lines.h"
#include "operator.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/qt/ui_widgets.h"
#include "platform/ui/ui_model.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace {

using namespace sb::test;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultPasses = 2000;
// Passes after which the program counts as warm: connections, caches and charts set up.
constexpr int kWarmPasses = 200;
constexpr long kMaxGrowthKib = 2 * 1024;
// Longest the operator interface may stand still.
constexpr long long kResponsiveMs = 1000;
// How far the charts may trail the counter while the sweep runs, in passes.
constexpr long kMaxChartLag = 5;
// A pass takes well under a second; this only keeps a stuck sweep from hanging the run.
constexpr std::chrono::seconds kPassLimit{5};
constexpr std::chrono::milliseconds kPoll{50};
constexpr std::chrono::milliseconds kAfterLastPass{1000};
constexpr int kCharts[] = {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC};

int passes_wanted() {
    const char* text = std::getenv("SOURCEBENCH_SOAK_PASSES");
    return text ? std::atoi(text) : kDefaultPasses;
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages_total = 0;
    long pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

long count_shown() {
    return std::atol(text_of(PANEL_COUNT).c_str());
}

// Points the program has plotted on a chart, whether or not its view has taken them yet.
std::size_t points_plotted(int chart) {
    return sb::ui::PanelRegistry::instance().find(chartPanel)->chart_point_count(chart);
}

sb::ui::StripChart* chart_view(int chart) {
    return widget<sb::ui::StripChart>(chartPanel, chart);
}

// Runs the program's own event loop for this long.
void run_events_for(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop, testing the condition every kPoll, until it holds or the limit passes.
bool run_events_until(const std::function<bool()>& condition, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        run_events_for(kPoll);
    }
    return true;
}

TEST(Soak, HeldSweepKeepsMemoryLevelAndEveryPartInStep) {
    const int passes = passes_wanted();
    ASSERT_GT(passes, kWarmPasses) << "SOURCEBENCH_SOAK_PASSES must exceed " << kWarmPasses;
    Bench bench = start_bench(3, {"--reply-delay-ms", "5"});
    connect_to(bench, 3);
    ASSERT_NE(instrV, 0u);
    const std::string log_path = temp_path("soak", "log.txt");
    std::remove(log_path.c_str());
    choose_log_file(log_path);
    ASSERT_GT(fw, 0);

    TickGaps gaps;
    long worst_lag = 0;
    // Waits for the counter to reach the target, noting how far the charts trail it.
    const auto run_to = [&](long target) {
        long reached = count_shown();
        return run_events_until(
            [&] {
                const long shown = count_shown();
                for (int chart : kCharts)
                    worst_lag = std::max(
                        worst_lag, shown - static_cast<long>(chart_view(chart)->point_count()));
                if (shown == reached)
                    return false;
                reached = shown;
                if (shown % kWarmPasses == 0)
                    std::fprintf(stderr, "soak: pass %ld, RSS %.1f MiB\n", shown,
                                 mib(resident_kib()));
                return shown >= target;
            },
            kPassLimit * (target - reached));
    };

    const auto began = Clock::now();
    start_sweep(25, 0, 1000, false); // the same set-point every pass; no end by itself
    ASSERT_TRUE(run_to(kWarmPasses));
    const long warm_kib = resident_kib();
    ASSERT_TRUE(run_to(passes));
    const long end_kib = resident_kib();

    // Switched off, the sweep completes one more pass and then stays idle.
    set_switch(PANEL_AUTORUN, false);
    ASSERT_TRUE(run_events_until([] { return autorun == 0 && mcu_meas_fin == 1; }, kPassLimit));
    run_events_for(kAfterLastPass);
    const std::chrono::duration<double> took = Clock::now() - began;
    const long measured = count_shown();
    const long long worst_gap = gaps.worst_ms();
    click(22);

    EXPECT_LT(end_kib - warm_kib, kMaxGrowthKib);
    EXPECT_GE(measured, passes);
    EXPECT_LE(worst_lag, kMaxChartLag) << "the charts fell behind the counter";
    EXPECT_LT(worst_gap, kResponsiveMs);
    for (int chart : kCharts) {
        EXPECT_EQ(points_plotted(chart), static_cast<std::size_t>(measured)) << chart;
        const std::size_t kept = std::min<std::size_t>(measured, sb::ui::kChartHistory);
        EXPECT_TRUE(
            run_events_until([&] { return chart_view(chart)->point_count() == kept; }, kPassLimit))
            << "chart " << chart << " shows " << chart_view(chart)->point_count() << " of " << kept;
        EXPECT_EQ(chart_view(chart)->accessibleDescription().toStdString(),
                  std::to_string(kept) + " points");
    }
    std::string problem;
    EXPECT_EQ(whole_log_lines(log_path, problem).size(), static_cast<std::size_t>(measured));
    EXPECT_EQ(problem, "");
    // The held set-point goes out once, at the start; then one measurement request a pass.
    const auto frames = payloads(exchanges(*bench.sim), "board", "rx");
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(measured) + 1);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), frame_hex(MCU_MEAS_REQUEST)), measured);
    EXPECT_TRUE(bench.sim->running());
    std::remove(log_path.c_str());
    click(4);

    std::printf("soak: %ld passes, RSS after %d %.1f MiB, at end %.1f MiB, diff %ld KiB, max tick "
                "gap %lld ms\n",
                measured, kWarmPasses, mib(warm_kib), mib(end_kib), end_kib - warm_kib, worst_gap);
    std::printf("soak: %.0f s, %.3f s a pass, charts at most %ld passes behind\n", took.count(),
                took.count() / static_cast<double>(measured), worst_lag);
}

} // namespace

// ---- Running GoogleTest inside the program ----

namespace {

int test_result = 1;

const bool driver_installed = [] {
    sb::ui::set_event_loop_start_hook([] {
        ::testing::InitGoogleTest();
        test_result = RUN_ALL_TESTS();
        autorun = 0;
        set_switch(PANEL_AUTORUN, false);
        QTimer::singleShot(0, [] { click(3); });
    });
    std::atexit([] {
        if (test_result != 0)
            _exit(1);
    });
    return true;
}();

} // namespace
