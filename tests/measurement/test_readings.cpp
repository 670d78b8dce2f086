// Readings a lab can trust, on the real panels with scripted meters on loopback sockets: what
// each kind of meter answer becomes on the displays, in the charts and in the log; a comma
// locale; log lines on a full disk; the loop's edge cases; the meter lock around the set-point
// settling and a single measurement that meets the loop's last pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>

#include "app/chart_panel.h"
#include "links/meter_console.h"
#include "links_bench.h"
#include "logging/results_csv.h"
#include "logging/run_description.h"
#include "measurement/acquisition.h"
#include "measurement/measure.h"
#include "measurement/run_control.h"
#include "platform/system/files.h"
#include "platform/ui/qt/ui_widgets.h"
#include "platform/ui/ui_model.h"
#include "platform/visa/session.h"
#include "state/readings.h"
#include "state/run_record.h"
#include "state/shared_state.h"

namespace sb::test {
namespace {

using namespace std::chrono_literals;

// Short, so that the answers that never end cost little; the program itself uses 5000 ms.
constexpr std::uint32_t kTestMeterTimeoutMs = 400;
// The em dash the indicators show in place of a missing reading. It is compared with
// toStdString(), which gives UTF-8, so the comparison is on the encoded bytes.
constexpr char kMissing[] = "\u2014";

// Splits at each single space and keeps empty fields: "0 0  2.5 1450" gives five fields with the
// third empty, and an empty line gives one empty field. The tests rely on this to tell a column
// left empty from a column left out.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ' ')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// Reads in binary, so a CR from a meter stays part of its line. Text after the last line feed
// counts as a line too, and a file that is absent or empty gives an empty vector.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(all, line))
        lines.push_back(line);
    return lines;
}

// Unlike lines_of, this keeps the line feeds, so a comparison also catches a half-written last
// line.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The process id in the name keeps test processes that run at the same time from sharing a file.
// Nothing is created here, and the tests remove the file themselves.
std::string temp_file(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("sb-readings-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

// The base of the panel tests: it works on the program's own globals (fw, filename, com_enable,
// instrV, instrC), which live as long as the process, so what a test changes has to be put back
// before the next one. A typical test opens the meters, queues answers, starts a sweep or a single
// measurement through the button callback, and then reads the displays, charts and log.
class ReadingsTest : public LinksBench {
  protected:
    void SetUp() override {
        LinksBench::SetUp();
        com_enable = 0; // no board: the loop goes on at once, with dac and adc at 0
        // The resource manager session has to exist before open_meters, which passes defaultRM to
        // viOpen.
        ASSERT_EQ(viOpenDefaultRM(&defaultRM), VI_SUCCESS);
        // The counter is text that tests read with std::stoi or compare with a fixed number, so it
        // starts from a known "0".
        SetCtrlVal(mainPanel, PANEL_COUNT, "0");
    }

    // Puts the shared globals back before the base class takes its part down. The log is closed
    // here when a test stopped before closing it itself.
    void TearDown() override {
        if (fw > 0)
            CVI_CloseFile(fw);
        // Cleared even after a close, because a positive fw is what marks a log as open.
        fw = 0;
        com_enable = 1;
        reset_missing_readings();
        LinksBench::TearDown();
    }

    // Connects both instruments to the scripted meters and returns once both sides see the
    // connection. A test has to queue its answers before it measures, or the read waits out the
    // time-out.
    void open_meters() {
        ASSERT_EQ(viOpen(defaultRM, volt_.resource().c_str(), 0, 0, &instrV), VI_SUCCESS);
        ASSERT_EQ(viOpen(defaultRM, amp_.resource().c_str(), 0, 0, &instrC), VI_SUCCESS);
        // Without the short time-out, an answer that lacks its line feed would hold the test for
        // the session's own time-out instead of 400 ms.
        viSetAttribute(instrV, VI_ATTR_TMO_VALUE, kTestMeterTimeoutMs);
        viSetAttribute(instrC, VI_ATTR_TMO_VALUE, kTestMeterTimeoutMs);
        ASSERT_TRUE(
            wait_until([&] { return volt_.connections() == 1 && amp_.connections() == 1; }));
        // The console as after Open.
        SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 0, 8, 4, 11, 2, 21, 20, 17, 19, 18);
    }

    // Opens for appending, so lines of an earlier run would stay in the file; the tests that count
    // lines remove the path first.
    void start_logging(const std::string& path) {
        fw = CVI_OpenFile(path.c_str(), FILE_WRITE_ONLY, FILE_APPEND, FILE_ASCII);
        ASSERT_GT(fw, 0) << path;
        // The program keeps the log's handle and its path in two globals, and both are set here as
        // for a log that is really open.
        std::snprintf(filename, sizeof filename, "%s", path.c_str());
    }

    // A sweep that measures `setpoint` once per pass and never ends by itself.
    void hold_sweep_at(int setpoint) {
        // Start and final value are equal, the step is 0 and stepping is off, so the end test is
        // not met. To end the sweep, a test sets PANEL_AUTORUN to 0 and runs one more
        // acquisition_pass, which still takes a measurement.
        SetCtrlVal(mainPanel, PANEL_AUTORUN, 1);
        SetCtrlVal(mainPanel, PANEL_AUTO_STEP, 0);
        SetCtrlVal(mainPanel, PANEL_START, setpoint);
        SetCtrlVal(mainPanel, PANEL_STEP, 0);
        SetCtrlVal(mainPanel, PANEL_FINAL, setpoint);
        // The commit starts the sweep but takes no reading; readings come from the
        // acquisition_pass calls that follow, on the test's own thread.
        btn_meas_call(mainPanel, kMeasureButton, EVENT_COMMIT, nullptr, 0, 0);
        ASSERT_EQ(autorun.load(), 1);
    }

    // The number behind the indicator, as GetCtrlVal gives it. A missing reading comes out as NaN,
    // so compare it through expect_value or std::isnan.
    static double display(int control) {
        double value = 0;
        GetCtrlVal(mainPanel, control, &value);
        return value;
    }
    // The text the operator sees, with its unit and number of digits, where display() gives the
    // bare number.
    static std::string display_text(int control) {
        settle();
        return widget<sb::ui::NumericIndicator>(mainPanel, control)->text().toStdString();
    }
    // Gives the newest value of the strip chart, or none for a chart without points. A point whose
    // value is NaN is still a point: it comes back as NaN and not as nullopt.
    static std::optional<double> last_chart_value(int chart) {
        settle();
        const auto* plot = widget<sb::ui::StripChart>(chartPanel, chart);
        // Stepping back from constEnd() is valid only when the container holds something.
        if (plot->point_count() == 0)
            return std::nullopt;
        return (plot->graph(0)->data()->constEnd() - 1)->value;
    }
    static std::string counter() {
        char text[64] = {};
        GetCtrlVal(mainPanel, PANEL_COUNT, text);
        return text;
    }

    // Members, so that the meters outlive the test body and still answer or accept a close during
    // TearDown.
    ScriptedMeter volt_;
    ScriptedMeter amp_;
};

// NaN is unequal to itself, so EXPECT_DOUBLE_EQ would fail for two missing readings; an expected
// NaN therefore asks for NaN.
void expect_value(double got, double expected, const char* what) {
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    else
        EXPECT_DOUBLE_EQ(got, expected) << what;
}

// ---- What a meter's answer becomes ----

struct AnswerCase {
    // One answer of the voltmeter and the four places where it shows up. The response and the log
    // field are separate because they differ: "1.5 V" appears whole in the response, but in the
    // log its space would make six columns out of five.
    const char* name;
    std::optional<std::string> answer; // none: the meter says nothing
    double value;                      // on the display; NaN: missing
    std::string response;              // PANEL_RESPONSE
    std::string log_field;
};

// Runs one sweep across the whole table, one pass per answer, so that what an odd answer leaves
// behind would spoil the case after it. The ammeter answers 2.5 throughout, which shows that a bad
// voltmeter answer does not touch the other reading.
TEST_F(ReadingsTest, EachKindOfAnswerReachesDisplayChartResponseAndLogAsItShould) {
    open_meters();
    const std::string log_path = temp_file("answers.txt");
    std::remove(log_path.c_str());
    start_logging(log_path);
    hold_sweep_at(0);
    // The longest accepted answer in the table has 63 characters. These 100 digits fit the
    // 256-byte read but are too long for a reading, so they are shown, line feed included, and not
    // used.
    const std::string overlong = std::string(100, '7') + "\n";
    // Longer than one read: 256 of the 300 digits are shown, and the other 44 with their line feed
    // have to be dropped before the next query. The last case, 4.5, fails if they are not.
    const std::string over_cap = std::string(300, '8') + "\n";
    // Answers without a line feed count as missing even when they look like numbers: "+2.75E" is a
    // cut exponent that a lenient parser would take for 2.75, and nothing tells a whole "5.125"
    // from the start of a longer number.
    const AnswerCase cases[] = {
        {"plain reading", "1.5\n", 1.5, "1.5", "1.5"},
        {"CR LF keeps its CR", "+1.0E-03\r\n", 1.0e-3, "+1.0E-03\r", "+1.0E-03\r"},
        {"63 characters", "+" + std::string(61, '0') + "2\n", 2.0, "+" + std::string(61, '0') + "2",
         "+" + std::string(61, '0') + "2"},
        {"no line feed before the time-out", "5.125", NAN, "", ""},
        {"cut before its exponent", "+2.75E", NAN, "", ""},
        {"no answer at all", std::nullopt, NAN, "", ""},
        {"line feed only", "\n", NAN, "", ""},
        {"not a number: kept in the log", "abc\n", NAN, "abc", "abc"},
        {"a space inside: field left empty", "1.5 V\n", NAN, "1.5 V", ""},
        {"a tab inside", "1.5\t2\n", NAN, "1.5\t2", ""},
        {"overlong: refused, shown as it came", overlong, NAN, overlong, ""},
        {"past the read's 256 bytes", over_cap, NAN, over_cap.substr(0, 256), ""},
        {"and the next answer is itself", "4.5\n", 4.5, "4.5", "4.5"},
    };
    std::size_t lines_before = 0;
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // With nothing queued the voltmeter stays silent, and the pass goes on after the 400 ms
        // time-out.
        if (c.answer)
            volt_.answer_next_line_with(*c.answer);
        amp_.answer_next_line_with("2.5\n");
        const std::string count_before = counter();
        acquisition_pass();

        EXPECT_EQ(counter(), std::to_string(std::stoi(count_before) + 1)) << "counter advances";
        expect_value(display(PANEL_VOLTAGE), c.value, "display");
        if (std::isnan(c.value))
            EXPECT_EQ(display_text(PANEL_VOLTAGE), kMissing);
        else
            EXPECT_NE(display_text(PANEL_VOLTAGE), kMissing);
        // A missing reading still has to add a chart point. Its NaN times 1000 is NaN again, which
        // is what the comparison below asks for; real values are charted times 1000, so 1.5
        // becomes 1500.
        const auto chart = last_chart_value(CHARTS_VOLTAGE);
        ASSERT_TRUE(chart.has_value());
        expect_value(*chart, 1000.0 * c.value, "chart");
        EXPECT_EQ(response(), c.response);
        EXPECT_DOUBLE_EQ(display(PANEL_CURRENT), 2.5);

        const auto lines = lines_of(log_path);
        // Exactly one line per pass, also for a missing reading; a pass that wrote none would
        // leave the size where it was.
        ASSERT_EQ(lines.size(), lines_before + 1);
        lines_before = lines.size();
        const auto fields = split_fields(lines.back());
        // An empty field still has its spaces on both sides, so the line keeps five columns and
        // the ammeter and time columns stay in place.
        ASSERT_EQ(fields.size(), 5u) << lines.back();
        EXPECT_EQ(fields[2], c.log_field);
        EXPECT_EQ(fields[3], "2.5");
        // The missing flag has to agree with the NaN on the display, also for "abc", which keeps
        // its text in the log.
        EXPECT_EQ(bool(take_measurement_result().missing & MISSING_VOLTAGE), std::isnan(c.value));
    }
    std::remove(log_path.c_str());
}

// Calls measure() directly, without a sweep or a log. The answer is 1048576 nines, of which the
// response shows the first 256; the rest is still arriving while the program gives the answer up,
// so the second measurement proves that the connection is in step again.
TEST_F(ReadingsTest, MegabyteAnswerIsRefusedAndItsRestIsNotTakenForTheNextAnswer) {
    open_meters();
    volt_.answer_next_line_with(std::string(1 << 20, '9') + "\n");
    amp_.answer_next_line_with("2.5\n");
    measure();
    EXPECT_TRUE(std::isnan(display(PANEL_VOLTAGE)));
    // The text kept for the log is emptied for a refused answer, so neither a piece of it nor the
    // earlier reading can reach a log line.
    EXPECT_STREQ(voltage_str, "");
    EXPECT_EQ(response(), std::string(256, '9'));

    volt_.answer_next_line_with("1.25\n");
    amp_.answer_next_line_with("2.5\n");
    measure();
    EXPECT_STREQ(voltage_str, "1.25");
    EXPECT_DOUBLE_EQ(display(PANEL_VOLTAGE), 1.25);
}

// ---- A comma locale ----

constexpr char kCommaLocale[] = "de_DE.UTF-8";

// Asks newlocale for a separate locale object, so the locale of the process does not change. A
// null object is the sign that the name cannot be loaded.
bool locale_exists(const char* name) {
    locale_t probe = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (probe)
        freelocale(probe);
    return probe != static_cast<locale_t>(0);
}

// Makes de_DE.UTF-8 when the system lacks it: compiled into a folder of the test's own and
// found through LOCPATH, since this process has already mapped the system's locale archive.
bool comma_locale_available() {
    if (locale_exists(kCommaLocale))
        return true;
    // Removes the folder when the process ends. The static below keeps it until then, because
    // LOCPATH goes on pointing into it.
    struct Folder {
        std::string path;
        ~Folder() {
            if (!path.empty())
                std::filesystem::remove_all(path);
        }
    };
    // A function-local static runs its initialiser once, so later calls reuse one folder. mkdtemp
    // writes the final name into pattern, which is why that is an array and not a pointer to a
    // literal.
    static const Folder made = [] {
        char pattern[] = "/tmp/sb-locales-XXXXXX";
        return Folder{::mkdtemp(pattern) ? pattern : ""};
    }();
    const std::string& folder = made.path;
    if (folder.empty())
        return false;
    const std::string command = "localedef --no-archive -i de_DE -c -f UTF-8 " + folder + "/" +
                                kCommaLocale + " >/dev/null 2>&1";
    // Only a failure to start the shell ends the attempt here. Whether localedef did its work is
    // judged by loading the locale afterwards, not by its exit status.
    if (std::system(command.c_str()) == -1)
        return false;
    // Has to come before the second probe, since the C library looks up LOCPATH when it loads a
    // locale.
    setenv("LOCPATH", folder.c_str(), 1);
    return locale_exists(kCommaLocale);
}

// Sets the comma locale for the whole process, all threads included, and puts the earlier one back
// at the end of the scope, also when a failed ASSERT leaves the test early.
class CommaLocale {
  public:
    // The name is copied into a string because the text setlocale returns may be overwritten by
    // the next call of setlocale.
    CommaLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
        // A failed setlocale changes nothing, so the destructor is harmless then; users have to
        // check active() or they would test the old locale.
        active_ = std::setlocale(LC_ALL, kCommaLocale) != nullptr;
    }
    ~CommaLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    bool active() const { return active_; }

