// The serial service on real pseudo-terminals: opening by name and settings, failures, whole
// writes from two threads, reads that leave the rest queued, receive events and unplugging.
#include <gtest/gtest.h>

#include <QTimer> // ui_helpers.h needs it

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/file.h>
#include <thread>
#include <vector>

#include "platform/system/serial.h"
#include "pty.h"
#include "ui_helpers.h"

using sb::test::kQuietWait;
using sb::test::Pty;
using sb::test::wait_until;

namespace {

constexpr int kPort = 3;
// SetUp points both numbers at the same pty, so opening this one while kPort is open tries one
// device twice.
constexpr int kOtherPort = 4;
constexpr int kLineFeed = 10;

// Gives 0 on success. The device is found through the SOURCEBENCH_COM variable for the port
// number, so name_as_port must have run first.
int open_port(int port = kPort) {
    return OpenComConfig(port, "", 115200, 0, 8, 1, 0, -1);
}

// The condition is never true, so the wait lasts its full time while callbacks can still run.
// Tests use it to show that nothing more arrives.
void spin_for(std::chrono::milliseconds time) {
    wait_until([] { return false; }, time);
}

// The callback's record, reached through its data pointer. It has no lock: the tests read it on
// the main thread, where the callbacks run too, from the event loop.
struct EventLog {
    bool consume = true;
    std::vector<int> masks;
    std::vector<std::string> lines;

