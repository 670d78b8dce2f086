// Our VXI-11 sessions (liblxi) against the simulator's VXI-11 server, found through rpcbind.
#include "platform/visa/session.h"
#include "sim/meters.h"

#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

class Vxi11 : public testing::Test {
  protected:
    void start(sim::MeterSetup setup = {}) {
        setup.volt_port = 0;
        setup.amp_port = 0;
        setup.vxi11 = true;
        setup.vxi11_port = 0;
        ASSERT_TRUE(meters_.start(setup, bench_, recorder_));
        ASSERT_TRUE(meters_.vxi11_registered()) << "is rpcbind running?";
        ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    }
    void TearDown() override {
        viClose(rm_);
        meters_.stop();
    }
    ViSession open(const char* resource) {
        ViSession vi = VI_NULL;
        EXPECT_EQ(viOpen(rm_, resource, 0, 0, &vi), VI_SUCCESS) << resource;
        viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        return vi;
    }
    std::string read(ViSession vi, ViUInt32 count, ViStatus* status = nullptr) {
        char buffer[512];
        ViUInt32 got = 0;
        const ViStatus result = viRead(vi, buffer, count, &got);
        if (status)
            *status = result;
        return std::string(buffer, got);
    }

    sim::BenchState bench_;
    sim::Recorder recorder_{""};
    sim::MeterBench meters_;
    ViSession rm_ = VI_NULL;
};

TEST_F(Vxi11, DeviceNamesReachTheirMeters) {
    sim::MeterSetup setup;
    setup.amp.load_ohms = 100.0;
    start(setup);
    bench_.output_volts = 4.0;
    const ViSession volt = open("TCPIP::127.0.0.1::inst0::INSTR");
    const ViSession amp = open("TCPIP0::127.0.0.1::inst1::INSTR");
    EXPECT_EQ(viPrintf(volt, "MEAS:VOLT:DC? %s,%s\n", "10", "0.001"), VI_SUCCESS);
    EXPECT_EQ(viPrintf(amp, "MEAS:VOLT:DC? %s,%s\n", "1", "0.0001"), VI_SUCCESS);
    ViStatus status = 0;
    const std::string amps = read(amp, 256, &status);
    EXPECT_EQ(status, VI_SUCCESS);
    EXPECT_NEAR(std::stod(amps), 0.04, 1e-4);
    const std::string volts = read(volt, 256, &status);
    EXPECT_EQ(volts.size(), 16u);
    EXPECT_NEAR(std::stod(volts), 4.0, 1e-3);
    viPrintf(volt, "%s\n", "*IDN?");
    EXPECT_NE(read(volt, 256).find("voltmeter"), std::string::npos);
}

TEST_F(Vxi11, DefaultDeviceIsTheVoltmeter) {
    start();
    const ViSession vi = open("TCPIP::127.0.0.1::INSTR");
    viPrintf(vi, "%s\n", "*IDN?");
    EXPECT_NE(read(vi, 256).find("voltmeter"), std::string::npos);
}

TEST_F(Vxi11, LongAnswerInPartsAndTimeOut) {
    sim::MeterSetup setup;
    setup.volt.faults.long_answer = true;
    start(setup);
    const ViSession vi = open("TCPIP::127.0.0.1::inst0::INSTR");
    viPrintf(vi, "%s\n", "READ?");
    ViStatus status = 0;
    const std::string first = read(vi, 32, &status);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(status, VI_SUCCESS_MAX_CNT);
    const std::string rest = read(vi, 256, &status);
    EXPECT_EQ(status, VI_SUCCESS);
    EXPECT_GT(first.size() + rest.size(), 64u);
    EXPECT_EQ(rest.back(), '\n');
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200);
    EXPECT_EQ(read(vi, 256, &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
}

TEST_F(Vxi11, UnknownDeviceIsNotFound) {
    start();
    ViSession vi = 7;
    EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::inst9::INSTR", 0, 0, &vi), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
}

TEST_F(Vxi11, ReadThatFailsPartWayCountsTheBytesThatArrived) {
    sim::MeterSetup setup;
    setup.volt.faults.stall_after = 5;
    start(setup);
    bench_.output_volts = 4.0;
    const ViSession vi = open("TCPIP::127.0.0.1::inst0::INSTR");
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300);
    viPrintf(vi, "%s\n", "READ?");
    ViStatus status = 0;
    const std::string part = read(vi, 256, &status);
    EXPECT_EQ(status, VI_ERROR_TMO);
    ASSERT_EQ(part.size(), 5u) << part;
    EXPECT_NEAR(std::stod(part), 4.0, 0.02);
}

TEST_F(Vxi11, EndTellsAWholeAnswerFromAFullBuffer) {
    start();
    bench_.output_volts = 4.0;
    const ViSession vi = open("TCPIP::127.0.0.1::inst0::INSTR");
    viPrintf(vi, "%s\n", "READ?");
    ViStatus status = 0;
    const std::string whole = read(vi, 16, &status); // "+4.00000000E+00\n" exactly
    ASSERT_EQ(whole.size(), 16u);
    EXPECT_EQ(status, VI_SUCCESS);
    viPrintf(vi, "%s\n", "READ?");
    EXPECT_EQ(read(vi, 15, &status).size(), 15u);
    EXPECT_EQ(status, VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(read(vi, 256, &status), "\n");
    EXPECT_EQ(status, VI_SUCCESS);
}

TEST_F(Vxi11, DeviceClearDropsTheLateAnswerWithoutAQueryInterrupted) {
    sim::MeterSetup setup;
    setup.volt.faults.late = 1000ms;
    setup.volt.faults.at = 1;
    start(setup);
    const ViSession vi = open("TCPIP::127.0.0.1::inst0::INSTR");
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200);
    viPrintf(vi, "%s\n", "READ?");
    ViStatus status = 0;
    EXPECT_EQ(read(vi, 256, &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    // Without the clear the next command would interrupt the unread answer (-410).
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
    viPrintf(vi, "%s\n", "SYST:ERR?");
    EXPECT_EQ(read(vi, 256, &status), "+0,\"No error\"\n");
    EXPECT_EQ(status, VI_SUCCESS);
}

TEST_F(Vxi11, HostWithoutServerIsNotFound) {
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    ViSession vi = 7;
    // 127.0.0.2 is loopback too, but no VXI-11 server listens there.
    EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.2::inst0::INSTR", 0, 0, &vi), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
}

} // namespace
