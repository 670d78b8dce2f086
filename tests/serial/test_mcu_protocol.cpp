// The MCU protocol: frames byte for byte, the report-line parser, and the three callbacks on
// a real pty and the real main panel.
#include <gtest/gtest.h>

#include <QTimer> // ui_helpers.h needs it

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "ci_skip.h"
#include "links/mcu_protocol.h"
#include "platform/system/serial.h"
#include "platform/ui/ui.h"
#include "pty.h"
#include "sim/board.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

using sb::test::kQuietWait;
using sb::test::Pty;
using sb::test::wait_until;

namespace {

// Tests the board link from pure functions up to the running program: frames and report lines are
// first checked as tables, then the fixture plays the board on a pty while the callbacks work on a
// loaded main panel. The report table runs through both levels, once into parse_report_line and
// once through the port and ComCallback into the globals adc and dac. mcu_meas_fin is the
// handshake for the second level: receive clears it, writes a line and waits until it is 1.
constexpr int kPort = 3;
// No row of kReports parses to 7 for adc or 9 for dac, so finding these values afterwards means
// the field was left alone.
constexpr std::int32_t kAdcBefore = 7;
constexpr std::int32_t kDacBefore = 9;

struct FrameCase {
    std::int32_t value;
    const char* bytes;
};
// 1000 is 0x3E8, so its bytes go out as E8 03 00 00, twice, and CR LF brings the frame to ten
// bytes.
const FrameCase kFrames[] = {
    {1000, "\xE8\x03\x00\x00\xE8\x03\x00\x00\r\n"},
    {-1, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\r\n"},
    {131072, "\x00\x00\x02\x00\x00\x00\x02\x00\r\n"},
    {INT32_MIN, "\x00\x00\x00\x80\x00\x00\x00\x80\r\n"},
};

TEST(McuFrame, EncodesValueTwiceLeastSignificantByteFirstThenCrLf) {
    for (const FrameCase& c : kFrames) {
        SCOPED_TRACE(c.value);
        const McuFrame frame = encode_frame(c.value);
        // The length is explicit because the frames contain zero bytes, where a string built from
        // the pointer alone would end.
        EXPECT_EQ(std::string(frame.data(), frame.size()), std::string(c.bytes, 10));
    }
}

struct ReportCase {
    const char* line;
    std::int32_t adc; // after the line, starting from kAdcBefore / kDacBefore
    std::int32_t dac;
};
// Numbers are cut toward zero, so -3.9 gives -3, and keep their low 32 bits, so 4294967295 gives
// -1. The out-of-range rows fit a clamp to the signed 64-bit range before that: 1e19 becomes
// 2^63-1, whose low half is all ones and reads -1, while -1e30 becomes -2^63, whose low half is 0.
const ReportCase kReports[] = {
    {"A100 D65536\n", 100, 65536},
    {"D1\n", kAdcBefore, 1},
    {"D-3.9\n", kAdcBefore, -3},
    {"A12.9\n", 12, kDacBefore},
    {"A1e3\n", 1000, kDacBefore},
    {"A4294967295\n", -1, kDacBefore},
    {"A2147483648\n", INT32_MIN, kDacBefore},
    {"A\n", 0, kDacBefore},
    {"Ax\n", 0, kDacBefore},
    {"A 5\n", 0, kDacBefore},
    {"a5 X5\n", kAdcBefore, kDacBefore},
    {"A1 A2\n", 2, kDacBefore},
    {"   A100     D65536\n", 100, 65536},
    {"A100 D65536\r\n", 100, 65536},
    {"\n", kAdcBefore, kDacBefore},
    {"A5\tD6\n", 5, kDacBefore}, // a tab does not separate tokens
    {"A\t5\n", 5, kDacBefore},   // but is skipped before a number
    {"D7 A0x10\n", 16, 7},
    // Numbers beyond what the conversion can hold.
    {"Ainf D1e30\n", -1, -1},
    {"Anan D-1e30\n", 0, 0},
    {"A-inf D1e19\n", 0, -1},
};

TEST(McuReportLine, ParsesTagsNumbersAndEdgeCases) {
    for (const ReportCase& c : kReports) {
        SCOPED_TRACE(c.line);
        const ReportValues values = parse_report_line(c.line);
        EXPECT_EQ(values.adc.value_or(kAdcBefore), c.adc);
        EXPECT_EQ(values.dac.value_or(kDacBefore), c.dac);
    }
}

TEST(McuReportLine, NumbersReadWithADotWhateverTheLocale) {
    // A German LC_NUMERIC, as a Qt program picks up from its environment, built on the spot.
    const std::string dir = ::testing::TempDir() + "sb_locales";
    const std::string build = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    std::system(("mkdir -p " + dir).c_str());
    if (std::system(build.c_str()) != 0)
        SKIP_UNLESS_CI("localedef cannot build de_DE (Debian package locales)");
    setenv("LOCPATH", dir.c_str(), 1);
    const bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    unsetenv("LOCPATH");
    if (!german)
        SKIP_UNLESS_CI("the de_DE locale built by localedef does not load");
    // With a decimal comma in force, a locale-bound conversion would stop at the dot and read 12
    // instead of 129 here, and 0 instead of 5 below.
    EXPECT_EQ(report_number("12.9e1"), 129);
    EXPECT_EQ(parse_report_line("A12.9e1 D0.5e1\n").dac.value_or(0), 5);
    // The locale is process-wide and would otherwise carry over into later tests.
    std::setlocale(LC_NUMERIC, "C");
}

class McuCallbacks : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        pty_.name_as_port(kPort);
        mainPanel = LoadPanel(0, SOURCEBENCH_LAYOUT, PANEL);
        ASSERT_GT(mainPanel, 0);
        com_address = kPort;
        com_enable = 1;
        autorun = 0;
        ASSERT_EQ(OpenComConfig(kPort, "", 115200, 0, 8, 1, 0, -1), 0);
        InstallComCallback(kPort, 0x8006, 50, 10, ComCallback, nullptr);
    }
    void TearDown() override {
        // The port closes before the panel goes, so ComCallback cannot run against a discarded
        // panel.
        CloseCom(kPort);
        DiscardPanel(mainPanel);
        mainPanel = 0;
        autorun = 0;
        com_enable = 1;
        mcu_meas_fin = 1;
    }
    double shown(int control) const {
        double value = NAN;
        GetCtrlVal(mainPanel, control, &value);
        return value;
    }
    // One report line through the pty and ComCallback.
    void receive(const std::string& line) {
        // The flag must drop before the write, or a 1 left by the previous line would end the wait
        // at once. A timeout returns only from receive, and the calling test goes on.
        mcu_meas_fin = 0;
        pty_.write(line);
        ASSERT_TRUE(wait_until([] { return mcu_meas_fin == 1; }));
    }
    Pty pty_;
};

