// What the operator meets when setting the board: the write button, the first point of every
// sweep, a sweep restarted at the worst moment, and the MCU command button. The real program
// (its own main, worker thread and panels) driven through its widgets from inside its event
// loop, against the simulated bench; the wire is checked against the simulator's record and
// the log line by line. Each scenario is its own program run (GTEST_FILTER from the test).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "log_lines.h"
#include "operator.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/ui.h"
#include "state/run_record.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace {

using namespace sb::test;

constexpr std::chrono::milliseconds kQuiet{300};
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

std::string notice_shown() {
    settle();
    return widget<QLineEdit>(mainPanel, PANEL_NOTICE)->text().toStdString();
}

// ---- Set-point 131072: its frame is the measurement request ----

TEST(SetPoint, TheMeasurementRequestValueIsNeverWrittenNorSwept) {
    Bench bench = start_bench(21);
    connect_to(bench, 21);
    ASSERT_NE(instrV, 0u);
    set_switch(PANEL_AUTORUN, false);

    struct WriteCase {
        std::int32_t value;
        bool refused;
    };
    for (const WriteCase& c :
         {WriteCase{131071, false}, WriteCase{MCU_MEAS_REQUEST, true}, WriteCase{131073, false}}) {
        SCOPED_TRACE(c.value);
        const std::size_t from = record_size(*bench.sim);
        const std::int32_t input_before = input;
        type_into(PANEL_SETPOINT, std::to_string(c.value));
        // Armed only where a box must come: an armed watcher waits for the next one.
        auto message = c.refused ? dismiss_next_message() : std::make_shared<MessageSeen>();
        click(11);
        settle();
        if (c.refused) {
            EXPECT_TRUE(message->shown);
            EXPECT_EQ(message->title, "Error");
            EXPECT_NE(message->text.find("131072"), std::string::npos) << message->text;
            EXPECT_NE(message->text.find("measurement request"), std::string::npos)
                << message->text;
            EXPECT_EQ(notice_shown(), message->text);
            EXPECT_NE(message->text.find("write 131071 or 131073"), std::string::npos)
                << message->text;
            EXPECT_EQ(input, input_before);
            QTest::qWait(static_cast<int>(kQuiet.count()));
            EXPECT_TRUE(frames_since(*bench.sim, from).empty()) << "nothing goes to the board";
        } else {
            EXPECT_FALSE(message->shown) << message->text;
            EXPECT_EQ(input, c.value);
            ASSERT_TRUE(wait_until([&] { return !frames_since(*bench.sim, from).empty(); }));
            EXPECT_EQ(frames_since(*bench.sim, from), frames_of({c.value}));
            // 131073 comes after the refusal: a write that went out ends its complaint.
            EXPECT_EQ(notice_shown(), "");
            EXPECT_NE(
                text_of(PANEL_STATUS_BAR).find("Set-point " + std::to_string(c.value) + " written"),
                std::string::npos)
                << text_of(PANEL_STATUS_BAR);
        }
    }

    const std::string log_path = temp_path("operation", "request-value.txt");
    EXPECT_EQ(text_of(PANEL_LOG_FILE), "Not logging");
    start_logging(log_path);
    struct SweepCase {
        std::int32_t start;
        std::int32_t step;
        std::int32_t final_value;
        std::vector<std::int32_t> measured;
        bool told_why; // ended at 131072 rather than past the final value
    };
    const SweepCase sweeps[] = {
        {131070, 1, 131080, {131070, 131071}, true},
        {131060, 4, 131080, {131060, 131064, 131068}, true},
        {131074, -1, 131080, {131074, 131073}, true}, // runs away downwards onto it
        {MCU_MEAS_REQUEST, 1, 131080, {}, true},
        {MCU_MEAS_REQUEST, 0, MCU_MEAS_REQUEST, {}, true},
        {131069, 4, 131080, {131069, 131073, 131077}, false}, // steps over it
    };
    for (const SweepCase& c : sweeps) {
        SCOPED_TRACE(std::to_string(c.start) + " by " + std::to_string(c.step));
        const std::size_t from = record_size(*bench.sim);
        const std::size_t lines_before = file_lines(log_path).size();
        start_sweep(c.start, c.step, c.final_value, true);
        if (!c.measured.empty()) { // else the sweep may have ended already
            // No old notice; only the one that says a downward sweep has no end of its own.
            EXPECT_EQ(notice_shown(), c.step < 0 ? "This sweep will not end by itself: the step "
                                                   "is negative and the final value is above "
                                                   "the start; switch Sweep off to stop"
                                                 : "");
        }
        ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
        wait_until_idle();
        EXPECT_FALSE(widget<QCheckBox>(mainPanel, PANEL_AUTORUN)->isChecked());
        EXPECT_EQ(int_of(PANEL_RUN_LED), 0);
        EXPECT_EQ(text_of(PANEL_COUNT), std::to_string(c.measured.size()));

        std::vector<std::string> expected;
        std::vector<long> expected_dacs;
        for (std::int32_t v : c.measured) {
            expected.push_back(frame_hex(v));
            expected.push_back(kRequest);
            expected_dacs.push_back(v);
        }
        EXPECT_EQ(frames_since(*bench.sim, from), expected);
        EXPECT_EQ(dacs_of(log_path, lines_before), expected_dacs);
        const std::string notice = notice_shown();
        if (c.told_why) {
            EXPECT_EQ(input, MCU_MEAS_REQUEST);
            EXPECT_NE(notice.find("131072"), std::string::npos) << notice;
            EXPECT_NE(notice.find("measurement request"), std::string::npos) << notice;
        } else {
            EXPECT_EQ(notice, "");
        }
    }
    // Every sweep's events have passed through the status bar: the log's name is still shown.
    EXPECT_EQ(text_of(PANEL_LOG_FILE), "Logging to " + log_path);
    click(22);
    EXPECT_EQ(text_of(PANEL_LOG_FILE), "Not logging");
    std::remove(log_path.c_str());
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

        // The exports and the X-Y charts place each point at the set-point the board had,
        // which the simulated board reports back as its DAC.
        const std::vector<PointRecord> records = point_records();
        ASSERT_GE(records.size(), dacs.size());
        for (std::size_t i = 0; i < dacs.size(); ++i) {
            const PointRecord& point = records[records.size() - dacs.size() + i];
            EXPECT_EQ(point.setpoint, dacs[i]) << i;
        }
    }
    click(22);
    std::remove(log_path.c_str());
}

