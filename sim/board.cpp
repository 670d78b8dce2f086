/*
 * Plays a serial device on the master end of a pseudo-terminal, from one thread that owns the
 * descriptors once it runs. Bytes read gather in pending_ and are cut into ten-byte frames; a
 * set-point frame goes into the shared BenchState, a measurement request queues an answer with a
 * due time. The run() loop sleeps until the nearest deadline or event and sends answers, floods,
 * closes or reopens the line from there, so these steps never overlap. stop() wakes it through an
 * eventfd and joins it before closing anything.
 */
#include "sim/board.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

// The program writes a frame as three back-to-back writes; a longer gap means a broken frame.
constexpr std::chrono::milliseconds kFrameGapTimeout{200};
// Nobody reading the pty must not stall the board forever.
constexpr std::chrono::milliseconds kLineWriteTimeout{1000};
constexpr std::size_t kOverlongPadding = 130;
// A hang-up flushes the line, so the last answer gets this long to be read first.
constexpr std::chrono::milliseconds kCloseLinger{100};
// The program reads the count as signed 32 bits, so full scale is the largest positive one; a
// real converter saturates there instead of wrapping to negative volts.
constexpr double kAdcFullScaleCounts = 2147483647.0;
// Firmware stuck in a print loop: the shortest report there is, as fast as the line takes it.
constexpr char kFloodLine[] = "A1\n";
constexpr std::size_t kFloodLineSize = sizeof kFloodLine - 1;
// 1365 lines of 3 bytes make a block of 4095 bytes, which ends on a whole line, so the offset can
// wrap to 0 without cutting one.
constexpr std::size_t kFloodLinesPerWrite = 1365;

// Two lowercase digits per byte, so CR LF gives "0d0a". The unsigned char keeps bytes from 0x80 up
// from becoming negative indexes.
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

} // namespace

// A frame is four value bytes, the same four again, then CR LF. value is left untouched when the
// result is false.
bool decode_frame(std::string_view bytes, std::int32_t& value) {
    if (bytes.size() != kFrameSize || bytes.substr(0, 4) != bytes.substr(4, 4) ||
        bytes.substr(8) != "\r\n")
        return false;
    // The lowest byte comes first on the line, so the loop starts at byte 3: 00 00 02 00 gives
    // 0x00020000, or 131072. The sum is unsigned until the end, and ff ff ff ff then becomes -1.
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i)
        bits = (bits << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    value = static_cast<std::int32_t>(bits);
    return true;
}

// The options are copied, but bench and recorder are held by reference and must outlive the board.
// The sinks are called from the caller's thread during start() and from the board thread later.
SourceBoard::SourceBoard(const SimOptions& options, BenchState& bench, Recorder& recorder,
                         LineSink announce, LineSink complain)
    : options_(options), bench_(bench), recorder_(recorder), announce_(std::move(announce)),
      complain_(std::move(complain)), random_(options.seed) {}

// A std::thread that is still joinable when destroyed ends the program, so the join in stop() has
// to come first.
SourceBoard::~SourceBoard() {
    stop();
}

// Returns a copy under the lock, because the board thread changes the path when the pty goes away
// and comes back. Empty while there is no pty.
std::string SourceBoard::device_path() const {
    std::lock_guard lock(path_mutex_);
    return path_;
}

// Runs in the caller's thread for start() and in the board thread for a reopening. The members
// change only after every step that can fail has passed, so a failure leaves them as they were.
bool SourceBoard::open_pty(std::string& error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0)
            ::close(master);
        return false;
    }
    char name[128] = {};
    if (ptsname_r(master, name, sizeof name) != 0) {
        error = "cannot name the pseudo-terminal";
        ::close(master);
        return false;
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) != 0) {
        error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        if (slave >= 0)
            ::close(slave);
        ::close(master);
        return false;
    }
    // Raw from the start: an echoing slave would hand the board its own lines as frames.
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(slave, TCSANOW, &tio);
    // The master must not block: send_line() relies on EAGAIN to keep its deadline, and
    // flood_some() would otherwise hold up the whole loop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    master_fd_ = master;
    slave_fd_ = slave;
    {
        std::lock_guard lock(path_mutex_);
        path_ = name;
    }
    closed_ = false;
    pending_.clear();
    // The link is renewed before the announcement, so whoever acts on the announced line already
    // finds the link pointing at the new pty.
    update_link(name);
    announce_("SOURCEBENCH_COM" + std::to_string(options_.com_port) + "=" + name);
    return true;
}

