// The floor for the sweeping CPU rows: a pass's work with no toolkit and nothing of ours, against
// the same simulated bench (the worker and exchanges of floor_pass.h); the main thread waits on
// the board's pseudo-terminal and the post, and takes the report line.
//   sb_bench_cpu_floor -> floor_held_*, floor_stepped_* as "key value" lines
// (SB_BENCH_CPU_WINDOW_MS: the measured span of each, 8000 by default).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "floor_pass.h"
#include "thread_usage.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace pass = sb::bench::floor_pass;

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
                    pass::report_came = 1;
                pending.erase(0, end + 1);
            }
        }
    }
}

} // namespace

int main() {
    const char* window_text = std::getenv("SB_BENCH_CPU_WINDOW_MS");
    const milliseconds window{window_text ? std::atoi(window_text) : 8000};
    pass::Bench bench("cpu floor");
    if (!bench.ok())
        return 1;

    const long main_thread = sb::bench::this_thread_id();
    std::thread worker(pass::sweep, bench.board(), bench.volt(), bench.amp(), bench.post(),
                       nullptr);
    std::string pending;
    for (const char* key : {"floor_held", "floor_stepped"}) {
        pass::stepping = std::strcmp(key, "floor_stepped") == 0;
        serve_until(Clock::now() + pass::kWarmUp, bench.board(), bench.post(), pending);
        const long long passes_before = pass::passes;
        const auto before = sb::bench::read_process_usage();
        serve_until(Clock::now() + window, bench.board(), bench.post(), pending);
        const auto after = sb::bench::read_process_usage();
        sb::bench::report_usage(key, before, after, main_thread);
        std::printf("%s_passes %lld\n", key, pass::passes - passes_before);
    }
    pass::quit = true;
    // The worker may be in a settle or a poll; the board's report ends neither sooner.
    worker.join();
    return 0;
}