// ---- How a sweep ends ----

std::string progress_shown() {
    return text_of(PANEL_SWEEP_PROGRESS);
}

TEST(SweepEnd, ASweepThatCannotEndByItselfSaysSoWhenItStarts) {
    Bench bench = start_bench(25);
    connect_to(bench, 25);
    ASSERT_NE(instrV, 0u);
    struct EndCase {
        bool steps;
        std::int32_t start;
        std::int32_t step;
        std::int32_t final_value;
        const char* cause; // nullptr: it ends by itself
    };
    const EndCase cases[] = {
        {true, 10, 0, 20, "the step is 0"},
        {true, 10, -1, 20, "the step is negative and the final value is above the start"},
        {true, 10, -1, 10, "the step is negative and the final value is the start"},
        {false, 10, 5, 20, "the step switch is off"},
        {true, 10, 5, 20, nullptr},
        {true, 30, 5, 20, nullptr}, // starts above its final value: over at once
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " by " + std::to_string(c.step) + " to " +
                     std::to_string(c.final_value) + (c.steps ? "" : ", not stepping"));
        start_sweep(c.start, c.step, c.final_value, c.steps);
        if (c.cause) {
            EXPECT_EQ(notice_shown(), std::string("This sweep will not end by itself: ") + c.cause +
                                          "; switch Sweep off to stop");
            EXPECT_EQ(progress_shown(), "Point 0, no end");
            if (&c == &cases[0]) { // the measured points say so too
                ASSERT_TRUE(wait_until([] { return progress_shown().rfind("Point 1", 0) == 0; },
                                       kSweepLimit));
                const std::string progress = progress_shown();
                EXPECT_NE(progress.find(" elapsed, no end"), std::string::npos) << progress;
            }
            EXPECT_EQ(autorun, 1);
            set_switch(PANEL_AUTORUN, false);
        } else {
            EXPECT_EQ(notice_shown(), "");
            EXPECT_EQ(progress_shown().find("no end"), std::string::npos) << progress_shown();
        }
        ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
        wait_until_idle();
        const std::string progress = progress_shown();
        EXPECT_EQ(progress.find("no end"), std::string::npos) << progress;
        EXPECT_EQ(progress.find(c.cause ? "Stopped after " : "Done: "), 0u) << progress;
    }
}

