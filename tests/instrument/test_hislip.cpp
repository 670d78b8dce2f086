// Our HiSLIP sessions over real loopback sockets: against the simulator's HiSLIP server with
// each of its faults, and against a scripted peer that checks the bytes we send.
#include "platform/visa/hislip.h"
#include "platform/visa/session.h"
#include "sim/meters.h"

#include "loopback_listener.h"
#include "sim_meters_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace sb::visa;

namespace {

using namespace std::chrono_literals;
using hislip::MessageType;
using Clock = std::chrono::steady_clock;

// In milliseconds, as VI_ATTR_TMO_VALUE takes it. Tests that need a read to time out early, or to
// block for longer, set the attribute again after open().
constexpr std::uint32_t kTimeoutMs = 2000;

// Gives tests two ways to the same simulated server. open() goes through viOpen and the VISA
// calls; transport() drives a HislipTransport directly, for what those calls do not show, such as
// overlapped() or server_message(). Either way start() must come first, because both need the port
// the server listens on.
class Hislip : public sb::test::SimMetersTest {
  protected:
    // Turns a fault name into the simulator's behaviour and starts the meters with it. An unknown
    // name fails the test, but the ASSERT only leaves start(), so the test body runs on without
    // meters. The HiSLIP fields of setup are overwritten here; a caller uses setup for the meters'
    // own faults and loads.
    void start(std::string_view fault = "none", sim::MeterSetup setup = {}, int fault_at = 0) {
        setup.hislip_port = 0;
        const auto* entry = sim::find_hislip_fault(fault);
        ASSERT_NE(entry, nullptr) << fault;
        setup.hislip_behaviour = entry->behaviour;
        setup.hislip_fault_at = fault_at;
        start_meters(setup);
    }
    std::string resource(int meter) const {
        return "TCPIP0::127.0.0.1::hislip" + std::to_string(meter) + "," +
               std::to_string(meters_.hislip_port()) + "::INSTR";
    }
    ViSession open(int meter, ViUInt32 open_timeout = 0) {
        ViSession vi = VI_NULL;
        // EXPECT, not ASSERT: GoogleTest's fatal assertions need a function that returns void.
        // After a failed open the handle is still returned, and the test goes on to its later
        // checks.
        EXPECT_EQ(viOpen(rm_, resource(meter).c_str(), 0, open_timeout, &vi), VI_SUCCESS);
        viSetAttribute(vi, VI_ATTR_TMO_VALUE, kTimeoutMs);
        return vi;
    }
    std::unique_ptr<HislipTransport> transport(int meter) {
        auto link = std::make_unique<HislipTransport>("127.0.0.1", meters_.hislip_port(),
                                                      "hislip" + std::to_string(meter));
        EXPECT_EQ(link->connect(2s), VI_SUCCESS);
        return link;
    }
    // One write and one read on the bare transport. A failed write is reported here, while the
    // outcome of the read goes to status if the caller passes it; without status a failed read
    // shows only as text that does not match.
    static std::string query(HislipTransport& link, std::string_view text,
                             ViStatus* status = nullptr) {
        std::size_t written = 0;
        EXPECT_EQ(link.write(text, 2s, written), VI_SUCCESS);
        char buffer[1024];
        std::size_t got = 0;
        const ViStatus result = link.read(buffer, sizeof buffer, 2s, got);
        if (status)
            *status = result;
        return std::string(buffer, got);
    }
};

TEST_F(Hislip, SubAddressesReachTheirMeters) {
    sim::MeterSetup setup;
    // The bench puts 4.0 V across these 100 ohms, so the second meter must answer 4.0 / 100 = 0.04
    // while the first answers 4.0. Answers that reached the wrong session would fail both
    // comparisons.
    setup.amp.load_ohms = 100.0;
    start("none", setup);
    bench_.output_volts = 4.0;
    const ViSession volt = open(0);
    const ViSession amp = open(1);
    // Both queries go out before either answer is read, and the answers are then read in the
    // opposite order. Each session therefore has to keep its own answer until asked.
    EXPECT_EQ(viPrintf(volt, "MEAS:VOLT:DC? %s,%s\n", "10", "0.001"), VI_SUCCESS);
    EXPECT_EQ(viPrintf(amp, "MEAS:VOLT:DC? %s,%s\n", "1", "0.0001"), VI_SUCCESS);
    ViStatus status = 0;
    const std::string amps = read(amp, 256, &status);
    EXPECT_EQ(status, VI_SUCCESS) << "DataEnd is the end of the message";
    EXPECT_NEAR(std::stod(amps), 0.04, 1e-4);
    const std::string volts = read(volt, 256, &status);
    EXPECT_EQ(volts.size(), 16u);
    EXPECT_NEAR(std::stod(volts), 4.0, 1e-3);
    viPrintf(amp, "%s\n", "*IDN?");
    EXPECT_NE(read(amp).find("ammeter"), std::string::npos);
}

TEST_F(Hislip, ReachesTheServerAtIpv6Loopback) {
    // The probe listener is a temporary that is gone once the condition has been evaluated, so it
    // holds no socket when the meters start.
    if (!sb::test::LoopbackListener(true).listening())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    start();
    ViSession vi = VI_NULL;
    // The brackets keep the colons of the address apart from the "::" that separates the parts of
    // a resource name.
    const std::string name =
        "TCPIP0::[::1]::hislip1," + std::to_string(meters_.hislip_port()) + "::INSTR";
    ASSERT_EQ(viOpen(rm_, name.c_str(), 0, 0, &vi), VI_SUCCESS) << name;
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, kTimeoutMs);
    viPrintf(vi, "%s\n", "*IDN?");
    ViStatus status = 0;
    EXPECT_EQ(read(vi, 256, &status), "SourceBench,SB-DMM65 ammeter,SIM0002,1.0\n");
    EXPECT_EQ(status, VI_SUCCESS);
}

