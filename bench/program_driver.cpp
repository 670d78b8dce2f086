// Drives the real program (its own main, worker thread and panels) from inside its event loop
// to measure what only the whole program shows: sweep pacing, CPU use, strip-chart intake and
// start-up. SB_BENCH_MODE picks one measurement per run:
//   pacing   SB_BENCH_T_MS, SB_BENCH_D_MS, SB_BENCH_STEPS: a logged sweep, step periods
//   cpu      CPU time per wall second idle (unconnected, connected) and while sweeping, on
//            charts not yet full and on scrolling ones
//   charts   points per second into the three strip charts, event-loop latency, memory
//   startup  prints the monotonic time at which both panels are up, then quits
// Each prints "key value" lines on stdout.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "links/connection.h"
#include "measurement/run_control.h"
#include "platform/system/files.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/qt/ui_widgets.h"
#include "platform/ui/ui.h"
#include "sim_child.h"
#include "state/shared_state.h"
#include "thread_usage.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPoll{20};
constexpr milliseconds kSweepLimit{120000};
constexpr milliseconds kOpenSettle{500};
constexpr int kPointsPerScreen = 100; // the layout's
// Polls without a change after which a chart counts as caught up: several repaint intervals.
constexpr int kSettledPolls = 10;

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text ? std::atoi(text) : fallback;
}

void report(const char* key, double value) {
    std::printf("%s %.6g\n", key, value);
}

// Runs the program's own event loop for this long; no polling of ours in between.
void run_events_for(milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until the condition holds, testing it every kPoll.
bool run_events_until(const std::function<bool()>& condition, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        run_events_for(kPoll);
    }
    return true;
}

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages_total = 0;
    long pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

bool open_bench(const sb::bench::SimChild& sim) {
    setenv("SOURCEBENCH_COM3", sim.pty().c_str(), 1);
    SetCtrlVal(mainPanel, PANEL_COM_PORT, 3);
    const auto resource = [](int port) {
        return "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET";
    };
    SetCtrlVal(mainPanel, PANEL_VOLT_ADDR, resource(sim.volt_port()).c_str());
    SetCtrlVal(mainPanel, PANEL_AMP_ADDR, resource(sim.amp_port()).c_str());
    btn_open_call(mainPanel, 5, EVENT_COMMIT, nullptr, 0, 0);
    // The meters open off the main thread.
    run_events_until([] { return !connection_opening(); }, kSweepLimit);
    return instrV != 0 && com_enable != 0;
}

void start_sweep(int start, int step, int final_value, bool auto_step) {
    SetCtrlVal(mainPanel, PANEL_START, start);
    SetCtrlVal(mainPanel, PANEL_STEP, step);
    SetCtrlVal(mainPanel, PANEL_FINAL, final_value);
    SetCtrlVal(mainPanel, PANEL_AUTO_STEP, auto_step ? 1 : 0);
    SetCtrlVal(mainPanel, PANEL_AUTORUN, 1);
    btn_meas_call(mainPanel, 2, EVENT_COMMIT, nullptr, 0, 0);
}

void stop_sweep() {
    SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
    btn_autorun_call(mainPanel, PANEL_AUTORUN, EVENT_COMMIT, nullptr, 0, 0);
    run_events_until([] { return autorun == 0; }, kSweepLimit);
}

// ---- Sweep pacing ----

int measure_pacing() {
    const int t_ms = env_int("SB_BENCH_T_MS", 0);
    const int d_ms = env_int("SB_BENCH_D_MS", 20);
    const int steps = env_int("SB_BENCH_STEPS", 6);
    sb::bench::SimChild sim(
        {"--measuring-time-ms", std::to_string(t_ms), "--reply-delay-ms", std::to_string(d_ms)});
    if (!sim.ok() || !open_bench(sim)) {
        std::fprintf(stderr, "pacing: the simulated bench did not open\n");
        return 1;
    }
    const std::string path = "/tmp/sourcebench-bench-pacing-" + std::to_string(getpid()) + ".txt";
    std::remove(path.c_str());
    fw = CVI_OpenFile(path.c_str(), FILE_WRITE_ONLY, FILE_APPEND, FILE_ASCII);
    // Every step a new set-point: the last one sent is 0 before the first sweep.
    start_sweep(1, 1, steps, true);
    const bool ended = run_events_until([] { return autorun == 0; }, kSweepLimit);
    CVI_CloseFile(fw);
    fw = 0;

    std::vector<double> periods;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string dac_field, adc_field, volts, amps;
        double elapsed = 0;
        if (fields >> dac_field >> adc_field >> volts >> amps >> elapsed)
            periods.push_back(elapsed);
    }
    std::remove(path.c_str());
    // The first line counts from the program's start, not from a previous step.
    if (!ended || periods.size() < 2) {
        std::fprintf(stderr, "pacing: sweep did not complete (%zu lines)\n", periods.size());
        return 1;
    }
    periods.erase(periods.begin());
    double sum = 0;
    for (double p : periods)
        sum += p;
    std::sort(periods.begin(), periods.end());
    const double poll_ms = 200;
    const double floor_ms =
        1000 + t_ms + std::ceil(std::max(0, d_ms - t_ms) / poll_ms) * poll_ms + poll_ms;
    report("steps", static_cast<double>(periods.size()));
    report("period_mean_ms", sum / static_cast<double>(periods.size()));
    report("period_max_ms", periods.back());
    report("floor_ms", floor_ms);
    return 0;
}

