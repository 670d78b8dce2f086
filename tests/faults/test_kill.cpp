// kill -9 of the program while it logs a sweep: the file must hold whole lines only, each one
// a log line from a board report, in order. Several runs, killed at different moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log_lines.h"
#include "sim_process.h"

namespace {

using sb::test::SimProcess;

// Starts a simulator and the logging program as a separate process, waits until the log has grown
// to a chosen number of lines, kills the process with SIGKILL and reads what is left in the file.
// The simulator outlives the kill, so its own record of sent reports is the reference for the log
// lines. It must have announced its serial line before the child is forked, because the child gets
// that path through its environment.
constexpr std::chrono::seconds kLinesLimit{60};
constexpr int kComPort = 3;

struct KillRun {
    std::size_t lines_before_kill;
    std::chrono::milliseconds then_wait;
};

// Counts line feeds, so a last line that has not got its end yet is not counted.
std::size_t line_count(const std::string& path) {
    const std::string text = sb::test::file_text(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

pid_t start_child(const SimProcess& sim, int volt_port, int amp_port, const std::string& log) {
    const auto pty = sim.wait_for_line_starting("SOURCEBENCH_COM" + std::to_string(kComPort) + "=");
    // The -1 looks like a failed fork to the caller, whose check for a pid above 0 covers both.
    if (!pty)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the variables change only in the child and the next run starts
        // from the test's own environment.
        setenv(("SOURCEBENCH_COM" + std::to_string(kComPort)).c_str(), pty->c_str(), 1);
        setenv("FAULTS_COM_PORT", std::to_string(kComPort).c_str(), 1);
        setenv("FAULTS_VOLT_PORT", std::to_string(volt_port).c_str(), 1);
        setenv("FAULTS_AMP_PORT", std::to_string(amp_port).c_str(), 1);
        setenv("FAULTS_LOG_PATH", log.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        execl(SOURCEBENCH_KILL_CHILD, SOURCEBENCH_KILL_CHILD, static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit keeps the child from running the test process's
        // exit handlers or flushing its copied output buffers.
        _exit(127);
    }
    return pid;
}

TEST(KillDuringLogging, TheFileHoldsOnlyWholeLines) {
    const KillRun runs[] = {{2, std::chrono::milliseconds(0)},
                            {3, std::chrono::milliseconds(37)},
                            {5, std::chrono::milliseconds(113)}};
    for (const KillRun& run : runs) {
        SCOPED_TRACE(run.lines_before_kill);
        SimProcess sim({"--com-port", std::to_string(kComPort), "--volt-port", "0", "--amp-port",
                        "0", "--reply-delay-ms", "0", "--seed", "11"});
        ASSERT_TRUE(sim.wait_for_line_starting("sourcebench-sim: running"));
        const int volt_port = sim.voltmeter_port();
        const int amp_port = sim.ammeter_port();
        const std::string log = "/tmp/sourcebench-kill-" + std::to_string(getpid()) + "-" +
                                std::to_string(run.lines_before_kill) + ".txt";
        // A leftover file of the same name would count towards lines_before_kill and bring the
        // kill too early.
        std::remove(log.c_str());
        const pid_t child = start_child(sim, volt_port, amp_port, log);
        ASSERT_GT(child, 0);

        const auto deadline = std::chrono::steady_clock::now() + kLinesLimit;
        int status = 0;
        bool exited = false;
        while (line_count(log) < run.lines_before_kill &&
               std::chrono::steady_clock::now() < deadline) {
            // This call already reaps the child, so exited must keep the code below from
            // signalling or waiting for that pid again.
            if (waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(run.then_wait);
        if (!exited) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_FALSE(exited) << "the program ended by itself, status " << status;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        std::string problem;
        const auto lines = sb::test::whole_log_lines(log, problem);
        EXPECT_EQ(problem, "");
        EXPECT_GE(lines.size(), run.lines_before_kill);
        // Every line came from its own report, in order: nothing lost in between.
        std::vector<std::string> reports;
        for (const std::string& record : sim.record())
            if (record.rfind("board tx ", 0) == 0)
                reports.push_back(record.substr(9));
        // The kill may come after a report was sent but before it was logged, so there may be more
        // reports than lines, never fewer.
        ASSERT_GE(reports.size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The record spells the line feed as a backslash and an n: adc 512 with dac 100 must
            // appear as A512 D100 followed by those two characters.
            const std::string expected =
                "A" + std::to_string(lines[i].adc) + " D" + std::to_string(lines[i].dac) + "\\n";
            EXPECT_EQ(reports[i], expected) << i;
        }
        std::remove(log.c_str());
    }
}

} // namespace
