// End to end on the simulated bench: the real program (its own main, worker thread and
// panels) driven through its widgets from inside its event loop, as an operator would, against
// sourcebench-sim as a separate process. What crossed the wire is checked against the
// simulator's record; the log file is checked line by line against what the meters and the
// board answered.
#include <gtest/gtest.h>

#include <cmath>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "operator.h"
#include "platform/system/runtime.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/qt/ui_widgets.h"
#include "platform/ui/ui.h"
#include "sim_process.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace {

using sb::test::Bench;
using sb::test::chart_points;
using sb::test::choose_log_file;
using sb::test::click;
using sb::test::connect_to;
using sb::test::double_of;
using sb::test::enabled;
using sb::test::exchanges;
using sb::test::file_lines;
using sb::test::frame_hex;
using sb::test::int_of;
using sb::test::kSweepLimit;
using sb::test::payloads;
using sb::test::reading_of;
using sb::test::set_switch;
using sb::test::SimProcess;
using sb::test::start_bench;
using sb::test::start_sweep;
using sb::test::sweep_ended;
using sb::test::text_of;
using sb::test::type_into;
using sb::test::wait_until;
using sb::test::widget;

std::string temp_path(const char* name) {
    return sb::test::temp_path("e2e", name);
}

// ---- The scenarios, in order: one program run, one operator session ----

Bench main_bench;

TEST(EndToEnd, OpenConnectsEverythingAndSwitchesThePanel) {
    main_bench = start_bench(3);
    ASSERT_FALSE(main_bench.pty.empty());
    connect_to(main_bench, 3);
    EXPECT_NE(instrV, 0u);
    EXPECT_NE(instrC, 0u);
    EXPECT_FALSE(enabled(5));
    for (int id : {4, 11, 2, 21, 20, 17, 19, 18})
        EXPECT_TRUE(enabled(id)) << id;
}

TEST(EndToEnd, SingleMeasurementShowsBothMetersAndTheBoardReport) {
    set_switch(PANEL_AUTORUN, false);
    click(2);
    EXPECT_EQ(text_of(PANEL_COUNT), "1");
    // The board's report is handled by the event loop after the callback returns.
    ASSERT_TRUE(wait_until([] { return mcu_meas_fin == 1; }));
    const auto all = exchanges(*main_bench.sim);
    const auto frames = payloads(all, "board", "rx");
    ASSERT_EQ(frames.size(), 1u) << "a single measurement sends no set-point";
    EXPECT_EQ(frames[0], frame_hex(MCU_MEAS_REQUEST));
    const auto volt_answers = payloads(all, "volt", "tx");
    ASSERT_EQ(volt_answers.size(), 1u);
    EXPECT_EQ(payloads(all, "volt", "rx").at(0), "MEAS:VOLT:DC? 10,0.0001\\n");
    EXPECT_EQ(text_of(PANEL_RESPONSE), reading_of(volt_answers[0]));
    EXPECT_DOUBLE_EQ(double_of(PANEL_VOLTAGE),
                     std::strtod(reading_of(volt_answers[0]).c_str(), nullptr));
    EXPECT_EQ(std::string(voltage_str), reading_of(volt_answers[0]));
    EXPECT_EQ(std::string(current_str), reading_of(payloads(all, "amp", "tx").at(0)));
    for (int chart : {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC})
        EXPECT_EQ(chart_points(chart), 0u) << "a single measurement plots nothing";
}

