#include "platform/system/serial.h"

#include "platform/system/event_loop.h"
#include "platform/system/tty.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A device that takes no bytes for this long fails the write instead of holding the caller.
constexpr std::chrono::milliseconds kWriteTimeout{2000};
// Close waits this long for queued output before discarding it (the driver would wait 30 s).
constexpr std::chrono::milliseconds kCloseDrainTimeout{500};
constexpr std::chrono::milliseconds kDrainPollInterval{10};
// A write's output-empty event goes with the call for the answer when one comes this soon, so
// a frame and its answer wake the main thread once; without an answer it comes on its own.
constexpr std::chrono::milliseconds kOutputEmptyWait{50};
constexpr std::size_t kInputQueueLimit = 1 << 20;
constexpr std::size_t kReadChunk = 4096;
// A board that sends without pause must not keep the main thread: each turn of the event loop
// takes at most this much from the device and makes at most this many callback calls, and the
// queue's limit drops the oldest lines of a flood.
constexpr std::size_t kPullPerTurn = 16 * kReadChunk;
constexpr int kEventsPerTurn = 256;
// Bytes taken from the front of the queue are given back once they are this many and half of it.
constexpr std::size_t kCompactAt = 64 * 1024;

using sb::system::LineSettings;
using sb::system::post_to_main_thread;
using sb::system::run_on_main_thread;
using sb::system::TtyStatus;

class SerialPort {
  public:
    explicit SerialPort(int number) : number_(number) {}

    int open(const std::string& path, const LineSettings& settings);
    int close();
    int install_callback(int event_mask, int notify_count, int event_character,
                         ComCallbackPtr callback, void* data);
    int write(const char* data, int count);
    int read_term(char* buffer, int count, int termination);
    int last_open_errno() const { return open_errno_; }
    std::string lost_cause() const;

  private:
    bool pull_available_locked();
    void make_room_locked(std::size_t incoming);
    void mark_lost_locked(int reason);
    void schedule_delivery_locked();
    void wait_for_drain();
    void arm_drain_timer_locked(std::chrono::milliseconds delay);
    bool output_drained_locked() const;
    void take_drain_locked();
    void watch_input(std::uint64_t generation);
    void on_readable(std::uint64_t generation);
    void on_drain_timer(std::uint64_t generation);
    void deliver_events();
    void close_fd_locked();
    std::size_t count_event_chars(std::size_t begin, std::size_t end) const;
    std::string_view queued_locked() const;
    void take_front_locked(std::size_t count);
    void clear_queue_locked();

    const int number_;
    std::atomic<int> open_errno_{0}; // the OS's reason for the last open that failed
    std::mutex write_mutex_;         //!< Serialises whole writes; taken before queue_mutex_
    mutable std::mutex queue_mutex_; //!< Guards everything below except the main-thread members
    // Changes only while both mutexes are held, so either one makes it safe to use.
    int fd_ = -1;
    std::uint64_t generation_ = 0;  // bumped at every open and close; stale posts compare it
    std::atomic<bool> lost_{false}; // also read by writers, which hold only write_mutex_
    int lost_errno_ = 0;            // the OS's reason for the loss; 0 for a hang-up
    std::string input_;             // the queue is input_ from input_head_ on
    std::size_t input_head_ = 0;    // bytes already taken: dropping lines moves no memory
    std::size_t event_chars_queued_ = 0;
    std::size_t event_chars_announced_ = 0; // the oldest queued ones
    // The start of the line arriving was dropped: its bytes up to its event character go too.
    bool skip_to_line_end_ = false;
    bool notify_armed_ = true;
    bool output_empty_pending_ = false;
    bool drain_wanted_ = false; // written, output-empty not yet told
    int drain_timer_ = -1;      // a timerfd; arming it from the writer wakes no one
    bool delivery_posted_ = false;
    ComCallbackPtr callback_ = nullptr;
    void* callback_data_ = nullptr;
    int event_mask_ = 0;
    std::size_t notify_count_ = 0;
    int event_char_ = -1;
    std::unique_ptr<sb::system::ReadWatch> watch_;
    std::unique_ptr<sb::system::ReadWatch> drain_watch_;