    static void callback(int port, int mask, void* data) {
        auto* log = static_cast<EventLog*>(data);
        // Logged before the read and whether or not anything is read, so masks.size() is the
        // number of calls.
        log->masks.push_back(mask);
        if (log->consume && (mask & COM_EVENT_CHAR_RECEIVED)) {
            // One byte more than the read may fill, so the text stays zero-terminated even after a
            // full 128 bytes.
            char line[129] = {};
            const int n = ComRdTerm(port, line, 128, kLineFeed);
            // A read that fails or finds nothing still adds an empty line, so an event with no
            // data behind it shows up when a test compares lines.
            log->lines.emplace_back(line, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
    }
    // Counts calls, not bits: a call whose mask carries two events counts once for each of them
    // when asked separately.
    int count(int bit) const {
        int n = 0;
        for (int mask : masks)
            n += (mask & bit) ? 1 : 0;
        return n;
    }
};

class SerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        pty_.name_as_port(kPort);
        pty_.name_as_port(kOtherPort);
    }
    // The installed callback holds the address of log_, so the ports close while the fixture is
    // still whole. Results are ignored because many tests leave one or both ports closed already.
    void TearDown() override {
        CloseCom(kPort);
        CloseCom(kOtherPort);
        QCoreApplication::processEvents();
    }
    // The asserts return from this helper only, not from the test that called it.
    void open_with_events(int mask = COM_EVENT_CHAR_RECEIVED, int notify = 50) {
        ASSERT_EQ(open_port(), 0);
        ASSERT_EQ(InstallComCallback(kPort, mask, notify, kLineFeed, EventLog::callback, &log_), 0);
    }
    Pty pty_;
    EventLog log_;
};

TEST_F(SerialPortTest, OpensTheDeviceNamedForItsNumberAt115200_8N1Raw) {
    ASSERT_EQ(open_port(), 0);
    termios tio{};
    // Terminal settings belong to the device and not to a descriptor, so the fixture's own slave
    // descriptor sees what the service set.
    ASSERT_EQ(tcgetattr(pty_.slave(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(tio.c_cflag & PARENB);
    EXPECT_FALSE(tio.c_cflag & CSTOPB);
    EXPECT_FALSE(tio.c_cflag & CRTSCTS);
    EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF | ICRNL));
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(tio.c_oflag & OPOST);
    // Bytes pass unchanged both ways.
    ASSERT_EQ(ComWrt(kPort, "\r\n\x11\x13", 4), 4);
    // Output processing that turns a line feed into CR LF would put five bytes on the wire, and
    // the first four would read CR CR LF 0x11. The last two bytes sent are XON and XOFF, which
    // must pass as data.
    EXPECT_EQ(pty_.read(4), std::string("\r\n\x11\x13"));
}

TEST_F(SerialPortTest, OpenFailsWithoutLeavingThePortOpen) {
    struct Case {
        const char* what;
        const char* device; // for SOURCEBENCH_COM3; null keeps the pty
        long baud;
        int port;
    };
    const Case cases[] = {
        {"missing device", "/nonexistent/ttyACM9", 115200, kPort},
        {"not a terminal", "/dev/null", 115200, kPort},
        {"unsupported baud rate", nullptr, 12345, kPort},
        {"port number 0", nullptr, 115200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The variable is process-wide and keeps the previous row's device. Without pointing it
        // back at the pty, the baud rate row would fail on /dev/null and prove nothing about the
        // rate.
        if (c.device)
            setenv("SOURCEBENCH_COM3", c.device, 1);
        else
            pty_.name_as_port(kPort);
        EXPECT_NE(OpenComConfig(c.port, "", c.baud, 0, 8, 1, 0, -1), 0);
        // A failed open must not leave a half-open port behind: writing to it and closing it both
        // have to report an error.
        EXPECT_LT(ComWrt(c.port, "x", 1), 0);
        EXPECT_LT(CloseCom(c.port), 0);
    }
}

TEST_F(SerialPortTest, BusyDeviceIsRefused) {
    {
        SCOPED_TRACE("locked by another program");
        const int other = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(other, 0);
        // An flock lock belongs to the open file description, so this second open conflicts with
        // the service's just as one held by another process would.
        ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        EXPECT_NE(open_port(), 0);
        ::close(other);
        // Closing the other descriptor released its lock, so the same call now succeeds. The port
        // stays open for the next block.
        EXPECT_EQ(open_port(), 0);
    }
    {
        SCOPED_TRACE("open on another port number");
        EXPECT_NE(open_port(kOtherPort), 0);
        // The first holder is undisturbed.
        ASSERT_EQ(ComWrt(kPort, "ok", 2), 2);
        EXPECT_EQ(pty_.read(2), "ok");
    }
}

TEST_F(SerialPortTest, OperationsOnAPortThatIsNotOpenFailAndDoNothing) {
    char buffer[8] = {};
    EXPECT_LT(CloseCom(17), 0);
    EXPECT_LT(ComWrt(17, "x", 1), 0);
    EXPECT_LT(ComRdTerm(17, buffer, 8, kLineFeed), 0);
    EXPECT_LT(
        InstallComCallback(17, COM_EVENT_CHAR_RECEIVED, 0, kLineFeed, EventLog::callback, &log_),
        0);
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(CloseCom(kPort), 0);
    EXPECT_LT(CloseCom(kPort), 0);
    EXPECT_LT(ComWrt(kPort, "x", 1), 0);
    // The return codes alone would not show a stray byte, so the wire itself is watched.
    EXPECT_EQ(pty_.read(1, kQuietWait), "");
}

TEST_F(SerialPortTest, WritesFromTwoThreadsInterleaveOnlyAsWholeCalls) {
    ASSERT_EQ(open_port(), 0);
    constexpr int kBlocks = 400;
    constexpr int kBlockSize = 37; // not a multiple of anything the driver likes
    const std::string worker_block(kBlockSize, 'w');
    const std::string main_block(kBlockSize, 'm');
    std::string wire;
    // The wire is emptied while both writers fill it: 2 * 400 * 37 = 29600 bytes are expected, and
    // the writers need not wait for the main thread to read them.
    std::thread reader([&] { wire = pty_.read(2 * kBlocks * kBlockSize); });
    std::thread worker([&] {
        for (int i = 0; i < kBlocks; ++i)
            ComWrt(kPort, worker_block.data(), kBlockSize);
    });
    for (int i = 0; i < kBlocks; ++i)
        ComWrt(kPort, main_block.data(), kBlockSize);
    // Both threads are joined before the first assert that can fail after their start, because
    // returning with a joinable thread ends the program.
    worker.join();
    reader.join();
    ASSERT_EQ(wire.size(), std::size_t{2 * kBlocks * kBlockSize});
    int worker_seen = 0;
    // Whole calls keep every 37-byte step uniform. If a worker call were cut after 20 bytes by a
    // main one, that block would hold 20 w and 17 m and match neither pattern.
    for (std::size_t at = 0; at < wire.size(); at += kBlockSize) {
        const std::string block = wire.substr(at, kBlockSize);
        ASSERT_TRUE(block == worker_block || block == main_block) << "torn block at " << at;
        worker_seen += block == worker_block;
    }
    EXPECT_EQ(worker_seen, kBlocks);
}

TEST_F(SerialPortTest, WorkerWriteReachesTheWireWhileTheMainThreadIsBlocked) {
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(
        InstallComCallback(kPort, COM_EVENT_OUTPUT_EMPTY, 0, kLineFeed, EventLog::callback, &log_),
        0);
    // If the write were handed to the main thread's loop, the read below would run out its wait
    // and return an empty string.
    std::thread worker([] { ComWrt(kPort, "frame", 5); });
    // This thread runs no event loop while it waits, as in a modal dialog or a meter read.
    const std::string wire = pty_.read(5);
    worker.join();
    EXPECT_EQ(wire, "frame");
    // The output-empty event comes once the main thread gets back to its loop.
    EXPECT_TRUE(wait_until([&] { return log_.count(COM_EVENT_OUTPUT_EMPTY) > 0; }));
}

// A frame and its answer wake the main thread once: the frame's output-empty event rides with
// the answer's call. Without an answer it comes on its own (the test above).
TEST_F(SerialPortTest, AnAnsweredFramesOutputEmptyComesWithTheAnswer) {
    open_with_events(COM_EVENT_CHAR_RECEIVED | COM_EVENT_OUTPUT_EMPTY);
    spin_for(std::chrono::milliseconds(20)); // the install's own look at the queue
    std::thread board([&] {
        if (pty_.read(5) == "frame")
            pty_.write("A1\n");
    });
    const auto written = std::chrono::steady_clock::now();
    std::thread worker([] { ComWrt(kPort, "frame", 5); });
    // Joining runs no event loop, so the frame has gone out and the answer has been written before
    // this thread handles either event.
    worker.join();
    board.join();
    // The answer is in before the main thread looks; only a machine that kept this thread for
    // most of the wait lets the wait end first.
    const bool in_time = std::chrono::steady_clock::now() - written < std::chrono::milliseconds(25);
    ASSERT_TRUE(wait_until([&] { return log_.lines.size() == 1; }));
    spin_for(std::chrono::milliseconds(100)); // past the wait for an answer
    EXPECT_EQ(log_.lines, std::vector<std::string>{"A1\n"});
    EXPECT_EQ(log_.count(COM_EVENT_OUTPUT_EMPTY), 1);
    // Only the shared call depends on timing, so only that last check is skipped. The line and the
    // single output-empty event are checked on a slow machine too.
    if (!in_time)
        GTEST_SKIP() << "this thread was kept past the wait for an answer";
    EXPECT_EQ(log_.masks, std::vector<int>{COM_EVENT_CHAR_RECEIVED | COM_EVENT_OUTPUT_EMPTY});
}

TEST_F(SerialPortTest, ReadTakesUpToTheTerminatorOrCountAndLeavesTheRestQueued) {
    ASSERT_EQ(open_port(), 0);
    pty_.write("abc\ndef\n0123456789xy");
    ASSERT_TRUE(pty_.slave_readable());
    struct Step {
        int count;
        const char* expected;
    };
    // The 20 bytes written are used up in order: two reads stop at a line feed, the third at its
    // count of 4, the fourth takes the 8 bytes left without a terminator, and the fifth finds
    // nothing.
    const Step steps[] = {
        {128, "abc\n"}, {128, "def\n"}, {4, "0123"}, {128, "456789xy"}, {128, ""}};
    for (const Step& step : steps) {
        char buffer[129] = {};
        const int n = ComRdTerm(kPort, buffer, step.count, kLineFeed);
        EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), step.expected);
    }
}

TEST_F(SerialPortTest, EachQueuedLineFeedGivesOneEvent) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines; // as a consuming callback reads them
    };
    const std::string overlong = std::string(200, 'x') + "\n";
    // The last row has one line feed but expects two calls. The callback's first read takes 128 of
    // the 201 bytes, and the 73 left still hold the line feed, so it is called again.
    const Case cases[] = {
        {"two lines in one chunk", {"A1 D2\nA3 D4\n"}, {"A1 D2\n", "A3 D4\n"}},
        {"line split over chunks", {"A1 ", "D2", "\n"}, {"A1 D2\n"}},
        {"bytes without a line feed", {"A1 D2"}, {}},
        {"line over 128 bytes", {overlong}, {overlong.substr(0, 128), overlong.substr(128)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_ = EventLog{};
        open_with_events();
        for (const std::string& chunk : c.chunks) {
            pty_.write(chunk);
            spin_for(std::chrono::milliseconds(20));
        }
        if (c.lines.empty())
            spin_for(kQuietWait);
        else
            EXPECT_TRUE(wait_until([&] { return log_.lines.size() >= c.lines.size(); }));
        // Gives a surplus event time to arrive, since the wait above ends as soon as there are
        // enough lines.
        spin_for(std::chrono::milliseconds(50));
        EXPECT_EQ(log_.lines, c.lines);
        EXPECT_EQ(log_.count(COM_EVENT_CHAR_RECEIVED), static_cast<int>(c.lines.size()));
        // The row without a line feed leaves five bytes unread. They must not stand in front of
        // the next row's line.
        CloseCom(kPort);
    }
}

TEST_F(SerialPortTest, LineFeedsLeftQueuedAreNotAnnouncedAgain) {
    log_.consume = false;
    open_with_events();
    pty_.write("A1\nA2\n");
    ASSERT_TRUE(wait_until([&] { return log_.masks.size() == 2; }));
    // New input with no line feed makes the service look at the queue again while two old line
    // feeds are still in it. The count must stay at 2.
    pty_.write("A3");
    spin_for(kQuietWait);
    EXPECT_EQ(log_.count(COM_EVENT_CHAR_RECEIVED), 2);
    // Everything is still there, in order.
    char buffer[129] = {};
    ASSERT_EQ(ComRdTerm(kPort, buffer, 128, kLineFeed), 3);
    EXPECT_STREQ(buffer, "A1\n");
    // Completes the third line while "A2" is still unread before it, so exactly one new call is
    // due.
    pty_.write("\n");
    ASSERT_TRUE(wait_until([&] { return log_.masks.size() == 3; }));
}

TEST_F(SerialPortTest, NotifyCountEventComesOnceTheQueueHoldsThatMany) {
    log_.consume = false;
    open_with_events(COM_EVENT_CHAR_RECEIVED | COM_EVENT_NOTIFY_COUNT, 50);
    pty_.write(std::string(49, 'x'));
    spin_for(kQuietWait);
    EXPECT_TRUE(log_.masks.empty());
    // 49 + 2 = 51, so the queue passes 50 without ever being seen to need exactly that count. One
    // call is expected for the crossing, and no line event.
    pty_.write("yy");
    ASSERT_TRUE(wait_until([&] { return !log_.masks.empty(); }));
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log_.masks, std::vector<int>{COM_EVENT_NOTIFY_COUNT});
}

