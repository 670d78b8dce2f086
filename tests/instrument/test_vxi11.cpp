// Our VXI-11 sessions against the simulator's VXI-11 server, found through rpcbind, at
// 127.0.0.1 and at ::1.
#include "platform/visa/session.h"
#include "sim/meters.h"

#include "loopback_listener.h"
#include "sim_meters_fixture.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Vxi11 : public sb::test::SimMetersTest {
  protected:
    void start(sim::MeterSetup setup = {}) {
        setup.vxi11 = true;
        setup.vxi11_port = 0;
        start_meters(setup);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(meters_.vxi11_registered(), setup.vxi11_register) << "is rpcbind running?";
    }
    ViSession open(const char* resource) {
        ViSession vi = VI_NULL;
        EXPECT_EQ(viOpen(rm_, resource, 0, 0, &vi), VI_SUCCESS) << resource;
        viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        return vi;
    }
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

// A host name may name ::1 before 127.0.0.1; the meter is reached at whichever answers.
TEST_F(Vxi11, HostNameReachesItsMeter) {
    start();
    const ViSession vi = open("TCPIP::localhost::inst1::INSTR");
    viPrintf(vi, "%s\n", "*IDN?");
    EXPECT_NE(read(vi, 256).find("ammeter"), std::string::npos);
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
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    ViSession vi = 7;
    // 127.0.0.2 is loopback too, but no VXI-11 server listens there.
    EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.2::inst0::INSTR", 0, 0, &vi), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
    // The link line says which host was tried and what its port mapper did (refused, or
    // answered without a core channel where rpcbind listens on every address).
    const std::string why = viOpenFailureText();
    EXPECT_EQ(why.rfind("127.0.0.2", 0), 0u) << why;
    EXPECT_NE(why.find("port mapper"), std::string::npos) << why;
}

// A core channel registered with the local portmapper at a loopback port that the test
// answers by hand: not at all, or create_link only.
class Vxi11ScriptedDevice : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(listener_.listening());
        pmap_unset(sim::kVxi11CoreProgram, sim::kVxi11CoreVersion);
        ASSERT_TRUE(
            pmap_set(sim::kVxi11CoreProgram, sim::kVxi11CoreVersion, IPPROTO_TCP, listener_.port()))
            << "is rpcbind running?";
        ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    }
    void TearDown() override {
        viClose(rm_);
        pmap_unset(sim::kVxi11CoreProgram, sim::kVxi11CoreVersion);
        stop_.store(true);
        if (device_.valid())
            device_.wait();
    }

    // Accepts one client and answers its calls in turn with these results (create_link's
    // first), then stays silent.
    void answer(std::vector<std::string> results) {
        device_ = std::async(std::launch::async, [this, results = std::move(results)] {
            const int fd = listener_.accept(5s);
            if (fd < 0)
                return;
            for (const auto& result : results) {
                std::uint8_t call[4096];
                pollfd pfd{fd, POLLIN, 0};
                if (::poll(&pfd, 1, 5000) != 1 || ::recv(fd, call, sizeof call, 0) < 8)
                    break;
                // Record mark, the call's xid, REPLY MSG_ACCEPTED AUTH_NONE(0, 0) SUCCESS.
                std::string reply = words({0, 0, 1, 0, 0, 0, 0}) + result;
                const std::string mark = words({0x80000000u | std::uint32_t(reply.size() - 4)});
                reply.replace(0, 4, mark);
                reply.replace(4, 4, reinterpret_cast<const char*>(call + 4), 4);
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            while (!stop_.load())
                std::this_thread::sleep_for(10ms);
            ::close(fd);
        });
    }

    static std::string words(std::initializer_list<std::uint32_t> values) {
        std::string bytes;
        for (const std::uint32_t value : values) {
            const std::uint32_t word = htonl(value);
            bytes.append(reinterpret_cast<const char*>(&word), 4);
        }
        return bytes;
    }
    // Create_LinkResp: error 0, lid 1, abort port 0, max_recv_size 1024.
    static std::string link_made() { return words({0, 1, 0, 1024}); }
    // Device_ReadResp: error 0, reason END, the data.
    static std::string read_reply(const std::string& data) {
        std::string padded = data;
        padded.resize((data.size() + 3) / 4 * 4, '\0');
        return words({0, 4, static_cast<std::uint32_t>(data.size())}) + padded;
    }

    sb::test::LoopbackListener listener_;
    std::future<void> device_;
    std::atomic<bool> stop_{false};
    ViSession rm_ = VI_NULL;
};