    bool delivering_ = false; // main thread only
};

// Offsets into the queue, not into input_.
std::size_t SerialPort::count_event_chars(std::size_t begin, std::size_t end) const {
    if (event_char_ < 0)
        return 0;
    const std::string_view queue = queued_locked();
    return static_cast<std::size_t>(std::count(queue.begin() + static_cast<long>(begin),
                                               queue.begin() + static_cast<long>(end),
                                               static_cast<char>(event_char_)));
}

std::string_view SerialPort::queued_locked() const {
    return std::string_view(input_).substr(input_head_);
}

void SerialPort::take_front_locked(std::size_t count) {
    input_head_ += count;
    if (input_head_ == input_.size()) {
        clear_queue_locked();
    } else if (input_head_ >= kCompactAt && 2 * input_head_ >= input_.size()) {
        input_.erase(0, input_head_);
        input_head_ = 0;
    }
}

void SerialPort::clear_queue_locked() {
    input_.clear();
    input_head_ = 0;
}

int SerialPort::open(const std::string& path, const LineSettings& settings) {
    close();
    int fd = -1;
    errno = 0;
    const TtyStatus opened = sb::system::open_tty(path, settings, fd);
    open_errno_ = opened == TtyStatus::Ok ? 0 : errno;
    switch (opened) {
    case TtyStatus::Ok:
        break;
    case TtyStatus::OpenFailed:
        return COM_ERROR_OPEN_FAILED;
    case TtyStatus::Busy:
        return COM_ERROR_BUSY;
    case TtyStatus::BadSettings:
        return COM_ERROR_BAD_SETTINGS;
    }
    const int drain_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (drain_timer < 0) {
        open_errno_ = errno;
        sb::system::close_tty(fd);
        return COM_ERROR_OPEN_FAILED;
    }

    std::uint64_t generation = 0;
    {
        std::scoped_lock lock(write_mutex_, queue_mutex_);
        fd_ = fd;
        drain_timer_ = drain_timer;
        generation = ++generation_;
        lost_ = false;
        clear_queue_locked();
        skip_to_line_end_ = false;
        event_chars_queued_ = event_chars_announced_ = 0;
        notify_armed_ = true;
        output_empty_pending_ = drain_wanted_ = delivery_posted_ = false;
        callback_ = nullptr;
        callback_data_ = nullptr;
        event_mask_ = 0;
    }
    run_on_main_thread([this, generation] { watch_input(generation); });
    return 0;
}

void SerialPort::close_fd_locked() {
    // Bounded wait for the last frame to leave, then drop whatever a stuck device holds.
    const auto deadline = std::chrono::steady_clock::now() + kCloseDrainTimeout;
    int pending = 0;
    // A lost device is not waited for, and a failing ioctl ends the wait too. Both mutexes stay
    // held meanwhile, so other calls on this port can stall for about half a second.
    while (!lost_ && ioctl(fd_, TIOCOUTQ, &pending) == 0 && pending > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kDrainPollInterval);
    tcflush(fd_, TCOFLUSH);
    sb::system::close_tty(fd_);
    fd_ = -1;
}

int SerialPort::close() {
    std::unique_ptr<sb::system::ReadWatch> watch;
    std::unique_ptr<sb::system::ReadWatch> drain_watch;
    int drain_timer = -1;
    {
        std::scoped_lock lock(write_mutex_, queue_mutex_);
        if (fd_ < 0)
            return COM_ERROR_NOT_OPEN;
        close_fd_locked();
        ++generation_;
        clear_queue_locked();
        skip_to_line_end_ = false;
        event_chars_queued_ = event_chars_announced_ = 0;
        callback_ = nullptr;
        watch = std::move(watch_);
        drain_watch = std::move(drain_watch_);
        drain_timer = std::exchange(drain_timer_, -1);
    }
    drain_watch.reset(); // before its descriptor goes
    ::close(drain_timer);
    return 0;
}

void SerialPort::watch_input(std::uint64_t generation) {
    std::lock_guard lock(queue_mutex_);
    if (generation != generation_ || fd_ < 0 || lost_)
        return;
    watch_ = sb::system::event_loop()->watch_readable(
        fd_, [this, generation] { on_readable(generation); });
    drain_watch_ = sb::system::event_loop()->watch_readable(
        drain_timer_, [this, generation] { on_drain_timer(generation); });
}

