// Faults on the simulated bench, met by the real program (its own main, worker thread and
// panels) driven from inside its event loop as an operator would. Each scenario checks that
// the program goes on, that its main thread keeps reacting, and that the log holds one whole
// line per completed sweep measurement; and bad operator input, each with its message and
// nothing lost. Each scenario is its own program run (GTEST_FILTER from the test's setup).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/capability.h>
#include <optional>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "links/connection.h"
#include "log_lines.h"
#include "loopback_listener.h"
#include "operator.h"
#include "platform/system/files.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/qt/ui_widgets.h"
#include "platform/ui/ui.h"
#include "state/dimming.h"
#include "state/run_record.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace {

using namespace sb::test;

// Longest the operator interface may stand still while the fault goes on.
constexpr long long kResponsiveMs = 1000;
// A report normally follows its request within a few tens of milliseconds.
constexpr std::chrono::milliseconds kHeldPass{1000};
constexpr std::chrono::milliseconds kAfterLastPass{600};

struct Report {
    long adc = 0;
    long dac = 0;
};

// The tags of a board answer as the record holds it; nullopt for a line without them.
std::optional<Report> report_of(const std::string& payload) {
    static const std::regex tags("(?:^| )A([0-9]+) D(-?[0-9]+)\\\\n$");
    std::smatch m;
    if (!std::regex_search(payload, m, tags))
        return std::nullopt;
    return Report{std::stol(m[1]), std::stol(m[2])};
}

std::vector<LogLine> log_of(const std::string& path) {
    std::string problem;
    auto lines = whole_log_lines(path, problem);
    EXPECT_EQ(problem, "");
    return lines;
}

// The worker is held in its reply wait: the flag stays down far longer than a report takes.
bool wait_for_held_pass() {
    QElapsedTimer low;
    bool was_low = false;
    return wait_until(
        [&] {
            if (mcu_meas_fin != 0) {
                was_low = false;
                return false;
            }
            if (!was_low) {
                was_low = true;
                low.start();
            }
            return low.elapsed() > kHeldPass.count();
        },
        kSweepLimit);
}

// After a switch-off: the loop is idle and no point is still coming.
void wait_until_idle() {
    ASSERT_TRUE(wait_until([] { return autorun == 0 && mcu_meas_fin == 1; }, kSweepLimit));
    QTest::qWait(static_cast<int>(kAfterLastPass.count()));
}

std::string missed_shown() {
    return text_of(PANEL_MISSED_REPORTS);
}

int count_shown() {
    return std::atoi(text_of(PANEL_COUNT).c_str());
}

void start_logging(const std::string& path) {
    std::remove(path.c_str());
    choose_log_file(path);
    ASSERT_GT(fw, 0);
}

void expect_line_matches(const LogLine& line, const Report& report, const std::string& volt,
                         const std::string& amp) {
    EXPECT_FALSE(line.dac_missing || line.adc_missing);
    EXPECT_EQ(line.dac, report.dac);
    EXPECT_EQ(line.adc, report.adc);
    EXPECT_EQ(line.volt, reading_of(volt));
    EXPECT_EQ(line.amp, reading_of(amp));
}

std::vector<Report> reports_of(const SimProcess& sim) {
    std::vector<Report> reports;
    for (const std::string& payload : payloads(exchanges(sim), "board", "tx")) {
        const auto report = report_of(payload);
        EXPECT_TRUE(report) << payload;
        reports.push_back(report.value_or(Report{}));
    }
    return reports;
}

// A fault scenario: a simulator with the given faults, the program connected to it on board
// port com_port and logging into a fresh file, and the chart's point count at the start.
class LoggedSweep : public testing::Test {
  protected:
    void TearDown() override {
        if (!log_path_.empty())
            std::remove(log_path_.c_str());
    }

    void start_sim(int com_port, std::vector<std::string> faults) {
        com_port_ = com_port;
        bench_ = start_bench(com_port, std::move(faults));
    }
    void connect_and_log(const char* log_name) {
        connect_to(bench_, com_port_);
        ASSERT_NE(instrV, 0u);
        log_path_ = temp_path("faults", log_name);
        start_logging(log_path_);
        points_before_ = chart_points(CHARTS_ADC);
    }
    void start(int com_port, std::vector<std::string> faults, const char* log_name) {
        start_sim(com_port, std::move(faults));
        connect_and_log(log_name);
    }

    // Stops logging and reads the log back, line by line.
    std::vector<LogLine> stop_logging_and_read() {
        click(22);
        return log_of(log_path_);
    }
    std::size_t new_points() const { return chart_points(CHARTS_ADC) - points_before_; }

    Bench bench_;
    std::string log_path_;
    std::size_t points_before_ = 0;

  private:
    int com_port_ = 0;
};

using Faults = LoggedSweep;

TEST_F(Faults, BoardStopsAnsweringMidSweepThenAnswersAgain) {
    start(11, {"--drop-every", "3"}, "silent-board.txt");
    TickGaps gaps;

    start_sweep(40, 0, 1000, false); // the same set-point every pass; no end by itself
    // The third request goes unanswered; that pass waits (up to its time-out).
    ASSERT_TRUE(wait_until([] { return text_of(PANEL_COUNT) == "3"; }, kSweepLimit));
    ASSERT_TRUE(wait_for_held_pass());
    EXPECT_EQ(text_of(PANEL_COUNT), "3");
    EXPECT_EQ(chart_points(CHARTS_ADC), points_before_ + 2);
    EXPECT_EQ(file_lines(log_path_).size(), 2u);
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);

    // The operator stops the sweep and measures once; the board answers that, which ends
    // the wait, and the held pass logs its line.
    set_switch(PANEL_AUTORUN, false);
    gaps.pause(); // a single measurement holds the main thread for its meter reads
    click(2);
    gaps.resume();
    ASSERT_TRUE(wait_until([&] { return chart_points(CHARTS_ADC) == points_before_ + 3; }));
    EXPECT_EQ(autorun, 0);

    // The board answers again: one more sweep point at the same set-point, and the sweep
    // ends by itself.
    start_sweep(40, 1, 40, true);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    wait_until_idle();
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);
    const auto lines = stop_logging_and_read();
    EXPECT_TRUE(bench_.sim->running());
    ASSERT_EQ(lines.size(), new_points());
    ASSERT_EQ(lines.size(), 4u);
    const auto all = exchanges(*bench_.sim);
    const auto reports = reports_of(*bench_.sim);
    const auto volts = payloads(all, "volt", "tx");
    const auto amps = payloads(all, "amp", "tx");
    // Requests 1, 2, (3 unanswered), 4 the single measurement, 5 the last sweep point.
    ASSERT_EQ(reports.size(), 4u);
    ASSERT_EQ(volts.size(), 5u);
    ASSERT_EQ(amps.size(), 5u);
    // The held pass completes with what is there when the wait ends: the single measurement's
    // report and readings.
    const std::size_t answer_of_line[] = {0, 1, 3, 4};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].dac, 40);
        expect_line_matches(lines[i], reports[i], volts[answer_of_line[i]],
                            amps[answer_of_line[i]]);
    }
}

