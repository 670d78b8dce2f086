// Our VXI-11 sessions against the simulator's VXI-11 server, found through rpcbind, at
// 127.0.0.1 and at ::1.
#include "platform/visa/session.h"
#include "sim/meters.h"

#include "loopback_listener.h"

#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// There is no SetUp on purpose: a test first chooses its meter faults and then calls start(), or
// leaves the server out and opens the manager itself.
class Vxi11 : public testing::Test {
  protected:
    // The fields set here override the caller's; faults, load and vxi11_register are kept. With
    // vxi11_port at 0 no port is fixed in advance, so the client has to look it up.
    void start(sim::MeterSetup setup = {}) {
        setup.volt_port = 0;
        setup.amp_port = 0;
        setup.vxi11 = true;
        setup.vxi11_port = 0;
        ASSERT_TRUE(meters_.start(setup, bench_, recorder_));
        // Compared with the setup and not with true, because one test starts the server
        // unregistered on purpose.
        ASSERT_EQ(meters_.vxi11_registered(), setup.vxi11_register) << "is rpcbind running?";
        ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    }
    // The sessions go first, while the server they are linked to is still running.
    void TearDown() override {
        viClose(rm_);
        meters_.stop();
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed
    // open the test therefore goes on with the handle it got, and its later checks fail too.
    ViSession open(const char* resource) {
        ViSession vi = VI_NULL;
        EXPECT_EQ(viOpen(rm_, resource, 0, 0, &vi), VI_SUCCESS) << resource;
        viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        return vi;
    }
    // count goes to viRead unclamped and must stay within the 512-byte buffer. The bytes come back
    // whatever the status, so partial answers can be checked.
    std::string read(ViSession vi, ViUInt32 count, ViStatus* status = nullptr) {
        char buffer[512];
        ViUInt32 got = 0;
        const ViStatus result = viRead(vi, buffer, count, &got);
        if (status)
            *status = result;
        return std::string(buffer, got);
    }

    // start() hands this and the recorder to meters_; being declared before it, both are destroyed
    // after it.
    sim::BenchState bench_;
    sim::Recorder recorder_{""};
    sim::MeterBench meters_;
    ViSession rm_ = VI_NULL;
};

// 4.0 V across the 100 ohm load is 0.04 A, the value inst1 must report. Both queries are sent
// before either answer is read, and the answers are read in the opposite order, so a mix-up of the
// two links would show.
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
    // VI_SUCCESS and not VI_SUCCESS_TERM_CHAR as on a socket: here the END indicator closes the
    // answer, not the line feed.
    EXPECT_EQ(status, VI_SUCCESS);
    EXPECT_NEAR(std::stod(amps), 0.04, 1e-4);
    const std::string volts = read(volt, 256, &status);
    EXPECT_EQ(volts.size(), 16u);
    EXPECT_NEAR(std::stod(volts), 4.0, 1e-3);
    viPrintf(volt, "%s\n", "*IDN?");
    EXPECT_NE(read(volt, 256).find("voltmeter"), std::string::npos);
}

// A resource without a device name must lead to the same meter as inst0.
TEST_F(Vxi11, DefaultDeviceIsTheVoltmeter) {
    start();
    const ViSession vi = open("TCPIP::127.0.0.1::INSTR");
    viPrintf(vi, "%s\n", "*IDN?");
    EXPECT_NE(read(vi, 256).find("voltmeter"), std::string::npos);
}

// An answer of more than 64 bytes is taken as 32 and then the rest. The first read reports a full
// count and the second the END; a third finds nothing left and times out.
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
    // Shortened only now, so the expected time-out costs 200 ms and the reads before it keep their
    // 2 s.
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200);
    EXPECT_EQ(read(vi, 256, &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
}

TEST_F(Vxi11, UnknownDeviceIsNotFound) {
    start();
    // Not zero, so the check below shows that the failed open cleared it.
    ViSession vi = 7;
    EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::inst9::INSTR", 0, 0, &vi), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
}

// The meter stops after 5 of its 16 bytes, leaving for example "+4.00". The read must end with a
// time-out and still count those 5.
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
    // Only two decimals survive the cut, so a reading just under 4 V comes out as 3.99; the
    // tolerance leaves room for that.
    EXPECT_NEAR(std::stod(part), 4.0, 0.02);
}

// A full buffer alone does not mean that more follows. With 16 bytes asked for, the count and END
// are reached together and END decides: VI_SUCCESS. With 15 the buffer fills first, and the line
// feed comes with END in the next read.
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

// The answer is 1000 ms late and the read gives up after 200 ms, so the clear has to deal with an
// answer the meter still owes. The empty error queue afterwards shows that the meter did not
// record an interrupted query.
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
    // start() is not called, so the manager is opened here; TearDown closes it as usual.
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    ViSession vi = 7;
    // 127.0.0.2 is loopback too, but no VXI-11 server listens there.
    EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.2::inst0::INSTR", 0, 0, &vi), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
}

// The simulator's meters at ::1 as well; skipped where the machine has no IPv6 loopback.
class Vxi11Ipv6 : public Vxi11 {
  protected:
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with rm_ still
    // VI_NULL.
    void SetUp() override {
        if (!sb::test::LoopbackListener(true).listening())
            GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    }
    // One whole exchange: the answer has to fit in a single read of 256 bytes and finish with END,
    // otherwise the status check fails.
    std::string query(ViSession vi, const char* command) {
        EXPECT_EQ(viPrintf(vi, "%s\n", command), VI_SUCCESS);
        ViStatus status = 0;
        const std::string answer = read(vi, 256, &status);
        EXPECT_EQ(status, VI_SUCCESS) << "END marks the whole answer";
        return answer;
    }
};