  private:
    std::string previous_;
    bool active_ = false;
};

// In this locale strtod stops at a point and would read "+2.75E+00" as 2, and printf would write
// 2,75. The expected 2.75, "2.7500 V" and unchanged log texts therefore show that neither reading
// nor writing follows the locale.
TEST_F(ReadingsTest, CommaLocaleGivesTheSameDisplaysChartPointsAndLogLines) {
    if (!comma_locale_available()) {
        const char* ci = std::getenv("CI");
        // With CI set to "true" a locale that cannot be made is a failure, since a skip would let
        // the test drop out of the runs unnoticed.
        if (ci && std::string(ci) == "true")
            FAIL() << "de_DE.UTF-8 cannot be made with localedef (package locales)";
        GTEST_SKIP() << "de_DE.UTF-8 cannot be made with localedef (package locales missing?)";
    }
    open_meters();
    const std::string log_path = temp_file("comma.txt");
    std::remove(log_path.c_str());
    CommaLocale comma;
    ASSERT_TRUE(comma.active());
    // Proves that the locale is really in force: with a decimal point as the mark, strtod would
    // stop at the comma and give 2.
    ASSERT_DOUBLE_EQ(std::strtod("2,5", nullptr), 2.5) << "the locale's decimal mark is a comma";

    volt_.answer_next_line_with("+2.75E+00\n");
    amp_.answer_next_line_with("-1.25E-03\n");
    SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
    btn_meas_call(mainPanel, kMeasureButton, EVENT_COMMIT, nullptr, 0, 0);
    EXPECT_DOUBLE_EQ(display(PANEL_VOLTAGE), 2.75);
    EXPECT_DOUBLE_EQ(display(PANEL_CURRENT), -1.25e-3);
    // With a numeric resolution the display formats the number itself, to four decimals here, so
    // this second measurement is the one that would show a comma.
    SetCtrlVal(mainPanel, PANEL_VOLT_RES, "0.0001");
    volt_.answer_next_line_with("+2.75E+00\n");
    amp_.answer_next_line_with("-1.25E-03\n");
    btn_meas_call(mainPanel, kMeasureButton, EVENT_COMMIT, nullptr, 0, 0);
    EXPECT_EQ(display_text(PANEL_VOLTAGE), "2.7500 V") << "a decimal point, whatever the locale";

    // The log is opened after the two single measurements, so the one line expected below comes
    // from the sweep's pass.
    start_logging(log_path);
    hold_sweep_at(1000);
    volt_.answer_next_line_with("+2.75E+00\n");
    amp_.answer_next_line_with("-1.25E-03\n");
    acquisition_pass();
    EXPECT_DOUBLE_EQ(display(PANEL_VOLTAGE), 2.75);
    EXPECT_DOUBLE_EQ(last_chart_value(CHARTS_VOLTAGE).value_or(0), 2750.0);
    EXPECT_DOUBLE_EQ(last_chart_value(CHARTS_CURRENT).value_or(0), -1.25);
    const auto lines = lines_of(log_path);
    ASSERT_EQ(lines.size(), 1u);
    const auto fields = split_fields(lines[0]);
    ASSERT_EQ(fields.size(), 5u) << lines[0];
    // The first column is the DAC value and not the set-point of 1000: without a board both board
    // columns stay 0.
    EXPECT_EQ(fields[0], "0");
    EXPECT_EQ(fields[1], "0");
    EXPECT_EQ(fields[2], "+2.75E+00");
    EXPECT_EQ(fields[3], "-1.25E-03");
    // The last column is made of digits alone, so no grouping mark or decimal comma of the locale
    // has reached it.
    EXPECT_EQ(fields[4].find_first_not_of("0123456789"), std::string::npos) << fields[4];
    std::remove(log_path.c_str());
}

