// Run-time start-up (made in qt/startup.cpp, with the toolkit), the worker thread pool and
// timing.
#pragma once

#include <cstdint>
#include <string>

constexpr int DEFAULT_THREAD_POOL = -1;

using ThreadFunctionPtr = int (*)(void* functionData);

// Non-zero once the toolkit is up; 0 (with one line on stderr) when no display can be reached.
int InitCVIRTEEx(int moduleHandle, char* argv[], int reserved);

constexpr int THREAD_POOL_ERROR_BAD_ARGUMENT = -1;
constexpr int THREAD_POOL_ERROR_NO_THREAD = -2;

// Starts the function on a thread that lives as long as the process. When no thread can be
// made, one line on stderr says why and the result is THREAD_POOL_ERROR_NO_THREAD.
int CmtScheduleThreadPoolFunction(int poolHandle, ThreadFunctionPtr function, void* functionData,
                                  int* functionId);

void Delay(double seconds);

using DeferredCallbackPtr = void (*)(void* callbackData);
// Runs the function on the main thread from its event loop, from either thread, without
// waiting for it: the worker's way to a dialog. -1 before start-up, when nothing would run it.
int PostDeferredCall(DeferredCallbackPtr function, void* callbackData);

namespace sb {
// This machine's name, or "localhost" when it has none.
std::string host_name();
// Milliseconds since the process started, wrapping at 2^32. Named apart from C's clock(),
// which counts processor time here.
std::uint32_t clock();
} // namespace sb