TEST(EndToEnd, LoggedSweepFromZeroToTenByFive) {
    const std::string log_path = temp_path("sweep.txt");
    std::remove(log_path.c_str());
    { std::ofstream(log_path) << "earlier run\n"; }
    choose_log_file(log_path);
    ASSERT_GT(fw, 0);
    EXPECT_FALSE(enabled(16));
    EXPECT_TRUE(enabled(22));

    const std::size_t records_before = exchanges(*main_bench.sim).size();
    const std::uint32_t clock_at_start = sb::clock();
    start_sweep(0, 5, 10, true);
    EXPECT_EQ(text_of(PANEL_COUNT), "0");
    for (int id : {11, 4, 3, 2})
        EXPECT_FALSE(enabled(id)) << id;
    EXPECT_EQ(int_of(PANEL_RUN_LED), 1);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    sb::test::settle();

    // The end-of-sweep state.
    EXPECT_EQ(input, 15);
    EXPECT_EQ(int_of(PANEL_AUTORUN), 0);
    EXPECT_FALSE(widget<QCheckBox>(mainPanel, PANEL_AUTORUN)->isChecked());
    for (int id : {11, 4, 3, 2})
        EXPECT_TRUE(enabled(id)) << id;
    EXPECT_EQ(text_of(PANEL_COUNT), "3");
    EXPECT_EQ(int_of(PANEL_SETPOINT), 10);
    for (int chart : {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC})
        EXPECT_EQ(chart_points(chart), 3u);

    // On the wire: the first pass of a sweep sets the board even though 0 equals the last
    // set-point sent (none yet); then 5 and 10.
    auto all = exchanges(*main_bench.sim);
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(records_before));
    const std::vector<std::string> expected_frames = {frame_hex(0),  frame_hex(MCU_MEAS_REQUEST),
                                                      frame_hex(5),  frame_hex(MCU_MEAS_REQUEST),
                                                      frame_hex(10), frame_hex(MCU_MEAS_REQUEST)};
    EXPECT_EQ(payloads(all, "board", "rx"), expected_frames);

    // The log: the earlier line stays, then one line per measurement, each from the answers
    // that measurement got.
    const auto lines = file_lines(log_path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "earlier run");
    const auto reports = payloads(all, "board", "tx");
    const auto volts = payloads(all, "volt", "tx");
    const auto amps = payloads(all, "amp", "tx");
    ASSERT_EQ(reports.size(), 3u);
    ASSERT_EQ(volts.size(), 3u);
    ASSERT_EQ(amps.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        long report_adc = 0;
        long report_dac = 0;
        ASSERT_EQ(std::sscanf(reports[i].c_str(), "A%ld D%ld", &report_adc, &report_dac), 2);
        std::istringstream line(lines[i + 1]);
        long dac_field = 0;
        long adc_field = 0;
        std::string volt_field;
        std::string amp_field;
        unsigned long elapsed = 0;
        line >> dac_field >> adc_field >> volt_field >> amp_field >> elapsed;
        EXPECT_EQ(dac_field, report_dac);
        EXPECT_EQ(adc_field, report_adc);
        EXPECT_EQ(volt_field, reading_of(volts[i]));
        EXPECT_EQ(amp_field, reading_of(amps[i]));
        EXPECT_EQ(lines[i + 1], std::to_string(dac_field) + " " + std::to_string(adc_field) + " " +
                                    volt_field + " " + amp_field + " " + std::to_string(elapsed));
        if (i == 0) { // no sweep measurement before: the time since the program started
            EXPECT_GE(elapsed, clock_at_start);
            EXPECT_LE(elapsed, sb::clock());
        } else { // a new set-point each pass: 1 s settle, the reply poll and the pause
            EXPECT_GE(elapsed, 1200u);
        }
    }
    EXPECT_EQ(dac, 10);

    click(22);
    EXPECT_EQ(fw, 0);
    EXPECT_TRUE(enabled(16));
    EXPECT_FALSE(enabled(22));
    std::remove(log_path.c_str());
}

TEST(EndToEnd, FinalBelowStartEndsTheSweepWithoutMeasuring) {
    const auto before = exchanges(*main_bench.sim).size();
    start_sweep(100, 5, 50, true);
    ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
    EXPECT_EQ(text_of(PANEL_COUNT), "0");
    EXPECT_EQ(exchanges(*main_bench.sim).size(), before);
    EXPECT_EQ(input, 100);
}

TEST(EndToEnd, ConsoleAsksTheVoltmeterWhoItIs) {
    type_into(PANEL_COMMAND, "*IDN?");
    click(17);
    click(18);
    // The read answers off the main thread, the buttons dimmed until it has.
    ASSERT_TRUE(wait_until([] { return enabled(18); }));
    EXPECT_NE(text_of(PANEL_RESPONSE).find(','), std::string::npos) << text_of(PANEL_RESPONSE);
    EXPECT_EQ(payloads(exchanges(*main_bench.sim), "volt", "rx").back(), "*IDN?\\n");
}

TEST(EndToEnd, ReplyThatNeverComesHoldsThePassUntilALaterReportArrives) {
    click(4); // close the main bench
    Bench dropping = start_bench(4, {"--drop-every", "2"});
    connect_to(dropping, 4);
    ASSERT_NE(instrV, 0u);
    const std::size_t points_before = chart_points(CHARTS_ADC);
    start_sweep(0, 1, 1000000, true);
    // The second request goes unanswered: the loop waits (up to its time-out).
    ASSERT_TRUE(wait_until([] { return text_of(PANEL_COUNT) == "2"; }, kSweepLimit));
    QTest::qWait(1500);
    EXPECT_EQ(text_of(PANEL_COUNT), "2");
    EXPECT_EQ(mcu_meas_fin, 0);
    EXPECT_EQ(autorun, 1);
    EXPECT_EQ(chart_points(CHARTS_ADC), points_before + 1);

    // The operator stops the sweep and takes a single measurement; its report ends the wait,
    // and the held pass completes with it.
    set_switch(PANEL_AUTORUN, false);
    click(2);
    ASSERT_TRUE(wait_until([&] { return chart_points(CHARTS_ADC) == points_before + 2; }));
    EXPECT_EQ(text_of(PANEL_COUNT), "3");
    EXPECT_EQ(autorun, 0);
    QTest::qWait(600);
    EXPECT_EQ(chart_points(CHARTS_ADC), points_before + 2);
    click(4);
}