TEST_F(Hislip, FullBufferLeavesTheRestForTheNextRead) {
    start();
    const ViSession vi = open(0);
    viPrintf(vi, "%s\n", "*IDN?");
    ViStatus status = 0;
    // Ten characters end in the middle of the identification. The status is then
    // VI_SUCCESS_MAX_CNT, a success code that tells the caller to read on, and the joined halves
    // below show that no byte is lost or doubled at the cut.
    const std::string first = read(vi, 10, &status);
    EXPECT_EQ(status, VI_SUCCESS_MAX_CNT);
    const std::string rest = read(vi, 256, &status);
    EXPECT_EQ(status, VI_SUCCESS);
    EXPECT_EQ(first + rest, "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
}

TEST_F(Hislip, UnknownSubAddressIsNotFound) {
    start();
    ViSession vi = VI_NULL;
    // The host and port are right and a server is listening, so the refusal must come from the
    // server's reply to the sub-address, not from a failed connection. The failure text has to
    // name the device that was refused.
    const std::string name =
        "TCPIP::127.0.0.1::hislip7," + std::to_string(meters_.hislip_port()) + "::INSTR";
    EXPECT_EQ(viOpen(rm_, name.c_str(), 0, 0, &vi), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
    EXPECT_NE(std::string(viOpenFailureText()).find("refused it (no device hislip7)"),
              std::string::npos)
        << viOpenFailureText();
}

// A late answer, read too early, must not pass for the answer to the next query: in
// synchronized mode the server drops it, in overlapped mode it still comes and we drop it.
struct LateCase {
    // Passed to start() as the fault, and also what a failing case prints.
    const char* fault;
    // The mode the transport must report after connecting. It also decides which error the last
    // query of the test expects.
    bool overlapped;
};

// GoogleTest prints parameters through this operator; without it a failing case would be shown as
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const LateCase& c) {
    return out << c.fault;
}

class HislipLate : public Hislip, public testing::WithParamInterface<LateCase> {};

TEST_P(HislipLate, AnswerOfAnEarlierQueryIsPassedOver) {
    sim::MeterSetup setup;
    // Late enough that the *IDN? below is sent before it even on a loaded machine.
    setup.volt.faults.late = 1000ms;
    // Picks out the first query, the MEAS below, as the one answered late. The queries after it
    // are answered at the normal pace.
    setup.volt.faults.at = 1;
    start(GetParam().fault, setup);
    auto link = transport(0);
    EXPECT_EQ(link->overlapped(), GetParam().overlapped);
    std::size_t written = 0;
    ASSERT_EQ(link->write("MEAS:VOLT:DC? 10,0.001\n", 1s, written), VI_SUCCESS);
    char buffer[256];
    std::size_t got = 0;
    // Giving up after 100 ms leaves the answer outstanding: it is due about 1000 ms after the
    // query, and the transport has to remember that it no longer belongs to anybody.
    EXPECT_EQ(link->read(buffer, sizeof buffer, 100ms, got), VI_ERROR_TMO);
    EXPECT_EQ(got, 0u);
    // The late reading is due while we wait for this answer.
    std::this_thread::sleep_for(150ms);
    // Sent roughly 250 ms after the first query, so the late reading falls into the 2 s this read
    // may wait. Returning it here would be the mix-up the test is after.
    EXPECT_EQ(query(*link, "*IDN?\n"), "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
    std::this_thread::sleep_for(400ms);
    // Four characters tell the modes apart. Synchronized mode reports -410, since a new query
    // arrived before the old answer was read; overlapped mode lets queries overlap and reports no
    // error.
    EXPECT_EQ(query(*link, "SYST:ERR?\n").substr(0, 4), GetParam().overlapped ? "+0,\"" : "-410")
        << "synchronized mode: the query was interrupted";
}

INSTANTIATE_TEST_SUITE_P(Modes, HislipLate,
                         testing::Values(LateCase{"none", false}, LateCase{"overlapped", true}));

TEST_F(Hislip, DeviceClearDropsThePendingAnswerAndAsksForSynchronizedMode) {
    sim::MeterSetup setup;
    setup.volt.faults.late = 300ms;
    setup.volt.faults.at = 1;
    start("overlapped", setup);
    auto link = transport(0);
    // Without this the later check that the mode is synchronized would prove nothing, since the
    // session might have been so from the start.
    ASSERT_TRUE(link->overlapped());
    std::size_t written = 0;
    ASSERT_EQ(link->write("READ?\n", 1s, written), VI_SUCCESS);
    char buffer[256];
    std::size_t got = 0;
    EXPECT_EQ(link->read(buffer, sizeof buffer, 50ms, got), VI_ERROR_TMO);
    // The clear comes after about 50 ms, well before the reading is due at 300 ms. It therefore
    // has to cancel an answer that does not exist yet, not just discard bytes that have arrived.
    ASSERT_EQ(link->device_clear(1s), VI_SUCCESS);
    EXPECT_FALSE(link->overlapped());
    std::this_thread::sleep_for(400ms); // past the moment the dropped reading was due
    EXPECT_EQ(link->read(buffer, sizeof buffer, 100ms, got), VI_ERROR_TMO) << "nothing is left";
    EXPECT_EQ(query(*link, "*IDN?\n"), "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
    // A second clear on a quiet session, and the session goes on.
    ASSERT_EQ(link->device_clear(1s), VI_SUCCESS);
    EXPECT_EQ(query(*link, "*IDN?\n"), "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
}

TEST_F(Hislip, ViClearAfterATimedOutReadLetsTheNextQueryStartClean) {
    sim::MeterSetup setup;
    setup.volt.faults.late = 300ms;
    setup.volt.faults.at = 1;
    start("none", setup);
    const ViSession vi = open(0);
    // Shorter than the 300 ms of the late answer, so that the first read must time out. The clear
    // runs under this limit too; the usual time-out is set again only after it.
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100);
    viPrintf(vi, "%s\n", "READ?");
    ViStatus status = 0;
    read(vi, 256, &status);
    EXPECT_EQ(status, VI_ERROR_TMO);
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, kTimeoutMs);
    viPrintf(vi, "%s\n", "SYST:ERR?");
    // Without the clear this query would interrupt READ? and find error -410 in the queue, as the
    // synchronized case of HislipLate shows.
    EXPECT_EQ(read(vi), "+0,\"No error\"\n") << "cleared: no query was interrupted";
    EXPECT_EQ(viClear(VI_NULL), VI_ERROR_INV_OBJECT);
}

TEST_F(Hislip, FragmentedAnswersAreJoined) {
    sim::MeterSetup setup;
    setup.volt.faults.long_answer = true;
    start("fragmented", setup);
    bench_.output_volts = 1.5;
    const ViSession vi = open(0);
    viPrintf(vi, "%s\n", "*IDN?");
    ViStatus status = 0;
    // The first 31 characters run up to and including the comma after "voltmeter". They are
    // compared as one string, so a piece lost or swapped while joining would show.
    EXPECT_EQ(read(vi, 256, &status).substr(0, 31), "SourceBench,SB-DMM65 voltmeter,");
    EXPECT_EQ(status, VI_SUCCESS);
    viPrintf(vi, "MEAS:VOLT:DC? %s,%s\n", "10", "0.001");
    const std::string answer = read(vi, 1024, &status);
    EXPECT_EQ(status, VI_SUCCESS);
    // Longer than 64 characters, and the newline below is its last one: the read went on to the
    // end of the message and did not stop after an early fragment.
    EXPECT_GT(answer.size(), 64u);
    EXPECT_EQ(answer.back(), '\n');
    // std::stod reads the number at the front and ignores what follows it, so the extra length of
    // the answer does not disturb the comparison.
    EXPECT_NEAR(std::stod(answer), 1.5, 1e-3);
}

TEST_F(Hislip, CommandsLongerThanTheServerTakesGoInSeveralMessages) {
    start("small-max-message");
    auto link = transport(0);
    EXPECT_EQ(link->server_max_message_size(), 64u);
    std::string command;
    // Thirty times five characters plus the ten of the query make 160 bytes. With 16 of the 64
    // bytes taken by the header, 48 are left for each message: three full ones and a last one of
    // 16. The first cut falls inside a "*CLS", so the server has to join the parts before it reads
    // commands.
    for (int i = 0; i < 30; ++i)
        command += "*CLS;";
    command += "SYST:ERR?\n";
    ViStatus status = 0;
    EXPECT_EQ(query(*link, command, &status), "+0,\"No error\"\n");
    EXPECT_EQ(status, VI_SUCCESS) << link->server_message();
}

TEST_F(Hislip, FatalErrorEndsTheSession) {
    // The fault is set for the second message: the first query must still be answered, which shows
    // that the session worked before it was ended.
    start("fatal", {}, 2);
    const ViSession vi = open(0);
    viPrintf(vi, "%s\n", "*IDN?");
    EXPECT_NE(read(vi).find("voltmeter"), std::string::npos);
    viPrintf(vi, "%s\n", "*IDN?");
    ViStatus status = 0;
    const auto begin = Clock::now();
    EXPECT_EQ(read(vi, 256, &status), "");
    EXPECT_EQ(status, VI_ERROR_CONN_LOST);
    // The session's time-out is 2 s, so an end within one second can only come from the server's
    // message.
    EXPECT_LT(Clock::now() - begin, 1s) << "not left to the time-out";
    // The loss is remembered: a later write and a later read both report it, though neither gets
    // anything new from the server.
    EXPECT_EQ(viPrintf(vi, "%s\n", "*IDN?"), VI_ERROR_CONN_LOST);
    read(vi, 256, &status);
    EXPECT_EQ(status, VI_ERROR_CONN_LOST);
}

TEST_F(Hislip, FatalErrorTextIsKept) {
    start("fatal");
    auto link = transport(0);
    ViStatus status = 0;
    // With fault_at left at 0 the very first query meets the fault. query() still expects its
    // write to succeed; the loss appears in the read that follows, and the server's text stays
    // available after it.
    query(*link, "*IDN?\n", &status);
    EXPECT_EQ(status, VI_ERROR_CONN_LOST);
    EXPECT_EQ(link->server_message(), "simulated fault");
    EXPECT_EQ(link->fatal_code(), 0);
}

TEST_F(Hislip, OpenTimeOutBoundsASlowAsyncInitialize) {
    start("slow-async-init");
    ViSession vi = VI_NULL;
    const auto begin = Clock::now();
    // The 300 ms must cover the whole opening, both channels included. Here the first channel is
    // answered and the second one is slow, so a limit applied only to the first connection would
    // not be enough.
    EXPECT_EQ(viOpen(rm_, resource(0).c_str(), 0, 300, &vi), VI_ERROR_TMO);
    const auto took = Clock::now() - begin;
    // The lower bound allows 10 ms for timer rounding and shows that the limit was really waited
    // for. The upper one leaves room for a loaded machine.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(vi, VI_NULL);
    EXPECT_NE(std::string(viOpenFailureText()).find("hislip0 at 127.0.0.1:"), std::string::npos);
    EXPECT_NE(std::string(viOpenFailureText()).find("no answer within 300 ms"), std::string::npos)
        << viOpenFailureText();
    // Given enough time, the same server opens.
    const ViSession patient = open(0, 5000);
    viPrintf(patient, "%s\n", "*IDN?");
    EXPECT_NE(read(patient).find("voltmeter"), std::string::npos);
}

TEST_F(Hislip, DroppedAsyncChannelEndsAWaitingRead) {
    start("drop-async", {}, 2);
    const ViSession vi = open(0);
    // Raised so that a plain time-out cannot pass for the expected result: the read has to end
    // within 2 s, far below these 5.
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000);
    viPrintf(vi, "%s\n", "*IDN?");
    EXPECT_NE(read(vi).find("voltmeter"), std::string::npos);
    viPrintf(vi, "%s\n", "*IDN?");
    ViStatus status = 0;
    const auto begin = Clock::now();
    read(vi, 256, &status);
    // The answer would come on the synchronous channel, which is not the one that was dropped. A
    // waiting read therefore has to notice the end of the asynchronous channel as well.
    EXPECT_EQ(status, VI_ERROR_CONN_LOST);
    EXPECT_LT(Clock::now() - begin, 2s);
}

TEST_F(Hislip, CloseWakesABlockedRead) {
    sim::MeterSetup setup;
    setup.volt.faults.no_answer = true;
    start("none", setup);
    const ViSession vi = open(0);
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000);
    viPrintf(vi, "%s\n", "*IDN?");
    // The read blocks on its own thread so that this one can close the session under it. With no
    // answer coming and a time-out of 10 s, only the close can end it early.
    auto reader = std::async(std::launch::async, [vi] {
        ViStatus status = 0;
        read(vi, 256, &status);
        return status;
    });
    // Gives the reader time to get into its wait; a close that came first would test a read on a
    // closed session instead.
    std::this_thread::sleep_for(100ms);
    const auto begin = Clock::now();
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    // A return from here still waits for the reader, because the future from std::async joins its
    // thread when destroyed. In the worst case the test lasts as long as the read's own time-out.
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    // VISA errors are negative and warnings positive. Any error will do; which one a closed
    // session gives is left open.
    EXPECT_LT(reader.get(), 0);
    EXPECT_LT(Clock::now() - begin, 1s);
}

