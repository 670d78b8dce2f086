// The worker and the exchanges of the CPU floors, shared by the one without a toolkit and the
// one that paints the program's panels with Qt alone: a pass's threads, sleeps and exchanges
// against the same simulated bench, with nothing of ours. A worker runs the sweep loop (a
// set-point and its 1 s settle when stepping, the board's measurement request, both meter
// queries with blocking reads, 0.2 s polls for the board's report, one post to the main thread,
// a 0.2 s pause); the main thread takes the report line and the post.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "sim_child.h"

namespace sb::bench::floor_pass {

using std::chrono::milliseconds;

constexpr milliseconds kPassPause{200};
constexpr milliseconds kReplyPoll{200};
constexpr milliseconds kSettle{1000};
constexpr milliseconds kWarmUp{1500};
constexpr std::int32_t kMeasureRequest = 131072;
constexpr char kQuery[] = "MEAS:VOLT:DC? 10,0.001\n";
constexpr std::size_t kAnswerSize = 64;

inline std::atomic<bool> stepping{false};
inline std::atomic<bool> quit{false};
inline std::atomic<int> report_came{0};
inline std::atomic<long long> passes{0};

// The meters' last answers, for a floor that shows them.
struct Answers {
    std::mutex lock; //!< Guards the two texts: the worker writes them, the main thread reads
    char volt[kAnswerSize] = {};
    char amp[kAnswerSize] = {};
};

inline void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The value twice, least significant byte first, then CR LF.
inline void send_frame(int fd, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    char frame[10];
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        frame[4 + i] = frame[i];
    }
    frame[8] = '\r';
    frame[9] = '\n';
    write_all(fd, frame, sizeof frame);
}

inline int connect_meter(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One answer, up to its line feed, with blocking reads; its start kept in text when asked.
inline void read_answer(int fd, char* text = nullptr) {
    char chunk[256];
    std::size_t kept = 0;
    if (text)
        text[0] = '\0'; // an answer that never came shows as nothing
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return;
        const auto size = static_cast<std::size_t>(n);
        const char* end = static_cast<const char*>(std::memchr(chunk, '\n', size));
        if (text) {
            const std::size_t line = end ? static_cast<std::size_t>(end - chunk) : size;
            const std::size_t copied = std::min(line, kAnswerSize - 1 - kept);
            std::memcpy(text + kept, chunk, copied);
            kept += copied;
            text[kept] = '\0';
        }
        if (end)
            return;
    }
}

inline void sweep(int board, int volt, int amp, int post, Answers* answers) {
    std::int32_t setpoint = 0;
    char volt_text[kAnswerSize];
    char amp_text[kAnswerSize];
    while (!quit) {
        if (stepping) {
            send_frame(board, ++setpoint);
            std::this_thread::sleep_for(kSettle);
        }
        report_came = 0;
        send_frame(board, kMeasureRequest);
        write_all(volt, kQuery, sizeof kQuery - 1);
        write_all(amp, kQuery, sizeof kQuery - 1);
        read_answer(amp, answers ? amp_text : nullptr);
        read_answer(volt, answers ? volt_text : nullptr);
        if (answers) {
            std::lock_guard hold(answers->lock);
            std::memcpy(answers->volt, volt_text, sizeof volt_text);
            std::memcpy(answers->amp, amp_text, sizeof amp_text);
        }
        while (!report_came && !quit)
            std::this_thread::sleep_for(kReplyPoll);
        const std::uint64_t one = 1;
        if (::write(post, &one, sizeof one) < 0)
            return;
        ++passes;
        std::this_thread::sleep_for(kPassPause);
    }
}

// The board's terminal, both meters' sockets and the worker's post, against a simulated bench.
class Bench {
  public:
    // name: the program's, for its messages.
    explicit Bench(const char* name) : sim_({"--reply-delay-ms", "20"}) {
        if (!sim_.ok()) {
            std::fprintf(stderr, "%s: the simulated bench did not start\n", name);
            return;
        }
        board_ = ::open(sim_.pty().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (board_ < 0 || ::tcgetattr(board_, &tio) != 0) {
            std::fprintf(stderr, "%s: the board's terminal did not open\n", name);
            return;
        }
        cfmakeraw(&tio);
        cfsetspeed(&tio, B9600);
        ::tcsetattr(board_, TCSANOW, &tio);
        volt_ = connect_meter(sim_.volt_port());
        amp_ = connect_meter(sim_.amp_port());
        post_ = ::eventfd(0, EFD_CLOEXEC);
        if (volt_ < 0 || amp_ < 0 || post_ < 0) {
            std::fprintf(stderr, "%s: the meters did not answer\n", name);
            return;
        }
        ok_ = true;
    }
    ~Bench() {
        for (int fd : {volt_, amp_, board_, post_})
            if (fd >= 0)
                ::close(fd);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    bool ok() const { return ok_; }
    int board() const { return board_; }
    int volt() const { return volt_; }
    int amp() const { return amp_; }
    int post() const { return post_; }

  private:
    SimChild sim_;
    int board_ = -1;
    int volt_ = -1;
    int amp_ = -1;
    int post_ = -1;
    bool ok_ = false;
};

} // namespace sb::bench::floor_pass