// ---- The loop's edge cases ----

struct Sweep {
    int start;
    int step;
    int final_value;
};

// One sweep and what it should measure within six passes. The optional earlier sweep is there to
// leave its state behind, so that the case shows whether a new start clears it.
struct LoopCase {
    const char* name;
    std::optional<Sweep> before; // a sweep run first for `before_passes` passes, then left
    int before_passes;
    Sweep sweep;
    std::vector<int> measured; // set-points measured until the sweep ends by itself
    bool ends;                 // within the passes tried
};

TEST_F(ReadingsTest, LoopEdgeCases) {
    // The largest 32-bit int. From kMax - 5 a step of 5 reaches it exactly, and one more step has
    // no int to go to, so the sweep has to end without adding past the top.
    constexpr int kMax = 2147483647;
    const LoopCase cases[] = {
        {"0 to 10 by 5", std::nullopt, 0, {0, 5, 10}, {0, 5, 10}, true},
        {"final below start", std::nullopt, 0, {10, 5, 0}, {}, true},
        {"step 0 never ends", std::nullopt, 0, {3, 0, 10}, {3, 3, 3, 3, 3, 3}, false},
        {"away from the final value",
         std::nullopt,
         0,
         {0, -5, 10},
         {0, -5, -10, -15, -20, -25},
         false},
        {"runs out of set-points at the top",
         std::nullopt,
         0,
         {kMax - 5, 5, kMax},
         {kMax - 5, kMax},
         true},
        {"a new sweep after one that ran out and was left",
         Sweep{kMax - 5, 5, kMax},
         2,
         {0, 5, 10},
         {0, 5, 10},
         true},
    };
    // Enough for the longest sweep that ends, 0 to 10 by 5: three measured passes and a fourth
    // that finds 15 > 10. A sweep still running after six passes counts as one without an end.
    constexpr int kPassLimit = 6;
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = [](const Sweep& s) {
            SetCtrlVal(mainPanel, PANEL_AUTORUN, 1);
            SetCtrlVal(mainPanel, PANEL_AUTO_STEP, 1);
            SetCtrlVal(mainPanel, PANEL_START, s.start);
            SetCtrlVal(mainPanel, PANEL_STEP, s.step);
            SetCtrlVal(mainPanel, PANEL_FINAL, s.final_value);
            btn_meas_call(mainPanel, kMeasureButton, EVENT_COMMIT, nullptr, 0, 0);
        };
        // Two passes measure kMax - 5 and kMax, so the earlier sweep has run out of set-points but
        // has not yet had the pass that would end it.
        if (c.before) {
            start(*c.before);
            for (int i = 0; i < c.before_passes; ++i)
                acquisition_pass();
            // The operator takes a single measurement: the sweep is over before its end test.
            SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
            btn_meas_call(mainPanel, kMeasureButton, EVENT_COMMIT, nullptr, 0, 0);
            ASSERT_EQ(autorun.load(), 0);
        }
        start(c.sweep);
        std::vector<int> measured;
        for (int pass = 0; pass < kPassLimit && autorun == 1; ++pass) {
            // Read before the pass, because the pass moves input on to the next set-point.
            const int setpoint = input;
            const std::string count_before = counter();
            acquisition_pass();
            // The pass that ends a sweep takes no measurement and leaves the counter alone, so an
            // unchanged counter means that this set-point was not measured.
            if (counter() != count_before)
                measured.push_back(setpoint);
        }
        EXPECT_EQ(measured, c.measured);
        EXPECT_EQ(autorun == 0, c.ends);
        // A sweep without an end is switched off and given its last pass, so the next case starts
        // from a stopped loop.
        if (autorun == 1) {
            SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
            acquisition_pass();
        }
        EXPECT_EQ(autorun.load(), 0);
    }
}