// Caller holds queue_mutex_. False once the device has gone. Takes at most kPullPerTurn:
// the rest waits in the driver for the next turn.
bool SerialPort::pull_available_locked() {
    if (fd_ < 0 || lost_)
        return false;
    char chunk[kReadChunk];
    for (std::size_t pulled = 0; pulled < kPullPerTurn;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            pulled += static_cast<std::size_t>(n);
            std::string_view arrived(chunk, static_cast<std::size_t>(n));
            // Room first: dropping the unfinished line makes these bytes the rest of it.
            make_room_locked(arrived.size());
            if (skip_to_line_end_) {
                const std::size_t end = arrived.find(static_cast<char>(event_char_));
                skip_to_line_end_ = end == std::string_view::npos;
                arrived.remove_prefix(skip_to_line_end_ ? arrived.size() : end + 1);
            }
            const std::size_t old_size = queued_locked().size();
            input_.append(arrived);
            event_chars_queued_ += count_event_chars(old_size, queued_locked().size());
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // 0 or EIO: hang-up, the other end of the line is gone.
        mark_lost_locked(n == 0 ? 0 : errno);
        return false;
    }
    return true;
}

// A full queue drops its unfinished last line first: that line can no longer be whole, and
// the bytes arriving up to its end go with it, or its tail would be taken for a line. Only
// when that is not enough do whole lines go, the oldest first.
void SerialPort::make_room_locked(std::size_t incoming) {
    const std::size_t limit = kInputQueueLimit - std::min(kInputQueueLimit, incoming);
    std::string_view queue = queued_locked();
    if (queue.size() <= limit)
        return;
    std::size_t excess = queue.size() - limit;
    const std::size_t last_end =
        event_char_ >= 0 ? queue.rfind(static_cast<char>(event_char_)) : std::string::npos;
    const std::size_t unfinished_start = last_end == std::string::npos ? 0 : last_end + 1;
    if (unfinished_start == 0) {
        // No line end queued: one line longer than the queue, read in pieces anyway.
        take_front_locked(excess);
        return;
    }
    const std::size_t unfinished = queue.size() - unfinished_start;
    if (unfinished > 0) {
        input_.erase(input_head_ + unfinished_start, unfinished);
        skip_to_line_end_ = true;
    }
    excess -= std::min(excess, unfinished);
    if (excess == 0)
        return;
    queue = queued_locked();
    std::size_t cut = queue.find(static_cast<char>(event_char_), excess - 1);
    cut = cut == std::string::npos ? queue.size() : cut + 1;
    const std::size_t dropped_events = count_event_chars(0, cut);
    take_front_locked(cut);
    event_chars_queued_ -= dropped_events;
    event_chars_announced_ -= std::min(dropped_events, event_chars_announced_);
}

void SerialPort::mark_lost_locked(int reason) {
    if (lost_)
        return;
    lost_errno_ = reason;
    lost_ = true;
    const std::uint64_t generation = generation_;
    // A hung-up descriptor stays readable forever; stop watching it. Posted even on the main
    // thread, since the caller holds queue_mutex_.
    post_to_main_thread([this, generation] {
        std::lock_guard lock(queue_mutex_);
        if (generation == generation_ && watch_)
            watch_->set_enabled(false);
    });
}

void SerialPort::on_readable(std::uint64_t generation) {
    {
        std::lock_guard lock(queue_mutex_);
        if (generation != generation_)
            return;
        if (!pull_available_locked() && watch_)
            watch_->set_enabled(false);
    }
    // Called without the lock, since the callback will usually read and so take queue_mutex_. It
    // also runs after a loss, so the last bytes are still announced.
    deliver_events();
}

void SerialPort::schedule_delivery_locked() {
    // Without a callback nothing is posted; install_callback schedules a delivery itself for what
    // has queued up by then.
    if (delivery_posted_ || !callback_)
        return;
    delivery_posted_ = true;
    const std::uint64_t generation = generation_;
    post_to_main_thread([this, generation] {
        {
            std::lock_guard lock(queue_mutex_);
            if (generation != generation_)
                return;
            // Cleared before delivering, so that bytes arriving during the callbacks can post
            // again.
            delivery_posted_ = false;
        }
        deliver_events();
    });
}