TEST_F(SerialPortTest, AFloodWithoutLineFeedsGivesWayToTheNextLines) {
    open_with_events();
    // More than the input queue holds, sent while this thread runs the event loop.
    const std::string flood((3 << 20) / 2, 'x');
    std::thread board([&] {
        pty_.write(flood);
        pty_.write("A100 D5\n");
        pty_.write("A7 D8\n");
    });
    // Kept in a variable and asserted after the join, so that a timeout cannot leave the test with
    // the thread still joinable.
    const bool second_line_read =
        wait_until([&] { return !log_.lines.empty() && log_.lines.back() == "A7 D8\n"; },
                   std::chrono::seconds(30));
    board.join();
    ASSERT_TRUE(second_line_read);
    std::string taken;
    for (const std::string& line : log_.lines)
        taken += line;
    EXPECT_TRUE(taken.ends_with("A100 D5\nA7 D8\n")) << taken.substr(taken.size() - 40);
    EXPECT_LT(taken.size(), flood.size()) << "the start of the flood was dropped";
    // The two lines are 8 + 6 = 14 bytes, so everything before them must be x. If 1000 bytes were
    // taken, the first other character would be at 986.
    EXPECT_EQ(taken.find_first_not_of('x'), taken.size() - 14);
    // The link carries on as before.
    log_.lines.clear();
    pty_.write("A1 D2\n");
    ASSERT_TRUE(wait_until([&] { return log_.lines.size() == 1; }));
    EXPECT_EQ(log_.lines.front(), "A1 D2\n");
}

