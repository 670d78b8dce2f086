/*
 * Keeps the installed loop in one atomic pointer and passes work to it, so threads can look it up
 * without a lock.
 */
#include "platform/system/event_loop.h"

#include <atomic>

namespace sb::system {

namespace {

std::atomic<EventLoop*> installed{nullptr};

} // namespace

void install_event_loop(EventLoop& loop) {
    installed = &loop;
}

EventLoop* event_loop() {
    return installed;
}

bool on_main_thread() {
    // Loaded once, so the null test and the call see the same pointer.
    EventLoop* loop = installed;
    return loop && loop->on_main_thread();
}

void post_to_main_thread(std::function<void()> work) {
    if (EventLoop* loop = installed)
        loop->post(std::move(work));
}

void run_on_main_thread(std::function<void()> work) {
    // On the main thread the work runs before this returns, ahead of work still queued.
    if (on_main_thread())
        work();
    else
        post_to_main_thread(std::move(work));
}

} // namespace sb::system