TEST(SweepEnd, ReturnToZeroSendsTheZeroFrameOnlyWhenChosen) {
    Bench bench = start_bench(26);
    connect_to(bench, 26);
    ASSERT_NE(instrV, 0u);
    EXPECT_EQ(int_of(PANEL_RETURN_TO_ZERO), 0) << "off unless the operator asks";
    struct ZeroCase {
        const char* what;
        bool chosen;
        bool switched_off; // else it ends by itself
    };
    const ZeroCase cases[] = {
        {"not chosen", false, false},
        {"chosen, the sweep ends by itself", true, false},
        {"chosen, the operator switches the sweep off", true, true},
    };
    const std::string zero = frame_hex(0);
    for (const ZeroCase& c : cases) {
        SCOPED_TRACE(c.what);
        set_switch(PANEL_RETURN_TO_ZERO, c.chosen);
        const std::size_t from = record_size(*bench.sim);
        if (c.switched_off) {
            start_sweep(10, 10, 1000, true);
            ASSERT_TRUE(
                wait_until([] { return progress_shown().rfind("Point 1", 0) == 0; }, kSweepLimit));
            set_switch(PANEL_AUTORUN, false); // one more pass, then the end
        } else {
            start_sweep(10, 10, 20, true);
        }
        ASSERT_TRUE(wait_until(sweep_ended, kSweepLimit));
        wait_until_idle();
        const auto frames = frames_since(*bench.sim, from);
        ASSERT_GE(frames.size(), 3u);
        EXPECT_EQ(frames[0], frame_hex(10));
        if (!c.chosen) {
            EXPECT_EQ(frames.back(), kRequest) << "nothing after the last pass";
            EXPECT_EQ(std::count(frames.begin(), frames.end(), zero), 0);
            EXPECT_EQ(int_of(PANEL_SETPOINT), 20);
            continue;
        }
        // The 0 frame once, after the last pass's request.
        EXPECT_EQ(frames.back(), zero);
        EXPECT_EQ(frames[frames.size() - 2], kRequest);
        EXPECT_EQ(std::count(frames.begin(), frames.end(), zero), 1);
        EXPECT_EQ(int_of(PANEL_SETPOINT), 0);
        EXPECT_EQ(input, 0);
        EXPECT_EQ(lastInput, 0);
        QTest::qWait(static_cast<int>(kQuiet.count()));
        EXPECT_EQ(frames_since(*bench.sim, from), frames) << "and nothing after it";
    }
}

// ---- The MCU command button ----

TEST(McuCommand, SendToMcuSaysInThePanelWhyNothingIsSent) {
    Bench bench = start_bench(24);
    connect_to(bench, 24);
    ASSERT_NE(instrV, 0u);
    EXPECT_EQ(notice_shown(), "");
    type_into(PANEL_COMMAND, "RESET");
    const std::size_t from = record_size(*bench.sim);
    click(21);
    const std::string notice = notice_shown();
    EXPECT_NE(notice.find("Not sent"), std::string::npos) << notice;
    EXPECT_NE(notice.find("10-byte"), std::string::npos) << notice;
    QTest::qWait(static_cast<int>(kQuiet.count()));
    EXPECT_TRUE(frames_since(*bench.sim, from).empty());
    EXPECT_TRUE(enabled(21)) << "the button keeps its dimming";
    EXPECT_EQ(text_of(PANEL_COMMAND), "RESET");
}

// ---- Saving the charts ----

// The charts window has no status bar of its own: the main panel's says what a save wrote.
TEST(ChartsSave, SaveCsvAndSavePngSayInTheStatusBarWhatTheyWrote) {
    const auto status_bar = [] {
        settle();
        char text[512] = {};
        GetCtrlVal(mainPanel, PANEL_STATUS_BAR, text);
        return std::string(text);
    };
    for (const int button : {CHARTS_SAVE_CSV, CHARTS_SAVE_PNG}) {
        SCOPED_TRACE(button);
        const std::string path =
            temp_path("charts", button == CHARTS_SAVE_CSV ? "points.csv" : "picture.png");
        std::remove(path.c_str());
        when_modal_appears([path](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(path));
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        });
        QWidget* save = sb::ui::control_widget(chartPanel, button);
        ASSERT_NE(save, nullptr);
        QTest::mouseClick(save, Qt::LeftButton);
        const std::string shown = status_bar();
        EXPECT_NE(shown.find("Charts saved to " + path), std::string::npos) << shown;
        EXPECT_EQ(std::remove(path.c_str()), 0) << "nothing was written to " << path;
    }
}

} // namespace

// ---- Running GoogleTest inside the program ----

namespace {

const bool driver_installed = (sb::test::run_tests_inside_program(), true);

} // namespace