// Lines of nine bytes, so that the queue's 4 KiB reads cut lines, sent faster than the callback
// takes them: the full queue drops lines, and what it delivers is only ever a whole line, never
// the end of one whose start was dropped (a board's "A1023" read as "23").
TEST_F(SerialPortTest, AFloodThatOverfillsTheQueueDeliversOnlyWholeLines) {
    open_with_events();
    // 2097152 / 9 gives 233016 lines, numbered up to 233015. Seven padded digits keep each at nine
    // bytes, so a cut line shows by its length.
    constexpr int kLines = (2 << 20) / 9;
    std::string flood;
    for (int i = 0; i < kLines; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "L%07d\n", i);
        flood += line;
    }
    const std::string last = flood.substr(flood.size() - 9);
    std::thread board([&] { pty_.write(flood); });
    const bool last_read = wait_until(
        [&] { return !log_.lines.empty() && log_.lines.back() == last; }, std::chrono::seconds(30));
    board.join();
    ASSERT_TRUE(last_read);
    // Guards the test itself: if nothing was dropped, the checks below would not have exercised a
    // full queue.
    EXPECT_LT(log_.lines.size(), static_cast<std::size_t>(kLines)) << "the queue never filled";
    int previous = -1;
    std::size_t broken = 0;
    for (const std::string& line : log_.lines) {
        const bool whole = line.size() == 9 && line[0] == 'L' && line[8] == '\n';
        const int number = whole ? std::atoi(line.c_str() + 1) : -1;
        // Gaps are allowed, since dropped lines leave them, but numbers must rise. L0000090 may
        // follow L0000041, while a tail such as "0041" fails on length.
        if (!whole || number <= previous) {
            if (broken++ == 0)
                ADD_FAILURE() << "after L" << previous << ": \"" << line << "\"";
            // The last good number is kept, so one broken line does not make the whole line after
            // it count as broken.
            continue;
        }
        previous = number;
    }
    EXPECT_EQ(broken, 0u) << "of " << log_.lines.size() << " lines";
}

