// Run-time start-up over QApplication, the worker thread and timing.
#include "platform/system/runtime.h"

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

const auto process_start = std::chrono::steady_clock::now();

bool display_reachable_in_principle() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

} // namespace

int InitCVIRTEEx(int moduleHandle, char* argv[], int reserved) {
    (void)moduleHandle;
    (void)reserved;
    if (QCoreApplication::instance())
        return 1;
    if (!display_reachable_in_principle()) {
        std::fprintf(stderr,
                     "%s: no display to show the panels on: set DISPLAY, or "
                     "QT_QPA_PLATFORM=offscreen to run without one\n",
                     argv && argv[0] ? argv[0] : "sourcebench");
        return 0;
    }
    // Qt keeps a reference to argc for the application's whole life.
    static int argc = 0;
    while (argv && argv[argc])
        ++argc;
    // Never destroyed: the worker thread may still be in a pass while the process exits.
    static auto* application = new QApplication(argc, argv);
    application->setQuitOnLastWindowClosed(false);
    return 1;
}

int CmtScheduleThreadPoolFunction(int poolHandle, ThreadFunctionPtr function, void* functionData,
                                  int* functionId) {
    if (poolHandle != DEFAULT_THREAD_POOL || !function)
        return -1;
    std::thread(function, functionData).detach();
    if (functionId)
        *functionId = 1;
    return 0;
}

void Delay(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::uint32_t sb::clock() {
    const auto elapsed = std::chrono::steady_clock::now() - process_start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}