TEST_F(Faults, BoardPtyVanishesMidSweepEndsTheSweepUntilCloseAndOpen) {
    const std::string link = temp_path("faults", "board-tty");
    start_sim(12, {"--close-after", "4", "--reopen-after-ms", "500", "--link", link});
    setenv("SOURCEBENCH_COM12", link.c_str(), 1); // the operator's port stays the same name
    connect_and_log("vanishing-pty.txt");
    TickGaps gaps;

    // After its fourth answer the board's pty goes away (a new one comes back later): the
    // sweep, which would not end by itself, ends at once at its fifth point.
    start_sweep(60, 0, 1000, false);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);
    const std::string progress = text_of(PANEL_SWEEP_PROGRESS);
    EXPECT_EQ(
        progress.rfind("Stopped at point 5: the MCU link was lost (the device has gone away", 0),
        0u)
        << progress;
    EXPECT_EQ(text_of(PANEL_RUN_STATE), "Sweep stopped");
    // The run description says how it ended.
    ASSERT_FALSE(sweep_records().empty());
    EXPECT_STREQ(sweep_end_text(sweep_records().back().end), "a lost link");
    const std::string line = text_of(PANEL_COM_STATUS);
    EXPECT_NE(line.find(": lost: the device has gone away"), std::string::npos) << line;
    EXPECT_NE(text_of(PANEL_STATUS_BAR).find("the MCU link was lost"), std::string::npos)
        << text_of(PANEL_STATUS_BAR);
    EXPECT_EQ(int_of(PANEL_AUTORUN), 0) << "the switch is off";
    EXPECT_EQ(int_of(PANEL_RUN_LED), 0);
    for (const int control : kSweepGroup)
        EXPECT_TRUE(enabled(control)) << control;
    EXPECT_EQ(missed_shown(), "0") << "a lost link is no time-out";

    // No further pass: neither a point nor a line.
    const std::size_t points_at_fault = chart_points(CHARTS_ADC);
    const auto lines_at_fault = file_lines(log_path_);
    QTest::qWait(1500);
    EXPECT_EQ(chart_points(CHARTS_ADC), points_at_fault);
    EXPECT_EQ(file_lines(log_path_), lines_at_fault);
    EXPECT_EQ(lines_at_fault.size(), 4u);
    EXPECT_EQ(lines_at_fault.size(), points_at_fault - points_before_);

    // Close, Open again (the port name now leads to the new pty), then a sweep from the next
    // set-point.
    click(4);
    EXPECT_TRUE(enabled(5));
    auto message = dismiss_next_message();
    click(5);
    EXPECT_FALSE(message->shown) << message->text;
    EXPECT_FALSE(enabled(5));
    EXPECT_EQ(text_of(PANEL_COM_STATUS).find("lost"), std::string::npos);
    start_sweep(61, 1, 62, true);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    wait_until_idle();
    EXPECT_EQ(text_of(PANEL_SWEEP_PROGRESS).rfind("Done: 2 points in", 0), 0u);
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);
    const auto lines = stop_logging_and_read();
    ASSERT_EQ(lines.size(), new_points());
    ASSERT_EQ(lines.size(), lines_at_fault.size() + 2);
    const auto text_lines = file_lines(log_path_);
    for (std::size_t i = 0; i < lines_at_fault.size(); ++i)
        EXPECT_EQ(text_lines[i], lines_at_fault[i]) << "a line from before the fault changed";
    const auto reports = reports_of(*bench_.sim);
    ASSERT_EQ(reports.size(), 6u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(lines[i].dac_missing || lines[i].adc_missing);
        EXPECT_EQ(lines[i].dac, reports[i].dac);
        EXPECT_EQ(lines[i].adc, reports[i].adc);
    }
    EXPECT_EQ(lines[4].dac, 61);
    EXPECT_EQ(lines[5].dac, 62);
}

TEST_F(Faults, MeterConnectionDroppedMidReadEndsTheSweepAndReturnsTheBoardToZero) {
    // Each meter closes its connection instead of giving its third answer, while the
    // program waits in its read. The operator has asked for the board back at 0 at the end.
    start(13, {"--meter-fault", "drop", "--fault-at", "3", "--measuring-time-ms", "200"},
          "dropped-meter.txt");
    set_switch(PANEL_RETURN_TO_ZERO, true);
    TickGaps gaps;

    start_sweep(70, 0, 1000, false);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);
    const std::string progress = text_of(PANEL_SWEEP_PROGRESS);
    EXPECT_EQ(progress.rfind("Stopped at point 3: the voltmeter link was lost (", 0), 0u)
        << progress;
    for (const int line : {PANEL_VOLT_STATUS, PANEL_AMP_STATUS})
        EXPECT_NE(text_of(line).find(": lost: "), std::string::npos) << text_of(line);
    EXPECT_EQ(text_of(PANEL_COM_STATUS).find("lost"), std::string::npos);
    // The board is still there: it is sent back to 0 as the write button would.
    ASSERT_TRUE(wait_until([&] {
        const auto frames = payloads(exchanges(*bench_.sim), "board", "rx");
        return !frames.empty() && frames.back() == frame_hex(0);
    }));
    EXPECT_EQ(int_of(PANEL_SETPOINT), 0);
    EXPECT_EQ(input, 0);
    EXPECT_EQ(lastInput, 0);
    wait_until_idle();
    const std::size_t points_at_fault = new_points();
    EXPECT_EQ(points_at_fault, 2u) << "the point with the lost reading is not plotted";

    // The operator reconnects and measures one more sweep point.
    click(4);
    click(5);
    ASSERT_NE(instrV, 0u);
    for (const int line : {PANEL_VOLT_STATUS, PANEL_AMP_STATUS})
        EXPECT_EQ(text_of(line).find("lost"), std::string::npos) << text_of(line);
    start_sweep(70, 1, 70, true);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    wait_until_idle();
    EXPECT_EQ(text_of(PANEL_SWEEP_PROGRESS).rfind("Done: 1 point in", 0), 0u);
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);
    const auto lines = stop_logging_and_read();
    ASSERT_EQ(lines.size(), new_points());
    ASSERT_EQ(lines.size(), 3u);
    const auto all = exchanges(*bench_.sim);
    EXPECT_EQ(payloads(all, "volt", "drop").size(), 1u);
    EXPECT_EQ(payloads(all, "amp", "drop").size(), 1u);
    const auto volts = payloads(all, "volt", "tx");
    const auto amps = payloads(all, "amp", "tx");
    const auto reports = reports_of(*bench_.sim);
    ASSERT_EQ(volts.size(), 3u); // two before the drop, one after reconnecting
    ASSERT_EQ(amps.size(), 3u);
    // The pass of the lost reading had its report, but logs nothing.
    ASSERT_EQ(reports.size(), 4u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        expect_line_matches(lines[i], reports[i < 2 ? i : 3], volts[i], amps[i]);
    }
}