TEST_F(McuCallbacks, ReportLinesSetValuesDisplaysAndTheReplyFlag) {
    for (const ReportCase& c : kReports) {
        SCOPED_TRACE(c.line);
        adc = kAdcBefore;
        dac = kDacBefore;
        receive(c.line);
        EXPECT_EQ(adc, c.adc);
        EXPECT_EQ(dac, c.dac);
        EXPECT_DOUBLE_EQ(shown(PANEL_DAC), c.dac / 52428.8);
        EXPECT_DOUBLE_EQ(shown(PANEL_ADC), c.adc * 2.32830643654e-09);
    }
}

TEST_F(McuCallbacks, DisplayScalingUsesTheDecimalConstants) {
    receive("A100 D65536\n");
    EXPECT_DOUBLE_EQ(shown(PANEL_DAC), 1.25);
    EXPECT_DOUBLE_EQ(shown(PANEL_ADC), 2.32830643654e-07);
    // 10/2^32 differs from the decimal constant by about 6 parts in 10^13, far more than
    // EXPECT_DOUBLE_EQ tolerates.
    EXPECT_NE(shown(PANEL_ADC), 100 * (10.0 / 4294967296.0));
    receive("D1\n");
    EXPECT_DOUBLE_EQ(shown(PANEL_DAC), 1.9073486328125e-05);
    EXPECT_DOUBLE_EQ(shown(PANEL_ADC), 2.32830643654e-07);
}

TEST_F(McuCallbacks, OverlongLineIsParsedAsTwoLines) {
    adc = kAdcBefore;
    dac = kDacBefore;
    // The tags sit past byte 128, so only the second read sees them.
    pty_.write("P" + std::string(130, '.') + " A5 D6\n");
    // The line has 138 bytes: a read of 128 takes P and 127 dots, and the remaining 10 hold both
    // tags. Waiting on adc rather than the reply flag makes sure the second part was handled.
    ASSERT_TRUE(wait_until([] { return adc == 5; }));
    EXPECT_EQ(dac, 6);
    EXPECT_EQ(mcu_meas_fin, 1);
}