// ---- The log file on a full disk ----

// A tmpfs of `bytes` mounted for the test; empty path when mounting is not allowed here.
class SmallFilesystem {
  public:
    // Mounting needs rights that a test run may lack. A failure leaves dir() empty and the reason
    // in why_not(), and the caller skips.
    explicit SmallFilesystem(std::size_t bytes) {
        char pattern[] = "/tmp/sb-small-fs-XXXXXX";
        if (!::mkdtemp(pattern))
            return;
        dir_ = pattern;
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            // errno is read before rmdir, which could overwrite it.
            why_ = std::strerror(errno);
            ::rmdir(dir_.c_str());
            dir_.clear();
        }
    }
    // The lazy unmount detaches the folder even while a log on it is still open, as after a failed
    // ASSERT; a plain unmount would then report it busy, and the folder could not be removed.
    ~SmallFilesystem() {
        if (dir_.empty())
            return;
        ::umount2(dir_.c_str(), MNT_DETACH);
        ::rmdir(dir_.c_str());
    }
    const std::string& dir() const { return dir_; }
    const std::string& why_not() const { return why_; }

  private:
    std::string dir_;
    std::string why_ = "no temporary directory";
};

// A tmpfs gives out space in whole pages, so one page for the filler and one for the log fill a
// filesystem of two pages, however few bytes the log holds.
constexpr std::size_t kPage = 4096;

// The stream is a temporary and closes at the end of the statement, so the page is taken before
// the caller goes on.
void fill(const std::string& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'f');
}

// Earlier whole lines that leave `room` bytes in the file's one page.
void earlier_lines(const std::string& path, std::size_t room) {
    // With room 5 this is 4090 letters and a line feed, 4091 bytes, which leaves 5 of the page's
    // 4096. The stream closes on return, before the program opens the same file.
    std::ofstream out(path, std::ios::binary);
    out << std::string(kPage - room - 1, 'e') << "\n";
}

// Works on the file functions alone and needs no panel. A write that finds room for part of a line
// has to take that part back, or the next good line would be joined to a fragment.
TEST(LogFile, ALineThatDoesNotFitIsCutBackSoTheFileHoldsWholeLinesOnly) {
    // Two pages: one for a filler, one for the log, whose lines do not divide a page.
    SmallFilesystem fs(2 * kPage);
    if (fs.dir().empty())
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << fs.why_not();
    const std::string line = "1000 -5 +1.50000000E+00 +2.50000000E-03 1450\n";
    const std::string filler = fs.dir() + "/filler";
    fill(filler, kPage);
    const std::string log = fs.dir() + "/log.txt";
    const int file = CVI_OpenFile(log.c_str(), FILE_WRITE_ONLY, FILE_APPEND, FILE_ASCII);
    ASSERT_GT(file, 0);
    int written = 0;
    // The line has 45 bytes, so 91 of them take 4095 and leave one byte free. The loop tries 94
    // times: the last three fail, and each could have left that one byte behind.
    for (std::size_t i = 0; i < kPage / line.size() + 3; ++i) {
        if (CVI_WriteFile(file, line.data(), static_cast<long>(line.size())) ==
            static_cast<long>(line.size())) {
            ++written;
        } else {
            EXPECT_EQ(GetFmtIOError(), ENOSPC);
            EXPECT_STRNE(GetFmtIOErrorString(GetFmtIOError()), "");
        }
    }
    EXPECT_EQ(written, static_cast<int>(kPage / line.size()));
    std::string expected;
    for (int i = 0; i < written; ++i)
        expected += line;
    EXPECT_EQ(file_bytes(log), expected) << "only whole lines";
    std::remove(filler.c_str());
    // The same handle has to work again once there is room, and the new line has to follow the
    // last whole one. A gap or a leftover byte would show in the comparison below.
    ASSERT_EQ(CVI_WriteFile(file, line.data(), static_cast<long>(line.size())),
              static_cast<long>(line.size()));
    // A successful write clears the earlier ENOSPC, so the error always belongs to the latest
    // write.
    EXPECT_EQ(GetFmtIOError(), 0);
    EXPECT_EQ(file_bytes(log), expected + line);
    CVI_CloseFile(file);
}

// /dev/full opens normally and refuses writes with ENOSPC, so this part needs no mount. After the
// close the same handle must give EBADF and not the old reason.
TEST(LogFile, DevFullFailsEveryWriteWithItsReason) {
    const int file = CVI_OpenFile("/dev/full", FILE_WRITE_ONLY, FILE_APPEND, FILE_ASCII);
    ASSERT_GT(file, 0);
    EXPECT_EQ(CVI_WriteFile(file, "1 2 3 4 5\n", 10), -1);
    EXPECT_EQ(GetFmtIOError(), ENOSPC);
    CVI_CloseFile(file);
    EXPECT_EQ(CVI_WriteFile(file, "1 2 3 4 5\n", 10), -1);
    EXPECT_EQ(GetFmtIOError(), EBADF);
}

// The device refuses a line outright, while the small filesystem takes 5 bytes of it first, so
// both ways of failing are covered. Where mounting is not allowed, the device case still runs.
TEST_F(ReadingsTest, FailedLogWritesAreShownOnceAndTheSweepGoesOn) {
    SmallFilesystem fs(2 * kPage);
    struct Target {
        const char* name;
        std::string path;
    };
    std::vector<Target> targets = {{"/dev/full", "/dev/full"}};
    if (!fs.dir().empty())
        targets.push_back({"small full tmpfs", fs.dir() + "/log.txt"});
    else
        std::fprintf(stderr, "small tmpfs case skipped: %s\n", fs.why_not().c_str());
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        const std::string filler = fs.dir() + "/filler";
        if (target.path != "/dev/full") {
            fill(filler, kPage);
            earlier_lines(target.path, 5); // the next line fits only in part
        }
        start_logging(target.path);
        hold_sweep_at(0);
        // The chart is counted after the sweep has started, so the difference of three comes from
        // the passes below.
        settle();
        const std::size_t points_before =
            widget<sb::ui::StripChart>(chartPanel, CHARTS_ADC)->point_count();
        // Set up before the first failing write, so that the message box is caught and does not
        // wait for someone to close it.
        PopupCatcher catcher;
        for (int i = 0; i < 3; ++i) {
            acquisition_pass();
            settle();
        }
        // The wait ends at the first message; the settle after it gives a second one the chance to
        // appear, which the count of one would then catch.
        wait_until([&] { return !catcher.popups().empty(); }, 2000ms);
        settle();
        EXPECT_EQ(counter(), "3") << "the sweep goes on";
        EXPECT_EQ(widget<sb::ui::StripChart>(chartPanel, CHARTS_ADC)->point_count(),
                  points_before + 3);
        // The second target expects its own message, so the rule of telling once has to start
        // afresh with the next log and not hold for the whole process.
        ASSERT_EQ(catcher.popups().size(), 1u) << "told once";
        EXPECT_EQ(catcher.popups()[0].title, "Error");
        const std::string& text = catcher.popups()[0].text;
        EXPECT_NE(text.find("log write failed"), std::string::npos) << text;
        EXPECT_NE(text.find(std::strerror(ENOSPC)), std::string::npos) << text;
        EXPECT_NE(text.find("goes on trying"), std::string::npos) << text;
        if (target.path != "/dev/full") {
            // The earlier line alone: the cut-off lines left nothing behind.
            EXPECT_EQ(file_bytes(target.path).size(), kPage - 5);
            // Frees the filler's page. The fourth pass then logs a whole line after the earlier
            // one, without the log being opened again.
            std::remove(filler.c_str());
            acquisition_pass();
            const auto lines = lines_of(target.path);
            ASSERT_EQ(lines.size(), 2u) << "logging went on trying";
            EXPECT_EQ(split_fields(lines[1]).size(), 5u) << lines[1];
            std::remove(target.path.c_str());
        }
        // Closed before the last pass, so that pass has no log to write to and raises no further
        // message. The counter goes back to "0" because the next target expects "3" again.
        CVI_CloseFile(fw);
        fw = 0;
        SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
        acquisition_pass();
        SetCtrlVal(mainPanel, PANEL_COUNT, "0");
    }
}