TEST_F(Faults, LateMeterAnswerIsNotTakenForTheNextReading) {
    // The voltmeter's second answer comes 5.5 s late, after the program's 5 s time-out.
    start(14,
          {"--meter-fault", "late", "--late-answer-ms", "5500", "--fault-at", "2", "--fault-meter",
           "volt"},
          "late-meter.txt");
    TickGaps gaps;

    // Set-points far apart, so each answer reads differently.
    start_sweep(0, 100000, 200000, true);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    wait_until_idle();
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);
    const auto lines = stop_logging_and_read();
    ASSERT_EQ(lines.size(), 3u);
    const auto all = exchanges(*bench_.sim);
    const auto volts = payloads(all, "volt", "tx");
    const auto amps = payloads(all, "amp", "tx");
    ASSERT_EQ(volts.size(), 3u);
    ASSERT_EQ(amps.size(), 3u);
    ASSERT_NE(reading_of(volts[1]), reading_of(volts[2]));
    // The late answer arrived between the time-out and the next query.
    std::size_t late_at = 0;
    std::size_t third_query_at = 0;
    std::size_t volt_tx = 0;
    std::size_t volt_rx = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].who == "volt" && all[i].direction == "tx" && ++volt_tx == 2)
            late_at = i;
        if (all[i].who == "volt" && all[i].direction == "rx" && ++volt_rx == 3)
            third_query_at = i;
    }
    ASSERT_LT(late_at, third_query_at);

    EXPECT_EQ(lines[0].volt, reading_of(volts[0]));
    EXPECT_EQ(lines[1].volt, "") << "the read timed out";
    EXPECT_EQ(lines[2].volt, reading_of(volts[2])) << "not the stale " << reading_of(volts[1]);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i].amp, reading_of(amps[i])) << i;
    EXPECT_EQ(std::string(voltage_str), reading_of(volts[2]));
}

TEST_F(Faults, GarbageAndOverlongBoardLinesEachEndTheirPass) {
    start(15, {"--garbage-every", "3", "--overlong-every", "2"}, "garbage-board.txt");
    TickGaps gaps;

    start_sweep(80, 0, 1000, false);
    ASSERT_TRUE(wait_until([] { return count_shown() >= 6; }, kSweepLimit));
    set_switch(PANEL_AUTORUN, false);
    wait_until_idle();
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);
    const auto lines = stop_logging_and_read();
    ASSERT_EQ(lines.size(), new_points());
    ASSERT_GE(lines.size(), 6u);
    const auto all = exchanges(*bench_.sim);
    const auto answers = payloads(all, "board", "tx");
    const auto volts = payloads(all, "volt", "tx");
    ASSERT_EQ(answers.size(), lines.size()) << "one report per pass, none taken twice";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(answers[i]);
        EXPECT_EQ(lines[i].volt, reading_of(volts[i]));
        EXPECT_FALSE(lines[i].dac_missing || lines[i].adc_missing) << "a report came";
        const auto report = report_of(answers[i]);
        if (!report) { // no tags: the values the cycle cleared stay
            EXPECT_EQ(lines[i].dac, 0);
            EXPECT_EQ(lines[i].adc, 0);
            continue;
        }
        // An overlong line comes in two reads; its tags are in the second.
        EXPECT_EQ(lines[i].dac, report->dac);
        EXPECT_EQ(lines[i].adc, report->adc);
    }
}

// ---- A board report that never comes ----

constexpr std::chrono::milliseconds kBoardReportTimeout{5000};

double adc_chart_value(std::size_t point) {
    const auto* chart = widget<sb::ui::StripChart>(chartPanel, CHARTS_ADC);
    return chart->graph(0)->data()->at(static_cast<int>(point))->value;
}

TEST_F(Faults, LostBoardReportsAreMissingPointsAndTheSweepGoesOn) {
    start(19, {"--drop-every", "4"}, "lost-reports.txt");
    TickGaps gaps;

    start_sweep(40, 0, 1000, false); // never ends by itself
    EXPECT_EQ(missed_shown(), "0");
    // The fourth request goes unanswered: its pass gives up after the time-out and the
    // sweep goes on.
    QElapsedTimer sweep;
    sweep.start();
    ASSERT_TRUE(wait_until([] { return count_shown() >= 6; }, kSweepLimit));
    EXPECT_GE(sweep.elapsed(), kBoardReportTimeout.count());
    EXPECT_EQ(missed_shown(), "1");
    EXPECT_EQ(autorun, 1);
    EXPECT_EQ(int_of(PANEL_RUN_LED), 1);
    set_switch(PANEL_AUTORUN, false);
    wait_until_idle();
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);

    const auto lines = stop_logging_and_read();
    ASSERT_EQ(lines.size(), new_points());
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(text_of(PANEL_COUNT), std::to_string(lines.size())) << "every pass counted";
    const std::size_t dropped = lines.size() / 4;
    EXPECT_EQ(missed_shown(), std::to_string(dropped));
    const std::string progress = text_of(PANEL_SWEEP_PROGRESS);
    EXPECT_EQ(progress.rfind("Stopped after " + std::to_string(lines.size()) + " points, " +
                                 std::to_string(dropped) + " of them missing, in ",
                             0),
              0u)
        << progress;
    const auto all = exchanges(*bench_.sim);
    const auto reports = reports_of(*bench_.sim);
    const auto volts = payloads(all, "volt", "tx");
    const auto amps = payloads(all, "amp", "tx");
    ASSERT_EQ(reports.size(), lines.size() - dropped);
    ASSERT_EQ(volts.size(), lines.size());
    std::size_t report = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        const double plotted = adc_chart_value(points_before_ + i);
        if ((i + 1) % 4 == 0) { // its request was dropped
            EXPECT_TRUE(lines[i].dac_missing && lines[i].adc_missing);
            EXPECT_TRUE(std::isnan(plotted)) << "a gap in the ADC chart, not " << plotted;
            EXPECT_EQ(lines[i].volt, reading_of(volts[i])) << "the meters still read";
            continue;
        }
        expect_line_matches(lines[i], reports[report++], volts[i], amps[i]);
        EXPECT_FALSE(std::isnan(plotted));
    }
}

