// The log file service on what an operator may pick: files, FIFOs, devices, and things that
// cannot be a log, each opened without ever holding the caller.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/system/files.h"

namespace {

constexpr std::chrono::seconds kOpenLimit{5};
constexpr char kLine[] = "1 2 +1.0 +2.0 3\n";
// Without the terminating NUL: 17 bytes in the array, 16 to write.
constexpr long kLineSize = sizeof kLine - 1;

// Gives each test its own temporary directory. Names made with path() are remembered and unlinked
// in TearDown; whatever is created without it needs its own removal there.
class LogTargetsTest : public ::testing::Test {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/sb-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Contents go first, since rmdir removes only empty directories. Calls for things a test
        // never created just fail and are ignored.
        for (const std::string& path : made_)
            ::unlink(path.c_str());
        ::rmdir((dir_ + "/dir").c_str());
        ::rmdir(dir_.c_str());
    }
    // Only builds and remembers the name; creating something there is up to the caller.
    std::string path(const char* name) {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }
    // The open, or -2 when it was still blocked at the limit (then unblocked by a reader).
    int open_within_limit(const std::string& target) {
        // The open runs on a second thread because a blocked open cannot be given a time limit on
        // the thread that makes it.
        auto opening = std::async(std::launch::async, [target] {
            return CVI_OpenFile(target.c_str(), FILE_WRITE_ONLY, FILE_APPEND, FILE_ASCII);
        });
        if (opening.wait_for(kOpenLimit) == std::future_status::ready)
            return opening.get();
        // Opening the read end lets a writer blocked on a FIFO continue. Without it, get() below
        // would wait forever. O_NONBLOCK keeps this open from waiting in turn.
        const int reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK);
        const int handle = opening.get();
        CVI_CloseFile(handle);
        ::close(reader);
        return -2;
    }
    std::string dir_;
    std::vector<std::string> made_;
};

// One case: make creates the object and returns its path, and may hand back a descriptor in
// keep_open that has to stay open during the check. write_result is what CVI_WriteFile must
// return, so a full device opens but gives -1.
struct Target {
    const char* what;
    std::function<std::string(LogTargetsTest&, int& keep_open)> make;
    bool opens;
    long write_result; // of one line, when it opens
};

TEST_F(LogTargetsTest, OnlyFilesFifosAndCharacterDevicesOpenAndNoneHoldsTheCaller) {
    const Target targets[] = {
        {"new regular file", [](LogTargetsTest& t, int&) { return t.path("new.txt"); }, true,
         kLineSize},
        {"FIFO with a reader",
         [](LogTargetsTest& t, int& reader) {
             const std::string fifo = t.path("read.fifo");
             mkfifo(fifo.c_str(), 0600);
             // A non-blocking open for reading succeeds without a writer, so the reader is in
             // place before the log is opened.
             reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
             return fifo;
         },
         true, kLineSize},
        {"character device", [](LogTargetsTest&, int&) { return std::string("/dev/null"); }, true,
         kLineSize},
        {"device that is always full",
         [](LogTargetsTest&, int&) { return std::string("/dev/full"); }, true, -1},
        {"FIFO nobody reads",
         [](LogTargetsTest& t, int&) {
             // Nobody opens the read end, so a plain blocking open for writing would wait here.
             // The case expects a refusal instead.
             const std::string fifo = t.path("unread.fifo");
             mkfifo(fifo.c_str(), 0600);
             return fifo;
         },
         false, 0},
        {"directory",
         [](LogTargetsTest& t, int&) {
             // Built without path(), because unlink does not remove directories; TearDown has an
             // rmdir for this name.
             const std::string dir = t.dir_ + "/dir";
             mkdir(dir.c_str(), 0700);
             return dir;
         },
         false, 0},
        {"socket",
         [](LogTargetsTest& t, int& listener) {
             const std::string name = t.path("log.sock");
             listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // Copies at most one byte less than the field holds, so the zeroed structure always
             // leaves a terminating NUL.
             name.copy(address.sun_path, sizeof address.sun_path - 1);
             ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
             ::listen(listener, 1);
             return name;
         },
         false, 0},
    };
    for (const Target& target : targets) {
        SCOPED_TRACE(target.what);
        int keep_open = -1;
        const std::string where = target.make(*this, keep_open);
        const int handle = open_within_limit(where);
        // Checked first, because -2 would otherwise pass as a refusal in the check for zero or
        // less below.
        ASSERT_NE(handle, -2) << "the open blocked";
        if (!target.opens) {
            EXPECT_LE(handle, 0);
        } else {
            ASSERT_GT(handle, 0);
            EXPECT_EQ(CVI_WriteFile(handle, kLine, kLineSize), target.write_result);
            EXPECT_EQ(CVI_CloseFile(handle), 0);
        }
        // Closed only after the write, since a FIFO without a reader would fail it.
        if (keep_open >= 0)
            ::close(keep_open);
    }
}

