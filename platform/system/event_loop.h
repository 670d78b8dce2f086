// The main thread's event loop as the platform sees it: run work there, watch a descriptor for
// input, fire a timer. The toolkit's start-up installs the one implementation (system/qt/);
// before that nothing is delivered and on_main_thread() is false.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace sb::system {

// Calls its handler on the main thread while the descriptor has input (or, made by
// watch_writable, room for output). Destroying it ends the watch, on any thread.
class ReadWatch {
  public:
    virtual ~ReadWatch() = default;
    // Main thread only.
    virtual void set_enabled(bool enabled) = 0;
};

class EventLoop {
  public:
    virtual ~EventLoop() = default;

    virtual bool on_main_thread() const = 0;
    // Runs work on the main thread from the loop, in posting order; safe from any thread.
    virtual void post(std::function<void()> work) = 0;
    // Main thread only.
    virtual std::unique_ptr<ReadWatch> watch_readable(int fd,
                                                      std::function<void()> on_readable) = 0;
    // Main thread only.
    virtual std::unique_ptr<ReadWatch> watch_writable(int fd,
                                                      std::function<void()> on_writable) = 0;
    // Main thread only.
    virtual void single_shot(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// The loop must live as long as the process.
void install_event_loop(EventLoop& loop);
// Null before start-up.
EventLoop* event_loop();

bool on_main_thread();
// Work posted before start-up is dropped: there is no loop to run it.
void post_to_main_thread(std::function<void()> work);
// At once on the main thread, else posted.
void run_on_main_thread(std::function<void()> work);

} // namespace sb::system
