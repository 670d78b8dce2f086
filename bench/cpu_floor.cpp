// The floor for the sweeping CPU rows: a pass's work with no toolkit and nothing of ours, against
// the same simulated bench. A worker runs the sweep loop (a set-point and its 1 s settle when
// stepping, the board's measurement request, both meter queries with blocking reads, 0.2 s
// polls for the board's report, one post to the main thread, a 0.2 s pause); the main thread
// waits on the board's pseudo-terminal and the post, and takes the report line.
//   sb_bench_cpu_floor -> floor_held_*, floor_stepped_* as "key value" lines
// (SB_BENCH_CPU_WINDOW_MS: the measured span of each, 8000 by default).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim_child.h"
#include "thread_usage.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPassPause{200};
constexpr milliseconds kReplyPoll{200};
constexpr milliseconds kSettle{1000};
constexpr milliseconds kWarmUp{1500};
constexpr std::int32_t kMeasureRequest = 131072;
constexpr char kQuery[] = "MEAS:VOLT:DC? 10,0.001\n";

std::atomic<bool> stepping{false};
std::atomic<bool> quit{false};
std::atomic<int> report_came{0};
std::atomic<long long> passes{0};

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The value twice, least significant byte first, then CR LF.
void send_frame(int fd, std::int32_t value) {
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

int connect_meter(int port) {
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

// One answer, up to its line feed, with blocking reads.
void read_answer(int fd) {
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0 || std::memchr(chunk, '\n', static_cast<std::size_t>(n)))
            return;
    }
}

void sweep(int board, int volt, int amp, int post) {
    std::int32_t setpoint = 0;
    while (!quit) {
        if (stepping) {
            send_frame(board, ++setpoint);
            std::this_thread::sleep_for(kSettle);
        }
        report_came = 0;
        send_frame(board, kMeasureRequest);
        write_all(volt, kQuery, sizeof kQuery - 1);
        write_all(amp, kQuery, sizeof kQuery - 1);
        read_answer(amp);
        read_answer(volt);
        while (!report_came && !quit)
            std::this_thread::sleep_for(kReplyPoll);
        const std::uint64_t one = 1;
        if (::write(post, &one, sizeof one) < 0)
            return;
        ++passes;
        std::this_thread::sleep_for(kPassPause);
    }
}

// Main thread: the board's report lines and the worker's posts, until the deadline.
void serve_until(Clock::time_point deadline, int board, int post, std::string& pending) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count() + 1;
        if (left <= 0)
            return;
        pollfd fds[2] = {{board, POLLIN, 0}, {post, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left)) <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            if (::read(post, &count, sizeof count) < 0)
                return;
        }
        if (fds[0].revents & POLLIN) {
            char chunk[256];
            const ssize_t n = ::read(board, chunk, sizeof chunk);
            if (n <= 0)
                return;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                // A report carries "A<adc> D<dac>"; taking it is what the pass waits for.
                if (pending.find('A') < end || pending.find('D') < end)
                    report_came = 1;
                pending.erase(0, end + 1);
            }
        }
    }
}

} // namespace

int main() {
    const char* window_text = std::getenv("SB_BENCH_CPU_WINDOW_MS");
    const milliseconds window{window_text ? std::atoi(window_text) : 8000};
    sb::bench::SimChild sim({"--reply-delay-ms", "20"});
    if (!sim.ok()) {
        std::fprintf(stderr, "cpu floor: the simulated bench did not start\n");
        return 1;
    }
    const int board = ::open(sim.pty().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (board < 0 || ::tcgetattr(board, &tio) != 0) {
        std::fprintf(stderr, "cpu floor: the board's terminal did not open\n");
        return 1;
    }
    cfmakeraw(&tio);
    cfsetspeed(&tio, B9600);
    ::tcsetattr(board, TCSANOW, &tio);
    const int volt = connect_meter(sim.volt_port());
    const int amp = connect_meter(sim.amp_port());
    const int post = ::eventfd(0, EFD_CLOEXEC);
    if (volt < 0 || amp < 0 || post < 0) {
        std::fprintf(stderr, "cpu floor: the meters did not answer\n");
        return 1;
    }

    const long main_thread = sb::bench::this_thread_id();
    std::thread worker(sweep, board, volt, amp, post);
    std::string pending;
    for (const char* key : {"floor_held", "floor_stepped"}) {
        stepping = std::strcmp(key, "floor_stepped") == 0;
        serve_until(Clock::now() + kWarmUp, board, post, pending);
        const long long passes_before = passes;
        const auto before = sb::bench::read_process_usage();
        serve_until(Clock::now() + window, board, post, pending);
        const auto after = sb::bench::read_process_usage();
        sb::bench::report_usage(key, before, after, main_thread);
        std::printf("%s_passes %lld\n", key, passes - passes_before);
    }
    quit = true;
    // The worker may be in a settle or a poll; the board's report ends neither sooner.
    worker.join();
    ::close(volt);
    ::close(amp);
    ::close(board);
    ::close(post);
    return 0;
}