struct Ipv6Case {
    // Becomes the end of the test's name, where gtest accepts only letters, digits and underscores
    // and wants each name to be unique.
    const char* name;
    const char* resource;
    const char* identity;
};

// WithParamInterface adds just the parameter; TestWithParam would bring in testing::Test a second
// time beside the one from Vxi11.
class Vxi11Ipv6Resource : public Vxi11Ipv6, public testing::WithParamInterface<Ipv6Case> {};

TEST_P(Vxi11Ipv6Resource, QueryReachesItsMeter) {
    start();
    bench_.output_volts = 4.0;
    const ViSession vi = open(GetParam().resource);
    EXPECT_EQ(query(vi, "*IDN?"), GetParam().identity);
    // The queue must be empty, so the identity query raised no error in the meter on the way.
    EXPECT_EQ(query(vi, "SYST:ERR?"), "+0,\"No error\"\n");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Vxi11Ipv6Resource,
    testing::Values(
        Ipv6Case{"Voltmeter", "TCPIP0::[::1]::inst0::INSTR",
                 "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n"},
        Ipv6Case{"AmmeterAtTheLongForm", "TCPIP::[0:0:0:0:0:0:0:1]::inst1::INSTR",
                 "SourceBench,SB-DMM65 ammeter,SIM0002,1.0\n"},
        Ipv6Case{"DefaultDeviceInLowerCase", "tcpip::[::1]::INSTR",
                 "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n"},
        // The zone goes with the address to the socket. glibc takes an interface name only for a
        // link-local address, which the loopback lacks; its number (lo is always 1) it takes.
        Ipv6Case{"WithAZone", "TCPIP0::[::1%1]::inst0::INSTR",
                 "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two answers are separate readings, so the test compares their lengths and checks the value
// within a tolerance instead of expecting equal text.
TEST_F(Vxi11Ipv6, SameAnswersAsOverIpv4) {
    sim::MeterSetup setup;
    setup.volt.faults.long_answer = true;
    start(setup);
    bench_.output_volts = 4.0;
    const ViSession v4 = open("TCPIP::127.0.0.1::inst0::INSTR");
    const ViSession v6 = open("TCPIP::[::1]::inst0::INSTR");
    const std::string over_v4 = query(v4, "READ?");
    const std::string over_v6 = query(v6, "READ?");
    EXPECT_GT(over_v6.size(), 64u) << "long enough to come in parts";
    EXPECT_EQ(over_v6.size(), over_v4.size());
    EXPECT_EQ(over_v6.back(), '\n');
    EXPECT_NEAR(std::stod(over_v6), 4.0, 1e-3);
}

// rpcbind's tcp6 entry for the core channel: set, or dropped when port is 0.
void set_tcp6_entry(std::uint16_t port) {
    netconfig* tcp6 = getnetconfigent("tcp6");
    ASSERT_NE(tcp6, nullptr);
    // rpcbind does not replace an existing entry with another address, so the old one goes first.
    // The result is ignored because there may be none to remove.
    rpcb_unset(sim::kVxi11CoreProgram, sim::kVxi11CoreVersion, tcp6);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    netbuf where{sizeof address, sizeof address, &address};
    // With port 0 the condition is true at once and rpcb_set is not called, so the removal above
    // is all that happens.
    const bool set =
        port == 0 || rpcb_set(sim::kVxi11CoreProgram, sim::kVxi11CoreVersion, tcp6, &where);
    // Freed before the assertion, which returns from the function when it fails.
    freenetconfigent(tcp6);
    ASSERT_TRUE(set);
}

// Many instruments serve the portmapper (version 2) and nothing newer: its entry is enough.
TEST_F(Vxi11Ipv6, FoundThroughThePortmapperAlone) {
    start();
    // Removes the tcp6 entry that start() may have left, so the lookup for ::1 has to get by with
    // the portmapper's entry.
    set_tcp6_entry(0);
    const ViSession vi = open("TCPIP::[::1]::inst0::INSTR");
    EXPECT_EQ(query(vi, "*IDN?"), "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
}

// A port mapper that knows the core channel for tcp6 only: rpcbind's GETADDR finds it.
TEST_F(Vxi11Ipv6, FoundThroughRpcbindWhenThePortmapperHasNoEntry) {
    sim::MeterSetup setup;
    setup.vxi11_register = false;
    start(setup);
    // Clears any version 2 entry for the core channel, so that the tcp6 entry made next is the
    // only way to the server.
    pmap_unset(sim::kVxi11CoreProgram, sim::kVxi11CoreVersion);
    // The port is known only once the server runs, so this has to follow start().
    set_tcp6_entry(meters_.vxi11_port());
    const ViSession vi = open("TCPIP::[::1]::inst0::INSTR");
    EXPECT_EQ(query(vi, "*IDN?"), "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
    // The test made this entry itself, and rpcbind would keep it after the process ends and point
    // later lookups at a dead port. The checks above do not end the test early, so this line is
    // reached.
    set_tcp6_entry(0);
}

TEST_F(Vxi11Ipv6, HostWithoutServerIsNotFoundAtOnce) {
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    ViSession vi = 7;
    const auto began = std::chrono::steady_clock::now();
    // An IPv6 address of the loopback 127.0.0.2, where no port mapper listens: refused at once.
    EXPECT_EQ(viOpen(rm_, "TCPIP::[::ffff:127.0.0.2]::inst0::INSTR", 0, 0, &vi),
              VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
    // A refusal returns at once; an open that waited for an answer until some time limit would
    // overrun this second.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

} // namespace