TEST_F(LogTargetsTest, AFifoLogBlocksItsWritesAgainOnceOpen) {
    const std::string fifo = path("slow.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader must exist before the log is opened. Being non-blocking, it also returns -1 from
    // read while the pipe is empty, which the loop below relies on.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int handle = CVI_OpenFile(fifo.c_str(), FILE_WRITE_ONLY, FILE_APPEND, FILE_ASCII);
    ASSERT_GT(handle, 0);
    // More than the pipe holds: a write that did not wait would fail part-way.
    const std::string lines(256 * 1024, 'x');
    // Written from a second thread, because the write can finish only while this one drains the
    // pipe; on a single thread both would wait forever.
    auto writing = std::async(std::launch::async, [&] {
        return CVI_WriteFile(handle, lines.data(), static_cast<long>(lines.size()));
    });
    std::string drained;
    char chunk[65536];
    bool written = false;
    // Ends when every byte has arrived, or when a read finds nothing after the writer has
    // finished, so a short write ends the loop too and is caught by the checks below.
    while (drained.size() < lines.size()) {
        const ssize_t n = ::read(reader, chunk, sizeof chunk);
        if (n > 0)
            drained.append(chunk, static_cast<std::size_t>(n));
        else if (written)
            break; // the writer is done and the pipe is empty
        else
            // One more read after this: the last bytes may land between the read and the check.
            written = writing.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }
    EXPECT_EQ(writing.get(), static_cast<long>(lines.size()));
    EXPECT_EQ(drained.size(), lines.size());
    CVI_CloseFile(handle);
    ::close(reader);
}

// A reader that is alive but reads no more holds the writer; the close must not wait for it.
TEST_F(LogTargetsTest, CloseWakesAWriterHeldByAReaderThatStoppedReading) {
    const std::string fifo = path("stalled.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int handle = CVI_OpenFile(fifo.c_str(), FILE_WRITE_ONLY, FILE_APPEND, FILE_ASCII);
    ASSERT_GT(handle, 0);
    // More than the pipe holds, so the write is left waiting part-way.
    const std::string lines(256 * 1024, 'x');
    std::promise<void> started;
    auto writing = std::async(std::launch::async, [&] {
        started.set_value();
        const long result = CVI_WriteFile(handle, lines.data(), static_cast<long>(lines.size()));
        return std::make_pair(result, GetFmtIOError());
    });
    started.get_future().wait();
    ASSERT_EQ(writing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the write did not wait for the reader";

    const auto closing_at = std::chrono::steady_clock::now();
    auto closing = std::async(std::launch::async, [handle] { return CVI_CloseFile(handle); });
    const bool closed = closing.wait_for(kOpenLimit) == std::future_status::ready;
    const auto close_took = std::chrono::steady_clock::now() - closing_at;
    if (!closed) { // the reader takes it all, so that the test ends
        char chunk[65536];
        while (writing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            [[maybe_unused]] const ssize_t n = ::read(reader, chunk, sizeof chunk);
    }
    ASSERT_TRUE(closed) << "the close waited for the writer";
    EXPECT_EQ(closing.get(), 0);
    EXPECT_LT(close_took, std::chrono::milliseconds(100)) << "the close waited for the writer";
    ASSERT_EQ(writing.wait_for(kOpenLimit), std::future_status::ready) << "the writer slept on";
    const auto [result, error] = writing.get();
    EXPECT_EQ(result, -1) << "the cut-off write is reported as failed";
    EXPECT_EQ(error, ECANCELED);
    EXPECT_EQ(CVI_WriteFile(handle, "x\n", 2), -1);
    EXPECT_EQ(GetFmtIOError(), EBADF) << "the handle is closed for good";

    // The writer let go of the descriptor: the reader sees the end of the stream once it has
    // read the part of the write that the pipe took.
    char chunk[65536];
    ssize_t n = 0;
    std::size_t took = 0;
    while ((n = ::read(reader, chunk, sizeof chunk)) > 0)
        took += static_cast<std::size_t>(n);
    EXPECT_EQ(n, 0) << "end of stream: no writer is left";
    EXPECT_GT(took, 0u);
    EXPECT_LT(took, lines.size());
    ::close(reader);
}

} // namespace