TEST(EndToEnd, SwitchingOffMidSweepGivesExactlyOneMoreMeasuredPass) {
    // A slow report keeps the second pass in its reply wait while the operator acts.
    Bench slow = start_bench(5, {"--reply-delay-ms", "800"});
    connect_to(slow, 5);
    const std::size_t points_before = chart_points(CHARTS_ADC);
    start_sweep(20, 0, 1000, false); // never ends by itself
    ASSERT_TRUE(wait_until([] { return text_of(PANEL_COUNT) == "2"; }, kSweepLimit));
    set_switch(PANEL_AUTORUN, false);
    // The panel goes idle at once; the loop finishes the pass it is in, then owes one more.
    EXPECT_EQ(int_of(PANEL_RUN_LED), 0);
    for (int id : {11, 4, 3, 2})
        EXPECT_TRUE(enabled(id)) << id;
    EXPECT_EQ(autorun, 1);
    ASSERT_TRUE(wait_until([] { return autorun == 0; }, kSweepLimit));
    ASSERT_TRUE(wait_until([&] { return chart_points(CHARTS_ADC) == points_before + 3; }));
    QTest::qWait(1500); // longer than a pass: nothing more may come
    EXPECT_EQ(text_of(PANEL_COUNT), "3");
    EXPECT_EQ(chart_points(CHARTS_ADC), points_before + 3);
    EXPECT_EQ(payloads(exchanges(*slow.sim), "board", "rx").size(), 4u)
        << "one set-point frame and three requests";
    click(4);
}

// The voltage display of the last logged sweep point, before its connection closed.
double voltage_shown = 0;

// One logged sweep point against a bench with these meter faults; returns the log line.
std::string log_one_sweep_point(int com_port, const std::string& fault, Bench& bench) {
    bench = start_bench(com_port, {"--meter-fault", fault});
    connect_to(bench, com_port);
    const std::string log_path = temp_path(fault.c_str());
    std::remove(log_path.c_str());
    choose_log_file(log_path);
    start_sweep(7, 1, 7, true);
    EXPECT_TRUE(wait_until(sweep_ended, kSweepLimit));
    click(22);
    voltage_shown = double_of(PANEL_VOLTAGE);
    click(4);
    const auto lines = file_lines(log_path);
    std::remove(log_path.c_str());
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0];
}

TEST(EndToEnd, CrLfAnswersKeepTheirCarriageReturnInTheReadingAndTheLog) {
    Bench bench;
    const std::string line = log_one_sweep_point(6, "crlf", bench);
    const auto volts = payloads(exchanges(*bench.sim), "volt", "tx");
    ASSERT_EQ(volts.size(), 1u);
    const std::string reading = reading_of(volts[0]);
    ASSERT_EQ(reading.back(), '\r');
    EXPECT_NE(line.find(reading + " "), std::string::npos) << line;
    EXPECT_EQ(std::string(voltage_str), reading);
    EXPECT_DOUBLE_EQ(voltage_shown, std::strtod(reading.c_str(), nullptr));
}

TEST(EndToEnd, MetersThatNeverAnswerGiveMissingReadingsAfterTheirTimeOut) {
    Bench bench;
    const std::string line = log_one_sweep_point(7, "no-answer", bench);
    EXPECT_STREQ(voltage_str, "");
    EXPECT_STREQ(current_str, "");
    // dac, adc, two empty readings, elapsed: three spaces in a row.
    EXPECT_NE(line.find("   "), std::string::npos) << line;
    // Missing, not 0 V: a dash on the displays and a gap in the charts.
    EXPECT_TRUE(std::isnan(voltage_shown));
    sb::test::settle();
    for (int display : {PANEL_VOLTAGE, PANEL_CURRENT}) {
        EXPECT_TRUE(std::isnan(double_of(display))) << display;
        EXPECT_EQ(widget<sb::ui::NumericIndicator>(mainPanel, display)->text().toStdString(),
                  "\u2014")
            << display;
    }
    for (int chart : {CHARTS_CURRENT, CHARTS_VOLTAGE}) {
        const auto* plot = widget<sb::ui::StripChart>(chartPanel, chart);
        ASSERT_GT(plot->point_count(), 0u);
        EXPECT_TRUE(std::isnan((plot->graph(0)->data()->constEnd() - 1)->value)) << chart;
    }
}

} // namespace

// ---- Running GoogleTest inside the program ----

namespace {

const bool driver_installed =
    (sb::test::run_tests_inside_program([] { main_bench.sim.reset(); }), true);

} // namespace
