#include "platform/visa/transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace sb::visa {

namespace {

constexpr std::size_t kReceiveChunk = 4096;
// A late answer comes as one burst; this long without a byte ends the drain.
constexpr std::chrono::milliseconds kDrainQuiet{200};

} // namespace

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // poll() takes an int; longer waits are done in several rounds.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

StreamTransport::StreamTransport() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StreamTransport::~StreamTransport() {
    if (fd_ >= 0)
        ::close(fd_);
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

void StreamTransport::adopt(int fd) {
    fd_ = fd;
}

void StreamTransport::close() {
    // Set before the signal, so a woken thread finds it true. Nobody reads the eventfd, so it
    // stays readable and later polls return at once too.
    closed_.store(true);
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    }
}

bool StreamTransport::wait_for(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (closed_.load() || fd_ < 0)
            return false;
        pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
        const int timeout = remaining_ms(deadline);
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        // Checked before the data, so a close wins over input that arrived at the same moment.
        if (n < 0 || fds[1].revents != 0 || closed_.load())
            return false;
        // Also true for POLLERR and POLLHUP: the read or write that follows reports the actual
        // error.
        if (fds[0].revents != 0)
            return true;
        if (timeout == 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

ViStatus StreamTransport::write(std::string_view bytes, std::chrono::milliseconds timeout,
                                std::size_t& written) {
    written = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (written < bytes.size()) {
        if (closed_.load())
            return VI_ERROR_INV_OBJECT;
        const long n = raw_write(bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            // Set after the first bytes go out, even if the rest fails: the instrument may answer
            // what it got.
            input_may_be_pending_ = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno == EPIPE || errno == ECONNRESET ? VI_ERROR_CONN_LOST : VI_ERROR_IO;
        // Reached when the output buffer is full; the deadline matters only here, since sending is
        // tried first.
        if (!wait_for(POLLOUT, deadline))
            return closed_.load() ? VI_ERROR_INV_OBJECT : VI_ERROR_TMO;
    }
    return VI_SUCCESS;
}

// With count 10 and pending_ holding "1.5\n2.0\n", n drops from 8 to 4, "1.5\n" is handed out and
// "2.0\n" stays. With count 3 the line feed at index 3 does not fit, so the result is false and
// the next read starts with it.
bool StreamTransport::take_pending(char* buffer, std::size_t count, std::size_t& got) {
    std::size_t n = std::min(count - got, pending_.size());
    const auto lf = pending_.find(kTermChar);
    const bool ends = lf != std::string::npos && lf < n;
    if (ends)
        n = lf + 1;
    pending_.copy(buffer + got, n);
    pending_.erase(0, n);
    got += n;
    return ends;
}

// Relies on a non-blocking descriptor; a transport that makes its own blocking must override this,
// or clear() would hang once the input is empty.
long StreamTransport::read_now(char* data, std::size_t size) {
    return ::read(fd_, data, size);
}

long StreamTransport::receive(char* data, std::size_t size,
                              std::chrono::steady_clock::time_point deadline) {
    // Waiting first saves a read that would find nothing: the answer to a query just written
    // is rarely there yet.
    if (!wait_for(POLLIN, deadline)) {
        errno = closed_.load() ? ECANCELED : EAGAIN;
        return -1;
    }
    return ::read(fd_, data, size);
}

ViStatus StreamTransport::read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                               std::size_t& got) {
    got = 0;
    if (count == 0)
        return VI_SUCCESS_MAX_CNT;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered bytes are served first, so a complete answer already in pending_ needs no
        // system call.
        if (take_pending(buffer, count, got)) {
            input_may_be_pending_ = !pending_.empty();
            return VI_SUCCESS_TERM_CHAR;
        }
        if (got == count)
            return VI_SUCCESS_MAX_CNT;
        if (closed_.load() || fd_ < 0)
            return VI_ERROR_INV_OBJECT;
        char chunk[kReceiveChunk];
        const long n = receive(chunk, sizeof chunk, deadline);
        if (n > 0) {
            pending_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // Tested before n == 0, because a socket shut down by close() also reads as 0 and would
        // pass for a lost connection.
        if (closed_.load())
            return VI_ERROR_INV_OBJECT;
        if (n == 0)
            return VI_ERROR_CONN_LOST;
        if (errno == EINTR)
            continue;
        // A receive may give up slightly before the deadline, so only the clock decides on a
        // time-out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (std::chrono::steady_clock::now() >= deadline)
                return VI_ERROR_TMO;
            continue;
        }
        if (errno == ECANCELED)
            return VI_ERROR_INV_OBJECT;
        return errno == ECONNRESET ? VI_ERROR_CONN_LOST : VI_ERROR_IO;
    }
}

void StreamTransport::drop_input(std::chrono::steady_clock::time_point deadline) {
    pending_.clear();
    if (fd_ < 0 || !input_may_be_pending_)
        return;
    // The clock is read after every chunk: a peer that sends faster than we read would never
    // let the read find nothing.
    char chunk[kReceiveChunk];
    while (read_now(chunk, sizeof chunk) > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return; // more may be pending
    }
    input_may_be_pending_ = false;
}

void StreamTransport::clear(std::chrono::milliseconds timeout) {
    drop_input(std::chrono::steady_clock::now() + timeout);
}

ViStatus StreamTransport::device_clear(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    drop_input(deadline);
    // A byte stream cannot tell the instrument to drop its answer: one later than the quiet
    // wait below may still come, so the next query drains again.
    input_may_be_pending_ = true;
    for (;;) {
        if (closed_.load() || fd_ < 0)
            return VI_ERROR_INV_OBJECT;
        const auto quiet_until = std::min(deadline, std::chrono::steady_clock::now() + kDrainQuiet);
        if (!wait_for(POLLIN, quiet_until))
            return closed_.load() ? VI_ERROR_INV_OBJECT : VI_SUCCESS;
        char chunk[kReceiveChunk];
        const long n = ::read(fd_, chunk, sizeof chunk);
        if (n == 0)
            return VI_ERROR_CONN_LOST;
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno == ECONNRESET ? VI_ERROR_CONN_LOST : VI_ERROR_IO;
        if (std::chrono::steady_clock::now() >= deadline)
            return VI_SUCCESS;
    }
}

} // namespace sb::visa