// Writer's thread: no post, so the main thread wakes for the output-empty event only when no
// answer brings it first.
void SerialPort::wait_for_drain() {
    std::lock_guard lock(queue_mutex_);
    if (!callback_ || !(event_mask_ & COM_EVENT_OUTPUT_EMPTY) || fd_ < 0)
        return;
    drain_wanted_ = true;
    arm_drain_timer_locked(kOutputEmptyWait);
}

void SerialPort::arm_drain_timer_locked(std::chrono::milliseconds delay) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000);
    when.it_value.tv_nsec = static_cast<long>(delay.count() % 1000) * 1000000L;
    timerfd_settime(drain_timer_, 0, &when, nullptr);
}

bool SerialPort::output_drained_locked() const {
    int pending = 0;
    return lost_ || ioctl(fd_, TIOCOUTQ, &pending) != 0 || pending == 0;
}

// Main thread, before each call: a drained output makes its event pending.
void SerialPort::take_drain_locked() {
    if (!drain_wanted_ || !output_drained_locked())
        return;
    drain_wanted_ = false;
    arm_drain_timer_locked(std::chrono::milliseconds(0)); // disarms
    output_empty_pending_ = true;
}

void SerialPort::on_drain_timer(std::uint64_t generation) {
    {
        std::lock_guard lock(queue_mutex_);
        if (generation != generation_)
            return;
        std::uint64_t expirations = 0;
        if (::read(drain_timer_, &expirations, sizeof expirations) < 0 && errno == EAGAIN)
            return; // disarmed after it fired
        if (drain_wanted_ && !output_drained_locked()) {
            arm_drain_timer_locked(kDrainPollInterval);
            return;
        }
    }
    deliver_events();
}

// Main thread. One call per event character; a callback that opens a nested event loop gets
// no second call until it returns, the outer loop picks up what arrived meanwhile. At most
// kEventsPerTurn calls in one go: the rest follow from the next turn of the loop.
void SerialPort::deliver_events() {
    if (delivering_)
        return;
    delivering_ = true;
    for (int calls = 0;; ++calls) {
        int mask = 0;
        ComCallbackPtr callback = nullptr;
        void* data = nullptr;
        {
            std::lock_guard lock(queue_mutex_);
            if (fd_ < 0 || !callback_)
                break;
            if (calls == kEventsPerTurn) {
                schedule_delivery_locked();
                break;
            }
            if ((event_mask_ & COM_EVENT_CHAR_RECEIVED) &&
                event_chars_queued_ > event_chars_announced_) {
                mask |= COM_EVENT_CHAR_RECEIVED;
                ++event_chars_announced_;
            }
            const std::size_t queued = queued_locked().size();
            if (queued < notify_count_)
                notify_armed_ = true;
            if ((event_mask_ & COM_EVENT_NOTIFY_COUNT) && notify_count_ > 0 && notify_armed_ &&
                queued >= notify_count_) {
                mask |= COM_EVENT_NOTIFY_COUNT;
                notify_armed_ = false;
            }
            take_drain_locked();
            if ((event_mask_ & COM_EVENT_OUTPUT_EMPTY) && output_empty_pending_)
                mask |= COM_EVENT_OUTPUT_EMPTY;
            output_empty_pending_ = false;
            callback = callback_;
            data = callback_data_;
        }
        if (mask == 0)
            break;
        callback(number_, mask, data);
    }
    delivering_ = false;
}

int SerialPort::install_callback(int event_mask, int notify_count, int event_character,
                                 ComCallbackPtr callback, void* data) {
    std::lock_guard lock(queue_mutex_);
    if (fd_ < 0)
        return COM_ERROR_NOT_OPEN;
    if (event_character > 255)
        return COM_ERROR_BAD_SETTINGS;
    callback_ = callback;
    callback_data_ = data;
    event_mask_ = event_mask;
    notify_count_ = notify_count > 0 ? static_cast<std::size_t>(notify_count) : 0;
    event_char_ = event_character;
    skip_to_line_end_ = false;
    event_chars_queued_ = count_event_chars(0, queued_locked().size());
    event_chars_announced_ = 0;
    notify_armed_ = true;
    schedule_delivery_locked();
    return 0;
}

