// The simulated source board on its own pty: answers, rejected frames, faults, the record.
#include <gtest/gtest.h>

#include <QTimer> // ui_helpers.h needs it

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "links/mcu_protocol.h"
#include "sim/board.h"
#include "ui_helpers.h"

namespace {

// Upper bound for an answer that is due. A line that arrives is returned at once, so only a
// failing case waits this long.
constexpr std::chrono::milliseconds kWait{5000};

// The program's end of the board's line, as a raw terminal.
class Line {
  public:
    // Raw mode switches off echo and the translation of CR and LF, either of which would corrupt
    // the binary frames. A failed open leaves fd_ at -1, which ok() reports; the terminal calls
    // then just fail.
    explicit Line(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Line() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(std::string_view bytes) const {
        // A short write counts as a failure. The assertion leaves only send(), so the calling test
        // carries on.
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void send_frame(std::int32_t value) const {
        const McuFrame frame = encode_frame(value);
        send(std::string_view(frame.data(), frame.size()));
    }
    // One line, LF included, or what came before the wait ran out.
    std::string line(std::chrono::milliseconds wait = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // The buffer is searched before polling, because one read can bring several lines;
            // what follows the LF stays in buffered_ for the next call.
            if (const auto lf = buffered_.find('\n'); lf != std::string::npos) {
                std::string out = buffered_.substr(0, lf + 1);
                buffered_.erase(0, lf + 1);
                return out;
            }
            // The time left is worked out anew on each round, so bytes that trickle in cannot
            // stretch the wait past the deadline. On a timeout, end of file or read error the
            // partial text is handed out and the buffer emptied.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::exchange(buffered_, {});
            char chunk[512];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return std::exchange(buffered_, {});
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string buffered_;
};

class BoardTest : public ::testing::Test {
  protected:
    // Overrides the seed, noise and reply delay of the given options; without noise the ADC value
    // can be computed exactly. The board must be started before its device path is opened as the
    // test's end of the line.
    void start(sim::SimOptions options) {
        options.seed = 7;
        options.adc_noise_volts = 0;
        options.reply_delay = std::chrono::milliseconds(5);
        board_ = std::make_unique<sim::SourceBoard>(
            options, bench_, recorder_,
            [this](const std::string& l) {
                std::lock_guard lock(mutex_);
                announced_.push_back(l);
            },
            [this](const std::string& l) {
                std::lock_guard lock(mutex_);
                complaints_.push_back(l);
            });
        std::string error;
        ASSERT_TRUE(board_->start(error)) << error;
        line_ = std::make_unique<Line>(board_->device_path());
        ASSERT_TRUE(line_->ok());
    }
    // Returns a copy made under the lock, so a test can inspect it while the board thread goes on
    // appending.
    std::vector<std::string> complaints() {
        std::lock_guard lock(mutex_);
        return complaints_;
    }
    std::vector<std::string> announced() {
        std::lock_guard lock(mutex_);
        return announced_;
    }

    // One file per process: CTest runs the cases of this fixture side by side.
    std::string record_path_ =
        ::testing::TempDir() + "board_record_" + std::to_string(getpid()) + ".txt";
    sim::BenchState bench_;
    // The comma expression deletes a leftover file before the recorder is given its path. It needs
    // record_path_ to be declared, and so initialised, first.
    sim::Recorder recorder_{(std::remove(record_path_.c_str()), record_path_)};
    std::mutex mutex_; //!< Guards announced_ and complaints_, filled by the board thread
    std::vector<std::string> announced_;
    std::vector<std::string> complaints_;
    // Declared after the mutex and the lists its callbacks use, so it is destroyed before them.
    std::unique_ptr<sim::SourceBoard> board_;
    std::unique_ptr<Line> line_;
};

TEST_F(BoardTest, AnswersARequestWithItsAdcFollowingTheSetPoint) {
    sim::SimOptions options;
    options.com_port = 7;
    options.gain = 2.0;
    options.offset_volts = 0.5;
    start(options);
    ASSERT_EQ(announced().size(), 1u);
    EXPECT_EQ(announced()[0], "SOURCEBENCH_COM7=" + board_->device_path());

    line_->send_frame(131072 / 2); // 1.25 V at the DAC
    line_->send_frame(sim::kMeasurementRequest);
    const std::string answer = line_->line();
    ASSERT_EQ(answer.back(), '\n');
    const ReportValues values = parse_report_line(answer);
    ASSERT_TRUE(values.adc && values.dac);
    EXPECT_EQ(*values.dac, 65536);
    const double volts = *values.adc * sim::kAdcVoltsPerCount;
    EXPECT_NEAR(volts, 1.25 * 2.0 + 0.5, 1e-6);
    EXPECT_NEAR(bench_.output_volts, 3.0, 1e-12);
    EXPECT_EQ(board_->bad_frames(), 0u);
    EXPECT_TRUE(complaints().empty());

    std::ifstream record(record_path_);
    std::stringstream text;
    text << record.rdbuf();
    // The bytes 00 00 02 00 twice, then CR LF; read low byte first they give 131072, not the
    // set-point 65536 sent before.
    EXPECT_NE(text.str().find("board rx 00000200000002000d0a\n"), std::string::npos);
    EXPECT_NE(text.str().find("board tx A"), std::string::npos);
}

TEST_F(BoardTest, AdcSaturatesAtFullScaleInsteadOfWrapping) {
    sim::SimOptions options;
    options.offset_volts = 1e-4; // set-point 262140 is 4.99992 V at the DAC
    start(options);
    struct Case {
        std::int32_t setpoint;
        std::int32_t adc; // as the program reads the report
    };
    // The first row stays in range: 131071 / 52428.8 is about 2.49998 V, plus the offset of 0.0001
    // V. The rows at or above 262140 must stick at INT32_MAX, and -10000, about -0.19 V, must
    // stick at 0.
    const Case cases[] = {
        {131071, static_cast<std::int32_t>(
                     std::lround((131071 / 52428.8 + 1e-4) / sim::kAdcVoltsPerCount))},
        {262140, INT32_MAX}, // 5.00002 V: just past full scale
        {262144, INT32_MAX},
        {1000000, INT32_MAX},
        {INT32_MAX, INT32_MAX},
        {-10000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setpoint);
        line_->send_frame(c.setpoint);
        line_->send_frame(sim::kMeasurementRequest);
        const ReportValues values = parse_report_line(line_->line());
        ASSERT_TRUE(values.adc);
        EXPECT_EQ(*values.adc, c.adc);
        // A count that wrapped past INT32_MAX would turn negative and show here.
        EXPECT_GE(*values.adc * sim::kAdcVoltsPerCount, 0.0) << "shown as negative volts";
    }
}

TEST_F(BoardTest, RejectsBadFramesAndResynchronisesOnCrLf) {
    start({});
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The explicit lengths matter: built from the literal alone, a string would stop at its first
    // zero byte and hold just "\x01".
    const Case cases[] = {
        {"copies differ", std::string("\x01\x00\x00\x00\x02\x00\x00\x00\r\n", 10)},
        {"no CR LF", std::string("\x01\x00\x00\x00\x01\x00\x00\x00\n\n", 10)},
        {"one byte short", std::string("\x01\x00\x00\x01\x00\x00\x00\r\n", 9)},
        {"text", "hello\r\n"},
    };
    std::uint64_t bad = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line_->send(c.bytes);
        line_->send_frame(sim::kMeasurementRequest);
        const ReportValues values = parse_report_line(line_->line());
        EXPECT_TRUE(values.adc && values.dac);
        // The fallback -1 tells a missing DAC value from a real 0.
        EXPECT_EQ(values.dac.value_or(-1), 0); // the bad frame set nothing
        // Each case must add exactly one bad frame, and the request right after it must still be
        // answered. The answer is read first, so the board has dealt with the bad bytes by the
        // time of this check.
        EXPECT_EQ(board_->bad_frames(), ++bad);
    }
    const auto said = complaints();
    ASSERT_EQ(said.size(), std::size(cases));
    EXPECT_NE(said[0].find("bad frame 01000000020000000d0a"), std::string::npos) << said[0];
    EXPECT_EQ(bench_.dac, 0);
}

TEST_F(BoardTest, IncompleteFrameIsDroppedAfterAPause) {
    start({});
    line_->send(std::string("\x05\x00\x00\x00", 4));
    // The wait is needed before more is sent: the four bytes are less than a ten-byte frame, and
    // the next frame's bytes would otherwise be taken as their continuation.
    ASSERT_TRUE(sb::test::wait_until([&] { return board_->bad_frames() == 1; }));
    line_->send_frame(42);
    line_->send_frame(sim::kMeasurementRequest);
    EXPECT_EQ(parse_report_line(line_->line()).dac.value_or(-1), 42);
}

TEST_F(BoardTest, FaultOptionsShapeTheAnswers) {
    sim::SimOptions options;
    options.garbage_every = 2;
    options.overlong_every = 3;
    options.drop_every = 5;
    options.crlf = true;
    start(options);
    line_->send_frame(1000);
    // Only requests count towards the fault intervals, not the set-point frame above. So 1 is
    // plain, 2 and 4 are garbage without a DAC value, 3 is overlong and 5 is dropped. Stopping at
    // 5 avoids request 6, where garbage and overlong would coincide.
    for (int request = 1; request <= 5; ++request) {
        SCOPED_TRACE(request);
        line_->send_frame(sim::kMeasurementRequest);
        const std::string answer =
            line_->line(request == 5 ? std::chrono::milliseconds(300) : kWait);
        if (request == 5) {
            EXPECT_EQ(answer, ""); // dropped
            continue;
        }
        ASSERT_GE(answer.size(), 2u);
        EXPECT_EQ(answer.substr(answer.size() - 2), "\r\n");
        const ReportValues values = parse_report_line(answer);
        EXPECT_EQ(values.dac.has_value(), request % 2 != 0);
        EXPECT_EQ(answer.size() > 128, request == 3);
        if (request == 3) { // the tags only in the part past 128 bytes
            EXPECT_FALSE(parse_report_line(answer.substr(0, 128)).dac.has_value());
        }
    }
}

TEST_F(BoardTest, PtyGoesAwayAfterNRequestsAndComesBackUnderANewName) {
    sim::SimOptions options;
    options.close_after = 1;
    options.reopen_after = std::chrono::milliseconds(50);
    start(options);
    line_->send_frame(sim::kMeasurementRequest);
    EXPECT_TRUE(parse_report_line(line_->line()).adc.has_value());
    // The pty returns on the board thread about 50 ms after it closes, so the test waits for the
    // second announcement before reading the new path from it.
    ASSERT_TRUE(sb::test::wait_until([&] { return announced().size() == 2; }));
    const std::string second = announced()[1];
    // No com_port is set here, so the announcement carries the default, COM3. The path is whatever
    // follows the equals sign.
    ASSERT_EQ(second.rfind("SOURCEBENCH_COM3=", 0), 0u);
    Line again(second.substr(second.find('=') + 1));
    ASSERT_TRUE(again.ok());
    again.send_frame(sim::kMeasurementRequest);
    EXPECT_TRUE(parse_report_line(again.line()).adc.has_value());
}

} // namespace
