// The worker thread's start under a process limit that allows no new thread, in a child
// process that gives up root first (root is never held to that limit).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system/runtime.h"

namespace {

constexpr uid_t kNobody = 65534;

std::atomic<bool> worker_ran{false};

int note_run(void*) {
    worker_ran = true;
    return 0;
}

struct ChildResult {
    int exit_code = -1;
    std::string error_output;
};

// Exit codes of the child: 0 the call failed as it should, 1 it claimed success, 2 no limit.
ChildResult schedule_in_child_without_threads() {
    int error_pipe[2];
    if (pipe(error_pipe) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(error_pipe[1], STDERR_FILENO);
        close(error_pipe[0]);
        const rlimit none{0, 0};
        if ((getuid() == 0 && setresuid(kNobody, kNobody, kNobody) != 0) ||
            setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(2);
        const int result =
            CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL, note_run, nullptr, nullptr);
        _exit(result == THREAD_POOL_ERROR_NO_THREAD && !worker_ran ? 0 : 1);
    }
    close(error_pipe[1]);
    ChildResult result;
    char chunk[256];
    ssize_t n = 0;
    while ((n = read(error_pipe[0], chunk, sizeof chunk)) > 0)
        result.error_output.append(chunk, static_cast<std::size_t>(n));
    close(error_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by std::terminate shows up here as a signal, not an exit code.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST(WorkerThread, AThreadThatCannotStartIsAnErrorWithOneLineOnStderr) {
    const ChildResult result = schedule_in_child_without_threads();
    if (result.exit_code == 2)
        GTEST_SKIP() << "this machine allows no process limit for the test's child";
    EXPECT_EQ(result.exit_code, 0) << result.error_output;
    EXPECT_NE(result.error_output.find("cannot start a worker thread: "), std::string::npos)
        << result.error_output;
    EXPECT_EQ(std::count(result.error_output.begin(), result.error_output.end(), '\n'), 1);
}

TEST(WorkerThread, StartsAndRunsBesideTheCaller) {
    worker_ran = false;
    ASSERT_EQ(CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL, note_run, nullptr, nullptr), 0);
    for (int i = 0; i < 500 && !worker_ran; ++i)
        Delay(0.01);
    EXPECT_TRUE(worker_ran);
    EXPECT_EQ(CmtScheduleThreadPoolFunction(7, note_run, nullptr, nullptr),
              THREAD_POOL_ERROR_BAD_ARGUMENT);
}

} // namespace