// The kernel accepts the connection; nothing ever answers create_link.
TEST_F(Vxi11ScriptedDevice, OpenOfASilentDeviceEndsAtTheOpenTimeOut) {
    for (const ViUInt32 open_timeout : {300u, 800u}) {
        SCOPED_TRACE(open_timeout);
        ViSession vi = 7;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::inst0::INSTR", 0, open_timeout, &vi),
                  VI_ERROR_TMO);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(vi, VI_NULL);
        const std::string why = viOpenFailureText();
        EXPECT_NE(why.find("127.0.0.1: inst0 did not answer its link request within " +
                           std::to_string(open_timeout) + " ms"),
                  std::string::npos)
            << why;
        EXPECT_GE(took, std::chrono::milliseconds(open_timeout) - 50ms);
        EXPECT_LT(took, std::chrono::milliseconds(open_timeout) + 700ms);
    }
}

// A core channel whose host takes no new connection (its accept queue is full, so the kernel
// drops our SYNs, as a firewall would): the connect itself is what must end at the open's
// time-out, not the kernel's two minutes of retries.
TEST_F(Vxi11ScriptedDevice, OpenWhoseConnectIsNeverAnsweredEndsAtTheOpenTimeOut) {
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pmap_unset(sim::kVxi11CoreProgram, sim::kVxi11CoreVersion);
    ASSERT_TRUE(pmap_set(sim::kVxi11CoreProgram, sim::kVxi11CoreVersion, IPPROTO_TCP,
                         ntohs(address.sin_port)));
    ViSession vi = 7;
    const auto began = std::chrono::steady_clock::now();
    std::string why; // the open's own thread keeps its failure text
    auto opened = std::async(std::launch::async, [&] {
        const ViStatus result = viOpen(rm_, "TCPIP::127.0.0.1::inst0::INSTR", 0, 400, &vi);
        why = viOpenFailureText();
        return result;
    });
    const bool ended = opened.wait_for(5s) == std::future_status::ready;
    if (!ended) {
        // Let the held connect fail so the open can return and the test can end.
        ::close(filler);
        ::close(full);
    }
    ASSERT_TRUE(ended) << "the open waits for the kernel's connect";
    EXPECT_EQ(opened.get(), VI_ERROR_TMO);
    EXPECT_EQ(vi, VI_NULL);
    EXPECT_NE(why.find("127.0.0.1 port " + std::to_string(ntohs(address.sin_port)) +
                       " (VXI-11 core channel): no answer within 400 ms"),
              std::string::npos)
        << why;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 400ms + 700ms);
    ::close(filler);
    ::close(full);
}

TEST_F(Vxi11ScriptedDevice, CloseOfADeviceThatFallsSilentWaitsHalfASecondAtMost) {
    answer({link_made()});
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::inst0::INSTR", 0, 0, &vi), VI_SUCCESS);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "destroy_link is not waited out";
}

// A device_read reply longer than the request is refused before a byte of it is stored, and
// the next read on the link gets its own reply.
TEST_F(Vxi11ScriptedDevice, ReplyLongerThanTheReadIsRefusedAndTheLinkGoesOn) {
    answer({link_made(), read_reply(std::string(4096, 'x')), read_reply("+1.0\n"), words({0})});
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::inst0::INSTR", 0, 0, &vi), VI_SUCCESS);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    ViUInt32 got = 0;
    EXPECT_EQ(viRead(vi, buffer, 16, &got), VI_ERROR_IO);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(std::string(buffer + 16, 16), std::string(16, '#')) << "nothing past the count";
    EXPECT_EQ(viRead(vi, buffer, 16, &got), VI_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "+1.0\n");
    EXPECT_EQ(std::string(buffer + 16, 16), std::string(16, '#'));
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