// ---- The meter lock ----

// ---- The exports: the CSV of the sweep points and the run description beside the log ----

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells(1);
        for (char c : line) {
            if (c == ',')
                cells.emplace_back();
            else
                cells.back() += c;
        }
        rows.push_back(cells);
    }
    return rows;
}

// Text that does not parse is reported but does not stop the test; the object is then empty, and
// the checks on its members fail as well.
QJsonObject json_of(const std::string& path) {
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(file_bytes(path)), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return document.object();
}

// A member that is absent or not a string gives empty text, so comparing with the expected words
// also checks the type.
std::string text_of(const QJsonValue& value) {
    return value.toString().toStdString();
}

// Milliseconds and a numeric offset from UTC are both required; a time that ends in Z, or has no
// offset, does not match.
const std::regex kIsoLocalTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

// Adds what the exports need: no recorded points from earlier tests, open meters, and the
// identities that the run description repeats.
class ExportsTest : public ReadingsTest {
  protected:
    void SetUp() override {
        ReadingsTest::SetUp();
        // The recorded points outlive a test, so they are cleared here; otherwise the row and
        // trace counts would include sweeps of other tests.
        btn_clear_call(chartPanel, 5, EVENT_COMMIT, nullptr, 0, 0);
        open_meters();
        // Comes after open_meters and uses the meters' actual resource names. The quotation marks
        // in the ammeter's identity check that the JSON escapes them.
        record_bench_identity({volt_.resource(), "Bench,Voltmeter,1,1.0", amp_.resource(),
                               "Bench,Ammeter \"A\",2,1.0", "/dev/ttyS7"});
    }
    void TearDown() override {
        // Closed before the last pass, so a test that stopped half-way leaves no log write to
        // fail on a full disk with a message box that nobody closes.
        if (fw > 0)
            stop_described_logging();
        SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
        acquisition_pass();
        ReadingsTest::TearDown();
    }
    // As the log button does once the file is open.
    void start_described_logging(const std::string& path) {
        start_logging(path);
        run_description_log_opened();
    }
    void stop_described_logging() {
        // The description is told before the file is closed and fw is cleared, while the log it
        // belongs to is still open.
        run_description_log_closed();
        CVI_CloseFile(fw);
        fw = 0;
    }
    // Start 0, step 5, final 10, stepping: the set-points 0, 5 and 10.
    void three_point_sweep(const char* second_voltage) {
        SetCtrlVal(mainPanel, PANEL_AUTORUN, 1);
        SetCtrlVal(mainPanel, PANEL_AUTO_STEP, 1);
        SetCtrlVal(mainPanel, PANEL_START, 0);
        SetCtrlVal(mainPanel, PANEL_STEP, 5);
        SetCtrlVal(mainPanel, PANEL_FINAL, 10);
        btn_meas_call(mainPanel, kMeasureButton, EVENT_COMMIT, nullptr, 0, 0);
        // The answers for both meters are queued before each pass. The caller chooses the middle
        // voltage, usually a text that is no number, to get one missing reading among three
        // points.
        for (const char* voltage : {"+1.50000000E+00\n", second_voltage, "+2.5E+00\n"}) {
            volt_.answer_next_line_with(voltage);
            amp_.answer_next_line_with("+2.5E-03\n");
            acquisition_pass();
        }
        acquisition_pass(); // finds 15 > 10
        ASSERT_EQ(autorun.load(), 0);
    }
};

TEST_F(ExportsTest, SaveCsvWritesOneRowPerPointWithEveryColumnAndEmptyCellsForMissingReadings) {
    three_point_sweep("no number\n");
    // The number stays that of the finished sweep until the next start, so it can still be read
    // here.
    const std::uint32_t sweep = sweep_generation;
    const std::string path = temp_file("points");
    // The writer is a setting of the whole process. It is installed as the program does and taken
    // out again after the save, so no later test exports through it.
    SetChartCsvWriter(save_results_csv);
    settle();
    std::vector<const sb::ui::StripChart*> charts;
    for (const int chart : {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC})
        charts.push_back(widget<sb::ui::StripChart>(chartPanel, chart));
    // Through the view's Save CSV, which adds the extension.
    ASSERT_TRUE(sb::ui::save_charts_csv(QString::fromStdString(path), charts));
    SetChartCsvWriter(nullptr);
    const std::string saved = file_bytes(path + ".csv");
    const auto rows = csv_rows(saved);
    // The heading and the points 0, 5 and 10. The pass that ended the sweep measured nothing and
    // gives no row.
    ASSERT_EQ(rows.size(), 4u) << saved;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"sweep", "point", "time", "set-point (counts)",
                                                 "set-point (V)", "DAC (counts)", "ADC (counts)",
                                                 "voltmeter (V)", "ammeter (V)"}));
    const char* voltages[] = {"1.5", "", "2.5"};
    for (std::size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const auto& row = rows[i];
        ASSERT_EQ(row.size(), 9u);
        EXPECT_EQ(row[0], std::to_string(sweep));
        EXPECT_EQ(row[1], std::to_string(i - 1));
        EXPECT_TRUE(std::regex_match(row[2], kIsoLocalTime)) << row[2];
        EXPECT_EQ(row[3], std::to_string(5 * (i - 1)));
        // Counts divided by 52428.8 give volts, so 5 counts are about 0.0000954 V. Comparing as
        // double leaves the number of digits in the file open.
        EXPECT_DOUBLE_EQ(std::stod(row[4]), 5 * (i - 1) / 52428.8);
        EXPECT_EQ(row[5], "0"); // no board: the cleared values, as the log has them
        EXPECT_EQ(row[6], "0");
        EXPECT_EQ(row[7], voltages[i - 1]) << "a missing reading is an empty cell";
        EXPECT_EQ(row[8], "0.0025");
    }

    // A comma locale changes no number and no separator.
    if (comma_locale_available()) {
        CommaLocale comma;
        ASSERT_TRUE(comma.active());
        EXPECT_EQ(results_csv_text(), saved);
    }
    // A missing board report leaves its cells empty.
    record_point(sweep, 7, 0, 0, 1.0, 2.0, MISSING_DAC | MISSING_ADC, "1.0", "2.0");
    EXPECT_EQ(csv_rows(results_csv_text()).back()[5], "");
    EXPECT_EQ(csv_rows(results_csv_text()).back()[6], "");
    // The rows go with the charts' points.
    btn_clear_call(chartPanel, 5, EVENT_COMMIT, nullptr, 0, 0);
    EXPECT_EQ(csv_rows(results_csv_text()).size(), 1u);
    std::remove((path + ".csv").c_str());
}