// ---- CPU use ----

// KEY_percent, KEY_wakeups and the main thread's share of both while the event loop runs for
// span.
void report_usage_over(const char* key, milliseconds span) {
    const long main_thread = sb::bench::this_thread_id();
    const auto before = sb::bench::read_process_usage();
    run_events_for(span);
    sb::bench::report_usage(key, before, sb::bench::read_process_usage(), main_thread);
}

// SB_BENCH_CPU_PARTS (a list of idle, connected, held, stepped, scrolling; all when not set)
// picks the rows, for the runs that compare one setting against another.
bool cpu_part(const char* part) {
    const char* parts = std::getenv("SB_BENCH_CPU_PARTS");
    if (!parts)
        return true;
    const std::string list = std::string(",") + parts + ",";
    return list.find(std::string(",") + part + ",") != std::string::npos;
}

int measure_cpu() {
    const milliseconds window{env_int("SB_BENCH_CPU_WINDOW_MS", 8000)};
    run_events_for(kOpenSettle);
    if (cpu_part("idle"))
        report_usage_over("cpu_idle", window);

    sb::bench::SimChild sim({"--reply-delay-ms", "20"});
    if (!sim.ok() || !open_bench(sim)) {
        std::fprintf(stderr, "cpu: the simulated bench did not open\n");
        return 1;
    }
    run_events_for(kOpenSettle);
    if (cpu_part("connected"))
        report_usage_over("cpu_connected_idle", window);

    // Where the sweeping time goes: SB_BENCH_HIDE=charts, main or both leaves that panel
    // unpainted.
    const std::string hide = std::getenv("SB_BENCH_HIDE") ? std::getenv("SB_BENCH_HIDE") : "";
    if (hide == "charts" || hide == "both")
        sb::ui::panel_window(chartPanel)->hide();
    if (hide == "main" || hide == "both")
        sb::ui::panel_window(mainPanel)->hide();
    if (cpu_part("held")) {
        start_sweep(0, 1, 1 << 30, false); // the same set-point: one pass every 0.4 s
        run_events_for(milliseconds(1500));
        report_usage_over("cpu_sweeping_held", window);
        stop_sweep();
        run_events_for(kOpenSettle);
    }

    if (cpu_part("stepped")) {
        start_sweep(1, 1, 1 << 30, true); // a new set-point each pass: 1.4 s a pass
        run_events_for(milliseconds(1500));
        report_usage_over("cpu_sweeping_stepped", window);
        stop_sweep();
    }

    if (cpu_part("scrolling")) {
        // The two above begin on empty charts, which stay put until a screen is full; from
        // then on, as in any long sweep, every point scrolls the whole chart.
        for (int i = 0; i < kPointsPerScreen + 20; ++i)
            for (int chart : {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC})
                PlotStripChartPoint(chartPanel, chart, std::sin(i * 0.1));
        run_events_for(kOpenSettle);
        start_sweep(0, 1, 1 << 30, false);
        run_events_for(milliseconds(1500));
        report_usage_over("cpu_sweeping_held_scrolling", window);
        stop_sweep();
    }
    return 0;
}

// ---- Strip charts ----

// Event-loop latency: how late a 5 ms timer fires while the worker plots.
class LatencyProbe {
  public:
    LatencyProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kInterval);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            const std::chrono::duration<double, std::milli> gap = now - last_;
            late_ms_.push_back(std::max(0.0, gap.count() - kInterval.count()));
            last_ = now;
        });
    }
    void start() {
        last_ = Clock::now();
        timer_.start();
    }
    void stop() { timer_.stop(); }
    double max_ms() const {
        return late_ms_.empty() ? 0 : *std::max_element(late_ms_.begin(), late_ms_.end());
    }
    double percentile_ms(double p) const {
        if (late_ms_.empty())
            return 0;
        std::vector<double> sorted = late_ms_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
    }

  private:
    static constexpr milliseconds kInterval{5};
    QTimer timer_;
    Clock::time_point last_;
    std::vector<double> late_ms_;
};