// ---- A scripted peer: checks the bytes of our client one by one ----

class ScriptedServer {
  public:
    ~ScriptedServer() {
        // -1 marks a channel that was never accepted. Only these two are closed here; a descriptor
        // a test gets from accept() itself is the test's to close.
        for (const int fd : {sync_, async_}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    std::uint16_t port() const { return listener_.port(); }
    int accept() { return listener_.accept(5s); }
    // Exactly size bytes, or what came within five seconds.
    static std::string take(int fd, std::size_t size) {
        std::string out;
        while (out.size() < size) {
            pollfd pfd{fd, POLLIN, 0};
            char buffer[4096];
            // The five seconds start anew for each piece. A missing byte therefore gives a short
            // string, which fails the comparison in the test, and not a hang.
            if (::poll(&pfd, 1, 5000) != 1)
                break;
            // Asks for no more than is still missing, so the bytes of the next message stay in the
            // socket for the next take().
            const long n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    static void give(int fd, const std::string& bytes) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // Initialize on both channels; the server takes at most max_message bytes.
    void open_session(std::uint64_t max_message) {
        // The order is the client's own: it can open the second channel only after
        // InitializeResponse has given it the session id. The seven bytes after the header are the
        // sub-address "hislip0".
        sync_ = accept();
        initialize = take(sync_, hislip::kHeaderSize + 7);
        // The upper half of the parameter is protocol version 1.0, the lower half session id 7.
        // The client must send that 7 back in AsyncInitialize, which ties the second connection to
        // the first.
        give(sync_, hislip::encode(MessageType::InitializeResponse, 0, 0x01000007));
        async_ = accept();
        async_initialize = take(async_, hislip::kHeaderSize);
        give(async_, hislip::encode(MessageType::AsyncInitializeResponse, 0, 0x5849));
        // The eight bytes after the header are the client's own maximum as a 64-bit number.
        max_size = take(async_, hislip::kHeaderSize + 8);
        give(async_, hislip::encode(MessageType::AsyncMaximumMessageSizeResponse, 0, 0,
                                    hislip::encode_size(max_message)));
    }

    int sync_ = -1;
    int async_ = -1;
    // The client's opening messages as they came in, kept for a test to compare once the session
    // is open.
    std::string initialize, async_initialize, max_size;

  private:
    sb::test::LoopbackListener listener_;
};

// Our client against the scripted peer, opened by open().
class HislipClientBytes : public testing::Test {
  protected:
    // Both channels initialised; the peer takes at most max_message bytes.
    void open(std::uint64_t max_message) {
        // connect() blocks until the peer has answered each step, so the peer needs a thread of
        // its own.
        auto opened = std::async(std::launch::async, [&] { server.open_session(max_message); });
        ASSERT_EQ(link.connect(2s), VI_SUCCESS);
        // Waits for the script to end; only then may the test read the strings and sockets the
        // other thread filled in.
        opened.get();
    }

    // Must stand before link, whose initializer asks it for the port: members are initialised in
    // the order they are declared.
    ScriptedServer server;
    HislipTransport link{"127.0.0.1", server.port(), "hislip0"};
};

TEST_F(HislipClientBytes, OpenSplitIdsRmtStaleAnswersAndErrors) {
    open(64);
    // The parameter holds version 1.0 in its upper half and the letters S and B, 0x53 and 0x42, in
    // its lower half.
    EXPECT_EQ(server.initialize, hislip::encode(MessageType::Initialize, 0, 0x01005342, "hislip0"));
    EXPECT_EQ(server.async_initialize, hislip::encode(MessageType::AsyncInitialize, 0, 7));
    EXPECT_EQ(server.max_size, hislip::encode(MessageType::AsyncMaximumMessageSize, 0, 0,
                                              hislip::encode_size(1 << 20)));
    EXPECT_FALSE(link.overlapped());

    // 60 bytes through a 64-byte maximum: 48 in a Data, the rest in the DataEnd.
    const std::string command = std::string(59, 'x') + "\n";
    std::size_t written = 0;
    ASSERT_EQ(link.write(command, 1s, written), VI_SUCCESS);
    EXPECT_EQ(written, 60u);
    // The maximum of 64 includes the 16-byte header, which leaves 48 bytes for the first part and
    // 60 - 48 = 12 for the second. Each part takes an id of its own, two apart.
    EXPECT_EQ(ScriptedServer::take(server.sync_, 2 * hislip::kHeaderSize + 60),
              hislip::encode(MessageType::Data, 0, 0xFFFFFF00, command.substr(0, 48)) +
                  hislip::encode(MessageType::DataEnd, 0, 0xFFFFFF02, command.substr(48)));

    // An answer to an older id, an Interrupted, then ours in two parts.
    ScriptedServer::give(server.sync_,
                         hislip::encode(MessageType::DataEnd, 0, 0xFFFFFF00, "stale\n") +
                             hislip::encode(MessageType::Interrupted, 0, 0xFFFFFF02) +
                             hislip::encode(MessageType::Data, 0, 0xFFFFFF02, "fre") +
                             hislip::encode(MessageType::DataEnd, 0, 0xFFFFFF02, "sh\n"));
    char buffer[64];
    std::size_t got = 0;
    // The answer carries the id of the DataEnd that closed the command, 0xFFFFFF02. The first
    // part's id, 0xFFFFFF00, already counts as old, so "stale" is dropped.
    EXPECT_EQ(link.read(buffer, sizeof buffer, 1s, got), VI_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "fresh\n");

    // The answer was read to its end: the next message says so, and ids go on by two.
    ASSERT_EQ(link.write("*OPC?\n", 1s, written), VI_SUCCESS);
    EXPECT_EQ(ScriptedServer::take(server.sync_, hislip::kHeaderSize + 6),
              hislip::encode(MessageType::DataEnd, hislip::kRmtDelivered, 0xFFFFFF04, "*OPC?\n"));
    // Not read to its end: no RMT-delivered on the next message.
    ScriptedServer::give(server.sync_, hislip::encode(MessageType::DataEnd, 0, 0xFFFFFF04, "1\n"));
    // One of the answer's two bytes is taken and the newline stays unread.
    EXPECT_EQ(link.read(buffer, 1, 1s, got), VI_SUCCESS_MAX_CNT);
    ASSERT_EQ(link.write("A\n", 1s, written), VI_SUCCESS);
    EXPECT_EQ(ScriptedServer::take(server.sync_, hislip::kHeaderSize + 2),
              hislip::encode(MessageType::DataEnd, 0, 0xFFFFFF06, "A\n"));

    // Error fails the read and nothing more; the rest of the cut answer is passed over.
    ScriptedServer::give(server.sync_,
                         hislip::encode(MessageType::Error, 4, 0, "too big") +
                             hislip::encode(MessageType::DataEnd, 0, 0xFFFFFF06, "ok\n"));
    EXPECT_EQ(link.read(buffer, sizeof buffer, 1s, got), VI_ERROR_IO);
    EXPECT_EQ(link.server_message(), "too big");
    EXPECT_EQ(link.read(buffer, sizeof buffer, 1s, got), VI_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "ok\n");

    // A header that is no header: we say so with FatalError and the session is over.
    ScriptedServer::give(server.sync_, std::string("XS") + std::string(14, '\0'));
    EXPECT_EQ(link.read(buffer, sizeof buffer, 1s, got), VI_ERROR_IO);
    // Only the header is taken, so any text behind it does not matter here. Control 1 is the code
    // for a poorly formed header.
    const std::string fatal = ScriptedServer::take(server.sync_, hislip::kHeaderSize);
    hislip::Header header;
    ASSERT_EQ(hislip::decode_header(fatal, 1000, header), hislip::HeaderCheck::Complete);
    EXPECT_EQ(header.type, MessageType::FatalError);
    EXPECT_EQ(header.control, 1);
    EXPECT_EQ(link.write("B\n", 1s, written), VI_ERROR_CONN_LOST);
}

TEST_F(HislipClientBytes, DeviceClearRunsOnBothChannelsAndRestartsIds) {
    open(1 << 20);
    std::size_t written = 0;
    ASSERT_EQ(link.write("READ?\n", 1s, written), VI_SUCCESS);
    // Takes the query off the synchronous channel; otherwise the later take() would find it in
    // place of DeviceClearComplete.
    ScriptedServer::take(server.sync_, hislip::kHeaderSize + 6);

    // device_clear() waits for two acknowledgements, one on each channel, so it runs on its own
    // thread while this one plays the server's part.
    auto cleared = std::async(std::launch::async, [&] { return link.device_clear(2s); });
    EXPECT_EQ(ScriptedServer::take(server.async_, hislip::kHeaderSize),
              hislip::encode(MessageType::AsyncDeviceClear, 0, 0));
    // An answer that was on its way before the clear, and the server's preference.
    ScriptedServer::give(server.sync_, hislip::encode(MessageType::DataEnd, 0, 0xFFFFFF00, "1\n"));
    // Control 1 is the server's wish for overlapped mode. The client answers with 0 in
    // DeviceClearComplete, and the session is synchronized from then on.
    ScriptedServer::give(server.async_,
                         hislip::encode(MessageType::AsyncDeviceClearAcknowledge, 1, 0));
    EXPECT_EQ(ScriptedServer::take(server.sync_, hislip::kHeaderSize),
              hislip::encode(MessageType::DeviceClearComplete, 0, 0));
    ScriptedServer::give(server.sync_, hislip::encode(MessageType::DeviceClearAcknowledge, 0, 0));
    ASSERT_EQ(cleared.get(), VI_SUCCESS);
    EXPECT_FALSE(link.overlapped());

    ASSERT_EQ(link.write("*IDN?\n", 1s, written), VI_SUCCESS);
    // The ids start again at 0xFFFFFF00, the very id of the old "1" sent during the clear. An id
    // check could not tell the two apart, so the clear itself has to throw the old answer away.
    EXPECT_EQ(ScriptedServer::take(server.sync_, hislip::kHeaderSize + 6),
              hislip::encode(MessageType::DataEnd, 0, 0xFFFFFF00, "*IDN?\n"));
    ScriptedServer::give(server.sync_, hislip::encode(MessageType::DataEnd, 0, 0xFFFFFF00, "id\n"));
    char buffer[64];
    std::size_t got = 0;
    EXPECT_EQ(link.read(buffer, sizeof buffer, 1s, got), VI_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "id\n");
}

// A server that sends as fast as we read: every loop that passes messages over ends at its
// deadline, though the stream never makes it wait.
struct FloodCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::string message; // sent on the sync channel again and again
    bool clear;          // device clear, else a read
};

class HislipFlood : public HislipClientBytes, public testing::WithParamInterface<FloodCase> {};

TEST_P(HislipFlood, EndsAtTheDeadline) {
    const auto& c = GetParam();
    open(1 << 20);
    std::size_t written = 0;
    ASSERT_EQ(link.write("READ?\n", 1s, written), VI_SUCCESS);
    std::atomic<bool> stop{false};
    auto flood = std::async(std::launch::async, [&] {
        std::string burst;
        // Whole messages only, so that bursts sent one after another still form a valid stream.
        while (burst.size() < 64 * 1024)
            burst += c.message;
        while (!stop.load() && ::send(server.sync_, burst.data(), burst.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    // The clear's acknowledgement comes on the async channel; the sync one never gives it.
    auto acknowledge = std::async(std::launch::async, [&] {
        if (!c.clear)
            return;
        ScriptedServer::take(server.async_, hislip::kHeaderSize);
        ScriptedServer::give(server.async_,
                             hislip::encode(MessageType::AsyncDeviceClearAcknowledge, 0, 0));
    });
    constexpr auto kDeadline = 300ms;
    // On a thread of its own, so that a call that overruns its deadline gives a failed test after
    // 3 s and not a hang. The time is taken in that thread, where the wait below cannot distort
    // it.
    auto waited = std::async(std::launch::async, [&] {
        const auto begin = Clock::now();
        char buffer[64];
        std::size_t got = 0;
        const ViStatus status = c.clear ? link.device_clear(kDeadline)
                                        : link.read(buffer, sizeof buffer, kDeadline, got);
        return std::make_pair(status, Clock::now() - begin);
    });
    const bool ended = waited.wait_for(3s) == std::future_status::ready;
    stop.store(true);
    // Wakes the writer, and a call still passing messages over once it has read the rest.
    ::shutdown(server.sync_, SHUT_RDWR);
    // Comes after the shutdown, since a call still running would otherwise keep get() waiting. The
    // other threads are joined before the first ASSERT too, as all of them use locals of this
    // test.
    const auto [status, took] = waited.get();
    flood.wait();
    acknowledge.wait();
    ASSERT_TRUE(ended) << "still passing messages over after 3 s";
    EXPECT_EQ(status, VI_ERROR_TMO);
    EXPECT_GE(took, kDeadline - 20ms);
    EXPECT_LT(took, kDeadline + 500ms);
}

// Small messages cost the reader more than the writer, so that the writer stays ahead.
INSTANTIATE_TEST_SUITE_P(
    Server, HislipFlood,
    testing::Values(
        FloodCase{"stale_answers_during_a_read", hislip::encode(MessageType::DataEnd, 0, 0x1234),
                  false},
        FloodCase{"notices_during_a_read", hislip::encode(MessageType::Interrupted, 0, 0), false},
        FloodCase{"empty_parts_of_the_answer",
                  hislip::encode(MessageType::Data, 0, hislip::kFirstMessageId), false},
        FloodCase{"stale_answers_of_a_mebibyte",
                  hislip::encode(MessageType::DataEnd, 0, 0x1234, std::string(1 << 20, 'x')),
                  false},
        FloodCase{"stale_answers_during_a_clear", hislip::encode(MessageType::DataEnd, 0, 0x1234),
                  true},
        FloodCase{"notices_during_a_clear", hislip::encode(MessageType::Interrupted, 0, 0), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HislipClientBytes, ServerFullIsBusyAndSilenceIsATimeOut) {
    {
        ScriptedServer full;
        auto refused = std::async(std::launch::async, [&] {
            const int fd = full.accept();
            ScriptedServer::take(fd, hislip::kHeaderSize + 7);
            // Code 4 says the server has reached its maximum number of clients, which connect()
            // must report as busy and not as a lost connection.
            ScriptedServer::give(fd, hislip::encode(MessageType::FatalError, 4, 0, "full"));
            return fd;
        });
        HislipTransport refused_link("127.0.0.1", full.port(), "hislip0");
        EXPECT_EQ(refused_link.connect(2s), VI_ERROR_RSRC_BUSY);
        ::close(refused.get());
    }
    // The fixture's peer accepts (the kernel does) and never answers.
    const auto begin = Clock::now();
    EXPECT_EQ(link.connect(300ms), VI_ERROR_TMO);
    EXPECT_LT(Clock::now() - begin, 1s);
}

} // namespace
