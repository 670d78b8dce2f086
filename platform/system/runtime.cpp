// The worker thread and timing; the toolkit's start-up is in qt/startup.cpp.
#include "platform/system/runtime.h"

#include "platform/system/event_loop.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Thin calls over the standard library and POSIX: work leaves on detached threads, returns to the
// main thread through the event loop, and clock() counts from this start point.
const auto process_start = std::chrono::steady_clock::now();

} // namespace

int CmtScheduleThreadPoolFunction(int poolHandle, ThreadFunctionPtr function, void* functionData,
                                  int* functionId) {
    if (poolHandle != DEFAULT_THREAD_POOL || !function)
        return THREAD_POOL_ERROR_BAD_ARGUMENT;
    try {
        // Nothing joins the thread, so the function's result is lost and functionData must stay
        // valid while it runs.
        std::thread(function, functionData).detach();
    } catch (const std::system_error& error) {
        // Under a low process limit, say; the program goes on without this thread.
        std::fprintf(stderr, "sourcebench: cannot start a worker thread: %s\n", error.what());
        return THREAD_POOL_ERROR_NO_THREAD;
    }
    // Each thread gets the same 1, so the id cannot tell two apart.
    if (functionId)
        *functionId = 1;
    return 0;
}

int PostDeferredCall(DeferredCallbackPtr function, void* callbackData) {
    if (!function || !sb::system::event_loop())
        return -1;
    // Only the pointers are captured; what callbackData points to must outlive the wait.
    sb::system::post_to_main_thread([function, callbackData] { function(callbackData); });
    return 0;
}

void Delay(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::uint32_t sb::clock() {
    const auto elapsed = std::chrono::steady_clock::now() - process_start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Keeps the low 32 bits: 4294967301 ms gives 5.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::string sb::host_name() {
    char name[256] = {};
    // The byte held back stays zero, so a truncated name still ends.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}