constexpr int kCharts[] = {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC};

// Points the chart's view has taken in: it follows the newest, so its right edge counts them.
double view_points(int chart) {
    auto* view = qobject_cast<sb::ui::StripChart*>(sb::ui::control_widget(chartPanel, chart));
    return view ? view->xAxis->range().upper : 0;
}

int measure_charts() {
    const int total = env_int("SB_BENCH_POINTS", 1000000);
    const int paced_rate = env_int("SB_BENCH_RATE", 0); // points per second per chart; 0: flat out
    std::vector<int> checkpoints;
    for (int tenth = 1; tenth <= 10; ++tenth)
        checkpoints.push_back(static_cast<int>(static_cast<long long>(total) * tenth / 10));
    run_events_for(kOpenSettle);
    const double rss_start = resident_mib();

    LatencyProbe probe;
    std::atomic<int> plotted{0};
    std::atomic<int> target{0};
    std::atomic<bool> quit{false};
    std::thread worker([&] {
        const auto begin = Clock::now();
        while (!quit) {
            const int i = plotted.load();
            if (i >= target.load()) {
                std::this_thread::sleep_for(milliseconds(1));
                continue;
            }
            if (paced_rate > 0) {
                const auto due = begin + std::chrono::duration<double>(i / double(paced_rate));
                std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
            }
            const double value = std::sin(i * 0.01);
            for (int chart : kCharts)
                PlotStripChartPoint(chartPanel, chart, value);
            plotted.store(i + 1);
        }
    });

    probe.start();
    double absorbed_all = 0;
    // Time from each release of points to the last one the views took in; the settling
    // polls and the memory readings are not counted.
    std::chrono::duration<double> busy{0};
    for (int checkpoint : checkpoints) {
        const auto released = Clock::now();
        auto last_change = released;
        target = checkpoint;
        run_events_until([&] { return plotted.load() >= checkpoint; }, kSweepLimit);
        // The views catch up at their repaint rate; drops show as a short count.
        double last = -1;
        int unchanged_polls = 0;
        run_events_until(
            [&] {
                const double now = view_points(CHARTS_ADC);
                unchanged_polls = now == last ? unchanged_polls + 1 : 0;
                if (now != last)
                    last_change = Clock::now();
                last = now;
                return now >= checkpoint || unchanged_polls >= kSettledPolls;
            },
            kSweepLimit);
        busy += last_change - released;
        std::printf("rss_mib_at_%d %.1f\n", checkpoint, resident_mib());
    }
    probe.stop();
    for (int chart : kCharts)
        absorbed_all += view_points(chart);
    quit = true;
    worker.join();

    report("points_offered", 3.0 * total);
    report("points_absorbed", absorbed_all);
    report("points_per_second", absorbed_all / busy.count());
    report("loop_latency_max_ms", probe.max_ms());
    report("loop_latency_p99_ms", probe.percentile_ms(0.99));
    report("rss_mib_start", rss_start);
    return 0;
}

// ---- Start-up ----

void report_shown() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const bool shown = sb::ui::panel_window(mainPanel)->isVisible() &&
                       sb::ui::panel_window(chartPanel)->isVisible();
    std::printf("shown_ns %lld\n", shown ? now.tv_sec * 1000000000LL + now.tv_nsec : -1LL);
    std::fflush(stdout);
}

int run_mode() {
    const std::string mode = std::getenv("SB_BENCH_MODE") ? std::getenv("SB_BENCH_MODE") : "";
    if (mode == "pacing")
        return measure_pacing();
    if (mode == "cpu")
        return measure_cpu();
    if (mode == "charts")
        return measure_charts();
    std::fprintf(stderr, "SB_BENCH_MODE must be pacing, cpu, charts or startup\n");
    return 2;
}

int bench_result = 1;

const bool driver_installed = [] {
    sb::ui::set_event_loop_start_hook([] {
        const char* mode = std::getenv("SB_BENCH_MODE");
        if (mode && std::string(mode) == "startup") {
            // One more turn of the loop so that the windows' first events have been handled.
            QTimer::singleShot(0, [] {
                report_shown();
                bench_result = 0;
                QuitUserInterface(0);
            });
            return;
        }
        bench_result = run_mode();
        std::fflush(stdout);
        autorun = 0;
        QuitUserInterface(0);
    });
    std::atexit([] {
        if (bench_result != 0)
            _exit(1);
    });
    return true;
}();

} // namespace