struct XYPoint {
    double x;
    double y; // NaN: a gap
};

// Copies the points in the order of the graph's container, with NaN kept as the mark of a gap.
std::vector<XYPoint> trace_points(const sb::ui::XYChart* chart, int trace) {
    std::vector<XYPoint> points;
    const auto data = chart->graph(trace)->data();
    for (auto it = data->constBegin(); it != data->constEnd(); ++it)
        points.push_back({it->key, it->value});
    return points;
}

void expect_points(const std::vector<XYPoint>& got, const std::vector<XYPoint>& expected) {
    // The sizes have to match before the loop indexes both vectors; a trace that is too short
    // would otherwise be read past its end.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("point " + std::to_string(i));
        EXPECT_DOUBLE_EQ(got[i].x, expected[i].x);
        expect_value(got[i].y, expected[i].y, "y");
    }
}

TEST_F(ExportsTest, XYChartsDrawATracePerSweepWithGapsForMissingReadings) {
    three_point_sweep("no number\n");
    const std::uint32_t first = sweep_generation;
    settle();
    const auto* by_setpoint = widget<sb::ui::XYChart>(chartPanel, CHARTS_XY_VOLTAGE);
    const auto* current = widget<sb::ui::XYChart>(chartPanel, CHARTS_XY_CURRENT);
    const auto* iv = widget<sb::ui::XYChart>(chartPanel, CHARTS_XY_IV);
    for (const auto* chart : {by_setpoint, current, iv}) {
        ASSERT_EQ(chart->trace_count(), 1);
        // rfind from position 0 tests for a prefix. The space after the number keeps "#1 " from
        // matching "#12 ".
        EXPECT_EQ(chart->graph(0)->name().toStdString().rfind("#" + std::to_string(first) + " ", 0),
                  0u)
            << chart->graph(0)->name().toStdString();
        EXPECT_TRUE(chart->graph(0)->name().contains("0 to 10 by 5"));
    }
    const double step_volts = 5 / 52428.8;
    expect_points(trace_points(by_setpoint, 0),
                  {{0, 1.5}, {step_volts, NAN}, {2 * step_volts, 2.5}});
    expect_points(trace_points(current, 0),
                  {{0, 0.0025}, {step_volts, 0.0025}, {2 * step_volts, 0.0025}});
    // No voltage, no place on the x axis: a gap after the point before.
    expect_points(trace_points(iv, 0), {{1.5, 0.0025}, {1.5, NAN}, {2.5, 0.0025}});

    // Each sweep its own trace, the newest last; the oldest go beyond the kept ones.
    for (std::size_t sweep = 1; sweep <= sb::ui::kKeptSweeps; ++sweep) {
        hold_sweep_at(static_cast<int>(1000 * sweep));
        volt_.answer_next_line_with("3.5\n");
        amp_.answer_next_line_with("0.5\n");
        SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
        acquisition_pass();
    }
    settle();
    ASSERT_EQ(by_setpoint->trace_count(), static_cast<int>(sb::ui::kKeptSweeps));
    EXPECT_FALSE(by_setpoint->graph(0)->name().startsWith(QString("#%1 ").arg(first)))
        << "the first sweep is dropped";
    // The last sweep stood at 1000 times kKeptSweeps counts, so its one point shows that the
    // newest trace comes last.
    expect_points(trace_points(by_setpoint, by_setpoint->trace_count() - 1),
                  {{1000 * sb::ui::kKeptSweeps / 52428.8, 3.5}});
    EXPECT_LT(by_setpoint->graph(0)->pen().color().alpha(),
              by_setpoint->graph(by_setpoint->trace_count() - 1)->pen().color().alpha())
        << "older traces fade";

    btn_clear_call(chartPanel, 5, EVENT_COMMIT, nullptr, 0, 0);
    settle();
    for (const auto* chart : {by_setpoint, current, iv})
        EXPECT_EQ(chart->trace_count(), 0);
}

// Reads the JSON file again after each event and not just at the end, because the file has to be
// right while the run goes on. The steps are: log opened, sweep ended by itself, sweep started,
// sweep switched off, log opened again.
TEST_F(ExportsTest, TheRunDescriptionBesideTheLogIsKeptAtEachSweepsStartAndEnd) {
    const std::string log_path = temp_file("described.txt");
    const std::string json_path = log_path + ".json";
    std::remove(log_path.c_str());
    std::remove(json_path.c_str());
    // Range and resolution are set before the log opens, because the description is first written
    // at that moment and has to hold them already.
    SetCtrlVal(mainPanel, PANEL_VOLT_RANGE, "10");
    SetCtrlVal(mainPanel, PANEL_VOLT_RES, "0.0001");
    start_described_logging(log_path);
    QJsonObject run = json_of(json_path);
    EXPECT_EQ(text_of(run["program"]), "SourceBench");
    EXPECT_FALSE(text_of(run["version"]).empty());
    EXPECT_TRUE(std::regex_match(text_of(run["written"]), kIsoLocalTime));
    EXPECT_EQ(text_of(run["log"]), log_path);
    EXPECT_EQ(text_of(run["voltmeter"].toObject()["resource"]), volt_.resource());
    EXPECT_EQ(text_of(run["voltmeter"].toObject()["idn"]), "Bench,Voltmeter,1,1.0");
    EXPECT_EQ(text_of(run["voltmeter"].toObject()["range"]), "10");
    EXPECT_EQ(text_of(run["voltmeter"].toObject()["resolution"]), "0.0001");
    EXPECT_EQ(text_of(run["ammeter"].toObject()["idn"]), "Bench,Ammeter \"A\",2,1.0");
    EXPECT_EQ(text_of(run["board"].toObject()["device"]), "/dev/ttyS7");
    EXPECT_TRUE(run["sweeps"].toArray().isEmpty()) << "no sweep yet";

    // A sweep that ends by itself, with one reading missing.
    three_point_sweep("no number\n");
    run = json_of(json_path);
    ASSERT_EQ(run["sweeps"].toArray().size(), 1);
    QJsonObject sweep = run["sweeps"].toArray()[0].toObject();
    EXPECT_EQ(sweep["number"].toInt(), static_cast<int>(sweep_generation.load()));
    EXPECT_EQ(sweep["start"].toObject()["counts"].toInt(), 0);
    EXPECT_EQ(sweep["step"].toObject()["counts"].toInt(), 5);
    EXPECT_DOUBLE_EQ(sweep["step"].toObject()["volts"].toDouble(), 5 / 52428.8);
    EXPECT_EQ(sweep["final"].toObject()["counts"].toInt(), 10);
    EXPECT_TRUE(sweep["step_switch"].toBool());
    EXPECT_TRUE(std::regex_match(text_of(sweep["started"]), kIsoLocalTime));
    EXPECT_TRUE(std::regex_match(text_of(sweep["ended"]), kIsoLocalTime));
    // Three points although one voltage was no number: a point with a missing reading counts in
    // both numbers.
    EXPECT_EQ(sweep["points"].toInt(), 3);
    EXPECT_EQ(sweep["missing"].toInt(), 1);
    EXPECT_EQ(text_of(sweep["how_it_ended"]), "by itself");

    // A sweep is described from its start, and switched off it says so.
    hold_sweep_at(1000);
    run = json_of(json_path);
    ASSERT_EQ(run["sweeps"].toArray().size(), 2);
    sweep = run["sweeps"].toArray()[1].toObject();
    EXPECT_TRUE(sweep["ended"].isNull());
    EXPECT_TRUE(sweep["how_it_ended"].isNull()) << "still running";
    volt_.answer_next_line_with("1.5\n");
    amp_.answer_next_line_with("2.5\n");
    SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
    acquisition_pass();
    // The file has to be parsed again; the object read earlier is a copy from before the sweep
    // ended.
    sweep = json_of(json_path)["sweeps"].toArray()[1].toObject();
    EXPECT_EQ(text_of(sweep["how_it_ended"]), "switched off");
    EXPECT_EQ(sweep["points"].toInt(), 1);
    EXPECT_EQ(sweep["step_switch"].toBool(), false);

    // The log itself holds its five-column lines only.
    const auto lines = lines_of(log_path);
    // Three lines from the stepped sweep and one from the held one. The pass that found 15 > 10
    // wrote none.
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& line : lines)
        EXPECT_EQ(split_fields(line).size(), 5u) << line;
    // Compares up to the last space, since the time that follows differs from run to run. The
    // meters' texts are logged as they came, with their own digits.
    EXPECT_EQ(lines[0].rfind("0 0 +1.50000000E+00 +2.5E-03 ", 0), 0u) << lines[0];
    stop_described_logging();

    // A log opened later describes only the sweeps from then on.
    start_described_logging(log_path);
    EXPECT_TRUE(json_of(json_path)["sweeps"].toArray().isEmpty());
    stop_described_logging();
    std::remove(log_path.c_str());
    std::remove(json_path.c_str());
}

