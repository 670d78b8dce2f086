// Wall time from process start to "both panels shown", for programs run in turns so that the
// machine's noise falls on all alike.
//   sb_bench_startup RUNS PROGRAM_A PROGRAM_B [PROGRAM_C ...] -> "a_ms <median>", "b_ms ..."
// Each program prints "shown_ns <CLOCK_MONOTONIC>" once its windows are up.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace

int main(int argc, char** argv) {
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
    return 0;
}
