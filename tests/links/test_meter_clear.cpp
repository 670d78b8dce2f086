// The measurement cycle meets a meter read that times out: the meter gets a device clear, so
// that its late answer is never taken for the next reading; a console read that times out
// with nothing pending sends none. Over HiSLIP, whose clear is a message of its own that the
// simulator records, clicked on the real main panel.
#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "links_bench.h"
#include "state/shared_state.h"

namespace sb::test {
namespace {

constexpr int kWriteSetpointButton = 11;
// The program's meter read time-out, which these tests wait out once each.
constexpr std::chrono::milliseconds kMeterTimeout{5000};
// The voltmeter's second reading is this late: past the time-out and the clear after it.
constexpr std::chrono::milliseconds kLateAnswer{6000};
constexpr char kVoltIdentity[] = "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0";
const std::regex kReading(R"([+-]\d\.\d{8}E[+-]\d{2})");

bool is_query(const std::string& line) {
    return line.rfind("rx MEAS:VOLT:DC? ", 0) == 0;
}

// The reading a "tx" record line carries, as the program keeps it: less its escaped line feed.
std::string reading_in(const std::string& line) {
    if (line.rfind("tx ", 0) != 0 || line.size() < 5)
        return "";
    return line.substr(3, line.size() - 5);
}

class MeterClearTest : public LinksBench {
  protected:
    void SetUp() override {
        LinksBench::SetUp();
        start_sim({"--meter-fault", "late", "--late-answer-ms", std::to_string(kLateAnswer.count()),
                   "--fault-at", "2", "--fault-meter", "volt"});
        const std::string volt = sim_->hislip_meter(0);
        const std::string amp = sim_->hislip_meter(1);
        ASSERT_FALSE(volt.empty()) << "the simulator named no HiSLIP server";
        fill_connection(kBoardPort, volt, amp);
        const auto popups = click(kOpenButton);
        ASSERT_TRUE(popups.empty()) << popups.front().text;
        ASSERT_NE(instrV.load(), 0u);
        ASSERT_NE(instrC.load(), 0u);
    }

    // Each reading its own value: the board's output follows the set-point written.
    void write_setpoint(int setpoint) {
        const std::size_t from = record_size();
        type_number(PANEL_SETPOINT, setpoint);
        click(kWriteSetpointButton);
        ASSERT_EQ(record_of("board", from, 1).size(), 1u) << "the board got no set-point";
    }

    std::size_t clears(const std::string& who, std::size_t from = 0) const {
        const auto lines = record_of(who, from);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "clear "));
    }
};

TEST_F(MeterClearTest, TimedOutCycleReadClearsTheMeterAndTheNextReadingIsItsOwn) {
    write_setpoint(100000);
    std::size_t from = record_size();
    click(kMeasureButton);
    const auto first = record_of("volt", from, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(std::string(voltage_str), reading_in(first[1]));
    EXPECT_EQ(clears("volt"), 0u) << "an answered read needs no clear";

    // The second reading comes late: the read times out and the cycle clears the voltmeter.
    write_setpoint(200000);
    from = record_size();
    click(kMeasureButton);
    EXPECT_STREQ(voltage_str, "") << "the read timed out";
    EXPECT_TRUE(std::regex_match(current_str, kReading)) << current_str;
    const auto second = record_of("volt", from, 2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_TRUE(is_query(second[0])) << second[0];
    EXPECT_EQ(second[1], "clear ") << "the cycle sent the voltmeter a device clear";
    EXPECT_EQ(clears("amp"), 0u) << "the ammeter answered in time";
    // Past the moment the late reading was due: the clear dropped it at the meter.
    QTest::qWait(static_cast<int>((kLateAnswer - kMeterTimeout).count()) + 500);
    EXPECT_EQ(record_of("volt", from), second) << "the late reading never went out";

    write_setpoint(300000);
    from = record_size();
    click(kMeasureButton);
    const auto third = record_of("volt", from, 2);
    ASSERT_EQ(third.size(), 2u);
    EXPECT_TRUE(is_query(third[0])) << third[0];
    EXPECT_TRUE(std::regex_match(voltage_str, kReading)) << voltage_str;
    EXPECT_EQ(std::string(voltage_str), reading_in(third[1])) << "the answer to its own query";
    EXPECT_NE(reading_in(third[1]), reading_in(first[1])) << "the set-points differ";
    EXPECT_EQ(clears("volt"), 1u);
}

TEST_F(MeterClearTest, ConsoleReadTimingOutWithNothingPendingSendsNoClear) {
    click(kMeasureButton); // both answers taken: nothing is pending
    ASSERT_TRUE(std::regex_match(voltage_str, kReading)) << voltage_str;
    const std::size_t from = record_size();
    const auto start = std::chrono::steady_clock::now();
    click(kReadVoltButton);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              kMeterTimeout - std::chrono::milliseconds(50))
        << "the read waited out its time-out";
    EXPECT_EQ(response(), "");
    // The session goes on as it was.
    type_text(PANEL_COMMAND, "*IDN?");
    click(kSendVoltButton);
    click(kReadVoltButton);
    EXPECT_EQ(response(), std::string(kVoltIdentity) + "\n");
    EXPECT_EQ(
        record_of("volt", from, 2),
        (std::vector<std::string>{"rx *IDN?\\n", "tx " + std::string(kVoltIdentity) + "\\n"}));
    EXPECT_EQ(clears("volt"), 0u);
    EXPECT_EQ(clears("amp"), 0u);
}

} // namespace
} // namespace sb::test
