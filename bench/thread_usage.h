// CPU time and wake-ups of this process, whole and per thread, for the CPU rows of ours and of
// the floor alike. A wake-up is a context switch, voluntary (a sleep or a blocking read ended)
// or not; on a virtual machine each costs more than the instructions of a pass.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace sb::bench {

struct ThreadUsage {
    double cpu_seconds = 0;
    long long wakeups = 0;
};

struct ProcessUsage {
    std::chrono::steady_clock::time_point at;
    ThreadUsage whole;
    std::map<long, ThreadUsage> threads; // by thread id
};

inline long this_thread_id() {
    return static_cast<long>(::syscall(SYS_gettid));
}

// The scheduler's run time in nanoseconds (exact, where the tick counts of /proc/.../stat are
// 10 ms coarse) and the two context-switch counts.
inline ThreadUsage read_thread_usage(const std::string& task_dir) {
    ThreadUsage usage;
    std::ifstream schedstat(task_dir + "/schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns)
        usage.cpu_seconds = run_ns / 1e9;
    std::ifstream status(task_dir + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            usage.wakeups += std::atoll(line.c_str() + line.find(':') + 1);
    }
    return usage;
}

inline ProcessUsage read_process_usage() {
    ProcessUsage usage;
    usage.at = std::chrono::steady_clock::now();
    // The whole process, threads that have ended included.
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    usage.whole.cpu_seconds = seconds(self.ru_utime) + seconds(self.ru_stime);
    usage.whole.wakeups = self.ru_nvcsw + self.ru_nivcsw;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            usage.threads[std::atol(entry->d_name)] =
                read_thread_usage(std::string("/proc/self/task/") + entry->d_name);
        }
        ::closedir(tasks);
    }
    return usage;
}

// Prints, for the span between two readings: KEY_percent (of one core), KEY_wakeups (per
// second), and the same for the thread `main_thread` as KEY_main_percent, KEY_main_wakeups and
// for the busiest other thread as KEY_other_percent, KEY_other_wakeups.
inline void report_usage(const char* key, const ProcessUsage& before, const ProcessUsage& after,
                         long main_thread) {
    const double wall = std::chrono::duration<double>(after.at - before.at).count();
    const auto thread_delta = [&](long tid) {
        ThreadUsage delta;
        const auto b = before.threads.find(tid);
        const auto a = after.threads.find(tid);
        if (b != before.threads.end() && a != after.threads.end()) {
            delta.cpu_seconds = a->second.cpu_seconds - b->second.cpu_seconds;
            delta.wakeups = a->second.wakeups - b->second.wakeups;
        }
        return delta;
    };
    const ThreadUsage main = thread_delta(main_thread);
    // The busiest of the others: the worker of a sweep.
    ThreadUsage other;
    for (const auto& [tid, usage] : after.threads) {
        const ThreadUsage delta = thread_delta(tid);
        if (tid != main_thread && delta.cpu_seconds > other.cpu_seconds)
            other = delta;
    }
    std::printf("%s_percent %.6g\n", key,
                100.0 * (after.whole.cpu_seconds - before.whole.cpu_seconds) / wall);
    std::printf("%s_wakeups %.6g\n", key,
                static_cast<double>(after.whole.wakeups - before.whole.wakeups) / wall);
    std::printf("%s_main_percent %.6g\n", key, 100.0 * main.cpu_seconds / wall);
    std::printf("%s_main_wakeups %.6g\n", key, static_cast<double>(main.wakeups) / wall);
    std::printf("%s_other_percent %.6g\n", key, 100.0 * other.cpu_seconds / wall);
    std::printf("%s_other_wakeups %.6g\n", key, static_cast<double>(other.wakeups) / wall);
}

} // namespace sb::bench