void SourceBoard::close_pty() {
    if (master_fd_ >= 0)
        ::close(master_fd_);
    if (slave_fd_ >= 0)
        ::close(slave_fd_);
    // With master_fd_ at -1, run() polls the eventfd alone and send_line() returns at once.
    master_fd_ = slave_fd_ = -1;
    {
        std::lock_guard lock(path_mutex_);
        path_.clear();
    }
    update_link("");
    pending_.clear();
    replies_.clear();
    close_when_sent_ = false;
    closed_ = true;
    complain_("board: pseudo-terminal removed");
    // A negative reopen_after means the pty stays gone.
    if (options_.reopen_after.count() >= 0)
        reopen_at_ = std::chrono::steady_clock::now() + options_.reopen_after;
}

bool SourceBoard::start(std::string& error) {
    if (thread_.joinable())
        return true;
    if (!open_pty(error))
        return false;
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        error = "cannot create an eventfd";
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// May be called again, as the destructor does after an explicit stop. The join comes before the
// closes, so the thread never polls a descriptor number that has been freed.
void SourceBoard::stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (master_fd_ >= 0)
        ::close(master_fd_);
    if (slave_fd_ >= 0)
        ::close(slave_fd_);
    if (stop_fd_ >= 0)
        ::close(stop_fd_);
    master_fd_ = slave_fd_ = stop_fd_ = -1;
    update_link("");
}

void SourceBoard::update_link(const std::string& target) {
    if (options_.link_path.empty())
        return;
    if (target.empty()) {
        ::unlink(options_.link_path.c_str());
        return;
    }
    // Made aside and renamed over, so an opener never finds the link half made.
    const std::string aside = options_.link_path + ".new";
    ::unlink(aside.c_str());
    // symlink() fails when its name exists, which is why a leftover from an earlier attempt is
    // unlinked first.
    if (::symlink(target.c_str(), aside.c_str()) != 0 ||
        ::rename(aside.c_str(), options_.link_path.c_str()) != 0)
        complain_("board: cannot link " + options_.link_path + ": " + std::strerror(errno));
}

void SourceBoard::run() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        const auto now = Clock::now();
        auto wake = Clock::time_point::max();
        // Looking at the front is enough: the same delay is added to a steady clock for each
        // answer, so the queue is already in order of due time.
        if (!replies_.empty())
            wake = std::min(wake, replies_.front().due);
        if (!pending_.empty())
            wake = std::min(wake, pending_since_ + kFrameGapTimeout);
        if (closed_ && options_.reopen_after.count() >= 0)
            wake = std::min(wake, reopen_at_);
        if (closing_)
            wake = std::min(wake, close_at_);
        if (flooding_)
            wake = std::min(wake, flood_until_);
        int timeout_ms = -1;
        // The cast drops fractions, so 0.4 ms would become 0 and poll() would spin until the
        // deadline; the added 1 makes it 1 ms. The floor of 0 matters for deadlines already past,
        // as a negative timeout means waiting without end.
        if (wake != Clock::time_point::max())
            timeout_ms = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1));

        // POLLOUT is asked for only while flooding, since an idle line is nearly always writable
        // and poll() would return at once each round.
        const short board_events = flooding_ ? POLLIN | POLLOUT : POLLIN;
        pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {master_fd_, board_events, 0}};
        const int r = ::poll(fds, master_fd_ >= 0 ? 2 : 1, timeout_ms);
        // After EINTR the revents are still the zeros set above, so the round goes on and just
        // serves the deadlines.
        if (r < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN)
            return;
        if (master_fd_ >= 0 && (fds[1].revents & POLLIN)) {
            char chunk[512];
            const ssize_t n = ::read(master_fd_, chunk, sizeof chunk);
            if (n > 0)
                take_bytes(std::string_view(chunk, static_cast<std::size_t>(n)));
        }

        if (flooding_ && master_fd_ >= 0 && (fds[1].revents & POLLOUT))
            flood_some();

        // Time is read afresh because poll() may have slept; the deadlines below are judged
        // against this moment.
        const auto later = Clock::now();
        if (flooding_ && later >= flood_until_ && at_flood_line_end()) {
            flooding_ = false;
            recorder_.record("board", "flood", "end");
        }
        // An answer goes out between two whole flood lines.
        while (!replies_.empty() && replies_.front().due <= later &&
               (!flooding_ || at_flood_line_end())) {
            const std::string line = std::move(replies_.front().line);
            replies_.pop_front();
            send_line(line);
        }
        // Comes after the sending loop, so the linger starts only once the last queued answer is
        // out. Answers still waiting when it ends are discarded by close_pty().
        if (close_when_sent_ && replies_.empty()) {
            close_when_sent_ = false;
            close_at_ = later + kCloseLinger;
            closing_ = true;
        }
        if (closing_ && later >= close_at_) {
            closing_ = false;
            close_pty();
        }
        // pending_since_ moves with every read, so this measures silence on the line and not the
        // age of the first byte.
        if (!pending_.empty() && later - pending_since_ >= kFrameGapTimeout) {
            reject(pending_.size(), "incomplete frame");
        }
        if (closed_ && options_.reopen_after.count() >= 0 && later >= reopen_at_) {
            std::string error;
            if (!open_pty(error)) {
                complain_("board: " + error);
                reopen_at_ = later + options_.reopen_after;
            }
        }
    }
}