TEST_F(Faults, UnpluggedBoardEndsTheSweepAtOnceAndLeavesTheSetPoint) {
    // After its second answer the board's device goes away for good; Return to 0 cannot
    // reach it, so nothing is tried.
    start_sim(20, {"--close-after", "2"});
    connect_to(bench_, 20);
    ASSERT_NE(instrV, 0u);
    set_switch(PANEL_RETURN_TO_ZERO, true);
    TickGaps gaps;
    start_sweep(50, 0, 1000, false);
    QElapsedTimer since_start;
    since_start.start();
    // No time-out is waited out and no switch-off is needed: the loop ends the sweep itself,
    // so Quit works as after any sweep.
    ASSERT_TRUE(wait_until([] { return autorun == 0; }, kSweepLimit));
    EXPECT_LT(since_start.elapsed(), kBoardReportTimeout.count());
    EXPECT_TRUE(sweep_ended());
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);
    wait_until_idle();
    EXPECT_EQ(missed_shown(), "0");
    EXPECT_EQ(text_of(PANEL_SWEEP_PROGRESS).rfind("Stopped at point 3: the MCU link was lost (", 0),
              0u)
        << text_of(PANEL_SWEEP_PROGRESS);
    EXPECT_EQ(int_of(PANEL_SETPOINT), 50);
    EXPECT_EQ(input, 50);
}

TEST_F(Faults, BoardDeviceGoneAndBackIsReachedAgainByCloseAndOpen) {
    const std::string link = temp_path("faults", "board-link");
    start_sim(21, {"--close-after", "3", "--reopen-after-ms", "300", "--link", link});
    setenv("SOURCEBENCH_COM21", link.c_str(), 1); // the operator's port keeps its name
    connect_and_log("board-back.txt");
    TickGaps gaps;

    // The old device is gone: the sweep ends at once, until the operator reconnects.
    start_sweep(60, 0, 1000, false);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    wait_until_idle();
    EXPECT_EQ(missed_shown(), "0");
    click(4);
    auto message = dismiss_next_message();
    click(5);
    EXPECT_FALSE(message->shown) << message->text;
    EXPECT_FALSE(enabled(5));
    start_sweep(61, 1, 62, true);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    wait_until_idle();
    EXPECT_EQ(missed_shown(), "0") << "the new sweep missed nothing";
    EXPECT_LT(gaps.worst_ms(), kResponsiveMs);

    const auto lines = stop_logging_and_read();
    ASSERT_EQ(lines.size(), new_points());
    const auto reports = reports_of(*bench_.sim);
    ASSERT_EQ(lines.size(), 5u) << "no line for the passes of a lost board";
    ASSERT_EQ(reports.size(), 5u) << "three before the device went, two after reopening";
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_FALSE(lines[i].dac_missing || lines[i].adc_missing) << i;
    for (std::size_t k = 1; k <= 2; ++k) {
        const LogLine& line = lines[lines.size() - k];
        const Report& report = reports[reports.size() - k];
        EXPECT_EQ(line.dac, 63 - static_cast<long>(k));
        EXPECT_EQ(line.dac, report.dac);
        EXPECT_EQ(line.adc, report.adc);
    }
}

// ---- Bad input from the operator ----

struct PanelLook {
    std::vector<bool> dimmable; // controls 5, then the connection group
    std::string volt_address;
    std::string amp_address;
};

PanelLook panel_look() {
    PanelLook look;
    for (int id : {5, 4, 11, 2, 21, 20, 17, 19, 18})
        look.dimmable.push_back(enabled(id));
    look.volt_address = text_of(PANEL_VOLT_ADDR);
    look.amp_address = text_of(PANEL_AMP_ADDR);
    return look;
}

std::string socket_address(int port) {
    return "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET";
}

// Opens with these settings; the message box it showed, if any.
MessageSeen try_open(int com_port, const std::string& volt, const std::string& amp) {
    type_into(PANEL_COM_PORT, std::to_string(com_port));
    type_into(PANEL_VOLT_ADDR, volt);
    type_into(PANEL_AMP_ADDR, amp);
    auto message = dismiss_next_message();
    click(5);
    settle();
    return *message;
}

// A connected bench still measures: a single measurement and its board report.
void expect_single_measurement_works() {
    const std::string count = text_of(PANEL_COUNT);
    set_switch(PANEL_AUTORUN, false);
    click(2);
    EXPECT_EQ(text_of(PANEL_COUNT), std::to_string(std::atoi(count.c_str()) + 1));
    EXPECT_TRUE(wait_until([] { return mcu_meas_fin == 1; }));
    EXPECT_NE(std::string(voltage_str), "");
}

// Set by a scenario that leaves the worker in a write the log's reader does not take, or the
// console in a read: the program must be gone by then once its tests have ended and Quit was
// clicked.
std::optional<std::chrono::steady_clock::time_point> quit_due_by;
// Kept to the end, so that nothing but the program's own shut-down ends a read left waiting.
Bench* bench_at_quit = nullptr;

// ---- The meter console and a meter that does not answer ----

std::string transcript() {
    settle();
    return widget<QPlainTextEdit>(mainPanel, PANEL_TRANSCRIPT)->toPlainText().toStdString();
}

// Send and Read for both meters, and Query.
constexpr int kConsoleButtons[] = {17, 18, 19, 20, 46};