int SerialPort::write(const char* data, int count) {
    if (count < 0 || (count > 0 && !data))
        return COM_ERROR_BAD_SETTINGS;
    {
        std::lock_guard write_lock(write_mutex_);
        if (fd_ < 0)
            return COM_ERROR_NOT_OPEN;
        if (lost_)
            return COM_ERROR_IO;
        const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
        std::size_t done = 0;
        const auto total = static_cast<std::size_t>(count);
        // Only terminals get this far (open checks), so a write raises no SIGPIPE.
        while (done < total) {
            const ssize_t n = ::write(fd_, data + done, total - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return COM_ERROR_TIMEOUT;
                pollfd p{fd_, POLLOUT, 0};
                const int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r == 0)
                    return COM_ERROR_TIMEOUT;
                if (r > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                    continue;
            }
            const int reason = n < 0 ? errno : 0;
            std::lock_guard lock(queue_mutex_);
            mark_lost_locked(reason);
            return COM_ERROR_IO;
        }
    }
    wait_for_drain();
    return count;
}

int SerialPort::read_term(char* buffer, int count, int termination) {
    if (count < 0 || (count > 0 && !buffer))
        return COM_ERROR_BAD_SETTINGS;
    std::lock_guard lock(queue_mutex_);
    if (fd_ < 0)
        return COM_ERROR_NOT_OPEN;
    const auto line_end = [&] {
        const std::string_view queue = queued_locked();
        const std::size_t n = std::min(static_cast<std::size_t>(count), queue.size());
        if (termination >= 0 && termination <= 255) {
            const std::size_t at = queue.substr(0, n).find(static_cast<char>(termination));
            if (at != std::string::npos)
                return std::make_pair(at + 1, true);
        }
        return std::make_pair(n, n == static_cast<std::size_t>(count));
    };
    auto [n, complete] = line_end();
    bool more_events = false;
    // The device is asked only when the queue cannot give the whole answer by itself.
    if (!complete) {
        const std::size_t before = queued_locked().size();
        pull_available_locked();
        more_events = queued_locked().size() > before;
        n = line_end().first;
    }
    std::memcpy(buffer, queued_locked().data(), n);
    const std::size_t taken_events = count_event_chars(0, n);
    take_front_locked(n);
    event_chars_queued_ -= taken_events;
    event_chars_announced_ -= std::min(taken_events, event_chars_announced_);
    // A read that stops inside a line leaves that line's end to be announced again.
    if (n > 0 && taken_events == 0 && event_chars_announced_ > 0) {
        --event_chars_announced_;
        more_events = true;
    }
    if (queued_locked().size() < notify_count_)
        notify_armed_ = true;
    if (more_events)
        schedule_delivery_locked();
    return static_cast<int>(n);
}

std::string SerialPort::lost_cause() const {
    std::lock_guard lock(queue_mutex_);
    if (fd_ < 0 || !lost_)
        return {};
    std::string cause = com_error_text(COM_ERROR_IO);
    cause += lost_errno_ == 0 ? std::string(" (hang-up)")
                              : std::string(" (") + std::strerror(lost_errno_) + ")";
    return cause;
}

class PortRegistry {
  public:
    // Ports live as long as the process, so a pointer handed out stays valid.
    SerialPort* find(int number, bool create) {
        // Held for the lookup only, so a slow open or write on one port does not block calls to
        // another.
        std::lock_guard lock(mutex_);
        auto it = ports_.find(number);
        if (it != ports_.end())
            return it->second.get();
        // Only opening creates a port; the other calls report an unknown number as not open.
        if (!create)
            return nullptr;
        return ports_.emplace(number, std::make_unique<SerialPort>(number)).first->second.get();
    }

  private:
    std::mutex mutex_; //!< Guards ports_ (the map, not the ports)
    std::map<int, std::unique_ptr<SerialPort>> ports_;
};