// One call counts as one bad frame however many bytes it drops.
void SourceBoard::reject(std::size_t count, const char* why) {
    const std::string bytes = pending_.substr(0, count);
    pending_.erase(0, count);
    ++bad_frames_;
    recorder_.record("board", "rx", hex(bytes) + " bad");
    complain_("board: bad frame " + hex(bytes) + " (" + why + "), ignored");
}

void SourceBoard::take_bytes(std::string_view bytes) {
    pending_.append(bytes);
    pending_since_ = std::chrono::steady_clock::now();
    while (pending_.size() >= kFrameSize) {
        std::int32_t value = 0;
        const std::string_view head(pending_.data(), kFrameSize);
        if (decode_frame(head, value)) {
            // head points into pending_, so the frame has to be handled before it is erased.
            handle_frame(value, head);
            pending_.erase(0, kFrameSize);
            continue;
        }
        // Resynchronise at the next place a whole frame starts; with none in sight yet, wait
        // for one more frame's worth, then drop through the next CR LF.
        std::size_t drop = 0;
        // A stray byte before a good frame makes 11 bytes; the frame is found at 1 and only the
        // stray byte is dropped. The value decoded here is not used, as the next round decodes it
        // again at the front.
        for (std::size_t at = 1; at + kFrameSize <= pending_.size() && drop == 0; ++at)
            if (decode_frame(std::string_view(pending_).substr(at, kFrameSize), value))
                drop = at;
        if (drop == 0) {
            // With 19 bytes, each start from 0 to 9 has been tried in full, so only the last 9 can
            // still begin a frame. A CR LF at 3 then drops 5 bytes; without one in reach, 10 go. A
            // shorter rest waits for more bytes or for the gap timeout in run().
            if (pending_.size() < 2 * kFrameSize - 1)
                break;
            const std::size_t keep = kFrameSize - 1; // may be the start of the next frame
            const std::size_t crlf = pending_.find("\r\n");
            drop = crlf != std::string::npos && crlf + 2 <= pending_.size() - keep
                       ? crlf + 2
                       : pending_.size() - keep;
        }
        reject(drop, "malformed");
    }
}