TEST_F(McuCallbacks, BytesWithoutLineFeedWaitForTheNextOne) {
    adc = kAdcBefore;
    mcu_meas_fin = 0;
    pty_.write("A42");
    wait_until([] { return false; }, kQuietWait);
    EXPECT_EQ(mcu_meas_fin, 0);
    EXPECT_EQ(adc, kAdcBefore);
    // The three queued bytes and this text form one line, "A42 D1", so both values change
    // together.
    receive(" D1\n");
    EXPECT_EQ(adc, 42);
    EXPECT_EQ(dac, 1);
}

TEST_F(McuCallbacks, WriteButtonSendsTheSetPointOnlyWhenIdleAndEnabled) {
    struct Case {
        const char* what;
        int event;
        int autorun_value;
        int enable;
        bool port_open;
        bool sends;
    };
    const Case cases[] = {
        {"idle", EVENT_COMMIT, 0, 1, true, true},
        {"sweep running", EVENT_COMMIT, 1, 1, true, false},
        {"serial switched off", EVENT_COMMIT, 0, 0, true, false},
        {"port closed", EVENT_COMMIT, 0, 1, false, false},
    };
    // The closed-port case has to stay last, because the loop does not open the port again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.port_open)
            CloseCom(kPort);
        // Starting from 0 shows that the button stores the set point in input even where nothing
        // is sent.
        input = 0;
        autorun = c.autorun_value;
        com_enable = c.enable;
        SetCtrlVal(mainPanel, PANEL_SETPOINT, 1000);
        EXPECT_EQ(btn_write_call(mainPanel, 0, c.event, nullptr, 0, 0), 0);
        EXPECT_EQ(input, 1000);
        if (c.sends)
            EXPECT_EQ(pty_.read(10), std::string(kFrames[0].bytes, 10));
        else
            EXPECT_EQ(pty_.read(1, kQuietWait), "");
    }
}

TEST_F(McuCallbacks, ButtonsIgnoreEventsOtherThanCommit) {
    input = 5;
    SetCtrlVal(mainPanel, PANEL_SETPOINT, 1000);
    for (int event : {EVENT_GOT_FOCUS, EVENT_LOST_FOCUS, EVENT_CLOSE}) {
        EXPECT_EQ(btn_write_call(mainPanel, 0, event, nullptr, 0, 0), 0);
        EXPECT_EQ(btn_sendM_call(mainPanel, 0, event, nullptr, 0, 0), 0);
    }
    EXPECT_EQ(input, 5);
    EXPECT_EQ(pty_.read(1, kQuietWait), "");
}

TEST_F(McuCallbacks, CommandButtonSendsNothing) {
    SetCtrlVal(mainPanel, PANEL_COMMAND, "RESET");
    EXPECT_EQ(btn_sendM_call(mainPanel, 0, EVENT_COMMIT, nullptr, 0, 0), 0);
    EXPECT_EQ(pty_.read(1, kQuietWait), "");
}

TEST_F(McuCallbacks, FramesFromWorkerAndMainThreadNeverInterleave) {
    constexpr int kFramesEach = 300;
    std::string wire;
    // Reading runs alongside the writers because a pty buffers only a limited amount, and a full
    // one would hold them up.
    std::thread reader([&] { wire = pty_.read(2 * kFramesEach * sim::kFrameSize); });
    std::thread worker([] {
        for (int i = 0; i < kFramesEach; ++i)
            send_frame(MCU_MEAS_REQUEST);
    });
    // The main thread sends -1 down to -300, so a value tells its sender as long as
    // MCU_MEAS_REQUEST lies outside that range.
    for (int i = 0; i < kFramesEach; ++i)
        send_frame(-1 - i);
    worker.join();
    reader.join();
    ASSERT_EQ(wire.size(), 2 * kFramesEach * sim::kFrameSize);
    int requests = 0;
    std::int32_t next_main = -1;
    for (std::size_t at = 0; at < wire.size(); at += sim::kFrameSize) {
        std::int32_t value = 0;
        ASSERT_TRUE(sim::decode_frame(std::string_view(wire).substr(at, sim::kFrameSize), value))
            << "torn frame at " << at;
        if (value == MCU_MEAS_REQUEST)
            ++requests;
        else
            EXPECT_EQ(value, next_main--); // and in call order
    }
    EXPECT_EQ(requests, kFramesEach);
}

} // namespace
