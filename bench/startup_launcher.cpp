// Wall time from process start to "both panels shown", for programs run in turns so that the
// machine's noise falls on all alike.
//   sb_bench_startup RUNS PROGRAM_A PROGRAM_B [PROGRAM_C ...] -> "a_ms <median>", "b_ms ..."
// Each program prints "shown_ns <CLOCK_MONOTONIC>" once its windows are up.
//   sb_bench_startup --mapped RUNS PROGRAM_A:WINDOWS PROGRAM_B:WINDOWS ...
// times instead, on the X display of DISPLAY, how long each program takes until that many
// top-level windows of it are mapped, so that a program that reports nothing of itself (a
// peer) is timed as ours is; each is ended once they are.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Milliseconds from just before the spawn to the child's report; negative on failure.
double one_start(const char* program) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {const_cast<char*>(program), nullptr};
    const long long start = now_ns();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    std::string out;
    char chunk[256];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto at = out.find("shown_ns ");
    if (at == std::string::npos)
        return -1;
    const long long shown = std::atoll(out.c_str() + at + 9);
    return shown > 0 ? static_cast<double>(shown - start) / 1e6 : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The first program's time over each other's, round by round (a slow moment of the machine
// falls on both sides of a ratio), as "a_over_b <median>" and so on.
void print_paired(const std::vector<std::vector<double>>& times) {
    for (std::size_t p = 1; p < times.size(); ++p) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < times[0].size() && i < times[p].size(); ++i)
            ratios.push_back(times[0][i] / times[p][i]);
        std::printf("a_over_%c %.4f\n", static_cast<char>('a' + p), median(ratios));
    }
}

// Milliseconds from just before the spawn to the map of the program's windows-th top-level
// window on the display; negative on failure or after kMappedLimit.
constexpr long long kMappedLimitNs = 30'000'000'000LL;
constexpr long long kEndLimitNs = 5'000'000'000LL;

double one_start_mapped(xcb_connection_t* x, const std::string& program, int windows) {
    // What the program before did on the display (its windows going) is not this one's.
    std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    while (xcb_generic_event_t* stale = xcb_poll_for_event(x))
        std::free(stale);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const long long start = now_ns();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    // Only this program draws on this display meanwhile: every top-level map is one of its.
    int mapped = 0;
    long long at = -1;
    const int fd = xcb_get_file_descriptor(x);
    while (mapped < windows && now_ns() - start < kMappedLimitNs) {
        xcb_generic_event_t* event = xcb_poll_for_event(x);
        if (!event) {
            if (xcb_connection_has_error(x))
                break;
            pollfd pfd{fd, POLLIN, 0};
            poll(&pfd, 1, 100);
            continue;
        }
        if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (!map->override_redirect && ++mapped == windows)
                at = now_ns();
        }
        std::free(event);
    }
    // A program that does not end on SIGTERM within kEndLimitNs is killed.
    kill(pid, SIGTERM);
    int status = 0;
    const long long ending = now_ns();
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ns() - ending > kEndLimitNs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    return at > 0 ? static_cast<double>(at - start) / 1e6 : -1;
}

int main_mapped(int runs, int programs, char** named) {
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "sb_bench_startup: no X display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);
    std::vector<std::pair<std::string, int>> list;
    for (int p = 0; p < programs; ++p) {
        const std::string entry = named[p];
        const auto colon = entry.rfind(':');
        list.emplace_back(entry.substr(0, colon),
                          colon == std::string::npos ? 1 : std::atoi(entry.c_str() + colon + 1));
    }
    std::vector<std::vector<double>> times(list.size());
    for (int i = -1; i < runs; ++i) { // the first round warms the page cache for all
        for (std::size_t p = 0; p < list.size(); ++p) {
            const double ms = one_start_mapped(x, list[p].first, list[p].second);
            if (ms < 0) {
                std::fprintf(stderr, "sb_bench_startup: %s did not map its windows\n",
                             list[p].first.c_str());
                return 1;
            }
            if (i >= 0)
                times[p].push_back(ms);
        }
    }
    for (std::size_t p = 0; p < list.size(); ++p)
        std::printf("%c_ms %.2f\n", static_cast<char>('a' + p), median(times[p]));
    print_paired(times);
    xcb_disconnect(x);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--mapped") == 0)
        return main_mapped(std::atoi(argv[2]), argc - 3, argv + 3);
    if (argc < 4) {
        std::fprintf(stderr, "usage: sb_bench_startup RUNS PROGRAM_A PROGRAM_B [PROGRAM_C ...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const int programs = argc - 2;
    for (int p = 0; p < programs; ++p)
        one_start(argv[2 + p]); // warm the page cache for all
    std::vector<std::vector<double>> times(static_cast<std::size_t>(programs));
    for (int i = 0; i < runs; ++i) {
        for (int p = 0; p < programs; ++p)
            times[static_cast<std::size_t>(p)].push_back(one_start(argv[2 + p]));
    }
    for (const auto& t : times) {
        if (std::count(t.begin(), t.end(), -1.0)) {
            std::fprintf(stderr, "sb_bench_startup: a program did not report its windows\n");
            return 1;
        }
    }
    for (int p = 0; p < programs; ++p)
        std::printf("%c_ms %.2f\n", 'a' + p, median(times[static_cast<std::size_t>(p)]));
    print_paired(times);
    return 0;
}