TEST(Console, AnUnansweredQueryWaitsWithoutHoldingTheWindow) {
    // The longest the window may stand still while the console waits.
    constexpr long long kStallLimitMs = 100;
    constexpr long long kMeterTimeoutMs = 5000;
    Bench bench = start_bench(27);
    connect_to(bench, 27);
    ASSERT_NE(instrV, 0u);

    TickGaps gaps;
    QElapsedTimer waited;
    type_into(PANEL_COMMAND, "BOGUS?");
    waited.start();
    click(46);
    // The command shows at once, and the console cannot start a second exchange meanwhile.
    EXPECT_NE(transcript().find("> voltmeter  BOGUS?"), std::string::npos) << transcript();
    for (const int button : kConsoleButtons)
        EXPECT_FALSE(enabled(button)) << button;
    EXPECT_TRUE(enabled(4)) << "Close stays usable";
    // A single measurement meanwhile waits for the meter as before, but not with the window.
    const std::string count_before = text_of(PANEL_COUNT);
    click(2);
    EXPECT_EQ(text_of(PANEL_COUNT), count_before) << "measured before the console let go";
    ASSERT_TRUE(wait_until([] { return enabled(46); }, std::chrono::seconds(10)));
    EXPECT_GE(waited.elapsed(), kMeterTimeoutMs - 50) << "the read keeps its time-out";
    EXPECT_LE(gaps.worst_ms(), kStallLimitMs);
    ASSERT_TRUE(
        wait_until([&] { return text_of(PANEL_COUNT) != count_before; }, std::chrono::seconds(5)))
        << "the measurement asked for meanwhile was made once the read ended";
    for (const int button : kConsoleButtons)
        EXPECT_TRUE(enabled(button)) << button;
    const std::string said = transcript();
    EXPECT_NE(said.find("no answer: the meter's error queue may say why (send SYST:ERR?)"),
              std::string::npos)
        << said;

    // The hint leads somewhere: the simulated meter queued why.
    type_into(PANEL_COMMAND, "SYST:ERR?");
    click(46);
    ASSERT_TRUE(wait_until([] { return enabled(46); }, std::chrono::seconds(10)));
    EXPECT_EQ(text_of(PANEL_RESPONSE).rfind("-113,\"Undefined header\"", 0), 0u)
        << text_of(PANEL_RESPONSE);

    // Close while a read waits ends the read at once instead of waiting out its time-out.
    type_into(PANEL_COMMAND, "BOGUS?");
    click(46);
    ASSERT_FALSE(enabled(46));
    QElapsedTimer closing;
    closing.start();
    click(4);
    EXPECT_LT(closing.elapsed(), 1000);
    EXPECT_TRUE(enabled(5));
    EXPECT_NE(transcript().find("no answer: the connection was closed while the console waited"),
              std::string::npos)
        << transcript();
    for (const int button : kConsoleButtons)
        EXPECT_FALSE(enabled(button)) << "dimmed as after any Close: " << button;
    QTest::qWait(300);
    EXPECT_FALSE(enabled(46)) << "the ended read does not bring the buttons back";
    EXPECT_LE(gaps.worst_ms(), kStallLimitMs);

    // Quit while a read waits: the program ends without waiting out the time-out (the driver
    // quits when this test returns). The simulator stays to the end, or its going would end
    // the read first.
    connect_to(bench, 27);
    type_into(PANEL_COMMAND, "BOGUS?");
    click(46);
    ASSERT_FALSE(enabled(46));
    bench_at_quit = new Bench(std::move(bench));
    quit_due_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
}

TEST(BadInput, PortNumberWithNoDevice) {
    Bench bench = start_bench(16);
    int missing = 0;
    for (int n = 256; n > 16 && missing == 0; --n) {
        const std::string device = "/dev/ttyS" + std::to_string(n - 1);
        if (!std::getenv(("SOURCEBENCH_COM" + std::to_string(n)).c_str()) &&
            access(device.c_str(), F_OK) != 0)
            missing = n;
    }
    ASSERT_NE(missing, 0);
    const PanelLook before = panel_look();
    const MessageSeen message =
        try_open(missing, socket_address(bench.volt_port), socket_address(bench.amp_port));
    EXPECT_TRUE(message.shown);
    EXPECT_EQ(message.title, "Error");
    EXPECT_EQ(message.text, "Cannot connect to MCU");
    const PanelLook after = panel_look();
    EXPECT_EQ(after.dimmable, before.dimmable) << "the panel stays as it was";
    EXPECT_EQ(after.volt_address, socket_address(bench.volt_port)) << "what was typed stays";
    EXPECT_EQ(int_of(PANEL_COM_PORT), missing);

    const MessageSeen fixed =
        try_open(16, socket_address(bench.volt_port), socket_address(bench.amp_port));
    EXPECT_FALSE(fixed.shown) << fixed.text;
    EXPECT_FALSE(enabled(5));
    expect_single_measurement_works();
    click(4);
}

TEST(BadInput, ResourceStringWithNobodyAtItsAddress) {
    // Well-formed and on loopback, but no instrument listens there. (A host name that does
    // not resolve would ask a name server, off this machine.)
    Bench bench = start_bench(17);
    const ClosedLoopbackPort closed;
    const std::string nobody = socket_address(closed.port());
    const std::string volt = socket_address(bench.volt_port);
    const std::string amp = socket_address(bench.amp_port);
    struct Case {
        std::string volt;
        std::string amp;
        const char* message;
    };
    for (const Case& c : {Case{nobody, amp, "Cannot connect to voltmeter"},
                          Case{volt, nobody, "Cannot connect to ampermeter"}}) {
        SCOPED_TRACE(c.message);
        const PanelLook before = panel_look();
        const MessageSeen message = try_open(17, c.volt, c.amp);
        EXPECT_TRUE(message.shown);
        EXPECT_EQ(message.title, "Error");
        EXPECT_EQ(message.text, c.message);
        const PanelLook after = panel_look();
        EXPECT_EQ(after.dimmable, before.dimmable);
        EXPECT_EQ(after.volt_address, c.volt);
        EXPECT_EQ(after.amp_address, c.amp);
    }
    const MessageSeen fixed = try_open(17, volt, amp);
    EXPECT_FALSE(fixed.shown) << fixed.text;
    EXPECT_FALSE(enabled(5));
    expect_single_measurement_works();
    click(4);
}

// ---- Open of a meter that does not answer ----

// A HiSLIP resource on the listener: its open waits for an answer to its Initialize message.
std::string hislip_address(int port) {
    return "TCPIP0::127.0.0.1::hislip0," + std::to_string(port) + "::INSTR";
}

// Open and Close, the connection's controls and the console's Query: dimmed while Open waits.
constexpr int kDimmedWhileOpening[] = {5, 4, 11, 2, 21, 20, 17, 19, 18, 46};