// A log may go to a pipe or a device, where a file named after it would be out of place, as
// /dev/null.json would be. The operator is told so through the notice line.
TEST_F(ExportsTest, NoRunDescriptionBesideAFifoOrADeviceAndTheNoticeSaysSo) {
    const std::string fifo = temp_file("fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // A reader, so that opening the FIFO for writing does not wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        // Emptied for each path, so the notice checked below cannot be the one left by the path
        // before.
        SetCtrlVal(mainPanel, PANEL_NOTICE, "");
        start_described_logging(path);
        char notice[256] = {};
        GetCtrlVal(mainPanel, PANEL_NOTICE, notice);
        EXPECT_STREQ(notice, "No run description: the log is not a regular file");
        // A complete sweep follows, because its start and end are further moments at which a
        // description would be written.
        hold_sweep_at(0);
        volt_.answer_next_line_with("1.5\n");
        amp_.answer_next_line_with("2.5\n");
        SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
        acquisition_pass();
        stop_described_logging();
        struct stat beside {};
        EXPECT_NE(::stat((path + ".json").c_str(), &beside), 0) << "nothing written";
    }
    ::close(reader);
    std::remove(fifo.c_str());
}

// The description is replaced as a whole or not at all: with no room for the new one, the old file
// has to stay byte for byte, and no half-made file may remain next to it.
TEST_F(ExportsTest, AFailedDescriptionWriteLeavesTheLastWholeOneAndIsToldOnce) {
    SmallFilesystem fs(2 * kPage);
    if (fs.dir().empty()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true")
            FAIL() << "cannot mount a small tmpfs here: " << fs.why_not();
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << fs.why_not();
    }
    // The log is still empty and takes no page, so the description has one page and the filler
    // takes the other.
    const std::string log_path = fs.dir() + "/run1.txt";
    const std::string json_path = log_path + ".json";
    start_described_logging(log_path);
    const std::string whole = file_bytes(json_path);
    // Makes sure that the text kept for comparison is a real description, since two empty files
    // would be equal as well.
    ASSERT_FALSE(json_of(json_path).isEmpty());
    fill(fs.dir() + "/filler", kPage); // the disk is full now

    PopupCatcher catcher;
    // Each commit starts a new sweep without a pass in between, so three writes fail and the three
    // starts remain to be described later.
    for (int i = 0; i < 3; ++i) {
        hold_sweep_at(0); // each start writes the description again
        settle();
    }
    wait_until([&] { return !catcher.popups().empty(); }, 2000ms);
    settle();
    EXPECT_EQ(file_bytes(json_path), whole) << "the last whole description stays";
    ASSERT_EQ(catcher.popups().size(), 1u) << "told once";
    EXPECT_EQ(catcher.popups()[0].title, "Error");
    const std::string& text = catcher.popups()[0].text;
    EXPECT_NE(text.find("run description write failed"), std::string::npos) << text;
    EXPECT_NE(text.find(std::strerror(ENOSPC)), std::string::npos) << text;
    EXPECT_NE(text.find(json_path), std::string::npos) << text;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fs.dir()))
        ++files;
    // The log, its description and the filler.
    EXPECT_EQ(files, 3u) << "no temporary left beside the log";

    // With room again the description follows the sweeps.
    std::remove((fs.dir() + "/filler").c_str());
    hold_sweep_at(0);
    // Three starts while the disk was full and one after: the failed writes lost no sweep, because
    // the list is kept in memory and written whole.
    EXPECT_EQ(json_of(json_path)["sweeps"].toArray().size(), 4);
    stop_described_logging();
}

// A new set-point is followed by a wait before the meters are read. If measure() held the meter
// lock through that wait, the two buttons would hang for as long; each is pressed during it and
// has to return within 300 ms.
TEST_F(ReadingsTest, SettlingAfterANewSetPointLeavesTheConsoleAndCloseUsable) {
    constexpr auto kUsableWithin = 300ms;
    const struct {
        const char* name;
        int (*callback)(int, int, int, void*, int, int);
        int control;
    } actions[] = {
        {"console send", btn_sendV_call, kSendVoltButton},
        {"close", btn_close_call, kCloseButton},
    };
    for (const auto& action : actions) {
        SCOPED_TRACE(action.name);
        // Each round ends with the instruments closed, so the next one needs its own session and
        // its own pair of meters.
        ASSERT_EQ(viOpenDefaultRM(&defaultRM), VI_SUCCESS);
        ScriptedMeter volt;
        ScriptedMeter amp;
        ASSERT_EQ(viOpen(defaultRM, volt.resource().c_str(), 0, 0, &instrV), VI_SUCCESS);
        ASSERT_EQ(viOpen(defaultRM, amp.resource().c_str(), 0, 0, &instrC), VI_SUCCESS);
        viSetAttribute(instrV, VI_ATTR_TMO_VALUE, kTestMeterTimeoutMs);
        viSetAttribute(instrC, VI_ATTR_TMO_VALUE, kTestMeterTimeoutMs);
        volt.answer_next_line_with("1.5\n");
        amp.answer_next_line_with("2.5\n");
        // A sweep step with a new set-point; with no board port open the frame goes nowhere.
        com_enable = 1;
        autorun = 1;
        // lastInput has to differ from input, or measure() would see no new set-point and there
        // would be no settling to press the button in.
        lastInput = 0;
        input = 5;
        // Declared after the two meters, so on an early return it is destroyed first and joins
        // while they can still answer.
        std::jthread cycle([] { measure(); });
        // The change of lastInput to 5 is the sign that measure() has taken the new set-point and
        // is about to settle; pressing earlier would test nothing.
        ASSERT_TRUE(wait_until([] { return lastInput.load() == 5; }, 2000ms));
        const auto begin = std::chrono::steady_clock::now();
        action.callback(mainPanel, action.control, EVENT_COMMIT, nullptr, 0, 0);
        const auto took = std::chrono::steady_clock::now() - begin;
        // Joined before the globals are changed below, which measure() reads on its own thread.
        cycle.join();
        EXPECT_LT(took, kUsableWithin)
            << "held for " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms";
        autorun = 0;
        mcu_meas_fin = 1;
        com_enable = 0;
        btn_close_call(mainPanel, kCloseButton, EVENT_COMMIT, nullptr, 0, 0);
        instrC = 0;
    }
}

