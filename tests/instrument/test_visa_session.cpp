/*
 * These tests drive the VISA-style calls against a far end that the test itself controls: a socket
 * peer on the loopback, a pseudo-terminal, or a transport that reads /dev/zero. The Session
 * fixture connects one session to the peer under a short time-out, and each test then plays both
 * sides, sending bytes from the peer and checking the text, count and status the session reports.
 * SerialSession sets up a terminal pair and a manager but leaves opening the session to the test.
 * Calls that could block for long run in std::async, while the test thread waits for them with a
 * bound or makes them end.
 */
#include "platform/system/serial.h"
#include "platform/visa/session.h"
#include "platform/visa/transport.h"

#include "loopback_peer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace sb::visa;

namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 5s; // only keeps a broken build from hanging the suite
// The late answer in DeviceClearDrainsAnAnswerStillOnItsWay is sent after 100 ms, so this value
// must stay well above that, and well below kGuard.
constexpr std::uint32_t kShortTimeoutMs = 200;

// GoogleTest builds a new fixture for each test, so no unread bytes or changed time-outs pass from
// one test to the next.
class Session : public testing::Test {
  protected:
    // The open comes before the accept on the same thread, so it has to succeed while the
    // connection still waits in the listening peer's queue.
    void SetUp() override {
        ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
        ASSERT_EQ(viOpen(rm_, peer_.resource().c_str(), 0, 0, &vi_), VI_SUCCESS);
        ASSERT_TRUE(peer_.accept());
        viSetAttribute(vi_, VI_ATTR_TMO_VALUE, kShortTimeoutMs);
    }
    // This runs even when SetUp failed halfway or the test closed vi_ itself. The closes then get
    // VI_NULL or a stale handle and return VI_ERROR_INV_OBJECT, which is ignored here.
    void TearDown() override {
        viClose(vi_);
        viClose(rm_);
    }

    // Makes one viRead and returns just the bytes it counted, so a partial answer is returned on a
    // time-out or lost connection too. count must not exceed the 1024 bytes of the buffer.
    std::string read(ViUInt32 count, ViStatus* status = nullptr) {
        char buffer[1024];
        // No read here can return this count, so a viRead that failed without setting it would not
        // pass for an empty answer.
        ViUInt32 got = 12345;
        const ViStatus result = viRead(vi_, buffer, count, &got);
        if (status)
            *status = result;
        return std::string(buffer, got);
    }

    LoopbackPeer peer_;
    ViSession rm_ = VI_NULL;
    ViSession vi_ = VI_NULL;
};

// Both lines are sent at once. The first read has room for 256 bytes but must stop after the 16
// that end at the first line feed, leaving the 5 bytes of the second line for the next read.
TEST_F(Session, QueryAndAnswerEndAtLineFeed) {
    EXPECT_EQ(viPrintf(vi_, "MEAS:VOLT:DC? %s,%s\n", "10", "0.001"), VI_SUCCESS);
    EXPECT_EQ(peer_.receive_line(), "MEAS:VOLT:DC? 10,0.001\n");
    peer_.send("+1.50000000E+00\nnext\n");
    ViStatus status = 0;
    EXPECT_EQ(read(256, &status), "+1.50000000E+00\n");
    EXPECT_EQ(status, VI_SUCCESS_TERM_CHAR);
    // Bytes after the line end are the next answer, not lost.
    EXPECT_EQ(read(256, &status), "next\n");
}

