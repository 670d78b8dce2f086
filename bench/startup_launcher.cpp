// Wall time from process start to "both panels shown", for two programs run in turns so that
// the machine's noise falls on both alike.
//   sb_bench_startup RUNS PROGRAM_A PROGRAM_B  -> "a_ms <median>" and "b_ms <median>"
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
    if (argc != 4) {
        std::fprintf(stderr, "usage: sb_bench_startup RUNS PROGRAM_A PROGRAM_B\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    one_start(argv[2]); // warm the page cache for both
    one_start(argv[3]);
    std::vector<double> a;
    std::vector<double> b;
    for (int i = 0; i < runs; ++i) {
        a.push_back(one_start(argv[2]));
        b.push_back(one_start(argv[3]));
    }
    if (std::count(a.begin(), a.end(), -1.0) || std::count(b.begin(), b.end(), -1.0)) {
        std::fprintf(stderr, "sb_bench_startup: a program did not report its windows\n");
        return 1;
    }
    std::printf("a_ms %.2f\nb_ms %.2f\n", median(a), median(b));
    return 0;
}