void SourceBoard::handle_frame(std::int32_t value, std::string_view bytes) {
    ++good_frames_;
    recorder_.record("board", "rx", hex(bytes));
    if (value != kMeasurementRequest) {
        bench_.dac = value;
        // Gain applies before the offset: 524288 counts are 10 V, and with a gain of 1.01 and an
        // offset of 0.002 V the output is 10.102 V.
        bench_.output_volts = value / kDacCountsPerVolt * options_.gain + options_.offset_volts;
        return;
    }
    const std::uint64_t request = ++requests_;
    // Requests count from 1, so n = 3 hits 3, 6, 9. Zero or less turns the fault off and also
    // keeps the modulo from dividing by zero.
    const auto every = [request](int n) {
        return n > 0 && request % static_cast<unsigned>(n) == 0;
    };
    // Set before the drop check below, so a request that is left unanswered can still bring the
    // pty down.
    if (options_.close_after > 0 && every(options_.close_after))
        close_when_sent_ = true;
    // Compared for equality with a counter that survives a reopening, so the flood happens once
    // per board.
    if (options_.flood_after > 0 && request == static_cast<unsigned>(options_.flood_after)) {
        flooding_ = true;
        flood_until_ = std::chrono::steady_clock::now() + options_.flood_length;
        flood_offset_ = 0;
        recorder_.record("board", "flood", "start");
    }
    if (every(options_.drop_every)) {
        complain_("board: request " + std::to_string(request) + " left unanswered");
        return;
    }
    // The text is made now and only sent later, so it reports the output at the time of the
    // request even when a set-point arrives during the delay.
    replies_.push_back(
        {std::chrono::steady_clock::now() + options_.reply_delay, answer_line(request)});
}

std::string SourceBoard::answer_line(std::uint64_t request) {
    const char* end = options_.crlf ? "\r\n" : "\n";
    const auto every = [request](int n) {
        return n > 0 && request % static_cast<unsigned>(n) == 0;
    };
    if (every(options_.garbage_every))
        return "garbage ~#%" + std::to_string(request) + end;
    double volts = bench_.output_volts;
    if (options_.adc_noise_volts > 0)
        volts += std::normal_distribution<double>(0.0, options_.adc_noise_volts)(random_);
    // 1 V gives 429496730 counts; 6 V would give about 2.58e9 and stops at full scale, and
    // negative volts read 0. The clamp must precede the cast below, which is undefined for values
    // outside 32 bits.
    const double counts =
        std::clamp(std::round(volts / kAdcVoltsPerCount), 0.0, kAdcFullScaleCounts);
    // Appended piece by piece: GCC 12 mistakes the chain of + for an overlapping copy.
    std::string line;
    if (every(options_.overlong_every))
        line.append("P").append(kOverlongPadding, '.').append(" ");
    line.append("A").append(std::to_string(static_cast<std::int32_t>(counts)));
    line.append(" D").append(std::to_string(bench_.dac.load()));
    return line.append(end);
}

bool SourceBoard::at_flood_line_end() const {
    return flood_offset_ % kFloodLineSize == 0;
}

// Not recorded line by line: the record would outgrow the flood.
void SourceBoard::flood_some() {
    static const std::string block = [] {
        std::string lines;
        for (std::size_t i = 0; i < kFloodLinesPerWrite; ++i)
            lines += kFloodLine;
        return lines;
    }();
    // Once the time is up only the line begun is finished.
    const std::size_t left =
        std::chrono::steady_clock::now() < flood_until_
            ? block.size() - flood_offset_
            : (kFloodLineSize - flood_offset_ % kFloodLineSize) % kFloodLineSize;
    // Past the end time, offset 4 leaves 2 bytes to finish its line, while offset 6 is a line end
    // and leaves 0; the outer modulo turns a full 3 into that 0.
    if (left == 0)
        return;
    // A short write just moves the offset, and a full line is tried again when poll() next reports
    // room.
    const ssize_t n = ::write(master_fd_, block.data() + flood_offset_, left);
    if (n > 0)
        flood_offset_ = (flood_offset_ + static_cast<std::size_t>(n)) % block.size();
}

void SourceBoard::send_line(const std::string& line) {
    if (master_fd_ < 0)
        return;
    // Recorded first, so a program that has handled the line finds it recorded.
    recorder_.record("board", "tx", line);
    // One deadline covers the whole line, so a reader that takes a few bytes at a time cannot
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + kLineWriteTimeout;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(master_fd_, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (n < 0 && errno == EAGAIN && left.count() > 0) {
            pollfd p{master_fd_, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            continue;
        }
        // Reached when the time is up and also on any write error other than EINTR and EAGAIN.
        // Part of the line may have gone out by then.
        complain_("board: answer lost, nobody reads the line");
        return;
    }
}

} // namespace sim