// The answer has 300 bytes. The first read fills its 256 without meeting a line feed and reports
// VI_SUCCESS_MAX_CNT; the second gets the other 44, the line feed included.
TEST_F(Session, LongAnswerComesInTwoReads) {
    const std::string answer = std::string(299, 'x') + "\n";
    peer_.send(answer);
    ViStatus status = 0;
    EXPECT_EQ(read(256, &status), answer.substr(0, 256));
    EXPECT_EQ(status, VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(read(256, &status), answer.substr(256));
    EXPECT_EQ(status, VI_SUCCESS_TERM_CHAR);
}

// A time-out is an error, yet the bytes received so far come with it. They are consumed by that
// read, so the second one finds nothing.
TEST_F(Session, TimeOutCountsTheBytesThatArrived) {
    peer_.send("+1.5");
    ViStatus status = 0;
    EXPECT_EQ(read(256, &status), "+1.5");
    EXPECT_EQ(status, VI_ERROR_TMO);
    EXPECT_EQ(read(256, &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
}

TEST_F(Session, TimeOutAttributeIsHonoured) {
    ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 5000), VI_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    ViStatus status = 0;
    EXPECT_EQ(read(256, &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
    // The fixture's 200 ms would fail this bound, which shows that the new value reached the read
    // and was not just accepted. The bound leaves 100 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
    EXPECT_EQ(viSetAttribute(vi_, 0x3FFF0018, 10), VI_ERROR_NSUP_ATTR);
}

TEST_F(Session, FlushDropsALateAnswerSoItIsNotTakenForTheNextOne) {
    viPrintf(vi_, "%s\n", "READ?");
    ViStatus status = 0;
    EXPECT_EQ(read(256, &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
    peer_.send("+1.00000000E+00\n"); // the late answer
    // The answer has to arrive before the flush. Landing after it, the bytes would be read as the
    // answer to *IDN?.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(viFlush(vi_, VI_READ_BUF_DISCARD | VI_IO_IN_BUF_DISCARD), VI_SUCCESS);
    viPrintf(vi_, "%s\n", "*IDN?");
    // The peer takes both commands only now, which shows that the flush dropped input and left the
    // output alone.
    EXPECT_EQ(peer_.receive_line(), "READ?\n");
    EXPECT_EQ(peer_.receive_line(), "*IDN?\n");
    peer_.send("meter\n");
    EXPECT_EQ(read(256, &status), "meter\n");
}

// The flush asks the system only when something may be unread; each way of leaving input
// behind must still be dropped.
TEST_F(Session, FlushDropsWhateverAnExchangeLeftUnread) {
    struct Case {
        const char* left_behind;
        std::string answer;
        ViUInt32 read_count; // 0: the answer is never read (a console send)
    };
    // In the second case the read stops after A1 and leaves A2. In the third it returns ABCD and
    // leaves EFGH with the line feed.
    const Case cases[] = {
        {"an answer never read", "A1\n", 0},
        {"a line past the answer read", "A1\nA2\n", 256},
        {"the rest of an answer too long for the read", "ABCDEFGH\n", 4},
    };
    // The cases share one session. Reading the whole meter line at the end of a round leaves the
    // input empty for the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left_behind);
        viPrintf(vi_, "%s\n", "Q");
        EXPECT_EQ(peer_.receive_line(), "Q\n");
        peer_.send(c.answer);
        std::this_thread::sleep_for(100ms);
        if (c.read_count > 0) {
            EXPECT_FALSE(read(c.read_count).empty());
        }
        EXPECT_EQ(viFlush(vi_, VI_READ_BUF_DISCARD | VI_IO_IN_BUF_DISCARD), VI_SUCCESS);
        viPrintf(vi_, "%s\n", "*IDN?");
        EXPECT_EQ(peer_.receive_line(), "*IDN?\n");
        peer_.send("meter\n");
        EXPECT_EQ(read(256), "meter\n");
    }
}

TEST_F(Session, ZeroTimeOutGivesUpAtOnce) {
    ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 0), VI_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    ViStatus status = 0;
    EXPECT_EQ(read(256, &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    // A zero time-out means no waiting, but bytes that have already arrived are still returned;
    // hence the pause before the read.
    peer_.send("ready\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read(256, &status), "ready\n");
    EXPECT_EQ(status, VI_SUCCESS_TERM_CHAR);
}

// A write does not discard input by itself: A1 is already waiting when Q2 goes out and must still
// be read first. A caller who wants old answers gone has to call viFlush.
TEST_F(Session, WriteLeavesUnreadAnswersForTheNextRead) {
    viPrintf(vi_, "%s\n", "Q1");
    EXPECT_EQ(peer_.receive_line(), "Q1\n");
    peer_.send("A1\n");
    std::this_thread::sleep_for(100ms);
    viPrintf(vi_, "%s\n", "Q2");
    EXPECT_EQ(peer_.receive_line(), "Q2\n");
    peer_.send("A2\n");
    EXPECT_EQ(read(256), "A1\n");
    EXPECT_EQ(read(256), "A2\n");
}

// An empty mask is accepted and does no harm, while 0x0008 is refused instead of being ignored.
TEST_F(Session, FlushTakesOnlyTheInputDiscardMasks) {
    EXPECT_EQ(viFlush(vi_, 0), VI_SUCCESS);
    EXPECT_EQ(viFlush(vi_, 0x0008), VI_ERROR_INV_MASK);
    EXPECT_EQ(viFlush(VI_NULL, VI_READ_BUF_DISCARD), VI_ERROR_INV_OBJECT);
}

// Unlike the flush tests, the answer is not there yet when the call starts. viClear has to keep
// listening for a while to catch bytes sent about 100 ms later.
TEST_F(Session, DeviceClearDrainsAnAnswerStillOnItsWay) {
    viPrintf(vi_, "%s\n", "READ?");
    ViStatus status = 0;
    EXPECT_EQ(read(256, &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
    auto late = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(100ms);
        peer_.send("+1.00000000E+00\n");
    });
    EXPECT_EQ(viClear(vi_), VI_SUCCESS);
    viPrintf(vi_, "%s\n", "*IDN?");
    EXPECT_EQ(peer_.receive_line(), "READ?\n");
    EXPECT_EQ(peer_.receive_line(), "*IDN?\n");
    // The late send must be over before meter goes out, or the two lines could reach the session
    // in the other order.
    late.wait();
    peer_.send("meter\n");
    EXPECT_EQ(read(256, &status), "meter\n");
}

// The clear's quiet wait cannot outlast every slow meter: what comes after it is still dropped
// by the next cycle's flush instead of being taken for the next answer.
TEST_F(Session, AnswerLaterThanTheClearIsDroppedByTheNextFlush) {
    viPrintf(vi_, "%s\n", "READ?");
    ViStatus status = 0;
    EXPECT_EQ(read(256, &status), "");
    EXPECT_EQ(status, VI_ERROR_TMO);
    EXPECT_EQ(viClear(vi_), VI_SUCCESS);
    EXPECT_EQ(peer_.receive_line(), "READ?\n");
    // Sent from this thread after viClear has returned, so the answer comes after the clear for
    // certain and not by timing.
    peer_.send("+1.00000000E+00\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(viFlush(vi_, VI_READ_BUF_DISCARD | VI_IO_IN_BUF_DISCARD), VI_SUCCESS);
    viPrintf(vi_, "%s\n", "*IDN?");
    EXPECT_EQ(peer_.receive_line(), "*IDN?\n");
    peer_.send("meter\n");
    EXPECT_EQ(read(256, &status), "meter\n");
}

// With a byte every 20 ms the line does not fall quiet, so the session's time-out has to end the
// clear. Ending that way still counts as success.
TEST_F(Session, DeviceClearOfAChatteringPeerEndsAtTheTimeOut) {
    std::atomic<bool> stop{false};
    auto chatter = std::async(std::launch::async, [this, &stop] {
        while (!stop.load()) {
            peer_.send("x");
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(viClear(vi_), VI_SUCCESS);
    const auto took = std::chrono::steady_clock::now() - start;
    stop.store(true);
    chatter.wait();
    // With a time-out of 200 ms the clear must take from 180 ms to under 1200 ms. A shorter time
    // would mean that it took a gap between two bytes for the end of the input.
    EXPECT_GE(took, std::chrono::milliseconds(kShortTimeoutMs) - 20ms);
    EXPECT_LT(took, std::chrono::milliseconds(kShortTimeoutMs) + 1s);
}

// A peer that sends as fast as it can: dropping its input ends at the session's time-out.
TEST_F(Session, FlushAndClearOfAFloodingPeerEndAtTheTimeOut) {
    std::atomic<bool> stop{false};
    auto flood = std::async(std::launch::async, [this, &stop] {
        const std::string burst(64 * 1024, 'x');
        while (!stop.load())
            peer_.send(burst);
    });
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "viClear" : "viFlush");
        // The drop runs on its own thread so that this one can notice when it does not end. The
        // time is taken inside the task, which keeps thread start-up out of the measurement.
        auto dropped = std::async(std::launch::async, [this, clear] {
            const auto start = std::chrono::steady_clock::now();
            const ViStatus status = clear ? viClear(vi_) : viFlush(vi_, VI_READ_BUF_DISCARD);
            return std::make_pair(status, std::chrono::steady_clock::now() - start);
        });
        // Both get() and the destructor of a future from std::async wait for the task, so after a
        // missed guard something has to make the drop end.
        if (dropped.wait_for(kGuard) != std::future_status::ready) {
            stop.store(true); // lets the drop end, so that the test can
            ADD_FAILURE() << "still dropping input after " << kGuard.count() << " s";
        }
        const auto [status, took] = dropped.get();
        EXPECT_EQ(status, VI_SUCCESS);
        EXPECT_LT(took, std::chrono::milliseconds(kShortTimeoutMs) + 500ms);
    }
    stop.store(true);
    // The shutdown has to come before the wait. Nothing reads the session any more, so a burst may
    // be stuck on full socket buffers and would not get to look at stop.
    peer_.shut_down();
    flood.wait();
}

// An instrument that never runs dry (/dev/zero behind the stream): the loops that drop its
// input read the clock after every chunk, as no read there ever finds nothing.
class EndlessInstrument final : public StreamTransport {
  public:
    // Opening a device file does not wait for a peer, so the time-out is not used. The descriptor
    // goes to the base class through adopt, and the base's own read path then runs on it.
    ViStatus connect(std::chrono::milliseconds) override {
        const int fd = ::open("/dev/zero", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return VI_ERROR_RSRC_NFOUND;
        adopt(fd);
        return VI_SUCCESS;
    }
    // Ends a loop that never looks at the clock: the next read finds the end of /dev/null.
    void run_dry() {
        // dup2 swaps the file behind the same descriptor number, so the looping thread goes on
        // with a valid descriptor.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, fd());
        ::close(null);
    }

  protected:
    // The descriptor is open for reading only, so a real write would fail. Reporting the full size
    // as sent lets the test's command succeed.
    long raw_write(const char*, std::size_t size) override { return static_cast<long>(size); }
};

TEST(StreamDrop, EndsAtTheDeadlineOnAnInstrumentThatNeverRunsDry) {
    constexpr auto kTimeout = 100ms;
    for (const bool device_clear : {false, true}) {
        SCOPED_TRACE(device_clear ? "device_clear" : "clear");
        EndlessInstrument instrument;
        ASSERT_EQ(instrument.connect(1s), VI_SUCCESS);
        std::size_t written = 0;
        // Dropping input asks the system only when something may be unread, so a command goes out
        // first to make an answer possible.
        ASSERT_EQ(instrument.write("*IDN?\n", 1s, written), VI_SUCCESS);
        auto dropped = std::async(std::launch::async, [&] {
            const auto start = std::chrono::steady_clock::now();
            // clear() returns no status, so this value stands for it and the timing checks alone
            // decide that case.
            ViStatus status = VI_SUCCESS;
            if (device_clear)
                status = instrument.device_clear(kTimeout);
            else
                instrument.clear(kTimeout);
            return std::make_pair(status, std::chrono::steady_clock::now() - start);
        });
        if (dropped.wait_for(kGuard) != std::future_status::ready) {
            instrument.run_dry();
            ADD_FAILURE() << "still dropping input after " << kGuard.count() << " s";
        }
        const auto [status, took] = dropped.get();
        EXPECT_EQ(status, VI_SUCCESS);
        // The input does not end, so the drop must use up its whole 100 ms: from 95 ms to under
        // 600 ms passes.
        EXPECT_GE(took, kTimeout - 5ms);
        EXPECT_LT(took, kTimeout + 500ms);
    }
}

TEST_F(Session, CloseWakesABlockedReader) {
    // With 60 s allowed, a reader that ends within the 5 s guard was woken by the close and not by
    // its own time-out.
    ASSERT_EQ(viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 60000), VI_SUCCESS);
    auto reader = std::async(std::launch::async, [this] {
        char buffer[256];
        ViUInt32 got = 0;
        return viRead(vi_, buffer, sizeof buffer, &got);
    });
    // Gives the reader time to block inside viRead, which is the state the close has to break.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(viClose(vi_), VI_SUCCESS);
    ASSERT_EQ(reader.wait_for(kGuard), std::future_status::ready);
    EXPECT_LT(reader.get(), 0);
    char buffer[16];
    // Starts at 7 so that the zero below must have been written by the failing call.
    ViUInt32 got = 7;
    EXPECT_EQ(viRead(vi_, buffer, sizeof buffer, &got), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(viWriteAll(vi_, "x\n"), VI_ERROR_INV_OBJECT);
}

// Each viPrintf must put its line on the wire as one piece, even when 3001 bytes take several
// system calls and another thread is writing too.
TEST_F(Session, WritersOnTwoThreadsNeverInterleave) {
    constexpr int kLines = 200;
    auto writer = [this](char c) {
        const std::string line = std::string(3000, c) + "\n";
        for (int i = 0; i < kLines; ++i)
            viPrintf(vi_, "%s", line.c_str());
    };
    // A writer may have to wait for the other one and for the peer to catch up, for which the
    // fixture's 200 ms could be too short.
    viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 5000);
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    int seen = 0;
    for (; seen < 2 * kLines; ++seen) {
        const std::string line = peer_.receive_line();
        ASSERT_EQ(line.size(), 3001u);
        // The index 3000 comes out only if the first 3000 characters are all the same and the line
        // feed is the first to differ. One foreign letter gives a smaller index.
        ASSERT_EQ(line.find_first_not_of(line[0]), 3000u) << "line " << seen << " mixed";
    }
    a.join();
    b.join();
    EXPECT_EQ(seen, 2 * kLines);
}

// A lost connection is treated like a time-out: the bytes that came before it are delivered with
// the error. The long time-out keeps VI_ERROR_TMO from coming first.
TEST_F(Session, PeerHangingUpEndsTheRead) {
    viSetAttribute(vi_, VI_ATTR_TMO_VALUE, 60000);
    peer_.send("+1.2");
    auto reader = std::async(std::launch::async, [this] {
        ViStatus status = 0;
        const std::string got = read(256, &status);
        return std::make_pair(status, got);
    });
    std::this_thread::sleep_for(100ms);
    peer_.hang_up();
    ASSERT_EQ(reader.wait_for(kGuard), std::future_status::ready);
    const auto [status, got] = reader.get();
    EXPECT_EQ(status, VI_ERROR_CONN_LOST);
    EXPECT_EQ(got, "+1.2");
}

// The arguments must match the %s in number: one too few and one too many are both refused. An
// empty argument is accepted, and %% takes none.
TEST_F(Session, FormatTakesTextPercentAndLiteralsOnly) {
    EXPECT_EQ(viPrintf(vi_, "%d\n", "1"), VI_ERROR_INV_FMT);
    EXPECT_EQ(viPrintf(vi_, "%s %s\n", "only one"), VI_ERROR_INV_FMT);
    EXPECT_EQ(viPrintf(vi_, "%s\n", "a", "b"), VI_ERROR_INV_FMT);
    EXPECT_EQ(viPrintf(vi_, "%s\n", ""), VI_SUCCESS);
    EXPECT_EQ(viPrintf(vi_, "100%% %s\n", "done"), VI_SUCCESS);
    // The refused formats sent nothing.
    EXPECT_EQ(peer_.receive_line(), "\n");
    EXPECT_EQ(peer_.receive_line(), "100% done\n");
}

// The peer does not accept here, as the open needs no more than a listening socket. A closed
// handle stays invalid, so a second close reports an error.
TEST(SessionHandles, CloseOfZeroOrClosedSessionFails) {
    EXPECT_EQ(viClose(VI_NULL), VI_ERROR_INV_OBJECT);
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    EXPECT_NE(rm, VI_NULL);
    LoopbackPeer peer;
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(rm, peer.resource().c_str(), 0, 0, &vi), VI_SUCCESS);
    EXPECT_NE(vi, VI_NULL);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(viClose(rm), VI_SUCCESS);
    EXPECT_EQ(viClose(rm), VI_ERROR_INV_OBJECT);
}

// The manager owns the sessions opened through it. The SerialSession tests rely on this and leave
// their sessions for TearDown to close.
TEST(SessionHandles, ClosingTheManagerClosesItsSessions) {
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    LoopbackPeer peer;
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(rm, peer.resource().c_str(), 0, 0, &vi), VI_SUCCESS);
    EXPECT_EQ(viClose(rm), VI_SUCCESS);
    EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
}

TEST(SessionHandles, OpenFailuresAreStatusesNotCrashes) {
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    struct Case {
        const char* resource;
        ViStatus status;
    };
    // A name that cannot be parsed, has a port outside 1 to 65535 or names an interface not
    // handled here is an invalid name. A well-formed name with nothing behind it is not found. The
    // .invalid domain is reserved, so it does not resolve.
    const Case cases[] = {
        {"", VI_ERROR_INV_RSRC_NAME},
        {"garbage", VI_ERROR_INV_RSRC_NAME},
        {"TCPIP::127.0.0.1::0::SOCKET", VI_ERROR_INV_RSRC_NAME},
        {"TCPIP::127.0.0.1::70000::SOCKET", VI_ERROR_INV_RSRC_NAME},
        {"GPIB0::22::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"TCPIP::127.0.0.1::1::SOCKET", VI_ERROR_RSRC_NFOUND},
        {"TCPIP::no-such-host.invalid::5025::SOCKET", VI_ERROR_RSRC_NFOUND},
        {"ASRL250::INSTR", VI_ERROR_RSRC_NFOUND},
    };
    for (const auto& c : cases) {
        // Starts as a non-null value to show that a failed open resets the handle to VI_NULL.
        ViSession vi = 99;
        EXPECT_EQ(viOpen(rm, c.resource, 0, 0, &vi), c.status) << c.resource;
        EXPECT_EQ(vi, VI_NULL) << c.resource;
    }
    ViSession vi = 99;
    EXPECT_EQ(viOpen(rm, nullptr, 0, 0, &vi), VI_ERROR_INV_RSRC_NAME);
    EXPECT_EQ(viOpen(VI_NULL, "TCPIP::127.0.0.1::5025::SOCKET", 0, 0, &vi), VI_ERROR_INV_OBJECT);
    viClose(rm);
}

// The text beside a refused open names what was tried and what to do, where the status cannot.
TEST(SessionHandles, AFailedOpenSaysWhatWasTriedAndWhatToDo) {
    ::setenv("SOURCEBENCH_VISA", "builtin", 1);
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    struct Case {
        const char* resource;
        // Fragments that must each occur in the text, so the wording around them can change
        // without breaking the test.
        std::vector<const char*> said;
    };
    const Case cases[] = {
        {"garbage", {"TCPIP0::host::port::SOCKET", "::INSTR", "USB0::", "ASRL"}},
        {"TCPIP::127.0.0.1::0::SOCKET", {"TCPIP0::host::port::SOCKET"}},
        // Nothing listens on port 1 of the loopback.
        {"TCPIP::127.0.0.1::1::SOCKET", {"host 127.0.0.1 port 1", "refused", "check the host"}},
        {"TCPIP::no-such-host.invalid::5025::SOCKET", {"host no-such-host.invalid not found"}},
        {"ASRL/dev/no-such-tty::INSTR", {"/dev/no-such-tty", "No such file", "ASRL/dev/"}},
    };
    for (const auto& c : cases) {
        ViSession vi = VI_NULL;
        EXPECT_LT(viOpen(rm, c.resource, 0, 0, &vi), 0) << c.resource;
        // Fetched right after the open it describes, since the call takes no argument to say which
        // failure is meant.
        const std::string text = viOpenFailureText();
        for (const char* words : c.said)
            EXPECT_NE(text.find(words), std::string::npos) << c.resource << ": " << text;
    }
    viClose(rm);
    ::unsetenv("SOURCEBENCH_VISA");
}

TEST(SessionHandles, EveryStatusHasItsOwnText) {
    for (const auto& entry : kViStatusTexts) {
        EXPECT_STREQ(viStatusDescription(entry.status), entry.text);
        for (const auto& other : kViStatusTexts) {
            if (&other != &entry) {
                // The codes have to differ because a lookup by status can return one text only;
                // with a duplicate, the other entry would be out of reach.
                EXPECT_NE(entry.status, other.status) << entry.text;
            }
        }
    }
    EXPECT_NE(viStatusDescription(static_cast<ViStatus>(0xBFFF0FFF)), nullptr);
}

// A meter on a pseudo-terminal, reached as ASRL42 through a resource manager.
class SerialSession : public testing::Test {
  protected:
    // This number, the one in kResource and the one in the environment variable set by SetUp must
    // stay the same: together they lead port 42 to the pseudo-terminal.
    static constexpr int kPort = 42;
    static constexpr const char* kResource = "ASRL42::INSTR";

    void SetUp() override {
        char name[128] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        ::setenv("SOURCEBENCH_COM42", name, 1);
        path_ = name;
        ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    }
    void TearDown() override {
        // Closing the manager first also closes sessions a test left open, before the terminal
        // under them goes away.
        viClose(rm_);
        ::close(slave_);
        ::close(master_);
        ::unsetenv("SOURCEBENCH_COM42");
    }

    // The test plays the meter on the master side, while sessions open the slave side by its path.
    // Holding slave_ open as well keeps the pair alive when no session has it open, as reads on a
    // master can fail once the last slave is closed.
    int master_ = -1;
    int slave_ = -1;
    std::string path_; // the terminal's device path
    ViSession rm_ = VI_NULL;
};

TEST_F(SerialSession, ExchangesLinesOverAPseudoTerminal) {
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(rm_, kResource, 0, 0, &vi), VI_SUCCESS);
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
    EXPECT_EQ(viPrintf(vi, "%s\n", "*IDN?"), VI_SUCCESS);
    char got[16] = {};
    std::size_t n = 0;
    // The 6 bytes of the command may come in pieces. Each read appends at got + n, and n is then
    // counted again up to the first zero byte.
    while (n < 6 && ::read(master_, got + n, sizeof got - n) > 0)
        n = std::string(got).size();
    // A terminal in its default mode would send the line feed as CR LF, so this also checks that
    // the session passes bytes through unchanged.
    EXPECT_STREQ(got, "*IDN?\n");
    const std::string answer = "serial meter\n";
    ASSERT_EQ(::write(master_, answer.data(), answer.size()), static_cast<long>(answer.size()));
    char buffer[64];
    ViUInt32 count = 0;
    EXPECT_EQ(viRead(vi, buffer, sizeof buffer, &count), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(std::string(buffer, count), answer);
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, kShortTimeoutMs);
    EXPECT_EQ(viRead(vi, buffer, sizeof buffer, &count), VI_ERROR_TMO);
    EXPECT_EQ(count, 0u);
}

// A terminal serves one user at a time, whether a meter session or the MCU link holds it.
TEST_F(SerialSession, TerminalInUseIsBusyForASecondSessionAndForTheMcuLink) {
    ViSession first = VI_NULL;
    ASSERT_EQ(viOpen(rm_, kResource, 0, 0, &first), VI_SUCCESS);
    ViSession second = 99;
    EXPECT_EQ(viOpen(rm_, kResource, 0, 0, &second), VI_ERROR_RSRC_BUSY);
    EXPECT_EQ(second, VI_NULL);
    // The MCU link opens the same port by number, through another interface, and has to meet the
    // same lock as the session.
    EXPECT_EQ(OpenComConfig(kPort, "", 9600, 0, 8, 1, 512, 512), COM_ERROR_BUSY);

    // From here the terminal changes hands twice: the session's close frees it for the link, and
    // CloseCom frees it for a session again.
    viClose(first);
    ASSERT_EQ(OpenComConfig(kPort, "", 9600, 0, 8, 1, 512, 512), 0);
    EXPECT_EQ(viOpen(rm_, kResource, 0, 0, &second), VI_ERROR_RSRC_BUSY);
    CloseCom(kPort);
    EXPECT_EQ(viOpen(rm_, kResource, 0, 0, &second), VI_SUCCESS);
}

TEST_F(SerialSession, OpensTheTerminalByItsDevicePath) {
    ViSession vi = VI_NULL;
    // A path such as /dev/pts/3 gives ASRL/dev/pts/3::INSTR, with the path in the place of the
    // port number.
    const std::string resource = "ASRL" + path_ + "::INSTR";
    ASSERT_EQ(viOpen(rm_, resource.c_str(), 0, 0, &vi), VI_SUCCESS) << resource;
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
    const std::string answer = "by path\n";
    ASSERT_EQ(::write(master_, answer.data(), answer.size()), static_cast<long>(answer.size()));
    char buffer[64];
    ViUInt32 count = 0;
    EXPECT_EQ(viRead(vi, buffer, sizeof buffer, &count), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(std::string(buffer, count), answer);
    // The same terminal by number is the same lock.
    ViSession second = 99;
    EXPECT_EQ(viOpen(rm_, kResource, 0, 0, &second), VI_ERROR_RSRC_BUSY);
}

TEST(SerialPath, MissingDevicePathIsNotFound) {
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ViSession vi = 99;
    // The name is well formed, so the missing device gives VI_ERROR_RSRC_NFOUND and not
    // VI_ERROR_INV_RSRC_NAME.
    EXPECT_EQ(viOpen(rm, "ASRL/dev/no-such-tty::INSTR", 0, 0, &vi), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
    viClose(rm);
}

TEST(SocketSession, ReachesAnIpv6Host) {
    LoopbackPeer peer(LoopbackPeer::Family::V6);
    if (!peer.usable())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm, peer.resource().c_str(), 0, 0, &vi), VI_SUCCESS) << peer.resource();
    ASSERT_TRUE(peer.accept());
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
    EXPECT_EQ(viPrintf(vi, "%s\n", "*IDN?"), VI_SUCCESS);
    EXPECT_EQ(peer.receive_line(), "*IDN?\n");
    peer.send("v6 meter\n");
    char buffer[64];
    ViUInt32 count = 0;
    EXPECT_EQ(viRead(vi, buffer, sizeof buffer, &count), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(std::string(buffer, count), "v6 meter\n");
    viClose(rm);
}

} // namespace