// Never destroyed: the ports' watches must not outlive the event loop in a destructor.
PortRegistry& registry() {
    static auto* ports = new PortRegistry;
    return *ports;
}

} // namespace

int OpenComConfig(int port, const char* deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int, int) {
    if (port < 1)
        return COM_ERROR_BAD_PORT;
    // Checked before the cast below, so that only 0, 1 or 2 becomes a Parity.
    if (parity < 0 || parity > 2)
        return COM_ERROR_BAD_SETTINGS;
    const LineSettings settings{baudRate, static_cast<sb::system::Parity>(parity), dataBits,
                                stopBits};
    // Settings refused here leave a port that is already open as it was, because open, which
    // closes it first, has not been called.
    if (!sb::system::line_settings_valid(settings))
        return COM_ERROR_BAD_SETTINGS;
    const std::string path =
        deviceName && *deviceName ? std::string(deviceName) : sb::system::tty_path_of_port(port);
    return registry().find(port, true)->open(path, settings);
}

int InstallComCallback(int port, int eventMask, int notifyCount, int eventCharacter,
                       ComCallbackPtr callback, void* callbackData) {
    SerialPort* p = registry().find(port, false);
    return p ? p->install_callback(eventMask, notifyCount, eventCharacter, callback, callbackData)
             : COM_ERROR_NOT_OPEN;
}

int ComWrt(int port, const char* buffer, int count) {
    SerialPort* p = registry().find(port, false);
    return p ? p->write(buffer, count) : COM_ERROR_NOT_OPEN;
}

int ComRdTerm(int port, char* buffer, int count, int terminationByte) {
    SerialPort* p = registry().find(port, false);
    return p ? p->read_term(buffer, count, terminationByte) : COM_ERROR_NOT_OPEN;
}

std::string ComLostCause(int port) {
    const SerialPort* p = registry().find(port, false);
    return p ? p->lost_cause() : std::string();
}

int CloseCom(int port) {
    SerialPort* p = registry().find(port, false);
    return p ? p->close() : COM_ERROR_NOT_OPEN;
}

// Must choose as OpenComConfig does, or the failure text would name another device than the one
// tried.
std::string com_device_path(int port, const char* deviceName) {
    return deviceName && *deviceName ? std::string(deviceName) : sb::system::tty_path_of_port(port);
}

std::string com_open_failure_text(int port, const char* deviceName, int status) {
    const std::string path = com_device_path(port, deviceName);
    SerialPort* p = registry().find(port, false);
    // Stays 0 when the port number was never accepted. It can also be left from an earlier open,
    // since OpenComConfig may refuse a call before trying the device; so it is used only together
    // with COM_ERROR_OPEN_FAILED.
    const int reason = p ? p->last_open_errno() : 0;
    std::string text = path + ": ";
    if (status == COM_ERROR_OPEN_FAILED && (reason == EACCES || reason == EPERM))
        return text + "permission denied; add your user to the dialout group and log in again";
    if (status == COM_ERROR_OPEN_FAILED &&
        (reason == ENOENT || reason == ENODEV || reason == ENXIO))
        return text + "no such device; name the board's device in SOURCEBENCH_COM" +
               std::to_string(port);
    text += com_error_text(status);
    if (reason != 0 && status == COM_ERROR_OPEN_FAILED)
        text += std::string(" (") + std::strerror(reason) + ")";
    return text;
}

// Returns string literals, which the caller must not free.
const char* com_error_text(int status) {
    switch (status) {
    case 0:
        return "no error";
    case COM_ERROR_OPEN_FAILED:
        return "the device cannot be opened (missing, or no permission)";
    case COM_ERROR_BAD_PORT:
        return "no such port number";
    case COM_ERROR_NOT_OPEN:
        return "the port is not open";
    case COM_ERROR_BAD_SETTINGS:
        return "the device is not a terminal or refuses the line settings";
    case COM_ERROR_IO:
        return "the device has gone away";
    case COM_ERROR_BUSY:
        return "the device is in use by another program";
    case COM_ERROR_TIMEOUT:
        return "the device took no bytes in time";
    default:
        // ComWrt and ComRdTerm return byte counts, so a positive status is a success.
        return status > 0 ? "no error" : "unknown serial error";
    }
}
