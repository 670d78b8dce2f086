/*
 * Checks a simulated voltmeter and ammeter from the client's side, through VISA sessions on local
 * TCP ports. The fixture starts both meters on free ports and opens a session to each; a test then
 * sets the bench's output voltage, sends commands and compares the answers, the error queue or the
 * recorded traffic. Where silence is the expected result, a test shortens the session's timeout
 * first and restores it before it needs an answer again. Parameterised suites built on the same
 * fixture cover range settings and injected faults, and a last test without the fixture covers
 * ports already in use.
 */
#include "platform/visa/session.h"
#include "sim/meters.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kTimeoutMs = 2000;
// Must stay below the delays it is meant to run out on, 400 ms of measuring time and 500 ms of
// lateness, yet leave room for an immediate answer.
constexpr std::uint32_t kShortTimeoutMs = 150;

std::string resource(std::uint16_t port) {
    return "TCPIP::127.0.0.1::" + std::to_string(port) + "::SOCKET";
}

class SimMeters : public testing::Test {
  protected:
    // Works on a copy so that both ports can be forced to 0, which lets the system pick free ones;
    // the real numbers are read back once the meters run. A failed assertion leaves only start(),
    // not the calling test.
    void start(const sim::MeterSetup& setup = sim::MeterSetup{}) {
        auto s = setup;
        s.volt_port = 0;
        s.amp_port = 0;
        ASSERT_TRUE(meters_.start(s, bench_, recorder_));
        ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
        ASSERT_EQ(viOpen(rm_, resource(meters_.volt_port()).c_str(), 0, 0, &volt_), VI_SUCCESS);
        ASSERT_EQ(viOpen(rm_, resource(meters_.amp_port()).c_str(), 0, 0, &amp_), VI_SUCCESS);
        viSetAttribute(volt_, VI_ATTR_TMO_VALUE, kTimeoutMs);
        viSetAttribute(amp_, VI_ATTR_TMO_VALUE, kTimeoutMs);
    }
    // Closing the resource manager session also closes the sessions opened through it, so the
    // clients go first, then the meters, and the record is deleted last.
    void TearDown() override {
        viClose(rm_);
        meters_.stop();
        std::remove(record_path_.c_str());
    }

    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. The
    // command is passed as an argument, not as the format, so a percent sign in it would go out
    // unchanged.
    std::string query(ViSession vi, const std::string& command, ViStatus* status = nullptr) {
        EXPECT_EQ(viPrintf(vi, "%s\n", command.c_str()), VI_SUCCESS);
        return answer(vi, status);
    }
    std::string answer(ViSession vi, ViStatus* status = nullptr) {
        char buffer[512];
        ViUInt32 count = 0;
        // Starts at 0 and sets the length of the returned text, so a read that times out without
        // data gives an empty string. At most 256 bytes are taken in one read.
        const ViStatus result = viRead(vi, buffer, 256, &count);
        if (status)
            *status = result;
        return std::string(buffer, count);
    }
    std::string recorded() {
        std::ifstream file(record_path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string record_path_ = testing::TempDir() + "meters_" + std::to_string(::getpid()) + "_" +
                               testing::UnitTest::GetInstance()->current_test_info()->name();
    sim::BenchState bench_;
    // Needs record_path_ declared above it, since members are initialised in declaration order.
    sim::Recorder recorder_{record_path_};
    sim::MeterBench meters_;
    ViSession rm_ = VI_NULL;
    ViSession volt_ = VI_NULL;
    ViSession amp_ = VI_NULL;
};

TEST_F(SimMeters, ReadingsFollowTheBoardAndTheLoad) {
    sim::MeterSetup setup;
    setup.amp.load_ohms = 50.0;
    start(setup);
    bench_.output_volts = 2.5;
    // Both queries go out before either answer is read, as the measurement cycle does.
    viPrintf(volt_, "MEAS:VOLT:DC? %s,%s\n", "10", "0.001");
    // The ammeter is asked with the same voltage command but answers in amps: 2.5 V across 50 ohms
    // is 0.05. The answers are then read in the opposite order to the queries, so neither session
    // may depend on the other.
    viPrintf(amp_, "MEAS:VOLT:DC? %s,%s\n", "1", "0.0001");
    const std::string amps = answer(amp_);
    const std::string volts = answer(volt_);
    // The layout is a sign, ten characters of mantissa, E, a signed two-digit exponent and LF, as
    // in "+2.50000000E+00" plus LF: 1 + 10 + 4 + 1 = 16.
    ASSERT_EQ(volts.size(), 16u) << volts;
    EXPECT_EQ(volts.back(), '\n');
    EXPECT_TRUE(volts[0] == '+' || volts[0] == '-');
    EXPECT_EQ(volts.substr(11, 2), "E+");
    EXPECT_NEAR(std::stod(volts), 2.5, 1e-3);
    EXPECT_NEAR(std::stod(amps), 0.05, 1e-4);
}

TEST_F(SimMeters, AnswersTheCommonCommands) {
    start();
    EXPECT_EQ(query(volt_, "*IDN?").substr(0, 12), "SourceBench,");
    EXPECT_NE(query(amp_, "*IDN?").find("ammeter"), std::string::npos);
    EXPECT_EQ(query(volt_, "SYST:ERR?"), "+0,\"No error\"\n");
    EXPECT_EQ(query(volt_, "*OPC?"), "1\n");
}

TEST_F(SimMeters, ShortAndLongFormsAndCompoundMessages) {
    start();
    bench_.output_volts = 1.0;
    // Every form must lead to the same reading: either letter case, short or long keywords, a
    // leading colon, DC left out, and READ? after a semicolon with or without its own colon.
    const char* forms[] = {"MEAS:VOLT:DC?",
                           "meas:volt:dc?",
                           "MEASure:VOLTage:DC?",
                           ":MEASURE:VOLTAGE:DC? 10",
                           "MEAS:VOLT? DEF,DEF",
                           "Meas:Volt:Dc? 1,MIN",
                           "CONF:VOLT:DC 10,0.001;READ?",
                           "CONFigure:VOLTage 10;:READ?"};
    for (const char* form : forms) {
        const std::string got = query(volt_, form);
        ASSERT_FALSE(got.empty()) << form;
        EXPECT_NEAR(std::stod(got), 1.0, 1e-3) << form;
    }
    // *CLS gives no answer, so the reply holds two: the reading and the error text, joined by a
    // semicolon and ended by a single LF.
    const std::string both = query(volt_, "*CLS;MEAS:VOLT:DC?;:SYST:ERR?");
    EXPECT_NE(both.find(";+0,\"No error\"\n"), std::string::npos) << both;
    EXPECT_EQ(query(volt_, "SYSTEM:ERROR:NEXT?"), "+0,\"No error\"\n");
}

struct SettingCase {
    const char* params;
    // Otherwise the SCPI error number that SYST:ERR? must report, with no reading sent.
    int error; // 0: a reading comes
};

class SimMeterSettings : public SimMeters, public testing::WithParamInterface<SettingCase> {};

TEST_P(SimMeterSettings, RangeAndResolutionAreCheckedLikeARealMeter) {
    start();
    const auto& c = GetParam();
    // A rejected setting gives no answer at all, so the short timeout keeps those rows quick. The
    // normal one is back before the error queue is read, which must answer in every row.
    viSetAttribute(volt_, VI_ATTR_TMO_VALUE, kShortTimeoutMs);
    ViStatus status = 0;
    const std::string got = query(volt_, std::string("MEAS:VOLT:DC? ") + c.params, &status);
    viSetAttribute(volt_, VI_ATTR_TMO_VALUE, kTimeoutMs);
    const std::string error = query(volt_, "SYST:ERR?");
    if (c.error == 0) {
        EXPECT_EQ(status, VI_SUCCESS_TERM_CHAR) << c.params;
        EXPECT_EQ(error, "+0,\"No error\"\n") << c.params;
    } else {
        EXPECT_EQ(status, VI_ERROR_TMO) << c.params;
        EXPECT_EQ(got, "") << c.params;
        // Five characters cover a negative three-digit code and its comma, such as "-222,".
        EXPECT_EQ(error.substr(0, 5), std::to_string(c.error) + ",") << c.params;
    }
}

// The finest resolution accepted scales with the range: 3e-7 on 10, 3e-9 on 0.1 and 3e-5 on 1000
// are each 3e-8 of the range and pass, while 2e-8 or 1e-8 of it gives -222. A range above 1000 or
// a resolution coarser than the range gives -222 too. An empty parameter after or before a comma
// is -109, an unknown word -224 and a third parameter -108.
INSTANTIATE_TEST_SUITE_P(Table, SimMeterSettings,
                         testing::Values(SettingCase{"10,0.001", 0}, SettingCase{"10,3e-7", 0},
                                         SettingCase{"10,2e-7", -222}, SettingCase{"0.1,3e-9", 0},
                                         SettingCase{"0.1,1e-9", -222}, SettingCase{"1000,3e-5", 0},
                                         SettingCase{"1000,1e-5", -222},
                                         SettingCase{"1001,1", -222}, SettingCase{"5,0.001", 0},
                                         SettingCase{"10,11", -222}, SettingCase{"MIN,MIN", 0},
                                         SettingCase{"MAX,MAX", 0}, SettingCase{"DEF,DEF", 0},
                                         SettingCase{"AUTO,0.001", 0}, SettingCase{"AUTO", 0},
                                         SettingCase{"", 0}, SettingCase{",", -109},
                                         SettingCase{"10,", -109}, SettingCase{"ten,0.001", -224},
                                         SettingCase{"10,fine", -224},
                                         SettingCase{"10,0.001,3", -108}));

TEST_F(SimMeters, UnknownHeaderQueuesAnErrorAndNoAnswer) {
    start();
    viSetAttribute(volt_, VI_ATTR_TMO_VALUE, kShortTimeoutMs);
    ViStatus status = 0;
    EXPECT_EQ(query(volt_, "MEAS:FREQ?", &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
    viSetAttribute(volt_, VI_ATTR_TMO_VALUE, kTimeoutMs);
    EXPECT_EQ(query(volt_, "SYST:ERR?"), "-113,\"Undefined header\"\n");
    // Reading an error removes it from the queue, so the second query finds none.
    EXPECT_EQ(query(volt_, "SYST:ERR?"), "+0,\"No error\"\n");
    // Neither message is a query, so nothing is read in between. Had *CLS left the queue alone,
    // the next query would return -113 for BOGUS.
    viPrintf(volt_, "%s\n", "BOGUS");
    viPrintf(volt_, "%s\n", "*CLS");
    EXPECT_EQ(query(volt_, "SYST:ERR?"), "+0,\"No error\"\n");
}

TEST_F(SimMeters, RecordsEveryCommandAndAnswer) {
    start();
    bench_.output_volts = 0.0;
    const std::string got = query(volt_, "MEAS:VOLT:DC? 10,0.001");
    query(amp_, "*IDN?");
    const std::string text = recorded();
    // The record writes an LF inside a message as a backslash and the letter n, then ends its own
    // line with a real LF. That is why the answer's last character is cut off before the
    // comparison below.
    EXPECT_NE(text.find("volt rx MEAS:VOLT:DC? 10,0.001\\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("volt tx " + got.substr(0, got.size() - 1) + "\\n\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("amp rx *IDN?\\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("amp tx SourceBench,"), std::string::npos) << text;
}

// A device clear is a message of its own on HiSLIP, so the record can show it.
TEST_F(SimMeters, RecordsAHislipDeviceClearOfItsMeter) {
    start();
    ViSession amp = VI_NULL;
    // The HiSLIP port follows the device name after a comma. The name hislip1 reaches the ammeter,
    // as its *IDN? answer and the record confirm.
    const std::string hislip1 =
        "TCPIP::127.0.0.1::hislip1," + std::to_string(meters_.hislip_port()) + "::INSTR";
    ASSERT_EQ(viOpen(rm_, hislip1.c_str(), 0, 0, &amp), VI_SUCCESS);
    viSetAttribute(amp, VI_ATTR_TMO_VALUE, kTimeoutMs);
    EXPECT_EQ(recorded().find(" clear"), std::string::npos);
    EXPECT_EQ(viClear(amp), VI_SUCCESS);
    // Shows that the session still works after the clear, and puts a later entry in the record to
    // compare positions with.
    EXPECT_NE(query(amp, "*IDN?").find("ammeter"), std::string::npos);
    const std::string text = recorded();
    const auto clear = text.find("amp clear \n");
    EXPECT_NE(clear, std::string::npos) << text;
    EXPECT_LT(clear, text.find("amp rx *IDN?")) << text;
    EXPECT_EQ(text.find("volt clear"), std::string::npos) << text;
}

TEST_F(SimMeters, MeasuringTimeDelaysOnlyMeasurements) {
    sim::MeterSetup setup;
    // Lies between the two timeouts: *OPC? must answer within 150 ms, READ? must miss that limit,
    // and the same READ? must succeed within 2000 ms.
    setup.volt.measuring_time = 400ms;
    start(setup);
    viSetAttribute(volt_, VI_ATTR_TMO_VALUE, kShortTimeoutMs);
    EXPECT_EQ(query(volt_, "*OPC?"), "1\n");
    ViStatus status = 0;
    EXPECT_EQ(query(volt_, "READ?", &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
    viSetAttribute(volt_, VI_ATTR_TMO_VALUE, kTimeoutMs);
    EXPECT_EQ(query(volt_, "READ?", &status).size(), 16u);
    EXPECT_EQ(status, VI_SUCCESS_TERM_CHAR);
}

struct FaultCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    sim::MeterFaults faults;
};

class SimMeterFaults : public SimMeters, public testing::WithParamInterface<FaultCase> {};

TEST_P(SimMeterFaults, ShowOnTheWire) {
    sim::MeterSetup setup;
    setup.volt.faults = GetParam().faults;
    start(setup);
    const auto& faults = GetParam().faults;
    bench_.output_volts = 3.0;
    // Only these two faults leave the first read without an answer. Both branches below return
    // early, because std::stod throws on an empty string.
    if (faults.no_answer || faults.late > 0ms)
        viSetAttribute(volt_, VI_ATTR_TMO_VALUE, kShortTimeoutMs);
    ViStatus status = 0;
    const std::string got = query(volt_, "MEAS:VOLT:DC? 10,0.001", &status);
    if (faults.no_answer) {
        EXPECT_EQ(status, VI_ERROR_TMO);
        EXPECT_EQ(got, "");
        return;
    }
    if (faults.late > 0ms) {
        EXPECT_EQ(status, VI_ERROR_TMO);
        viSetAttribute(volt_, VI_ATTR_TMO_VALUE, kTimeoutMs);
        // Reads again without sending anything, so this is the answer to the first command, due
        // 500 ms after a read that gave up at 150 ms.
        EXPECT_NEAR(std::stod(answer(volt_)), 3.0, 1e-3); // it does come, later
        return;
    }
    if (faults.crlf) {
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
    }
    if (faults.long_answer) {
        // An ordinary reading is 16 characters, so more than 64 can only come from the fault.
        EXPECT_GT(got.size(), 64u);
    }
    // std::stod stops at the first character that is not part of the number, so the extra CR or
    // trailing text does not disturb the check.
    EXPECT_NEAR(std::stod(got), 3.0, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Each, SimMeterFaults,
                         testing::Values(FaultCase{"no_answer", {true, 0ms, false, false}},
                                         FaultCase{"late", {false, 500ms, false, false}},
                                         FaultCase{"crlf", {false, 0ms, true, false}},
                                         FaultCase{"long", {false, 0ms, false, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimMeters, ClientsComeAndGoEvenMidExchange) {
    sim::MeterSetup setup;
    setup.volt.measuring_time = 300ms;
    start(setup);
    // A client that leaves before its answer is ready.
    viPrintf(volt_, "%s\n", "READ?");
    // Closes at once, while the 300 ms measurement is still running, so the meter's answer has no
    // client left to go to. Three new clients in turn must then still be served.
    viClose(volt_);
    for (int i = 0; i < 3; ++i) {
        ViSession vi = VI_NULL;
        ASSERT_EQ(viOpen(rm_, resource(meters_.volt_port()).c_str(), 0, 0, &vi), VI_SUCCESS);
        viSetAttribute(vi, VI_ATTR_TMO_VALUE, kTimeoutMs);
        EXPECT_EQ(query(vi, "*IDN?").substr(0, 12), "SourceBench,");
        viClose(vi);
    }
}

TEST(SimMeterPorts, TakenPortIsReported) {
    sim::BenchState bench;
    sim::Recorder recorder("");
    sim::MeterBench first;
    sim::MeterSetup setup;
    setup.volt_port = 0;
    setup.amp_port = 0;
    ASSERT_TRUE(first.start(setup, bench, recorder));
    sim::MeterBench second;
    // Only the voltmeter's port clashes here; the ammeter's is still 0. The second round swaps the
    // roles and reuses the same bench object, so a failed start must leave it able to start again
    // and report the new error.
    setup.volt_port = first.volt_port();
    EXPECT_FALSE(second.start(setup, bench, recorder));
    const std::string taken = std::to_string(first.volt_port());
    EXPECT_EQ(second.error(), "the voltmeter cannot listen on 127.0.0.1:" + taken +
                                  " (Address already in use); choose another port with "
                                  "--volt-port PORT (0 picks a free one)");
    setup.volt_port = 0;
    setup.amp_port = first.amp_port();
    EXPECT_FALSE(second.start(setup, bench, recorder));
    EXPECT_NE(second.error().find("--amp-port"), std::string::npos) << second.error();
}

} // namespace
