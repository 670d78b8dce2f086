// One way of reaching an instrument (TCP socket, VXI-11, serial port). The session layer in
// session.cpp holds one and does not know which; it serialises calls with its own mutex,
// except close(), which may come from another thread to wake a blocked read or write.
#pragma once

#include "platform/visa/session.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace sb::visa {

class Transport {
  public:
    virtual ~Transport() = default;

    virtual ViStatus connect(std::chrono::milliseconds timeout) = 0;
    // Sends all bytes or fails; written counts what went out.
    virtual ViStatus write(std::string_view bytes, std::chrono::milliseconds timeout,
                           std::size_t& written) = 0;
    // Stops at the message end, at count bytes or at the time-out; got counts what arrived.
    virtual ViStatus read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                          std::size_t& got) = 0;
    // Drops whatever the instrument sent that nobody has read yet, within the time-out (an
    // instrument that keeps sending would hold it for ever otherwise).
    virtual void clear(std::chrono::milliseconds timeout) = 0;
    // Clears the instrument's side too (its input, output and pending answers), within the
    // time-out; transports without one say VI_ERROR_NSUP_OPER.
    virtual ViStatus device_clear(std::chrono::milliseconds) { return VI_ERROR_NSUP_OPER; }
    // Wakes blocked calls and makes every later call fail; the resources go with the object.
    virtual void close() = 0;
    // After a failed connect: what went wrong and what to do, when the status says too little.
    virtual std::string failure_text() const { return {}; }
    // After a failed connect: true when our own stack could not reach the instrument at all
    // (no such device here, no permission, no USB), so an installed VISA library may try.
    virtual bool another_library_may_reach() const { return false; }
};

// Byte streams with a line-feed terminated answer: TCP sockets and serial ports.
class StreamTransport : public Transport {
  public:
    StreamTransport();
    ~StreamTransport() override;
    StreamTransport(const StreamTransport&) = delete;
    StreamTransport& operator=(const StreamTransport&) = delete;

    ViStatus write(std::string_view bytes, std::chrono::milliseconds timeout,
                   std::size_t& written) override;
    ViStatus read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                  std::size_t& got) override;
    void clear(std::chrono::milliseconds timeout) override;
    // A byte stream has no clear message: waits out an answer still on its way and drops it.
    ViStatus device_clear(std::chrono::milliseconds timeout) override;
    void close() override;

  protected:
    // Takes ownership of an open, non-blocking descriptor.
    void adopt(int fd);
    int fd() const { return fd_; }
    // Hands the descriptor back to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Like ::write/::send; -1 with errno on failure.
    virtual long raw_write(const char* data, std::size_t size) = 0;
    // Like ::read, waiting until the deadline for something to arrive: -1 with EAGAIN when
    // nothing came in time or with ECANCELED after close(). This one polls with the wake-up.
    virtual long receive(char* data, std::size_t size,
                         std::chrono::steady_clock::time_point deadline);
    // Like ::read without waiting: -1 with EAGAIN when nothing is there.
    virtual long read_now(char* data, std::size_t size);
    // Polls fd_ and the wake-up descriptor; false on time-out or close.
    bool wait_for(short events, std::chrono::steady_clock::time_point deadline);
    bool closed() const { return closed_.load(); }

  private:
    // Moves at most count bytes out of pending_, stopping after a line feed.
    bool take_pending(char* buffer, std::size_t count, std::size_t& got);
    // Reads and drops what has arrived, until nothing is left or the deadline passes.
    void drop_input(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    int wake_fd_ = -1; // eventfd, signalled by close()
    std::atomic<bool> closed_{false};
    std::string pending_; // bytes received past the last answer handed out
    // False only while every answer asked for has been read whole, so clear() has nothing to
    // drop and need not ask the system.
    bool input_may_be_pending_ = true;
};

constexpr char kTermChar = '\n';

// The time left until the deadline, as poll() takes it: 0 once it has passed.
int remaining_ms(std::chrono::steady_clock::time_point deadline);

} // namespace sb::visa