TEST_F(SerialPortTest, UnpluggedDeviceFailsQuietlyAndTheSamePortOpensWhenItIsBack) {
    open_with_events(COM_EVENT_CHAR_RECEIVED | COM_EVENT_OUTPUT_EMPTY);
    pty_.write("A1\n");
    ASSERT_TRUE(wait_until([&] { return log_.lines.size() == 1; }));
    // With the master gone the slave is hung up: from here a write reports an error, while a read
    // just finds nothing.
    pty_.close_master();
    spin_for(kQuietWait); // a hung-up descriptor must not keep the loop busy or crash it
    EXPECT_LT(ComWrt(kPort, "lost", 4), 0);
    char buffer[16] = {};
    EXPECT_EQ(ComRdTerm(kPort, buffer, 16, kLineFeed), 0);

    // The first round opens over the dead port that is still held, the second closes it first.
    // Each round ends by unplugging its own pty, so the next step again starts from a dead device.
    for (const bool close_first : {false, true}) {
        SCOPED_TRACE(close_first ? "closed, then opened" : "opened again without a close");
        Pty back;
        ASSERT_TRUE(back.ok());
        back.name_as_port(kPort);
        if (close_first) {
            // Closing still succeeds after the device has gone, because the port number is open
            // until it is closed.
            EXPECT_EQ(CloseCom(kPort), 0);
        }
        log_ = EventLog{};
        open_with_events();
        ASSERT_EQ(ComWrt(kPort, "hello", 5), 5);
        EXPECT_EQ(back.read(5), "hello");
        back.write("A2\n");
        EXPECT_TRUE(wait_until([&] { return log_.lines.size() == 1; }));
        back.close_master();
        spin_for(std::chrono::milliseconds(50));
    }
}

} // namespace