// Clicks Open and goes on at once, as the person can while it waits.
void press_open() {
    settle();
    ASSERT_TRUE(enabled(5));
    QTest::mouseClick(sb::ui::control_widget(mainPanel, 5), Qt::LeftButton);
}

TEST(Opening, AMeterThatDoesNotAnswerHoldsItsLinkLineAndNotTheWindow) {
    // The longest the window may stand still while Open waits.
    constexpr long long kStallLimitMs = 100;
    Bench bench = start_bench(28);
    // The kernel completes each connection; nobody ever reads or answers on it.
    const LoopbackListener silent;
    ASSERT_TRUE(silent.listening());
    const std::string amp = socket_address(bench.amp_port);
    struct Case {
        std::string volt;
        std::string waiting; // the voltmeter's link line while the Open waits for it
        bool opens;          // a socket opens, and only its *IDN? goes unanswered
    };
    const std::string socket = socket_address(silent.port());
    const std::string hislip = hislip_address(silent.port());
    const std::string cases_waiting_socket =
        "opening " + socket + "…, waiting for its *IDN? answer";
    // Only the last case has a message box; a watcher waits for the next one until it comes.
    auto message = dismiss_next_message();
    for (const Case& c : {Case{socket, cases_waiting_socket, true},
                          Case{hislip, "opening " + hislip + "…", false}}) {
        SCOPED_TRACE(c.volt);
        type_into(PANEL_COM_PORT, "28");
        type_into(PANEL_VOLT_ADDR, c.volt);
        type_into(PANEL_AMP_ADDR, amp);
        TickGaps gaps;
        press_open();
        EXPECT_TRUE(wait_until([&] { return text_of(PANEL_VOLT_STATUS) == c.waiting; },
                               std::chrono::milliseconds(400)))
            << text_of(PANEL_VOLT_STATUS);
        EXPECT_NE(text_of(PANEL_STATUS_BAR).find("Voltmeter: " + c.waiting), std::string::npos)
            << text_of(PANEL_STATUS_BAR);
        for (const int control : kDimmedWhileOpening)
            EXPECT_FALSE(enabled(control)) << control;
        EXPECT_TRUE(enabled(3)) << "Quit stays usable";
        EXPECT_FALSE(message->shown);

        ASSERT_TRUE(wait_until([] { return !connection_opening(); }));
        settle();
        EXPECT_LE(gaps.worst_ms(), kStallLimitMs);
        if (c.opens) {
            EXPECT_FALSE(message->shown) << message->text;
            EXPECT_EQ(text_of(PANEL_VOLT_STATUS), c.volt + ": open, no answer to *IDN?");
            EXPECT_EQ(text_of(PANEL_AMP_STATUS).rfind(amp + ": open, ", 0), 0u)
                << text_of(PANEL_AMP_STATUS);
            EXPECT_NE(text_of(PANEL_STATUS_BAR).find("Connected"), std::string::npos);
            EXPECT_FALSE(enabled(5));
            for (const int control : {4, 11, 2, 21, 20, 17, 19, 18, 46})
                EXPECT_TRUE(enabled(control)) << control;
            EXPECT_NE(instrV, 0u);
            EXPECT_NE(instrC, 0u);
            click(4);
        } else {
            ASSERT_TRUE(wait_until([&] { return message->shown; }));
            EXPECT_EQ(message->text, "Cannot connect to voltmeter");
            EXPECT_EQ(text_of(PANEL_VOLT_STATUS).rfind(c.volt + ": not open: ", 0), 0u)
                << text_of(PANEL_VOLT_STATUS);
            EXPECT_EQ(text_of(PANEL_AMP_STATUS), "not tried: the voltmeter did not open");
            EXPECT_NE(text_of(PANEL_STATUS_BAR).find("Cannot connect to voltmeter"),
                      std::string::npos);
            EXPECT_TRUE(enabled(5));
            for (const int control : {4, 11, 2, 21, 20, 17, 19, 18, 46})
                EXPECT_FALSE(enabled(control)) << control;
            EXPECT_EQ(instrV, 0u);
        }
    }
    // Close during the wait (only a caller of the callback can: the button is dimmed) gives
    // the Open up at once: the identity read is woken, and the Open shows nothing afterwards.
    type_into(PANEL_VOLT_ADDR, socket);
    message = dismiss_next_message();
    press_open();
    ASSERT_TRUE(wait_until([&] { return text_of(PANEL_VOLT_STATUS) == cases_waiting_socket; },
                           std::chrono::milliseconds(400)));
    QElapsedTimer closing;
    closing.start();
    btn_close_call(mainPanel, 4, EVENT_COMMIT, nullptr, 0, 0);
    EXPECT_LT(closing.elapsed(), 300) << "Close waited for the *IDN? read";
    EXPECT_FALSE(connection_opening());
    QTest::qWait(800);
    EXPECT_EQ(text_of(PANEL_VOLT_STATUS), socket + ": closed");
    EXPECT_EQ(instrV, 0u);
    EXPECT_TRUE(enabled(5));
    EXPECT_FALSE(message->shown);

    // The bench opens as ever afterwards.
    connect_to(bench, 28);
    EXPECT_FALSE(enabled(5));
    expect_single_measurement_works();
    click(4);
}

// Kept to the end: its going would end the Open's wait before Quit does.
LoopbackListener* silent_at_quit = nullptr;

TEST(Opening, QuitWhileAMeterOpensEndsAtOnce) {
    Bench bench = start_bench(29);
    silent_at_quit = new LoopbackListener;
    ASSERT_TRUE(silent_at_quit->listening());
    const std::string volt = hislip_address(silent_at_quit->port());
    type_into(PANEL_COM_PORT, "29");
    type_into(PANEL_VOLT_ADDR, volt);
    type_into(PANEL_AMP_ADDR, socket_address(bench.amp_port));
    press_open();
    ASSERT_TRUE(wait_until([&] { return text_of(PANEL_VOLT_STATUS) == "opening " + volt + "…"; },
                           std::chrono::milliseconds(400)));
    // The open waits 2 s for the host; Quit (the driver clicks it when this test returns)
    // must not.
    bench_at_quit = new Bench(std::move(bench));
    quit_due_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
}