// The loop's last pass and the button's measurement both want the meters. Each has to hold them
// for its whole pair of readings, and the log has to gain one line per round.
TEST_F(ReadingsTest, LoopsLastPassAndASingleMeasurementEachLogOneWholeMeasurement) {
    open_meters();
    const std::string log_path = temp_file("overlap.txt");
    std::remove(log_path.c_str());
    start_logging(log_path);
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        hold_sweep_at(0);
        // Stopping: the switch is off, the loop's last measured pass is still to come.
        SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
        // Delays of 0, 20, 40 and 60 ms vary how long the pass is busy with the meters when the
        // button is pressed.
        const auto delay = std::chrono::milliseconds(20 * round);
        volt_.answer_next_line_with("1.1" + std::to_string(round) + "\n", delay);
        amp_.answer_next_line_with("2.1" + std::to_string(round) + "\n", delay);
        volt_.answer_next_line_with("1.2" + std::to_string(round) + "\n", delay);
        amp_.answer_next_line_with("2.2" + std::to_string(round) + "\n", delay);
        // Drops what the earlier rounds left in the meter's log, so the wait below ends on this
        // round's query.
        volt_.take_log();
        std::jthread last_pass([] { acquisition_pass(); });
        // The button is pressed once the pass has reached the voltmeter, which makes the two
        // overlap instead of running one after the other.
        ASSERT_TRUE(wait_until([&] { return !volt_.take_log().empty(); }));
        btn_meas_call(mainPanel, kMeasureButton, EVENT_COMMIT, nullptr, 0, 0);
        last_pass.join();
        EXPECT_EQ(autorun.load(), 0);

        const auto lines = lines_of(log_path);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(round + 1));
        const auto fields = split_fields(lines.back());
        ASSERT_EQ(fields.size(), 5u) << lines.back();
        const std::string r = std::to_string(round);
        // In round 1 the pairs are 1.11 with 2.11 and 1.21 with 2.21. A line with 1.11 and 2.21
        // would mean that the two measurements took each other's answers.
        const bool first = fields[2] == "1.1" + r && fields[3] == "2.1" + r;
        const bool second = fields[2] == "1.2" + r && fields[3] == "2.2" + r;
        EXPECT_TRUE(first || second) << "one measurement's pair: " << lines.back();
    }
    std::remove(log_path.c_str());
}

// ---- The console ----

TEST_F(ReadingsTest, ConsoleSendsLeaveEarlierAnswersForTheReads) {
    open_meters();
    volt_.answer_next_line_with("A1\n");
    volt_.answer_next_line_with("A2\n");
    type_text(PANEL_COMMAND, "Q1");
    click(kSendVoltButton);
    ASSERT_TRUE(wait_until([&] {
        const auto log = volt_.take_log();
        return std::find(log.begin(), log.end(), "tx A1\n") != log.end();
    }));
    // The log entry shows that the meter has sent A1, not that it has arrived. The pause makes
    // sure it is already waiting when Q2 goes out, the moment at which it could be lost.
    std::this_thread::sleep_for(100ms); // the answer reaches our side of the socket
    type_text(PANEL_COMMAND, "Q2");
    click(kSendVoltButton);
    click(kReadVoltButton);
    // The console shows the answer with its line feed, unlike a measurement, whose accepted
    // answers appear without it.
    EXPECT_EQ(response(), "A1\n");
    click(kReadVoltButton);
    EXPECT_EQ(response(), "A2\n");
}

// ---- Range and resolution texts ----

// Leaves recognisable bytes where the next call's locals will lie.
[[gnu::noinline]] void scribble_stack() {
    // volatile keeps the compiler from dropping writes that nothing reads, and noinline gives the
    // array a frame of its own, which is released on return and then reused by the next call.
    volatile char junk[4096];
    for (std::size_t i = 0; i < sizeof junk; ++i)
        junk[i] = 'Z';
}

// A numeric resolution sets the decimals: 0.0001 gives four, so 4.8 is shown as 4.8000, and
// 0.000001 gives six. DEF, MIN and an empty text name no number of digits, so the meter's own text
// is shown, without its CR. A missing reading is the dash, whatever the resolution.
TEST_F(ReadingsTest, ReadingsShowTheDigitsOfTheirMetersResolution) {
    open_meters();
    const struct {
        const char* volt_resolution;
        const char* amp_resolution;
        const char* volt_answer;
        const char* amp_answer;
        const char* volt_shown;
        const char* amp_shown;
    } cases[] = {
        {"0.0001", "0.000001", "+4.80000000E+00\n", "+4.88000000E-03\n", "4.8000 V", "0.004880 V"},
        {"DEF", "MIN", "+4.87530000E+00\r\n", "+4.88000000E-03\n", "+4.87530000E+00 V",
         "+4.88000000E-03 V"},
        {"", "0.01", "+4.87530000E+00\n", "no number\n", "+4.87530000E+00 V", kMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.volt_resolution) + " / " + c.amp_resolution);
        SetCtrlVal(mainPanel, PANEL_VOLT_RES, c.volt_resolution);
        SetCtrlVal(mainPanel, PANEL_AMP_RES, c.amp_resolution);
        volt_.answer_next_line_with(c.volt_answer);
        amp_.answer_next_line_with(c.amp_answer);
        SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
        btn_meas_call(mainPanel, kMeasureButton, EVENT_COMMIT, nullptr, 0, 0);
        EXPECT_EQ(display_text(PANEL_VOLTAGE), c.volt_shown);
        EXPECT_EQ(display_text(PANEL_CURRENT), c.amp_shown);
    }
}

// When a control cannot be read, the range and resolution buffers have to be empty and not hold
// what lay on the stack. The Z bytes written just before would otherwise turn up in the query.
TEST_F(ReadingsTest, RangeAndResolutionAreEmptyWhenThePanelIsGone) {
    open_meters();
    volt_.answer_next_line_with("1.5\n");
    amp_.answer_next_line_with("2.5\n");
    // Drops what the meters received up to now, so the texts collected below are this
    // measurement's queries alone.
    volt_.take_received();
    amp_.take_received();
    const int panel = mainPanel;
    mainPanel = -7; // as at shut-down: every control read fails
    scribble_stack();
    measure();
    // Put back at once, since TearDown and later tests reach the panel through this global.
    mainPanel = panel;
    std::string volt;
    std::string amp;
    ASSERT_TRUE(wait_until([&] {
        // The text is added up over several tries, because each call takes away what has arrived
        // so far and one meter may be asked before the other.
        volt += volt_.take_received();
        amp += amp_.take_received();
        return !volt.empty() && !amp.empty();
    }));
    // Nothing stands on either side of the comma, where range and resolution would be. Both meters
    // get the same query, since both are read as voltages.
    EXPECT_EQ(volt, "MEAS:VOLT:DC? ,\n");
    EXPECT_EQ(amp, "MEAS:VOLT:DC? ,\n");
}

} // namespace
} // namespace sb::test