// Root writes into a mode 0555 directory anyway; without this capability it does not.
class NoDacOverride {
  public:
    NoDacOverride() {
        if (geteuid() != 0 || syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[CAP_DAC_OVERRIDE / 32].effective &= ~(1u << (CAP_DAC_OVERRIDE % 32));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~NoDacOverride() {
        if (active_)
            syscall(SYS_capset, &header_, saved_);
    }
    NoDacOverride(const NoDacOverride&) = delete;
    NoDacOverride& operator=(const NoDacOverride&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool active_ = false;
};

bool can_create_in(const std::string& directory) {
    const std::string probe = directory + "/probe";
    FILE* f = std::fopen(probe.c_str(), "a");
    if (!f)
        return false;
    std::fclose(f);
    std::remove(probe.c_str());
    return true;
}

TEST(BadInput, LogPathInMissingOrReadOnlyDirectory) {
    Bench bench = start_bench(18);
    connect_to(bench, 18);
    ASSERT_NE(instrV, 0u);
    const std::string missing_dir = temp_path("faults", "no-such-dir");
    const std::string read_only_dir = temp_path("faults", "read-only-dir");
    rmdir(missing_dir.c_str());
    mkdir(read_only_dir.c_str(), 0555);
    chmod(read_only_dir.c_str(), 0555);
    for (const std::string& dir : {missing_dir, read_only_dir}) {
        SCOPED_TRACE(dir);
        NoDacOverride unprivileged; // this thread opens the file
        if (can_create_in(dir)) {
            ADD_FAILURE() << "cannot make a directory that refuses new files";
            continue;
        }
        const std::string path = dir + "/log.txt";
        auto message = dismiss_next_message();
        choose_log_file(path);
        settle();
        EXPECT_TRUE(message->shown);
        EXPECT_EQ(message->title, "Error");
        EXPECT_EQ(message->text, "file opening failed");
        // Beside the box, the notice line says where, why and what to do.
        const std::string notice = text_of(PANEL_NOTICE);
        EXPECT_NE(notice.find(path), std::string::npos) << notice;
        EXPECT_NE(notice.find(dir == missing_dir ? "No such file or directory; the folder does "
                                                   "not exist"
                                                 : "Permission denied; choose a folder you may"),
                  std::string::npos)
            << notice;
        EXPECT_LE(fw, 0);
        EXPECT_TRUE(enabled(16)) << "the log button stays usable";
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    rmdir(read_only_dir.c_str());

    // The operator picks a good file, and the sweep is logged to it.
    const std::string good = temp_path("faults", "good-log.txt");
    start_logging(good);
    EXPECT_EQ(text_of(PANEL_NOTICE), "") << "an opened log leaves no earlier complaint";
    start_sweep(5, 1, 5, true);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    click(22);
    EXPECT_EQ(log_of(good).size(), 1u);
    std::remove(good.c_str());
    click(4);
}

// Things an operator may pick as the log that cannot take lines: refused at once, never a
// main thread held in open(2) for a reader that does not come.
TEST(BadInput, LogTargetsThatCannotTakeLinesAreRefusedAtOnce) {
    Bench bench = start_bench(19);
    connect_to(bench, 19);
    ASSERT_NE(instrV, 0u);
    const std::string fifo = temp_path("faults", "unread.fifo");
    const std::string socket_path = temp_path("faults", "log.sock");
    std::remove(fifo.c_str());
    std::remove(socket_path.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listener, 1);
    for (const std::string& target : {fifo, socket_path}) {
        SCOPED_TRACE(target);
        auto message = dismiss_next_message();
        QElapsedTimer took;
        took.start();
        choose_log_file(target);
        settle();
        EXPECT_LT(took.elapsed(), kResponsiveMs);
        EXPECT_TRUE(message->shown);
        EXPECT_EQ(message->text, "file opening failed");
        EXPECT_LE(fw, 0);
        EXPECT_TRUE(enabled(16)) << "the log button stays usable";
    }
    ::close(listener);
    std::remove(fifo.c_str());
    std::remove(socket_path.c_str());
    click(4);
}

// A FIFO as the log, whose reader goes away mid-sweep: the writes fail, the program and the
// sweep go on.
TEST_F(Faults, LogFifoWhoseReaderLeavesMidSweep) {
    start_sim(20, {});
    connect_to(bench_, 20);
    ASSERT_NE(instrV, 0u);
    const std::string fifo = temp_path("faults", "log.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    choose_log_file(fifo);
    ASSERT_GT(fw, 0);

    start_sweep(40, 0, 1000, false); // no end by itself
    std::string received;
    ASSERT_TRUE(wait_until(
        [&] {
            char chunk[512];
            const ssize_t n = ::read(reader, chunk, sizeof chunk);
            if (n > 0)
                received.append(chunk, static_cast<std::size_t>(n));
            return received.find('\n') != std::string::npos;
        },
        kSweepLimit));
    // Whatever the program tells the operator about the failed writes is dismissed here.
    auto message = dismiss_next_message();
    ::close(reader);
    const std::size_t points = chart_points(CHARTS_ADC);
    ASSERT_TRUE(wait_until([&] { return chart_points(CHARTS_ADC) >= points + 3; }, kSweepLimit))
        << "the sweep stopped";
    EXPECT_EQ(CVI_WriteFile(fw, "x\n", 2), -1) << "a write with no reader fails";

    set_switch(PANEL_AUTORUN, false);
    wait_until_idle();
    if (fw > 0)
        click(22);
    std::remove(fifo.c_str());
    click(4);
}

// Longest the main thread may stand still while a peer holds the program's I/O.
constexpr long long kPeerStallMs = 100;

// A FIFO reader that is alive but reads nothing until it is told to, then drains for good.
class StalledFifoReader {
  public:
    explicit StalledFifoReader(const std::string& fifo)
        : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) {
        if (fd_ >= 0)
            ::fcntl(fd_, F_SETPIPE_SZ, 4096); // the smallest pipe: it fills at once
    }
    ~StalledFifoReader() {
        stop_ = true;
        if (drain_.joinable())
            drain_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    StalledFifoReader(const StalledFifoReader&) = delete;
    StalledFifoReader& operator=(const StalledFifoReader&) = delete;

    bool open() const { return fd_ >= 0; }
    // Fills what is left of the pipe, so the next write the program makes waits.
    bool fill(const std::string& fifo) {
        const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (filler < 0)
            return false;
        const std::string block(4096, '#');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        const bool full = errno == EAGAIN;
        ::close(filler);
        return full;
    }
    // The reader wakes up after this long, however the program behaves meanwhile.
    void wake_after(std::chrono::milliseconds sleep) {
        drain_ = std::thread([this, sleep] {
            const auto until = std::chrono::steady_clock::now() + sleep;
            while (!stop_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            char chunk[4096];
            while (!stop_) {
                if (::read(fd_, chunk, sizeof chunk) <= 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

  private:
    const int fd_;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

// The log is a FIFO whose reader stopped reading: the worker waits in its write, and Stop log
// neither waits for it nor leaves the sweep stuck.
TEST_F(Faults, StopLogWhileTheFifoReaderHasStoppedReadingNeverHoldsTheWindow) {
    start_sim(23, {});
    connect_to(bench_, 23);
    ASSERT_NE(instrV, 0u);
    const std::string fifo = temp_path("faults", "stalled.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    StalledFifoReader reader(fifo);
    ASSERT_TRUE(reader.open());
    choose_log_file(fifo);
    ASSERT_GT(fw, 0);
    ASSERT_TRUE(reader.fill(fifo));
    // Without the wake-up a close would wait this long for the worker's write.
    reader.wake_after(std::chrono::seconds(4));

    const std::size_t points = chart_points(CHARTS_ADC);
    start_sweep(40, 0, 1000, false);
    TickGaps gaps;
    ASSERT_TRUE(wait_until([&] { return chart_points(CHARTS_ADC) > points; }, kSweepLimit));
    QTest::qWait(800);
    ASSERT_EQ(chart_points(CHARTS_ADC), points + 1) << "the worker is not held by the FIFO";

    auto message = dismiss_next_message();
    click(22);
    EXPECT_EQ(fw, 0);
    // The sweep goes on without the log.
    ASSERT_TRUE(wait_until([&] { return chart_points(CHARTS_ADC) >= points + 3; }, kSweepLimit))
        << "the worker stayed in its write";
    std::printf("longest main-thread stall: %lld ms\n", gaps.worst_ms());
    EXPECT_LE(gaps.worst_ms(), kPeerStallMs) << "the main thread waited for the writer";
    EXPECT_FALSE(message->shown) << "a file the operator closed: " << message->text;
    set_switch(PANEL_AUTORUN, false);
    wait_until_idle();
    std::remove(fifo.c_str());
    click(4);
}

// What the board answered after its flood, as the record holds it.
std::vector<long> adc_reported_after_flood(const SimProcess& sim) {
    std::vector<long> counts;
    bool after = false;
    for (const Exchange& e : all_exchanges(sim)) {
        if (e.who == "board" && e.direction == "flood" && e.payload == "end")
            after = true;
        else if (after && e.who == "board" && e.direction == "tx")
            if (const auto report = report_of(e.payload))
                counts.push_back(report->adc);
    }
    return counts;
}

bool board_flood_is(const SimProcess& sim, const char* what) {
    const auto marks = payloads(all_exchanges(sim), "board", "flood");
    return std::find(marks.begin(), marks.end(), what) != marks.end();
}

// Firmware stuck in a print loop: short report lines as fast as the line takes them, far more
// than the program can show. The window keeps reacting, the oldest lines are given up, and the
// sweep takes the board's own reports again once the flood is over.
TEST_F(Faults, BoardFloodingShortLinesNeverHoldsTheWindow) {
    start_sim(24, {"--flood-after", "2", "--flood-ms", "2000"});
    connect_to(bench_, 24);
    ASSERT_NE(instrV, 0u);
    start_sweep(40, 0, 1000, false);
    TickGaps gaps;
    ASSERT_TRUE(wait_until([&] { return board_flood_is(*bench_.sim, "start"); }, kSweepLimit));
    ASSERT_TRUE(wait_until([&] { return board_flood_is(*bench_.sim, "end"); }, kSweepLimit));
    EXPECT_LE(gaps.worst_ms(), kPeerStallMs) << "the flood held the main thread";

    ASSERT_TRUE(wait_until(
        [&] {
            const auto counts = adc_reported_after_flood(*bench_.sim);
            return std::find(counts.begin(), counts.end(), static_cast<long>(adc.load())) !=
                   counts.end();
        },
        kSweepLimit))
        << "no report from after the flood was taken";
    const std::size_t points = chart_points(CHARTS_ADC);
    ASSERT_TRUE(wait_until([&] { return chart_points(CHARTS_ADC) >= points + 2; }, kSweepLimit))
        << "the sweep stopped";
    EXPECT_EQ(autorun, 1);
    std::printf("longest main-thread stall: %lld ms\n", gaps.worst_ms());
    EXPECT_LE(gaps.worst_ms(), kPeerStallMs) << "the flood's backlog held the main thread";
    set_switch(PANEL_AUTORUN, false);
    wait_until_idle();
    EXPECT_TRUE(bench_.sim->running());
    click(4);
}

// Kept to the end: it must still be there, not reading, when Quit closes the log.
StalledFifoReader* reader_at_quit = nullptr;

// Quit closes the log too; like Stop log, it must not wait for the writer.
TEST_F(Faults, QuitWhileTheFifoReaderHasStoppedReadingEndsAtOnce) {
    start_sim(25, {});
    connect_to(bench_, 25);
    ASSERT_NE(instrV, 0u);
    const std::string fifo = temp_path("faults", "stalled-at-quit.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto* reader = reader_at_quit = new StalledFifoReader(fifo);
    ASSERT_TRUE(reader->open());
    choose_log_file(fifo);
    ASSERT_GT(fw, 0);
    ASSERT_TRUE(reader->fill(fifo));
    std::remove(fifo.c_str()); // both ends are open; the name is no longer needed
    reader->wake_after(std::chrono::seconds(8));

    const std::size_t points = chart_points(CHARTS_ADC);
    start_sweep(40, 0, 1000, false);
    ASSERT_TRUE(wait_until([&] { return chart_points(CHARTS_ADC) > points; }, kSweepLimit));
    QTest::qWait(800);
    ASSERT_EQ(chart_points(CHARTS_ADC), points + 1) << "the worker is not held by the FIFO";
    set_switch(PANEL_AUTORUN, false); // lets Quit through with the worker still in its write
    EXPECT_GT(fw, 0);
    quit_due_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
}

// At exit, after the program's own shut-down.
void check_quit_was_prompt() {
    if (quit_due_by && std::chrono::steady_clock::now() > *quit_due_by) {
        std::fprintf(stderr, "Quit was not prompt: it waited for a writer or a read\n");
        _exit(1);
    }
    delete bench_at_quit;
    delete silent_at_quit;
}

} // namespace

// ---- Running GoogleTest inside the program ----

namespace {

const bool driver_installed = (sb::test::run_tests_inside_program(check_quit_was_prompt), true);

} // namespace
